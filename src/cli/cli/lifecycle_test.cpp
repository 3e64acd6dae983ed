// The lifecycle commands' own decisions, with each operation of their record replaced; the
// real Guardian and Core paths are exercised end to end by the tests of the executable.
#include "cli/cli/lifecycle.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/syserr.h"
#include "cli/cli/reconnect.h"
#include "guardian/guardianapi/client.h"
#include "support/run_program.h"

namespace qv::cli {
namespace {

using guardianapi::Status;
using namespace std::chrono_literals;

// Sets only the three fields the commands decide on; LastError and the versions keep their
// defaults, so a test that needs them fills them in afterwards.
Status st(const std::string& desired, const std::string& phase, const std::string& protection) {
  Status s;
  s.Desired = desired;
  s.Phase = phase;
  s.ProtectionState = protection;
  return s;
}

// A record whose every operation is noted in `calls`.
struct Fake {
  // The operations in the order they ran, so a test can compare the whole sequence. The queries
  // Privileged, GuardianInstalled and LegacyCoreLoaded leave no entry here.
  std::vector<std::string> calls;
  // Answers to Status, taken from the front. Once they run out Status returns an error, so a wait
  // that polls more often than planned ends instead of looping.
  std::deque<base::Result<Status>> polls;
  std::deque<base::Result<Status>> ups;  // answers to the first ups, then `up`
  base::Result<Status> up = st("on", "committed", "protected");
  base::Result<Status> down = st("off", "idle", "off");
  bool privileged = true, installed = true, socket = true;
  bool starts = false;  // the enable starts the service (else it was running already)
  // An error in place of a bool plays a query that failed, which is a different case from "no
  // older Core".
  base::Result<bool> legacy = false;
  // Left empty these mean success. intent1 answers the first write of the intent and intent2 each
  // later one, because the forced teardown writes it twice.
  base::Error enable, bootout, intent1, intent2;
  int intentWrites = 0;

  // Every lambda captures this and reads the fields when it is called. The Fake must therefore
  // outlive the record, and a test may still change its answers after the record is built, as
  // WaitForProtection does with polls.
  LifecycleDeps deps() {
    LifecycleDeps d;
    d.Privileged = [this] { return privileged; };
    d.GuardianInstalled = [this] { return installed; };
    d.WriteGuardianService = [this](const std::string& p) {
      calls.push_back("write " + p);
      return base::Error{};
    };
    d.EnableGuardian = [this](bool* started) {
      calls.push_back("enable");
      // An enable that fails reports false even when starts is set; callers may pass null when
      // they don't care.
      if (started) *started = starts && !enable;
      return enable;
    };
    d.WaitSocket = [this](const base::Context&) {
      calls.push_back("socket");
      return socket;
    };
    d.LegacyCoreLoaded = [this](const base::Context&) { return legacy; };
    d.BootoutLegacyCore = [this](const base::Context&) {
      calls.push_back("bootout-legacy");
      return base::Error{};
    };
    GuardianLifecycleClient c;
    c.Up = [this](const base::Context&) {
      calls.push_back("up");
      // Refusals queued in ups are used up first, then `up` answers for good: with two queued, the
      // third call is the first to get `up`.
      if (ups.empty()) return up;
      auto a = ups.front();
      ups.pop_front();
      return a;
    };
    c.Down = [this](const base::Context&) {
      calls.push_back("down");
      return down;
    };
    // A copy, so a down for an upgrade is also noted as "down". Migrate stays unset; calling it
    // would throw std::bad_function_call.
    c.DownForUpgrade = c.Down;
    c.Status = [this](const base::Context&) -> base::Result<Status> {
      calls.push_back("status");
      if (polls.empty()) return base::New("no more answers");
      auto a = polls.front();
      polls.pop_front();
      return a;
    };
    d.Client = c;
    // Short enough that tests with several polls don't slow the run.
    d.PollInterval = 1ms;
    d.ShutdownCore = [this](const base::Context&) {
      calls.push_back("shutdown-core");
      return base::Error{};
    };
    d.BootoutGuardian = [this](const base::Context&) {
      calls.push_back("bootout-guardian");
      return bootout;
    };
    d.StopOrphanedCore = [this](const base::Context&) {
      calls.push_back("stop-orphan");
      return base::Error{};
    };
    d.RecordDesiredOff = [this] {
      calls.push_back("intent-off");
      // The count is raised before the comparison, so call 1 returns intent1 and calls 2 and up
      // return intent2.
      return ++intentWrites == 1 ? intent1 : intent2;
    };
    d.ClearMaintenanceHold = [this] {
      calls.push_back("clear-hold");
      return base::Error{};
    };
    d.RemoveBarrier = [this] {
      calls.push_back("remove-barrier");
      return base::Error{};
    };
    d.RemoveCrashFloor = [this] { calls.push_back("remove-crash-floor"); };
    return d;
  }
};

class Lifecycle : public ::testing::Test {
 protected:
  testing::TempRoot root;
  // Both streams gather text over the whole test, so a test that runs several commands empties
  // them with str("") before it compares the full text again.
  std::ostringstream out, err;
  void SetUp() override { setenv("QV_PLATFORM_ROOT", root.path.c_str(), 1); }
  // The variable belongs to the whole process; left set, it would point later tests at a directory
  // that is gone.
  void TearDown() override { unsetenv("QV_PLATFORM_ROOT"); }
  void writeFile(const std::string& rel, const std::string& text) {
    // An ofstream creates the file but not its parent directories, and opening would fail
    // silently.
    std::filesystem::create_directories(std::filesystem::path(root.path + "/" + rel).parent_path());
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before a command reads it.
    std::ofstream(root.path + "/" + rel) << text;
  }
  // The up tests need this file: without it the command stops at "not configured yet".
  void configure() { writeFile("C/ProgramData/qv/config.yaml", "server: x\n"); }
  // Builds a fresh record and invocation per call, under a background context that sets no
  // deadline of its own.
  base::Error up(Fake& f) {
    Invocation inv(base::Context::Background(), out, err);
    return GuardianUpAction(inv, f.deps());
  }
  base::Error down(Fake& f) {
    Invocation inv(base::Context::Background(), out, err);
    return GuardianDownAction(inv, f.deps());
  }
};

TEST_F(Lifecycle, UpRefusesBeforeSetup) {
  Fake f;
  EXPECT_EQ(up(f).Message(), "not configured yet. First run: qv setup <client-link>");
  EXPECT_EQ(out.str(), "");
  // The refusal comes before any operation, so an up without a config leaves the service as it
  // was.
  EXPECT_TRUE(f.calls.empty());
}

TEST_F(Lifecycle, UpWithTheGuardianAlreadyThere) {
  configure();
  Fake f;
  // The lambda is called on the spot, to build a Status with two differing versions and assign it
  // as one value.
  f.up = [] {
    Status s = st("on", "committed", "protected");
    s.GuardianVersion = "v0.5.21";
    s.RuntimeVersion = "v0.5.22";
    return s;
  }();
  ASSERT_FALSE(up(f));
  EXPECT_EQ(f.calls, (std::vector<std::string>{"enable", "socket", "up"}));  // nothing written
  // No Core socket here: the short line instead of the summary.
  EXPECT_EQ(
      out.str(),
      "• Guardian taking over and starting qv protection\n✓ Guardian qv is now Protected\n✅ qv started.\n");
  // The mismatch is only a warning on err: the up has succeeded and its success lines went to out.
  EXPECT_EQ(
      err.str(),
      "! Guardian is still running the old version v0.5.21 (v0.5.22 is installed); the switch has not "
      "finished. Protection is working meanwhile. To finish it: qv app-install --app-source "
      "/Applications/Zu.zav (qv blocks all traffic for a few seconds while it switches, so the network drops "
      "but nothing leaves unprotected).\n");
  // No message when the versions agree, nor when the Guardian's version is empty and there is
  // nothing to compare.
  EXPECT_EQ(UpVersionMismatchMessage("v1", "v1"), "");
  EXPECT_EQ(UpVersionMismatchMessage("", "v1"), "");
}

TEST_F(Lifecycle, UpInstallsTheGuardianAndKeepsALegacyCoreRunning) {
  configure();
  Fake f;
  f.installed = false;
  f.legacy = true;
  ASSERT_FALSE(up(f));
  // The service is written, since none was installed, and then enabled. With an older Core kept
  // running, the command neither waits for the socket nor asks the Guardian for an up.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"write C:\\ProgramData\\qv\\config.yaml", "enable"}));
  EXPECT_NE(
      out.str().find("✓ Guardian qv is already on\nProtection is on, provided by the service as it was"),
      std::string::npos);

  Fake bad;
  // A query that fails must not pass for "no older Core": the up ends with the error, prefixed by
  // the step it came from.
  bad.legacy = base::New("access denied");
  EXPECT_EQ(up(bad).Message(), "inspect legacy Core: access denied");
  Fake off;
  off.enable = base::New("连接服务管理器(需管理员): Access is denied.");
  EXPECT_EQ(up(off).Message(), "bootstrap Guardian: 连接服务管理器(需管理员): Access is denied.");
}

// A service this up has just started refuses the up until its first startup recovery has
// taken hold; the up waits that out, and only that: a Guardian that was running already, or
// whose first recovery has ended in a failure it published, is refused at once, as is every
// other refusal.
TEST_F(Lifecycle, UpWaitsOnlyForTheFirstRecoveryOfAGuardianItStarted) {
  configure();
  // Builds an HTTP 500 refusal whose code is the only part that varies, since the code decides
  // whether the up waits or gives in.
  auto refusal = [](const std::string& code) {
    return base::Result<Status>(base::MakeError<guardianapi::HTTPError>(
        "refused", 500, guardianapi::FailureBody{"guardian startup recovery incomplete", code, "", ""}));
  };
  const auto locked = refusal("recovery_incomplete");
  // The Guardian before its recovery has taken hold: nothing wanted, nothing failed. Such a status
  // tells the up to go on waiting.
  const Status fresh = st("off", "idle", "off");
  Status failed = st("on", "needs_attention", "needs_attention");
  // The published failure. Together with needs_attention it marks the recovery as ended, so more
  // waiting would gain nothing.
  failed.LastError = "desired_state_read_failed";
  struct Case {
    const char* name;
    bool starts;
    std::deque<base::Result<Status>> ups, polls;
    int wantUps;
    // Traced for the first row: up is refused, the poll shows fresh, up is refused again, the poll
    // shows fresh, and the third up gets the default answer, so wantUps is 3. In the third row the
    // second poll shows the failure, so it stops at 2. The wait line is expected only where a poll
    // after a refusal showed that waiting makes sense; a failed or unreadable first status prints
    // none.
    bool wantUp, wantWaitLine;
  } cases[] = {
      {"started, recovery not yet under way", true, {locked, locked}, {fresh, fresh}, 3, true, true},
      {"started, first recovery failed", true, {locked}, {failed}, 1, false, false},
      {"started, failed while waited for", true, {locked, locked}, {fresh, failed}, 2, false, true},
      {"started, status unreadable", true, {locked}, {}, 1, false, false},
      {"running already", false, {locked}, {fresh}, 1, false, false},
      {"started, another refusal", true, {refusal("guardian_busy")}, {fresh}, 1, false, false},
  };
  for (auto& c : cases) {
    // Emptied for each case, or the wait line of an earlier case would satisfy the search below.
    out.str("");
    Fake f;
    f.starts = c.starts;
    f.ups = c.ups;
    f.polls = c.polls;
    base::Error e = up(f);
    EXPECT_EQ(!e, c.wantUp) << c.name << ": " << e.Message();
    if (!c.wantUp) {
      // The caller sees the Guardian's own refusal, even where the wait ended on an unreadable
      // status or on desired_state_read_failed.
      EXPECT_EQ(e.Message(), "refused") << c.name;
    }
    EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "up"), c.wantUps) << c.name;
    EXPECT_EQ(out.str().find("• Guardian waiting for its startup recovery to finish\n") != std::string::npos,
              c.wantWaitLine)
        << c.name << ": " << out.str();
    if (c.wantUp) {
      // The success line follows the wait line directly, with nothing printed between them.
      EXPECT_NE(out.str().find("waiting for its startup recovery to finish\n✓ Guardian qv is now Protected"),
                std::string::npos)
          << c.name << ": " << out.str();
    }
  }
}

TEST_F(Lifecycle, UpWithASilentSocketShowsTheGuardianLog) {
  configure();
  std::string log;
  for (int i = 1; i <= 12; ++i) log += "line " + std::to_string(i) + "\n";
  writeFile("C/ProgramData/qv/qv-guard.err.log", log);
  Fake f;
  f.socket = false;
  auto e = up(f);
  EXPECT_EQ(
      e.Message(),
      "the Guardian service did not start (socket C:\\ProgramData\\qv\\guardian.sock never became ready). "
      "Recent guardian log:\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10\nline 11\nline "
      "12\nTo dig in: Get-Service qv; Get-Content -Tail 50 C:\\ProgramData\\qv\\qv-guard.err.log (in an "
      "administrator PowerShell); full log at C:\\ProgramData\\qv\\qv-guard.err.log");
  // With no socket to talk to, the Guardian is not asked for an up at all.
  EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "up"), 0);
}

TEST_F(Lifecycle, WaitForProtection) {
  Fake f;
  f.deps();
  auto d = f.deps();
  // needs_attention in the up answer itself: no poll.
  auto attention = st("on", "needs_attention", "needs_attention");
  // The reason in the error text is taken from LastError.
  attention.LastError = "core_tunnel_unreachable";
  auto r = WaitGuardianProtected({}, *d.Client, 1ms, attention, out);
  EXPECT_EQ(r.error().Message(), "Guardian protection needs attention: core_tunnel_unreachable");
  EXPECT_TRUE(f.calls.empty());

  // Starting and blocked last; each change of phase is shown.
  f.polls = {st("on", "activating", "starting"), st("on", "activating", "blocked"),
             st("on", "activating", "blocked"), st("on", "committed", "protected")};
  // The first poll equals the status passed in and prints nothing, the second turns to blocked and
  // prints the one line, the third repeats it silently, and the fourth is protected and ends the
  // wait without a line of its own.
  auto ok = WaitGuardianProtected({}, *d.Client, 1ms, st("on", "activating", "starting"), out);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(out.str(), "• Guardian protection blocked (phase activating)\n");

  // Another client turns protection off meanwhile: the wait ends with a sentence.
  for (auto turnedOff : {st("off", "activating", "starting"), st("on", "idle", "off")}) {
    // Either sign is enough: desired is off while the phase still says activating, or desired is
    // still on but the Guardian is idle with protection off. The first poll is an ordinary one, so
    // the change arrives in the middle of the wait.
    f.polls = {st("on", "activating", "starting"), turnedOff};
    auto gone = WaitGuardianProtected({}, *d.Client, 1ms, st("on", "activating", "starting"), out);
    ASSERT_FALSE(gone.ok());
    // rfind with position 0 tests for a prefix; the detail after the parenthesis is left open.
    EXPECT_EQ(gone.error().Message().rfind("protection was turned off while qv up was waiting for it (", 0),
              0u)
        << gone.error().Message();
  }
  // One failed poll ends the wait with that error; it isn't retried.
  f.polls = {base::Result<Status>(base::New("dial: refused"))};
  EXPECT_EQ(
      WaitGuardianProtected({}, *d.Client, 1ms, st("on", "activating", "starting"), out).error().Message(),
      "dial: refused");
}

TEST_F(Lifecycle, AdministratorDown) {
  {
    Fake f;
    ASSERT_FALSE(down(f));
    // The ordinary path: the Guardian does the stopping itself, and only the crash floor is
    // removed afterwards.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"socket", "down", "remove-crash-floor"}));
    EXPECT_EQ(out.str(),
              "• Guardian stopping qv protection and restoring the network\n✓ Guardian qv stopped, network "
              "restored\n✅ Protection is off. It stays off after a reboot; qv up turns it back on.\n");
    EXPECT_EQ(err.str(), "");
  }
  {
    Fake f;
    f.socket = false;
    out.str("");
    ASSERT_FALSE(down(f));
    // A silent socket skips "down" and goes straight to the forced steps. The intent is recorded
    // before anything is stopped and again near the end, and the barrier is removed only after the
    // Core, the Guardian and an orphaned Core have had their turn.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"socket", "intent-off", "clear-hold", "shutdown-core",
                                                 "bootout-guardian", "stop-orphan", "remove-barrier",
                                                 "intent-off", "remove-crash-floor"}));
    EXPECT_NE(out.str().find("✓ Guardian qv was force-stopped\nDone: recorded the intent to stop"),
              std::string::npos);
    EXPECT_EQ(err.str(), "⚠️  Guardian did not respond, so the forced teardown was used instead.\n");
  }
  {
    // A Guardian that turned the connection away is running: no forced teardown, its sentence.
    Fake f;
    guardianapi::FailureBody busy;
    busy.Code = "connections_busy";
    busy.Error = "the Guardian is busy: try again";
    // The type matters: an HTTPError proves that a Guardian answered, while a plain error, as in
    // the next case, leads to the forced teardown.
    f.down = base::Result<Status>(base::MakeError<guardianapi::HTTPError>(busy.Error, 503, busy));
    auto e = down(f);
    EXPECT_EQ(e.Message(), "the Guardian is busy: try again");
    EXPECT_EQ(f.calls, (std::vector<std::string>{"socket", "down", "remove-crash-floor"}));
  }
  {
    Fake f;
    // The Guardian was reached but its stop failed, so an administrator's down goes on to force it
    // and quotes this error in the warning.
    f.down = base::Result<Status>(base::New("stop core: timed out"));
    f.intent1 = base::New("disk full");  // the second write makes up for it
    err.str("");
    ASSERT_FALSE(down(f));
    EXPECT_EQ(err.str(),
              "⚠️  Guardian's clean shutdown failed (stop core: timed out), so the forced teardown was "
              "used instead.\n");
  }
  {
    Fake f;
    f.socket = false;
    f.intent1 = base::New("disk full");
    f.intent2 = base::New("still full");
    auto e = down(f);
    // Both failed writes are reported, the first with what it means for the next boot. One later
    // success would have dropped them, as in the case before.
    EXPECT_EQ(e.Message(),
              "the forced stop did not finish every step:\nrecording the intent to stop (protection may "
              "still start "
              "itself on the next boot): disk full\nstill full\nNext: qv uninstall(要在管理员 PowerShell "
              "里跑) (stops "
              "every service and restores the network, keeping C:\\ProgramData\\qv\\config.yaml).");
    // Failed steps don't cut the teardown short: the last operation still runs.
    EXPECT_EQ(f.calls.back(), "remove-crash-floor");
  }
  {
    Fake f;
    f.legacy = true;
    err.str("");
    ASSERT_FALSE(down(f));
    // An older Core forces the teardown even though the socket answers, and it is unloaded second
    // in the order.
    EXPECT_EQ(f.calls[1], "bootout-legacy");
    EXPECT_EQ(err.str(),
              "⚠️  An older Core outside Guardian's control may be running, so the forced teardown was "
              "used instead "
              "(it is the only path that can stop it).\n");
  }
  {
    Fake f;
    // The down call succeeds, yet the status it returns still says protected. The command then
    // returns no error but reports the stop as unconfirmed, with the protection state in
    // parentheses.
    f.down = st("on", "committed", "protected");
    out.str("");
    err.str("");
    ASSERT_FALSE(down(f));
    EXPECT_NE(
        out.str().find("✓ Guardian the stop ran, but could not be confirmed\nThe teardown steps all ran"),
        std::string::npos);
    EXPECT_EQ(err.str(), "⚠️  Guardian could not confirm that protection is off (protected).\n");
  }
}

// Without administrator rights the command may ask the Guardian but never force: wherever an
// administrator's down would go on to the teardown, it ends with a sentence telling the user how
// to run it.
TEST_F(Lifecycle, OwnerDown) {
  Fake silent;
  silent.privileged = false;
  silent.socket = false;
  EXPECT_EQ(down(silent).Message(),
            "the qv Guardian is not answering; forcing protection off needs administrator rights: run qv "
            "down in an "
            "administrator PowerShell");
  // Removing the crash floor is left to an administrator's down as well.
  EXPECT_EQ(std::count(silent.calls.begin(), silent.calls.end(), "remove-crash-floor"), 0);

  Fake refused;
  refused.privileged = false;
  // The code requires_menu_or_root selects a sentence of its own, in place of the server's "only
  // root".
  refused.down = base::Result<Status>(base::MakeError<guardianapi::HTTPError>(
      "only root", 403, guardianapi::FailureBody{"only root", "requires_menu_or_root", "", ""}));
  EXPECT_EQ(
      down(refused).Message(),
      "this version of the qv Guardian only lets an administrator turn protection off: run qv down in an "
      "administrator PowerShell");

  Fake failed;
  failed.privileged = false;
  // The same error that makes an administrator's down force the teardown.
  failed.down = base::Result<Status>(base::New("stop core: timed out"));
  EXPECT_EQ(
      down(failed).Message(),
      "the qv Guardian could not turn protection off cleanly (stop core: timed out); forcing protection off "
      "needs administrator rights: run qv down in an administrator PowerShell");
  EXPECT_EQ(failed.calls, (std::vector<std::string>{"socket", "down"}));  // nothing forced
}

TEST_F(Lifecycle, WaitSocketDialsARealSocket) {
  std::string path = root.path + "/g.sock";
  // Nothing exists at the path yet, so every dial fails until the 50 ms are over.
  EXPECT_FALSE(WaitGuardianSocket({}, path, 50ms, 10ms));
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sa is zeroed and one byte is held back, so the path stays terminated even if strncpy fills the
  // rest.
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  // No accept is needed: the kernel completes a connection to a listening socket while its backlog
  // of 4 has room.
  EXPECT_TRUE(WaitGuardianSocket({}, path, 10s, 200ms));
  // With no time to wait at all, the answer rests on a first dial made before any wait.
  EXPECT_TRUE(WaitGuardianSocket({}, path, 0s, 200ms));
  ::close(fd);
}

TEST_F(Lifecycle, ReconnectJSONIsTheFixedRecord) {
  ReconnectDependencies d;
  d.Out = &out;
  d.CoreReconnect = [](const base::Context&) { return base::Error{}; };
  // The second argument selects the JSON record, which replaces the progress lines instead of
  // joining them.
  ASSERT_FALSE(ReconnectWithDependencies({}, true, d));
  EXPECT_EQ(out.str(),
            "{\n  \"state\": \"succeeded\",\n  \"stage\": \"legacy_core\",\n  \"reason\": \"manual\",\n  "
            "\"attempt\": 1\n}\n");
  out.str("");
  ASSERT_FALSE(ReconnectWithDependencies({}, false, d));
  EXPECT_EQ(out.str(), "• Protection  Reconnecting\n✓ Protection  Reconnected\n");
  // An unset operation is reported as an error; calling the empty function would throw.
  d.CoreReconnect = nullptr;
  EXPECT_EQ(ReconnectWithDependencies({}, false, d).Message(), "Guardian recovery client unavailable");
}

// No Core on its socket: nothing to reconnect, said as such rather than as the socket's error.
TEST_F(Lifecycle, ReconnectWithNoCoreSaysQvIsNotRunning) {
  testing::TempRoot dir;
  const std::string sentence =
      "qv is not running (no Core answers on its control socket), so there is nothing to reconnect; turn "
      "protection on with qv up";
  EXPECT_EQ(CoreReconnectControl({}, dir.path + "/qv.sock").Message(), sentence);  // no socket file
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (dir.path + "/stale.sock").c_str());
  // Binding creates the socket file and closing the descriptor doesn't remove it. A dial then
  // finds the file but is refused, a different error from the missing file above, and both must
  // give the same sentence.
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(l);  // a socket file nobody listens on
  EXPECT_EQ(CoreReconnectControl({}, dir.path + "/stale.sock").Message(), sentence);
}

TEST_F(Lifecycle, UninstallRunsEveryStepAndReportsEachFailure) {
  std::vector<std::string> calls;
  UninstallDependencies d;
  d.Privileged = [] { return false; };
  // Makes an operation that notes its name and returns a chosen error. The generic parameter pack
  // lets one lambda fit operations with different signatures; name and error are copied because
  // the lambda outlives this call.
  auto note = [&](std::string n, base::Error e = {}) {
    return [&calls, n, e](auto&&...) {
      calls.push_back(n);
      return e;
    };
  };
  // ENOENT here doesn't count as a failure: the error text below mentions only the service and the
  // barrier.
  d.RecordDesiredOff = note("intent", base::ErrnoError(ENOENT, "open", "x"));
  d.ShutdownCore = note("core");
  d.RemoveService = note("service", base::New("删除服务: busy"));
  d.StopOrphanedCore = note("orphan");
  d.RemoveBarrier = note("barrier", base::New("engine closed"));
  d.RemoveCrashFloor = [&] { calls.push_back("floor"); };
  EXPECT_EQ(UninstallServiceAction({}, out, d).Message(),
            "uninstalling needs administrator rights: qv uninstall(要在管理员 PowerShell 里跑)");
  // The check for rights comes first, so a refused uninstall has changed and printed nothing.
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(out.str(), "");

  d.Privileged = [] { return true; };
  auto e = UninstallServiceAction({}, out, d);
  // The service step fails, yet the orphan, barrier and floor steps still follow it.
  EXPECT_EQ(calls, (std::vector<std::string>{"intent", "core", "service", "orphan", "barrier", "floor"}));
  EXPECT_EQ(e.Message(),
            "removing the Guardian service: 删除服务: busy\nremoving the barrier: engine closed");
  // Each failure is printed as a warning and also returned, joined by a newline. The closing list
  // of what was kept is printed even after failures.
  EXPECT_EQ(out.str(),
            "! removing the Guardian service: 删除服务: busy\n! removing the barrier: engine closed\nthe qv "
            "service has "
            "been uninstalled. Kept (delete by hand if you want the configuration data gone as well):\n  "
            "C:\\ProgramData\\qv\n  C:\\ProgramData\\qv\\state\n  C:\\Program Files\\qv\\qv.exe\n");
}

}  // namespace
}  // namespace qv::cli
