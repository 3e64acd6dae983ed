#include "base/atomic_file.h"

#include <dirent.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fd.h"

namespace qv::base {

namespace {

// "open /x: no such file or directory"
Error PathError(std::string_view op, const std::string& path, int errnum) {
  return ErrnoError(errnum, op, path);
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& opts) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) return New("write " + path + ": is a directory");
  std::string tmpl = (slash == std::string::npos ? "" : path.substr(0, slash + 1)) +
                     (opts.tempPrefix.empty() ? "." + base + ".tmp-" : opts.tempPrefix) + "XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');

  UniqueFd f(::mkostemp(name.data(), O_CLOEXEC));
  if (!f) return PathError("open", tmpl, errno);
  std::string tmp(name.data());
  auto fail = [&](std::string_view op, int errnum) {
    ::unlink(tmp.c_str());
    return PathError(op, tmp, errnum);
  };

  if (opts.beforeWrite) {
    if (auto err = opts.beforeWrite(tmp)) {
      ::unlink(tmp.c_str());
      return err;
    }
  }
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(f.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fchmod(f.get(), opts.mode) != 0) return fail("chmod", errno);
  if (opts.sync && ::fsync(f.get()) != 0) return fail("sync", errno);
  if (!f.close()) return fail("close", errno);
  if (opts.beforeRename) {
    if (auto err = opts.beforeRename(tmp)) {
      ::unlink(tmp.c_str());
      return err;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return PathError("rename", path, e);
  }
  if (!opts.sync) return {};
  // Make the new name itself durable.
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) ::fsync(d.get());
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return PathError("open", path, errno);
  struct stat st {};
  if (::fstat(f.get(), &st) == 0 && S_ISDIR(st.st_mode)) return PathError("read", path, EISDIR);
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void RemoveStaleTemporaries(const std::string& path) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, std::max<size_t>(slash, 1));
  std::string prefix = "." + (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp-";
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d))
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) unlinkat(dirfd(d), e->d_name, 0);
  closedir(d);
}

}  // namespace qv::base
