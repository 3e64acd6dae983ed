/*
 * Pins the status output down to the byte, both the JSON that goes over the wire and the text a
 * person reads. Two builders supply the input: a quiet report, and a busy one laid over it that
 * fills many of the optional parts, so a test compares one of them with a full literal or changes
 * a few fields first. The JSON tests also write, decode and write again, to show that values
 * survive both directions. Because whole strings are compared, a changed key order, space or
 * wording fails here.
 */
#include "core/status/status.h"
#include "core/status/status_internal.h"

#include <gtest/gtest.h>

namespace qv::status {
namespace {

using namespace std::chrono_literals;

// Leaves the optional parts unset: no transport, no rules, no warnings and a zero PeakAt. The
// tests use that to show which keys and lines vanish when there is nothing to say.
Report IdleReport() {
  Report r;
  r.Server = "203.0.113.5";
  r.SocksAddr = "127.0.0.1:20808";
  r.TunnelHealthy = true;
  r.LatencyMS = 42;
  r.Mode = "split";
  r.UDPMode = "proxy";
  r.UDPNote = UDPNote("proxy");
  r.MutationState = "idle";
  return r;
}

Report BusyReport() {
  Report r = IdleReport();
  r.TunnelHealthy = false;
  r.Restarts = 3;
  r.Mode = "router-global";
  // An empty mode stays empty in the JSON, but the text shows it as proxy, and the note is the one
  // for blocked UDP.
  r.UDPMode = "";
  r.UDPNote = UDPNote("");
  r.Transport = "reality@203.0.113.5";
  // The Via line shortens the active label to "reality" because its host equals r.Server, while
  // the failover list keeps both labels whole.
  r.Transports = {"reality@203.0.113.5", "brook@198.51.100.9"};
  r.UDPTransport = "hysteria2@198.51.100.20";
  r.ConfigPath = "C:\\ProgramData\\qv\\config.yaml";
  auto& c = r.Counters;
  c.Active = 7;
  c.Proxy = 300;
  c.Direct = 100;
  c.Blocked = 2;
  c.UDPBlocked = 5;
  c.ProxyFailed = 12;
  c.DirectFailed = 1;
  // Units step by 1024: 1536 bytes is 1.5 × 1024 and prints as 1.5 KB, and the 5242880 bytes down
  // print as 5.0 MB.
  c.BytesUp = 1536;
  c.BytesDown = 5 * 1024 * 1024;
  // 8 failures in 10 attempts gives 80%, and 6 in 6 gives 100%. Only the first rule has failure
  // kinds, so the JSON must leave failure_kinds out of the second.
  c.Rules = {{"user_direct", "corp.example", 10, 8, {{"refused", 8}}},
             {"user_egress", "office.example", 6, 6, {}}};
  r.LatencyRecentMS = {40, 44};
  r.LatencyRecentSpanS = 61;
  r.PeakBPS = 125000;
  r.PeakAt = base::ParseRFC3339("2026-12-19T10:15:30.5Z").value();
  // The dereference needs the not-delivering verdict; the other verdicts tested below give an
  // empty optional. The second warning has spaces around its detail and no hint, so its rendered
  // line must be trimmed and carry no brackets.
  r.Warnings = {
      *DeliveryWarning(DeliveryVerdict::kNotDelivering, 20, 19),
      {"background_worker_stopped", "warn", "  a worker stopped  ", "", {}, 0, {}, {"rule-history"}}};
  return r;
}

// Zero connection and byte counters are still written, and an unset PeakAt is written as year 1,
// while a zero peak_bps and unset transport, rules, warnings and config_path are left out.
TEST(StatusReport, JSONKeysOmissionsAndTimes) {
  EXPECT_EQ(
      ReportJSON(IdleReport()),
      R"({"active":0,"proxy":0,"direct":0,"blocked":0,"udp_blocked":0,"direct_failed":0,"proxy_failed":0,)"
      R"("bytes_up":0,"bytes_down":0,"server":"203.0.113.5","socks_addr":"127.0.0.1:20808",)"
      R"("tunnel_healthy":true,"latency_ms":42,"peak_at":"0001-01-01T00:00:00Z","restarts":0,"mode":"split",)"
      R"("udp_mode":"proxy","udp_note":"non-DNS UDP relayed through qv tunnel","mutation_state":"idle"})");
  Report busy = BusyReport();
  // The history rule is given a failure kind, yet the expected text has none for it. The
  // overflowed flag is written even when false.
  busy.RuleHistory =
      RuleHistorySnapshot{{{"user_proxy", "a.example", 3, 1, {{"x", 1}}}},    3600, 99, {"v0.5.21"}, false,
                          base::ParseRFC3339("2026-12-19T10:00:00Z").value(), ""};
  busy.Warnings.resize(1);
  busy.Warnings[0].Hint = "<b>&";
  EXPECT_EQ(
      ReportJSON(busy),
      R"({"active":7,"proxy":300,"direct":100,"blocked":2,"udp_blocked":5,"direct_failed":1,"proxy_failed":12,)"
      R"("rules":[{"source":"user_direct","rule":"corp.example","attempts":10,"failures":8,"failure_kinds":{"refused":8}},)"
      R"({"source":"user_egress","rule":"office.example","attempts":6,"failures":6}],"bytes_up":1536,"bytes_down":5242880,)"
      R"("rule_history":{"rules":[{"source":"user_proxy","rule":"a.example","attempts":3,"failures":1}],)"
      R"("uptime_seconds":3600,"decisions":99,"versions":["v0.5.21"],"overflowed":false,"updated_at":"2026-12-19T10:00:00Z"},)"
      R"("server":"203.0.113.5","socks_addr":"127.0.0.1:20808","tunnel_healthy":false,"latency_ms":42,)"
      R"("latency_recent_ms":[40,44],"latency_recent_span_s":61,"peak_bps":125000,"peak_at":"2026-12-19T10:15:30.5Z",)"
      R"("restarts":3,"mode":"router-global","udp_mode":"","udp_note":"non-DNS UDP blocked; WebRTC/Google Meet may stutter",)"
      R"("mutation_state":"idle","transport":"reality@203.0.113.5","transports":["reality@203.0.113.5","brook@198.51.100.9"],)"
      R"("udp_transport":"hysteria2@198.51.100.20","warnings":[{"name":"tunnel_not_delivering","severity":"warn",)"
      R"("detail":"the tunnel's own health check passes, but 19 of the last 20 connections through it failed — the tunnel most likely cannot carry data",)"
      R"("hint":"\u003cb\u003e\u0026"}],"config_path":"C:\\ProgramData\\qv\\config.yaml"})");

  // What is written reads back; a report of another version with fields missing reads too.
  auto back = DecodeReport(ReportJSON(busy));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(ReportJSON(*back), ReportJSON(busy));
  // The reader does not know future_key and must skip it without an error.
  auto partial = DecodeReport(R"({"server":"x","tunnel_healthy":true,"future_key":[1]})");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->Server, "x");
  EXPECT_TRUE(base::IsZero(partial->PeakAt));
  // A known key with a value of the wrong type fails the whole decode, and so does a top level
  // that is not an object.
  EXPECT_FALSE(DecodeReport(R"({"latency_ms":"slow"})").ok());
  EXPECT_FALSE(DecodeReport("[1]").ok());
}

TEST(StatusReport, RuntimeStateAndControlAnswerOnTheWire) {
  RuntimeState s;
  s.Version = "v0.5.22";
  s.PID = 4242;
  s.TunName = "qv0";
  s.SocksAddr = "127.0.0.1:1080";
  s.TunnelHealthy = true;
  // An empty server_bypass is written as null rather than left out, whereas the unset fake-IP
  // range and configuration path lose their keys.
  EXPECT_EQ(
      RuntimeStateJSON(s),
      R"({"version":"v0.5.22","pid":4242,"tun_name":"qv0","socks_addr":"127.0.0.1:1080","server_bypass":null,)"
      R"("tunnel_healthy":true,"dns_listening":false,"routes_installed":false,"udp_required":false,"udp_ready":false})");
  s.ServerBypass = {"203.0.113.5/32"};
  s.FakeipCIDR = "198.18.0.0/15";
  s.ConfigPath = "/etc/qv.yaml";
  auto back = DecodeRuntimeState(RuntimeStateJSON(s));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(RuntimeStateJSON(*back), RuntimeStateJSON(s));
  // One search covers presence and order: config_path has to come right before server_bypass,
  // which is now a list instead of null.
  EXPECT_NE(RuntimeStateJSON(s).find(R"("config_path":"/etc/qv.yaml","server_bypass":["203.0.113.5/32"])"),
            std::string::npos);

  EXPECT_EQ(ControlResponseJSON({"error", "nothing to commit", "idle"}),
            R"({"status":"error","error":"nothing to commit","state":"idle"})");
  // Empty error and state texts drop their keys instead of being written as empty strings.
  EXPECT_EQ(ControlResponseJSON({"ok", "", ""}), R"({"status":"ok"})");
}

TEST(StatusReport, DeliveryWarningOnlyWhenNotDelivering) {
  // The verdict decides, not the counts: 19 failures in 20 give no warning while the verdict is
  // still open.
  EXPECT_FALSE(DeliveryWarning(DeliveryVerdict::kNotJudged, 20, 19));
  EXPECT_FALSE(DeliveryWarning(DeliveryVerdict::kDelivering, 20, 1));
  auto w = DeliveryWarning(DeliveryVerdict::kNotDelivering, 20, 19);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Name, "tunnel_not_delivering");
  EXPECT_EQ(w->Severity, "warn");
}

// The Via, Failed, Rule and Notice lines and the closing advice are absent because the quiet
// report has nothing for them. With no connections at all the split still needs a value, and it
// reads 0.0% and 100.0%.
TEST(StatusRender, IdleCore) {
  EXPECT_EQ(Render(IdleReport()),
            "qv status\n"
            "  Server  203.0.113.5  (socks 127.0.0.1:20808)\n"
            "  Tunnel  ● healthy  latency 42ms  reconnects 0\n"
            "  Mode    split (China direct / everything else through the tunnel)\n"
            "  Conns   active 0  proxy 0  direct 0  blocked 0\n"
            "  UDP     mode proxy  blocked 0  non-DNS UDP relayed through qv tunnel\n"
            "  Split   proxy 0.0% / direct 100.0%\n"
            "  Traffic ↑ 0 B   ↓ 0 B\n");
}

// 300 proxied and 100 direct connections give the 75.0% / 25.0% split. Blocked ones do not count,
// as 300 of 402 would print 74.6%.
TEST(StatusRender, BusyUnhealthyCore) {
  EXPECT_EQ(
      Render(BusyReport()),
      "qv status\n"
      "  Server  203.0.113.5  (socks 127.0.0.1:20808)\n"
      "  Tunnel  ○ unhealthy  latency 42ms  reconnects 3\n"
      "  Mode    router · allowlist (this router and its LAN all tunnelled, only the allowlist goes direct)\n"
      "  Via     reality  (failover reality@203.0.113.5 › brook@198.51.100.9)  UDP→hysteria2@198.51.100.20\n"
      "  Conns   active 7  proxy 300  direct 100  blocked 2\n"
      "  UDP     mode proxy  blocked 5  non-DNS UDP blocked; WebRTC/Google Meet may stutter\n"
      "  Failed  proxy 12  direct 1\n"
      "  Split   proxy 75.0% / direct 25.0%\n"
      "  Traffic ↑ 1.5 KB   ↓ 5.0 MB\n"
      "  Rule    corp.example  forced direct, 10 attempts, 8 failed (80%)\n"
      "          office.example  handed to an egress, 6 attempts, 6 failed (100%)\n"
      "          ↑ that path is dead; edit the rules in C:\\ProgramData\\qv\\config.yaml, then qv down && qv "
      "up\n"
      "  Notice  the tunnel's own health check passes, but 19 of the last 20 connections through it failed — "
      "the tunnel most likely cannot carry data (the health check only proves a connection can be opened, "
      "not that data flows; start with qv explain <a domain you cannot open> to see the verdict, then look "
      "at the server or switch to another line)\n"
      "          a worker stopped\n"
      "\n"
      "  ⚠ The tunnel is unhealthy: the server may be blocked, or the network is flapping.\n"
      "    Your real IP is still covered by the kill-switch (losing the outside world\n"
      "    for a moment is the protection working, not a failure).\n"
      "    Until it is back, connections that need the tunnel open and close at once —\n"
      "    ssh says kex_exchange_identification: Connection closed. That is qv, not a\n"
      "    block on the far end.\n"
      "    Things to try:\n"
      "      · wait ten or twenty seconds and see if it reconnects itself (3 reconnects so far)\n"
      "      · qv doctor                to look for a cause\n"
      "      · qv server list --test    if you have another server; qv server use <name> to move to it\n"
      "      · switch to a harder-to-block transport (brook→REALITY), or qv setup with a new link\n");
}

TEST(StatusRender, OptionalLines) {
  Report r = IdleReport();
  r.Mode.clear();
  r.UDPTransport = "hysteria2@x";  // no Via line without a main transport label
  // The only failing rule here goes to an egress, so the advice is about the egress. In the busy
  // report, where a direct rule fails too, it points to the configuration file instead.
  r.Counters.Rules = {{"user_egress", "office.example", 5, 5, {}}};
  // With an empty detail the warning's name takes its place, giving "w (do it)".
  r.Warnings = {{"w", "warn", "", "do it", {}, 0, {}, {}}};
  std::string out = Render(r);
  EXPECT_EQ(out.find("Mode"), std::string::npos);
  EXPECT_EQ(out.find("Via"), std::string::npos);
  EXPECT_NE(
      out.find("          ↑ that egress is unreachable (did the SOCKS5 you had open go away?); bring it back "
               "first — to change it, use qv egress\n"),
      std::string::npos);
  EXPECT_NE(out.find("  Notice  w (do it)\n"), std::string::npos);

  // Only an exact match strips the suffix: a server ending in 6 instead of 5 keeps the whole
  // label, and so does an empty server.
  EXPECT_EQ(transportWithoutRedundantHost("reality@203.0.113.5", "203.0.113.5"), "reality");
  EXPECT_EQ(transportWithoutRedundantHost("reality@203.0.113.5", "203.0.113.6"), "reality@203.0.113.5");
  EXPECT_EQ(transportWithoutRedundantHost("reality@203.0.113.5", ""), "reality@203.0.113.5");
}

}  // namespace
}  // namespace qv::status
