#pragma once
// Access tokens and security identifiers, derived from POSIX users: uid 0 is
// LocalSystem (and elevated); every other uid is a local account with a stable
// S-1-5-21-<machine>-<uid> identifier.
#include <sys/types.h>

#include <optional>
#include <string>

#include "base/error.h"

namespace qv::platform {

inline constexpr const char* kSidLocalSystem = "S-1-5-18";
inline constexpr const char* kSidAdministrators = "S-1-5-32-544";
inline constexpr const char* kSidUsers = "S-1-5-32-545";

struct AccessToken {
  uid_t UID = 0;
  std::string UserSID;
  bool Elevated = false;      // an elevated administrator
  bool LocalSystem = false;  // the service account
  bool IsRoot() const { return Elevated || LocalSystem; }
};

std::string SidForUid(uid_t uid);
// The uid a SID names, when it is one of ours.
std::optional<uid_t> UidForSid(const std::string& sid);
// True for a well-formed account SID ("S-1-5-21-a-b-c-rid" or one of the well-known ones).
bool IsAccountSid(const std::string& sid);

// Whether a user's processes count as elevated: uid 0, and every uid listed (comma
// separated) in $QV_PLATFORM_ELEVATED_UIDS, which lets a test machine treat an
// ordinary account as an elevated administrator.
bool IsElevatedUid(uid_t uid);

AccessToken TokenForUid(uid_t uid);
// The token of a running process as it runs now (its effective uid). Not for the caller of
// a socket: that is the user it connected as (ConnectedCaller).
base::Result<AccessToken> TokenForPid(int pid);
AccessToken CurrentToken();

}  // namespace qv::platform
