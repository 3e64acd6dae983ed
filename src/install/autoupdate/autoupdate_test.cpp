#include "install/autoupdate/autoupdate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/atomic_file.h"
#include "base/duration.h"

namespace qv::autoupdate {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const base::Time kNow = *base::ParseRFC3339("2026-05-01T12:00:00Z");

TEST(AutoUpdatePolicy, Decide) {
  Check newer{"v0.5.22", "v0.5.23", true, true};
  State soaked;
  soaked.Latest = "v0.5.23";
  soaked.LatestSeenAt = kNow - 25h;
  struct Case {
    const char* name;
    bool enabled;
    Check check;
    std::function<void(State&)> prep;
    bool install;
    std::string why;
  } cases[] = {
      {"off", false, newer, {}, false, "auto-update is off"},
      {"unverified", true, {"v0.5.22", "v0.5.23", true, false}, {}, false, "the release could not be verified"},
      {"equal", true, {"v0.5.22", "v0.5.22", false, true}, {}, false, "already up to date"},
      {"dev build", true, {"dev", "v0.5.23", true, true}, {}, false,
       "current build dev is not an official release; run qv update manually"},
      {"in flight", true, newer, [](State& s) {
         s.InFlightUpdate = InFlight{};
         s.InFlightUpdate->To = "v9.9.9";
       }, false,
       "an interrupted update to v9.9.9 is being finished first"},
      {"failed before", true, newer, [](State& s) { s.FailedVersion = "v0.5.23"; }, false,
       "v0.5.23 failed to start here before; waiting for a newer release"},
      {"fresh", true, newer, [](State& s) { s.LatestSeenAt = kNow - 23h; }, false,
       "v0.5.23 has been the latest for less than a day"},
      {"running", true, newer,
       [](State& s) {
         s.LastResult = "started";
         s.LastVersion = "v0.5.23";
         s.LastAt = kNow - 59min;
       },
       false, "an update to v0.5.23 is already running"},
      {"started an hour ago", true, newer,
       [](State& s) {
         s.LastResult = "started";
         s.LastVersion = "v0.5.23";
         s.LastAt = kNow - 1h;
         s.LastDetail = "old";
       },
       true, "installing v0.5.23"},
  };
  for (const auto& c : cases) {
    State s = soaked;
    if (c.prep) c.prep(s);
    auto [install, why, next] = Decide(kNow, c.enabled, c.check, s);
    EXPECT_EQ(install, c.install) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
    if (install) {
      EXPECT_EQ(next.LastResult, "started");
      EXPECT_EQ(next.LastAt, kNow);
      EXPECT_EQ(next.LastDetail, "");
    }
  }
  // A new release is recorded even while off, and starts its day then.
  auto [install, why, next] = Decide(kNow, false, {"v0.5.22", "v0.5.24", true, true}, soaked);
  EXPECT_EQ(next.Latest, "v0.5.24");
  EXPECT_EQ(next.LatestSeenAt, kNow);
  auto [again, why2, later] = Decide(kNow + 24h, true, {"v0.5.22", "v0.5.24", true, true}, next);
  EXPECT_TRUE(again) << why2;
}

TEST(AutoUpdatePolicy, ReleaseVersions) {
  for (const char* v : {"v0.5.22", "v0.0.0", "v10.20.30"}) EXPECT_TRUE(IsReleaseVersion(v)) << v;
  for (const char* v : {"v0.5", "0.5.22", "v0.05.22", "v0.5.22-rc1", "dev", "v0.5.22.1", "v.5.22", ""})
    EXPECT_FALSE(IsReleaseVersion(v)) << v;
}

TEST(AutoUpdatePolicy, Interrupted) {
  auto alive = [](int pid) { return pid == 42; };
  auto with = [](int pid, base::Duration ago, int resumes) {
    State s;
    s.InFlightUpdate = InFlight{.From = "v1.0.0", .To = "v1.0.1", .Rollback = "/x", .Pid = pid, .At = kNow - ago,
                                .Resumes = resumes};
    return s;
  };
  EXPECT_EQ(Interrupted(kNow, alive, State{}), Interrupt::None);
  EXPECT_EQ(Interrupted(kNow, alive, with(0, 1min, 0)), Interrupt::Running);
  EXPECT_EQ(Interrupted(kNow, alive, with(0, 3min, 0)), Interrupt::Resume);
  EXPECT_EQ(Interrupted(kNow, alive, with(42, 29min, 3)), Interrupt::Running);
  EXPECT_EQ(Interrupted(kNow, alive, with(42, 31min, 0)), Interrupt::Resume);
  EXPECT_EQ(Interrupted(kNow, alive, with(43, 1min, 2)), Interrupt::Resume);
  EXPECT_EQ(Interrupted(kNow, alive, with(43, 1min, 3)), Interrupt::GiveUp);
  EXPECT_TRUE(ProcessAlive(::getpid()));
  EXPECT_FALSE(ProcessAlive(0));
  EXPECT_FALSE(ProcessAlive(-1));
}

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-autoupdate-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    path_ = (dir_ / "state" / "auto-update.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string path_;
};

TEST_F(StateFileTest, FormatAndRoundTrip) {
  EXPECT_EQ(*Load(path_), State{});
  ASSERT_FALSE(Save(path_, State{}));
  EXPECT_EQ(*base::ReadFile(path_),
            "{\n  \"latest_seen_at\": \"0001-01-01T00:00:00Z\",\n  \"last_at\": \"0001-01-01T00:00:00Z\"\n}\n");
  EXPECT_EQ(fs::status(dir_ / "state").permissions() & fs::perms::all, fs::perms::owner_all);
  State s;
  s.Latest = "v0.5.23";
  s.LatestSeenAt = kNow + 123456789ns;
  s.LastResult = "started";
  s.InFlightUpdate = InFlight{.From = "v0.5.22", .To = "v0.5.23", .Rollback = "/r", .Pid = 7, .At = kNow};
  ASSERT_FALSE(Save(path_, s));
  EXPECT_EQ(*Load(path_), s);
  std::string text = *base::ReadFile(path_);
  EXPECT_LT(text.find("\"latest\""), text.find("\"latest_seen_at\""));
  EXPECT_LT(text.find("\"last_at\""), text.find("\"in_flight\""));
  EXPECT_EQ(text.find("resumes"), std::string::npos);
  for (const auto& e : fs::directory_iterator(dir_ / "state"))
    EXPECT_EQ(e.path().filename().string().rfind(".auto-update.json.tmp-", 0), std::string::npos);
  std::ofstream(path_) << "{not json";
  EXPECT_FALSE(Load(path_).ok());
}

// The scheduler and the updater change the file at the same time: no change is lost.
TEST_F(StateFileTest, TwoWritersLoseNothing) {
  auto bump = [&](bool latest) {
    for (int i = 0; i < 100; i++)
      ASSERT_FALSE(Update(path_, [&](State& s) {
        std::string& field = latest ? s.Latest : s.LastDetail;
        field += "x";
        return true;
      }));
  };
  std::thread a(bump, true), b(bump, false);
  a.join();
  b.join();
  auto s = Load(path_);
  EXPECT_EQ(s->Latest.size(), 100u);
  EXPECT_EQ(s->LastDetail.size(), 100u);
}

}  // namespace
}  // namespace qv::autoupdate
