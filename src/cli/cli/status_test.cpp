/*
 * Tests the status merge, its JSON form, the text screens, the summary printed by up, and the
 * status watch. Small builders make one Core report and one Guardian status, and each test changes
 * just the fields its case depends on. Readers, probes, watch answers and backoff are passed in as
 * functions, so no socket is opened and no long pause is waited out. Screens are rendered against
 * the fixed time kNow, which lets ages and expiries be compared as exact text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <regex>
#include <sstream>

#include "base/format.h"
#include "cli/cli/status_cmd.h"
#include "cli/cli/status_render.h"
#include "cli/cli/status_report.h"

namespace qv::cli {
namespace {

using guardianapi::CoreRuntime;
using guardianapi::Status;
using namespace std::chrono_literals;

// The key order is part of the fixture, since the JSON test expects it back with only
// transport_digest gone. The up summary tests read latency_ms 42 as "42ms" and udp_mode "proxy" as
// "On".
base::Json coreReport(bool healthy) {
  base::Json j = base::Json::object();
  j["active"] = 2;
  j["server"] = "tokyo";
  j["transport_digest"] = "sha256:abc";
  j["tunnel_healthy"] = healthy;
  j["latency_ms"] = 42;
  j["udp_mode"] = "proxy";
  j["warnings"] = base::Json::array();
  return j;
}

// Display stays empty, so the merge has to derive it. Leaving out the core argument stands for a
// Guardian that sent no Core section, which lets the Core report fill in.
Status guardianStatus(const std::string& protection, std::optional<CoreRuntime> core = std::nullopt) {
  Status s;
  s.Desired = "on";
  s.Phase = "committed";
  s.ProtectionState = protection;
  s.DNSState = "not_needed";
  s.Core = core;
  s.Capabilities = std::vector<std::string>{"status_watch"};
  return s;
}

CoreRuntime healthyCore() {
  CoreRuntime c;
  c.Reachable = true;
  c.TunnelHealthy = true;
  return c;
}

// Captures by value, so the reader stays usable after this function returns and builds a new
// report on each call.
CoreReader coreOK(bool healthy) {
  return [=]() -> base::Result<base::Json> { return coreReport(healthy); };
}
base::Result<base::Json> coreDown() {
  return base::New("could not reach qv (is it running?): dial: refused");
}
// Holds its own copy of the status; a change the caller makes afterwards does not reach the
// reader.
GuardianReader guardianOK(Status s) {
  return [=]() -> base::Result<Status> { return s; };
}
base::Result<Status> guardianDown() {
  return base::New("guardian unavailable");
}

// Goes through the merge with both halves, with the Core silent and with the Guardian silent. The
// statuses prepared first set a recovery state or a display key, which must pull protection and
// display apart in some cases.
TEST(ClientStatus, MergeCorrectsWhatTheOtherHalfCannotConfirm) {
  Status recovering = guardianStatus("protected", healthyCore());
  recovering.Recovery.State = "running";
  Status failedAttention = guardianStatus("needs_attention");
  failedAttention.Recovery.State = "failed";
  Status failedProtected = guardianStatus("protected", healthyCore());
  failedProtected.Recovery.State = "failed";
  Status ownDisplay = guardianStatus("protected");
  ownDisplay.Display = "tunnel_down";

  // protection and display are separate columns because they may differ: with recovery "running"
  // the state is "recovering" while the display key, derived from the uncorrected state, is still
  // "protected".
  struct Case {
    const char* name;
    CoreReader core;
    GuardianReader guardian;
    std::string protection, display, evidence;
    bool coreAvailable;
  } cases[] = {
      {"both, healthy", coreOK(true), guardianOK(guardianStatus("protected", healthyCore())), "protected",
       "protected", "local_status_socket", true},
      {"no core section: the report fills in", coreOK(false), guardianOK(guardianStatus("protected")),
       "protected", "tunnel_down", "local_status_socket", true},
      {"guardian protected, core silent", coreDown, guardianOK(guardianStatus("protected", healthyCore())),
       "needs_attention", "repair_required", "unavailable", false},
      {"starting, core silent", coreDown, guardianOK(guardianStatus("starting")), "needs_attention",
       "repair_required", "unavailable", false},
      {"own display, core silent", coreDown, guardianOK(ownDisplay), "needs_attention", "tunnel_down",
       "unavailable", false},
      {"off stays off", coreDown, guardianOK(guardianStatus("off")), "off", "off", "unavailable", false},
      {"recovery running", coreOK(true), guardianOK(recovering), "recovering", "protected",
       "local_status_socket", true},
      {"recovery failed under attention", coreOK(true), guardianOK(failedAttention), "needs_attention",
       "repair_required", "local_status_socket", true},
      {"recovery failed, core answers", coreOK(true), guardianOK(failedProtected), "blocked", "protected",
       "local_status_socket", true},
      {"recovery failed, core silent", coreDown, guardianOK(failedProtected), "needs_attention",
       "repair_required", "unavailable", false},
      {"guardian silent, core healthy", coreOK(true), guardianDown, "protected", "protected",
       "local_status_socket", true},
      {"guardian silent, core unhealthy", coreOK(false), guardianDown, "blocked", "blocked",
       "local_status_socket", true},
  };
  for (const auto& c : cases) {
    // The platform name matters to the cases with a silent Core: a name the reader does not know
    // would return the Core's error instead of a partial report.
    auto r = ReadClientStatusReportWith(c.core, c.guardian, "windows");
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->ProtectionState, c.protection) << c.name;
    EXPECT_EQ(r->Display, c.display) << c.name;
    EXPECT_EQ(r->CoreEvidence, c.evidence) << c.name;
    EXPECT_EQ(r->CoreAvailable, c.coreAvailable) << c.name;
  }
  auto none = ReadClientStatusReportWith(coreDown, guardianDown, "windows");
  ASSERT_FALSE(none.ok());
  // With both halves gone the Core reader's message is the one kept, not "guardian unavailable".
  EXPECT_EQ(none.error().Message(), "could not reach qv (is it running?): dial: refused");
}

// Compares the whole key list in order, so a key that is added, dropped or moved fails here.
// Programs read this form.
TEST(ClientStatus, JSONPutsTheCoreKeysFirstAndNeverTheDigest) {
  base::Json core = coreReport(true);
  auto r = AssembleClientStatusReport(core, "local_status_socket", "windows",
                                      guardianStatus("protected", healthyCore()));
  EXPECT_EQ(core["transport_digest"], "sha256:abc");  // the caller's report is untouched
  base::Json j = ClientStatusJSON(r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Six Core keys come first, then the merged ones. network_generation is listed although its
  // value is empty, while dns_service and the version keys are missing because they are empty.
  std::vector<std::string> want = {"active",
                                   "server",
                                   "tunnel_healthy",
                                   "latency_ms",
                                   "udp_mode",
                                   "warnings",
                                   "core_available",
                                   "core_evidence",
                                   "desired",
                                   "protection_state",
                                   "display",
                                   "network_generation",
                                   "recovery",
                                   "dns_state",
                                   "dns_managed",
                                   "phase",
                                   "guardian_capabilities"};
  EXPECT_EQ(keys, want);

  // Guardian down, Core healthy: what the agent server sees.
  auto alone = ReadClientStatusReportWith(coreOK(true), guardianDown, "windows");
  ASSERT_TRUE(alone.ok());
  base::Json a = ClientStatusJSON(*alone);
  // Both values come from tunnel_healthy alone here, since no Guardian status exists to supply a
  // state.
  EXPECT_EQ(a["protection_state"], "protected");
  EXPECT_EQ(a["display"], "protected");
  EXPECT_EQ(a["dns_state"], "not_needed");
  EXPECT_FALSE(a.contains("transport_digest"));
  // The stand-alone status has no desired state, reconcile report or capabilities, and such keys
  // are left out, not written empty.
  EXPECT_FALSE(a.contains("desired"));
  EXPECT_FALSE(a.contains("reconcile"));
  EXPECT_FALSE(a.contains("guardian_capabilities"));
  EXPECT_EQ(a["recovery"]["state"], "idle");

  auto noCore = ReadClientStatusReportWith(coreDown, guardianOK(guardianStatus("off")), "windows");
  base::Json n = ClientStatusJSON(*noCore);
  // Without a Core report none of its keys may appear; core_available false is what tells a
  // program why.
  EXPECT_FALSE(n.contains("active"));
  EXPECT_FALSE(n.contains("tunnel_healthy"));
  EXPECT_EQ(n["core_available"], false);
}

// The variable is read on each call, so one test can try several values.
TEST(ClientStatus, StatusSocketPathTrimsTheVariable) {
  setenv("QV_STATUS_SOCKET", "  /run/x.sock \t", 1);
  EXPECT_EQ(StatusSocketPath(), "/run/x.sock");
  // Blanks alone count as not set and give the default path.
  setenv("QV_STATUS_SOCKET", "  ", 1);
  EXPECT_EQ(StatusSocketPath(), "C:\\ProgramData\\qv\\qv.sock");
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run.
  unsetenv("QV_STATUS_SOCKET");
}

// The fixed "now" of the screen tests; their hold, reconcile and switch times are offsets from it.
const base::Time kNow = base::ParseRFC3339("2026-12-19T10:00:00Z").value();

// The smallest report: no Core, protection off, nothing pending. Capabilities are cleared so that
// no reconcile line is expected from it.
ClientStatusReport offReport() {
  Status s = guardianStatus("off");
  s.Desired = "off";
  s.Phase = "idle";
  s.Capabilities.reset();
  return AssembleClientStatusReport(std::nullopt, "unavailable", "windows", s);
}

// Checks the off and full layouts as whole strings and the partial one by its first lines, because
// order and wording are part of what is promised.
TEST(StatusScreen, ThreeLayouts) {
  ClientStatusReport off = offReport();
  EXPECT_EQ(RenderClientStatus(off, kNow), "qv protection\n  Status  Off\n  Turn it on: qv up\n");

  // A hold is enough to leave the short off layout, since there is now something to explain. 90
  // seconds ahead reads as "1m30s", and desired "off" selects the warning that protection will not
  // return by itself.
  off.MaintenanceHold = guardianapi::MaintenanceHoldStatus{"upgrade", kNow + 90s};
  EXPECT_EQ(
      RenderClientStatus(off, kNow),
      "qv protection (partial)\n"
      "  Guardian Off\n"
      "  Core     Unavailable\n"
      "  Protection Core status/protection cannot be verified\n"
      "  DNS     Handled by qv (data plane)\n"
      "  Hold    Maintenance hold (upgrading, upgrade), expires in 1m30s — protection is deliberately "
      "suppressed right now; but desired on disk is off — when the hold expires protection will not come "
      "back on its own (nor on the next boot). If you want protection, run qv up\n");

  // Fills each optional line of the full screen that this case expects: phase, network, DNS
  // service, recovery and a version mismatch.
  Status st = guardianStatus("protected", healthyCore());
  st.Phase = "barrier_active";
  st.NetworkGeneration = "g7";
  st.DNSState = "managed";
  st.DNSService = "Wi-Fi";
  st.Recovery.State = "running";
  st.Recovery.RecoveryID = "r1";
  st.Recovery.Stage = "core_recovery";
  st.Recovery.Attempt = 2;
  st.GuardianVersion = "v0.5.21";
  // The blanks around the version must not reach the screen: the expected line prints "v0.5.22"
  // without them.
  st.RuntimeVersion = " v0.5.22 ";
  auto full = AssembleClientStatusReport(coreReport(true), "local_status_socket", "windows", st);
  EXPECT_EQ(RenderClientStatus(full, kNow),
            "qv protection\n"
            "  Status  Protected\n"
            "  Updating (barrier_active): the network may pause briefly and comes back on its own\n"
            "  Network g7\n"
            "  DNS     Handled by qv (Wi-Fi)\n"
            "  Recovery r1 stage=core_recovery attempt=2\n"
            "  Update  v0.5.22 is installed, but Guardian is still running v0.5.21 (the switch has not "
            "finished)\n" +
                CoreReportText(*full.Core));

  // Neither of these words names a usable state, yet the line still reads "Protected" with this
  // healthy Core report.
  full.Display = "unknown";
  full.ProtectionState = "weird";
  EXPECT_NE(RenderClientStatus(full, kNow).find("  Status  Protected\n"), std::string::npos);

  Status partial = guardianStatus("protected");
  partial.Phase = "barrier_active";
  partial.NetworkGeneration = "g1";
  // The silent Core turns "protected" into "needs_attention" before the merge, which is why the
  // Guardian line below reads "Repair Required".
  auto p = ReadClientStatusReportWith(coreDown, guardianOK(partial), "windows");
  // rfind with position 0 can match only at the start, so this fixes the opening lines and leaves
  // the rest of the screen open.
  EXPECT_EQ(
      RenderClientStatus(*p, kNow).rfind("qv protection (partial)\n"
                                         "  Guardian Repair Required\n"
                                         "  Updating (barrier_active): the network may pause briefly and "
                                         "comes back on its own\n"
                                         "  Core     Unavailable\n",
                                         0),
      0u);
}

TEST(StatusScreen, HoldAndDriftLines) {
  ClientStatusReport r = offReport();
  r.Desired = "on";
  // 14 minutes and 59.6 seconds must show as "15m0s": the remaining time is rounded to a whole
  // second, not cut off at 14m59s.
  r.MaintenanceHold = guardianapi::MaintenanceHoldStatus{"legacy_upgrade", kNow + 14min + 59600ms};
  auto text = RenderClientStatus(r, kNow);
  EXPECT_NE(
      text.find(
          "Maintenance hold (upgrading, migrated from an older version's upgrade record, legacy_upgrade), "
          "expires in 15m0s — protection is deliberately suppressed right now; desired is still on\n"),
      std::string::npos)
      << text;
  // A hold one second past its end gets its own wording instead of a negative time.
  r.MaintenanceHold->ExpiresAt = kNow - 1s;
  EXPECT_NE(RenderClientStatus(r, kNow).find("just expired (protection should come back right away"),
            std::string::npos);

  // The two versions differ only in surrounding blanks, so they count as equal and no Update line
  // may appear.
  r.GuardianVersion = "v0.5.22";
  r.RuntimeVersion = " v0.5.22 ";
  EXPECT_EQ(RenderClientStatus(r, kNow).find("  Update  "), std::string::npos);
}

// Starts from a round with nothing to report and adds one condition at a time, as the line is
// shown only when it has something to say.
TEST(StatusScreen, LoopLine) {
  ClientStatusReport r = offReport();
  guardianapi::ReconcileReport rr;
  rr.At = kNow - 30s;
  rr.UnchangedRounds = 3;
  rr.CoreScan.Measured = true;
  rr.CoreScan.Cores = 1;
  r.Reconcile = rr;
  // One counted Core process, no divergence and a 30 second old report: nothing worth a line, so
  // the flag is false.
  EXPECT_FALSE(ClientReconcileLine(kNow, r).second);

  // A second Core process alone is enough to bring the line out.
  r.Reconcile->CoreScan.Cores = 2;
  EXPECT_EQ(ClientReconcileLine(kNow, r).first,
            "last observed 30s ago · no divergence (unchanged for 3 rounds) · scanned 2 Core process(es)");

  // Several findings together appear in a fixed order, joined by a middle dot: the hold reason,
  // what could not be observed, the process count, then the last action.
  r.Reconcile->Held = "recovery_blocked";
  r.Reconcile->Unobservable = {"capture_ok", "core_socket"};
  // Not measured and without a reason, so the text says "(unknown)" and does not present the 0 as
  // a count.
  r.Reconcile->CoreScan = {false, 0, ""};
  r.Reconcile->Executed = guardianapi::ReconcileExecution{"start_core", "skipped", "start_core_exhausted"};
  EXPECT_EQ(
      ClientReconcileLine(kNow, r).first,
      "last observed 30s ago · held back by recovery_blocked (startup recovery did not finish. qv down still "
      "works) · 2 item(s) could not be observed (capture_ok, core_socket) · could not count Core processes "
      "(unknown) · last round executed start_core (it failed to start 5 times in a row; qv now tries again "
      "every few minutes, or run qv up to try now; the reason is in C:\\ProgramData\\qv\\qv-guard.err.log)");

  // At 21 minutes the report is stale, and the findings set above vanish from the line: old
  // observations are not shown as current.
  r.Reconcile->At = kNow - 21min;
  EXPECT_EQ(ClientReconcileLine(kNow, r).first,
            "last observed 21m0s ago · the report has gone stale — the reconcile loop may have stopped (see "
            "C:\\ProgramData\\qv\\qv-guard.err.log)");

  r.Reconcile.reset();
  // No report and no declared capability: the Guardian gave no sign that it makes such reports, so
  // the line stays hidden. Once "reconcile_report" is declared below, the same absence means that
  // the first round is not finished.
  EXPECT_FALSE(ClientReconcileLine(kNow, r).second);
  r.GuardianCapabilities = {"reconcile_report"};
  EXPECT_EQ(ClientReconcileLine(kNow, r),
            std::make_pair(std::string("has not finished its first round of observation yet"), true));
  EXPECT_NE(
      RenderClientStatus(r, kNow).find("  Loop    has not finished its first round of observation yet\n"),
      std::string::npos);
}

// Covers the sentence for a cause, the line for a tunnel that is down, and the line for a recent
// automatic switch.
TEST(StatusScreen, TunnelLines) {
  EXPECT_EQ(
      TunnelDownSentence("server_unreachable", ""),
      "down because your server does not answer from this network: it is down, or this network blocks it. "
      "This is not a fault in qv; switching to another server should help");
  // A cause without a sentence of its own is shown as it is, and the server name is not used.
  EXPECT_EQ(TunnelDownSentence("mystery", "x"), "down (mystery)");

  Status st = guardianStatus("protected", healthyCore());
  // The start lies 2 minutes 5 seconds before kNow, which gives "(for 2m5s)". The admin's name
  // changes the advice to asking that person.
  st.TunnelDown = guardianapi::TunnelDown{"2026-12-19T09:57:55Z", "tokyo", "server_tunnel_failed", "Ann"};
  auto r = AssembleClientStatusReport(coreReport(true), "local_status_socket", "windows", st);
  auto text = RenderClientStatus(r, kNow);
  EXPECT_NE(
      text.find("  Tunnel  down: tokyo answers, but does not accept this device. Ann may have removed this "
                "device from their qv: ask Ann to add it again. Otherwise the server's keys changed (was it "
                "reinstalled?) (for 2m5s)\n"),
      std::string::npos)
      << text;
  // A start time that cannot be parsed drops the duration and keeps the rest of the line. The
  // newline after "interferes" in the check proves that nothing follows it.
  r.TunnelDown->Since = "yesterday";
  r.TunnelDown->FleetAdmin.clear();
  EXPECT_NE(RenderClientStatus(r, kNow).find("interferes\n"), std::string::npos);

  // Cleared first, so that the switch is the only thing left for the Tunnel line to tell.
  r.TunnelDown.reset();
  r.LastAutoSwitch =
      guardianapi::AutoSwitchEvent{base::FormatRFC3339(kNow - 59min), "tokyo", "osaka", "server_unreachable"};
  EXPECT_NE(RenderClientStatus(r, kNow).find("  Tunnel  switched from tokyo to osaka automatically at "),
            std::string::npos);
  // Shown at 59 minutes and gone at 61, which places the cut-off between the two.
  r.LastAutoSwitch->At = base::FormatRFC3339(kNow - 61min);
  EXPECT_EQ(RenderClientStatus(r, kNow).find("switched from"), std::string::npos);
}

TEST(UpSummary, LabelWarningsAndDNS) {
  base::Json core = coreReport(true);
  // Odd case and blanks in the severity, blanks in the detail, and a second warning without a
  // detail. The output trims the first to "bad (fix)" and falls back to the name "w2" for the
  // other.
  core["warnings"] =
      base::Json::array({{{"name", "w1"}, {"severity", "  ErRoR "}, {"detail", " bad "}, {"hint", "fix"}},
                         {{"name", "w2"}, {"severity", "info"}}});
  // With known false the passed Status is not the Guardian's word, so the expected text has no DNS
  // line.
  EXPECT_EQ(RenderUpSummary(Status{}, false, core),
            "\nqv is on\n"
            "  Status     Needs Attention\n"
            "  Tunnel     42ms\n"
            "  UDP Relay  On\n"
            "  Warning    bad (fix)\n"
            "             w2\n");

  base::Json clean = coreReport(true);
  // No Core section here, so the healthy Core report is what lets the label read "Protected".
  Status st = guardianStatus("protected");
  EXPECT_EQ(RenderUpSummary(st, true, clean),
            "\nqv is on\n  Status     Protected\n  Tunnel     42ms\n  UDP Relay  On\n  DNS        Handled by "
            "qv (data "
            "plane)\n");
  // The Guardian's section says the tunnel is down while the Core report says it is healthy; the
  // bad word must win.
  CoreRuntime sick = healthyCore();
  sick.TunnelHealthy = false;
  st.Core = sick;
  st.Display = "protected";  // never consulted by the summary
  EXPECT_NE(RenderUpSummary(st, true, clean).find("Needs Attention"), std::string::npos);
}

// ---- the watch ----

struct Script {
  std::deque<base::Result<Status>> answers;
  std::vector<uint64_t> asked;
};

// The angle brackets in the version are there for the JSON test, which checks that they are not
// written as escapes.
Status withGeneration(uint64_t g) {
  Status s = guardianStatus("protected");
  s.StatusGeneration = g;
  s.GuardianVersion = "v<1>";
  return s;
}

// The watch needs a Guardian that declares status_watch. An absent list, an empty list and a
// failed probe each get their own message, as each means something different to the user.
TEST(StatusWatch, CapabilityRefusals) {
  // Absent is not the same as empty: the field was never sent. The cleared version must read as
  // "unknown" in the message.
  Status absent = withGeneration(1);
  absent.Capabilities.reset();
  absent.GuardianVersion.clear();
  Status empty = withGeneration(1);
  empty.Capabilities = std::vector<std::string>{};
  // Wraps a fixed answer as the status probe; an error can be passed as easily as a status.
  auto probe = [](base::Result<Status> s) { return [s](const base::Context&) { return s; }; };
  EXPECT_EQ(
      RequireStatusWatchCapability({}, probe(absent)).Message(),
      "this Guardian (guardian_version=unknown) has never declared a capabilities field, so whether it "
      "supports long polling cannot be determined; rather than degrade into a full-speed busy poll, --watch "
      "refuses to start. Upgrade Guardian and try again, or just run qv status without --watch");
  EXPECT_EQ(
      RequireStatusWatchCapability({}, probe(empty)).Message(),
      "the capabilities this Guardian (guardian_version=v<1>) declares do not include status_watch, so "
      "--watch "
      "is not supported; rather than degrade into a full-speed busy poll, the loop refuses to start. Upgrade "
      "Guardian and try again, or just run qv status without --watch");
  EXPECT_EQ(RequireStatusWatchCapability({}, probe(base::New("dial: refused"))).Message(),
            "the watch could not determine whether this Guardian supports long polling (probing /v1/status "
            "failed): dial: refused");
  // An error that tests false means success: the watch may start.
  EXPECT_FALSE(RequireStatusWatchCapability({}, probe(withGeneration(1))));
}

// From one failure on the pause is 2^(f-1) seconds: f=5 gives 16, and f=6 would give 32 but is
// held at 30. Zero failures, or a negative count, mean no pause.
TEST(StatusWatch, BackoffDoublesToThirty) {
  int want[] = {0, 1, 2, 4, 8, 16, 30, 30, 30, 30, 30, 30};
  for (int f = 0; f < 12; ++f) EXPECT_EQ(WatchBackoff(f), std::chrono::seconds(want[f])) << f;
  EXPECT_EQ(WatchBackoff(-3), base::Duration::zero());
}

// Three drops, a success, a repeat and a change; the script's end cancels the watch.
void runScript(bool json, std::string& out, std::string& err, std::vector<int>& pauses,
               std::vector<uint64_t>& asked) {
  // The order is what is tested: three failures build the count up, the first status resets it,
  // the repeat of 4 must print nothing and 5 must print again.
  std::deque<base::Result<Status>> answers = {base::New("drop 1"), base::New("drop 2"), base::New("drop 3"),
                                              withGeneration(4),   withGeneration(4),   withGeneration(5)};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::ostringstream o, e;
  auto status = [](const base::Context&) -> base::Result<Status> { return withGeneration(1); };
  auto watch = [&](const base::Context&, uint64_t g) -> base::Result<Status> {
    asked.push_back(g);
    // The seventh request finds the script empty and cancels the context. Without this the loop
    // would go on asking, and "gone" must not be reported as a fourth drop.
    if (answers.empty()) {
      cancel({});
      return base::New("gone");
    }
    auto a = answers.front();
    answers.pop_front();
    return a;
  };
  // Records the failure count it is given and returns no pause, so the test sees the sequence
  // without waiting.
  auto backoff = [&](int failures) {
    pauses.push_back(failures);
    return base::Duration::zero();
  };
  // An error that tests false is expected: ending by cancellation is a normal end.
  EXPECT_FALSE(StatusWatchLoopWith(ctx, o, e, json, status, watch, backoff, 1ms));
  out = o.str();
  err = e.str();
}

TEST(StatusWatch, DropsAreCountedAndTheCountStartsAgain) {
  std::string out, err;
  std::vector<int> pauses;
  std::vector<uint64_t> asked;
  runScript(false, out, err, pauses, asked);
  // One entry for each request, taken before it is sent: 0 to 3 while the drops add up, then 0
  // after the first status. The last 0 belongs to the request that cancels.
  EXPECT_EQ(pauses, (std::vector<int>{0, 1, 2, 3, 0, 0, 0}));
  // Drops leave the generation at 0, and each status moves it to its own value. The generation 1
  // of the capability probe is not used as a starting point.
  EXPECT_EQ(asked, (std::vector<uint64_t>{0, 0, 0, 0, 4, 4, 5}));
  EXPECT_EQ(err, "");
  std::istringstream lines(out);
  std::string l;
  std::vector<std::string> got;
  while (std::getline(lines, l)) got.push_back(l);
  // Three drops plus generations 4 and 5 make five lines; the second 4 adds none.
  ASSERT_EQ(got.size(), 5u) << out;
  EXPECT_EQ(got[0], "the watch dropped (attempt 1): drop 1");
  EXPECT_EQ(got[2], "the watch dropped (attempt 3): drop 3");
  EXPECT_TRUE(std::regex_search(
      got[3],
      std::regex(
          R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\] generation=4 protection=protected desired=on$)")))
      << got[3];
  EXPECT_NE(got[4].find("generation=5"), std::string::npos);
}

TEST(StatusWatch, JSONModeKeepsTheStreamOneDocumentPerLine) {
  std::string out, err;
  std::vector<int> pauses;
  std::vector<uint64_t> asked;
  runScript(true, out, err, pauses, asked);
  // In JSON mode the drop notices go to the error stream, so a program reading the output meets
  // only documents.
  EXPECT_EQ(err,
            "the watch dropped (attempt 1): drop 1\nthe watch dropped (attempt 2): drop 2\nthe watch dropped "
            "(attempt 3): drop 3\n");
  std::istringstream lines(out);
  std::string l;
  int n = 0;
  while (std::getline(lines, l)) {
    auto j = base::ParseJson(l);
    // Each line has to parse by itself, which also catches a document spread over several lines.
    ASSERT_TRUE(j.ok()) << l;
    EXPECT_EQ((*j)["guardian_version"], "v<1>");  // written as it is, not \u003c
    ++n;
  }
  // Generations 4 and 5 give one document each; the repeated 4 is skipped as in text mode.
  EXPECT_EQ(n, 2);
  // Looks at the raw text, because a parsed value would be the same whether the brackets were
  // escaped or not.
  EXPECT_NE(out.find("\"v<1>\""), std::string::npos);
}

}  // namespace
}  // namespace qv::cli
