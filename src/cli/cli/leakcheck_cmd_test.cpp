/*
 * Feeds hand-made inputs to the report builders behind the leak checks and pins their rows, risk
 * level, next actions and rendered output. Config, status and DNS facts go into AssessWebRTCCheck;
 * its report then joins a doctor report and an optional network probe in AssembleLeakCheckReport,
 * whose result is rendered as JSON and as text. ApplyPlatformRisk and the interactive report's
 * renderer are tested on their own. Rows are mostly looked up by name, and the lists from names()
 * also fix their order.
 */
#include "cli/cli/leakcheck_cmd.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/cli/common.h"

namespace qv::cli {
namespace {

using leakfacts::CheckRow;

// The returned reference points into `rows`, so the vector must outlive it.
const CheckRow& row(const std::vector<CheckRow>& rows, const std::string& name) {
  for (const auto& r : rows)
    if (r.Name == name) return r;
  // A reference is returned, so the fallback row has to be static. An absent row then shows up as
  // a failed comparison, and its name lets a test assert that a row is absent.
  static CheckRow none{"(missing)", "", "", ""};
  return none;
}

// Keeps the order of the rows, so comparing the result with a list also checks their sequence.
std::vector<std::string> names(const std::vector<CheckRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Name);
  return out;
}

// DNS takeover counted as unsupported gives an "info" row, which leaves the risk alone: the
// healthy case below stays "low" with it.
install::DNSInspection windowsDNS() {
  return {false, false, install::kDNSTakeoverUnsupported, {}};
}

// Without a status the error text becomes the detail of the service row, and that failure makes
// the risk "high".
TEST(WebRTCPosture, CoreDownWithARelayedUDPTransport) {
  auto r = AssessWebRTCCheck(ConfigUDP{"proxy", "qv://secret@host"}, std::nullopt,
                             "could not reach qv (is it running?): connection refused", windowsDNS());
  EXPECT_EQ(row(r.Checks, "config").Status, "ok");
  EXPECT_EQ(row(r.Checks, "service").Status, "fail");
  EXPECT_EQ(row(r.Checks, "service").Detail, "could not reach qv (is it running?): connection refused");
  // The configured relay mode alone earns only a warning while no running Core confirms it.
  EXPECT_EQ(row(r.Checks, "udp_path").Status, "warn");
  EXPECT_EQ(row(r.Checks, "udp_path").Detail,
            "configured for UDP relay, but runtime status is unavailable via qv://<redacted>");
  EXPECT_EQ(row(r.Checks, "dns").Status, "info");
  // With no status there is no drop counter, so the row is left out instead of claiming zero
  // blocks.
  EXPECT_EQ(row(r.Checks, "udp_recent_blocks").Name, "(missing)");
  EXPECT_EQ(row(r.Checks, "browser_candidates").Status, "info");
  EXPECT_EQ(r.Risk, "high");
  EXPECT_EQ(r.NextActions, (std::vector<std::string>{"qv up", "qv logs", "qv leakcheck"}));
  auto j = WebRTCCheckJSON(r);
  EXPECT_EQ(j["leak_proof"], "not_proven");
  EXPECT_EQ(j["browser_verification_required"], true);
}

TEST(WebRTCPosture, RuntimeStatusCases) {
  struct Case {
    const char* name;
    std::optional<ConfigUDP> cfg;
    StatusFacts status;
    std::string risk, udpStatus, blocks;
  };
  // The status values are health, latency, blocked count, runtime mode and transport. An empty
  // runtime mode falls back to the configured one, while a set one wins: "block" in the config
  // with "direct-realtime" at runtime still fails. In the last case both UDP rows are "ok", so the
  // "high" comes from the unhealthy tunnel.
  std::vector<Case> cases = {
      {"healthy proxy", ConfigUDP{"proxy", ""}, {true, 42, 0, "", ""}, "low", "ok", "ok"},
      {"block with drops", ConfigUDP{"proxy", ""}, {true, 42, 3, "block", ""}, "medium", "warn", "warn"},
      {"direct realtime", ConfigUDP{"block", ""}, {true, 42, 0, "direct-realtime", ""}, "high", "fail", "ok"},
      {"unhealthy", ConfigUDP{"proxy", ""}, {false, 0, 0, "", ""}, "high", "ok", "ok"},
  };
  for (const auto& c : cases) {
    auto r = AssessWebRTCCheck(c.cfg, c.status, "", windowsDNS());
    EXPECT_EQ(r.Risk, c.risk) << c.name;
    EXPECT_EQ(row(r.Checks, "udp_path").Status, c.udpStatus) << c.name;
    EXPECT_EQ(row(r.Checks, "udp_recent_blocks").Status, c.blocks) << c.name;
  }
  auto ok = AssessWebRTCCheck(ConfigUDP{"proxy", ""}, StatusFacts{true, 42, 0, "", ""}, "", windowsDNS());
  EXPECT_EQ(row(ok.Checks, "service").Detail, "active 42ms");
  EXPECT_EQ(row(ok.Checks, "udp_recent_blocks").Detail, "0 blocked");
  EXPECT_EQ(ok.Evidence, (std::vector<std::string>{"status_socket: tunnel healthy", "udp_mode: proxy"}));
  auto blocked =
      AssessWebRTCCheck(ConfigUDP{"proxy", ""}, StatusFacts{true, 42, 3, "block", ""}, "", windowsDNS());
  EXPECT_EQ(row(blocked.Checks, "udp_recent_blocks").Detail, "3 blocked");
  EXPECT_EQ(blocked.NextActions, (std::vector<std::string>{"qv realtime on", "qv logs", "qv leakcheck"}));
  // With neither config nor status the policy is reported as unknown, not guessed from a default.
  auto none =
      AssessWebRTCCheck(std::nullopt, std::nullopt, "could not reach qv (is it running?): x", windowsDNS());
  EXPECT_EQ(row(none.Checks, "udp_path").Detail,
            "UDP policy unknown; config and runtime status are unavailable");
  EXPECT_EQ(row(none.Checks, "udp_path").Hint, "qv up");
  EXPECT_EQ(row(none.Checks, "config").Status, "fail");
}

// Detail and hint stay the same for any status, since the tests read only the status of the
// resulting service row.
doctor::Report doctorWith(const std::string& status) {
  doctor::Report d;
  d.AddCheck("service_active", status, "inactive", "qv up");
  return d;
}

TEST(LeakCheckReport, WithoutTheNetworkProbe) {
  auto w = AssessWebRTCCheck(ConfigUDP{"proxy", ""}, StatusFacts{true, 42, 0, "", ""}, "", windowsDNS());
  auto r = AssembleLeakCheckReport(doctorWith("ok"), w, std::nullopt);
  EXPECT_EQ(names(r.Checks),
            (std::vector<std::string>{"service", "dns", "udp", "webrtc", "egress_ipv4", "ipv6", "quic"}));
  EXPECT_EQ(row(r.Checks, "egress_ipv4").Detail,
            "not probed; pass --network --expected-ip <proxy-ip> to verify current exit path");
  EXPECT_EQ(row(r.Checks, "webrtc").Detail, "not_proven not inspected by this command");
  EXPECT_EQ(r.NextActions.back(), "qv leak-check --network --json --expected-ip <proxy-ip>");
  // The WebRTC report suggests this command too; the merged list must hold it once.
  EXPECT_EQ(std::count(r.NextActions.begin(), r.NextActions.end(), "qv leakcheck"), 1);
  EXPECT_EQ(r.Risk, "low");
  std::ostringstream out;
  ASSERT_FALSE(WriteJSON(out, LeakCheckJSON(r)));
  EXPECT_NE(out.str().find("<proxy-ip>"), std::string::npos) << "kept literally";
  // The key is absent when no probe ran, not present with a null value.
  EXPECT_EQ(out.str().find("\"network\""), std::string::npos);
  auto text = RenderLeakCheckText(r);
  EXPECT_EQ(text[0], "qv leak-check");
  EXPECT_EQ(text[1], "  Risk    low");
  EXPECT_NE(
      std::find(
          text.begin(), text.end(),
          "[INFO] quic: QUIC/HTTP3 follows UDP policy; use udp=proxy or block to avoid direct local path"),
      text.end());
}

TEST(LeakCheckReport, WithTheNetworkProbeAndAFailingDoctorRow) {
  auto w = AssessWebRTCCheck(ConfigUDP{"proxy", ""}, StatusFacts{true, 42, 0, "", ""}, "", windowsDNS());
  auto n = leakfacts::AssessNetworkProbe(
      {"203.0.113.7"}, *base::IPPrefix::Parse("198.18.0.0/15"),
      {.IPv4 = "203.0.113.7", .IPv6Error = "no route", .DNSIPs = {"198.18.0.9"}});
  auto r = AssembleLeakCheckReport(doctorWith("fail"), w, n);
  EXPECT_EQ(names(r.Checks), (std::vector<std::string>{"service", "dns", "udp", "webrtc", "egress_ipv4",
                                                       "egress_ipv6", "dns_resolution", "ipv6", "quic"}));
  EXPECT_EQ(row(r.Checks, "service").Status, "fail");
  EXPECT_EQ(r.Risk, "high");
  EXPECT_FALSE(r.OK());
  // Once the probe has run, the advice to run it must be gone.
  EXPECT_EQ(std::count(r.NextActions.begin(), r.NextActions.end(),
                       "qv leak-check --network --json --expected-ip <proxy-ip>"),
            0);
  auto j = LeakCheckJSON(r);
  EXPECT_EQ(j["network"]["kind"], "network");
  EXPECT_EQ(j["evidence"].back(), "dns_resolution: fake-IP");
}

TEST(LeakCheckReport, PlatformRowsOfAnotherTunnelRaiseTheRisk) {
  LeakCheckReport r;
  r.Checks = {{"tailscale", "warn", "holds the default route", ""},
              {"terminal_proxy", "info", "not set", ""}};
  ApplyPlatformRisk(r);
  EXPECT_EQ(r.Risk, "medium");
  LeakCheckReport quiet;
  // A warning does not raise the risk by itself: this row warns just as the tailscale row did, yet
  // the risk stays "low".
  quiet.Checks = {{"terminal_proxy", "warn", "set", ""}};
  ApplyPlatformRisk(quiet);
  EXPECT_EQ(quiet.Risk, "low");
}

TEST(LeakcheckText, SectionsAppearOnceAndObservedOnlyWithEvidence) {
  leakcheck::Report r;
  r.Endpoints = {"e4", "e6", "stun:s:3478", "t"};
  auto f = [](const char* id, leakcheck::Section s, leakcheck::Verdict v) {
    leakcheck::Finding x;
    x.ID = id;
    x.Title = id;
    x.Section = s;
    x.Verdict = v;
    x.Summary = "sum";
    return x;
  };
  using S = leakcheck::Section;
  using V = leakcheck::Verdict;
  // Three findings share one section, so its heading must not repeat. Both b and d are
  // kNotChecked, yet the closing tally expected below says 1: it does not simply count that
  // verdict over all sections.
  r.Findings = {f("a", S::kPath, V::kOK), f("b", S::kPath, V::kNotChecked), f("c", S::kPath, V::kOK),
                f("d", S::kReach, V::kNotChecked)};
  r.Findings[0].Evidence = {"line"};
  auto lines = RenderLeakCheckReport(r);
  EXPECT_EQ(lines[1], "Contacted by the browser half: e4 , e6 , stun:s:3478 , t");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "WHERE YOUR TRAFFIC GOES"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "CAN THIS PATH REACH THE AI SERVICES"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "CAN YOU BE SINGLED OUT"), 0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Observed:"), 0);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "      · line"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "0 leak(s) in the traffic path, 0 identifying trait(s), 1 not checked."),
            lines.end());
  EXPECT_EQ(lines.back(), "Nothing was stored: qv keeps no history of this check.");
}

}  // namespace
}  // namespace qv::cli
