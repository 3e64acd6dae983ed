// A temporary root goes with its value and stays gone, though what the test started under it
// still runs when the value goes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "support/run_program.h"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A writer in a session of its own, nobody's child here once the shell that started it has
// ended, makes a folder in the root a moment after the test has let go of the root: the root
// goes once the writer has ended, not before (the writer would make it anew).
TEST(TempRoot, WaitsForAProcessUnderItThatOutlivesItsStarter) {
  TempRoot marks;  // the writer names this one too, so it outlives the root below
  std::string root;
  {
    TempRoot r;
    root = r.path;
    ProgramOptions o;
    o.env = {{"ROOT", r.path}, {"MARKS", marks.path}};
    auto started = RunProgram(
        {"/bin/sh", "-c",
         "setsid sh -c 'sleep 1; mkdir -p \"$ROOT/late\"; touch \"$MARKS/done\"' </dev/null >/dev/null 2>&1 &"},
        o);
    ASSERT_EQ(started.status, 0) << started.err;
  }
  EXPECT_TRUE(fs::exists(marks.path + "/done")) << "the root went before its writer ended";
  EXPECT_FALSE(fs::exists(root));
}

// A child of this process that runs under the root, started by something that outlives the
// root, is asked to end rather than waited for: it would run on until the bound.
TEST(TempRoot, AsksAChildOfThisProcessUnderItToEnd) {
  Program child;
  std::string root;
  {
    TempRoot r;
    root = r.path;
    ProgramStart how;
    how.env = {"QV_PLATFORM_ROOT=" + r.path};
    ASSERT_TRUE(child.Start({"sleep", "1000"}, r.path + "/out", how));
  }
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(child.Wait(10s), 128 + SIGINT) << "the child under the root was not interrupted";
}

}  // namespace
}  // namespace qv::testing
