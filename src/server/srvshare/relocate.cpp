// A brook server's new password, and the move of a server's links (and its shares' links) to
// a new public address with the same keys.
#include <ostream>

#include "base/format.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "base/url.h"
#include "install/install/install.h"
#include "model/qvlink/qvlink.h"
#include "server/srvshare/srvshare.h"

namespace qv::srvshare {

base::Result<ServerConfig> RotateServerConfig(const std::string& path, const std::string& password) {
  if (password.empty()) return base::New("password must not be empty");
  auto [rec, e] = srvconf::ReadServerConfig(path);
  if (e) return e;
  rec.Password = password;
  if (auto we = srvconf::WriteServerConfig(path, true, rec)) return we;
  return rec;
}

std::string LinkURLHost(const std::string& link) {
  auto u = base::ParseURL(link);
  if (!u.ok()) return "";
  return u->Hostname();
}

std::string LinkHostDriftNote(const std::string& linkHost, const std::string& detected) {
  if (linkHost.empty() || detected.empty() || !base::IPAddr::Parse(linkHost) || linkHost == detected)
    return "";
  return base::Sprintf(
      "Note: the links use %s, but this server's public IP is now %s. If its IP changed, move the links "
      "(same "
      "keys; each device then adds the new link once):\n  %sqv server link --host %s",
      linkHost, detected, std::string(), detected);
}

base::Result<std::string> RelocateLink(const std::string& link, const std::string& hostIn) {
  std::string host(base::Trim(base::TrimSpace(hostIn), "[]"));
  if (host.empty() || base::Contains(host, "://") || host.find_first_of("/@?# ") != std::string::npos)
    return base::New("host takes just a public address or domain, with no scheme");
  if (auto hp = base::SplitHostPort(host); hp.ok() || base::Contains(host, "]:"))
    return base::New("host must not carry a port; the port stays the server's own");
  if (host.find_first_of("[]") != std::string::npos)
    return base::New("host takes just a public address or domain, with no scheme");
  auto u = base::ParseURL(link);
  if (!u.ok() || u->Port().empty())
    return base::Errorf("the stored link could not be read; reinstall with qv server up --host %s --force",
                        host);
  std::string port = u->Port();
  u->Host = base::Contains(host, ":") ? "[" + host + "]:" + port : host + ":" + port;
  return u->String();
}

base::Result<ServerConfig> RelocateServerConfig(const std::string& host, const ServerConfig& c) {
  ServerConfig out = c;
  std::string oldHost = LinkURLHost(c.Link);
  auto link = RelocateLink(c.Link, host);
  if (!link.ok()) return link.error();
  out.Link = *link;
  if (!c.UDPLink.empty() && base::EqualFold(LinkURLHost(c.UDPLink), oldHost)) {
    auto udp = RelocateLink(c.UDPLink, host);
    if (!udp.ok()) return udp.error();
    out.UDPLink = *udp;
  }
  return out;
}

base::Error RelocateShares(const std::string& dir, const std::string& host, const ServerConfig& main) {
  auto shares = ReadShares(dir);
  if (!shares.ok()) return shares.error();
  std::string mainHost = LinkURLHost(main.Link);
  for (const auto& s : *shares) {
    if (s.Config.Link.empty() || !base::EqualFold(LinkURLHost(s.Config.Link), mainHost)) continue;
    auto moved = RelocateServerConfig(host, s.Config);
    if (!moved.ok()) return base::Errorf("%s: %w", s.Name, moved.error());
    if (auto e = srvconf::WriteServerConfig(dir + "/" + s.Name + ".yaml", true, *moved))
      return base::Errorf("%s: %w", s.Name, e);
  }
  return {};
}

base::Error ServerRotate(const RotateFlags& f, std::ostream& out) {
  if (auto [rec, e] = srvconf::ReadServerConfig(f.Config);
      !e && (rec.Type == "reality" || rec.Type == "hysteria2")) {
    std::string host = LinkURLHost(MustDecodeQVLink(rec.Link));
    if (host.empty()) host = "<VPS_IP_or_domain>";
    return base::Errorf(
        "to rotate the %s keys, use: sudo qv server install --protocol %s --host %s --force\n(that "
        "regenerates "
        "the keys and UUIDs, so the main link and every share link stop working and must be handed out "
        "again)",
        rec.Type, rec.Type, host);
  }
  std::string password = f.Password;
  if (password.empty()) {
    auto p = srvconf::RandomPassword();
    if (!p.ok()) return p.error();
    password = *p;
  }
  auto rec = RotateServerConfig(f.Config, password);
  if (!rec.ok()) return rec.error();
  out << "✅ The qv server password has been rotated. The old qv:// links stop working.\n";
  if (!f.NoRestart) {
    std::string state = install::UnitState("is-active", srvconf::kServerUnit);
    if (state == "active") {
      out << std::flush;
      if (auto e = install::RunSystemctl({"restart", srvconf::kServerUnit})) return e;
      out << "✅ qv server restarted, and the new link is in effect.\n";
    } else {
      out << base::Sprintf(
          "the server is currently %s. The new link takes effect once it is started: sudo qv server start\n",
          state);
    }
  }
  if (!base::TrimSpace(f.Host).empty()) {
    auto link = srvconf::QvServerLink(f.Host, *rec);
    if (!link.ok()) return link.error();
    out << *link << "\n";
  } else {
    out << "when you need a new client link, run: sudo qv server link --host <VPS_IP_or_domain>\n";
  }
  return {};
}

base::Error ServerLink(const LinkFlags& f, std::ostream& out, std::ostream& err) {
  auto [rec, e] = srvconf::ReadServerConfig(f.Config);
  if (rec.Type != "reality" && rec.Type != "hysteria2") {
    if (e) return e;
    if (base::TrimSpace(f.Host).empty())
      return base::New("usage: sudo qv server link --host <VPS_IP_or_domain>");
    auto link = srvconf::QvServerLink(f.Host, rec);
    if (!link.ok()) return link.error();
    out << *link << "\n";
    return {};
  }
  if (e) return e;
  std::string host = f.Host, current = LinkURLHost(rec.Link);
  if (!host.empty() && f.KeepDomain && !current.empty() && !base::IPAddr::Parse(current)) {
    out << base::Sprintf("The links keep the domain %s.\n", current);
    host.clear();
  }
  if (host.empty()) {
    std::string note = LinkHostDriftNote(current, srvconf::DetectPublicAddress());
    if (!note.empty()) err << note << "\n";
  } else {
    auto moved = RelocateServerConfig(host, rec);
    if (!moved.ok()) return moved.error();
    if (auto we = srvconf::WriteServerConfig(f.Config, true, *moved)) return we;
    if (auto se = RelocateShares(f.Dir, host, rec))
      return base::Errorf(
          "the server's own link now uses %s, but the shared links could not all be updated: %w", host, se);
    out << base::Sprintf(
        "The links now use %s (same keys; clients that add the new link update the server they have).\n",
        host);
    rec = *moved;
  }
  srvconf::PrintClientSetup(rec, out);
  return {};
}

}  // namespace qv::srvshare
