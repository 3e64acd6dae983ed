// Share records, their views, creation, revocation and the invites for a computer.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ostream>
#include <set>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "install/install/install.h"
#include "model/qvlink/qvlink.h"
#include "server/srvgen/srvgen.h"
#include "server/srvops/srvops.h"
#include "server/srvshare/srvshare.h"
#include "server/srvshare/srvshare_internal.h"

namespace qv::srvshare {

namespace {

// A path counts as present only when stat can reach it, so a dangling link or a directory that
// cannot be searched reads as absent.
bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string sharePath(const std::string& dir, const std::string& name) {
  return dir + "/" + name + ".yaml";
}

// A file that is already gone counts as removed, so revoking a name that has no record can still
// end in success.
base::Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::ErrnoError(errno, "remove", path);
  return {};
}

// A relative path only gets the working directory put in front: "shares/a.yaml" run from /root
// becomes "/root/shares/a.yaml". Nothing is resolved, so ".." and links stay in the text.
base::Result<std::string> absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return base::ErrnoError(errno, "getwd", "");
  return std::string(buf) + "/" + p;
}

bool connects(int family, int port) {
  // The socket is non-blocking so that poll below, and not the kernel's much longer connect
  // timeout, limits the wait.
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  bool ok = rc == 0;
  // Writability only says that the attempt has ended, and SO_ERROR says how. A timeout makes poll
  // return 0, which leaves ok false, the same as a refused connection.
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 300) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

// ---- names, records and views ----

base::Result<std::string> CleanShareName(const std::string& text) {
  // All checks run on the trimmed text, and that is what is returned. The length comes before the
  // characters, so 49 dots are reported as too long. With neither "/" nor "." allowed, a name
  // cannot lead sharePath out of its directory.
  std::string name(base::TrimSpace(text));
  if (name.empty()) return base::New("the share name must not be empty");
  if (name.size() > static_cast<size_t>(kShareNameMax)) return base::New("the share name is too long");
  // The unsigned type keeps the argument of isalnum in its valid range, and the 0x80 bound refuses
  // bytes that a locale might count as letters.
  for (unsigned char c : name)
    if (!(std::isalnum(c) && c < 0x80) && c != '-' && c != '_')
      return base::New("a share name may only contain letters, digits, - and _");
  return name;
}

base::Result<std::vector<ShareInfo>> ReadShares(const std::string& dir) {
  std::vector<ShareInfo> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return out;
    return base::ErrnoError(errno, "open", dir);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (!base::HasSuffix(n, ".yaml")) continue;
    struct stat st {};
    // Only an entry known to be a directory is skipped. When stat itself fails the name stays in
    // the list, so the read below decides about it and the entry does not vanish silently.
    if (::stat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    names.push_back(n.substr(0, n.size() - 5));
  }
  ::closedir(d);
  // Sorting comes before reading, so which bad file gets reported depends on the names and not on
  // the directory's own order.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    auto [rec, e] = srvconf::ReadServerConfig(sharePath(dir, n));
    if (e) return e;
    out.push_back({n, rec});
  }
  return out;
}

base::Result<ShareInfo> ReadShare(const std::string& dir, const std::string& name) {
  auto [rec, e] = srvconf::ReadServerConfig(sharePath(dir, name));
  if (e) return e;
  return ShareInfo{name, rec};
}

std::string ShareUnit(const std::string& name) {
  return "qv-share-" + name + ".service";
}

namespace {

// A type that does not normalize becomes an empty string, which ShareStatus treats like any other
// type that is not brook.
std::string normalizedType(const ServerConfig& c) {
  auto t = srvconf::NormalizeServerProtocol(c.Type);
  return t.ok() ? *t : "";
}

}  // namespace

std::string ShareStatus(const ShareInfo& s) {
  // Only a brook share has a unit to ask systemd about. For the rest "active" is fixed text, with
  // no look at the main server's state.
  if (normalizedType(s.Config) == "brook") return install::UnitState("is-active", ShareUnit(s.Name));
  return "active";
}

// The password, the SNI and both links are left out, and the secrets_redacted flag of the reports
// rests on that. A field added here shows up in UsersReport and UserReport.
base::Json UserView(const ShareInfo& s) {
  base::Json j = base::Json::object();
  j["name"] = s.Name;
  j["type"] = normalizedType(s.Config);
  if (!s.Config.Listen.empty()) j["listen"] = s.Config.Listen;
  j["status"] = ShareStatus(s);
  j["plan"] = "default";
  return j;
}

base::Json UsersReport(const std::vector<ShareInfo>& shares) {
  base::Json j = base::Json::object();
  j["ok"] = true;
  j["secrets_redacted"] = true;
  j["users"] = base::Json::array();
  for (const auto& s : shares) j["users"].push_back(UserView(s));
  return j;
}

base::Json UserReport(const ShareInfo& s) {
  base::Json j = base::Json::object();
  j["ok"] = true;
  j["secrets_redacted"] = true;
  j["user"] = UserView(s);
  return j;
}

base::Json ShareView(const ShareInfo& s) {
  base::Json v = UserView(s);
  base::Json j = base::Json::object();
  j["name"] = v["name"];
  // Unlike in UserView, the listen key is present here even when it is empty. Name and status come
  // from the view made above, so the unit's state is asked for once.
  j["listen"] = s.Config.Listen;
  j["status"] = v["status"];
  return j;
}

base::Json SharesReport(const std::vector<ShareInfo>& shares) {
  base::Json j = base::Json::object();
  j["ok"] = true;
  j["secrets_redacted"] = true;
  j["shares"] = base::Json::array();
  for (const auto& s : shares) j["shares"].push_back(ShareView(s));
  return j;
}

bool IsListening(int port) {
  // The IPv6 attempt is made only when the IPv4 one fails, so a port that answers on neither can
  // cost both waits.
  return connects(AF_INET, port) || connects(AF_INET6, port);
}

base::Result<std::string> NextShareListen(const std::string& dir) {
  std::set<int> taken;
  auto addPort = [&](const std::string& listen) {
    std::string p = srvconf::ListenPort(listen);
    if (!p.empty()) taken.insert(std::atoi(p.c_str()));
  };
  // An unreadable main record is passed over, while an unreadable share below ends the search,
  // since its port could otherwise be handed out a second time.
  if (auto [main, e] = srvconf::ReadServerConfig(srvconf::kServerConfigPath); !e) addPort(main.Listen);
  auto shares = ReadShares(dir);
  if (!shares.ok()) return shares.error();
  for (const auto& s : *shares) addPort(s.Config.Listen);
  for (int p = kSharePortFirst; p <= kSharePortLast; p++) {
    // The records are checked first, so the port of a stopped share stays reserved and needs no
    // probe. With 10000 and 10001 on record and something listening on 10002, the result is
    // ":10003".
    if (taken.count(p) || IsListening(p)) continue;
    return ":" + std::to_string(p);
  }
  return base::New("no share port is available (10000-10999)");
}

// ---- the lock ----

base::Result<ShareLock> ShareLock::Acquire() {
  // The same lock the sing-box file's rewrites take, so a share's rewrite needs no second one.
  if (::mkdir(srvconf::kDataDir, 0755) != 0 && errno != EEXIST)
    return base::ErrnoError(errno, "mkdir", srvconf::kDataDir);
  std::string path = std::string(srvconf::kSingboxServerFile) + ".lock";
  // The lock belongs to this open descriptor, so the file may stay behind after release. O_CLOEXEC
  // keeps the descriptor out of programs started under the lock, which would otherwise go on
  // holding it after the close.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::ErrnoError(errno, "open", path);
  while (::flock(fd, LOCK_EX) != 0) {
    // A signal can end the wait before the lock is granted, so the call is made again.
    if (errno == EINTR) continue;
    // The error number is saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::ErrnoError(e, "flock", path);
  }
  return ShareLock(fd);
}
ShareLock::ShareLock(ShareLock&& o) noexcept : fd_(o.fd_) {
  // Without this the moved-from object's destructor would close the shared descriptor and release
  // the lock while the new owner still relies on it.
  o.fd_ = -1;
}
ShareLock::~ShareLock() {
  // Closing the descriptor is what releases the lock. The value -1 marks an object whose lock has
  // moved elsewhere.
  if (fd_ >= 0) ::close(fd_);
}

// ---- creation ----

namespace {

base::Result<std::string> randomBytes(int n) {
  std::string b(static_cast<size_t>(n), '\0');
  // RAND_bytes returns 1 only on success. On failure an error goes back, so the zero-filled buffer
  // is never used as a secret.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), n) != 1)
    return base::New("the secure random source failed");
  return b;
}

base::Result<std::string> newUUID() {
  auto r = randomBytes(16);
  if (!r.ok()) return r.error();
  std::string b = *r;
  // The high half of byte 6 becomes 4, the version of a random UUID: 0xab turns into 0x4b.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  // The top two bits of byte 8 become binary 10, the standard variant: 0xff turns into 0xbf, so
  // the fourth group starts with 8, 9, a or b.
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  std::string h = base::HexEncode(b);
  // Sixteen bytes give 32 hex digits, cut here into groups of 8, 4, 4, 4 and 12.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

base::Result<std::string> readSingbox() {
  auto text = base::ReadFile(srvconf::kSingboxServerFile);
  if (!text.ok()) return base::Errorf("reading the server sing-box config: %w", text.error());
  return *text;
}

base::Result<std::string> firstPlainLink(const std::string& encoded) {
  auto plain = qvlink::Decode(encoded);
  if (!plain.ok()) return plain.error();
  return *plain;
}

}  // namespace

std::string hysteria2Password(const std::string& link) {
  if (!base::HasPrefix(link, "hysteria2://")) return "";
  auto at = link.find('@', 12);
  return at == std::string::npos ? "" : link.substr(12, at - 12);
}

std::string swapHysteria2Password(const std::string& link, const std::string& password) {
  if (!base::HasPrefix(link, "hysteria2://")) return link;
  auto at = link.find('@', 12);
  if (at == std::string::npos) return link;
  // The new password goes in unescaped, so it must already be fit for a URL; RealityShare passes
  // URL-safe base64. Everything from the "@" on stays as it was.
  return "hysteria2://" + password + link.substr(at);
}

base::Result<ServerConfig> RealityShare(const std::string& name, const std::string& dir,
                                        const ServerConfig& main) {
  std::string path = sharePath(dir, name);
  // A second user under a name already taken would leave the first one working unseen.
  if (exists(path)) return base::Errorf("a share named %s already exists at %s", name, path);
  // Both users are added to the text in memory first, so the live file is rewritten once and a
  // failure before that leaves it untouched. The record comes last, so it never names a user whose
  // rewrite failed.
  auto uuid = newUUID();
  if (!uuid.ok()) return uuid.error();
  auto old = readSingbox();
  if (!old.ok()) return old.error();
  auto text = srvgen::AddRealityUser(*old, *uuid);
  if (!text.ok()) return text.error();
  std::string udp;
  if (!main.UDPLink.empty() && !hysteria2Password(main.UDPLink).empty()) {
    // Its own UDP password, so that revoking the share closes the UDP lane to it too.
    auto pw = randomBytes(16);
    if (!pw.ok()) return pw.error();
    std::string password = base::Base64RawURLEncode(*pw);
    auto withUDP = srvgen::AddHysteria2User(*text, password);
    if (!withUDP.ok()) return withUDP.error();
    // Text that comes back unchanged means no UDP user was added, and then the record gets no UDP
    // link.
    if (*withUDP != *text) udp = swapHysteria2Password(main.UDPLink, password);
    text = *withUDP;
  }
  if (auto e = srvops::RewriteServerConfigSafely(srvconf::kSingboxServerFile, *old, *text,
                                                 *srvops::LiveServerHost))
    return e;
  ServerConfig rec;
  rec.Type = "reality";
  rec.SNI = main.SNI;
  rec.Port = main.Port;
  // The share's link is the main one with another UUID. RevokeShare later reads the UUID back out
  // of this link to find the user to remove.
  rec.Link = srvconf::SwapVlessUUID(main.Link, *uuid);
  rec.UDPLink = udp;
  if (auto e = srvconf::WriteServerConfig(path, true, rec)) return e;
  return rec;
}

base::Result<CreatedShare> CreateShare(const std::string& name, const std::string& host,
                                       const std::string& dir, const std::string& listenIn,
                                       const std::string& passwordIn) {
  std::string password = passwordIn, listen = listenIn;
  if (password.empty()) {
    auto p = srvconf::RandomPassword();
    if (!p.ok()) return p.error();
    password = *p;
  }
  if (listen.empty()) {
    auto l = NextShareListen(dir);
    if (!l.ok()) return l.error();
    listen = *l;
  }
  ServerConfig rec;
  rec.Listen = listen;
  rec.Password = password;
  std::string path = sharePath(dir, name);
  if (auto e = srvconf::WriteServerConfig(path, false, rec)) return e;
  auto exe = install::SelfInstallServer();
  if (!exe.ok()) return base::Errorf("installing qv onto PATH: %w", exe.error());
  // The unit does not run in this command's working directory, so a relative record path in it
  // would point elsewhere.
  auto abs = absolute(path);
  if (!abs.ok()) return abs.error();
  std::string unitPath = std::string(install::kUnitDir) + "/" + ShareUnit(name);
  if (auto e = install::WriteUnitFile(unitPath, srvops::ServerUnitText(*exe, *abs))) return e;
  // With --now the unit is started at once as well as enabled for later boots.
  if (auto e = install::RunSystemctl({"enable", "--now", ShareUnit(name)})) return e;
  CreatedShare out;
  out.Listen = listen;
  if (!base::TrimSpace(host).empty()) {
    auto link = srvconf::QvServerLink(host, rec);
    if (!link.ok()) return link.error();
    out.Link = *link;
  }
  return out;
}

base::Result<ServerConfig> InviteShareConfig(const std::string& name, const std::string& configPath,
                                             const std::string& dir, const std::string& host,
                                             const std::string& listen, const std::string& password) {
  // A record that already has a link is returned as it is, so asking again repeats the same invite
  // and the listen and password arguments go unused. A failed read leads on to creation, where
  // RealityShare refuses a file that exists.
  if (auto [rec, e] = srvconf::ReadServerConfig(sharePath(dir, name)); !e) {
    if (!rec.Link.empty()) return rec;
    if (!base::TrimSpace(host).empty()) {
      auto link = srvconf::QvServerLink(host, rec);
      if (!link.ok()) return link.error();
      // The link is set only on the returned copy. The stored brook record stays without one, so
      // the next invite needs a host again.
      rec.Link = MustDecodeQVLink(*link);
      return rec;
    }
    return base::Errorf("showing the invite for the brook share %s needs --host <VPS_IP_or_domain>", name);
  }
  auto [main, me] = srvconf::ReadServerConfig(configPath);
  if (me) return me;
  if (main.Type == "reality") return RealityShare(name, dir, main);
  if (main.Type == "hysteria2")
    return base::New(
        "a hysteria2 main server does not support multi-user invites yet; use the default reality+hysteria2 "
        "server");
  if (base::TrimSpace(host).empty())
    return base::New("creating an invite for a brook server needs --host <VPS_IP_or_domain>");
  auto made = CreateShare(name, host, dir, listen, password);
  if (!made.ok()) return made.error();
  // The host was checked to be non-blank above, so CreateShare has filled in this link.
  auto plain = firstPlainLink(made->Link);
  if (!plain.ok()) return plain.error();
  auto [rec, re] = srvconf::ReadServerConfig(sharePath(dir, name));
  if (re) return re;
  rec.Link = *plain;
  return rec;
}

// ---- revocation ----

base::Error RevokeShare(const std::string& name, const std::string& dir) {
  // The server's file or the unit is dealt with before the record is removed. A failure on the way
  // leaves the record in place, and with it the UUID or name that another attempt needs.
  std::string path = sharePath(dir, name);
  auto [rec, e] = srvconf::ReadServerConfig(path);
  if (!e && rec.Type == "reality") {
    std::string uuid = srvconf::UUIDFromVlessLink(rec.Link);
    // This stops before any change, because without the UUID the user's entry in the sing-box file
    // could not be found.
    if (uuid.empty()) return base::New("the share record has no valid uuid");
    auto old = readSingbox();
    if (!old.ok()) return old.error();
    auto text = srvgen::RemoveRealityUser(*old, uuid);
    if (!text.ok()) return text.error();
    std::string pw = hysteria2Password(rec.UDPLink);
    if (!pw.empty()) {
      // A share made before shares had their own UDP password carries the main one, which
      // must stay; when the main record cannot tell, the UDP user is left alone.
      auto [main, me] = srvconf::ReadServerConfig(srvconf::kServerConfigPath);
      if (!me && hysteria2Password(main.UDPLink) != pw) {
        auto t = srvgen::RemoveHysteria2User(*text, pw);
        if (!t.ok()) return t.error();
        text = *t;
      }
    }
    if (auto re = srvops::RewriteServerConfigSafely(srvconf::kSingboxServerFile, *old, *text,
                                                    *srvops::LiveServerHost))
      return re;
    return removeFile(path);
  }
  // A file that is there but does not read is a brook share only when it has a unit; anything
  // else might be a reality user whose entry would stay behind unseen.
  if (e && exists(path) && !exists(std::string(install::kUnitDir) + "/" + ShareUnit(name))) return e;
  // Readable records of other types, unreadable ones that have a unit, and names with no file at
  // all come here.
  if (auto ue = install::UninstallShare(name)) return ue;
  return removeFile(path);
}

// ---- invites ----

std::string MustDecodeQVLink(const std::string& text) {
  auto plain = qvlink::Decode(text);
  // Text that does not decode is handed back unchanged, so a link that is already plain passes
  // through.
  return plain.ok() ? *plain : text;
}

std::string InviteText(const std::string& name, const std::string& link, const std::string& udp) {
  // An empty name stands for the main server and leaves the heading bare. The UDP link is optional
  // both in the list and in the setup command.
  std::string s = "qv invite";
  if (!name.empty()) s += ": " + name;
  s += "\n\nFor the user:\n  1. Install qv\n  2. Open the qv menu-bar app and paste the qv:// link below\n"
       "  3. Click Start Protection\n\nqv:// link:\n  " +
       link + "\n";
  if (!udp.empty()) s += "  UDP: " + udp + "\n";
  s += "\nFrom a terminal instead:\n  " + srvconf::SetupCommand(link, udp) + "\n  qv up\n";
  return s;
}

}  // namespace qv::srvshare
