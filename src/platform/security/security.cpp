#include "platform/security/security.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/proc/token.h"
#include "platform/syserr/syserr.h"

namespace qv::platform::security {

namespace {

using base::Error;
using base::Result;

struct Alias {
  const char* alias;
  const char* sid;
};
constexpr Alias kAliases[] = {
    {"SY", "S-1-5-18"}, {"BA", "S-1-5-32-544"}, {"BU", "S-1-5-32-545"},
    {"WD", "S-1-1-0"},  {"CO", "S-1-3-0"},      {"AU", "S-1-5-11"},
};

struct Right {
  const char* name;
  uint32_t mask;
};
constexpr Right kRights[] = {
    {"GA", kGenericAll},    {"GR", kGenericRead},     {"GW", kGenericWrite},     {"GX", kGenericExecute},
    {"FA", kFileAllAccess}, {"FR", kFileGenericRead}, {"FW", kFileGenericWrite}, {"FX", kFileGenericExecute},
};

struct Flag {
  const char* name;
  uint8_t bit;
};
constexpr Flag kFlags[] = {
    {"OI", kObjectInherit}, {"CI", kContainerInherit}, {"NP", kNoPropagateInherit},
    {"IO", kInheritOnly},   {"ID", kInherited},
};

constexpr const char* kEveryone = "S-1-1-0";
constexpr const char* kCreatorOwner = "S-1-3-0";
constexpr const char* kAuthenticatedUsers = "S-1-5-11";

Error BadSDDL() {
  return WinError(kErrorInvalidParameter);
}

std::optional<std::string> SidFromText(std::string_view t) {
  for (const auto& a : kAliases)
    if (t == a.alias) return std::string(a.sid);
  if (t.size() > 4 && t.substr(0, 4) == "S-1-") {
    for (char c : t.substr(4))
      if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '-')) return std::nullopt;
    if (t.back() == '-' || t.find("--") != std::string_view::npos) return std::nullopt;
    return std::string(t);
  }
  return std::nullopt;
}

std::string SidText(const std::string& sid) {
  for (const auto& a : kAliases)
    if (sid == a.sid) return a.alias;
  return sid;
}

std::optional<uint32_t> ParseRights(std::string_view t) {
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    if (t.size() > 10) return std::nullopt;  // more than 32 bits would wrap into another mask
    uint32_t v = 0;
    for (char c : t.substr(2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
      v = v * 16 + static_cast<uint32_t>(
                       std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    return v;
  }
  if (t.size() % 2 != 0) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = 0; i < t.size(); i += 2) {
    bool found = false;
    for (const auto& r : kRights)
      if (t.substr(i, 2) == r.name) v |= r.mask, found = true;
    if (!found) return std::nullopt;
  }
  return v;
}

std::string RightsText(uint32_t mask) {
  for (const auto& r : kRights)
    if (mask == r.mask) return r.name;
  std::string out;
  uint32_t rest = mask;
  for (uint32_t g : {kGenericAll, kGenericRead, kGenericWrite, kGenericExecute}) {
    if (rest & g) {
      for (const auto& r : kRights)
        if (r.mask == g) out += r.name;
      rest &= ~g;
    }
  }
  if (rest == 0) return out;
  return base::Sprintf("0x%x", mask);
}

std::vector<std::string_view> SplitSemis(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == ';') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

Result<Ace> ParseAce(std::string_view body) {
  auto f = SplitSemis(body);
  if (f.size() < 6) return BadSDDL();
  Ace ace;
  if (f[0] == "A")
    ace.allow = true;
  else if (f[0] == "D")
    ace.allow = false;
  else
    return BadSDDL();
  if (f[1].size() % 2 != 0) return BadSDDL();
  for (size_t i = 0; i < f[1].size(); i += 2) {
    bool found = false;
    for (const auto& fl : kFlags)
      if (f[1].substr(i, 2) == fl.name) ace.flags |= fl.bit, found = true;
    if (!found) return BadSDDL();
  }
  auto rights = ParseRights(f[2]);
  if (!rights) return BadSDDL();
  ace.mask = *rights;
  if (!f[3].empty() || !f[4].empty()) return BadSDDL();  // object entries have no use on files
  auto sid = SidFromText(f[5]);
  if (!sid) return WinError(kErrorInvalidSid);
  ace.sid = *sid;
  return ace;
}

// POSIX permission triple (r=4 w=2 x=1) granted by an entry's rights.
unsigned BitsOf(uint32_t mask) {
  unsigned b = 0;
  if (mask & (kGenericAll | kGenericRead | 0x1u)) b |= 4;
  if (mask & (kGenericAll | kGenericWrite | 0x2u)) b |= 2;
  if (mask & (kGenericAll | kGenericExecute | 0x20u)) b |= 1;
  return b;
}

uint32_t MaskOf(unsigned bits, bool executable_kind) {
  // For a data file execute means nothing: read and write are already everything.
  if (bits == 7 || (!executable_kind && bits == 6)) return kFileAllAccess;
  uint32_t m = 0;
  if (bits & 4) m |= kGenericRead;
  if (bits & 2) m |= kGenericWrite;
  if (bits & 1) m |= kGenericExecute;
  return m;
}

bool IsAdminSid(const std::string& sid) {
  return sid == kSidLocalSystem || sid == kSidAdministrators;
}
bool IsEveryoneSid(const std::string& sid) {
  return sid == kSidUsers || sid == kEveryone || sid == kAuthenticatedUsers;
}

struct Bits {
  unsigned owner = 0, others = 0;
};

// What the entries give the owner (uid) and everyone else. Deny entries take away.
Bits Evaluate(const std::vector<Ace>& aces, uid_t uid, bool for_children) {
  unsigned oa = 0, od = 0, ea = 0, ed = 0;
  std::string owner_sid = SidForUid(uid);
  for (const auto& a : aces) {
    bool applies =
        for_children ? (a.flags & (kObjectInherit | kContainerInherit)) != 0 : (a.flags & kInheritOnly) == 0;
    if (!applies) continue;
    unsigned b = BitsOf(a.mask);
    bool to_owner = uid == 0 ? IsAdminSid(a.sid) : (a.sid == owner_sid || IsEveryoneSid(a.sid));
    if (for_children && a.sid == kCreatorOwner) to_owner = true;
    bool to_everyone = IsEveryoneSid(a.sid);
    if (to_owner) (a.allow ? oa : od) |= b;
    if (to_everyone) (a.allow ? ea : ed) |= b;
  }
  return Bits{oa & ~od, ea & ~ed};
}

// The default access list of a directory, in the kernel's extended-attribute form.
std::string DefaultAclBlob(unsigned user, unsigned group, unsigned other) {
  std::string blob;
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto put16 = [&](uint16_t v) {
    blob.push_back(static_cast<char>(v & 0xff));
    blob.push_back(static_cast<char>(v >> 8));
  };
  put32(2);  // version
  const struct {
    uint16_t tag;
    unsigned perm;
  } entries[] = {{0x01, user}, {0x04, group}, {0x20, other}};
  for (const auto& e : entries) {
    put16(e.tag);
    put16(static_cast<uint16_t>(e.perm));
    put32(0xffffffffu);
  }
  return blob;
}

constexpr const char* kDefaultAclName = "system.posix_acl_default";

struct DefaultAcl {
  unsigned user = 0, group = 0, other = 0;
};

std::optional<DefaultAcl> ReadDefaultAcl(const std::string& path) {
  char buf[256];
  ssize_t n = lgetxattr(path.c_str(), kDefaultAclName, buf, sizeof buf);
  if (n < 4) return std::nullopt;
  DefaultAcl d;
  for (ssize_t off = 4; off + 8 <= n; off += 8) {
    unsigned tag = static_cast<unsigned char>(buf[off]) | (static_cast<unsigned char>(buf[off + 1]) << 8);
    unsigned perm = static_cast<unsigned char>(buf[off + 2]) & 7;
    if (tag == 0x01) d.user = perm;
    if (tag == 0x04) d.group = perm;
    if (tag == 0x20) d.other = perm;
  }
  return d;
}

bool IgnorableXattrErrno(int e) {
  return e == ENOTSUP || e == EOPNOTSUPP || e == ENODATA;
}

// Applies owner and list to one object, either through an open descriptor (fd >= 0) or by path.
Error Apply(int fd, const std::string& path, const std::optional<std::string>& owner,
            const std::optional<std::vector<Ace>>& dacl) {
  struct stat st;
  if ((fd >= 0 ? fstat(fd, &st) : lstat(path.c_str(), &st)) != 0) return ErrnoError(errno, "lstat", path);
  uid_t uid = st.st_uid;
  gid_t gid = st.st_gid;
  if (owner) {
    auto u = OwnerUidForSid(*owner);
    if (!u.ok()) return u.error();
    uid = *u;
    if (uid == 0) gid = 0;
    int rc = fd >= 0 ? fchown(fd, uid, gid) : fchownat(AT_FDCWD, path.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
    if (rc != 0) return ErrnoError(errno, "chown", path);
  }
  if (!dacl) return {};
  bool is_dir = S_ISDIR(st.st_mode);
  Bits b = Evaluate(*dacl, uid, false);
  mode_t mode = static_cast<mode_t>((b.owner << 6) | (b.others << 3) | b.others);
  // Execute is meaningful for directories and programs only; a socket or data file never gets it.
  if (!is_dir && !(S_ISREG(st.st_mode) && (st.st_mode & 0111))) mode &= ~static_cast<mode_t>(0111);
  int rc = fd >= 0 ? fchmod(fd, mode) : fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return ErrnoError(errno, "chmod", path);
  if (!is_dir) return {};
  bool inheritable = false;
  for (const auto& a : *dacl)
    if (a.flags & (kObjectInherit | kContainerInherit)) inheritable = true;
  if (inheritable) {
    Bits c = Evaluate(*dacl, uid, true);
    std::string blob = DefaultAclBlob(c.owner, c.others, c.others);
    rc = fd >= 0 ? fsetxattr(fd, kDefaultAclName, blob.data(), blob.size(), 0)
                 : lsetxattr(path.c_str(), kDefaultAclName, blob.data(), blob.size(), 0);
  } else {
    rc = fd >= 0 ? fremovexattr(fd, kDefaultAclName) : lremovexattr(path.c_str(), kDefaultAclName);
  }
  if (rc != 0 && !IgnorableXattrErrno(errno)) return ErrnoError(errno, "setxattr", path);
  return {};
}

}  // namespace

Result<SecurityDescriptor> ParseSDDL(std::string_view s) {
  SecurityDescriptor sd;
  size_t i = 0;
  auto next_part = [&](size_t from) {
    int depth = 0;
    for (size_t j = from; j < s.size(); ++j) {
      if (s[j] == '(')
        ++depth;
      else if (s[j] == ')')
        --depth;
      else if (depth == 0 && j + 1 < s.size() && s[j + 1] == ':' &&
               (s[j] == 'O' || s[j] == 'G' || s[j] == 'D' || s[j] == 'S'))
        return j;
    }
    return s.size();
  };
  if (s.empty()) return BadSDDL();
  while (i < s.size()) {
    if (i + 1 >= s.size() || s[i + 1] != ':') return BadSDDL();
    char part = s[i];
    size_t end = next_part(i + 2);
    std::string_view val = s.substr(i + 2, end - i - 2);
    if (part == 'O' || part == 'G') {
      auto sid = SidFromText(val);
      if (!sid) return WinError(kErrorInvalidSid);
      (part == 'O' ? sd.owner : sd.group) = *sid;
    } else if (part == 'D') {
      sd.has_dacl = true;
      size_t k = 0;
      while (k < val.size() && val[k] != '(') {
        if (val.substr(k, 1) == "P")
          sd.dacl_protected = true, k += 1;
        else if (val.substr(k, 2) == "AI" || val.substr(k, 2) == "AR")
          k += 2;
        else
          return BadSDDL();
      }
      while (k < val.size()) {
        if (val[k] != '(') return BadSDDL();
        size_t close = val.find(')', k);
        if (close == std::string_view::npos) return BadSDDL();
        auto ace = ParseAce(val.substr(k + 1, close - k - 1));
        if (!ace.ok()) return ace.error();
        sd.dacl.push_back(*ace);
        k = close + 1;
      }
    } else {
      return BadSDDL();  // audit lists have no use here
    }
    i = end;
  }
  return sd;
}

std::string ToSDDL(const SecurityDescriptor& sd) {
  std::string out;
  if (sd.owner) out += "O:" + SidText(*sd.owner);
  if (sd.group) out += "G:" + SidText(*sd.group);
  if (sd.has_dacl) {
    out += "D:";
    if (sd.dacl_protected) out += "P";
    for (const auto& a : sd.dacl) {
      std::string flags;
      for (const auto& f : kFlags)
        if (a.flags & f.bit) flags += f.name;
      out += "(" + std::string(a.allow ? "A" : "D") + ";" + flags + ";" + RightsText(a.mask) + ";;;" +
             SidText(a.sid) + ")";
    }
  }
  return out;
}

std::vector<Ace> InheritedAces(const std::vector<Ace>& parent, bool child_is_dir) {
  std::vector<Ace> out;
  for (const auto& a : parent) {
    bool oi = a.flags & kObjectInherit, ci = a.flags & kContainerInherit;
    if (!(child_is_dir ? (ci || oi) : oi)) continue;
    Ace c = a;
    c.flags = kInherited;
    if (child_is_dir && !(a.flags & kNoPropagateInherit)) {
      c.flags |= a.flags & (kObjectInherit | kContainerInherit);
      if (!ci) c.flags |= kInheritOnly;  // passes on to files only, not for the directory itself
    }
    out.push_back(std::move(c));
  }
  return out;
}

Result<uid_t> OwnerUidForSid(const std::string& sid) {
  if (IsAdminSid(sid)) return static_cast<uid_t>(0);
  if (auto u = UidForSid(sid)) return *u;
  return WinError(kErrorInvalidOwner);
}

std::string OwnerSidForUid(uid_t uid) {
  return uid == 0 ? std::string(kSidAdministrators) : SidForUid(uid);
}

Result<std::string> ReadOwner(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return ErrnoError(errno, "lstat", path);
  return OwnerSidForUid(st.st_uid);
}

Result<std::string> ReadOwnerFd(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return ErrnoError(errno, "fstat");
  return OwnerSidForUid(st.st_uid);
}

Result<SecurityDescriptor> ReadDescriptor(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return ErrnoError(errno, "lstat", path);
  bool is_dir = S_ISDIR(st.st_mode);
  bool exec_kind = is_dir || (S_ISREG(st.st_mode) && (st.st_mode & 0111));
  SecurityDescriptor sd;
  sd.owner = OwnerSidForUid(st.st_uid);
  sd.has_dacl = true;
  sd.dacl_protected = true;
  unsigned owner = (st.st_mode >> 6) & 7, others = st.st_mode & 7;
  std::optional<DefaultAcl> def = is_dir ? ReadDefaultAcl(path) : std::nullopt;
  auto add = [&](unsigned bits, unsigned child_bits, bool has_children, const std::string& sid) {
    bool same = has_children && child_bits == bits;
    if (bits)
      sd.dacl.push_back(Ace{true, same ? uint8_t(kObjectInherit | kContainerInherit) : uint8_t(0),
                            MaskOf(bits, exec_kind), sid});
    if (has_children && !same && child_bits)
      sd.dacl.push_back(
          Ace{true, kObjectInherit | kContainerInherit | kInheritOnly, MaskOf(child_bits, true), sid});
  };
  if (st.st_uid == 0) {
    add(owner, def ? def->user : 0, def.has_value(), kSidLocalSystem);
    add(owner, def ? def->user : 0, def.has_value(), kSidAdministrators);
  } else {
    add(owner, def ? def->user : 0, def.has_value(), SidForUid(st.st_uid));
  }
  add(others, def ? def->other : 0, def.has_value(), kSidUsers);
  return sd;
}

Error SetNamedSecurityInfo(const std::string& path, const std::optional<std::string>& owner,
                           const std::optional<std::vector<Ace>>& dacl) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return ErrnoError(errno, "lstat", path);
  if (S_ISLNK(st.st_mode)) return ErrnoError(ELOOP, "open", path);
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return ErrnoError(errno, "open", path);
    Error e = Apply(fd, path, owner, dacl);
    close(fd);
    return e;
  }
  return Apply(-1, path, owner, dacl);  // sockets and other objects that cannot be opened
}

Error SetSecurityInfoFd(int fd, const std::optional<std::string>& owner,
                        const std::optional<std::vector<Ace>>& dacl) {
  return Apply(fd, "", owner, dacl);
}

namespace {

// A local user as the machine names it: the host name (up to its first dot, in capitals) as
// its domain, and the first field of the account's comment as its full name.
Account userAccount(const struct passwd& pw) {
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  std::string domain = host;
  if (auto dot = domain.find('.'); dot != std::string::npos) domain.resize(dot);
  for (auto& c : domain) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string full = pw.pw_gecos ? pw.pw_gecos : "";
  if (auto comma = full.find(','); comma != std::string::npos) full.resize(comma);
  return Account{domain, pw.pw_name, full};
}

}  // namespace

Result<Account> LookupAccountSid(const std::string& sid) {
  if (sid == kSidLocalSystem) return Account{"NT AUTHORITY", "SYSTEM", ""};
  if (sid == kSidAdministrators) return Account{"BUILTIN", "Administrators", ""};
  if (sid == kSidUsers) return Account{"BUILTIN", "Users", ""};
  if (sid == kEveryone) return Account{"", "Everyone", ""};
  auto uid = UidForSid(sid);
  if (!uid) return WinError(kErrorNoneMapped);
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(*uid, &pw, buf, sizeof buf, &res) != 0 || res == nullptr) return WinError(kErrorNoneMapped);
  return userAccount(pw);
}

Result<Account> CurrentAccount() {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) != 0 || res == nullptr) return WinError(kErrorNoneMapped);
  return userAccount(pw);
}

Result<Account> LookupAccountName(const std::string& name) {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (name.empty() || getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &res) != 0 || res == nullptr)
    return WinError(kErrorNoneMapped);
  return userAccount(pw);
}

}  // namespace qv::platform::security
