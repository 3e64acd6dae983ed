#include "cli/cli/logs_cmd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <set>

#include "base/atomic_file.h"
#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "cli/cli/commands_internal.h"
#include "cli/cli/common.h"
#include "cli/cli/doctor_cmd.h"
#include "cli/cli/version.h"
#include "core/coreapi/coreapi.h"
#include "guardian/guardianapi/client.h"
#include "guardian/guardianapi/codec.h"
#include "guardian/guardianapi/wire.h"
#include "install/elevate/elevate.h"
#include "install/install/logs.h"
#include "platform/paths/paths.h"
#include "platform/syserr/syserr.h"

namespace qv::cli {

namespace {

std::string baseName(const std::string& winPath) {
  auto slash = winPath.find_last_of("\\/");
  return slash == std::string::npos ? winPath : winPath.substr(slash + 1);
}

base::Error writeFile0600(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return platform::ErrnoError(errno, "open", path);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return platform::ErrnoError(e, "write", path);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return platform::ErrnoError(errno, "close", path);
  return {};
}

base::Error writeJSONFile(const std::string& path, const base::Json& value) {
  return writeFile0600(path, value.dump(2, ' ', false, base::Json::error_handler_t::replace) + "\n");
}

// A byte copy as a stream; a source that does not exist is no error and creates nothing.
base::Error copyIfExists(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    if (errno == ENOENT) return {};
    return platform::ErrnoError(errno, "open", src);
  }
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return platform::ErrnoError(e, "open", dst);
  }
  char buf[65536];
  base::Error err;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = platform::ErrnoError(errno, "read", src);
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = platform::ErrnoError(errno, "write", dst);
        break;
      }
      off += w;
    }
    if (err) break;
  }
  ::close(in);
  if (::close(out) != 0 && !err) err = platform::ErrnoError(errno, "close", dst);
  return err;
}

std::string stampOf(std::chrono::system_clock::time_point now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return base::Sprintf("%s.%09d", std::string(buf), ns % 1000000000);
}

// RFC 3339 in local time with up to nine fraction digits, trailing zeros dropped.
std::string localRFC3339Nano(std::chrono::system_clock::time_point now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  std::string frac = base::Sprintf("%09d", ns % 1000000000);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) out += "." + frac;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + base::Sprintf("%c%02d:%02d", sign, off / 3600, (off % 3600) / 60);
}

bool permissionError(const base::Error& err) {
  auto e = platform::ErrnoOf(err);
  return e && (*e == EACCES || *e == EPERM);
}

base::Result<std::string> clientLogsText(const base::Context& ctx, int lines) {
  if (elevate::Privileged()) return install::TailLogs("qv.service", lines);
  auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
  guardianapi::Client client(platform::MapWindowsPath(kGuardianSocketPath));
  auto answer = client.Logs(c, lines);
  cancel({});
  if (answer.ok())
    return guardianapi::Render(
        *answer, "\n", [](const std::string& why) { return "(could not read this log: " + why + ")"; });
  auto files = install::TailLogs("qv.service", lines);
  if (files.ok()) return files;
  return base::Errorf(
      "the qv Guardian did not hand over the logs (%v), and reading the log files directly failed: %w",
      answer.error(), files.error());
}

}  // namespace

base::Json LogsReportFromTail(const std::string& service, int lines, const std::string& text,
                              const base::Error& err) {
  base::Json j = base::Json::object();
  j["ok"] = !err;
  j["kind"] = "logs";
  j["version"] = VersionText();
  j["secrets_redacted"] = true;
  j["changes_system"] = false;
  j["changes_network"] = false;
  j["requires_root"] = false;
  j["service"] = service;
  j["lines"] = lines < 1 ? 100 : lines;
  if (!text.empty()) j["text"] = text;
  if (err) {
    j["error"] = err.Message();
    j["hint"] = "try qv logs";
  }
  return j;
}

std::string DefaultLogArchiveRoot() {
  const char* env = std::getenv("QV_LOG_ARCHIVE_DIR");
  if (env) {
    std::string v(base::TrimSpace(env));
    if (!v.empty()) return v;
  }
  return "C:\\ProgramData\\qv\\diagnostics";
}

base::Error PersistRecoverySnapshot(const std::string& path, const guardianapi::RecoverySnapshot& s) {
  auto j = base::ParseJson(guardianapi::Marshal(guardianapi::RedactRecoverySnapshot(s)));
  if (!j.ok()) return j.error();
  return writeJSONFile(path, *j);
}

base::Result<std::string> ArchiveClientLogsWithReason(const std::string& rootIn, const std::string& reason) {
  std::string root(base::TrimSpace(rootIn));
  if (root.empty()) root = ".qv-log-archives";
  auto now = std::chrono::system_clock::now();
  std::string dir = LocalPath(root) + "/qv-logs-" + stampOf(now);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return platform::ErrnoError(ec.value(), "mkdir", dir);
  if (::chmod(dir.c_str(), 0700) != 0) return platform::ErrnoError(errno, "chmod", dir);

  if (auto e = writeFile0600(dir + "/meta.txt", "created_at=" + localRFC3339Nano(now) + "\nversion=" +
                                                    VersionText() + "\nreason=" + reason + "\n"))
    return e;

  auto status = coreapi::FetchStatusReportJSON(base::Context::Background(), coreapi::DefaultSocketPath());
  if (status.ok()) {
    auto j = base::ParseJson(*status);
    if (auto e = writeJSONFile(dir + "/status.json", j.ok() ? *j : base::Json::object())) return e;
  } else {
    (void)writeFile0600(dir + "/status-error.txt", status.error().Message() + "\n");
  }

  DoctorOptions doctorRun;
  doctorRun.ConfigPath = kDefaultConfigPath;
  doctorRun.Timeout = base::Duration(0);
  doctorRun.SkipProbe = true;
  if (auto e = writeJSONFile(dir + "/doctor.json", base::Json(CollectClientDoctorWith(doctorRun)))) return e;

  guardianapi::RecoverySnapshot recovery = guardianapi::IdleRecoverySnapshot();
  {
    auto [c, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
    auto st = guardianapi::Client::WithTimeout(platform::MapWindowsPath(kGuardianSocketPath),
                                               std::chrono::seconds(2))
                  .GetStatus(c);
    cancel({});
    if (st.ok()) recovery = st->Recovery;
  }
  if (auto e = PersistRecoverySnapshot(dir + "/recovery.json", recovery)) return e;

  std::set<std::string> done;
  auto logs = install::ClientLogPaths();
  for (const auto& g : install::GuardianLogPaths()) logs.push_back(g);
  for (const auto& p : logs) {
    if (!done.insert(p).second) continue;
    std::string dst = dir + "/" + baseName(p);
    std::string unavailable = dst + ".unavailable.txt";
    if (auto e = copyIfExists(LocalPath(p), dst)) {
      ::unlink(dst.c_str());
      (void)writeFile0600(unavailable, e.Message() + "\n");
    } else {
      ::unlink(unavailable.c_str());
    }
  }
  return dir;
}

base::Error PruneLogArchives(const std::string& rootIn, int keep) {
  if (keep <= 0) return {};
  std::string root = LocalPath(rootIn);
  DIR* d = opendir(root.c_str());
  if (!d) {
    if (errno == ENOENT) return {};
    return platform::ErrnoError(errno, "open", root);
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (!base::HasPrefix(n, "qv-logs-")) continue;
    struct stat st {};
    if (lstat((root + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names.push_back(n);
  }
  closedir(d);
  if (names.size() <= static_cast<size_t>(keep)) return {};
  std::sort(names.rbegin(), names.rend());
  for (size_t i = static_cast<size_t>(keep); i < names.size(); ++i) {
    std::error_code ec;
    std::filesystem::remove_all(root + "/" + names[i], ec);
    if (ec) return platform::ErrnoError(ec.value(), "remove", root + "/" + names[i]);
  }
  return {};
}

void AutoArchiveAfterClientCommand(const std::string& command, const base::Error& commandErr, bool verbose) {
  auto dir = ArchiveClientLogsWithReason(DefaultLogArchiveRoot(), command);
  if (dir.ok()) {
    if (auto e = PruneLogArchives(std::filesystem::path(*dir).parent_path().string(), kKeepArchives)) {
      const char* dbg = std::getenv("QV_DEBUG");
      if (dbg && std::string(dbg) == "1")
        std::cerr << base::Sprintf("Diagnostics archive prune failed: %v\n", e);
    }
    if (commandErr) {
      std::string text = base::Is(commandErr, base::ErrDeadlineExceeded) ? "context deadline exceeded"
                                                                         : "client command failed";
      if (auto e = writeFile0600(*dir + "/command-error.txt", text + "\n")) {
        if (verbose)
          std::cerr << base::Sprintf("Diagnostics archive failed: %s\n",
                                     platform::WindowsPathsIn(e.Message()));
        return;
      }
    }
    if (verbose || commandErr)
      std::cerr << base::Sprintf("Diagnostics archived: %s\n", platform::WindowsPathOf(*dir));
    return;
  }
  if (!verbose && !commandErr) return;
  if (permissionError(dir.error()) && !elevate::Privileged())
    std::cerr << base::Sprintf("(diagnostics archive skipped: it needs %s%s)\n", "qv " + command,
                               "(要在管理员 PowerShell 里跑)");
  else
    std::cerr << base::Sprintf("Diagnostics archive failed: %s\n",
                               platform::WindowsPathsIn(dir.error().Message()));
}

base::Error logsAction(Invocation& inv) {
  int lines = static_cast<int>(inv.Int("lines"));
  bool json = inv.Bool("json"), follow = inv.Bool("follow"), archive = inv.Bool("archive");
  if (json) {
    if (follow) return base::New("--json and --follow cannot be used together");
    if (archive) return base::New("--json and --archive cannot be used together");
    auto text = clientLogsText(inv.Ctx(), lines);
    base::Json report =
        LogsReportFromTail("client", lines, text.ok() ? *text : "", text.ok() ? base::Error() : text.error());
    report["paths"] = install::ClientLogPaths();
    return WriteJSON(inv.Out(), report);
  }
  if (archive) {
    if (follow) return base::New("--archive and --follow cannot be used together");
    auto dir = ArchiveClientLogsWithReason(inv.String("dir"), "manual");
    if (!dir.ok()) return dir.error();
    inv.Out() << "Logs archived: " << platform::WindowsPathOf(*dir) << "\n";
    return {};
  }
  if (follow) {
    return install::ShowLogs("qv.service", lines, true, inv.Out());
  }
  auto text = clientLogsText(inv.Ctx(), lines);
  if (!text.ok()) return text.error();
  inv.Out() << *text;
  return {};
}

}  // namespace qv::cli
