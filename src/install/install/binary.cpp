// The executable in its place, and the Guardian's command line as text.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <functional>

#include "base/format.h"
#include "install/install/install.h"
#include "install/install/install_internal.h"
#include "platform/paths/paths.h"
#include "platform/syserr/syserr.h"
#include "platform/winfile/winfile.h"

namespace qv::install {

namespace {

std::string dirOf(const std::string& p) {
  auto i = p.find_last_of("/\\");
  return i == std::string::npos ? "." : p.substr(0, i);
}

std::string baseOf(const std::string& p) {
  auto i = p.find_last_of("/\\");
  return i == std::string::npos ? p : p.substr(i + 1);
}

base::Error errnoErr(const char* op, const std::string& path) {
  return platform::ErrnoError(errno, op, path);
}

// A new ".qv-*" file in dir (local path), open for writing.
base::Result<std::pair<int, std::string>> createTemp(const std::string& localDir) {
  std::string tmpl = localDir + "/.qv-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return errnoErr("mkstemp", tmpl);
  return std::make_pair(fd, tmpl);
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void removeMovedAsideBinaries(const std::string& localTarget) {
  std::string dir = dirOf(localTarget), prefix = baseOf(localTarget) + ".old-";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> found;
  while (dirent* e = ::readdir(d))
    if (std::string(e->d_name).rfind(prefix, 0) == 0) found.push_back(dir + "/" + e->d_name);
  ::closedir(d);
  // A copy that still runs stays until a later replacement.
  for (const auto& f : found) (void)platform::winfile::Remove(f);
}

void syncDir(const std::string& localDir) {
  int fd = ::open(localDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// The temporary file's way from written to placed, shared by the copy and the replacement;
// write fills it. On any failure the temporary file is gone.
struct Placing {
  std::function<base::Error(const base::Error&)> writeFailed, syncFailed;
  bool moveAside;
};

base::Error place(const std::string& target, const std::function<base::Error(int fd)>& write,
                  const Placing& how) {
  std::string local = platform::MapWindowsPath(target);
  std::string dir = dirOf(target), localDir = dirOf(local);
  if (!platform::MakeDirs(localDir, 0755))
    return base::Errorf("建目录 %s(需 root?): %w", dir, errnoErr("mkdir", dir));
  auto tmp = createTemp(localDir);
  if (!tmp.ok()) return base::Errorf("建临时文件于 %s(需 root?): %w", dir, tmp.error());
  auto [fd, path] = *tmp;
  auto fail = [fd = fd, path = path](const base::Error& e) {
    ::close(fd);
    ::unlink(path.c_str());
    return e;
  };
  if (auto e = write(fd)) return fail(how.writeFailed(e));
  if (::fchmod(fd, 0755) != 0) return fail(base::Errorf("chmod: %w", errnoErr("chmod", path)));
  if (::fsync(fd) != 0) return fail(how.syncFailed(errnoErr("fsync", path)));
  if (::close(fd) != 0) {
    auto e = errnoErr("close", path);
    ::unlink(path.c_str());
    return base::Errorf("刷写临时文件: %w", e);
  }
  base::Error moved = how.moveAside ? RenameOverBinary(path, local) : platform::winfile::Rename(path, local);
  if (moved) {
    ::unlink(path.c_str());
    return base::Errorf("替换 %s(需 root?): %w", target, moved);
  }
  if (how.moveAside) syncDir(localDir);
  return {};
}

}  // namespace

base::Error RenameOverBinary(const std::string& fresh, const std::string& target) {
  removeMovedAsideBinaries(target);
  auto first = platform::winfile::Rename(fresh, target);
  if (!first) return {};
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return platform::winfile::Rename(fresh, target);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::string aside = base::Sprintf("%s.old-%d", target, static_cast<int64_t>(ns.count()));
  if (auto e = platform::winfile::Rename(target, aside))
    return base::Errorf("moving the running %s aside: %w", baseOf(target), e);
  auto placed = platform::winfile::Rename(fresh, target);
  if (!placed) return {};
  if (!platform::winfile::Rename(aside, target)) return placed;
  return base::Errorf("placing the new %s failed (%v), and putting the old one back failed too: it is at %s",
                      baseOf(target), placed, aside);
}

base::Error ReplaceBinary(const std::string& target, const std::string& bytes) {
  return place(
      target,
      [&](int fd) -> base::Error {
        if (!writeAll(fd, bytes.data(), bytes.size())) return errnoErr("write", target);
        return {};
      },
      Placing{[](const base::Error& e) { return base::Errorf("写新二进制: %w", e); },
              [](const base::Error& e) { return base::Errorf("落盘新二进制: %w", e); }, true});
}

namespace {

base::Error copyExecutable(const std::string& source, const std::string& target, bool moveAside = false) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Errorf("读 %s: %w", source, errnoErr("open", source));
  auto e = place(
      target,
      [&](int fd) -> base::Error {
        char buf[1 << 16];
        for (;;) {
          ssize_t n = ::read(in, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return errnoErr("read", source);
          if (n == 0) return {};
          if (!writeAll(fd, buf, static_cast<size_t>(n))) return errnoErr("write", target);
        }
      },
      Placing{[](const base::Error& e) { return base::Errorf("复制 qv: %w", e); },
              [](const base::Error& e) { return base::Errorf("刷写新二进制: %w", e); }, moveAside});
  ::close(in);
  return e;
}

}  // namespace

base::Result<std::string> SelfInstall() {
  // The path started from, not the kernel's link: that one names no file once an update replaced it.
  std::string self = platform::StartedExecutable();
  if (self.empty()) return base::Errorf("定位自身可执行文件: %w", errnoErr("readlink", "/proc/self/exe"));
  if (self != platform::ProgramFilesExe())
    if (auto e = copyExecutable(self, kInstalledExe)) return e;
  return std::string(kInstalledExe);
}

base::Result<std::string> SelfInstallServer() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return base::Errorf("定位自身可执行文件: %w", errnoErr("readlink", "/proc/self/exe"));
  std::string self(buf, static_cast<size_t>(n));
  // The copy there may be running (the server, or a share's own server): it is moved aside.
  if (self != kServerInstalledExe)
    if (auto e = copyExecutable(self, kServerInstalledExe, true)) return e;
  return std::string(kServerInstalledExe);
}

std::string WindowsGuardianCommandLine(const std::string& executable, const std::string& configPath) {
  std::string out;
  for (const std::string& p : {executable, std::string("guardian"), std::string("--config"), configPath,
                               std::string("--log-file"), std::string(kGuardianLog)}) {
    bool quote = p.empty() || p.find_first_of(" \t") != std::string::npos;
    out += (out.empty() ? "" : " ") + (quote ? "\"" + p + "\"" : p);
  }
  return out;
}

base::Result<std::pair<std::string, std::string>> ParseWindowsGuardianCommand(const std::string& text) {
  auto f = CommandLineFields(text);
  if (f.size() > 3 && f[1] == "guardian" && f[2] == "--config") return std::make_pair(f[0], f[3]);
  return base::Errorf("windows service command %q is not a qv guardian command", text);
}

base::Error WriteUnit(const std::string& text) {
  auto parsed = ParseWindowsGuardianCommand(text);
  if (!parsed.ok()) return parsed.error();
  return WriteWindowsGuardianService({parsed->first, parsed->second, "", true});
}

}  // namespace qv::install
