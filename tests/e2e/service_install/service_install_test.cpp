// The installed program and its service through the real qv binary, under a temporary
// platform root: setup's definition and start at boot, a Guardian brought back after a
// crash by the service manager's recovery actions, an older service moved to the Guardian
// by setup and taken over by its own start, and the log listing.
//
// The test process first moves into a network namespace of its own (loopback down, nothing
// else), so the Guardians and Cores it starts, all its descendants, never see the host's
// network.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/atomic_file.h"
#include "platform/paths/paths.h"
#include "platform/proc/token.h"
#include "platform/registry/registry.h"
#include "platform/scm/scm.h"
#include "support/run_program.h"

// Each test prepares a machine under a temporary platform root, acts on it through the qv binary
// or the service manager, and then compares the service definition, its status, the Guardian's
// socket and the logs. QV_PLATFORM_ROOT ties the parts together: the test process, the service
// manager's calls and the programs started all find the same machine through it, and cleanup
// recognizes leftover processes by it. Cleanup has to stop the service before it kills anything,
// because the recovery actions start a killed Guardian again. Tests of older services write the
// old definition first, since setup decides what to do from the command line and state it finds.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace scm = qv::platform::scm;
using namespace std::chrono_literals;
using qv::testing::Slurp;

constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Loopback is down in the test's namespace, so this server cannot be reached. The tests that
// expect setup to succeed therefore also rely on an unreachable server not making it fail.
constexpr const char* kLink = "ss://aes-128-gcm:pw@127.0.0.1:8388";
// Compared byte for byte with what setup writes. The quotes around the program are part of the
// definition, since its path contains a space.
constexpr const char* kGuardianLine =
    "\"C:\\Program Files\\qv\\qv.exe\" guardian --config C:\\ProgramData\\qv\\config.yaml --log-file "
    "C:\\ProgramData\\qv\\qv-guard.err.log";
// The --listen-dns option is here to show what a migration carries over: written with "=" here, it
// is expected as two separate arguments in the Guardian's line.
constexpr const char* kLegacyLine =
    "\"C:\\Program Files\\qv\\qv.exe\" run -c C:\\ProgramData\\qv\\config.yaml --listen-dns=127.0.0.1:53";

// GoogleTest builds a new fixture object for each test, so the root and the service definitions do
// not carry over from one test to the next. The network namespace does, as it belongs to the
// process.
class Service : public ::testing::Test {
 protected:
  qv::testing::TempRoot root;
  // Both stay empty until SetUp has passed its privilege and namespace checks. TearDown takes an
  // empty data as the sign that there is nothing to undo.
  std::string data, sock;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the service manager needs an administrator";
    // Being static, this runs once, and its result holds for the later tests too: if the first
    // unshare fails, they fail as well instead of running on the host's network. It needs root,
    // which is why the skip comes first.
    static bool isolated = unshare(CLONE_NEWNET) == 0;
    ASSERT_TRUE(isolated);
    // Set before the paths are asked for, because they are derived from this root. Processes
    // started with the test's environment inherit it as well.
    setenv("QV_PLATFORM_ROOT", root.path.c_str(), 1);
    data = qv::platform::ProgramDataDir();
    sock = data + "/guardian.sock";
    fs::create_directories(data);
  }
  void TearDown() override {
    if (data.empty()) return;
    (void)scm::ControlService("qv", scm::Control::kStop);
    // The wait gives the service time to end by itself before its definition is deleted and the
    // remaining processes are killed.
    WaitFor([] { return scm::QueryServiceStatus("qv").value_or({}).state == scm::State::kStopped; }, 20s);
    (void)scm::DeleteService("qv");
    // Whatever still runs of this machine (a Core the Guardian left, a legacy stand-in) goes.
    for (int pid : machineProcesses()) kill(pid, SIGKILL);
    unsetenv("QV_PLATFORM_ROOT");
  }

  // The processes whose environment names this test's platform root.
  std::vector<int> machineProcesses() {
    std::vector<int> out;
    std::string mark = "QV_PLATFORM_ROOT=" + root.path;
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      // The digits are checked first because stoi would throw on entries such as "self". The
      // test's own pid is left out, since TearDown kills whatever this returns.
      if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == getpid()) continue;
      std::string env = Slurp(e.path().string() + "/environ");
      // The entries in environ are separated by NUL bytes, and a match counts only when it fills a
      // whole entry. For the root /tmp/a1, an entry ending in /tmp/a12 is passed over because a
      // "2" follows the match instead of a NUL or the end. The search then goes on behind the
      // partial match.
      for (size_t at = 0; (at = env.find(mark, at)) != std::string::npos; at += mark.size())
        if ((at == 0 || env[at - 1] == '\0') &&
            (at + mark.size() == env.size() || env[at + mark.size()] == '\0'))
          out.push_back(std::stoi(name));
    }
    return out;
  }

  // These settings are applied after the caller's, so a test cannot override the root or the
  // archive folder through o.env, and an unset list of its own is replaced. Archives go under the
  // root too, and a status socket named in the outer environment does not reach qv.
  qv::testing::ProgramResult Qv(std::vector<std::string> args, qv::testing::ProgramOptions o = {}) {
    args.insert(args.begin(), QV_EXE);
    o.env["QV_PLATFORM_ROOT"] = root.path;
    o.env["QV_LOG_ARCHIVE_DIR"] = root.path + "/archives";
    o.unset = {"QV_STATUS_SOCKET"};
    return qv::testing::RunProgram(args, o);
  }

  // Returns false when the limit passes, so the result has to be asserted where the condition
  // matters. Polling every 20 ms keeps short waits short.
  template <class F>
  static bool WaitFor(F pred, std::chrono::milliseconds limit = 15000ms) {
    return qv::testing::WaitUntil(pred, limit, 20ms);
  }

  // The process that answers on guardian.sock, 0 when none does.
  int guardianPid() {
    // The kernel reports who listens on the socket through SO_PEERCRED, so the pid does not depend
    // on anything the Guardian says about itself. It can be compared with the pid that the service
    // manager recorded.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    int pid = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      ucred c{};
      socklen_t n = sizeof c;
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &n) == 0) pid = c.pid;
    }
    ::close(fd);
    return pid;
  }
  // Gives the HTTP status, or 0 when nothing answers: curl then prints 000, which atoi reads as 0.
  // The five second limit keeps one hanging request from using up a caller's whole wait. The host
  // name in the URL is a filler, as the connection goes to the socket.
  int answers() {
    auto r = qv::testing::RunProgram({"/usr/bin/curl", "-s", "-m", "5", "-o", "/dev/null", "-w",
                                      "%{http_code}", "--unix-socket", sock, "http://local/v1/status"});
    return std::atoi(r.out.c_str());
  }
  // The installed program, as setup would leave it.
  void installProgram() {
    // The older definitions name the program under Program Files, so a start of such a service
    // needs a real file there.
    fs::create_directories(qv::platform::ProgramFilesDir());
    fs::copy_file(QV_EXE, qv::platform::ProgramFilesExe(), fs::copy_options::overwrite_existing);
  }
  // Tests search this for "on" or "off" with the quotes included, so that the letters inside a
  // longer word do not count.
  std::string desired() { return Slurp(qv::platform::StateDir() + "/guardian-state.json"); }
};

TEST_F(Service, SetupDefinesTheServiceAndStartAtBoot) {
  auto r = Qv({"setup", kLink});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto c = scm::QueryServiceConfig("qv");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->binaryPathName, kGuardianLine);
  EXPECT_EQ(c->displayName, "qv");
  EXPECT_EQ(c->description, "qv Guardian: keeps the qv tunnel and its kill switch up");
  EXPECT_EQ(c->startType, scm::StartType::kAuto);
  EXPECT_FALSE(c->delayedAutoStart);
  EXPECT_EQ(c->serviceType, scm::kServiceWin32OwnProcess);
  EXPECT_EQ(c->errorControl, scm::kServiceErrorIgnore);
  EXPECT_EQ(c->serviceStartName, "LocalSystem");
  // The parentheses select the constructor that takes a count: three equal actions, each a restart
  // after two seconds.
  EXPECT_EQ(c->failureActions,
            std::vector<scm::RecoveryAction>(3, {scm::RecoveryAction::Type::kRestart, 2s}));
  EXPECT_EQ(c->resetPeriod, std::chrono::seconds(86400));
  for (const char* log : {"qv-guard.err.log", "qv.log"}) {
    std::string p = data + "/" + log;
    ASSERT_TRUE(fs::exists(p)) << p;
    // Root can read a file whatever its mode, so the privacy of the logs can be shown only by a
    // process with another uid.
    qv::testing::ProgramOptions asUser;
    asUser.uid = 1000;
    auto cat = qv::testing::RunProgram({"/bin/cat", p}, asUser);
    EXPECT_NE(cat.status, 0) << log << " is readable by uid 1000";
  }
  // The Run entry sits in the hive of the user who ran setup.
  using qv::platform::registry::Root;
  auto run = qv::platform::registry::GetStringValue(Root::kCurrentUser, kRunKey, "qv");
  ASSERT_TRUE(run.ok()) << run.error().Message();
  EXPECT_EQ(*run, "\"C:\\Program Files\\qv\\qv.exe\" tray");

  auto off = Qv({"autostart", "off"});
  EXPECT_EQ(off.status, 1);
  EXPECT_NE(off.err.find("the qv Guardian always starts at boot (it is what brings protection back after a "
                         "restart); to leave protection off, run qv down"),
            std::string::npos)
      << off.err;
  // A refused command must change nothing: the tray's Run entry is still there after the failed
  // "autostart off".
  EXPECT_TRUE(qv::platform::registry::GetStringValue(Root::kCurrentUser, kRunKey, "qv").ok());
  // The second round finds no entry to remove and must still succeed, so the command can be
  // repeated.
  for (int i = 0; i < 2; ++i) {
    auto tray = Qv({"autostart", "--tray-only", "off"});
    EXPECT_EQ(tray.status, 0) << tray.err;
  }
  EXPECT_FALSE(qv::platform::registry::GetStringValue(Root::kCurrentUser, kRunKey, "qv").ok());
}

// A setup whose flags cannot work is refused before the connectivity check and before anything
// is written: the kept config, the working service and the installed program stay as they were.
TEST_F(Service, SetupRefusesItsFlagsBeforeItProbesOrWrites) {
  // A definition that already works is put in place so that a refused setup has something to
  // damage. It is read back after each case.
  scm::Config working;
  working.serviceType = scm::kServiceWin32OwnProcess;
  working.binaryPathName = kGuardianLine;
  working.startType = scm::StartType::kAuto;
  working.serviceStartName = "LocalSystem";
  ASSERT_FALSE(scm::CreateService("qv", working));
  // The password differs from the one in kLink, so a config written by setup could not be mistaken
  // for the kept one.
  const std::string kept = "server: \"ss://aes-128-gcm:old@127.0.0.1:8388\"\n";
  std::ofstream(data + "/config.yaml") << kept;
  // Collects names, not contents, which is why config.yaml is compared separately below. Sorting
  // is needed because the order of a directory iteration is not specified.
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root.path + "/C"))
      names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = listing();
  // The message prints the path quoted and escaped: a backslash in the path is doubled in the
  // message, and doubled once more in this source. The path C:\ProgramData\qv thus appears in the
  // output as "C:\\ProgramData\\qv".
  auto inFolder = [](const std::string& quoted) {
    return "--config " + quoted +
           " names a folder; give the config file's path (for example C:\\ProgramData\\qv\\config.yaml)";
  };
  // A few rows differ in their reason more than in their text. --probe is reported under the name
  // --target. "qv x\" does not exist and is taken for a folder by its trailing backslash, while
  // "qv" without one is refused because SetUp has created that folder.
  struct Case {
    std::vector<std::string> args;
    std::string refusal;
    // The default lets rows leave the field out; the relative path row is the one that sets it.
    std::string cwd = "";
  } cases[] = {
      {{"setup", "--owner-sid", "admin", kLink}, "--owner-sid \"admin\" is not a Windows account SID"},
      {{"setup", "--target", "nonsense", kLink},
       "--target \"nonsense\" is not a host:port (for example 1.1.1.1:443)"},
      {{"setup", "--target", "1.1.1.1:99999", kLink},
       "--target \"1.1.1.1:99999\" is not a host:port (for example 1.1.1.1:443)"},
      {{"setup", "--probe", ":443", kLink}, "--target \":443\" is not a host:port (for example 1.1.1.1:443)"},
      {{"setup", "--config", "C:\\ProgramData\\qv\\", kLink}, inFolder("\"C:\\\\ProgramData\\\\qv\\\\\"")},
      {{"setup", "--config", "C:\\Program Files\\qv x\\", kLink},
       inFolder("\"C:\\\\Program Files\\\\qv x\\\\\"")},
      {{"setup", "--config", "C:\\ProgramData\\qv", kLink}, inFolder("\"C:\\\\ProgramData\\\\qv\"")},
      // Relative to a working folder that is the data folder itself: the path is quoted as given.
      {{"setup", "--config", "rel.yaml", kLink},
       "Guardian config path must be an absolute Windows path: \"rel.yaml\"",
       data},
      {{"setup", "--config", "C:\\ProgramData\\qv\\a\"b.yaml", kLink},
       "Guardian config path must not contain quotes or line breaks: "
       "\"C:\\\\ProgramData\\\\qv\\\\a\\\"b.yaml\""},
      {{"setup", "--force", "--config", "C:\\ProgramData\\qv\\new\nline.yaml", kLink},
       "Guardian config path must not contain quotes or line breaks: "},
      {{"setup", kLink, "--force"},
       "--force was written after the link, so it would be silently ignored (flags must come before the "
       "link).\n"
       "Write it like this: qv setup --force '<link>'"},
  };
  for (const auto& c : cases) {
    qv::testing::ProgramOptions o;
    o.cwd = c.cwd;
    auto r = Qv(c.args, o);
    // A row needs at least three arguments, because the third is used as its label in the failure
    // text.
    EXPECT_EQ(r.status, 1) << c.args[2] << ": " << r.out << r.err;
    EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Checking connectivity"), std::string::npos) << r.out;
    EXPECT_EQ(listing(), before) << c.args[2];
    EXPECT_EQ(Slurp(data + "/config.yaml"), kept);
    auto def = scm::QueryServiceConfig("qv");
    ASSERT_TRUE(def.ok());
    EXPECT_EQ(def->binaryPathName, kGuardianLine);
  }
}

TEST_F(Service, AKilledGuardianIsStartedAgain) {
  ASSERT_EQ(Qv({"setup", kLink}).status, 0);
  // The service manager's calls return an error or nothing, so ASSERT_FALSE here means that the
  // start succeeded.
  ASSERT_FALSE(scm::StartService("qv"));
  ASSERT_TRUE(WaitFor([&] { return answers() == 200; })) << Slurp(data + "/qv-guard.err.log");
  int first = guardianPid();
  ASSERT_GT(first, 0);
  EXPECT_EQ(scm::QueryServiceStatus("qv")->pid, first);
  // SIGKILL leaves the Guardian no chance to report that it stopped, so the service manager sees a
  // crash and not an orderly stop. Only the former calls for the recovery actions.
  ASSERT_EQ(kill(first, SIGKILL), 0);
  // A different pid and a 200 answer are both required: a new process may hold the socket before
  // it is ready to serve. Thirty seconds leaves ample room for the two second restart delay.
  ASSERT_TRUE(WaitFor(
      [&] {
        int now = guardianPid();
        return now > 0 && now != first && answers() == 200;
      },
      30s))
      << Slurp(data + "/qv-guard.err.log");
  // Queried afresh, because the status must now name the replacement process, not the one that was
  // killed.
  auto st = scm::QueryServiceStatus("qv");
  EXPECT_EQ(st->pid, guardianPid());
  EXPECT_NE(Slurp("/proc/" + std::to_string(st->pid) + "/cmdline").find("guardian"), std::string::npos);
}

TEST_F(Service, SetupMovesARunningOlderServiceToTheGuardianForItsNextStart) {
  installProgram();
  scm::Config legacy;
  legacy.binaryPathName = kLegacyLine;
  legacy.startType = scm::StartType::kAuto;
  ASSERT_FALSE(scm::CreateService("qv", legacy));
  // The older program runs as the service (a stand-in process that the migration must not touch).
  std::string a0 = "sleep", a1 = "60";
  char* argv[] = {a0.data(), a1.data(), nullptr};
  pid_t old = 0;
  ASSERT_EQ(posix_spawnp(&old, "sleep", nullptr, nullptr, argv, environ), 0);
  ASSERT_FALSE(scm::SetServiceStatus("qv", {scm::State::kRunning, old, 0}));

  auto r = Qv({"setup", kLink});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(
      r.out.find("✓ The qv service now runs the qv Guardian (it manages the core and recovers it on its "
                 "own).\n  Protection keeps running untouched; the Guardian takes over the next time the "
                 "service starts (a reboot, or qv down then qv up).\n"),
      std::string::npos)
      << r.out;
  // The DNS address of the older line survives, rewritten from "--listen-dns=" to two arguments
  // and placed between the config and the new log file.
  EXPECT_EQ(
      scm::QueryServiceConfig("qv")->binaryPathName,
      "\"C:\\Program Files\\qv\\qv.exe\" guardian --config C:\\ProgramData\\qv\\config.yaml --listen-dns "
      "127.0.0.1:53 --log-file C:\\ProgramData\\qv\\qv-guard.err.log");
  EXPECT_EQ(kill(old, 0), 0) << "the running older process is left alone";
  // The same pid in the status shows that setup changed only the definition and did not restart
  // the service.
  EXPECT_EQ(scm::QueryServiceStatus("qv")->pid, old);
  // The older service was running, so protection is recorded as wanted. In the next test the
  // service is stopped and disabled, and "off" is recorded instead.
  EXPECT_NE(desired().find("\"on\""), std::string::npos) << desired();
  kill(old, SIGKILL);
  waitpid(old, nullptr, 0);
}

// With no running process to preserve, setup can start the Guardian at once. The service goes from
// disabled to automatic start, while protection itself stays off as before.
TEST_F(Service, SetupStartsTheGuardianForAStoppedDisabledOlderService) {
  installProgram();
  scm::Config legacy;
  legacy.binaryPathName = kLegacyLine;
  legacy.startType = scm::StartType::kDisabled;
  ASSERT_FALSE(scm::CreateService("qv", legacy));
  auto r = Qv({"setup", kLink});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("✓ The qv service now runs the qv Guardian, and it is up. Protection is as it was; qv "
                       "status shows it.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(desired().find("\"off\""), std::string::npos) << desired();
  // Asked once and without a wait: setup has just said that the Guardian is up, so it must already
  // answer.
  EXPECT_EQ(answers(), 200);
  EXPECT_EQ(scm::QueryServiceConfig("qv")->startType, scm::StartType::kAuto);
}

TEST_F(Service, SetupPutsTheOlderServiceBackWhenTheGuardianDoesNotAnswer) {
  installProgram();
  scm::Config legacy;
  legacy.binaryPathName = kLegacyLine;
  legacy.startType = scm::StartType::kDisabled;
  ASSERT_FALSE(scm::CreateService("qv", legacy));
  // An ordinary file in the socket's place also survives the switch attempt, so a second try by
  // the Guardian would fail the same way.
  std::ofstream(sock) << "not a socket";  // so the Guardian refuses to serve and ends
  auto r = Qv({"setup", kLink});
  EXPECT_EQ(r.status, 1);
  // The Guardian ends at once; whether the start already saw it end or the wait ran out, the
  // definition is put back.
  EXPECT_NE(
      r.out.find("! Could not switch the qv service to the Guardian, so it was put back exactly as it was: "),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  Full log: C:\\ProgramData\\qv\\qv-guard.err.log\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("the qv service could not be switched to the Guardian: "), std::string::npos) << r.err;
  // The start type matters as much as the command line here: the attempt would have made the
  // service automatic, and a failed one must leave it disabled again.
  auto c = scm::QueryServiceConfig("qv");
  EXPECT_EQ(c->binaryPathName, kLegacyLine);
  EXPECT_EQ(c->startType, scm::StartType::kDisabled);
}

// The extra --global makes the older line one that setup does not translate. The expected result
// is the plain Guardian line, so even the --listen-dns value, which a normal migration keeps, is
// gone.
TEST_F(Service, SetupWritesTheGuardianOverALineItCannotTakeOver) {
  installProgram();
  scm::Config legacy;
  legacy.binaryPathName = std::string(kLegacyLine) + " --global";
  ASSERT_FALSE(scm::CreateService("qv", legacy));
  auto r = Qv({"setup", kLink});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(scm::QueryServiceConfig("qv")->binaryPathName, kGuardianLine);
}

TEST_F(Service, TheOlderServiceHandsItsOwnStartToTheGuardian) {
  installProgram();
  // The config is written directly because setup does not run in this test; the takeover has to
  // come from the older service's own start.
  ASSERT_FALSE(
      qv::base::WriteFileAtomic(data + "/config.yaml", "server: \"" + std::string(kLink) + "\"\n", 0600));
  scm::Config legacy;
  // Without --listen-dns there is nothing to carry over, so the definition after the takeover must
  // equal kGuardianLine exactly.
  legacy.binaryPathName = "\"C:\\Program Files\\qv\\qv.exe\" run -c C:\\ProgramData\\qv\\config.yaml";
  legacy.startType = scm::StartType::kAuto;
  ASSERT_FALSE(scm::CreateService("qv", legacy));
  ASSERT_FALSE(scm::StartService("qv"));
  ASSERT_TRUE(WaitFor([&] { return answers() == 200; })) << Slurp(data + "/service.log");
  int pid = scm::QueryServiceStatus("qv")->pid;
  EXPECT_EQ(guardianPid(), pid) << "the same process answers as the Guardian";
  // The command line still reads "run -c", so the process became the Guardian without being
  // started anew. Arguments in cmdline are separated by NUL, and the explicit length of 6 keeps
  // the string from ending at that byte.
  EXPECT_NE(Slurp("/proc/" + std::to_string(pid) + "/cmdline").find(std::string("run\0-c", 6)),
            std::string::npos);
  auto c = scm::QueryServiceConfig("qv");
  EXPECT_EQ(c->binaryPathName, kGuardianLine);
  EXPECT_NE(desired().find("\"on\""), std::string::npos) << desired();
  EXPECT_NE(
      Slurp(data + "/service.log")
          .find("legacy_service_takeover: the qv service now runs the Guardian; handing this start to it"),
      std::string::npos)
      << Slurp(data + "/service.log");
}

TEST_F(Service, AStartWithOtherArgumentsStaysACore) {
  installProgram();
  ASSERT_FALSE(
      qv::base::WriteFileAtomic(data + "/config.yaml", "server: \"" + std::string(kLink) + "\"\n", 0600));
  scm::Config legacy;
  // The definition has -c before --listen-dns, and the start below swaps them. The meaning is the
  // same but the arguments are not, which is enough to rule out a takeover.
  legacy.binaryPathName = kLegacyLine;
  ASSERT_FALSE(scm::CreateService("qv", legacy));
  // Started as the service with the same flags in another order.
  std::vector<std::string> args = {"C:\\Program Files\\qv\\qv.exe", "run", "--listen-dns=127.0.0.1:53", "-c",
                                   "C:\\ProgramData\\qv\\config.yaml"};
  // This environment replaces the test's own completely, so the root has to be named again.
  // QV_SCM_SERVICE marks the process as started for the service.
  std::vector<std::string> env = {"QV_SCM_SERVICE=qv", "QV_PLATFORM_ROOT=" + root.path, "PATH=/usr/bin:/bin"};
  // These arrays hold pointers into args and env, so neither may change before the spawn. Both
  // must end with a null pointer.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  // The real path of the file is needed to start it, while the first argument keeps the Windows
  // form that the service definition uses.
  std::string exe = qv::platform::ProgramFilesExe();
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(data + "/service.log"); }));
  // The log shows that the process has begun. The extra second gives a mistaken takeover time to
  // happen, since the checks below look for something that must be absent.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(kill(pid, 0), 0) << "it goes on as a Core" << Slurp(data + "/service.log");
  EXPECT_EQ(scm::QueryServiceConfig("qv")->binaryPathName, kLegacyLine);
  EXPECT_EQ(Slurp(data + "/service.log").find("legacy_service_takeover"), std::string::npos)
      << Slurp(data + "/service.log");
  EXPECT_NE(answers(), 200);
  kill(pid, SIGKILL);
  // This process was spawned directly, so the test is its parent and must also collect it after
  // the kill.
  waitpid(pid, nullptr, 0);
}

TEST_F(Service, LogsShowAgesNewestFirstAndWhatAUserCannotRead) {
  auto now = std::chrono::system_clock::now();
  // The time is set last because writing the file would renew it. All ages count from the one
  // moment taken above, so they grow by however long the test has run since.
  auto age = [&](const std::string& name, const std::string& text, std::chrono::seconds ago, mode_t mode) {
    std::string p = data + "/" + name;
    std::ofstream(p) << text;
    chmod(p.c_str(), mode);
    auto t = std::chrono::duration_cast<std::chrono::seconds>((now - ago).time_since_epoch()).count();
    timespec ts[2] = {{t, 0}, {t, 0}};
    utimensat(AT_FDCWD, p.c_str(), ts, 0);
  };
  age("qv-guard.err.log", "guardian line\n", 30s, 0600);
  age("qv.log", "core line\n", std::chrono::hours(3), 0600);
  // Mode 0644 makes this the one log that the unprivileged user further down can read. Its age of
  // 48 hours also puts it among the stale ones.
  age("service.log", "service line\n", std::chrono::hours(48), 0644);
  auto r = Qv({"logs"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A loaded machine may take a second or two to start qv: the youngest age is 30 s or a
  // little more.
  size_t g = r.out.find("==> C:\\ProgramData\\qv\\qv-guard.err.log(最后写入 3");
  size_t c = r.out.find("==> C:\\ProgramData\\qv\\qv.log(最后写入 3h 前)<==\ncore line\n");
  size_t s = r.out.find(
      "==> C:\\ProgramData\\qv\\service.log(最后写入 2天 前 —— **陈旧**,多半不是当前实例的日志)<==\n");
  ASSERT_TRUE(g != std::string::npos && c != std::string::npos && s != std::string::npos) << r.out;
  EXPECT_TRUE(g < c && c < s) << r.out;
  // Parsing starts right behind the heading's text, and atoi stops at the "s" after the number. An
  // age printed as "31s" gives 31, within the accepted 30 to 35.
  int youngest = std::atoi(r.out.c_str() + g +
                           std::string("==> C:\\ProgramData\\qv\\qv-guard.err.log(最后写入 ").size());
  EXPECT_TRUE(youngest >= 30 && youngest < 36) << r.out;
  EXPECT_NE(r.out.find("s 前)<==\nguardian line\n", g), std::string::npos) << r.out;
  // Brings the core log from hours down to minutes. The few seconds that qv needs to start do not
  // turn five minutes into six.
  age("qv.log", "core line\n", std::chrono::minutes(5), 0600);
  EXPECT_NE(Qv({"logs"}).out.find("qv.log(最后写入 5m 前)<=="), std::string::npos);

  // A user without rights, the Guardian down: each current file says why, and the notice.
  chmod(data.c_str(), 0755);
  qv::testing::ProgramOptions asUser;
  asUser.uid = 1000;
  auto user = Qv({"logs"}, asUser);
  EXPECT_EQ(user.out.find("guardian line"), std::string::npos) << user.out;
  EXPECT_NE(user.out.find("s 前)<==\n(读取失败:open C:\\ProgramData\\qv\\qv-guard.err.log"),
            std::string::npos)
      << user.out << user.err;
  // The old service.log is readable and is shown, yet the notice about current logs must still
  // appear: a stale file does not count as one.
  EXPECT_NE(user.out.find("service line\n"), std::string::npos) << user.out;
  EXPECT_NE(user.out.find("⚠ 一份**当前**日志都没读到"), std::string::npos) << user.out;
  EXPECT_NE(user.out.find("用 `qv logs` 看。"), std::string::npos) << user.out;
}

}  // namespace
