#include "platform/notifyicon/notifyicon.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.h"

namespace {

namespace ni = qv::platform::notifyicon;

TEST(NotifyIcon, StateAndClicksReachAnotherProcess) {
  qv::testing::TempRoot root;
  setenv("QV_PLATFORM_ROOT", root.path.c_str(), 1);
  auto icon = ni::Icon::Add();
  ASSERT_TRUE(icon.ok()) << icon.error().Message();
  int a = (*icon)->AddItem("Connect", "Turn on");
  (*icon)->AddSeparator();
  int b = (*icon)->AddItem("Sign-In", "Checked means", true);
  (*icon)->ShowItem(a, false);
  (*icon)->CheckItem(b, true);
  (*icon)->SetPicture("shield-solid");
  (*icon)->SetTooltip("qv is off");
  std::atomic<int> clicked{-1};
  (*icon)->OnItemClick([&](int i) { clicked = i; });
  std::thread loop([&] { EXPECT_FALSE((*icon)->Loop()); });

  auto st = ni::ReadState(getpid());
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(st->Items.size(), 3u);
  EXPECT_FALSE(st->Items[0].Shown);
  EXPECT_TRUE(st->Items[1].Separator);
  EXPECT_TRUE(st->Items[2].CheckBox && st->Items[2].Checked && st->Items[2].Enabled);
  EXPECT_EQ(st->Picture, "shield-solid");
  EXPECT_EQ(st->Tooltip, "qv is off");

  EXPECT_TRUE(ni::ClickItem(getpid(), a));  // hidden: the user cannot click it
  EXPECT_TRUE(ni::ClickItem(getpid(), 1));  // a separator
  EXPECT_FALSE(ni::ClickItem(getpid(), b));
  EXPECT_EQ(clicked.load(), b);
  // no left-click handler: the menu opens, as on a right click
  EXPECT_FALSE(ni::LeftClick(getpid()));
  EXPECT_FALSE(ni::RightClick(getpid()));
  EXPECT_EQ(ni::ReadState(getpid())->MenuOpens, 2);
  EXPECT_FALSE((*icon)->IconRect());
  EXPECT_FALSE(ni::SetIconRect(getpid(), ni::Rect{1, 2, 3, 4}));
  ASSERT_TRUE((*icon)->IconRect());
  EXPECT_EQ((*icon)->IconRect()->Right, 3);
  EXPECT_EQ(ni::Icons(), std::vector<pid_t>{getpid()});

  (*icon)->Quit();
  loop.join();
  EXPECT_TRUE(ni::ReadState(getpid())->Removed);
  EXPECT_TRUE(ni::Icons().empty());
  EXPECT_TRUE(ni::ClickItem(getpid(), b));
  unsetenv("QV_PLATFORM_ROOT");
}

// A caller that gave up on its click (the owner was busy past its wait) has been told the click
// failed and may well click again; the owner, once free, must not carry out the abandoned one,
// or one click of the user becomes two.
TEST(NotifyIcon, AClickWhoseCallerGaveUpIsNotCarriedOut) {
  qv::testing::TempRoot root;
  setenv("QV_PLATFORM_ROOT", root.path.c_str(), 1);
  auto icon = ni::Icon::Add();
  ASSERT_TRUE(icon.ok()) << icon.error().Message();
  int slow = (*icon)->AddItem("Slow", "");
  int abandoned = (*icon)->AddItem("Abandoned", "");
  int known = (*icon)->AddItem("Known", "");
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<int> handled;
  (*icon)->OnItemClick([&](int i) {
    {
      std::lock_guard<std::mutex> l(mu);
      handled.push_back(i);
    }
    if (i == slow) {
      started.set_value();
      // Bounded, so that a failing case still ends.
      released.wait_for(std::chrono::minutes(2));
    }
  });
  std::thread loop([&] { EXPECT_FALSE((*icon)->Loop()); });

  // Its own caller gives up too while the handler holds the loop; only the owner's side counts.
  std::thread first([&] { (void)ni::ClickItem(getpid(), slow); });
  ASSERT_EQ(started.get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready);
  auto e = ni::ClickItem(getpid(), abandoned);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("did not answer"), std::string::npos) << e.Message();
  release.set_value();
  first.join();
  // Connections are served in the order they came, so once this one is answered the
  // abandoned one has had its turn.
  EXPECT_FALSE(ni::ClickItem(getpid(), known));
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(handled, (std::vector<int>{slow, known}));
  }

  (*icon)->Quit();
  loop.join();
  unsetenv("QV_PLATFORM_ROOT");
}

constexpr char kListIconsChild[] = "QV_NOTIFYICON_TEST_LIST_ICONS";

// Another user's icon is in the notification area as much as one's own: a caller that may not
// signal its owner (the owner is root here, the caller not) still lists it, once.
TEST(NotifyIcon, IconsListsAnotherUsersIcon) {
  if (std::getenv(kListIconsChild)) {  // the child's part, in the program run again as a user
    for (pid_t pid : ni::Icons()) std::printf("icon %d\n", static_cast<int>(pid));
    std::fflush(stdout);
    std::_Exit(0);
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a caller as another user";
  qv::testing::TempRoot root;
  setenv("QV_PLATFORM_ROOT", root.path.c_str(), 1);
  auto icon = ni::Icon::Add();
  ASSERT_TRUE(icon.ok()) << icon.error().Message();
  (*icon)->AddItem("Connect", "");
  // Run again, not forked: a forked child of this threaded process could not call Icons() safely.
  qv::testing::ProgramOptions o;
  o.env = {{kListIconsChild, "1"}};
  o.unset = {"GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS"};
  o.uid = 1000;
  auto r = qv::testing::RunProgram({"/proc/self/exe", "--gtest_filter=NotifyIcon.IconsListsAnotherUsersIcon"}, o);
  unsetenv("QV_PLATFORM_ROOT");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string mine = "icon " + std::to_string(getpid()) + "\n";
  size_t at = r.out.find(mine);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(mine, at + 1), std::string::npos) << r.out;
}

}  // namespace
