/*
 * Maps POSIX uids to Windows-style SIDs and back, and builds access tokens from them. TokenForPid
 * and CurrentToken differ in where they find the effective uid; both then go through TokenForUid,
 * which settles the SID and the elevation in one place.
 */
#include "platform/proc/token.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/format.h"

namespace qv::platform {

namespace {
// One machine: a fixed domain part keeps identifiers stable across processes and runs.
constexpr const char* kMachinePrefix = "S-1-5-21-3623811015-3361044348-30300820-";
}  // namespace

std::string SidForUid(uid_t uid) {
  if (uid == 0) return kSidLocalSystem;
  return kMachinePrefix + std::to_string(uid);
}

std::optional<uid_t> UidForSid(const std::string& sid) {
  if (sid == kSidLocalSystem) return 0;
  std::string prefix = kMachinePrefix;
  if (sid.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string rid = sid.substr(prefix.size());
  // Ten digits hold the largest 32-bit uid, 4294967295, and the cap keeps std::stoul from
  // overflowing a 64-bit unsigned long, which would throw.
  if (rid.empty() || rid.size() > 10 || rid.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  unsigned long v = std::stoul(rid);
  if (v >= 0xFFFFFFFFul) return std::nullopt;  // (uid_t)-1 is "no user": chown would leave the owner as it is
  return static_cast<uid_t>(v);
}

bool IsAccountSid(const std::string& sid) {
  static const std::regex re(R"(^S-1-5-(18|19|20|32-\d+|21(-\d{1,10}){3,4})$)");
  return std::regex_match(sid, re);
}

// The variable is read on each call, so a change to it affects the next token built, not those
// already handed out.
bool IsElevatedUid(uid_t uid) {
  if (uid == 0) return true;
  const char* list = std::getenv("QV_PLATFORM_ELEVATED_UIDS");
  if (!list) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    uid_t v = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
    // Items are compared as whole numbers: with "12,1000", uid 100 doesn't match. An item such as
    // "1000x", an empty one or one too large for a uid is skipped, and the search goes on.
    if (ec == std::errc() && end == item.data() + item.size() && !item.empty() && v == uid) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

AccessToken TokenForUid(uid_t uid) {
  AccessToken t;
  t.UID = uid;
  t.UserSID = SidForUid(uid);
  t.LocalSystem = uid == 0;
  t.Elevated = IsElevatedUid(uid);
  return t;
}

base::Result<AccessToken> TokenForPid(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  if (!f) return base::Errorf("open process %d: not found", pid);
  std::string line;
  while (std::getline(f, line)) {
    // The kernel lists the real uid first and the effective one second on this line; the token
    // takes the second.
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream in(line.substr(4));
      unsigned long real = 0, effective = 0;
      in >> real >> effective;
      return TokenForUid(static_cast<uid_t>(effective));
    }
  }
  return base::Errorf("process %d token: no user", pid);
}

AccessToken CurrentToken() { return TokenForUid(geteuid()); }

}  // namespace qv::platform
