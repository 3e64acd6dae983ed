#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/paths/paths.h"
#include "platform/scm/scm.h"
#include "platform/syserr/syserr.h"
#include "support/guardian_service.h"
#include "support/run_program.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace scm = qv::platform::scm;
using namespace std::chrono_literals;

constexpr const char* kConfig = "server: \"ss://aes-128-gcm:pw@127.0.0.1:8388\"\nmode: host\n";

using qv::testing::Slurp;

class Guardian : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the Guardian runs as root";
    setenv("QV_PLATFORM_ROOT", root_.path.c_str(), 1);
    data_ = qv::platform::ProgramDataDir();
    fs::create_directories(data_);
    cfg_ = data_ + "/config.yaml";
    sock_ = data_ + "/guardian.sock";
    std::ofstream(cfg_) << kConfig;
  }
  void TearDown() override { unsetenv("QV_PLATFORM_ROOT"); }

  qv::testing::ProgramResult Guard(std::vector<std::string> more, qv::testing::ProgramOptions o = {}) {
    std::vector<std::string> argv = {QV_EXE, "guardian", "--config", cfg_};
    argv.insert(argv.end(), more.begin(), more.end());
    o.env["QV_PLATFORM_ROOT"] = root_.path;
    if (o.timeoutMs == 60000) o.timeoutMs = 20000;
    return qv::testing::RunProgram(argv, o);
  }

  int Curl(const std::string& path) {
    auto r = qv::testing::RunProgram({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                      "--unix-socket", sock_, "http://local" + path});
    return std::atoi(r.out.c_str());
  }

  template <class F>
  bool WaitFor(F pred, std::chrono::milliseconds limit = 15000ms) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }

  int BindSocket(bool listen, const std::string& path = "") {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (path.empty() ? sock_ : path).c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (listen) ::listen(fd, 4);
    return fd;
  }

  // A connection to guardian.sock, or -1.
  int Dial() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock_.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    return -1;
  }

  // One bodiless POST on its own connection: the HTTP status (0 when none came within 90 s)
  // and the body.
  std::pair<int, std::string> Post(const std::string& path) {
    int fd = Dial();
    if (fd < 0) return {0, ""};
    std::string req =
        "POST " + path + " HTTP/1.1\r\nHost: local\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string raw;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    for (auto end = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < end;) {
      if (::poll(&p, 1, 1000) <= 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    int status = 0;
    std::sscanf(raw.c_str(), "HTTP/1.1 %d", &status);
    auto body = raw.find("\r\n\r\n");
    return {status, body == std::string::npos ? "" : raw.substr(body + 4)};
  }

  // A command of the real executable as root, on this platform root.
  qv::testing::ProgramResult Qv(std::vector<std::string> args) {
    args.insert(args.begin(), QV_EXE);
    qv::testing::ProgramOptions o;
    o.env["QV_PLATFORM_ROOT"] = root_.path;
    o.env["QV_LOG_ARCHIVE_DIR"] = root_.path + "/archives";
    o.unset = {"QV_STATUS_SOCKET"};
    o.timeoutMs = 120000;
    return qv::testing::RunProgram(args, o);
  }

  // Stops the service "qv" (when it runs) and removes its definition.
  void RemoveService() {
    (void)scm::ControlService("qv", scm::Control::kStop);
    WaitFor([&] {
      auto s = scm::QueryServiceStatus("qv");
      return !s.ok() || s->state == scm::State::kStopped;
    });
    (void)scm::DeleteService("qv");
  }

  // The recorded intent, damaged: every startup recovery fails on it.
  void DamageTheIntent() {
    fs::create_directories(data_ + "/state");
    std::ofstream(data_ + "/state/guardian-state.json") << "{not json";
  }

  qv::testing::TempRoot root_;
  std::string data_, cfg_, sock_;
};

TEST_F(Guardian, RefusesWithTheReasonAndStartsNothing) {
  // Not elevated: the rights come before every other check, the early-boot flag included.
  auto r = Guard({"--early-boot-firewall"}, {.uid = 65534});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("qv guardian requires root (an elevated administrator on Windows)"), std::string::npos)
      << r.err;

  // Protection off: nothing to restore before the network, and no daemon.
  r = Guard({"--early-boot-firewall"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "protection is off; no early-boot firewall\n");
  EXPECT_FALSE(fs::exists(sock_));

  std::ofstream(cfg_) << kConfig << "owner_uid: 4294967296\n";
  r = Guard({});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Guardian owner UID is out of range"), std::string::npos) << r.err;
  std::ofstream(cfg_) << kConfig;

  std::ofstream(sock_) << "not a socket";
  r = Guard({});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("refusing to replace non-socket " + qv::platform::WindowsPathOf(sock_)), std::string::npos) << r.err;
  fs::remove(sock_);

  int live = BindSocket(true);
  r = Guard({});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Guardian socket " + qv::platform::WindowsPathOf(sock_) + " is active"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(sock_));
  ::close(live);
}

TEST_F(Guardian, ReplacesADeadSocketServesUntilTerminatedAndRemovesItsOwn) {
  ::close(BindSocket(false));  // left by a Guardian that crashed
  std::string log = data_ + "/qv-guard.err.log";
  pid_t pid = 0;
  std::vector<std::string> args = {QV_EXE, "guardian",   "--config",
                                   cfg_,   "--log-file", "C:\\ProgramData\\qv\\qv-guard.err.log"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ASSERT_EQ(posix_spawn(&pid, QV_EXE, nullptr, nullptr, argv.data(), environ), 0);
  ASSERT_TRUE(WaitFor([&] { return Curl("/v1/status") == 200; })) << Slurp(log);
  struct stat st {};
  ASSERT_EQ(::lstat(sock_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_EQ(st.st_uid, 0u);
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Slurp(log);
  EXPECT_FALSE(fs::exists(sock_));
  EXPECT_NE(Slurp(log).find("guardian_listening socket=" + qv::platform::WindowsPathOf(sock_)),
            std::string::npos)
      << Slurp(log);
}

TEST_F(Guardian, RunsAsTheServiceAndStopsOnRequest) {
  ASSERT_FALSE(qv::testing::StartGuardianService(QV_EXE, cfg_));
  ASSERT_TRUE(WaitFor([&] { return Curl("/v1/status") == 200; }));
  // The Guardian may answer before the service host's running report reaches the manager.
  ASSERT_TRUE(WaitFor([&] {
    auto s = scm::QueryServiceStatus("qv");
    return s.ok() && s->state == scm::State::kRunning;
  }));
  auto st = scm::QueryServiceStatus("qv");
  ASSERT_TRUE(st.ok());
  int pid = st->pid;
  EXPECT_EQ(qv::platform::WinCodeOf(scm::StartService("qv")), std::optional<uint32_t>(1056));
  auto asked = scm::ControlService("qv", scm::Control::kInterrogate);
  ASSERT_TRUE(asked.ok()) << asked.error().Message();
  EXPECT_EQ(asked->state, scm::State::kRunning);

  ASSERT_TRUE(scm::ControlService("qv", scm::Control::kStop).ok());
  ASSERT_TRUE(WaitFor([&] { return scm::QueryServiceStatus("qv")->state == scm::State::kStopped; }));
  EXPECT_EQ(scm::QueryServiceStatus("qv")->win32ExitCode, 0u);
  // The service process is its watcher's child, which reaps it once it has ended.
  EXPECT_TRUE(WaitFor([&] { return kill(pid, 0) != 0; }));
  EXPECT_FALSE(fs::exists(sock_));
  std::string log = Slurp(data_ + "/qv-guard.err.log");
  EXPECT_NE(log.find("qv service: started by the SCM, now running"), std::string::npos) << log;
  EXPECT_EQ(qv::platform::WinCodeOf(scm::ControlService("qv", scm::Control::kStop).error()),
            std::optional<uint32_t>(1062));
}

// A startup recovery that keeps failing locks up and down out, and qv up says so at once,
// with the advice of its refusal: whether the service was running already or this up started
// it, there is nothing to wait for once its first recovery has failed.
TEST_F(Guardian, UpIsRefusedAtOnceWhileStartupRecoveryKeepsFailing) {
  DamageTheIntent();
  // Far below the minute a wait for the recovery would take, with room for a sanitized build
  // on a loaded machine (the up that starts the service waits for its socket too).
  struct Case {
    const char* name;
    bool running;  // started before the up, else the up starts it
    std::chrono::seconds bound;
  } cases[] = {{"service running", true, 10s}, {"service started by the up", false, 20s}};
  for (const auto& c : cases) {
    if (c.running) {
      ASSERT_FALSE(qv::testing::StartGuardianService(QV_EXE, cfg_));
      ASSERT_TRUE(WaitFor([&] { return Curl("/v1/status") == 200; })) << Slurp(data_ + "/qv-guard.err.log");
    } else {
      ASSERT_FALSE(qv::testing::DefineGuardianService(QV_EXE, cfg_));
    }
    auto t0 = std::chrono::steady_clock::now();
    auto r = Qv({"up"});
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.out << r.err;
    EXPECT_NE(r.err.find("the last startup recovery did not finish, so Guardian has locked out what follows"),
              std::string::npos)
        << c.name << ": " << r.err;
    EXPECT_LT(took, c.bound) << c.name << ": " << r.out;
    std::printf("[ refused ] %s: qv up took %lld ms\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    if (c.running) {
      EXPECT_EQ(r.out.find("waiting for its startup recovery"), std::string::npos) << r.out;
    }
    RemoveService();
  }
}

// The failure report of a startup recovery is gathered beside it, not inside it: with the
// Core's control socket accepting and never answering (the doctor waits out its bound on
// it), an up sent while the recovery runs is refused at once, and the report is still
// stored, with the doctor's verdict.
TEST_F(Guardian, ARecoveryFailureIsRefusedAtOnceAndItsReportStoredAfterwards) {
  DamageTheIntent();
  int core = BindSocket(false, data_ + "/qv.sock");
  ASSERT_EQ(::listen(core, 64), 0);
  ASSERT_FALSE(qv::testing::StartGuardianService(QV_EXE, cfg_));
  ASSERT_TRUE(WaitFor([&] {
    int fd = Dial();
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  })) << Slurp(data_ + "/qv-guard.err.log");
  std::this_thread::sleep_for(300ms);  // the recovery is under way
  auto t0 = std::chrono::steady_clock::now();
  auto [status, body] = Post("/v1/up");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(status, 500) << body;
  EXPECT_NE(body.find("\"code\":\"recovery_incomplete\""), std::string::npos) << body;
  auto ms = static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  // At once, not after the doctor's 10 s on the silent socket: within a second, or five under
  // the sanitizers on a loaded machine.
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(took, 5s) << ms << " ms";
#else
  EXPECT_LT(took, 1s) << ms << " ms";
#endif
  std::printf("[ refused ] POST /v1/up took %lld ms\n", ms);

  // Within the doctor's 10 s, with room for a loaded machine.
  std::string report;
  auto failedAt = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitFor(
      [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data_ + "/state/reports", ec))
          if (e.path().filename().string().find("-attention_desired_state_read_failed") != std::string::npos)
            report = Slurp(e.path());
        return !report.empty();
      },
      40000ms))
      << Slurp(data_ + "/qv-guard.err.log");
  std::printf("[ report  ] stored %lld ms after the refusal\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - failedAt)
                                         .count()));
  EXPECT_NE(report.find("\"signature\": \"attention:desired_state_read_failed\""), std::string::npos)
      << report;
  EXPECT_NE(report.find("\"doctor\""), std::string::npos) << report;
  RemoveService();
  ::close(core);
}

}  // namespace
