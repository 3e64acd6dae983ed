/*
 * Exercises the message boxes from both sides at once: owner threads block in MessageBox while the
 * test thread finds their boxes through Open, presses buttons through Answer and checks what each
 * owner got back. The first test follows one box from showing to history. The second keeps one box
 * open while 200 others come and go, with three threads listing all the while. Each test sets its
 * own platform root before the first call, so boxes of other runs don't show up.
 */
#include "platform/msgbox/msgbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.h"

namespace {

namespace mb = qv::platform::msgbox;
using namespace std::chrono_literals;

TEST(MessageBox, BlocksUntilAnswered) {
  qv::testing::TempRoot root;
  setenv("QV_PLATFORM_ROOT", root.path.c_str(), 1);
  int got = -1;
  std::thread t([&] { got = mb::MessageBox("Connect", "Continue?", mb::kOKCancel | mb::kIconQuestion); });
  std::vector<mb::Box> open;
  ASSERT_TRUE(qv::testing::WaitUntil([&] { return !(open = mb::Open()).empty(); }, 5s));
  EXPECT_EQ(open[0].Title, "Connect");
  EXPECT_EQ(open[0].Text, "Continue?");
  // kOKCancel (0x1) and kIconQuestion (0x20) combine to 0x21, so the flags reach the listing
  // unchanged.
  EXPECT_EQ(open[0].Flags, 0x21u);
  EXPECT_EQ(open[0].PID, getpid());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(got, -1);  // still waiting
  ASSERT_FALSE(mb::Answer(open[0].ID, mb::kIDCancel));
  t.join();
  EXPECT_EQ(got, mb::kIDCancel);
  EXPECT_TRUE(mb::Open().empty());
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal, the title
  // would end at "a". The refused box also leaves no history entry, hence the size of 1 below.
  EXPECT_EQ(mb::MessageBox(std::string("a\0b", 3), "x", 0), 0);  // cannot be shown
  ASSERT_EQ(mb::History().size(), 1u);
  EXPECT_EQ(mb::History()[0].Button, mb::kIDCancel);
  unsetenv("QV_PLATFORM_ROOT");
}

// A box answered before a listing begins is never in it, and a box open throughout every
// listing is in each: the tray's tests answer a box and then wait for the next one.
TEST(MessageBox, AListingHoldsOnlyBoxesOpenDuringIt) {
  qv::testing::TempRoot root;
  setenv("QV_PLATFORM_ROOT", root.path.c_str(), 1);
  auto listed = [](const std::vector<mb::Box>& all, const std::string& id) {
    for (auto& b : all)
      if (b.ID == id) return true;
    return false;
  };
  int steadyGot = -1;
  std::thread steadyOwner([&] { steadyGot = mb::MessageBox("Steady", "open throughout", mb::kOK); });
  std::string steady;
  ASSERT_TRUE(qv::testing::WaitUntil(
      [&] {
        auto all = mb::Open();
        if (all.empty()) return false;
        steady = all[0].ID;
        return true;
      },
      5s));

  constexpr int kRounds = 200;
  int stale = 0, missed = 0, answeredTwice = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::string title = "Round " + std::to_string(round);
    int got = -1;
    std::thread owner([&] { got = mb::MessageBox(title, "Continue?", mb::kOKCancel); });
    std::string id;
    ASSERT_TRUE(qv::testing::WaitUntil(
        [&] {
          // Searched by title, since the steady box is open too and the new one need not come
          // first.
          for (auto& b : mb::Open())
            if (b.Title == title) id = b.ID;
          return !id.empty();
        },
        5s));
    std::atomic<bool> answered{false}, returned{false};
    std::atomic<int> roundStale{0}, roundMissed{0};
    std::vector<std::thread> listers;
    for (int i = 0; i < 3; ++i)
      listers.emplace_back([&] {
        while (!returned.load()) {
          // Read before the listing starts: only when the answer had already gone through by then
          // does finding the box count as stale. A listing that overlaps the answer may rightly
          // hold it.
          bool after = answered.load();
          auto all = mb::Open();
          if (after && listed(all, id)) ++roundStale;
          if (!listed(all, steady)) ++roundMissed;
        }
      });
    ASSERT_FALSE(mb::Answer(id, mb::kIDOK));
    answered = true;
    // The box is no longer open: a second press has nothing to press.
    if (!mb::Answer(id, mb::kIDCancel)) ++answeredTwice;
    owner.join();
    returned = true;
    for (auto& t : listers) t.join();
    EXPECT_EQ(got, mb::kIDOK);
    // Counts rounds, not listings: a round with five stale listings adds 1, so the totals compare
    // with kRounds.
    stale += roundStale > 0;
    missed += roundMissed > 0;
  }
  EXPECT_EQ(stale, 0) << "rounds whose answered box was listed as open, of " << kRounds;
  EXPECT_EQ(missed, 0) << "rounds whose listing missed a box open throughout, of " << kRounds;
  EXPECT_EQ(answeredTwice, 0) << "rounds whose answered box took a second answer, of " << kRounds;
  ASSERT_FALSE(mb::Answer(steady, mb::kIDOK));
  steadyOwner.join();
  EXPECT_EQ(steadyGot, mb::kIDOK);
  EXPECT_TRUE(mb::Open().empty());
  unsetenv("QV_PLATFORM_ROOT");
}

}  // namespace
