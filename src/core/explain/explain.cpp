#include "core/explain/explain.h"

#include <chrono>

#include "base/format.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "outbound/netconn/neterr.h"

namespace qv::explain {

const base::Error ErrTargetRequired = base::New("explain target is required");

namespace {

bool validPort(std::string_view s, uint16_t* out) {
  if (s.empty() || s.size() > 5) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v < 1 || v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

const stats::RuleOutcome* findRule(const std::vector<stats::RuleOutcome>& rules, const std::string& source,
                                   const std::string& rule) {
  for (const auto& r : rules)
    if (r.Source == source && r.Rule == rule) return &r;
  return nullptr;
}

base::Json ruleJSON(const stats::RuleOutcome& r) {
  base::Json o = base::Json::object();
  o["source"] = r.Source;
  if (!r.Rule.empty()) o["rule"] = r.Rule;
  o["attempts"] = r.Attempts;
  o["failures"] = r.Failures;
  if (!r.FailureKinds.empty()) {
    base::Json k = base::Json::object();
    for (const auto& [name, n] : r.FailureKinds) k[name] = n;
    o["failure_kinds"] = k;
  }
  return o;
}

base::Json pathJSON(const ExplainPath& p) {
  base::Json o = base::Json::object();
  o["effective"] = p.Effective;
  o["decision"] = p.Decision;
  o["source"] = p.Source;
  if (!p.Rule.empty()) o["rule"] = p.Rule;
  if (!p.BlockedBy.empty()) o["blocked_by"] = p.BlockedBy;
  if (!p.Egress.empty()) o["egress"] = p.Egress;
  if (p.Run) o["run"] = ruleJSON(*p.Run);
  if (p.History) o["history"] = ruleJSON(*p.History);
  return o;
}

}  // namespace

HostPort SplitHostPort(std::string_view s) {
  uint16_t port = 0;
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close != std::string_view::npos) {
      HostPort hp{std::string(s.substr(1, close - 1)), 443, true};
      auto rest = s.substr(close + 1);
      if (!rest.empty() && rest.front() == ':' && validPort(rest.substr(1), &port)) hp.Port = port;
      return hp;
    }
  }
  auto colon = s.find(':');
  if (colon != std::string_view::npos && colon != 0 && s.find(':', colon + 1) == std::string_view::npos &&
      validPort(s.substr(colon + 1), &port))
    return {std::string(s.substr(0, colon)), port, true};
  return {std::string(s), 0, false};
}

base::Result<route::Meta> ExplainTarget(std::string_view target) {
  auto t = base::TrimSpace(target);
  if (t.empty()) return ErrTargetRequired;
  HostPort hp = SplitHostPort(t);
  if (!hp.Split) hp = {std::string(t), 443, false};
  route::Meta m;
  m.Port = hp.Port;
  if (auto ip = base::IPAddr::Parse(hp.Host)) {
    m.IP = *ip;
    return m;
  }
  std::string_view host = hp.Host;
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  m.Domain = base::ToLower(host);
  return m;
}

ExplainPath ExplainPathOf(const dialer::Outcome& o, const status::Report* report) {
  ExplainPath p;
  p.Effective = std::string(dialer::String(o.Effective));
  p.Decision = std::string(route::String(o.Decision));
  p.Source = o.Source;
  p.Rule = o.Reason.Rule;
  p.BlockedBy = o.BlockedBy;
  p.Egress = o.Egress;
  if (report) {
    if (auto* r = findRule(report->Counters.Rules, p.Source, p.Rule)) p.Run = *r;
    if (report->RuleHistory)
      if (auto* r = findRule(report->RuleHistory->Rules, p.Source, p.Rule)) p.History = *r;
  }
  return p;
}

ExplainResponse BuildExplainResponse(const std::string& target, const dialer::Outcome& tcp,
                                     const dialer::Outcome& udp, const status::Report* report) {
  ExplainResponse r;
  r.Target = target;
  r.Domain = tcp.Domain;
  if (tcp.IP.IsValid()) r.IP = tcp.IP.String();
  r.FakeIPResolved = tcp.FakeIPResolved;
  r.TCP = ExplainPathOf(tcp, report);
  r.UDP = ExplainPathOf(udp, report);
  r.TunnelHealth = std::string(dialer::String(tcp.TunnelHealth));
  r.UDPTransportHealth = std::string(dialer::String(udp.UDPTransportHealth));
  r.RouterMissing = tcp.RouterMissing;
  if (report && report->RuleHistory) {
    r.HistoryWindowSeconds = report->RuleHistory->UptimeSeconds;
    r.HistoryVersions = report->RuleHistory->Versions;
    r.HistoryOverflowed = report->RuleHistory->Overflowed;
  }
  return r;
}

std::string ExplainResponseJSON(const ExplainResponse& r) {
  base::Json o = base::Json::object();
  o["target"] = r.Target;
  if (!r.Domain.empty()) o["domain"] = r.Domain;
  if (!r.IP.empty()) o["ip"] = r.IP;
  o["fake_ip_resolved"] = r.FakeIPResolved;
  o["tcp"] = pathJSON(r.TCP);
  o["udp"] = pathJSON(r.UDP);
  o["tunnel_health"] = r.TunnelHealth;
  o["udp_transport_health"] = r.UDPTransportHealth;
  o["router_missing"] = r.RouterMissing;
  if (r.HistoryWindowSeconds != 0) o["history_window_seconds"] = r.HistoryWindowSeconds;
  if (!r.HistoryVersions.empty()) o["history_versions"] = r.HistoryVersions;
  o["history_overflowed"] = r.HistoryOverflowed;
  return base::DumpHTMLSafe(o);
}

}  // namespace qv::explain
