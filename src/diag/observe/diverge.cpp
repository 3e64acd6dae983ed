// Contradictions between the Guardian's belief and an observation, each with a note for
// the user.
#include <algorithm>
#include <map>
#include <set>

#include "diag/observe/observe.h"

namespace qv::observe {

namespace {

// Called with values already found not to be true, so two words are enough: a definite no reads
// "false" and anything else reads "unknown".
std::string trueOrUnknown(Tristate t) {
  return t == Tristate::False() ? "false" : "unknown";
}

}  // namespace

std::vector<Divergence> Diverge(const std::string& desired, const std::optional<MaintenanceHold>& hold,
                                const std::string& protection, const std::string& phase,
                                const std::string& lastError, const ObservedState& o) {
  (void)phase;
  (void)lastError;
  // The hold is measured against the observation's own time, not the current clock. The comparison
  // is strict, so a hold that expires exactly at ObservedAt no longer counts.
  bool holdInForce = hold && hold->ExpiresAt > o.ObservedAt;
  std::map<std::string, std::string> errText;
  // emplace keeps the first error of an item; a later one for the same item is dropped.
  for (const auto& e : o.Errors) errText.emplace(e.Item, e.Err);
  std::set<std::string> reported;
  // Marking the item as reported up front silences both the socket rule and the error loop below
  // while the hold lasts.
  if (holdInForce) reported.insert("core_socket");
  std::vector<Divergence> out;
  auto add = [&](const std::string& field, const std::string& believed, const std::string& observed,
                 std::string note) {
    // One entry per field, and the first rule to claim it wins, so the order of the rules decides
    // which note the user sees.
    if (reported.count(field) || o.NotApplicableItem(field)) return;
    reported.insert(field);
    if (auto it = errText.find(field); it != errText.end()) note += "(该项无法观测:" + it->second + ")";
    out.push_back(Divergence{field, believed, observed, std::move(note)});
  };
  const Tristate T = Tristate::True(), F = Tristate::False();
  if (protection == "protected") {
    // A protected state needs proof: an unknown item contradicts it just as a false one does. The
    // rules further down need a definite value.
    if (o.CaptureOK != T)
      add("capture_ok", "protected", trueOrUnknown(o.CaptureOK),
          "保护状态声称已保护,但未观测到流量被劫持进 qv 的 TUN");
    if (o.DNSManaged != T)
      add("dns_managed", "protected", trueOrUnknown(o.DNSManaged),
          "保护状态声称已保护,但未观测到系统 DNS 由 qv 接管");
    if (o.TunnelHealthy != T)
      add("tunnel_healthy", "protected", trueOrUnknown(o.TunnelHealthy),
          "保护状态声称已保护,但未观测到隧道健康");
  }
  if (desired == "off" && !holdInForce) {
    if (o.BarrierPresent == T)
      add("barrier_present", "off", "true",
          "意图是关闭,但内核里仍有 qv 装的阻断路由;它们会让整机断网且不随 qv 退出而消失");
    if (o.DNSManaged == T)
      add("dns_managed", "off", "true", "意图是关闭,但系统 DNS 仍指向 qv;若 qv 已退出,域名解析会全部失败");
  }
  if (desired == "on" && o.DirectEgressOK == F && !o.NotApplicableItem("direct_egress"))
    add("direct_egress", "on", "false",
        "意图是保护,但 qv 自己的直连出不去:每一条 direct rule(用户规则 / china "
        "列表)都会失败,而隧道看起来一切正常");
  if (protection == "blocked" && o.BarrierPresent == F)
    add("barrier_present", "blocked", "false",
        "保护状态声称被屏障阻断,但内核里没有 qv 的阻断路由;这份 blocked 多半是一次更早的恢复留下的陈旧结局");
  if (desired == "on" && o.CoreSocket == F)
    add("core_socket", "on", "false", "意图是保护,但 Core 的控制 socket 不应答:此刻没有保护在跑");
  // Runs last, so an error gets an entry of its own only when no rule above has already reported
  // that item.
  for (const auto& e : o.Errors) add(e.Item, protection, "unknown", "该项无法观测");
  return out;
}

}  // namespace qv::observe
