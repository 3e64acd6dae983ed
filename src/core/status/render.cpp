/*
 * Turns a status Report into the indented text block shown on the command line. Render appends one
 * labelled line after another to a single string, leaving out lines whose data is empty, and draws
 * on the counters' own methods for the split, the UDP notice and the failing rules. Small helpers
 * pad labels, format numbers and put mode and rule source codes into words. Advice on failing
 * rules follows their list, and an unhealthy tunnel adds a longer help section at the end.
 */
#include <cstdio>

#include "base/strings.h"
#include "core/status/status.h"
#include "core/status/status_internal.h"

namespace qv::status {

namespace {

// "  " and the label left-aligned in eight columns.
std::string Label(std::string_view label) {
  std::string out = "  ";
  out += label;
  // The check keeps the unsigned subtraction from wrapping round to a huge count; a longer label
  // is kept whole and simply pushes its value to the right.
  if (label.size() < 8) out.append(8 - label.size(), ' ');
  return out;
}

std::string Num(int64_t n) {
  return std::to_string(n);
}

std::string Fixed(double v, int digits) {
  // Output beyond 63 characters is cut off by snprintf rather than overrunning the buffer.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string ModeDescription(const std::string& mode) {
  if (mode == "split") return "split (China direct / everything else through the tunnel)";
  if (mode == "global") return "global (everything, China included, goes through the tunnel)";
  if (mode == "router") return "router (this router and its LAN go through the tunnel)";
  if (mode == "router-global")
    return "router · allowlist (this router and its LAN all tunnelled, only the allowlist goes direct)";
  // An unrecognised mode is shown as it came, so the line still says something.
  return mode;
}

// Puts the source code of a rule into words for the failing-rule lines. The plain and "_ip" forms
// of a source share one wording, and an unlisted source reads "matched".
std::string VerdictWords(const std::string& source) {
  if (source == "user_proxy" || source == "user_proxy_ip") return "forced through the tunnel";
  if (source == "user_direct" || source == "user_direct_ip") return "forced direct";
  if (source == "user_egress") return "handed to an egress";
  if (source == "shared_proxy" || source == "shared_proxy_ip")
    return "shared rule, forced through the tunnel";
  if (source == "shared_direct" || source == "shared_direct_ip") return "shared rule, forced direct";
  return "matched";
}

}  // namespace

std::string Render(const Report& r) {
  const auto& c = r.Counters;
  std::string out = "qv status\n";
  out += Label("Server") + r.Server + "  (socks " + r.SocksAddr + ")\n";
  out += Label("Tunnel") + (r.TunnelHealthy ? "● healthy" : "○ unhealthy") + "  latency " + Num(r.LatencyMS) +
         "ms  reconnects " + Num(r.Restarts) + "\n";
  if (!r.Mode.empty()) out += Label("Mode") + ModeDescription(r.Mode) + "\n";
  // The failover list and the UDP transport are part of this line, so without a main transport
  // neither is shown.
  if (!r.Transport.empty()) {
    out += Label("Via") + transportWithoutRedundantHost(r.Transport, r.Server);
    // A list of one has nothing to fail over to, so it is left out.
    if (r.Transports.size() > 1) out += "  (failover " + base::Join(r.Transports, " › ") + ")";
    if (!r.UDPTransport.empty()) out += "  UDP→" + transportWithoutRedundantHost(r.UDPTransport, r.Server);
    out += "\n";
  }
  out += Label("Conns") + "active " + Num(c.Active) + "  proxy " + Num(c.Proxy) + "  direct " +
         Num(c.Direct) + "  blocked " + Num(c.Blocked) + "\n";
  // An empty mode is displayed as "proxy" here, while the JSON report keeps it empty.
  out += Label("UDP") + "mode " + (r.UDPMode.empty() ? std::string("proxy") : r.UDPMode) + "  blocked " +
         Num(c.UDPBlocked);
  if (!r.UDPNote.empty()) out += "  " + r.UDPNote;
  out += "\n";
  if (c.DirectFailed > 0 || c.ProxyFailed > 0)
    out += Label("Failed") + "proxy " + Num(c.ProxyFailed) + "  direct " + Num(c.DirectFailed) + "\n";
  // The direct share is the remainder to 100 and not a count of its own: 3 proxied and 1 direct
  // connection print 75.0% and 25.0%.
  double p = c.ProxyRatio() * 100;
  out += Label("Split") + "proxy " + Fixed(p, 1) + "% / direct " + Fixed(100 - p, 1) + "%\n";
  out += Label("Traffic") + "↑ " + stats::HumanBytes(c.BytesUp) + "   ↓ " + stats::HumanBytes(c.BytesDown) +
         "\n";
  if (auto notice = c.UDPNotice(); !notice.empty()) out += Label("UDP") + notice + "\n";
  auto failing = c.FailingRules();
  // Starts true only when something is failing, and the first rule of another source clears it for
  // good; the advice below depends on it.
  bool allEgress = !failing.empty();
  for (size_t i = 0; i < failing.size(); ++i) {
    const auto& f = failing[i];
    if (f.Source != "user_egress") allEgress = false;
    // Guards the division for an entry without attempts. With 10 attempts and 5 failures the line
    // ends in "(50%)".
    double pct = f.Attempts > 0 ? static_cast<double>(f.Failures) / static_cast<double>(f.Attempts) * 100 : 0;
    // Only the first rule carries the label; later ones get an empty label of the same width, so
    // the columns line up.
    out += Label(i == 0 ? "Rule" : "") + f.Rule + "  " + VerdictWords(f.Source) + ", " + Num(f.Attempts) +
           " attempts, " + Num(f.Failures) + " failed (" + Fixed(pct, 0) + "%)\n";
  }
  // One piece of advice serves the whole list. Egress advice needs every failing rule to be an
  // egress rule; a mixed list gets the advice to edit the rules.
  if (!failing.empty()) {
    if (allEgress) {
      out += Label("") +
             "↑ that egress is unreachable (did the SOCKS5 you had open go away?); bring it back first — to "
             "change it, use qv egress\n";
    } else {
      out += Label("") + "↑ that path is dead; edit the rules in " +
             (r.ConfigPath.empty() ? std::string("your config file") : r.ConfigPath) +
             ", then qv down && qv up\n";
    }
  }
  // Warnings keep the order of the report, under one shared label.
  for (size_t i = 0; i < r.Warnings.size(); ++i)
    out += Label(i == 0 ? "Notice" : "") + WarningText(r.Warnings[i]) + "\n";
  if (!r.TunnelHealthy) {
    out += "\n";
    out += "  ⚠ The tunnel is unhealthy: the server may be blocked, or the network is flapping.\n";
    out += "    Your real IP is still covered by the kill-switch (losing the outside world\n";
    out += "    for a moment is the protection working, not a failure).\n";
    out += "    Until it is back, connections that need the tunnel open and close at once —\n";
    out += "    ssh says kex_exchange_identification: Connection closed. That is qv, not a\n";
    out += "    block on the far end.\n";
    out += "    Things to try:\n";
    out += "      · wait ten or twenty seconds and see if it reconnects itself (" + Num(r.Restarts) +
           " reconnects so far)\n";
    out += "      · qv doctor                to look for a cause\n";
    out +=
        "      · qv server list --test    if you have another server; qv server use <name> to move to it\n";
    out += "      · switch to a harder-to-block transport (brook→REALITY), or qv setup with a new link\n";
  }
  return out;
}

}  // namespace qv::status
