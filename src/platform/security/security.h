#pragma once
// Security descriptors on files and sockets, modelled on this machine's own owner and
// permission bits so that what the descriptor denies really is denied:
//   - an owner of LocalSystem or Administrators is root (uid 0); a user's SID is its uid;
//   - entries for LocalSystem and Administrators give the owner bits when root owns the
//     object, entries for the owner's own SID give them otherwise; entries for Users (every
//     local account) give the group and other bits — no one outside gets more than Users;
//   - inheritable entries on a directory become its default access list, so files and
//     directories created inside it later start with the inherited rights;
//   - every list applied is protected: nothing of the parent's flows in afterwards.
// Execute on a non-directory is kept only where the file was already executable, so a
// full-access entry does not turn data files into programs.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::platform::security {

// Access rights of an entry.
inline constexpr uint32_t kGenericRead = 0x80000000u;
inline constexpr uint32_t kGenericWrite = 0x40000000u;
inline constexpr uint32_t kGenericExecute = 0x20000000u;
inline constexpr uint32_t kGenericAll = 0x10000000u;
inline constexpr uint32_t kFileAllAccess = 0x001F01FFu;
inline constexpr uint32_t kFileGenericRead = 0x00120089u;
inline constexpr uint32_t kFileGenericWrite = 0x00120116u;
inline constexpr uint32_t kFileGenericExecute = 0x001200A0u;

// Entry flags.
inline constexpr uint8_t kObjectInherit = 0x01;
inline constexpr uint8_t kContainerInherit = 0x02;
inline constexpr uint8_t kNoPropagateInherit = 0x04;
inline constexpr uint8_t kInheritOnly = 0x08;
inline constexpr uint8_t kInherited = 0x10;

struct Ace {
  bool allow = true;
  uint8_t flags = 0;
  uint32_t mask = 0;
  std::string sid;
  bool operator==(const Ace&) const = default;
};

struct SecurityDescriptor {
  std::optional<std::string> owner;  // SID text
  std::optional<std::string> group;
  bool has_dacl = false;
  bool dacl_protected = false;
  std::vector<Ace> dacl;
};

// Converts SDDL text ("O:BAD:P(A;OICI;FA;;;SY)") into a descriptor. The aliases SY, BA,
// BU, WD, CO and literal S-1-... identifiers are understood; rights FA FR FW FX GA GR GW GX
// and hex masks; flags OI CI NP IO ID; entry types A and D.
base::Result<SecurityDescriptor> ParseSDDL(std::string_view sddl);
// The SDDL text of a descriptor, aliases used where they exist.
std::string ToSDDL(const SecurityDescriptor& sd);

// The entries a new child of a directory with these entries starts with.
std::vector<Ace> InheritedAces(const std::vector<Ace>& parent, bool child_is_dir);

// The POSIX owner a SID stands for (LocalSystem and Administrators: root). Fails with
// ERROR_INVALID_OWNER for a group that cannot own (Users, Everyone) or an unknown SID.
base::Result<uid_t> OwnerUidForSid(const std::string& sid);
// The owner SID of an object owned by uid: Administrators for root, the account's SID otherwise.
std::string OwnerSidForUid(uid_t uid);

// Reads the owner of a path (the path itself, links not followed) or of an open object.
base::Result<std::string> ReadOwner(const std::string& path);
base::Result<std::string> ReadOwnerFd(int fd);
// The descriptor a path has now (owner and the entries its permission bits amount to).
base::Result<SecurityDescriptor> ReadDescriptor(const std::string& path);

// Sets the owner (when given) and the access list (when given, always protected) on a
// path, links not followed, or on an open file or directory.
base::Error SetNamedSecurityInfo(const std::string& path, const std::optional<std::string>& owner,
                                 const std::optional<std::vector<Ace>>& dacl);
base::Error SetSecurityInfoFd(int fd, const std::optional<std::string>& owner,
                              const std::optional<std::vector<Ace>>& dacl);

struct Account {
  std::string domain;  // empty when the account has none
  std::string name;
  std::string full_name;  // the display name recorded for a user account; often empty
};
// Looks an account up on this machine: "NT AUTHORITY\SYSTEM", "BUILTIN\Administrators",
// "<MACHINE>\<user>" for local users. Fails with ERROR_NONE_MAPPED when nothing is known.
base::Result<Account> LookupAccountSid(const std::string& sid);
// The account this process runs as (its token's user), and a local account by its user name;
// ERROR_NONE_MAPPED when there is none.
base::Result<Account> CurrentAccount();
base::Result<Account> LookupAccountName(const std::string& name);

}  // namespace qv::platform::security
