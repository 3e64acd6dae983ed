#include "platform/msgbox/msgbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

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
  EXPECT_EQ(open[0].Flags, 0x21u);
  EXPECT_EQ(open[0].PID, getpid());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(got, -1);  // still waiting
  ASSERT_FALSE(mb::Answer(open[0].ID, mb::kIDCancel));
  t.join();
  EXPECT_EQ(got, mb::kIDCancel);
  EXPECT_TRUE(mb::Open().empty());
  EXPECT_EQ(mb::MessageBox(std::string("a\0b", 3), "x", 0), 0);  // cannot be shown
  ASSERT_EQ(mb::History().size(), 1u);
  EXPECT_EQ(mb::History()[0].Button, mb::kIDCancel);
  unsetenv("QV_PLATFORM_ROOT");
}

}  // namespace
