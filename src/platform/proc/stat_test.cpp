/*
 * Checks the stat parser on made-up lines and then on a live child whose name contains the
 * characters that delimit the name field. The second test carries the child through QueryProcess,
 * OpenProcess and the liveness queries.
 */
#include "platform/proc/stat.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/proc/proc.h"
#include "platform/proc/process.h"

namespace qv::platform {
namespace {

// Puts start in field 22, after 18 filler fields of which field 9 holds the flags; tail would
// begin at field 23.
std::string Line(const std::string& comm, const std::string& start = "4242", const std::string& tail = "") {
  std::string s = "77 (" + comm + ") S";
  for (int f = 4; f <= 21; ++f) s += f == 9 ? " 4194560" : " 0";
  return s + " " + start + tail + "\n";
}

TEST(Stat, ReadsAfterTheLastParenthesisAndRefusesWhatIsNotAField) {
  auto st = ParseStat(Line("a) (b\nc"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Comm, "a) (b\nc");
  EXPECT_EQ(st->State, 'S');
  EXPECT_EQ(st->Flags, 4194560u);
  EXPECT_EQ(st->StartTicks, 4242u);
  EXPECT_EQ(st->ExitCode, 0);

  // Field 52 is the last one here. 256 is the waitpid form of exit status 1, and ParseStat passes
  // it on undecoded.
  std::string full = "1 (x) Z";
  for (int f = 4; f <= 51; ++f) full += f == 22 ? " 9" : " 0";
  full += " 256\n";
  ASSERT_TRUE(ParseStat(full));
  EXPECT_EQ(ParseStat(full)->ExitCode, 256);

  for (const char* bad : {"", "1 (x)", "1 (x) ", ")(", "1 x) S 0", "1 (x S 0 0"})
    EXPECT_FALSE(ParseStat(bad)) << bad;
  EXPECT_FALSE(ParseStat(Line("x", "12ab")));
  EXPECT_FALSE(ParseStat(Line("x", "-5")));
  EXPECT_FALSE(ParseStat(Line("x", "99999999999999999999999")));
  // The six characters removed are the space, "4242" and the line break, which leaves 19 fields
  // after the name where 20 are needed.
  EXPECT_FALSE(ParseStat(Line("x").substr(0, Line("x").size() - 6)));  // cut before the start time
}

// A process names itself: a line break and a parenthesis in the name do not hide it.
TEST(Stat, AProcessWithALineBreakInItsNameKeepsItsIdentity) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_NAME, "qv\n) x (y", 0, 0, 0);
    (void)!write(ready[1], "r", 1);
    pause();
    _exit(0);
  }
  char c;
  // The child writes its byte after renaming itself, so the queries below can't run against the
  // old name.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  close(ready[1]);
  auto id = QueryProcess(child);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_GT(id->StartTime, 0u);
  EXPECT_TRUE(ProcessAlive(*id));
  auto h = OpenProcess(child);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(*GetExitCodeProcess(*h), kStillActive);
  EXPECT_FALSE(ProcessEnding(*h));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // waitpid has reaped the child, so not even a zombie remains under its id.
  EXPECT_FALSE(ProcessAlive(*id));
}

}  // namespace
}  // namespace qv::platform
