#include "core/setup/transports.h"

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "core/setup/identity.h"
#include "core/setup/setup_internal.h"
#include "core/setup/store.h"
#include "model/config/config.h"

namespace qv::setup {

using yamldoc::Kind;

std::pair<OldTransports, base::Error> UpdateTransports(const std::string& path, const std::vector<std::string>& links,
                                                       const std::string& udp) {
  OldTransports old;
  if (links.empty()) return {old, base::New("setup: no transport link")};
  auto l = loadConfigRoot(path);
  if (!l.ok()) return {old, l.error()};
  old.Server = scalarText(l->Root, "server");
  if (auto t = ValueOf(l->Root, "transports"); t && t->Kind == Kind::kSequence)
    for (const auto& item : t->Content) old.Transports.push_back(item->Kind == Kind::kScalar ? item->Value : "");
  old.UDP = scalarText(ValueOf(l->Root, "udp"), "transport");

  if (links.size() == 1) {
    SetScalar(l->Root, "server", links[0]);
    RemoveKey(l->Root, "transports");
  } else {
    SetSequence(l->Root, "transports", links);
    RemoveKey(l->Root, "server");
  }
  if (!udp.empty()) {
    auto u = ValueOf(l->Root, "udp");
    if (!u) {
      u = yamldoc::NewMapping();
      appendPair(l->Root, "udp", u);
    }
    if (u->Kind != Kind::kMapping) return {old, base::New("the config's udp section is not a mapping")};
    SetScalar(u, "transport", udp);
  }
  auto bytes = emitConfig(l->Doc);
  if (!bytes.ok()) return {old, bytes.error()};
  // Through the temporary file: a write that stops midway must not leave a shortened config.
  return {old, writeConfigBytes(path, *bytes)};
}

std::pair<bool, base::Error> SetUDPMode(const std::string& path, const std::string& mode) {
  if (mode != "proxy" && mode != "block" && mode != "direct-realtime")
    return {false, base::Errorf("udp mode must be proxy, block or direct-realtime, got %q", mode)};
  auto l = loadConfigRoot(path);
  if (!l.ok()) return {false, l.error()};
  auto u = ValueOf(l->Root, "udp");
  if (!u) {
    u = yamldoc::NewMapping();
    appendPair(l->Root, "udp", u);
  } else if (u->Kind != Kind::kMapping) {
    return {false, base::New("the config's udp section is not a mapping")};
  }
  if (auto m = ValueOf(u, "mode")) {
    if (m->Kind == Kind::kScalar && m->Value == mode) return {false, {}};
    // The node keeps its style, so a quoted value stays quoted.
    auto style = m->Kind == Kind::kScalar ? m->Style : yamldoc::Style::kPlain;
    m->SetScalar(mode, "!!str", style);
  } else {
    if (mode == "proxy") return {false, {}};
    appendPair(u, "mode", yamldoc::NewScalar(mode));
  }
  auto bytes = emitConfig(l->Doc);
  if (!bytes.ok()) return {false, bytes.error()};
  auto parsed = config::Parse(*bytes);
  if (!parsed.ok()) return {false, base::Errorf("udp mode %s does not fit this config: %w", mode, parsed.error())};
  return {true, writeConfigBytes(path, *bytes)};
}

base::Result<std::string> UDPMode(const std::string& path) {
  auto bytes = base::ReadFileAtMost(path, yamldoc::kMaxBytes);
  if (!bytes.ok()) return base::Errorf("reading the config %s: %w", path, bytes.error());
  auto cfg = config::Parse(*bytes);
  if (!cfg.ok()) return cfg.error();
  return cfg->UDP.Mode.empty() ? std::string("proxy") : cfg->UDP.Mode;
}

std::pair<std::string, bool> StaleUDPTransport(const std::string& oldServer, const std::string& oldUDP,
                                               const std::string& newMain) {
  if (base::TrimSpace(oldUDP).empty()) return {"", false};
  auto s = FindLinkHost(oldServer), u = FindLinkHost(oldUDP), n = FindLinkHost(newMain);
  if (!s || !u || !n) return {"", false};
  if (base::EqualFold(*u, *s) && !base::EqualFold(*u, *n)) return {*u, true};
  return {"", false};
}

base::Error SetRouterMode(const std::string& path, const std::vector<std::string>& networks) {
  std::vector<std::string> masked;
  for (const auto& raw : networks) {
    std::string t(base::TrimSpace(raw));
    auto p = base::IPPrefix::Parse(t);
    if (!p || !p->Addr().Is4() || t.find('/') == std::string::npos)
      return base::Errorf("--lan %q is not an IPv4 network like 192.168.8.0/24", t);
    masked.push_back(p->Masked().String());
  }
  auto l = loadConfigRoot(path);
  if (!l.ok()) return l.error();
  SetScalar(l->Root, "mode", "router");
  RemoveKey(l->Root, "router");
  if (!masked.empty()) {
    auto router = yamldoc::NewMapping();
    auto list = yamldoc::NewSequence(yamldoc::Style::kFlow);
    for (const auto& m : masked) list->Content.push_back(yamldoc::NewScalar(m));
    appendPair(router, "lan_cidrs", list);
    appendPair(l->Root, "router", router);
  }
  return writeConfigRoot(path, l->Doc);
}

}  // namespace qv::setup
