/*
 * Exercises the install code against a service manager, a registry and program folders that live
 * under a temporary root, named to the platform code by QV_PLATFORM_ROOT. The fixture makes that
 * root for each case and removes it afterwards. This binary also plays the service: started by the
 * manager under the name "qv", it enters the dispatcher during static initialization and never
 * reaches the tests, which gives the start and stop cases a real process. One case runs itself
 * again in a child to get a full disk. The environment variables and the single service name are
 * shared by the whole process, so the fixture's cases cannot overlap.
 */
#include "install/install/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "install/install/install_internal.h"
#include "platform/paths/paths.h"
#include "platform/registry/registry.h"
#include "platform/scm/scm.h"
#include "platform/syserr/syserr.h"
#include "support/run_program.h"
#include "support/this_case.h"

// Handed to the spawn calls below so that the children start with this process's environment.
extern char** environ;

namespace qv::install {
namespace {

namespace fs = std::filesystem;
namespace scm = platform::scm;
using namespace std::chrono_literals;

// Set by the fixture and inherited by the service process, where kServiceEntry looks for it.
constexpr const char* kTestServiceEnv = "QV_INSTALL_TEST_SERVICE";

// Started by the service manager as "qv" from the tests below, this program is a service
// that runs until it is stopped.
[[maybe_unused]] const bool kServiceEntry = [] {
  // Both signs are needed, the service name and the variable; an ordinary test run lacks the first
  // and goes on to its tests.
  if (scm::StartedServiceName() != "qv" || !std::getenv(kTestServiceEnv)) return false;
  auto e = scm::RunServiceDispatcher("qv", [](scm::ServiceControls& c) -> uint32_t {
    // Reports running at once, which ends the start-pending state that settled() waits out, and
    // accepts the stop control that the loop below waits for.
    c.Report({scm::State::kRunning, scm::kAcceptStop, 0, 0, 0});
    // Next gives nothing when a second passes without a control, so the loop just asks again until
    // a stop arrives.
    for (;;)
      if (auto r = c.Next(1s); r && r->cmd == scm::Control::kStop) return 0;
  });
  // Leaves without running static destructors or exit handlers, as the test program has not
  // finished its own setup. Status 3 tells a failed dispatcher from a normal stop.
  _exit(e ? 3 : 0);
}();

// Set in the writer that ReplacingAnExecutableThatRuns runs again on a full disk: it works on
// the test's machine as it finds it.
constexpr const char* kFullDiskEnv = "QV_INSTALL_TEST_FULL_DISK";

// Gives each case an empty machine of its own. A case that needs a live service calls installSelf
// first; one that only reads definitions needs just define.
class Install : public ::testing::Test {
 protected:
  std::string root;
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "changing services needs an administrator";
    // The full-disk child works on its parent's machine, whose root it has inherited, so it must
    // neither make a new one nor change the variable.
    if (std::getenv(kFullDiskEnv)) return;
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char t[] = "/tmp/qv-install-XXXXXX";
    root = mkdtemp(t);
    // mkdtemp creates the directory for its owner alone; this opens it for reading and passing
    // through by other users.
    chmod(root.c_str(), 0755);
    setenv("QV_PLATFORM_ROOT", root.c_str(), 1);
    setenv(kTestServiceEnv, "1", 1);
  }
  // Also runs after a skipped SetUp. A service process still on record is killed, except when the
  // recorded pid is this process's own, as some cases store getpid() to stand for a running
  // service.
  void TearDown() override {
    // An empty root means that SetUp skipped or that this is the full-disk child. The child must
    // leave here, or it would delete things its parent still uses.
    if (root.empty()) return;
    // Leave no service process behind.
    if (auto st = scm::QueryServiceStatus(kServiceName); st.ok() && st->pid > 0 && st->pid != getpid()) {
      (void)scm::DeleteService(kServiceName);
      kill(st->pid, SIGKILL);
    }
    // Comes after the service calls above, which still need the root to find this case's service.
    unsetenv("QV_PLATFORM_ROOT");
    unsetenv(kTestServiceEnv);
    fs::remove_all(root);
  }
  // The installed executable is this test program, so the service runs as the entry above.
  void installSelf() {
    fs::create_directories(platform::ProgramFilesDir());
    // A link rather than a copy: /proc/self/exe names this test binary, so a started service runs
    // kServiceEntry.
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), platform::ProgramFilesExe());
  }
  // Gone, even when the stand-in's record says it runs.
  void undefine() {
    (void)scm::SetServiceStatus(kServiceName, {scm::State::kStopped, 0, 0});
    (void)scm::DeleteService(kServiceName);
  }
  // Creates and never changes, so a service of that name has to be gone first. A failed assertion
  // leaves only this helper; the calling case goes on.
  void define(const std::string& line, scm::StartType start = scm::StartType::kAuto) {
    scm::Config c;
    c.binaryPathName = line;
    c.startType = start;
    ASSERT_FALSE(scm::CreateService(kServiceName, c));
  }
};

// The service's status once it is no longer pending (StartService returns while it starts).
scm::Status settled() {
  // 500 looks 10 ms apart give the service about five seconds.
  for (int i = 0; i < 500; ++i) {
    auto st = scm::QueryServiceStatus(kServiceName);
    if (st.ok() && st->state != scm::State::kStartPending) return *st;
    std::this_thread::sleep_for(10ms);
  }
  // Still pending after that: the state is returned as it is, and the caller's own check of it
  // fails.
  return *scm::QueryServiceStatus(kServiceName);
}

// The line for the default paths. Only the executable is quoted, because only "C:\Program Files"
// holds a blank.
constexpr const char* kExample =
    "\"C:\\Program Files\\qv\\qv.exe\" guardian --config C:\\ProgramData\\qv\\config.yaml --log-file "
    "C:\\ProgramData\\qv\\qv-guard.err.log";

TEST_F(Install, TheWriterCreatesTheDefinitionAndRewritesItKeepingWhatItDoesNotOwn) {
  // The last member asks for the rule of the other platforms on purpose; the line wanted below is
  // the Windows one all the same.
  ASSERT_FALSE(WriteWindowsGuardianService({kInstalledExe, kDefaultConfigPath, "", false}));
  auto c = scm::QueryServiceConfig(kServiceName);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->binaryPathName, kExample);  // the Windows rule and log path whatever the flag said
  EXPECT_EQ(c->displayName, "qv");
  EXPECT_EQ(c->description, "qv Guardian: keeps the qv tunnel and its kill switch up");
  EXPECT_EQ(c->startType, scm::StartType::kAuto);
  EXPECT_FALSE(c->delayedAutoStart);
  EXPECT_EQ(c->serviceType, scm::kServiceWin32OwnProcess);
  EXPECT_EQ(c->errorControl, scm::kServiceErrorIgnore);
  EXPECT_EQ(c->serviceStartName, "LocalSystem");
  // Three equal entries: restart after 2 s for the first, second and third failure.
  std::vector<scm::RecoveryAction> restarts(3, {scm::RecoveryAction::Type::kRestart, 2s});
  EXPECT_EQ(c->failureActions, restarts);
  // 86400 seconds are one day.
  EXPECT_EQ(c->resetPeriod, std::chrono::seconds(86400));
  for (const char* log : {kGuardianLog, kCoreLog}) {
    struct stat st {};
    ASSERT_EQ(stat(platform::MapWindowsPath(log).c_str(), &st), 0) << log;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << log;
    EXPECT_EQ(st.st_uid, 0u) << log;
  }

  // Spoils the definition by hand in two groups: error control and account have to survive the
  // next write, while start type, delayed start, description and recovery actions have to be put
  // back.
  c->errorControl = scm::kServiceErrorNormal;
  c->serviceStartName = "NT AUTHORITY\\LocalService";
  c->startType = scm::StartType::kDemand;
  c->delayedAutoStart = true;
  c->description = "edited by hand";
  c->failureActions.clear();
  ASSERT_FALSE(scm::ChangeServiceConfig(kServiceName, *c));
  // The new executable path has a blank and the others have none, so quotes are wanted around it
  // alone; the DNS address adds its option before --log-file.
  ASSERT_FALSE(WriteWindowsGuardianService({"C:\\qv dir\\qv.exe", "C:\\cfg.yaml", "127.0.0.1:53", true}));
  auto again = scm::QueryServiceConfig(kServiceName);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->binaryPathName,
            "\"C:\\qv dir\\qv.exe\" guardian --config C:\\cfg.yaml --listen-dns 127.0.0.1:53 --log-file "
            "C:\\ProgramData\\qv\\qv-guard.err.log");
  EXPECT_EQ(again->errorControl, scm::kServiceErrorNormal);
  EXPECT_EQ(again->serviceStartName, "NT AUTHORITY\\LocalService");
  EXPECT_EQ(again->startType, scm::StartType::kAuto);
  EXPECT_FALSE(again->delayedAutoStart);
  EXPECT_EQ(again->description, kServiceDescription);
  EXPECT_EQ(again->failureActions, restarts);
  EXPECT_EQ(CommandLineFields(again->binaryPathName)[0], "C:\\qv dir\\qv.exe");
}

// Each definition has one thing wrong: a quote in the config path, a relative executable, a
// forward slash after the drive, or a semicolon in the DNS address.
TEST_F(Install, ABadSpecIsRefusedBeforeTheManagerIsTouched) {
  struct Case {
    GuardianServiceDefinition def;
    const char* want;
  } cases[] = {
      {{kInstalledExe, "C:\\Program\"Data\\config.yaml", "", true},
       "Guardian config path must not contain quotes or line breaks: "
       "\"C:\\\\Program\\\"Data\\\\config.yaml\""},
      {{"qv.exe", kDefaultConfigPath, "", true},
       "Guardian executable path must be an absolute Windows path: \"qv.exe\""},
      {{"C:/qv.exe", kDefaultConfigPath, "", true},
       "Guardian executable path must be an absolute Windows path"},
      {{kInstalledExe, kDefaultConfigPath, "127.0.0.1:53;x", true},
       "DNS listen address must not contain whitespace, quotes or shell metacharacters"},
  };
  for (const auto& c : cases) {
    auto e = WriteWindowsGuardianService(c.def);
    ASSERT_TRUE(e) << c.want;
    // want is only the start of the message; rfind from position 0 matches there and nowhere else.
    EXPECT_EQ(e.Message().rfind(c.want, 0), 0u) << e.Message();
  }
  // None of the refused definitions may have left a service behind.
  EXPECT_FALSE(UnitInstalled());
  // The other platforms' rule.
  EXPECT_FALSE(GuardianServiceDefinition({"/usr/local/bin/qv", "/etc/qv/config.yaml", "", false}).Validate());
  // The same kind of blank that Windows paths may hold is refused under this rule, as the path
  // would not stay one word.
  auto spaced = GuardianServiceDefinition({"/usr/local/bin/q v", "/etc/qv/config.yaml", "", false}).Validate();
  EXPECT_EQ(spaced.Message(),
            "Guardian executable path must not contain whitespace, quotes or shell metacharacters: "
            "\"/usr/local/bin/q v\"");
  EXPECT_EQ(GuardianServiceDefinition({"/usr/bin/qv", "etc/qv.yaml", "", false}).Validate().Message(),
            "Guardian config path must be absolute: \"etc/qv.yaml\"");
}

// Covers two readers of command lines: CommandLineFields, where a backslash and a tab are ordinary
// characters, and the platform's splitter, which has to undo QuoteWindowsArg.
TEST(CommandLine, FieldsQuotingAndTheGuardianLine) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {kExample,
       {"C:\\Program Files\\qv\\qv.exe", "guardian", "--config", "C:\\ProgramData\\qv\\config.yaml",
        "--log-file", "C:\\ProgramData\\qv\\qv-guard.err.log"}},
      {"\"\"", {""}},
      {"a\\\"b c\"", {"a\\b c"}},   // a backslash is an ordinary character
      {"a\tb  c ", {"a\tb", "c"}},  // so is a tab
      {"x\"y z\"w", {"xy zw"}},
      {"   ", {}},
  };
  // A quote in the middle joins its neighbours, so x"y z"w is the one field "xy zw"; a pair of
  // quotes alone is one empty field, and blanks alone give no field.
  for (const auto& c : cases) EXPECT_EQ(CommandLineFields(c.in), c.want) << c.in;

  // What the writer quotes, the platform's argument rules read back unchanged.
  std::vector<std::string> args = {
      "C:\\Program Files\\qv\\qv.exe", "", "a\"b", "tab\there", "end\\ slash\\", "C:\\x"};
  // The arguments are the awkward ones: empty, an inner quote, a tab, and a backslash at the end
  // of a quoted argument, which has to be doubled or it would escape the closing quote.
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + QuoteWindowsArg(a);
  EXPECT_EQ(scm::SplitCommandLine(line), args) << line;

  EXPECT_EQ(WindowsGuardianCommandLine(kInstalledExe, kDefaultConfigPath), kExample);
  auto parsed = ParseWindowsGuardianCommand(kExample);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->first, kInstalledExe);
  EXPECT_EQ(parsed->second, kDefaultConfigPath);
  // A well-formed line for the older service. The message has to show it with its quotes and
  // backslashes escaped.
  std::string legacy = "\"C:\\Program Files\\qv\\qv.exe\" run -c C:\\ProgramData\\qv\\config.yaml";
  EXPECT_EQ(ParseWindowsGuardianCommand(legacy).error().Message(),
            "windows service command \"\\\"C:\\\\Program Files\\\\qv\\\\qv.exe\\\" run -c "
            "C:\\\\ProgramData\\\\qv\\\\config.yaml\" is not a qv guardian command");
}

// Among the lines taken, a repeated option counts by its last value, one dash works as well as
// two, and the start-failure file is dropped. Unknown flags, stray words, a missing value, a
// relative config path and a blank in the address give no result.
TEST(LegacyRunSpec, WhatAnOlderLineCarriesOver) {
  const std::string exe = kInstalledExe, def = kDefaultConfigPath;
  // For a line that is not taken, config and dns stay empty and are not compared.
  struct Case {
    std::string line;
    bool taken;
    std::string config, dns;
  } cases[] = {
      {"qv.exe run -c C:\\cfg.yaml --listen-dns=127.0.0.1:53", true, "C:\\cfg.yaml", "127.0.0.1:53"},
      {"qv.exe run", true, def, ""},
      {"qv.exe run --config=C:\\a.yaml -config C:\\b.yaml -listen-dns 1.1.1.1:53 --listen-dns 2.2.2.2:53",
       true, "C:\\b.yaml", "2.2.2.2:53"},
      {"qv.exe run --start-failure-file C:\\x.json -c=C:\\c.yaml -start-failure-file=y", true, "C:\\c.yaml",
       ""},
      {"qv.exe run -c", false, "", ""},
      {"qv.exe run -c C:\\cfg.yaml --global", false, "", ""},
      {"qv.exe run stray", false, "", ""},
      {"qv.exe run --tun=qv1", false, "", ""},
      {"qv.exe run -c relative.yaml", false, "", ""},
      {"qv.exe run --listen-dns \"127.0.0.1:53 x\"", false, "", ""},
      {"qv.exe guardian --config C:\\cfg.yaml", false, "", ""},
      {"qv.exe", false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = LegacyRunSpecFor(true, c.line, exe, def);
    ASSERT_EQ(got.has_value(), c.taken) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->Executable, exe);
    EXPECT_EQ(got->ConfigPath, c.config) << c.line;
    EXPECT_EQ(got->ListenDNS, c.dns) << c.line;
  }
}

// Sets up one service state at a time and asks every reader about it, so that their answers can be
// compared for the same state.
TEST_F(Install, StateWordsAndWhatReadingTells) {
  const std::string guardian = kExample;
  // activeWord comes from the call without an error and activeStrict from the one with it. Start
  // pending tells them apart: "inactive" from the first, "unknown" from the second, while Active
  // and loaded are both true.
  struct Case {
    const char* name;
    std::string line;  // "" for no service
    scm::StartType start;
    scm::State state;
    bool active, known;
    std::string activeWord, enabledWord, activeStrict;
    bool loaded;
  } cases[] = {
      {"no service", "", scm::StartType::kAuto, scm::State::kStopped, false, false, "inactive", "disabled",
       "inactive", false},
      {"running", guardian, scm::StartType::kAuto, scm::State::kRunning, true, true, "active", "enabled",
       "active", true},
      {"stopped, on demand", guardian, scm::StartType::kDemand, scm::State::kStopped, false, true, "inactive",
       "disabled", "inactive", false},
      {"start pending", guardian, scm::StartType::kAuto, scm::State::kStartPending, true, true, "inactive",
       "enabled", "unknown", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    undefine();
    if (!c.line.empty()) {
      define(c.line, c.start);
      // A state other than stopped is recorded with this process's own pid, so it names a process
      // that is alive.
      ASSERT_FALSE(
          scm::SetServiceStatus(kServiceName, {c.state, c.state == scm::State::kStopped ? 0 : getpid(), 0}));
    }
    auto d = ReadService();
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->Path, "qv");
    EXPECT_EQ(d->Command, c.line);
    EXPECT_EQ(d->Subcommand, c.line.empty() ? "" : "guardian");
    EXPECT_EQ(d->Active, c.active);
    EXPECT_EQ(d->StateKnown, c.known);
    EXPECT_EQ(WindowsServiceStateWord("is-active"), c.activeWord);
    EXPECT_EQ(WindowsServiceStateWord("is-enabled"), c.enabledWord);
    auto [strict, err] = WindowsServiceState("is-active");
    EXPECT_EQ(strict, c.activeStrict);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(WindowsServiceState("is-enabled").first, c.enabledWord);
    EXPECT_EQ(AutostartEnabled(), c.enabledWord == "enabled");
    // The fallback is the opposite of the wanted answer, so a failed read cannot pass.
    EXPECT_EQ(GuardianLoaded().value_or(!c.loaded), c.loaded);
    EXPECT_EQ(GuardianInstalled(), !c.line.empty());
    EXPECT_EQ(WindowsServiceStateWord("is-running"), c.line.empty() ? "inactive" : "unknown");
    auto odd = WindowsServiceState("is-running");
    EXPECT_EQ(odd.first, c.line.empty() ? "inactive" : "unknown");
    EXPECT_EQ(odd.second.Message(), c.line.empty() ? "" : "unsupported service state query: is-running");
  }

  // Which executable the service runs: only an absolute Windows path of an existing file.
  fs::create_directories(root + "/C/Other/dir.exe");
  // C:\Other maps to C/Other under the root. It now holds a directory called dir.exe and a plain
  // file called qv.exe, and only the file may be named by the service.
  std::ofstream(root + "/C/Other/qv.exe") << "x";
  struct Exe {
    std::string line, want;
  } exes[] = {
      {"qv.exe guardian", kInstalledExe},
      {"\"C:\\Missing\\qv.exe\" guardian", kInstalledExe},
      {"C:\\Other\\dir.exe guardian", kInstalledExe},
      {"C:\\Other\\qv.exe guardian", "C:\\Other\\qv.exe"},
  };
  for (const auto& e : exes) {
    // define only creates, so the service of the previous round has to go first.
    undefine();
    define(e.line);
    EXPECT_EQ(GuardianServiceExecutable(), e.want) << e.line;
  }
  undefine();
  // With no service to ask, the answer falls back to the installed path.
  EXPECT_EQ(GuardianServiceExecutable(), kInstalledExe);
  EXPECT_EQ(WindowsServiceExecCmd().error().Message(),
            platform::WinError(platform::kErrorServiceDoesNotExist).Message());
  define("\"C:\\Program Files\\qv\\qv.exe\" run -c C:\\cfg.yaml");
  EXPECT_EQ(*WindowsServiceExecCmd(), "run");
  // The same running state has to answer true for the older service and false for the Guardian:
  // the subcommand decides, not the state.
  ASSERT_FALSE(scm::SetServiceStatus(kServiceName, {scm::State::kRunning, getpid(), 0}));
  EXPECT_TRUE(*LegacyCoreLoaded());
  EXPECT_FALSE(*GuardianLoaded());
}

// Takes one service through its life with real processes, so the order matters: each step starts
// from the state the one before it left.
TEST_F(Install, StartStopRestartAndUninstallARealService) {
  installSelf();
  // Disabled is the hardest start: the manager refuses to start such a service until its start
  // type is changed.
  define(kExample, scm::StartType::kDisabled);
  WindowsServiceExecOps ops;
  // A disabled service is set to start on demand and started.
  ASSERT_FALSE(ops.Start({}));
  EXPECT_EQ(scm::QueryServiceConfig(kServiceName)->startType, scm::StartType::kDemand);
  auto first = settled();
  ASSERT_EQ(first.state, scm::State::kRunning);
  EXPECT_FALSE(ops.Start({})) << "one that runs counts as started";

  ASSERT_FALSE(RestartGuardian());
  auto second = settled();
  EXPECT_EQ(second.state, scm::State::kRunning);
  // A new pid shows that the old process ended and another began; a start that merely found the
  // service running would keep the pid.
  EXPECT_NE(second.pid, first.pid);

  ASSERT_FALSE(BootoutGuardian());
  EXPECT_EQ(scm::QueryServiceStatus(kServiceName)->state, scm::State::kStopped);
  // Still on demand: stopping must not touch the start type.
  EXPECT_EQ(scm::QueryServiceConfig(kServiceName)->startType, scm::StartType::kDemand);
  EXPECT_FALSE(BootoutGuardian()) << "stopping a stopped service";

  // The first call has to set this to true and the second to set it back to false, as the service
  // then runs already.
  bool started = false;
  ASSERT_FALSE(EnableGuardian(&started));
  EXPECT_EQ(scm::QueryServiceConfig(kServiceName)->startType, scm::StartType::kAuto);
  EXPECT_TRUE(started);
  ASSERT_EQ(settled().state, scm::State::kRunning);
  ASSERT_FALSE(EnableGuardian(&started));
  EXPECT_FALSE(started) << "it was running already";
  ASSERT_FALSE(UninstallService());
  EXPECT_FALSE(UnitInstalled());
  // Removing what is gone is success, while the restart below has to fail for the same missing
  // service.
  EXPECT_FALSE(UninstallService()) << "nothing to remove";
  EXPECT_EQ(RestartGuardian().Message(),
            "打开服务 qv(未安装?): " + platform::WinError(platform::kErrorServiceDoesNotExist).Message());
}

TEST(StopAndWait, GivesUpAfterTenSeconds) {
  // Stop answers false, meaning not stopped yet, so the loop has to poll; Stopped counts how often
  // it does.
  struct NeverStops : ServiceStopController {
    int queries = 0;
    base::Result<bool> Stop() override { return false; }
    base::Result<bool> Stopped() override {
      ++queries;
      return false;
    }
  } c;
  // The clock is this variable and moves only when the loop sleeps, so ten seconds pass without
  // any waiting.
  auto t = std::chrono::steady_clock::time_point{};
  auto e = StopAndWaitWith(
      c, [&] { return t; }, [&](base::Duration d) { t += d; });
  EXPECT_EQ(e.Message(), "等待服务停止超时");
  // 33 sleeps of 300 ms reach 9.9 s and the 34th reaches 10.2 s, the first time past the limit;
  // one query goes with each sleep.
  EXPECT_EQ(c.queries, 34);  // 300 ms apart until 10 s have passed
}

// One starting point and its outcome. line, start and state describe the service beforehand;
// preflightFails and ready script the steps; the rest is what has to come out.
struct Migration {
  const char* name;
  std::string line;
  scm::StartType start;
  enum { kStopped, kRunning, kUnknown } state;
  bool preflightFails, ready;
  std::string code, err, afterSubcommand;
  // What RecordIntent was given last; empty means that it must not have been called at all.
  std::optional<bool> intent;
};

// Three groups of outcome: refused or not needed, where the service stays as it was; rewritten
// while the old process runs or its state is unknown, which waits for the next start; and
// rewritten while stopped, which is started and kept only when it answers.
TEST_F(Install, MigrationCodes) {
  // The last two cases really start the service, so the installed path has to lead to this
  // program.
  installSelf();
  const std::string legacy = "\"C:\\Program Files\\qv\\qv.exe\" run -c C:\\ProgramData\\qv\\config.yaml";
  Migration cases[] = {
      {"no service", "", scm::StartType::kAuto, Migration::kStopped, false, true, "not_needed", "", "", {}},
      {"the Guardian already",
       kExample,
       scm::StartType::kAuto,
       Migration::kStopped,
       false,
       true,
       "not_needed",
       "",
       "guardian",
       {}},
      {"something else",
       "\"C:\\x.exe\" serve",
       scm::StartType::kAuto,
       Migration::kStopped,
       false,
       true,
       "unrecognized",
       "",
       "serve",
       {}},
      {"an unknown flag",
       legacy + " --global",
       scm::StartType::kAuto,
       Migration::kStopped,
       false,
       true,
       "unrecognized",
       "",
       "run",
       {}},
      {"preflight",
       legacy,
       scm::StartType::kAuto,
       Migration::kStopped,
       true,
       true,
       "preflight_failed",
       "config is bad",
       "run",
       {}},
      {"running", legacy, scm::StartType::kDemand, Migration::kRunning, false, true, "at_next_start", "",
       "guardian", true},
      {"state unknown", legacy, scm::StartType::kDemand, Migration::kUnknown, false, true, "at_next_start",
       "", "guardian", true},
      {"stopped, disabled, answers", legacy, scm::StartType::kDisabled, Migration::kStopped, false, true,
       "running", "", "guardian", false},
      {"stopped, disabled, silent", legacy, scm::StartType::kDisabled, Migration::kStopped, false, false,
       "rolled_back", "Guardian did not answer on its socket in time", "run", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A service the last case started is stopped the proper way, so nothing restarts it.
    if (auto st = scm::QueryServiceStatus(kServiceName); st.ok() && st->state == scm::State::kRunning)
      (void)BootoutGuardian();
    // Clears the record and the definition, so the next case does not inherit a state or a start
    // type.
    undefine();
    pid_t legacyProcess = 0;
    if (!c.line.empty()) {
      define(c.line, c.start);
      if (c.state == Migration::kRunning) {
        char a0[] = "sleep", a1[] = "30";
        char* argv[] = {a0, a1, nullptr};
        // A sleeping process stands for the older service, and its pid goes into the status record
        // below.
        ASSERT_EQ(posix_spawnp(&legacyProcess, "sleep", nullptr, nullptr, argv, environ), 0);
        ASSERT_FALSE(scm::SetServiceStatus(kServiceName, {scm::State::kRunning, legacyProcess, 0}));
      }
    }
    std::optional<bool> intent;
    MigrationSteps steps;
    steps.Preflight = [&](const std::string& p) -> base::Error {
      // The path comes from the older line's -c, which names the same file as the default.
      EXPECT_EQ(p, kDefaultConfigPath);
      return c.preflightFails ? base::New("config is bad") : base::Error{};
    };
    steps.RecordIntent = [&](bool on) {
      intent = on;
      return base::Error{};
    };
    // Answers at once in place of waiting for the Guardian, so ready alone decides between
    // "running" and "rolled_back".
    steps.WaitReady = [&](const base::Context&) { return c.ready; };
    WindowsServiceExecOps real;
    // Reads the real service but hides its state. The migration then cannot know that the service
    // is stopped and must not start it.
    struct UnknownState : WindowsServiceExecOps {
      base::Result<ServiceDefinition> Read(const base::Context& ctx) override {
        auto d = WindowsServiceExecOps::Read(ctx);
        if (d.ok()) d->StateKnown = d->Active = false;
        return d;
      }
    } unknown;
    // A reference to the base, so that a call to Read reaches the override in the unknown-state
    // case.
    ServiceOps& ops = c.state == Migration::kUnknown ? static_cast<ServiceOps&>(unknown) : real;
    auto [code, err] = MigrateToGuardian({}, ops, kInstalledExe, kDefaultConfigPath, steps);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(intent, c.intent);
    auto after = ReadService();
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->Subcommand, c.afterSubcommand);
    // These outcomes promise the old service back exactly: the same command line and the same
    // start type, disabled included.
    if (c.code == "rolled_back" || c.code == "preflight_failed" || c.code == "unrecognized") {
      EXPECT_EQ(after->Command, c.line);
      EXPECT_EQ(after->StartType, static_cast<uint32_t>(c.start));
    }
    // Both outcomes leave the Guardian's line with automatic start, even where the older service
    // was on demand or disabled.
    if (c.code == "at_next_start" || c.code == "running") {
      EXPECT_EQ(after->Command, kExample);
      EXPECT_TRUE(after->Enabled);
    }
    if (c.code == "running") EXPECT_EQ(settled().state, scm::State::kRunning);
    if (c.code == "rolled_back")
      EXPECT_EQ(scm::QueryServiceStatus(kServiceName)->state, scm::State::kStopped);
    if (legacyProcess) {
      EXPECT_EQ(kill(legacyProcess, 0), 0) << "the legacy process is left alone";
      kill(legacyProcess, SIGKILL);
      // Collects the killed child, so no finished process is left over for the next case.
      waitpid(legacyProcess, nullptr, 0);
    }
  }
  // Steps with no functions in them: calling an empty one would throw, so the migration has to
  // report them missing instead.
  MigrationSteps none;
  WindowsServiceExecOps ops;
  EXPECT_EQ(MigrateToGuardian({}, ops, kInstalledExe, kDefaultConfigPath, none).second.Message(),
            "guardian migration dependencies unavailable");
}

TEST_F(Install, TakeOverOnlyOfTheExactInstalledLine) {
  const std::string legacy =
      "\"C:\\Program Files\\qv\\qv.exe\" run -c C:\\cfg.yaml --listen-dns=127.0.0.1:53";
  // On demand, so that the automatic start checked after the take-over can only come from the
  // take-over.
  define(legacy, scm::StartType::kDemand);
  bool recorded = false;
  MigrationSteps steps;
  steps.RecordIntent = [&](bool on) {
    recorded = on;
    return base::Error{};
  };
  WindowsServiceExecOps ops;
  // The same settings in another order. Equal meaning is not enough: the process's own arguments
  // have to match the installed line field by field.
  std::vector<std::string> reordered = {kInstalledExe, "run", "--listen-dns=127.0.0.1:53", "-c",
                                        "C:\\cfg.yaml"};
  auto [none, e1] =
      TakeOverLegacyServiceStartWith({}, ops, reordered, kInstalledExe, kDefaultConfigPath, steps);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(e1);
  // The stored line is compared too, as an empty result alone would not show that nothing was
  // written.
  EXPECT_EQ(ReadService()->Command, legacy);
  // Not started by the service manager: nothing to do.
  EXPECT_TRUE(
      TakeOverLegacyServiceStart({}, CommandLineFields(legacy), kInstalledExe, kDefaultConfigPath, steps)
          .first.empty());
  EXPECT_EQ(ReadService()->Command, legacy);

  auto [args, e2] = TakeOverLegacyServiceStartWith({}, ops, CommandLineFields(legacy), kInstalledExe,
                                                   kDefaultConfigPath, steps);
  ASSERT_FALSE(e2) << e2.Message();
  std::vector<std::string> want = {kInstalledExe,  "guardian",     "--config",   "C:\\cfg.yaml",
                                   "--listen-dns", "127.0.0.1:53", "--log-file", kGuardianLog};
  EXPECT_EQ(args, want);
  EXPECT_TRUE(recorded);
  auto d = ReadService();
  EXPECT_EQ(d->Subcommand, "guardian");
  EXPECT_TRUE(d->Enabled);

  // The steps had no preflight until now, which the successful take-over above had to accept.
  steps.Preflight = [](const std::string&) { return base::New("no servers"); };
  // The take-over has already rewritten the service, so the older line is put back first. The rest
  // of the config is read and kept as it is.
  ASSERT_FALSE(scm::ChangeServiceConfig(kServiceName, [&] {
    auto c = *scm::QueryServiceConfig(kServiceName);
    c.binaryPathName = legacy;
    return c;
  }()));
  EXPECT_EQ(TakeOverLegacyServiceStartWith({}, ops, CommandLineFields(legacy), kInstalledExe,
                                           kDefaultConfigPath, steps)
                .second.Message(),
            "the Guardian would not start with C:\\cfg.yaml: no servers");
}

TEST_F(Install, TheRewriteForUpCarriesTheOlderSettingsOver) {
  ASSERT_FALSE(WriteGuardianServiceForUp(kDefaultConfigPath));
  EXPECT_EQ(ReadService()->Command, kExample);
  // define has to create the service, so the one just written must go first.
  ASSERT_FALSE(scm::DeleteService(kServiceName));
  define(
      "\"C:\\Program Files\\qv\\qv.exe\" run -c C:\\old.yaml --listen-dns=127.0.0.1:53 --start-failure-file "
      "x");
  ASSERT_FALSE(WriteGuardianServiceForUp(kDefaultConfigPath));
  EXPECT_EQ(
      ReadService()->Command,
      "\"C:\\Program Files\\qv\\qv.exe\" guardian --config C:\\old.yaml --listen-dns 127.0.0.1:53 --log-file "
      "C:\\ProgramData\\qv\\qv-guard.err.log");
  ASSERT_FALSE(scm::DeleteService(kServiceName));
  // The last -c has no value, so there is no config to carry over and the rewrite has to be
  // refused.
  define("\"C:\\Program Files\\qv\\qv.exe\" run -c");
  EXPECT_EQ(
      WriteGuardianServiceForUp(kDefaultConfigPath).Message(),
      "the qv service carries settings the Guardian cannot take over; re-run qv setup <client-link> in an "
      "administrator PowerShell to rewrite it");
}

// Goes through replacement with no target, with a running target, with an old copy still in use,
// with one that has ended, and last on a full disk. The disk part is this same case run again in a
// child, which takes the first branch and leaves.
TEST_F(Install, ReplacingAnExecutableThatRuns) {
  const std::string target = platform::ProgramFilesExe(), dir = platform::ProgramFilesDir();
  // Lists the files in the program folder whose names begin with prefix: "qv.exe.old-" for copies
  // moved aside, ".qv-" for temporary files.
  auto leftovers = [&](const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
    return out;
  };
  if (std::getenv(kFullDiskEnv)) {
    // The writer on the full disk below, on the test's machine (its root is in the environment).
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(2);
    // Mounted inside the child's private namespace, so the parent's folder is untouched. The mount
    // hides what the folder held, which is why a small target is written next.
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) _exit(3);
    if (base::WriteFileAtomic(target, "small", 0755)) _exit(4);
    // 1 << 20 bytes are 1 MiB, which cannot fit in 64k, so the write has to fail partway.
    auto e = ReplaceBinary(kInstalledExe, std::string(1 << 20, 'x'));
    bool text = e && e.Message().rfind("写新二进制: ", 0) == 0;
    bool clean = leftovers(".qv-").empty();
    bool same = base::ReadFile(target).value_or("") == "small";
    // The exit status is the only report to the parent: 2 to 4 name the setup step that failed, 1
    // means that a check did.
    _exit(text && clean && same ? 0 : 1);
  }
  // No target yet: the first rename places it.
  auto sleepBytes = base::ReadFile("/bin/sleep");
  ASSERT_TRUE(sleepBytes.ok());
  ASSERT_FALSE(ReplaceBinary(kInstalledExe, *sleepBytes));
  EXPECT_TRUE(leftovers("qv.exe.old-").empty());
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  std::string arg0 = "qv", arg1 = "30";
  // The 30 is how many seconds the copy sleeps, long enough to outlast the replacements below.
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t running = 0;
  ASSERT_EQ(posix_spawn(&running, target.c_str(), nullptr, nullptr, argv, environ), 0);
  // Waits up to two seconds, 200 looks 10 ms apart, until the child's exe link shows the target.
  // Only then is the file a running image.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200; ++i) {
      if (fs::read_symlink("/proc/" + std::to_string(running) + "/exe").string() == target) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }());
  auto before = std::chrono::system_clock::now();
  ASSERT_FALSE(ReplaceBinary(kInstalledExe, "new bytes"));
  auto aside = leftovers("qv.exe.old-");
  ASSERT_EQ(aside.size(), 1u);
  // The digits after the last dash are the time of the move in nanoseconds. A value from before
  // the call would mean a name not made by this replacement.
  int64_t ns = std::stoll(aside[0].substr(aside[0].rfind('-') + 1));
  EXPECT_GE(ns, std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count());
  EXPECT_EQ(*base::ReadFile(target), "new bytes");
  EXPECT_EQ(kill(running, 0), 0);

  // While the old copy still runs, the next replacement leaves it; once it has ended, removes it.
  ASSERT_FALSE(ReplaceBinary(kInstalledExe, "newer"));
  // The same single name as before: the old copy is kept while it runs, and the target replaced
  // this time was not running, so no second copy is wanted.
  EXPECT_EQ(leftovers("qv.exe.old-"), aside);
  kill(running, SIGKILL);
  // Waiting makes sure that the process is gone before the next replacement tries to remove its
  // file.
  waitpid(running, nullptr, 0);
  ASSERT_FALSE(ReplaceBinary(kInstalledExe, "newest"));
  EXPECT_TRUE(leftovers("qv.exe.old-").empty());
  EXPECT_TRUE(leftovers(".qv-").empty());

  // A full disk: the Part's text, no temporary file, the target as it was. The disk is a
  // small tmpfs in a mount namespace of a child's own.
  pid_t child = qv::testing::SpawnThisCase({std::string(kFullDiskEnv) + "=1"});
  int ws = 0;
  ASSERT_EQ(waitpid(child, &ws, 0), child);
  // The exit status is compared only when the child ended by itself, since a signal leaves none to
  // read.
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "exit " << WEXITSTATUS(ws);
}

TEST_F(Install, SelfInstallCopiesTheRunningProgram) {
  auto installed = SelfInstall();
  ASSERT_TRUE(installed.ok()) << installed.error().Message();
  EXPECT_EQ(*installed, kInstalledExe);
  // The installed file has to be a full copy of this test binary, byte for byte.
  EXPECT_EQ(*base::ReadFile(platform::ProgramFilesExe()), *base::ReadFile("/proc/self/exe"));
  // No temporary file may be left beside the installed one.
  for (const auto& e : fs::directory_iterator(platform::ProgramFilesDir()))
    EXPECT_NE(e.path().filename().string().rfind(".qv-", 0), 0u) << e.path();
}

// The login entry is tested alone first, then the service's start type, then both through
// SetAutostart, where a refusal by the service has to stop the tray change.
TEST_F(Install, LoginEntryAndStartAtBoot) {
  using platform::registry::Root;
  EXPECT_FALSE(*TrayLoginAutostartEnabled()) << "no Run key at all";
  EXPECT_FALSE(SetTrayLoginAutostart(false)) << "turning off what is not there";
  ASSERT_FALSE(SetTrayLoginAutostart(true));
  // Turning it on a second time has to overwrite the entry without complaint.
  ASSERT_FALSE(SetTrayLoginAutostart(true));
  EXPECT_EQ(*platform::registry::GetStringValue(Root::kCurrentUser, kRunKey, "qv"),
            "\"C:\\Program Files\\qv\\qv.exe\" tray");
  EXPECT_TRUE(*TrayLoginAutostartEnabled());
  ASSERT_FALSE(platform::registry::SetStringValue(Root::kCurrentUser, kRunKey, "qv", "C:\\elsewhere.exe"));
  EXPECT_TRUE(*TrayLoginAutostartEnabled()) << "whatever it points at";
  // A number in place of text is neither a readable entry nor a missing one, so the answer has to
  // be an error rather than true or false.
  ASSERT_FALSE(platform::registry::SetDWordValue(Root::kCurrentUser, kRunKey, "qv", 1));
  auto typed = TrayLoginAutostartEnabled();
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(typed.error().Message().rfind("读 HKCU Run: ", 0), 0u) << typed.error().Message();

  // No service exists yet, and the login entry alone does not count as autostart.
  EXPECT_FALSE(AutostartEnabled());
  EXPECT_EQ(SetServiceAutostart(true).Message().rfind("打开服务 qv(未安装?): ", 0), 0u);
  define(kExample);
  // Puts a proper entry back over the number, so that the check after the refusal has something to
  // find.
  ASSERT_FALSE(SetTrayLoginAutostart(true));
  auto refused = SetAutostart(false);
  EXPECT_EQ(
      refused.Message(),
      "the qv Guardian always starts at boot (it is what brings protection back after a restart); to leave "
      "protection off, run qv down");
  EXPECT_TRUE(AutostartEnabled());
  EXPECT_TRUE(*TrayLoginAutostartEnabled()) << "the refusal leaves the login entry";
  ASSERT_FALSE(scm::DeleteService(kServiceName));
  // An older "run" service may be turned off, unlike the Guardian: it goes to start on demand and
  // the login entry is removed with it.
  define("\"C:\\Program Files\\qv\\qv.exe\" run", scm::StartType::kAuto);
  ASSERT_FALSE(SetAutostart(false));
  EXPECT_EQ(scm::QueryServiceConfig(kServiceName)->startType, scm::StartType::kDemand);
  EXPECT_FALSE(*TrayLoginAutostartEnabled());
}

// For the calls without a result, false means that no error came back, which is the whole of what
// they have to do here.
TEST(Inert, WhatThisPlatformDoesNotDo) {
  EXPECT_FALSE(LegacyCoreInstalled());
  EXPECT_FALSE(RemoveLegacyCoreUnit());
  EXPECT_FALSE(EnsureEarlyBootFirewallUnit());
  EXPECT_EQ(RetireMenuHelper(), "absent");
  EXPECT_FALSE(EnsureGuardianRollbackCheck());
  EXPECT_FALSE(Reload());
  auto dns = InspectDNSContext({}, "qv.service");
  ASSERT_TRUE(dns.ok());
  EXPECT_EQ(dns->Note, "DNS 接管仅支持 macOS");
  EXPECT_FALSE(dns->Supported || dns->Managed || !dns->Servers.empty());
  // The context is cancelled before the call, so the same inspection that succeeded above now has
  // to fail.
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel({});
  EXPECT_FALSE(InspectDNSContext(ended, "qv.service").ok());
  // Set only if the runner is called. The refusal has to come before any command is run.
  bool ran = false;
  auto e = DisableDNSContextWithRunner({}, "qv.service", [&](const std::vector<std::string>&) {
    ran = true;
    return base::Result<std::string>("");
  });
  EXPECT_EQ(e.Message(), "DNS 接管仅支持 macOS");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace qv::install
