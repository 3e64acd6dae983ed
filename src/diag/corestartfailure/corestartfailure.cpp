/*
 * Stores the reason for a failed start as a small JSON file, reads it back with type checks and
 * clears it away. Write goes through a temporary file beside the target, and Discard later finds
 * abandoned ones by the same name prefix in the same folder. Read hands out a record only if its
 * schema is 1, but it does not judge the code: a caller that needs a known one must ask
 * IsKnownCode as well.
 */
#include "diag/corestartfailure/corestartfailure.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/json.h"
#include "platform/syserr/syserr.h"

namespace qv::corestartfailure {

using base::Error;
using base::Errorf;

namespace {

// Write names its temporary files with this and Discard searches for it; a changed value would
// leave files with the old prefix behind.
constexpr const char* kTempPrefix = ".core-start-failure-";

// "/a/b.json" gives "/a", "b.json" gives "." and "/b.json" gives "/". The root case is separate
// because cutting at position 0 would leave an empty path.
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// RFC 3339 with the fraction's trailing zeros dropped, in the writer's local offset: the
// record says when and where its Core failed.
std::string localRFC3339Nano(base::Time at) {
  // floor rounds towards the past, so the remainder stays between 0 and 999999999 even for times
  // before 1970.
  auto secs = std::chrono::floor<std::chrono::seconds>(at);
  long nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(at - secs).count());
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // 250000000 ns becomes ".250000000" and then ".25". A whole second skips this block, so the
  // trimming always meets a non-zero digit before the dot.
  if (nanos > 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09ld", nanos);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  // An offset of -12600 s gives "-03:30": the sign is printed by itself, then 12600 / 3600 = 3
  // hours and 1800 / 60 = 30 minutes from the absolute value.
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60);
  return out + zone;
}

}  // namespace

const base::Error ErrUnknownSchemaVersion = base::New("core start failure record: unknown schema version");

Error Write(const std::string& path, int schemaVersion, int pid, base::Time at, const std::string& code) {
  base::Json j = base::Json::object();
  j["schema_version"] = schemaVersion;
  j["pid"] = pid;
  j["at"] = localRFC3339Nano(at);
  j["code"] = code;
  std::string data = j.dump();
  // Only a temporary file that could not be made is named as such; a later step's error
  // (mode, write, flush, rename) comes back as it is.
  bool created = false;
  base::AtomicWriteOptions o{.Mode = 0600, .TempPrefix = kTempPrefix};
  o.BeforeWrite = [&created](const std::string&) -> Error {
    created = true;
    return {};
  };
  Error err = base::WriteFileAtomic(path, data, o);
  if (err && !created) return Errorf("create core start failure record: %w", err);
  return err;
}

base::Result<Record> Read(const std::string& path) {
  // The read error is returned unwrapped, so callers can still match a missing file.
  auto data = base::ReadFileAtMost(path, base::kMaxStateFileBytes);
  if (!data.ok()) return data.error();
  auto j = base::ParseJson(*data);
  if (!j.ok()) return Errorf("parse core start failure record: %w", j.error());
  auto typeError = [](const char* what) {
    return Errorf("parse core start failure record: %w", base::New(std::string(what)));
  };
  if (!j->is_object()) return typeError("the record is not a JSON object");
  // A key that is absent or null keeps the default. A missing schema_version therefore stays 0 and
  // is refused at the end, while a missing pid, at or code is accepted.
  Record r;
  const auto& o = *j;
  if (auto it = o.find("schema_version"); it != o.end() && !it->is_null()) {
    if (!it->is_number_integer()) return typeError("schema_version is not an integer");
    r.SchemaVersion = it->get<int>();
  }
  if (auto it = o.find("pid"); it != o.end() && !it->is_null()) {
    if (!it->is_number_integer()) return typeError("pid is not an integer");
    r.PID = it->get<int>();
  }
  if (auto it = o.find("at"); it != o.end() && !it->is_null()) {
    if (!it->is_string()) return typeError("at is not a time");
    auto t = base::ParseRFC3339(it->get<std::string>());
    if (!t.ok()) return Errorf("parse core start failure record: %w", t.error());
    r.At = *t;
  }
  if (auto it = o.find("code"); it != o.end() && !it->is_null()) {
    if (!it->is_string()) return typeError("code is not a string");
    r.Code = it->get<std::string>();
  }
  // Checked after the fields, so a record of another schema with a mistyped pid is reported as a
  // parse error, not as an unknown version.
  if (r.SchemaVersion != 1) return Errorf("%w: %d", ErrUnknownSchemaVersion, r.SchemaVersion);
  return r;
}

Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return platform::ErrnoError(errno, "remove", path);
  return {};
}

Error Discard(const std::string& path) {
  // The result is kept and the sweep runs even if this removal failed.
  Error result = Remove(path);
  std::string dir = DirOf(path);
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.rfind(kTempPrefix, 0) != 0) continue;
      std::string full = dir + "/" + name;
      struct stat st;
      // lstat looks at a symbolic link itself, so the link is removed and not its target.
      // Directories with the prefix are left alone.
      if (::lstat(full.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(full.c_str());
    }
    ::closedir(d);
  }
  return result;
}

// Compares whole strings with case, so "Other" and "tunnel_unhealthy" are both refused.
bool IsKnownCode(std::string_view code) {
  static constexpr std::string_view kCodes[] = {"tunnel_unreachable",
                                                "tunnel_handshake_failed",
                                                "tunnel_local_route",
                                                "tunnel_unhealthy_undetermined_udp_transport",
                                                "tunnel_unhealthy_undetermined_local_dial",
                                                "tunnel_unhealthy_undetermined",
                                                "tun_open_failed",
                                                "hijack_failed",
                                                "provision_failed",
                                                "config_unusable",
                                                "config_unreadable",
                                                "other"};
  for (std::string_view k : kCodes)
    if (code == k) return true;
  return false;
}

}  // namespace qv::corestartfailure
