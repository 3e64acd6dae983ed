#include "platform/scm/scm.h"
#include "platform/scm/scm_internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/json.h"
#include "platform/paths/paths.h"
#include "platform/proc/stat.h"
#include "platform/proc/token.h"
#include "platform/syserr/syserr.h"

namespace qv::platform::scm {

namespace {

using base::Json;

std::string dbPath() {
  return FacilityDir("scm") + "/services.json";
}

// The database lock: shared for readers, exclusive for writers, bounded.
class DbLock {
 public:
  explicit DbLock(bool exclusive) {
    std::string p = FacilityDir("scm") + "/services.lock";
    // Readers need no write access: a lock file that is not there yet has nothing to guard.
    fd_ = exclusive ? ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)
                    : ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0 && !exclusive && errno == ENOENT) return;
    if (fd_ < 0) {
      err_ = ErrnoError(errno, "open", p);
      return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (flock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        err_ = ErrnoError(errno, "flock", p);
        return;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        err_ = ErrnoError(ETIMEDOUT, "flock", p);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~DbLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  const base::Error& err() const { return err_; }

 private:
  int fd_ = -1;
  base::Error err_;
};

base::Result<Json> load() {
  auto text = base::ReadFile(dbPath());
  if (!text.ok()) {
    if (base::Is(text.error(), base::ErrNotExist)) return Json::object();
    return text.error();
  }
  auto j = base::ParseJson(*text);
  if (!j.ok() || !j->is_object()) return base::Errorf("scm: the service database %s is damaged", dbPath());
  return *j;
}

// Under the exclusive database lock, which every writer takes.
base::Error save(const Json& db) {
  return base::WriteFileAtomic(dbPath(), db.dump(2), 0644);
}

Json toJson(const Config& c) {
  Json actions = Json::array();
  for (const auto& a : c.failureActions)
    actions.push_back({{"type", static_cast<uint32_t>(a.type)},
                       {"delay_ms", std::chrono::duration_cast<std::chrono::milliseconds>(a.delay).count()}});
  return {{"service_type", c.serviceType},
          {"error_control", c.errorControl},
          {"binary_path_name", c.binaryPathName},
          {"start_type", static_cast<uint32_t>(c.startType)},
          {"delayed_auto_start", c.delayedAutoStart},
          {"service_start_name", c.serviceStartName},
          {"display_name", c.displayName},
          {"description", c.description},
          {"failure_actions", actions},
          {"reset_period_s", std::chrono::duration_cast<std::chrono::seconds>(c.resetPeriod).count()}};
}

Config fromJson(const Json& j) {
  Config c;
  c.serviceType = j.value("service_type", kServiceWin32OwnProcess);
  c.errorControl = j.value("error_control", kServiceErrorNormal);
  c.binaryPathName = j.value("binary_path_name", "");
  c.startType = static_cast<StartType>(j.value("start_type", 3u));
  c.delayedAutoStart = j.value("delayed_auto_start", false);
  c.serviceStartName = j.value("service_start_name", "");
  c.displayName = j.value("display_name", "");
  c.description = j.value("description", "");
  for (const auto& a : j.value("failure_actions", Json::array()))
    c.failureActions.push_back({static_cast<RecoveryAction::Type>(a.value("type", 0u)),
                                std::chrono::milliseconds(a.value("delay_ms", int64_t{0}))});
  c.resetPeriod = std::chrono::seconds(j.value("reset_period_s", int64_t{0}));
  return c;
}

base::Error needAdmin() {
  if (!CurrentToken().IsRoot()) return WinError(kErrorAccessDenied);
  return {};
}

// Services are named without regard to case, as the manager does.
std::string key(const std::string& name) {
  std::string k = name;
  for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return k;
}

constexpr uint32_t kErrorProcessAborted = 1067;
constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr uint32_t kErrorServiceDisabled = 1058;

// Whether a process runs (a zombie that nobody reaped has ended).
bool processRuns(int pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  auto st = ReadStat(pid);
  return st && st->State != 'Z';
}

template <class F>
base::Error change(F&& f) {
  if (auto e = needAdmin()) return e;
  DbLock lock(true);
  if (lock.err()) return lock.err();
  auto db = load();
  if (!db.ok()) return db.error();
  if (auto e = f(*db)) return e;
  return save(*db);
}

}  // namespace

base::Error CreateService(const std::string& name, const Config& config) {
  return change([&](Json& db) -> base::Error {
    if (db.contains(key(name))) return WinError(kErrorServiceExists);
    db[key(name)] = {{"name", name}, {"config", toJson(config)}, {"state", 1}, {"pid", 0}, {"exit_code", 0}};
    return {};
  });
}

base::Result<Config> QueryServiceConfig(const std::string& name) {
  DbLock lock(false);
  if (lock.err()) return lock.err();
  auto db = load();
  if (!db.ok()) return db.error();
  auto it = db->find(key(name));
  if (it == db->end()) return WinError(kErrorServiceDoesNotExist);
  return fromJson((*it)["config"]);
}

base::Error ChangeServiceConfig(const std::string& name, const Config& config) {
  return change([&](Json& db) -> base::Error {
    auto it = db.find(key(name));
    if (it == db.end()) return WinError(kErrorServiceDoesNotExist);
    if ((*it).value("marked_for_delete", false)) return WinError(kErrorServiceMarkedForDelete);
    (*it)["config"] = toJson(config);
    return {};
  });
}

base::Error DeleteService(const std::string& name) {
  return change([&](Json& db) -> base::Error {
    auto it = db.find(key(name));
    if (it == db.end()) return WinError(kErrorServiceDoesNotExist);
    if ((*it).value("marked_for_delete", false)) return WinError(kErrorServiceMarkedForDelete);
    if ((*it).value("state", 1) == static_cast<int>(State::kStopped))
      db.erase(it);
    else
      (*it)["marked_for_delete"] = true;
    return {};
  });
}

base::Result<Status> QueryServiceStatus(const std::string& name) {
  DbLock lock(false);
  if (lock.err()) return lock.err();
  auto db = load();
  if (!db.ok()) return db.error();
  auto it = db->find(key(name));
  if (it == db->end()) return WinError(kErrorServiceDoesNotExist);
  Status s;
  s.state = static_cast<State>((*it).value("state", 1u));
  s.pid = (*it).value("pid", 0);
  s.win32ExitCode = (*it).value("exit_code", 0u);
  if (s.state != State::kStopped && s.pid > 0 && !processRuns(s.pid)) {
    // The service's process went without reporting: it crashed or was killed.
    s.state = State::kStopped;
    s.pid = 0;
    s.win32ExitCode = kErrorProcessAborted;
  }
  return s;
}

namespace {

// Whether a service's record is this process's to change: it names this process, or no process
// that still runs (nobody has started the service since this process said it stopped).
bool recordIsOurs(const Json& rec) {
  int pid = rec.value("pid", 0);
  return pid == ::getpid() || pid <= 0 || !processRuns(pid);
}

base::Error setStatus(const std::string& name, const Status& status, bool onlyOurs) {
  return change([&](Json& db) -> base::Error {
    auto it = db.find(key(name));
    if (it == db.end()) return WinError(kErrorServiceDoesNotExist);
    if (onlyOurs && !recordIsOurs(*it)) return {};
    if (status.state == State::kStopped && (*it).value("marked_for_delete", false)) {
      db.erase(it);
      return {};
    }
    (*it)["state"] = static_cast<uint32_t>(status.state);
    (*it)["pid"] = status.pid;
    (*it)["exit_code"] = status.win32ExitCode;
    return {};
  });
}

}  // namespace

base::Error SetServiceStatus(const std::string& name, const Status& status) {
  return setStatus(name, status, false);
}

base::Error ReportOwnStatus(const std::string& name, const Status& status) {
  return setStatus(name, status, true);
}

base::Error RemoveOwnControlPath(const std::string& name, const std::string& path) {
  return change([&](Json& db) -> base::Error {
    auto it = db.find(key(name));
    if (it != db.end() && !recordIsOurs(*it)) return {};
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError(errno, "remove", path);
    return {};
  });
}

base::Error ChangeServiceFailureActions(const std::string& name, const std::vector<RecoveryAction>& actions,
                                        base::Duration resetPeriod) {
  return change([&](Json& db) -> base::Error {
    auto it = db.find(key(name));
    if (it == db.end()) return WinError(kErrorServiceDoesNotExist);
    if ((*it).value("marked_for_delete", false)) return WinError(kErrorServiceMarkedForDelete);
    Config c = fromJson((*it)["config"]);
    c.failureActions = actions;
    c.resetPeriod = resetPeriod;
    (*it)["config"] = toJson(c);
    return {};
  });
}

base::Result<int> ClaimStart(const std::string& name,
                             const std::function<base::Result<int>(const Config&)>& spawn) {
  int pid = 0;
  auto e = change([&](Json& db) -> base::Error {
    auto it = db.find(key(name));
    if (it == db.end()) return WinError(kErrorServiceDoesNotExist);
    if ((*it).value("marked_for_delete", false)) return WinError(kErrorServiceMarkedForDelete);
    int old = (*it).value("pid", 0);
    bool stopped =
        (*it).value("state", 1) == static_cast<int>(State::kStopped) || (old > 0 && !processRuns(old));
    if (!stopped) return WinError(kErrorServiceAlreadyRunning);
    Config c = fromJson((*it)["config"]);
    if (c.startType == StartType::kDisabled) return WinError(kErrorServiceDisabled);
    auto started = spawn(c);
    if (!started.ok()) return started.error();
    pid = *started;
    (*it)["state"] = static_cast<uint32_t>(State::kStartPending);
    (*it)["pid"] = pid;
    (*it)["exit_code"] = 0;
    return {};
  });
  if (e) return e;
  return pid;
}

std::optional<RecoveryAction> RecordServiceEnd(const std::string& name, int pid, base::Time now) {
  std::optional<RecoveryAction> next;
  (void)change([&](Json& db) -> base::Error {
    auto it = db.find(key(name));
    if (it == db.end() || (*it).value("pid", 0) != pid) return {};
    if ((*it).value("state", 1) == static_cast<int>(State::kStopped)) return {};  // it said goodbye
    if ((*it).value("marked_for_delete", false)) {
      db.erase(it);
      return {};
    }
    (*it)["state"] = static_cast<uint32_t>(State::kStopped);
    (*it)["pid"] = 0;
    (*it)["exit_code"] = kErrorProcessAborted;
    Config c = fromJson((*it)["config"]);
    int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    int64_t last = (*it).value("last_failure_ms", int64_t{0});
    int failures = (*it).value("failures", 0);
    // A reset period of zero never resets the count.
    if (c.resetPeriod > base::Duration::zero() &&
        nowMs - last > std::chrono::duration_cast<std::chrono::milliseconds>(c.resetPeriod).count())
      failures = 0;
    ++failures;
    (*it)["failures"] = failures;
    (*it)["last_failure_ms"] = nowMs;
    if (!c.failureActions.empty())
      next = c.failureActions[std::min<size_t>(static_cast<size_t>(failures), c.failureActions.size()) - 1];
    return {};
  });
  return next;
}

std::vector<std::string> SplitCommandLine(const std::string& s) {
  // Blanks separate arguments outside quotes; 2n backslashes before a quote are n
  // backslashes and the quote toggles quoting; 2n+1 are n and a literal quote; "" inside
  // quotes is one literal quote; other backslashes are literal.
  std::vector<std::string> out;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      char c = s[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t b = 0;
        while (i < n && s[i] == '\\') ++b, ++i;
        if (i < n && s[i] == '"') {
          arg.append(b / 2, '\\');
          if (b % 2) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(b, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < n && s[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace qv::platform::scm
