#include "platform/registry/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/syserr/syserr.h"
#include "support/run_program.h"

namespace {

using namespace qv::platform::registry;

// A 32-bit program's view of the machine's software keys is WOW6432Node; the 64-bit and the
// default views are the keys themselves, and the user's hive has one view.
TEST(Registry, MachineViews) {
  if (geteuid() != 0) GTEST_SKIP() << "writing HKEY_LOCAL_MACHINE needs an administrator";
  qv::testing::TempRoot root;
  setenv("QV_PLATFORM_ROOT", root.path.c_str(), 1);
  ASSERT_FALSE(SetStringValueIn(Root::kLocalMachine, View::k32, "SOFTWARE\\Vendor\\App", "pv", "32"));
  ASSERT_FALSE(SetStringValueIn(Root::kLocalMachine, View::k64, "SOFTWARE\\Vendor\\App", "pv", "64"));
  EXPECT_EQ(*GetStringValueIn(Root::kLocalMachine, View::k32, "software\\vendor\\app", "PV"), "32");
  EXPECT_EQ(*GetStringValue(Root::kLocalMachine, "SOFTWARE\\WOW6432Node\\Vendor\\App", "pv"), "32");
  EXPECT_EQ(*GetStringValueIn(Root::kLocalMachine, View::k64, "SOFTWARE\\Vendor\\App", "pv"), "64");
  EXPECT_EQ(*GetStringValueIn(Root::kLocalMachine, View::kDefault, "SOFTWARE\\Vendor\\App", "pv"), "64");
  ASSERT_FALSE(SetStringValueIn(Root::kCurrentUser, View::k32, "SOFTWARE\\Vendor\\App", "pv", "user"));
  EXPECT_EQ(*GetStringValue(Root::kCurrentUser, "SOFTWARE\\Vendor\\App", "pv"), "user");
  EXPECT_EQ(qv::platform::WinCodeOf(
                GetStringValueIn(Root::kLocalMachine, View::k32, "SOFTWARE\\Other", "pv").error()),
            qv::platform::kErrorFileNotFound);
  unsetenv("QV_PLATFORM_ROOT");
}

}  // namespace
