/*
 * Drives the scheduler through whole days without real waiting: the harness replaces clock, sleep,
 * check and start with counting fakes, while the state goes through a real file in a temporary
 * directory. A test prepares that file if it needs a history, calls RunFor, and then looks at the
 * recorded waits, the counters and the reloaded state.
 */
#include "guardian/autoupdater/autoupdater.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/atomic_file.h"
#include "install/autoupdate/autoupdate.h"

namespace qv::autoupdater {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A scheduler on a fake clock: every wait moves the clock on; the run ends after `waits` waits.
struct Harness {
  // The name depends only on the process, so harnesses in one test share the directory, and
  // constructing one wipes the files of the one before. Check a harness's state before creating
  // the next.
  fs::path dir = fs::temp_directory_path() / ("qv-autoupdater-" + std::to_string(::getpid()));
  base::Time now = *base::ParseRFC3339("2026-05-01T12:00:00Z");
  std::vector<base::Duration> waits;
  int checks = 0, starts = 0, resumes = 0;
  guardianapi::UpdateAvailability answer{"v0.5.22", "v0.5.23", true, true};
  bool enabled = true;
  AutoUpdate a;

  Harness() {
    fs::remove_all(dir);
    a.StatePath = (dir / "auto-update.json").string();
    a.Now = [this] { return now; };
    a.Alive = [](int) { return false; };
    a.Check = [this](const base::Context&) -> base::Result<guardianapi::UpdateAvailability> {
      checks++;
      return answer;
    };
    a.Enabled = [this] { return enabled; };
    a.Start = [this] {
      starts++;
      return base::Error{};
    };
    a.Resume = [this] {
      resumes++;
      return base::Error{};
    };
  }
  ~Harness() { fs::remove_all(dir); }
  void RunFor(size_t n) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    a.Sleep = [&, this](const base::Context&, base::Duration d) {
      waits.push_back(d);
      now += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
      // The nth wait returns false and Run ends there, so n waits leave room for at most n-1
      // checks. The list is not cleared between calls, so n counts the waits of the harness as a
      // whole.
      return waits.size() < n;
    };
    a.Run(ctx);
    cancel({});
  }
  autoupdate::State State() { return *autoupdate::Load(a.StatePath); }
};

TEST(AutoUpdater, ScheduleAndSoak) {
  Harness h;
  h.a.SetInterval(90s);
  h.RunFor(3);
  EXPECT_EQ(h.waits, (std::vector<base::Duration>{90s, 90s, 90s}));
  // The third wait ends the run before its check, which leaves two.
  EXPECT_EQ(h.checks, 2);
  EXPECT_EQ(h.starts, 0);  // seen less than a day ago
  EXPECT_EQ(h.State().Latest, "v0.5.23");

  // A day later it installs, and an hour's "started" keeps a second start away.
  Harness d;
  d.a.SetInterval(90s);
  autoupdate::State s;
  s.Latest = "v0.5.23";
  // 25 hours is past the one-day soak, so the first check may install.
  s.LatestSeenAt = d.now - 25h;
  ASSERT_FALSE(autoupdate::Save(d.a.StatePath, s));
  d.RunFor(3);
  // Two checks run, 90 seconds apart, and only the first one starts the updater.
  EXPECT_EQ(d.starts, 1);
  EXPECT_EQ(d.State().LastResult, "started");

  // Off: still checked, nothing started.
  Harness off;
  off.enabled = false;
  off.a.SetInterval(1h);
  ASSERT_FALSE(autoupdate::Save(off.a.StatePath, s));
  off.RunFor(2);
  EXPECT_EQ(off.checks, 1);
  EXPECT_EQ(off.starts, 0);
}

TEST(AutoUpdater, DefaultsWithJitter) {
  Harness h;
  // No interval is set, so Run falls back to its defaults: a first wait of 15 minutes, then 24h
  // plus or minus up to 1h.
  h.RunFor(2);
  ASSERT_EQ(h.waits.size(), 2u);
  EXPECT_EQ(h.waits[0], 15min);
  EXPECT_GE(h.waits[1], 23h);
  EXPECT_LT(h.waits[1], 25h);
}

TEST(AutoUpdater, StartFailureIsRecorded) {
  Harness h;
  h.a.SetInterval(1min);
  h.a.Start = [] { return base::New("no such file"); };
  autoupdate::State s;
  s.Latest = "v0.5.23";
  s.LatestSeenAt = h.now - 25h;
  ASSERT_FALSE(autoupdate::Save(h.a.StatePath, s));
  // One check runs between the two waits, so the failure comes from a single attempt to start.
  h.RunFor(2);
  EXPECT_EQ(h.State().LastResult, "failed");
  EXPECT_EQ(h.State().LastDetail, "could not start the update: no such file");
}

// A dead updater is resumed at once, looked at every minute, and given up on the fourth time.
TEST(AutoUpdater, InterruptedUpdates) {
  Harness h;
  // Keeps ordinary checks from starting anything; resuming does not consult Enabled.
  h.enabled = false;
  fs::create_directories(h.dir);
  std::string rollback = (h.dir / "qv.exe.rollback").string();
  std::ofstream(rollback) << "old";
  autoupdate::State s;
  // The Alive fake reports each process as dead, so this 31-minute-old record is taken as
  // interrupted on the first look.
  s.InFlightUpdate = autoupdate::InFlight{.From = "v0.5.22", .To = "v0.5.23", .Rollback = rollback, .Pid = 99999999,
                                          .At = h.now - 31min};
  ASSERT_FALSE(autoupdate::Save(h.a.StatePath, s));
  h.RunFor(12);
  EXPECT_EQ(h.resumes, 3);
  // The first check is due after 15 minutes; waits of 60s show that the pending update shortened
  // them.
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(h.waits[i], 60s);
  auto st = h.State();
  EXPECT_FALSE(st.InFlightUpdate.has_value());
  EXPECT_EQ(st.LastResult, "failed");
  // The original run and three resumes make the 4 in the text.
  EXPECT_EQ(st.LastDetail, "the update from v0.5.22 to v0.5.23 was interrupted 4 times, so qv stopped trying to "
                           "finish it; the previous qv is kept at " + rollback + "-v0.5.22");
  EXPECT_TRUE(fs::exists(rollback + "-v0.5.22"));
}

}  // namespace
}  // namespace qv::autoupdater
