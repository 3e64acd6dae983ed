/*
 * Runs the Core runner against real child processes: a fake Core is launched, recorded, adopted,
 * stopped and killed, and the results are compared with the process scan, the record on disk and
 * the captured log. The fixture gives a test its own platform root before anything is spawned, and
 * its teardown kills and reaps what is left before removing that root. A test writes the
 * configuration first, because it selects how the fake Core behaves, then adjusts Opts() and
 * builds a runner from it. Polls in the helpers are bounded, and long grace periods run on a
 * virtual clock.
 */
#include "guardian/corerunner/runner.h"
#include "guardian/corerunner/corerunner_internal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/atomic_file.h"
#include "base/log.h"
#include "diag/corestartfailure/corestartfailure.h"
#include "platform/paths/paths.h"

// Handed to posix_spawn, so children started by Spawn inherit the QV_PLATFORM_ROOT that SetUp puts
// in the environment.
extern char** environ;

namespace qv::corerunner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The path is made canonical because the runner compares the running image with the installed
// path; a path through a link would be refused, as the symlink test below shows. QV_BINARY_DIR
// must be set, and canonical throws if the binary does not exist.
std::string FakeCore() {
  return fs::canonical(std::string(std::getenv("QV_BINARY_DIR")) + "/tests/fixtures/fake_core/qv").string();
}

// args[0] serves as both the file to run and argv[0], and must be a path since posix_spawn does
// not search PATH. The pointers refer into store, a mutable copy, which must not change once they
// have been taken.
pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> store = args;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

// An inspection that fails for whatever reason counts as not alive, not just a missing process.
bool Alive(pid_t pid) {
  auto r = procid::InspectWindowsProcess(pid, false);
  return r.ok();
}

// Each test is a machine of its own (a platform root), so Cores of other tests are not
// in its scans; the test process adopts the orphans of the processes it kills.
class RunnerTest : public ::testing::Test {
 protected:
  // The setting belongs to the whole process, so once per suite is enough. Without it the Core
  // left by a killed probe would not become a child of this process, and the waitpid calls on it
  // would fail.
  static void SetUpTestSuite() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

  void SetUp() override {
    // The process id and test name keep parallel runs apart; remove_all clears what an earlier
    // process with the same id may have left.
    root_ = fs::temp_directory_path() / ("qv-runner-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Must come before ProgramDataDir() is asked for its path and before any child is spawned, or
    // they would work on another root.
    setenv("QV_PLATFORM_ROOT", root_.c_str(), 1);
    fs::create_directories(platform::ProgramDataDir());
    cfg_ = root_ / "config.txt";
    WriteConfig("");
  }

  // The scan has to run while QV_PLATFORM_ROOT is still set, since that limits it to this test's
  // Cores; the variable and the directory go last.
  void TearDown() override {
    // Every Core of this machine goes, and every child is reaped.
    if (auto cores = procid::ScanRunningCores("lifecycle"); cores.ok())
      for (const auto& c : *cores) kill(c.PID, SIGKILL);
    // The scan does not report processes run with another subcommand, such as the "guardian"
    // bystander, so those started by hand are killed from this list.
    for (pid_t p : spawned_) kill(p, SIGKILL);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    // SIGKILL takes effect asynchronously and WNOHANG returns 0 for a child that has not ended
    // yet, so a second pass after a short pause collects those the first one missed.
    usleep(20000);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    unsetenv("QV_PLATFORM_ROOT");
    fs::remove_all(root_);
  }

  // Replaces the whole file and keeps the argv_file line that Argv() depends on. Each setting in
  // extra needs its own newline. The temporary stream closes at the end of the statement, so the
  // text is written before a Core can be started.
  void WriteConfig(const std::string& extra) {
    std::ofstream(cfg_) << "argv_file=" << (root_ / "argv").string() << "\n" << extra;
  }

  // Fields not set here keep their defaults, which is why the tests look for the record at
  // DefaultStatePath(). Overrides must be made before the runner is constructed from the options.
  Options Opts() {
    Options o;
    o.ExecutablePath = FakeCore();
    o.ConfigPath = cfg_;
    return o;
  }

  // Returns once inspection shows exactly these arguments, so that a scan made right afterwards
  // can recognise the process. After 400 tries of 5 ms, about 2 s, it returns the id anyway
  // without reporting a failure.
  pid_t SpawnByHand(const std::vector<std::string>& args) {
    pid_t p = Spawn(args);
    spawned_.push_back(p);
    for (int i = 0; i < 400; ++i) {
      auto seen = procid::InspectWindowsProcess(p, true);
      if (seen.ok() && seen->Args == args) break;
      usleep(5000);
    }
    return p;
  }

  // The fake Core writes one argument per line, some time after its start has returned, hence the
  // poll. An empty result means nothing appeared within about 2 s.
  std::vector<std::string> Argv() {
    std::vector<std::string> out;
    for (int i = 0; i < 400 && out.empty(); ++i) {
      std::ifstream in(root_ / "argv");
      std::string line;
      while (std::getline(in, line)) out.push_back(line);
      if (out.empty()) usleep(5000);
    }
    return out;
  }

  // Waits until the Core answers on its socket: the file appears at bind, a moment before
  // the Core listens, and a connection in between is refused.
  bool WaitSocket() {
    std::string path = platform::ProgramDataDir() + "/qv.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy below includes the terminating zero, so a path as long as sun_path itself is
    // already too long: with 108 bytes, 107 characters is the most that fits.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    for (int i = 0; i < 400; ++i) {
      // Each try takes a fresh socket and closes it before the result is used, so a refused
      // attempt leaves no descriptor behind.
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      bool up = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      if (fd >= 0) ::close(fd);
      if (up) return true;
      usleep(5000);
    }
    return false;
  }

  // A failed scan marks the test as failed and yields an empty list. Callers therefore check the
  // size before they index into it.
  std::vector<procid::Process> Cores() {
    auto cores = procid::ScanRunningCores("lifecycle");
    EXPECT_TRUE(cores.ok()) << cores.error().Message();
    return cores.ok() ? *cores : std::vector<procid::Process>{};
  }

  fs::path root_;
  std::string cfg_;
  // Processes from SpawnByHand, killed in TearDown; those from plain Spawn are not listed and are
  // waited for by the test itself.
  std::vector<pid_t> spawned_;
};

TEST_F(RunnerTest, FirstStartRecordsEachPhaseAndSpawnsTheExactCommandLine) {
  struct Case {
    std::string dns;
    std::string failurePath;
  } cases[] = {{"", ""}, {"127.0.0.1:5353", (root_ / "sf.json").string()}};
  for (const auto& c : cases) {
    WriteConfig("");
    Options o = Opts();
    o.DNSListen = c.dns;
    o.StartFailurePath = c.failurePath;
    std::vector<std::string> states;
    // Notes the state before the real save and passes its result back unchanged, so the runner
    // behaves as without the hook while the order of the phases becomes visible.
    o.SaveProcessRecord = [&](const std::string& path, const ProcessRecord& r) {
      states.push_back(r.State);
      return saveProcessRecord(path, r);
    };
    ExecCoreRunner runner(o);
    base::LogCaptureStart();
    auto p = runner.Start({});
    // Taken before the first ASSERT, which would leave the function on failure.
    std::string log = base::LogCaptureTake();
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_NE(log.find("guardian_no_core_record hop=start state_path=" +
                       platform::WindowsPathOf(DefaultStatePath()) +
                       " cores_found=0 no_core_running=true (proceeding to fork)"),
              std::string::npos)
        << log;
    EXPECT_EQ(states, (std::vector<std::string>{"launching", "spawned", "owned"}));
    std::vector<std::string> want = {FakeCore(), "run", "-c", cfg_};
    if (!c.dns.empty()) want.insert(want.end(), {"--listen-dns", c.dns});
    want.insert(want.end(),
                {"--start-failure-file", c.failurePath.empty() ? DefaultStartFailurePath() : c.failurePath});
    EXPECT_EQ(Argv(), want);
    auto rec = loadProcessRecord(DefaultStatePath());
    ASSERT_TRUE(rec.ok());
    EXPECT_EQ(rec->State, "owned");
    EXPECT_EQ(rec->PID, p->PID);
    EXPECT_EQ(rec->Executable, FakeCore());
    EXPECT_EQ(rec->Generation, p->Generation);
    ASSERT_TRUE(p->Exit);

    // A cooperative stop: the Core obeys, the exit task clears the record and reports.
    ASSERT_TRUE(WaitSocket());
    base::Error stopErr = runner.Stop({}, *p);
    // An Error converts to true when it holds a failure, so ASSERT_FALSE on one means the call
    // succeeded.
    ASSERT_FALSE(stopErr) << stopErr.Message();
    base::Error exitErr;
    // Bounds the wait, so a Core that does not end fails the test instead of hanging it. The
    // record is checked only after Receive, because the exit task clears it before it reports.
    auto [ctx, cancel] = base::WithTimeout({}, 5s);
    ASSERT_TRUE(p->Exit->Receive(ctx, &exitErr));
    EXPECT_FALSE(exitErr) << exitErr.Message();
    EXPECT_FALSE(fs::exists(DefaultStatePath()));
    // Otherwise Argv() in the next case could return the command line of this one.
    fs::remove(root_ / "argv");
  }
}

// The process has the command line of a regular start but no record. The runner must neither
// launch a second Core nor kill this one, and the refusal must leave no launch marker, which would
// block later starts.
TEST_F(RunnerTest, ACoreStartedByHandWithoutARecordBlocksTheStart) {
  pid_t byHand = SpawnByHand({FakeCore(), "run", "-c", cfg_});
  ExecCoreRunner runner(Opts());
  auto p = runner.Start({});
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(base::Is(p.error(), ErrCoreOwnershipUncertain));
  EXPECT_EQ(p.error().Message(),
            "Core process ownership is uncertain: no Core process record on disk, but Core appears "
            "to be running (PID " +
                std::to_string(byHand) + "); " + kRefusalAdvice);
  EXPECT_FALSE(fs::exists(DefaultStatePath()));
  EXPECT_TRUE(Alive(byHand));
}

// A Guardian killed at each point of a start, then a new one: never two Cores, never a
// kill of anything but the Core, and in the end one recorded, owned Core.
TEST_F(RunnerTest, KilledAtEachPhaseOfTheStart) {
  struct Case {
    const char* phase;
    bool coreLeft;   // a Core outlived the killed Guardian
    bool uncertain;  // the new runner cannot account for it
  } cases[] = {
      {"launching", false, false},
      {"forked", true, true},
      {"spawned", true, true},
      {"owned", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    // Same executable, other subcommand: it must not be counted by the scan, and it must survive
    // everything the runner does in this phase.
    pid_t bystander = SpawnByHand({FakeCore(), "guardian"});
    pid_t probe = Spawn({QV_RUNNER_PROBE, c.phase, FakeCore(), cfg_});
    int status = 0;
    ASSERT_EQ(waitpid(probe, &status, 0), probe);
    // An exit code of 1 or 2 would mean the probe failed before it reached the kill point, and the
    // phase would not have been tested.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    usleep(50000);
    auto left = Cores();
    // At "launching" nothing has been spawned yet. In the other phases the Core runs on without
    // its parent; at "forked" the record on disk still says "launching".
    ASSERT_EQ(left.size(), c.coreLeft ? 1u : 0u);

    ExecCoreRunner runner(Opts());
    auto existing = runner.Existing({});
    if (c.uncertain) {
      ASSERT_FALSE(existing.ok());
      EXPECT_TRUE(base::Is(existing.error(), ErrCoreOwnershipUncertain)) << existing.error().Message();
      auto refused = runner.Start({});
      ASSERT_FALSE(refused.ok());
      EXPECT_TRUE(base::Is(refused.error(), ErrCoreOwnershipUncertain));
      // The refused start must have changed nothing: no second Core, and the first still running.
      EXPECT_EQ(Cores().size(), 1u);
      EXPECT_TRUE(Alive(left[0].PID));
      // Once that Core has ended, the record is cleared and a start goes ahead.
      kill(left[0].PID, SIGKILL);
      // Reaping matters: a killed but unreaped child keeps its process id, and Existing is
      // expected to find that process gone.
      waitpid(left[0].PID, nullptr, 0);
      existing = runner.Existing({});
      ASSERT_TRUE(existing.ok()) << existing.error().Message();
    } else {
      ASSERT_TRUE(existing.ok()) << existing.error().Message();
    }
    procid::Process core = *existing;
    // Only "owned" gets here with a verified identity on record, so the Core is adopted. The
    // remaining phases must yield an empty process and then allow a fresh start.
    if (c.coreLeft && !c.uncertain) {
      EXPECT_EQ(core.PID, left[0].PID);  // adopted
    } else {
      EXPECT_TRUE(core.empty());
      auto started = runner.Start({});
      ASSERT_TRUE(started.ok()) << started.error().Message();
      core = *started;
    }
    auto cores = Cores();
    ASSERT_EQ(cores.size(), 1u);
    EXPECT_EQ(cores[0].PID, core.PID);
    auto rec = loadProcessRecord(DefaultStatePath());
    ASSERT_TRUE(rec.ok());
    EXPECT_EQ(rec->State, "owned");
    EXPECT_EQ(rec->PID, core.PID);
    EXPECT_TRUE(Alive(bystander));

    // The next phase must begin without a Core or a record. fs::remove does nothing if the exit
    // task has already deleted the file.
    kill(core.PID, SIGKILL);
    waitpid(core.PID, nullptr, 0);
    usleep(20000);
    fs::remove(DefaultStatePath());
  }
}

TEST_F(RunnerTest, AReusedIdIsNeitherAdoptedNorKilled) {
  pid_t other = SpawnByHand({FakeCore(), "run", "-c", cfg_});
  auto seen = procid::InspectWindowsProcess(other, false);
  ASSERT_TRUE(seen.ok());
  // The record names this id, but a process that started at another time.
  ProcessRecord stale{other, FakeCore(), "windows:12345", "owned"};
  ASSERT_FALSE(saveProcessRecord(DefaultStatePath(), stale));
  ExecCoreRunner runner(Opts());
  auto existing = runner.Existing({});
  // The id is in use, but the generation differs, so the recorded process counts as ended: the
  // result is empty and the record is deleted, though a Core runs under that number.
  ASSERT_TRUE(existing.ok()) << existing.error().Message();
  EXPECT_TRUE(existing->empty());
  EXPECT_FALSE(fs::exists(DefaultStatePath()));
  procid::Process recorded = seen->Process;
  recorded.Generation = "windows:12345";
  // Both calls succeed without sending anything: the process they are asked to end is identified
  // by id and generation together, and that one no longer exists.
  EXPECT_FALSE(runner.ForceStop({}, recorded));
  EXPECT_FALSE(runner.Stop({}, recorded));
  EXPECT_TRUE(Alive(other));

  // The same process under a record is adopted; without a handle it is never killed.
  ASSERT_FALSE(saveProcessRecord(
      DefaultStatePath(), ProcessRecord{other, seen->Process.Executable, seen->Process.Generation, ""}));
  // The record was saved with an empty state, which is treated as "owned", and now has the real
  // generation.
  auto adopted = runner.Existing({});
  ASSERT_TRUE(adopted.ok());
  EXPECT_EQ(adopted->PID, other);
  EXPECT_EQ(runner.ForceStop({}, *adopted).Message(),
            "force-killing Core PID " + std::to_string(other) +
                ": this process has no handle for it, and the system says it is still there");
  EXPECT_TRUE(Alive(other));

  // Watching it: once it ends, the record goes and Exit reports "not running".
  procid::Process watched = runner.Watch(*adopted);
  ASSERT_TRUE(watched.Exit);
  // Watching a process that already has an Exit returns the same one instead of setting up a
  // second watch.
  EXPECT_EQ(runner.Watch(watched).Exit, watched.Exit);
  kill(other, SIGKILL);
  base::Error exitErr;
  auto [ctx, cancel] = base::WithTimeout({}, 5s);
  ASSERT_TRUE(watched.Exit->Receive(ctx, &exitErr));
  // An adopted process yields no exit status, so the result differs from the "signal: killed" that
  // a Core started by the same runner reports.
  EXPECT_TRUE(base::Is(exitErr, procid::ErrProcessNotRunning));
  EXPECT_FALSE(fs::exists(DefaultStatePath()));
}

TEST_F(RunnerTest, RecordStatesLeftBehind) {
  pid_t live = SpawnByHand({FakeCore(), "run", "-c", cfg_});
  pid_t dead = Spawn({"/bin/true"});
  // Reaped at once, so that its id no longer names a process when the records below refer to it.
  waitpid(dead, nullptr, 0);
  struct Case {
    ProcessRecord rec;
    bool uncertain;
    bool recordKept;
  } cases[] = {
      {{live, "", "", "spawned"}, true, true},
      {{dead, "", "", "spawned"}, false, false},
      {{dead, FakeCore(), "windows:1", "owned"}, false, false},
  };
  ExecCoreRunner runner(Opts());
  for (const auto& c : cases) {
    ASSERT_FALSE(saveProcessRecord(DefaultStatePath(), c.rec));
    auto r = runner.Existing({});
    // A "spawned" record carries no generation. With a live id nothing proves whether it is the
    // Core, so the record stays and blocks starts; with a dead id there is nothing left to doubt
    // and it is cleared.
    EXPECT_EQ(!r.ok(), c.uncertain);
    if (!r.ok()) {
      EXPECT_EQ(r.error().Message(),
                "Core process ownership is uncertain: spawned Core record has a live process whose identity "
                "was never "
                "verified");
      auto start = runner.Start({});
      ASSERT_FALSE(start.ok());
      EXPECT_NE(start.error().Message().find("durable launch marker already exists; "), std::string::npos);
    }
    EXPECT_EQ(fs::exists(DefaultStatePath()), c.recordKept);
  }
  EXPECT_TRUE(Alive(live));

  // A record without state loads as owned; with no generation it is invalid.
  ASSERT_FALSE(base::WriteFileAtomic(DefaultStatePath(),
                                     R"({"pid":5,"executable":"/x/qv","generation":"windows:9"})", 0600));
  EXPECT_EQ(loadProcessRecord(DefaultStatePath())->PID, 5);
  ASSERT_FALSE(
      base::WriteFileAtomic(DefaultStatePath(), R"({"pid":5,"executable":"/x/qv","generation":""})", 0600));
  EXPECT_EQ(loadProcessRecord(DefaultStatePath()).error().Message(), "invalid Core process record");
  // The same validity check applies on saving: an owned record with id 0 is rejected before it can
  // reach the disk.
  EXPECT_EQ(saveProcessRecord(DefaultStatePath(), ProcessRecord{0, "", "", "owned"}).Message(),
            "invalid Core process record");
}

TEST_F(RunnerTest, AChildThatIsNotTheInstalledExecutableIsKilled) {
  // A link to the Core: the child's image is the link's target, not the installed path.
  std::string link = root_ / "qv";
  fs::create_symlink(FakeCore(), link);
  Options o = Opts();
  o.ExecutablePath = link;
  ExecCoreRunner runner(o);
  auto p = runner.Start({});
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().Message().find("verify started Core PID "), std::string::npos) << p.error().Message();
  EXPECT_NE(p.error().Message().find("running Core executable path does not match installed path"),
            std::string::npos);
  // The child was killed after the failed check, so no Core is left whose ownership could be in
  // doubt.
  EXPECT_FALSE(base::Is(p.error(), ErrCoreOwnershipUncertain)) << p.error().Message();
  EXPECT_TRUE(Cores().empty());
  // Verification comes between the "spawned" and "owned" records, so the last state written stays
  // on disk.
  EXPECT_EQ(loadProcessRecord(DefaultStatePath())->State, "spawned");
  // The next Existing clears the record of the dead child.
  ASSERT_TRUE(runner.Existing({}).ok());
  EXPECT_FALSE(fs::exists(DefaultStatePath()));
}

TEST_F(RunnerTest, StopAndForceStopOfACoreThatIgnoresShutdown) {
  WriteConfig("shutdown=ignore\n");
  // Lets the 20 s wait in Stop run out in virtual time instead of holding up the test.
  auto clock = std::make_shared<timing::VirtualClock>();
  Options o = Opts();
  o.Clock = clock;
  ExecCoreRunner runner(o);
  auto p = runner.Start({});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  ASSERT_TRUE(WaitSocket());
  base::Error e = runner.Stop({}, *p);
  EXPECT_EQ(e.Message(), "wait for Core PID " + std::to_string(p->PID) + ": context deadline exceeded");
  EXPECT_GE(clock->Elapsed(), 20s);
  // Stop does not escalate to a kill by itself; the Core and its record stay, so ForceStop can
  // still act on them.
  EXPECT_TRUE(Alive(p->PID));
  EXPECT_TRUE(fs::exists(DefaultStatePath()));
  ASSERT_FALSE(runner.ForceStop({}, *p));
  // ForceStop returns only after the process has gone and the record is cleared, so no polling is
  // needed here.
  EXPECT_FALSE(Alive(p->PID));
  EXPECT_FALSE(fs::exists(DefaultStatePath()));
  base::Error exitErr;
  ASSERT_TRUE(p->Exit->Receive({}, &exitErr));
  EXPECT_EQ(exitErr.Message(), "signal: killed");

  // The installed check comes before any request.
  procid::Process other = *p;
  other.Executable = "/elsewhere/qv";
  EXPECT_NE(
      runner.Stop({}, other).Message().find("before shutdown: running Core executable path does not match"),
      std::string::npos);
}

TEST_F(RunnerTest, OrphanStop) {
  struct Case {
    const char* config;
    bool killHook;  // a kill that does nothing
    bool stopped;
    const char* error;
    // Lower bounds in virtual time: none for a Core that obeys, 20 s when the request is ignored
    // and a kill follows, and 5 s more when the process outlasts the kill too.
    base::Duration minElapsed;
  } cases[] = {
      {"", false, true, "", 0s},
      {"shutdown=ignore\n", false, true, "", 20s},
      {"shutdown=ignore\n", true, false, "is still running after SIGKILL", 25s},
  };
  for (const auto& c : cases) {
    WriteConfig(c.config);
    // Started by a Guardian that has gone since.
    procid::Process core;
    {
      // The inner scope destroys this runner, so the next one has just the record on disk to go by
      // and no handle.
      ExecCoreRunner first(Opts());
      auto p = first.Start({});
      ASSERT_TRUE(p.ok()) << p.error().Message();
      core = *p;
      ASSERT_TRUE(WaitSocket());
    }
    auto clock = std::make_shared<timing::VirtualClock>();
    Options o = Opts();
    o.Clock = clock;
    // Reports success without sending a signal, which makes the Core appear to survive SIGKILL.
    if (c.killHook) o.SignalProcess = [](int, int) { return base::Error{}; };
    ExecCoreRunner cli(o);
    auto r = cli.StopOrphanedCore({});
    EXPECT_EQ(r.Stopped, c.stopped) << r.Err.Message();
    // Tests the first character: an empty string means that no error is expected.
    if (*c.error) {
      EXPECT_NE(r.Err.Message().find(c.error), std::string::npos) << r.Err.Message();
      EXPECT_TRUE(fs::exists(DefaultStatePath()));
      // The hook spared the Core, so it is ended here for the waitpid below to return.
      kill(core.PID, SIGKILL);
    } else {
      EXPECT_FALSE(r.Err) << r.Err.Message();
      EXPECT_FALSE(fs::exists(DefaultStatePath()));
    }
    EXPECT_GE(clock->Elapsed(), c.minElapsed);
    waitpid(core.PID, nullptr, 0);
    fs::remove(DefaultStatePath());
    // A Core ended by SIGKILL cannot remove its own socket file, so the next case is given a clean
    // directory.
    fs::remove(platform::ProgramDataDir() + "/qv.sock");
  }
  ExecCoreRunner none(Opts());
  auto r = none.StopOrphanedCore({});
  // With no Core and no record there is nothing to stop, which is not an error.
  EXPECT_FALSE(r.Stopped);
  EXPECT_FALSE(r.Err);
}

TEST_F(RunnerTest, CoreLogRotatesAtEightMebibytes) {
  std::string log = platform::ProgramDataDir() + "/qv.log";
  // Tests both sides of the boundary: a log of exactly the limit moves to ".1" and a new one
  // begins, while one byte less is kept and appended to.
  for (long long size : {kCoreLogLimit, kCoreLogLimit - 1}) {
    fs::remove(log);
    fs::remove(log + ".1");
    { std::ofstream(log) << std::string(static_cast<size_t>(size), 'x'); }
    ExecCoreRunner runner(Opts());
    auto p = runner.Start({});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    // Ends the Core before the files are measured, so it cannot write to the log meanwhile.
    ASSERT_FALSE(runner.ForceStop({}, *p));
    if (size == kCoreLogLimit) {
      EXPECT_EQ(static_cast<long long>(fs::file_size(log + ".1")), size);
      EXPECT_LT(static_cast<long long>(fs::file_size(log)), size);
    } else {
      EXPECT_FALSE(fs::exists(log + ".1"));
      EXPECT_GE(static_cast<long long>(fs::file_size(log)), size);
    }
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
  }
}

TEST_F(RunnerTest, StartFailureRecordIntake) {
  struct Case {
    std::string config;
    std::string wantCode;
    // Empty means the log is not checked; an empty wantCode means that StartFailureCode must
    // return no code.
    std::string wantLog;
    bool recordLeft;
  } cases[] = {
      {"start_failure=hijack_failed\nfailure_delay_ms=300\n", "hijack_failed", "", false},
      {"start_failure=other\nfailure_delay_ms=300\n", "other", "", false},
      {"start_failure=hijack_failed\nfailure_delay_ms=300\nfailure_pid=1\n", "",
       "reason=pid_mismatch record_pid=1 spawn_pid=", false},
      {"start_failure=hijack_failed\nfailure_delay_ms=300\nfailure_at=2001-01-01T00:00:00Z\n", "",
       "reason=outside_health_window at=2001-01-01T00:00:00Z since=", false},
      {"start_failure=made_up\nfailure_delay_ms=300\n", "", "reason=unknown_code", false},
      {"exit_after_ms=300\nno_socket=1\n", "", "guardian_core_start_failure_record_absent reason=handle_gone",
       false},
      {"no_socket=1\n", "", "guardian_core_start_failure_record_absent reason=grace_expired", false},
  };
  // The Core's failure or exit counts from the moment the start has returned: a start that
  // took longer than the delay on a loaded machine would find the Core already gone.
  const std::string go = (root_ / "go").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    // Must be gone before the start, or the Core would not hold back and its delay would run
    // during Start.
    fs::remove(go);
    WriteConfig(c.config + "hold_until=" + go + "\n");
    // Virtual time only where the grace must run out; records come in real time.
    Options o = Opts();
    if (c.wantLog.find("grace_expired") != std::string::npos)
      o.Clock = std::make_shared<timing::VirtualClock>();
    ExecCoreRunner runner(o);
    // One second of slack, so that a record written right after the start is not taken as older
    // than it; the one from 2001 still falls outside the window.
    base::Time started = std::chrono::system_clock::now() - 1s;
    auto p = runner.Start({});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    { std::ofstream touch(go); }
    // The record the Core writes appears within its delay; the wait polls for it.
    base::LogCaptureStart();
    std::string code = runner.StartFailureCode({}, *p, started);
    std::string log = base::LogCaptureTake();
    EXPECT_EQ(code, c.wantCode);
    if (!c.wantLog.empty()) {
      EXPECT_NE(log.find(c.wantLog), std::string::npos) << log;
    }
    // The file is consumed even when its content is rejected, for instance when it names process 1
    // instead of the spawned one, so it cannot be mistaken for the result of a later start.
    EXPECT_EQ(fs::exists(runner.StartFailurePath()), c.recordLeft);
    (void)runner.ForceStop({}, *p);
  }

  // An unreadable record stays for the next spawn to discard; an ended context stops the wait.
  WriteConfig("no_socket=1\n");
  ExecCoreRunner runner(Opts());
  auto p = runner.Start({});
  ASSERT_TRUE(p.ok());
  std::ofstream(runner.StartFailurePath()) << "{";
  base::LogCaptureStart();
  EXPECT_EQ(runner.StartFailureCode({}, *p, std::chrono::system_clock::now()), "");
  EXPECT_NE(base::LogCaptureTake().find("guardian_core_start_failure_record_unreadable"), std::string::npos);
  EXPECT_TRUE(fs::exists(runner.StartFailurePath()));
  // Without a file the next call has to wait, and the 300 ms context ends that wait before the
  // grace period does.
  fs::remove(runner.StartFailurePath());
  auto [ctx, cancel] = base::WithTimeout({}, 300ms);
  base::LogCaptureStart();
  EXPECT_EQ(runner.StartFailureCode(ctx, *p, std::chrono::system_clock::now()), "");
  EXPECT_NE(base::LogCaptureTake().find("reason=deadline"), std::string::npos);
  ASSERT_FALSE(runner.ForceStop({}, *p));
  // The first context has no deadline and ctx has already run out, so the combined one must be
  // done from the beginning.
  auto [readCtx, readCancel] = StartFailureReadContext({}, ctx);
  EXPECT_TRUE(readCtx.Done());
}

}  // namespace
}  // namespace qv::corerunner
