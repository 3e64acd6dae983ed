#include "cli/cli/update_cmd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/atomic_file.h"
#include "guardian/autoupdater/autoupdater.h"
#include "install/autoupdate/autoupdate.h"
#include "platform/paths/paths.h"

namespace qv::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The updater over a fake machine: the executable is a file, the Guardian a status that the
// restarts change, the release a fixed answer.
struct Machine {
  fs::path dir = fs::temp_directory_path() / ("qv-updater-" + std::to_string(::getpid()));
  std::string running = "v1.0.0";  // what the Guardian reports
  std::string willRun;             // what a restart brings up ("" = the executable's version)
  bool tunnelDown = false;  // while the new version runs
  int restarts = 0;
  std::string out;
  AutoRunDeps d;

  explicit Machine(const std::string& own = "v1.0.0") {
    fs::remove_all(dir);
    fs::create_directories(dir);
    d.StatePath = (dir / "auto-update.json").string();
    d.Now = [] { return *base::ParseRFC3339("2026-05-01T12:00:00Z"); };
    d.OwnVersion = own;
    d.OwnExecutable = (dir / "qv.exe").string();
    std::ofstream(d.OwnExecutable) << "exe v1.0.0";
    d.Fetch = [](const base::Context&, std::string& v, std::string& bytes) {
      v = "v1.0.1";
      bytes = "exe v1.0.1";
      return base::Error{};
    };
    d.ReadFile = [](const std::string& p) { return base::ReadFile(p); };
    d.Replace = [](const std::string& p, const std::string& b) { return base::WriteFileAtomic(p, b, 0755); };
    d.RollbackPath = d.OwnExecutable + ".rollback";
    d.Restart = [this] {
      restarts++;
      std::string onDisk = *base::ReadFile(d.OwnExecutable);
      running = willRun.empty() ? onDisk.substr(4) : willRun;
      return base::Error{};
    };
    d.Status = [this](const base::Context&) -> base::Result<guardianapi::Status> {
      guardianapi::Status s;
      s.GuardianVersion = running;
      s.Desired = "on";
      s.CoreVersion = running;
      bool down = tunnelDown && running == "v1.0.1";
      s.ProtectionState = down ? "needs_attention" : "protected";
      if (down) s.TunnelDown = guardianapi::TunnelDown{};
      return s;
    };
    d.GuardianServiceRuns = [] { return true; };
    d.HandOver = [](const base::Context&, const std::string&) {};
    d.RestartLimit = 50ms;
    d.RestartPoll = 10ms;
    d.Print = [this](const std::string& s) { out += s; };
  }
  ~Machine() { fs::remove_all(dir); }
  autoupdate::State State() { return *autoupdate::Load(d.StatePath); }
  std::string Exe() { return *base::ReadFile(d.OwnExecutable); }
};

TEST(Updater, InstallsAndCleansUp) {
  Machine m;
  ASSERT_FALSE(AutoUpdateRun(base::Context::Background(), m.d)) << m.out;
  EXPECT_EQ(m.Exe(), "exe v1.0.1");
  EXPECT_EQ(m.State().LastResult, "installed");
  EXPECT_FALSE(m.State().InFlightUpdate.has_value());
  EXPECT_FALSE(fs::exists(m.d.RollbackPath));
  EXPECT_NE(m.out.find("✅ Updated v1.0.0 → v1.0.1"), std::string::npos);
}

TEST(Updater, ANewVersionThatDoesNotComeUpIsRolledBack) {
  Machine m;
  m.willRun = "v1.0.0";  // the package holds the old program
  m.d.Restart = [&] {
    m.restarts++;
    m.running = "v1.0.0";
    return base::Error{};
  };
  base::Error e = AutoUpdateRun(base::Context::Background(), m.d);
  EXPECT_EQ(e.Message().rfind("v1.0.1 did not come up and was rolled back to v1.0.0: ", 0), 0u) << e.Message();
  EXPECT_NE(m.out.find("Putting v1.0.0 back: v1.0.1 did not come back up."), std::string::npos) << m.out;
  EXPECT_EQ(m.Exe(), "exe v1.0.0");
  auto st = m.State();
  EXPECT_EQ(st.LastResult, "rolled_back");
  EXPECT_EQ(st.FailedVersion, "v1.0.1");
  EXPECT_FALSE(fs::exists(m.d.RollbackPath));
  // The policy holds that version back from now on.
  auto [install, why, next] = autoupdate::Decide(m.d.Now() + 48h, true, {"v1.0.0", "v1.0.1", true, true}, st);
  EXPECT_FALSE(install);
  EXPECT_EQ(why, "v1.0.1 failed to start here before; waiting for a newer release");
}

TEST(Updater, ATunnelDownStartIsTriedAgainLater) {
  Machine m;
  m.tunnelDown = true;
  base::Error e = AutoUpdateRun(base::Context::Background(), m.d);
  EXPECT_NE(e.Message().find("started while the tunnel was down"), std::string::npos) << e.Message() << m.out;
  EXPECT_EQ(m.Exe(), "exe v1.0.0");
  EXPECT_EQ(m.State().LastResult, "failed");
  EXPECT_EQ(m.State().FailedVersion, "");
}

TEST(Updater, NothingToDo) {
  Machine busy;
  autoupdate::State s;
  s.InFlightUpdate = autoupdate::InFlight{};
  s.InFlightUpdate->From = "v1.0.0";
  s.InFlightUpdate->To = "v1.0.1";
  ASSERT_FALSE(autoupdate::Save(busy.d.StatePath, s));
  EXPECT_FALSE(AutoUpdateRun(base::Context::Background(), busy.d));
  EXPECT_EQ(busy.out, "An update to v1.0.1 is still being finished; not starting another.\n");
  EXPECT_EQ(busy.State(), s);

  Machine same("v1.0.1");
  EXPECT_FALSE(AutoUpdateRun(base::Context::Background(), same.d));
  EXPECT_EQ(same.out, "Already on v1.0.1, nothing to do.\n");
  EXPECT_FALSE(fs::exists(same.d.StatePath));
}

TEST(Updater, Resumptions) {
  auto inFlight = [](Machine& m, int resumes) {
    autoupdate::State s;
    s.InFlightUpdate = autoupdate::InFlight{.From = "v1.0.0", .To = "v1.0.1", .Rollback = m.d.RollbackPath,
                                            .Resumes = resumes};
    ASSERT_FALSE(autoupdate::Save(m.d.StatePath, s));
  };
  // The new program is in place and its Guardian already runs: no second restart.
  Machine swapped("v1.0.1");
  std::ofstream(swapped.d.OwnExecutable) << "exe v1.0.1";
  std::ofstream(swapped.d.RollbackPath) << "exe v1.0.0";
  swapped.running = "v1.0.1";
  inFlight(swapped, 1);
  EXPECT_FALSE(AutoUpdateResume(base::Context::Background(), swapped.d)) << swapped.out;
  EXPECT_EQ(swapped.restarts, 0);
  EXPECT_EQ(swapped.State().LastResult, "installed");
  EXPECT_NE(swapped.out.find("(attempt 1; this qv is v1.0.1)"), std::string::npos);

  // The old program stayed: recorded as failed, to be tried again.
  Machine stayed("v1.0.0");
  std::ofstream(stayed.d.RollbackPath) << "exe v1.0.0";
  inFlight(stayed, 2);
  EXPECT_FALSE(AutoUpdateResume(base::Context::Background(), stayed.d));
  EXPECT_EQ(stayed.State().LastDetail,
            "the update to v1.0.1 was interrupted before it finished; v1.0.0 stayed and it will be tried again later");
  EXPECT_FALSE(fs::exists(stayed.d.RollbackPath));

  // The copy is gone: the update cannot be finished, and the detail says where it was looked for.
  Machine lost("v1.0.1");
  inFlight(lost, 1);
  EXPECT_TRUE(AutoUpdateResume(base::Context::Background(), lost.d));
  EXPECT_EQ(lost.State().LastDetail.rfind("the update was interrupted and the copy of v1.0.0 at ", 0), 0u);

  Machine none;
  EXPECT_FALSE(AutoUpdateResume(base::Context::Background(), none.d));
  EXPECT_EQ(none.out, "No interrupted update to finish.\n");
}

// The copy of the previous program is recorded by its Windows path, and the Guardian that gives
// up on the update keeps that copy, whether the record is the updater's own or an older one
// that names the local path.
TEST(Updater, AnAbandonedUpdateKeepsTheCopyTheRecordNames) {
  Machine m;
  ASSERT_EQ(setenv("QV_PLATFORM_ROOT", m.dir.c_str(), 1), 0);
  const std::string exe = platform::MapWindowsPath("C:\\Program Files\\qv\\qv.exe");
  fs::create_directories(fs::path(exe).parent_path());
  std::ofstream(exe) << "exe v1.0.0";
  m.d.OwnExecutable = exe;
  m.d.RollbackPath = exe + ".rollback";
  // The updater is cut off while the new version starts: its record is what stays behind.
  std::string written;
  m.d.Restart = [&] {
    written = *base::ReadFile(m.d.StatePath);
    return base::New("killed");
  };
  (void)AutoUpdateRun(base::Context::Background(), m.d);
  ASSERT_FALSE(written.empty()) << m.out;
  for (bool local : {false, true}) {
    SCOPED_TRACE(local ? "a record naming the local path" : "the updater's record");
    ASSERT_FALSE(base::WriteFileAtomic(m.d.StatePath, written, 0600));
    auto st = m.State();
    ASSERT_TRUE(st.InFlightUpdate.has_value());
    EXPECT_EQ(st.InFlightUpdate->Rollback, "C:\\Program Files\\qv\\qv.exe.rollback");
    if (local) st.InFlightUpdate->Rollback = exe + ".rollback";
    st.InFlightUpdate->Resumes = 3;
    st.InFlightUpdate->Pid = 0;
    st.InFlightUpdate->At = m.d.Now() - 1h;
    ASSERT_FALSE(autoupdate::Save(m.d.StatePath, st));
    std::ofstream(exe + ".rollback") << "exe v1.0.0";
    fs::remove(exe + ".rollback-v1.0.0");

    autoupdater::AutoUpdate guardian;
    guardian.StatePath = m.d.StatePath;
    guardian.Now = m.d.Now;
    guardian.Alive = [](int) { return false; };
    EXPECT_FALSE(guardian.FinishInterrupted());
    EXPECT_TRUE(fs::exists(exe + ".rollback-v1.0.0"));
    EXPECT_FALSE(fs::exists(exe + ".rollback"));
    EXPECT_EQ(
        m.State().LastDetail,
        "the update from v1.0.0 to v1.0.1 was interrupted 4 times, so qv stopped trying to finish it; the "
        "previous qv is kept at C:\\Program Files\\qv\\qv.exe.rollback-v1.0.0");
  }
  unsetenv("QV_PLATFORM_ROOT");
}

}  // namespace
}  // namespace qv::cli
