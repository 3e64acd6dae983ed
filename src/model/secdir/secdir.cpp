/*
 * Creates directories and sets owners and access lists on files, directories and sockets, using
 * the SDDL strings of the header. Ensure checks its arguments, looks at what is already at the
 * path, makes what is missing, then opens the result and does the last checks and the ACL change
 * through that one descriptor. The other public setters work by path and do not require it to be
 * clean. Windows paths are mapped to this machine's form before any file call. The only shared
 * state is a test hook behind a mutex.
 */
#include "model/secdir/secdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/fd.h"
#include "base/format.h"
#include "model/secdir/secdir_internal.h"
#include "platform/paths/paths.h"
#include "platform/proc/token.h"
#include "platform/security/security.h"
#include "platform/syserr/syserr.h"

namespace qv::secdir {

namespace sec = platform::security;
using base::Error;
using base::Errorf;

namespace internal {

namespace {
std::mutex hook_mu;  // guards before_create_hook
std::function<void()> before_create_hook;
}  // namespace

void SetBeforeCreateHookForTest(std::function<void()> hook) {
  std::lock_guard lock(hook_mu);
  before_create_hook = std::move(hook);
}

// Copies the hook under the lock and calls it after the lock is released, so a hook that calls
// SetBeforeCreateHookForTest does not deadlock.
static void RunBeforeCreateHook() {
  std::function<void()> h;
  {
    std::lock_guard lock(hook_mu);
    h = before_create_hook;
  }
  if (h) h();
}

// Accepts LocalSystem, the Administrators group, and the current user while the process is
// elevated; the same user without elevation is refused. The empty check comes first so that an
// unknown owner can never equal an empty UserSID.
bool trustedOwner(const std::string& sid) {
  if (sid.empty()) return false;
  if (sid == platform::kSidLocalSystem || sid == platform::kSidAdministrators) return true;
  auto token = platform::CurrentToken();
  return token.Elevated && sid == token.UserSID;
}

// Used for message text only, so a failed lookup falls back to the raw SID; trust is decided on
// the SID itself.
std::string accountName(const std::string& sid) {
  auto acct = sec::LookupAccountSid(sid);
  if (!acct.ok()) return sid;
  if (!acct->domain.empty()) return acct->domain + "\\" + acct->name;
  return acct->name;
}

// The text of a PowerShell single-quoted string: a quote inside it is written twice, so
// the suggested command deletes exactly this path whatever its name holds.
static std::string PowerShellQuoted(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

static Error refuseForeignOwner(const std::string& shown, const std::string& sid) {
  return Errorf(
      "secdir: %q already exists and belongs to %s, not to an administrator — qv will not use a folder "
      "someone else prepared (it could hold planted files). If you created it yourself, delete it in an "
      "administrator PowerShell (Remove-Item -Recurse -Force '%s') and run the command again",
      shown, accountName(sid), PowerShellQuoted(shown));
}

// An empty Error means the owner is accepted. An owner that cannot be read stops the caller just
// as a foreign one does. The file is reached through path, while shown is what the user reads.
Error requireTrustedOwner(const std::string& path, const std::string& shown) {
  auto owner = sec::ReadOwner(path);
  if (!owner.ok()) return Errorf("secdir: reading the owner of %q: %w", shown, owner.error());
  if (trustedOwner(*owner)) return {};
  return refuseForeignOwner(shown, *owner);
}

}  // namespace internal

namespace {

// Looks only at the drive letter and colon, so "C:" and "C:dir" count too; NativePath then refuses
// them for lack of a backslash in third place.
bool IsWindowsForm(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

// Absolute and already in its cleaned form for its separator.
bool Clean(std::string_view p, char sep, size_t root_len) {
  if (p.size() < root_len) return false;
  // The root alone is clean. This must come before the next test, because "/" itself ends in the
  // separator.
  if (p.size() == root_len) return true;
  if (p.back() == sep) return false;
  std::string_view rest = p.substr(root_len);
  size_t start = 0;
  // Runs one step past the end so that the last part is checked as well: "/a/.." leaves "a/..",
  // and ".." is caught at i == 4.
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == sep) {
      std::string_view part = rest.substr(start, i - start);
      if (part.empty() || part == "." || part == "..") return false;
      start = i + 1;
    }
  }
  return true;
}

// The path on this machine, or empty when the text is not a clean absolute path.
std::string NativePath(std::string_view p) {
  if (IsWindowsForm(p)) {
    // Clean splits on one separator only, so the other kind is refused here; otherwise a ".."
    // between slashes in a Windows path would go unnoticed.
    if (p.size() < 3 || p[2] != '\\' || p.find('/') != std::string_view::npos) return {};
    if (!Clean(p, '\\', 3)) return {};
    return platform::MapWindowsPath(p);
  }
  if (p.empty() || p[0] != '/' || p.find('\\') != std::string_view::npos) return {};
  if (!Clean(p, '/', 1)) return {};
  return std::string(p);
}

// Turns any path a caller hands in into the path on this machine (no checks).
std::string Native(std::string_view p) {
  return IsWindowsForm(p) ? platform::MapWindowsPath(p) : std::string(p);
}

// Makes parents first: with only "/a" present, "/a/b/c" recurses up to "/a", then creates "/a/b"
// and "/a/b/c", each with the given mode. An existing directory is left as it is.
Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return platform::ErrnoError(ENOTDIR, "mkdir", path);
  }
  auto slash = path.find_last_of('/');
  // A slash at position 0 means the parent is the root, which ends the recursion.
  if (slash != std::string::npos && slash > 0) {
    if (Error e = MkdirAll(path.substr(0, slash), mode)) return e;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made the directory since the stat above, which counts as success.
    // The error of mkdir was saved first because lstat can overwrite errno.
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return platform::ErrnoError(err, "mkdir", path);
  }
  return {};
}

// An absent owner means the owner of the target is left unchanged.
struct Parsed {
  std::optional<std::string> owner;
  std::vector<sec::Ace> dacl;
};

// Callers that set an owner pass want_owner, and a string without one is then an error.
// kSocketSDDL has no owner part, so it is converted with false. A missing DACL is always an error,
// so it is never taken for an empty list.
base::Result<Parsed> Convert(const char* sddl, bool want_owner) {
  auto sd = sec::ParseSDDL(sddl);
  if (!sd.ok()) return Errorf("secdir: building the ACL: %w", sd.error());
  Parsed p;
  if (want_owner) {
    if (!sd->owner) return Errorf("secdir: reading the owner from the ACL: %w", base::New("no owner"));
    p.owner = sd->owner;
  }
  if (!sd->has_dacl) return Errorf("secdir: reading the DACL: %w", base::New("no DACL"));
  p.dacl = sd->dacl;
  return p;
}

Error NotPlain(std::string_view shown) {
  return Errorf("secdir: %q exists and is not a plain directory", shown);
}

}  // namespace

Error validatePath(std::string_view path) {
  if (NativePath(path).empty()) return Errorf("secdir: path must be clean and absolute: %q", path);
  return {};
}

Error ValidateMode(mode_t mode) {
  // The mask 022 picks the two write bits: 0755 passes, while 0775 leaves 020 and is refused.
  if (mode & 022) return Errorf("secdir: mode %o must not be group/other writable", mode & 0777);
  return {};
}

Error Ensure(std::string_view path_text, int /*owner*/, mode_t mode) {
  if (Error e = validatePath(path_text)) return e;
  if (Error e = ValidateMode(mode)) return e;
  const std::string shown(path_text);
  const std::string path = NativePath(path_text);

  struct stat st;
  // lstat does not follow a link, so a link at the path is refused as not plain. This early look
  // stops before anything is created; if lstat fails, the steps below report what is wrong.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return NotPlain(shown);
    if (Error e = internal::requireTrustedOwner(path, shown)) return e;
  }
  // Runs between the first look and the creation, so a test can change what is at the path in that
  // gap.
  internal::RunBeforeCreateHook();
  if (Error e = MkdirAll(path, mode)) return e;

  // Everything from here on works on the one directory object opened now, so a
  // directory swapped in after the first look is judged itself — owner included —
  // before it is adopted.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // O_NOFOLLOW and O_DIRECTORY make open fail on a link or a non-directory, and these two codes
    // are reported as such; other failures keep their system error.
    if (err == ELOOP || err == ENOTDIR) return NotPlain(shown);
    return platform::ErrnoError(err, "open", path);
  }
  base::UniqueFd closer(fd);
  if (fstat(fd, &st) != 0) return platform::ErrnoError(errno, "fstat", path);
  if (!S_ISDIR(st.st_mode)) return NotPlain(shown);
  auto owner = sec::ReadOwnerFd(fd);
  if (!owner.ok()) return Errorf("secdir: reading the owner of %q: %w", shown, owner.error());
  // Must come before the ACL is set, since that also sets the owner to Administrators and the
  // earlier owner could no longer be judged. A directory created just above passes through the
  // same test.
  if (!internal::trustedOwner(*owner)) return internal::refuseForeignOwner(shown, *owner);

  auto acl = Convert(kDirSDDL, true);
  if (!acl.ok()) return acl.error();
  if (Error e = sec::SetSecurityInfoFd(fd, acl->owner, acl->dacl))
    return Errorf("secdir: setting the ACL on %q: %w", shown, e);
  return {};
}

Error RestrictToAdministrators(std::string_view path_text) {
  const std::string path = Native(path_text);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return platform::ErrnoError(errno, "lstat", path);
  // The directory form carries inheritance flags so that entries made inside get the same access;
  // the file form has none.
  auto acl = Convert(S_ISDIR(st.st_mode) ? kAdminDirSDDL : kAdminFileSDDL, true);
  if (!acl.ok()) return acl.error();
  if (Error e = sec::SetNamedSecurityInfo(path, acl->owner, acl->dacl))
    return Errorf("secdir: restricting %q to administrators: %w", path_text, e);
  return {};
}

Error AllowLocalUsersToConnect(std::string_view path_text) {
  const std::string path = Native(path_text);
  auto acl = Convert(kSocketSDDL, false);
  if (!acl.ok()) return acl.error();
  // No owner is passed, so only the access list of the socket changes.
  if (Error e = sec::SetNamedSecurityInfo(path, std::nullopt, acl->dacl))
    return Errorf("secdir: letting local users connect to %q: %w", path_text, e);
  return {};
}

base::Result<bool> OwnedByAdministrators(std::string_view path_text) {
  auto owner = sec::ReadOwner(Native(path_text));
  if (!owner.ok()) return owner.error();
  // Narrower than trustedOwner: the current user's own SID gives false even when elevated. A
  // failed read is returned as an error, not as false.
  return *owner == platform::kSidLocalSystem || *owner == platform::kSidAdministrators;
}

}  // namespace qv::secdir
