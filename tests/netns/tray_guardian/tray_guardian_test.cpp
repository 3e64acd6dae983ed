// The tray over a real Guardian. This process and everything it starts live in a namespace of
// their own, where 1.1.1.1 (the health checks' target) is an address of the test and microsocks
// plays the Core's SOCKS port. `qv guardian` runs as the service "qv" from the installed path
// through the service manager's stand-in; once it serves, the installed file is replaced by the
// fake Core, so the Core that `up` starts is one whose status report is a file of the test. The
// real `qv tray`, as the signed-in owner, shows what the Guardian confirms.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/atomic_file.h"
#include "platform/iphlp/iphlp.h"
#include "platform/notifyicon/notifyicon.h"
#include "platform/paths/paths.h"
#include "platform/proc/token.h"
#include "platform/scm/scm.h"
#include "support/netns.h"
#include "support/testpeers.h"
#include "support/trees.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using namespace qv::nstest;
namespace fs = std::filesystem;
namespace ni = platform::notifyicon;
namespace scm = platform::scm;

const std::string kNs = "qvtg" + std::to_string(getpid());
constexpr uid_t kOwner = 65533;
enum Item { kConnect = 2, kDisconnect = 3, kSetUp = 4, kReconnect = 5, kUpdate = 15 };

void Echo(int fd, const std::string&) {
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    if (!SendAll(fd, buf, static_cast<size_t>(n))) break;
}

int Curl(const std::string& method, const std::string& path) {
  auto r = testing::RunProgram(
      {"/usr/bin/curl", "-s", "-o", "/dev/null", "-m", "90", "-X", method, "-w", "%{http_code}",
       "--unix-socket", platform::ProgramDataDir() + "/guardian.sock", "http://local" + path},
      {.timeoutMs = 100000});
  return std::atoi(r.out.c_str());
}

std::array<bool, 5> StateItems(const ni::IconState& s) {
  return {s.Items[kConnect].Shown, s.Items[kDisconnect].Shown, s.Items[kSetUp].Shown,
          s.Items[kReconnect].Shown, s.Items[kUpdate].Shown};
}

template <class P>
ni::IconState Await(pid_t pid, P pred, std::chrono::milliseconds limit = 60s) {
  ni::IconState last;
  bool ok = WaitUntil(
      [&] {
        auto s = ni::ReadState(pid);
        if (!s.ok() || s->Items.size() != 19) return false;
        last = *s;
        return pred(last);
      },
      limit, 100ms);
  EXPECT_TRUE(ok) << "picture " << last.Picture << ", tooltip " << last.Tooltip;
  return last;
}

std::string Report(bool healthy, int latency) {
  return R"({"server":"tokyo","socks_addr":"127.0.0.1:1080","tunnel_healthy":)" +
         std::string(healthy ? "true" : "false") + R"(,"latency_ms":)" + std::to_string(latency) +
         R"(,"restarts":0,"udp_mode":"off"})";
}

TEST(TrayOverGuardian, TheIconShowsWhatTheGuardianConfirms) {
  const std::string data = platform::ProgramDataDir();
  fs::create_directories(data);
  auto socks = testpeers::StartMicrosocks();
  ASSERT_TRUE(socks.ok()) << socks.error().Message();
  const std::string runtime = data + "/core-runtime.json", report = data + "/core-status.json";
  std::ofstream(runtime) << R"({"socks_addr":")" << (*socks)->Addr() << R"("})";
  ASSERT_FALSE(base::WriteFileAtomic(report, Report(true, 42), 0644));
  // config.yaml and, in its comments, the fake Core's settings
  std::ofstream(data + "/config.yaml")
      << "server: \"ss://aes-128-gcm:pw@203.0.113.7:8388\"\n"
      << "owner_sid: " << platform::SidForUid(kOwner) << "\n"
      << "# runtime_file=" << runtime << "\n# status_file=" << report << "\n";
  const std::string installed = platform::ProgramFilesExe();
  fs::create_directories(fs::path(installed).parent_path());
  // A second name of the same file where it is installed (a copy where no link can be made).
  std::error_code linked;
  fs::create_hard_link(QV_EXE, installed, linked);
  if (linked) fs::copy_file(QV_EXE, installed, fs::copy_options::overwrite_existing);

  scm::Config c;
  c.binaryPathName =
      "\"C:\\Program Files\\qv\\qv.exe\" guardian --config C:\\ProgramData\\qv\\config.yaml --log-file "
      "C:\\ProgramData\\qv\\qv-guard.err.log";
  c.startType = scm::StartType::kAuto;
  ASSERT_FALSE(scm::CreateService("qv", c));
  ASSERT_FALSE(scm::StartService("qv"));
  const std::string log = data + "/qv-guard.err.log";
  ASSERT_TRUE(WaitUntil([&] { return Curl("GET", "/v1/status") == 200; }, 30s, 100ms)) << Slurp(log);
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto s = scm::QueryServiceStatus("qv");
        return s.ok() && s->state == scm::State::kRunning;
      },
      15s, 50ms));
  // The Core that `up` starts from the installed path is now the fake one.
  std::error_code fake;
  fs::create_hard_link(QV_FAKE_CORE, installed + ".new", fake);
  if (fake) fs::copy_file(QV_FAKE_CORE, installed + ".new", fs::copy_options::overwrite_existing);
  fs::rename(installed + ".new", installed);

  Program tray;
  ASSERT_TRUE(tray.Start(
      testing::WithTheWayOpen({"/usr/bin/setpriv", "--reuid=" + std::to_string(kOwner),
                               "--regid=" + std::to_string(kOwner), "--clear-groups", QV_EXE, "tray"}),
      platform::Root() + "/tray.log"));
  // The icon, its tooltip and its items change one after another: each state is awaited whole.
  const std::array<bool, 5> off{true, false, true, false, false}, on{false, true, false, false, false},
      attention{false, true, false, true, false};
  auto s = Await(tray.pid(), [&](auto& s) { return s.Tooltip == "qv is off" && StateItems(s) == off; });

  ASSERT_EQ(Curl("POST", "/v1/up"), 200) << Slurp(log);
  s = Await(tray.pid(), [&](auto& s) {
    return s.Tooltip == "qv is protecting · 42ms · tokyo" && StateItems(s) == on && s.Picture == "shield-solid";
  });

  // The Core says its tunnel is down: the Guardian's status carries it to the icon.
  ASSERT_FALSE(base::WriteFileAtomic(report, Report(false, 0), 0644));
  s = Await(tray.pid(), [&](auto& s) {
    return s.Tooltip == "qv needs attention · open Status to check" && StateItems(s) == attention &&
           s.Picture == "shield-cracked";
  });

  EXPECT_EQ(Curl("POST", "/v1/down"), 200) << Slurp(log);
  Await(tray.pid(), [&](auto& s) { return s.Tooltip == "qv is off" && StateItems(s) == off; });
  tray.Stop();
  ASSERT_TRUE(scm::ControlService("qv", scm::Control::kStop).ok());
  EXPECT_TRUE(
      WaitUntil([&] { return scm::QueryServiceStatus("qv")->state == scm::State::kStopped; }, 30s, 50ms));
  if (HasFailure())
    std::printf("%s\n%s\n", Slurp(log).c_str(), Slurp(platform::Root() + "/tray.log").c_str());
}


// Ends every process still running from this test's platform root or on it (a Core outlives
// its Guardian by design, and the service manager's watcher may still be recording the stop).
void EndLeftovers(const std::string& root) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == getpid()) continue;
    std::string cmd = qv::testing::Slurp(e.path().string() + "/cmdline");
    std::string env = qv::testing::Slurp(e.path().string() + "/environ");
    if (cmd.find(root + "/") != std::string::npos ||
        env.find(std::string("QV_PLATFORM_ROOT=") + root + '\0') != std::string::npos)
      ::kill(std::stoi(name), SIGKILL);
  }
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using namespace qv::nstest;
  if (std::string why =
          CannotRunWith(false, {"/usr/sbin/ip", "/usr/bin/curl", "/usr/bin/microsocks", "/usr/bin/setpriv"});
      !why.empty()) {
    return qv::testing::RigUnavailable(why);
  }
  if (!AddNamespaces({qv::kNs}, nullptr)) {
    return qv::testing::RigUnavailable("network namespaces unavailable");
  }
  int rc = 1;
  TCPResponder probe;
  std::string root = MakePlatformRoot("qv-tray-guardian", false);
  ::chmod(root.c_str(), 0755);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (Sh("ip -n " + qv::kNs + " link set lo up && ip -n " + qv::kNs + " addr add 1.1.1.1/32 dev lo") != 0 ||
      !EnterNetns(qv::kNs) || !probe.Start(qv::kNs, "1.1.1.1", 443, qv::Echo, true, 0)) {
    std::printf("setting up the namespace failed\n");
  } else {
    // What the desktop's users share is made by the administrator, as installing Windows does.
    for (const char* f : {"notifyicon", "msgbox", "clipboard", "elevation", "shell", "registry"})
      qv::platform::SharedFacilityDir(f);
    qv::platform::MakeDirs(qv::platform::StateDir(), 0755);
    auto m = qv::platform::iphlp::ParseMachine(R"({"interfaces":[
      {"alias":"Ethernet","index":2,"type":6,"metric_v4":0,"metric_v6":0,
       "addresses":["10.84.0.2/24"],"dns":["10.84.0.1"]}],
     "routes":[{"prefix":"0.0.0.0/0","next_hop":"10.84.0.1","interface":"Ethernet"}]})");
    if (!m.ok() || qv::platform::iphlp::Seed(*m))
      std::printf("cannot seed the machine model\n");
    else
      rc = RUN_ALL_TESTS();
  }
  (void)qv::platform::scm::DeleteService("qv");
  qv::EndLeftovers(root);
  EnterNetns("");
  probe.Stop();
  DeleteNamespaces({qv::kNs});
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  std::filesystem::remove_all(root);
  return rc;
}
