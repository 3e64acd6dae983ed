#include "install/autoupdate/autoupdate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/json.h"
#include "base/atomic_file.h"
#include "base/format.h"
#include "base/syserr.h"
#include "platform/paths/paths.h"
#include "platform/proc/process.h"

namespace qv::autoupdate {
namespace {

using namespace std::chrono_literals;
using ordered = nlohmann::ordered_json;

std::string timeText(base::Time t) { return base::FormatRFC3339Nano(t); }

base::Time timeOf(const nlohmann::json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return base::ZeroTime();
  if (!j[key].is_string()) throw std::runtime_error(std::string(key) + ": not a time");
  auto t = base::ParseRFC3339(j[key].get<std::string>());
  if (!t.ok()) throw std::runtime_error(std::string(key) + ": " + t.error().Message());
  return *t;
}

std::string textOf(const nlohmann::json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return "";
  if (!j[key].is_string()) throw std::runtime_error(std::string(key) + ": not a string");
  return j[key].get<std::string>();
}

int intOf(const nlohmann::json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return 0;
  if (!j[key].is_number_integer()) throw std::runtime_error(std::string(key) + ": not an integer");
  return j[key].get<int>();
}

base::Result<State> decode(const std::string& data) {
  try {
    if (auto err = base::CheckJSONDepth(data)) return err;
    nlohmann::json j = nlohmann::json::parse(data);
    if (!j.is_object()) return base::New("auto-update state is not a JSON object");
    State s;
    s.Latest = textOf(j, "latest");
    s.LatestSeenAt = timeOf(j, "latest_seen_at");
    s.FailedVersion = textOf(j, "failed_version");
    s.LastVersion = textOf(j, "last_version");
    s.LastResult = textOf(j, "last_result");
    s.LastAt = timeOf(j, "last_at");
    s.LastDetail = textOf(j, "last_detail");
    if (j.contains("in_flight") && !j["in_flight"].is_null()) {
      const auto& f = j["in_flight"];
      if (!f.is_object()) return base::New("in_flight is not a JSON object");
      InFlight in;
      in.From = textOf(f, "from");
      in.To = textOf(f, "to");
      in.Rollback = textOf(f, "rollback");
      in.Pid = intOf(f, "pid");
      in.At = timeOf(f, "at");
      in.Resumes = intOf(f, "resumes");
      s.InFlightUpdate = in;
    }
    return s;
  } catch (const std::exception& e) {
    return base::New(e.what());
  }
}

}  // namespace

std::string StatePath() { return platform::MapWindowsPath("C:\\ProgramData\\qv\\state\\auto-update.json"); }

std::string Encode(const State& s) {
  ordered j = ordered::object();
  if (!s.Latest.empty()) j["latest"] = s.Latest;
  j["latest_seen_at"] = timeText(s.LatestSeenAt);
  if (!s.FailedVersion.empty()) j["failed_version"] = s.FailedVersion;
  if (!s.LastVersion.empty()) j["last_version"] = s.LastVersion;
  if (!s.LastResult.empty()) j["last_result"] = s.LastResult;
  j["last_at"] = timeText(s.LastAt);
  if (!s.LastDetail.empty()) j["last_detail"] = s.LastDetail;
  if (s.InFlightUpdate) {
    const InFlight& f = *s.InFlightUpdate;
    ordered o = ordered::object();
    o["from"] = f.From;
    o["to"] = f.To;
    o["rollback"] = f.Rollback;
    if (f.Pid != 0) o["pid"] = f.Pid;
    o["at"] = timeText(f.At);
    if (f.Resumes != 0) o["resumes"] = f.Resumes;
    j["in_flight"] = o;
  }
  return j.dump(2) + "\n";
}

base::Result<State> Load(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data.ok()) {
    if (base::Is(data.error(), base::ErrNotExist)) return State{};
    return data.error();
  }
  return decode(*data);
}

base::Error Save(const std::string& path, const State& s) {
  std::string dir = path.substr(0, path.find_last_of('/'));
  if (!platform::MakeDirs(dir, 0700)) return base::ErrnoError(errno, "mkdir", dir);
  return base::WriteFileAtomic(path, Encode(s), 0600);
}

base::Error Update(const std::string& path, const std::function<bool(State&)>& change) {
  std::string dir = path.substr(0, path.find_last_of('/'));
  if (!platform::MakeDirs(dir, 0700)) return base::ErrnoError(errno, "mkdir", dir);
  std::string lockPath = path + ".lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::ErrnoError(errno, "open", lockPath);
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  base::Error err;
  auto s = Load(path);
  if (!s.ok()) err = s.error();
  else if (change(*s)) err = Save(path, *s);
  ::close(fd);  // also releases the lock
  return err;
}

bool IsReleaseVersion(const std::string& v) {
  static const std::regex re("^v(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$");
  return std::regex_match(v, re);
}

std::tuple<bool, std::string, State> Decide(base::Time now, bool enabled, const Check& check, State s) {
  if (!check.Latest.empty() && check.Latest != s.Latest) {
    s.Latest = check.Latest;
    s.LatestSeenAt = now;
  }
  auto no = [&](std::string why) { return std::make_tuple(false, std::move(why), s); };
  if (!enabled) return no("auto-update is off");
  if (!check.Verified) return no("the release could not be verified");
  if (!check.Available) return no("already up to date");
  if (!IsReleaseVersion(check.Current))
    return no("current build " + check.Current + " is not an official release; run qv update manually");
  if (s.InFlightUpdate) return no("an interrupted update to " + s.InFlightUpdate->To + " is being finished first");
  if (s.FailedVersion == check.Latest)
    return no(check.Latest + " failed to start here before; waiting for a newer release");
  if (now - s.LatestSeenAt < 24h) return no(check.Latest + " has been the latest for less than a day");
  if (s.LastResult == "started" && s.LastVersion == check.Latest && now - s.LastAt < 1h)
    return no("an update to " + check.Latest + " is already running");
  s.LastVersion = check.Latest;
  s.LastResult = "started";
  s.LastAt = now;
  s.LastDetail.clear();
  return {true, "installing " + check.Latest, s};
}

Interrupt Interrupted(base::Time now, const std::function<bool(int)>& alive, const State& s) {
  if (!s.InFlightUpdate) return Interrupt::None;
  const InFlight& f = *s.InFlightUpdate;
  if (f.Pid == 0 && now - f.At < 2min) return Interrupt::Running;
  if (f.Pid > 0 && now - f.At < 30min && alive(f.Pid)) return Interrupt::Running;
  if (f.Resumes < 3) return Interrupt::Resume;
  return Interrupt::GiveUp;
}

bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  auto h = platform::OpenProcess(pid);
  if (!h.ok()) return false;
  auto code = platform::GetExitCodeProcess(*h);
  return code.ok() && *code == platform::kStillActive;
}

}  // namespace qv::autoupdate
