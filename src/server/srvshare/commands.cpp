// The user, invite and share commands over the share records.
#include <ostream>

#include "base/format.h"
#include "base/strings.h"
#include "install/install/install.h"
#include "server/srvshare/srvshare.h"

namespace qv::srvshare {

namespace {

void writeJSON(std::ostream& out, const base::Json& j) {
  out << j.dump(2, ' ', false, base::Json::error_handler_t::replace) << "\n";
}

}  // namespace

base::Error Invite(const InviteFlags& f, std::ostream& out) {
  ServerConfig rec;
  if (!f.Name.empty()) {
    auto name = CleanShareName(f.Name);
    if (!name.ok()) return name.error();
    auto lock = ShareLock::Acquire();
    if (!lock.ok()) return lock.error();
    auto r = InviteShareConfig(*name, f.Config, f.Dir, f.Host, f.Listen, f.Password);
    if (!r.ok()) return r.error();
    rec = *r;
    auto [link, udp] = srvconf::EncodedClientLinks(rec);
    if (link.empty()) return base::Errorf("the share %s has no link to share", *name);
    if (f.OpenUFW && !rec.Listen.empty())
      if (auto e = srvconf::OpenUFW(rec.Listen)) return e;
    PhoneText p = PhoneShareFor(f.Phone, rec.Link, rec.UDPLink);
    if (p.Err) return p.Err;
    out << (p.Handled ? p.Text : InviteText(*name, link, udp));
    return {};
  }
  auto [main, e] = srvconf::ReadServerConfig(f.Config);
  if (e) return e;
  rec = main;
  if (rec.Link.empty()) {
    if (base::TrimSpace(f.Host).empty())
      return base::New("generating an invite for a brook server needs --host <VPS_IP_or_domain>");
    auto link = srvconf::QvServerLink(f.Host, rec);
    if (!link.ok()) return link.error();
    rec.Link = MustDecodeQVLink(*link);
  }
  auto [link, udp] = srvconf::EncodedClientLinks(rec);
  if (link.empty()) return base::New("the server config has no link to share");
  PhoneText p = PhoneShareFor(f.Phone, rec.Link, rec.UDPLink);
  if (p.Err) return p.Err;
  out << (p.Handled ? p.Text : InviteText("", link, udp));
  return {};
}

base::Error UserList(const std::string& dir, bool json, std::ostream& out) {
  auto shares = ReadShares(dir);
  if (!shares.ok()) return shares.error();
  if (json) {
    writeJSON(out, UsersReport(*shares));
    return {};
  }
  if (shares->empty()) {
    out << "No users.\n";
    return {};
  }
  out << "NAME\tTYPE\tSTATUS\tPLAN\n";
  for (const auto& s : *shares) {
    base::Json v = UserView(s);
    out << v["name"].get<std::string>() << "\t" << v["type"].get<std::string>() << "\t"
        << v["status"].get<std::string>() << "\t" << v["plan"].get<std::string>() << "\n";
  }
  return {};
}

base::Error UserShow(const std::string& nameIn, const std::string& dir, bool json, std::ostream& out) {
  auto name = CleanShareName(nameIn);
  if (!name.ok()) return name.error();
  auto s = ReadShare(dir, *name);
  if (!s.ok()) return s.error();
  base::Json v = UserView(*s);
  if (json) {
    writeJSON(out, UserReport(*s));
    return {};
  }
  out << "qv user: " << *name << "\n"
      << "  Type    " << v["type"].get<std::string>() << "\n"
      << "  Status  " << v["status"].get<std::string>() << "\n"
      << "  Plan    " << v["plan"].get<std::string>() << "\n";
  if (!s->Config.Listen.empty()) out << "  Listen  " << s->Config.Listen << "\n";
  out << "  Invite  sudo qv user invite " << *name << "\n";
  return {};
}

base::Error Revoke(const std::string& nameIn, const std::string& dir, const std::string& word,
                   std::ostream& out) {
  auto name = CleanShareName(nameIn);
  if (!name.ok()) return name.error();
  auto lock = ShareLock::Acquire();
  if (!lock.ok()) return lock.error();
  if (auto e = RevokeShare(*name, dir)) return e;
  out << base::Sprintf("✅ The %s %s was revoked.\n", word, *name);
  return {};
}

base::Error ServerShares(const std::string& dir, const PhoneFlags& f, std::ostream& out) {
  auto shares = ReadShares(dir);
  if (!shares.ok()) return shares.error();
  PhoneText p = ReplayShare(f, *shares);
  if (p.Err) return p.Err;
  if (p.Handled) {
    out << p.Text;
    return {};
  }
  if (f.JSON) {
    writeJSON(out, SharesReport(*shares));
    return {};
  }
  if (shares->empty()) {
    out << "No shares.\n";
    return {};
  }
  out << "NAME\tLISTEN/TYPE\tSTATUS\n";
  for (const auto& s : *shares) {
    if (s.Config.Type == "reality")
      out << s.Name << "\treality\tone user inside the main server\n";
    else
      out << s.Name << "\t" << s.Config.Listen << "\t" << install::UnitState("is-active", ShareUnit(s.Name))
          << "\n";
  }
  return {};
}

}  // namespace qv::srvshare
