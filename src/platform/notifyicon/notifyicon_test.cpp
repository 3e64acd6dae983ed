#include "platform/notifyicon/notifyicon.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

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

}  // namespace
