/*
 * Tests the mutation engine through its public calls, with a clock moved by hand, so that the 240
 * s window passes without waiting. TickOnce is called directly in place of the Run loop, which
 * makes the moment of each deadline look exact. Outcomes are read from the engine's state text,
 * the number of undo calls, the error messages and the captured log.
 */
#include "core/deadman/deadman.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/log.h"

namespace qv::deadman {
namespace {

using namespace std::chrono_literals;

// A monotonic clock that moves only when told to.
struct FakeClock {
  // Shared, so that the closure given to the engine and the test's own FakeClock move and read the
  // same counter.
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(0);
  Clock fn() const {
    return [ms = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load())); };
  }
  void advance(std::chrono::milliseconds d) { *ms += d.count(); }
};

struct Fixture {
  FakeClock clock;
  std::shared_ptr<MutationEngine> engine;
  int undos = 0;
  // The window is left at its default, so the times in the tests are measured against 240 s.
  Fixture() { engine = std::make_shared<MutationEngine>(EngineOptions{.Now = clock.fn()}); }
  // The apply succeeds and the undo only counts, so undos equals the number of reverts. The undo
  // keeps a pointer to this fixture, which therefore must not be copied or moved while armed.
  base::Error ArmOK() {
    return engine->Arm([] { return base::Error{}; },
                       [this] {
                         undos++;
                         return base::Error{};
                       });
  }
};

TEST(DeadmanEngine, RevertsAtTheFirstTickAtOrAfterTheWindow) {
  Fixture f;
  base::LogCaptureStart();
  ASSERT_FALSE(f.ArmOK());
  EXPECT_EQ(f.engine->State(), "armed");
  f.clock.advance(239'999ms);
  f.engine->TickOnce();
  EXPECT_EQ(f.undos, 0);
  EXPECT_EQ(f.engine->State(), "armed");
  // 239,999 ms plus 1 ms is exactly the 240,000 ms deadline, which pins the comparison as "at or
  // after".
  f.clock.advance(1ms);
  f.engine->TickOnce();
  // The second tick finds the state already reverted, so undos has to stay at 1.
  f.engine->TickOnce();
  EXPECT_EQ(f.undos, 1);
  EXPECT_EQ(f.engine->State(), "reverted");
  std::string log = base::LogCaptureTake();
  EXPECT_NE(log.find("dead-man rollback: restored to last-known-good"), std::string::npos) << log;
  // A commit that lost the race to the deadline.
  EXPECT_TRUE(base::Is(f.engine->Commit(), control::ErrNotArmed));
  EXPECT_EQ(f.engine->State(), "reverted");
  // A reverted engine arms again.
  EXPECT_FALSE(f.ArmOK());
  EXPECT_EQ(f.engine->State(), "armed");
}

TEST(DeadmanEngine, CommitKeepsTheChangeAndASecondArmWaitsItsTurn) {
  Fixture f;
  ASSERT_FALSE(f.ArmOK());
  f.clock.advance(100s);
  // Arm while armed: refused unwrapped, and the first deadline stands.
  bool secondApplied = false;
  base::Error again = f.engine->Arm(
      [&] {
        secondApplied = true;
        return base::Error{};
      },
      nullptr);
  EXPECT_TRUE(again.SameAs(control::ErrAlreadyArmed));
  EXPECT_FALSE(secondApplied);
  // 100 s and 140 s make 240 s from the first arm. Had the refused arm set a new deadline, it
  // would lie at 340 s and this tick would undo nothing.
  f.clock.advance(140s);
  f.engine->TickOnce();
  EXPECT_EQ(f.undos, 1) << "the deadline moved with the refused arm";

  ASSERT_FALSE(f.ArmOK());
  EXPECT_FALSE(f.engine->Commit());
  EXPECT_EQ(f.engine->State(), "committed");
  // The clock stood at 240 s when this change was armed, so its deadline was 480 s. An hour goes
  // far past it, and the undo count must still be the 1 from the earlier revert.
  f.clock.advance(1h);
  f.engine->TickOnce();
  EXPECT_EQ(f.undos, 1);
  EXPECT_TRUE(base::Is(f.engine->Commit(), control::ErrNotArmed));
  EXPECT_TRUE(base::Is(f.engine->Rollback(), control::ErrNotArmed));
  EXPECT_EQ(f.engine->State(), "committed");
}

TEST(DeadmanEngine, FailuresOfApplyUndoAndSnapshot) {
  const base::Error boom = base::New("boom");
  struct Case {
    const char* name;
    bool applyFails, undoFails;
    std::string want;
  } cases[] = {
      {"apply fails", true, false, "apply failed and was rolled back: boom"},
      {"apply and undo fail", true, true,
       "apply failed and so did the rollback (the system may be half-changed): boom\nundo: stuck"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Counted locally, because the fixture's own counter is raised only by the undo that ArmOK
    // installs.
    int undos = 0;
    base::Error err = f.engine->Arm([&] { return c.applyFails ? boom : base::Error{}; },
                                    [&] {
                                      undos++;
                                      return c.undoFails ? base::New("stuck") : base::Error{};
                                    });
    // In the second case the joined errors stand on separate lines, the apply's first; the "undo:
    // " prefix comes from the restore closure.
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_TRUE(base::Is(err, boom)) << c.name;
    // No tick has run, so this one call comes from the rollback inside Arm itself.
    EXPECT_EQ(undos, 1) << c.name;
    EXPECT_EQ(f.engine->State(), "reverted") << c.name;
  }

  // A rollback whose undo fails returns the undo's error and still reads reverted; the
  // deadline's revert logs it.
  {
    Fixture f;
    ASSERT_FALSE(f.engine->Arm([] { return base::Error{}; }, [] { return base::New("stuck"); }));
    EXPECT_EQ(f.engine->Rollback().Message(), "undo: stuck");
    EXPECT_EQ(f.engine->State(), "reverted");
    // The clock is still at 0 here, so the new deadline is 240 s and advancing by kWindow lands
    // exactly on it.
    ASSERT_FALSE(f.engine->Arm([] { return base::Error{}; }, [] { return base::New("stuck"); }));
    base::LogCaptureStart();
    f.clock.advance(kWindow);
    f.engine->TickOnce();
    std::string log = base::LogCaptureTake();
    EXPECT_NE(log.find("dead-man rollback failed (the system may be half-changed): undo: stuck"),
              std::string::npos)
        << log;
    EXPECT_EQ(f.engine->State(), "reverted");
  }

  // No snapshot, no change.
  struct failingSnapper final : Snapshotter {
    base::Result<std::shared_ptr<Snapshot>> Capture() override { return base::New("disk full"); }
    base::Error Restore(const Snapshot&) override { return {}; }
  };
  // Runs on the real steady clock, which does not matter here, since nothing gets armed.
  MutationEngine e({.Snapper = std::make_shared<failingSnapper>()});
  bool applied = false;
  base::Error err = e.Arm(
      [&] {
        applied = true;
        return base::Error{};
      },
      nullptr);
  EXPECT_EQ(err.Message(),
            "could not take the last-known-good snapshot, so the change was aborted: disk full");
  EXPECT_FALSE(applied);
  // The snapshot is taken before the guard is armed, so its failure leaves the state untouched.
  EXPECT_EQ(e.State(), "idle");
  // This snapshotter would fail too; getting the apply message shows that the missing apply is
  // noticed before any capture.
  EXPECT_EQ(e.Arm(nullptr, nullptr).Message(), "apply must not be nil");
}

}  // namespace
}  // namespace qv::deadman
