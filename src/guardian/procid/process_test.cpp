/*
 * Checks the identity rules on plain values first, then against real processes spawned from a fake
 * Core. The spawned cases depend on RAII order: the config folder outlives the Child objects,
 * which kill and reap their processes on scope exit. The scan case also runs itself again in a
 * child process under another account and reads that child's answer through a pipe.
 */
#include "guardian/procid/process.h"
#include "guardian/procid/procid_internal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "support/run_program.h"
#include "support/this_case.h"

extern char** environ;

namespace qv::procid {
namespace {

Process P(int pid, std::string exe, int uid, std::string gen) {
  Process p;
  p.PID = pid;
  p.Executable = std::move(exe);
  p.UID = uid;
  p.Generation = std::move(gen);
  return p;
}

// QV_BINARY_DIR must be set in the environment, since its value goes straight into a string.
std::string FakeCore() {
  return std::string(std::getenv("QV_BINARY_DIR")) + "/tests/fixtures/fake_core/qv";
}

// A fake Core with no control socket, killed and reaped at the end.
struct Child {
  pid_t pid = 0;
  explicit Child(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers borrow from args, which outlives the spawn call; posix_spawn takes char*
    // although the strings are not modified here.
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    // Until the exec is visible in /proc.
    for (int i = 0; i < 400; ++i) {
      // Right after the spawn the PID may still show the arguments from before the exec. Polling
      // up to 400 times at 5 ms gives it about 2 seconds; after that the test goes on and its own
      // checks fail.
      auto seen = InspectWindowsProcess(pid, true);
      if (seen.ok() && seen->Args == args) break;
      usleep(5000);
    }
  }
  // Waiting after the kill removes the zombie, so later cases do not meet a leftover entry for
  // this PID.
  ~Child() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

// The fake Core's config without a control socket, in a folder of the case's own; declared
// before the Children that read it, so that they are reaped before it is removed.
struct NoSocketConfig {
  // Must be declared before path, whose initializer reads dir.path.
  qv::testing::TempRoot dir;
  const std::string path = dir.path + "/no-socket.cfg";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a Child can read it.
  NoSocketConfig() { std::ofstream(path) << "no_socket=1\n"; }
};

TEST(ProcessIdentity, LiveExecutablePath) {
  // The cases pin both sides of the digit rule: "old-12a" and a bare "old-" stay as they are. The
  // combined case proves that " (deleted)" is cut before the digits are examined.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"C:\\Program Files\\qv\\qv.exe.old-1700000000", "C:\\Program Files\\qv\\qv.exe"},
      {"C:\\Program Files\\qv\\QV.EXE.OLD-42", "C:\\Program Files\\qv\\QV.EXE"},
      {"C:\\Program Files\\qv\\qv.exe.old-12a", "C:\\Program Files\\qv\\qv.exe.old-12a"},
      {"C:\\Program Files\\qv\\qv.exe.old-", "C:\\Program Files\\qv\\qv.exe.old-"},
      {"/opt/qv/qv.exe.old-7", "/opt/qv/qv.exe"},
      {"C:\\x/qv.exe.old-7", "C:\\x/qv.exe"},
      {"/opt/qv/qv (deleted)", "/opt/qv/qv"},
      {"/opt/qv/qv.exe.old-9 (deleted)", "/opt/qv/qv.exe"},
      {"qv.exe.old-1", "qv.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(liveExecutablePath(c.in), c.want) << c.in;
}

TEST(ProcessIdentity, ProductNamesAndCores) {
  for (const char* yes : {"qv", "qv.exe", "QV.EXE", "Qv.Exe", "qv.exe.old-", "QV.EXE.OLD-123"})
    EXPECT_TRUE(isQvExecutableName(yes)) << yes;
  // "QV" and "Qv" are refused because the form without an extension is case-sensitive, while
  // "QV.EXE" above is accepted.
  for (const char* no : {"QV", "Qv", "qv.exe.old", "qv.ex", "qvx", "qv.exe2", ""})
    EXPECT_FALSE(isQvExecutableName(no)) << no;

  // Here the image is an interpreter and the first argument alone carries the product name. The
  // refusals below each change one condition: the UID, a missing or different command, or both
  // names.
  EXPECT_TRUE(looksLikeCore("C:\\elsewhere\\python.exe", {"C:\\qv\\qv.exe", "run"}, 0));
  EXPECT_TRUE(looksLikeCore("/opt/qv/qv", {"qv", "run", "-c", "x"}, 0));
  EXPECT_FALSE(looksLikeCore("/opt/qv/qv", {"qv", "run"}, 65534));
  EXPECT_FALSE(looksLikeCore("/opt/qv/qv", {"qv"}, 0));
  EXPECT_FALSE(looksLikeCore("/opt/qv/qv", {"qv", "Run"}, 0));
  EXPECT_FALSE(looksLikeCore("/opt/qv/qv", {"qv", "guardian"}, 0));
  EXPECT_FALSE(looksLikeCore("/usr/bin/sleep", {"sleep", "run"}, 0));
}

TEST(ProcessIdentity, ComparisonAndInstalledCheck) {
  Process a = P(10, "C:\\Program Files\\qv\\qv.exe", 0, "windows:1");
  Process b = a;
  // Cleaning drops "." and lets ".." remove "sub", which leaves the same path as in a.
  b.Executable = "C:\\Program Files\\qv\\.\\sub\\..\\qv.exe";
  EXPECT_TRUE(*SameProcessIdentity(a, b));
  b.Executable = "c:\\program files\\qv\\qv.exe";
  EXPECT_FALSE(*SameProcessIdentity(a, b));
  // The unary plus turns each captureless lambda into a plain function pointer, giving the list a
  // single element type to deduce.
  for (auto change : {+[](Process& p) { p.PID = 11; }, +[](Process& p) { p.UID = 65534; },
                      +[](Process& p) { p.Generation = "windows:2"; }}) {
    Process c = a;
    change(c);
    EXPECT_FALSE(*SameProcessIdentity(a, c));
  }
  Process noGen = a;
  // Blanks count as missing, and the result is an error whichever side lacks the generation.
  noGen.Generation = "  ";
  EXPECT_EQ(SameProcessIdentity(a, noGen).error().Message(), "process generation is unavailable");
  EXPECT_EQ(SameProcessIdentity(noGen, a).error().Message(), "process generation is unavailable");
  Process rel = a;
  rel.Executable = "qv.exe";
  EXPECT_EQ(SameProcessIdentity(rel, a).error().Message(), "process executable path is unavailable");

  const std::string installed = "C:\\Program Files\\qv\\qv.exe";
  // An Error converts to true when it holds one, so EXPECT_FALSE means that verification passed.
  EXPECT_FALSE(VerifyInstalledProcess(a, installed));
  EXPECT_FALSE(VerifyInstalledProcess(a, "C:/Program Files/qv//qv.exe"));
  // Each case breaks one rule and leaves the others satisfied, so the message shows which check
  // answered.
  struct Case {
    Process p;
    std::string path;
    const char* want;
  } cases[] = {
      {P(0, installed, 0, "windows:1"), installed, "Core PID must be positive"},
      {P(5, installed, 65534, "windows:1"), installed, "Core effective UID 65534 is not root"},
      {P(5, installed, 0, " "), installed, "Core process generation is unavailable"},
      {P(5, "qv.exe", 0, "windows:1"), installed, "Core executable paths must be absolute"},
      {P(5, installed, 0, "windows:1"), "qv.exe", "Core executable paths must be absolute"},
      {P(5, "C:\\Other\\qv.exe", 0, "windows:1"), installed,
       "running Core executable path does not match installed path"},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyInstalledProcess(c.p, c.path).Message(), c.want);
}

TEST(ProcessIdentity, InspectionTellsRunningFromGone) {
  for (int pid : {0, -3}) {
    auto r = InspectWindowsProcess(pid, false);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), ErrProcessNotRunning));
    EXPECT_EQ(r.error().Message(), "process is not running: PID " + std::to_string(pid));
  }

  NoSocketConfig cfg;
  Child core({FakeCore(), "run", "-c", cfg.path});
  auto first = InspectWindowsProcess(core.pid, true);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The inspection reports the resolved image, so the expected path is resolved through symlinks
  // too.
  EXPECT_EQ(first->Process.Executable, std::filesystem::canonical(FakeCore()).string());
  EXPECT_EQ(first->Process.UID, geteuid() == 0 ? 0 : 65534);
  EXPECT_EQ(first->Process.Generation.rfind("windows:", 0), 0u);
  EXPECT_EQ(first->Args, (std::vector<std::string>{FakeCore(), "run", "-c", cfg.path}));
  auto second = InspectWindowsProcess(core.pid, false);
  ASSERT_TRUE(second.ok());
  // The generation must be stable across separate inspections, or a recorded process could not be
  // recognised later.
  EXPECT_EQ(second->Process.Generation, first->Process.Generation);
  EXPECT_TRUE(second->Args.empty());
  EXPECT_TRUE(*SameProcessIdentity(first->Process, second->Process));

  // Ended but not reaped: the object still exists and reports its exit.
  pid_t z = fork();
  // _exit ends the child at once, without running the test framework's cleanup in the forked copy.
  if (z == 0) _exit(9);
  // The pause lets the child end while nobody waits for it, which leaves a zombie that still has
  // an exit code. After the waitpid below the PID is gone and the inspection fails at opening it
  // instead.
  usleep(100 * 1000);
  auto zombie = InspectWindowsProcess(z, false);
  ASSERT_FALSE(zombie.ok());
  EXPECT_TRUE(base::Is(zombie.error(), ErrProcessNotRunning));
  EXPECT_EQ(zombie.error().Message(), "process is not running: PID " + std::to_string(z) + " exited with 9");
  waitpid(z, nullptr, 0);
  auto gone = InspectWindowsProcess(z, false);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(base::Is(gone.error(), ErrProcessNotRunning));
}

constexpr const char* kScanAnswerEnv = "QV_PROCID_TEST_SCAN_ANSWER_FD";

TEST(ProcessIdentity, ScanFindsCoresOnlyAndFailsClosed) {
  // Set only in the respawned copy of this case. The group is changed before the user, because
  // after setuid the process would no longer have the right to change its group. If either fails,
  // nothing is written and the parent's prefix check fails.
  if (const char* answer = std::getenv(kScanAnswerEnv)) {
    // The scan of the test's machine as another user; its answer goes back on the descriptor.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    auto r = ScanRunningCores("observe");
    std::string msg = r.ok() ? "ok" : r.error().Message();
    (void)!write(std::atoi(answer), msg.data(), msg.size());
    _exit(0);
  }
  // A machine of our own: Cores of other tests run under other platform roots.
  NoSocketConfig cfg;
  const std::string root = cfg.dir.path + "/machine";
  // Set before the children start, because they inherit the environment at spawn.
  setenv("QV_PLATFORM_ROOT", root.c_str(), 1);
  Child core({FakeCore(), "run", "-c", cfg.path});
  // Carries the product name but runs another command, so it passes the name filter and is
  // rejected by looksLikeCore. The sleeper is already dropped by the filter.
  Child guardian({FakeCore(), "guardian"});
  Child sleeper({"/bin/sleep", "30"});
  base::LogCaptureStart();
  auto cores = ScanRunningCores("lifecycle");
  std::string log = base::LogCaptureTake();
  ASSERT_TRUE(cores.ok()) << cores.error().Message();
  ASSERT_EQ(cores->size(), 1u);
  EXPECT_EQ((*cores)[0].PID, core.pid);
  EXPECT_EQ(ScannedCorePIDs(*cores), std::to_string(core.pid));
  EXPECT_EQ(ScannedCorePIDs({P(3, "", 0, ""), P(4, "", 0, "")}), "3, 4");
  EXPECT_EQ(ScannedCorePIDs({}), "");
  EXPECT_NE(log.find("guardian_core_scan reason=lifecycle enumerated="), std::string::npos) << log;
  EXPECT_NE(log.find(" cores=1"), std::string::npos) << log;

  // From an ordinary account the scan refuses; from one that counts as elevated but
  // cannot read a root Core, it cannot rule the Core out. Neither answers "none".
  struct Case {
    const char* elevated;
    const char* want;
  } cases[] = {
      {"",
       "scan for running Core processes requires an elevated process (an unelevated scan cannot read the "
       "command "
       "line of a Core running as SYSTEM, and blind reads as clean)"},
      {"65534", "cannot rule out a running Core: read image path of process "},
  };
  if (geteuid() != 0) GTEST_SKIP() << "needs root to scan as another user";
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = qv::testing::SpawnThisCase({std::string("QV_PLATFORM_ELEVATED_UIDS=") + c.elevated,
                                 std::string(kScanAnswerEnv) + "=" + std::to_string(fds[1])});
    // The parent has to close its copy of the write end; otherwise read would not see end of file
    // after the child exits.
    close(fds[1]);
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, n);
    close(fds[0]);
    waitpid(child, nullptr, 0);
    // A prefix match, because the second message continues with a PID and a cause that vary.
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
  }
  unsetenv("QV_PLATFORM_ROOT");
}

}  // namespace
}  // namespace qv::procid
