#include "cli/cli/migration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>

namespace qv::cli {
namespace {

using namespace std::chrono_literals;
using guardianapi::Status;

TEST(Migration, OneLineFoldsWhiteSpace) {
  EXPECT_EQ(OneLine(base::New("  first line\n\t  second\r\n   third  ")), "first line second third");
  EXPECT_EQ(OneLine({}), "no reason given");
}

TEST(Migration, VerdictLines) {
  base::Error cause = base::New("start failed:\n   socket silent");
  struct Case {
    std::string verdict;
    base::Error err;
    std::vector<std::string> lines;
    bool ok;
  } cases[] = {
      {"running",
       {},
       {"✓ The qv service now runs the qv Guardian, and it is up. Protection is as it was; qv status shows "
        "it."},
       true},
      {"at_next_start",
       {},
       {"✓ The qv service now runs the qv Guardian (it manages the core and recovers it on its own).",
        "  Protection keeps running untouched; the Guardian takes over the next time the service starts (a "
        "reboot, or "
        "qv down then qv up)."},
       true},
      {"rolled_back",
       cause,
       {"! Could not switch the qv service to the Guardian, so it was put back exactly as it was: start "
        "failed: socket "
        "silent",
        "  Full log: C:\\ProgramData\\qv\\qv-guard.err.log"},
       false},
      {"unrecognized",
       {},
       {"! Left the qv service as it was: its definition is not one qv wrote. Re-run qv setup <client-link> "
        "to switch "
        "it to the Guardian."},
       false},
      {"preflight_failed",
       cause,
       {"! Left the qv service as it was: the Guardian would not start with this configuration (start "
        "failed: socket "
        "silent)."},
       false},
      {"not_needed", cause, {"! Could not read the qv service: start failed: socket silent"}, false},
      {"not_needed", {}, {}, false},
  };
  for (const auto& c : cases) {
    auto [lines, ok] = ServiceMigrationReport(c.verdict, c.err);
    EXPECT_EQ(lines, c.lines) << c.verdict;
    EXPECT_EQ(ok, c.ok) << c.verdict;
  }
}

Status guardian(const std::string& version, const std::string& desired, const std::string& protection,
                const std::string& core) {
  Status s;
  s.GuardianVersion = version;
  s.Desired = desired;
  s.ProtectionState = protection;
  s.CoreVersion = core;
  return s;
}

// Answers in turn; the last one repeats.
GuardianStatusOp answers(std::vector<base::Result<Status>> list, int* reads = nullptr) {
  auto q = std::make_shared<std::deque<base::Result<Status>>>(list.begin(), list.end());
  return [q, reads](const base::Context&) {
    if (reads) ++*reads;
    auto a = q->front();
    if (q->size() > 1) q->pop_front();
    return a;
  };
}

TEST(RestartAfterUpdate, Verdicts) {
  auto ok = [] { return base::Error{}; };
  const std::string first =
      "  Restarting the qv Guardian on the new version. Protection stays on: the core is swapped behind the "
      "barrier "
      "(a second or two without internet, never in the clear).";

  auto failed = RestartGuardianAfterUpdateVerdict(
      {}, [] { return base::New("access\n denied"); }, answers({Status{}}), 1s, 10ms, "v2");
  EXPECT_EQ(failed.Verdict, 1);
  EXPECT_EQ(failed.Lines,
            (std::vector<std::string>{
                first,
                "! Could not restart the qv Guardian (access denied); it loads the new version the "
                "next time the qv service starts (Restart-Service qv (in an administrator "
                "PowerShell))."}));

  // The old Guardian keeps answering until the deadline.
  auto old = RestartGuardianAfterUpdateVerdict({}, ok, answers({guardian("v1", "on", "protected", "v1")}),
                                               150ms, 10ms, "v2");
  EXPECT_EQ(old.Verdict, 1);
  EXPECT_EQ(
      old.Lines.back(),
      "! The qv Guardian runs v1, but the core is not on it yet (protection: Protected, core v1). qv status "
      "shows where it stands; full log: C:\\ProgramData\\qv\\qv-guard.err.log");

  auto off = RestartGuardianAfterUpdateVerdict(
      {}, ok, answers({base::New("refused"), guardian("v2", "off", "needs_attention", "")}), 5s, 5ms, "v2");
  EXPECT_EQ(off.Verdict, 0);
  EXPECT_EQ(off.Lines.back(),
            "✓ The qv Guardian runs v2. Protection is off; qv up turns it on with the new version.");

  auto on = RestartGuardianAfterUpdateVerdict(
      {}, ok, answers({guardian("v2", "on", "protected", "v1"), guardian("v2", "on", "protected", "v2")}), 5s,
      5ms, "v2");
  EXPECT_EQ(on.Verdict, 0);
  EXPECT_EQ(on.Lines.back(), "✓ The qv Guardian and the core run v2; protection stayed on.");

  // needs_attention ends the wait at once; the tunnel is to blame through the error code.
  int reads = 0;
  Status attention = guardian("v2", "on", "needs_attention", "");
  attention.LastError = "tunnel_unhealthy_undetermined_local_dial";
  auto tunnel = RestartGuardianAfterUpdateVerdict({}, ok, answers({attention}, &reads), 30s, 5ms, "v2");
  EXPECT_EQ(reads, 1);  // asked every 5 ms for 30 s, a wait that went on would have asked again
  EXPECT_EQ(tunnel.Verdict, 2);
  EXPECT_EQ(tunnel.Lines.back(),
            "! The qv Guardian runs v2, but the core is not on it yet (protection: Repair Required, core "
            "unknown). qv "
            "status shows where it stands; full log: C:\\ProgramData\\qv\\qv-guard.err.log");

  Status sick = guardian("v2", "on", "blocked", "v2");
  sick.Core = guardianapi::CoreRuntime{};
  sick.Core->Reachable = true;
  EXPECT_EQ(RestartGuardianAfterUpdateVerdict({}, ok, answers({sick}), 60ms, 10ms, "v2").Verdict, 2);
  sick.Core->TunnelHealthy = true;
  EXPECT_EQ(RestartGuardianAfterUpdateVerdict({}, ok, answers({sick}), 60ms, 10ms, "v2").Verdict, 1);

  auto silent = RestartGuardianAfterUpdateVerdict({}, ok, answers({base::New("refused")}), 60ms, 10ms, "v2");
  EXPECT_EQ(silent.Verdict, 1);
  EXPECT_EQ(
      silent.Lines.back(),
      "! The qv Guardian did not answer after the restart. Full log: C:\\ProgramData\\qv\\qv-guard.err.log");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel({});
  auto stopped = RestartGuardianAfterUpdateVerdict(ctx, ok, answers({base::New("refused")}), 5s, 10ms, "v2");
  EXPECT_EQ(stopped.Verdict, 1);
  EXPECT_EQ(stopped.Lines.back(), "! Stopped waiting for the qv Guardian: context canceled");
}

}  // namespace
}  // namespace qv::cli
