/*
 * Runs the maintenance hold and the legacy intent migration against real files under a temporary
 * platform root. The hold tests pass fixed times to the store, so 15 minutes go by without
 * waiting, while the migration test uses the real clock because it depends on file times. Several
 * checks write a file directly and then read it through the store, which covers contents that the
 * store would not write itself.
 */
#include "guardian/state/hold.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "guardian/state/store.h"
#include "platform/paths/paths.h"

namespace qv::state {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart, and the directory is emptied
    // first in case an earlier run left files behind.
    root_ = fs::temp_directory_path() / ("qv-hold-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Has to be set before the paths are asked for, so that they lead into root_ and not to the
    // machine's own state.
    setenv("QV_PLATFORM_ROOT", root_.c_str(), 1);
    paths_ = DefaultPaths();
    fs::create_directories(platform::StateDir());
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const std::string& p, const std::string& data) { std::ofstream(p) << data; }

  fs::path root_;
  Paths paths_;
};

// Dereferences the result unchecked, so it is meant for valid literals.
base::Time At(const char* text) {
  return *base::ParseRFC3339(text);
}

TEST_F(HoldTest, ArmedForFifteenMinutesThenExpiredButKept) {
  Store store(paths_);
  EXPECT_FALSE(store.LoadMaintenanceHold(At("2026-01-01T10:00:00Z"))->Armed);
  EXPECT_EQ(store.ArmMaintenanceHold("Legacy", At("2026-01-01T10:00:00Z")).Message(),
            "invalid maintenance hold reason \"Legacy\"");
  ASSERT_FALSE(store.ArmMaintenanceHold("legacy_upgrade", At("2026-01-01T10:00:00Z")));
  auto at1459 = store.LoadMaintenanceHold(At("2026-01-01T10:14:59Z"));
  ASSERT_TRUE(at1459.ok());
  EXPECT_TRUE(at1459->Armed);
  EXPECT_EQ(at1459->Hold.Reason, "legacy_upgrade");
  EXPECT_EQ(at1459->Hold.ExpiresAt, At("2026-01-01T10:15:00Z"));
  // One second after the armed reading at 10:14:59 the hold has run out, since the expiry time
  // itself no longer counts.
  EXPECT_FALSE(store.LoadMaintenanceHold(At("2026-01-01T10:15:00Z"))->Armed);
  EXPECT_TRUE(fs::exists(paths_.MaintenanceHold));
  EXPECT_TRUE(*store.ClearMaintenanceHold());
  EXPECT_FALSE(*store.ClearMaintenanceHold());
}

TEST_F(HoldTest, UnusableHoldFilesAreErrorsNeverUnarmed) {
  Store store(paths_);
  auto now = At("2026-01-01T10:00:00Z");
  struct Case {
    const char* content;
    const char* want;
  } cases[] = {
      {R"({"schema_version":1,"reason":"legacy_upgrade","expires_at":"2026-01-01T10:17:00Z"})",
       "maintenance hold expiry too far in the future"},
      {R"({"schema_version":2,"reason":"legacy_upgrade","expires_at":"2026-01-01T10:10:00Z"})",
       "unsupported maintenance hold schema 2"},
      {R"({"schema_version":1,"reason":"Legacy","expires_at":"2026-01-01T10:10:00Z"})",
       "invalid maintenance hold reason"},
      {R"({"schema_version":1,"reason":"legacy_upgrade"})", "maintenance hold has no expiry"},
      {"{", "decode maintenance hold: "},
  };
  // Saves a desired state first, so that a failing snapshot can be blamed on the hold alone.
  ASSERT_FALSE(store.SaveDesired("on"));
  for (const auto& c : cases) {
    Write(paths_.MaintenanceHold, c.content);
    auto r = store.LoadMaintenanceHold(now);
    ASSERT_FALSE(r.ok());
    // rfind from position 0 checks for a prefix, which the "{" row needs because the parser's own
    // words follow.
    EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << r.error().Message();
    auto snap = store.LoadIntentSnapshot(now);
    ASSERT_FALSE(snap.ok());
    EXPECT_TRUE(base::Is(snap.error(), ErrMaintenanceHoldUnreadable));
    EXPECT_EQ(snap.error().Message(), "maintenance hold unreadable: " + r.error().Message());
  }
  // With the bad file gone the same store reads an unarmed hold, so the earlier error was not
  // remembered.
  fs::remove(paths_.MaintenanceHold);
  auto snap = store.LoadIntentSnapshot(now);
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->Desired, "on");
  EXPECT_FALSE(snap->HoldArmed);
}

// The rows pair the file's content with its age. The last one asks for "on" but is too old, which
// shows that age is decided before content.
TEST_F(HoldTest, LegacyUpgradeIntentMigration) {
  auto now = std::chrono::system_clock::now();
  struct Case {
    const char* content;
    bool old;
    bool restored;
  } cases[] = {
      {R"({"schema_version":1,"desired_on":true})", false, true},
      {R"({"schema_version":1,"desired_on":false})", false, false},
      {"{broken", false, true},
      {R"({"schema_version":2,"desired_on":false})", false, true},
      {R"({"schema_version":1,"desired_on":true})", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    Store store(paths_);
    // Starting from "off" with no hold means that an "on" or a hold found afterwards came from the
    // migration.
    ASSERT_FALSE(store.SaveDesired("off"));
    (void)store.ClearMaintenanceHold();
    Write(paths_.UpgradeIntent, c.content);
    if (c.old) {
      // Sets both file times 25 hours back, one hour past the limit for a stale intent.
      struct timeval tv[2] = {{time(nullptr) - 25 * 3600, 0}, {time(nullptr) - 25 * 3600, 0}};
      ASSERT_EQ(utimes(paths_.UpgradeIntent.c_str(), tv), 0);
    }
    auto m = store.MigrateLegacyUpgradeIntent(now);
    ASSERT_FALSE(m.Err) << m.Err.Message();
    EXPECT_TRUE(m.Result.Found);
    EXPECT_EQ(m.Result.Stale, c.old);
    EXPECT_EQ(m.Result.RestoredDesiredOn, c.restored);
    EXPECT_EQ(m.Result.HoldArmed, c.restored);
    EXPECT_FALSE(fs::exists(paths_.UpgradeIntent));
    EXPECT_EQ(*store.LoadDesired(), c.restored ? "on" : "off");
    auto hold = store.LoadMaintenanceHold(now);
    ASSERT_TRUE(hold.ok());
    EXPECT_EQ(hold->Armed, c.restored);
    if (c.restored) {
      EXPECT_EQ(hold->Hold.Reason, "legacy_upgrade");
    }
  }
  // The last row's migration removed the intent file, so this run finds none and reports neither
  // an error nor a result.
  Store store(paths_);
  auto none = store.MigrateLegacyUpgradeIntent(now);
  EXPECT_FALSE(none.Err);
  EXPECT_FALSE(none.Result.Found);
}

}  // namespace
}  // namespace qv::state
