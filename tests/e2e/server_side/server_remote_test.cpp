// The VPS seen from outside, as a user's machine meets it: a host namespace H (the machine qv
// protects, with the enforcing platform) behind an uplink U (the target web server and the
// tunnel's health-probe target) that also reaches the VPS. On the VPS, sshd lets in exactly the
// logins it was given; `qv server up` makes a server whose printed setup line, given to
// `qv setup` and `qv up` on H, carries a page through the VPS; the server turns away
// connections that do not name a credential of its file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "base/strings.h"
#include "support/netns.h"
#include "support/run_program.h"
#include "support/vps.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using namespace qv::nstest;
using testing::ProgramResult;
using testing::RunProgram;
using testing::Vps;

const std::string kH = "qvsrh" + std::to_string(getpid());
const std::string kU = "qvsru" + std::to_string(getpid());
constexpr const char* kVpsIP = "198.51.100.20";
constexpr const char* kWeb = "203.0.113.10";

struct World : WorldBase {
  std::unique_ptr<Vps> vps;
  std::string tmp, root;
  Program filterd;
  TCPResponder web, probe;
  std::mutex mu;
  std::set<std::string> webPeers;

  bool Up() {
    if (std::string why = CannotRunWith(true, {"/usr/sbin/ip", "/usr/sbin/sshd", "/usr/bin/ssh",
                                               "/usr/bin/sudo", "/usr/bin/curl", QV_FILTERD});
        !why.empty())
      return fail("SKIPPED: " + why);
    auto v = Vps::Start();
    if (!v.ok()) return fail("SKIPPED: " + v.error().Message());
    vps = std::move(*v);
    root = tmp + "/machine";
    std::filesystem::create_directories(root + "/C/ProgramData/qv");
    std::string why;
    if (!AddNamespaces({kH, kU}, &why)) return fail("namespaces: " + why);
    if (!JoinByVeth({kH, "Ethernet", {"192.168.77.2/24"}}, {kU, "lan", {"192.168.77.1/24"}}))
      return fail("the host's link");
    if (Sh("ip -n " + kH + " route add default via 192.168.77.1 && ip -n " + kU + " addr add " + kWeb +
           "/32 dev lo && ip -n " + kU + " addr add 1.1.1.1/32 dev lo && ip netns exec " + kU +
           " sysctl -qw net.ipv4.ip_forward=1") != 0)
      return fail("the uplink's addresses");
    if (auto e = vps->Join(kU, "wan", "198.51.100.1/24", std::string(kVpsIP) + "/24", "198.51.100.1"))
      return fail("joining the VPS: " + e.Message());
    if (auto e = vps->StartSshd()) return fail("sshd: " + e.Message());
    std::ofstream(tmp + "/resolv.conf") << "nameserver 203.0.113.53\n";
    bool ok = web.Start(
        kU, kWeb, 80,
        [this](int fd, const std::string& peer) {
          char buf[2048];
          (void)!read(fd, buf, sizeof buf);
          {
            std::lock_guard<std::mutex> l(mu);
            webPeers.insert(peer.substr(0, peer.rfind(':')));
          }
          const char* page = "HTTP/1.0 200 OK\r\nContent-Length: 22\r\n\r\nhello through the VPS\n";
          SendAll(fd, page, strlen(page));
        },
        true, 10000);
    ok = ok && probe.Start(
                   kU, "1.1.1.1", 443,
                   [](int fd, const std::string&) {
                     char buf[4096];
                     (void)!read(fd, buf, sizeof buf);
                     const unsigned char alert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28};
                     SendAll(fd, alert, sizeof alert);
                   },
                   true, 10000);
    if (!ok) return fail("the uplink's servers");
    if (!filterd.Start({"ip", "netns", "exec", kH, QV_FILTERD}, tmp + "/filterd.out",
                       {.env = {"QV_PLATFORM_ROOT=" + root, "QV_PLATFORM_ENFORCE=1"},
                        .unset = {},
                        .errorsToOutput = false}) ||
        filterd.NextLine() != "ready")
      return fail("the filter daemon");
    return true;
  }
  void Down() {
    for (const auto& pid : base::Split(Out("ip netns pids " + kH + " 2>/dev/null"), "\n"))
      if (!pid.empty() && std::stoi(pid) != filterd.pid()) kill(std::stoi(pid), SIGKILL);
    filterd.Stop();
    web.Stop();
    probe.Stop();
    vps.reset();
    DeleteNamespaces({kH, kU});
  }

  // A program on the host H: the platform's root, its enforcing platform, the host's resolver.
  ProgramResult OnHost(std::vector<std::string> argv, const std::vector<std::string>& env = {},
                       int timeoutMs = 120000) {
    std::vector<std::string> full = {"/usr/sbin/ip",
                                     "netns",
                                     "exec",
                                     kH,
                                     "env",
                                     "QV_PLATFORM_ROOT=" + root,
                                     "QV_PLATFORM_ENFORCE=1",
                                     "QV_PLATFORM_RESOLV_CONF=" + tmp + "/resolv.conf"};
    full.insert(full.end(), env.begin(), env.end());
    full.insert(full.end(), argv.begin(), argv.end());
    testing::ProgramOptions o;
    o.timeoutMs = timeoutMs;
    return RunProgram(full, o);
  }
  // ssh from H in a private mount namespace whose /root is empty: the client's own ~/.ssh
  // (known hosts included) is that of the test, never the machine's.
  ProgramResult Ssh(const std::vector<std::string>& opts, const std::string& login, const std::string& cmd,
                    const std::vector<std::string>& env = {}) {
    std::vector<std::string> full = {"/usr/sbin/ip", "netns", "exec", kH, "env"};
    full.insert(full.end(), env.begin(), env.end());
    full.insert(full.end(),
                {"sh", "-c", "mount -t tmpfs -o mode=0700 tmpfs /root && exec \"$@\"", "sh", "/usr/bin/ssh",
                 "-F", "/dev/null", "-o", "StrictHostKeyChecking=accept-new", "-o", "ConnectTimeout=10"});
    full.insert(full.end(), opts.begin(), opts.end());
    full.insert(full.end(), {login + "@" + kVpsIP, cmd});
    testing::ProgramOptions o;
    o.timeoutMs = 30000;
    return RunProgram(full, o);
  }
};

World* g;

// Every account logs in only the way it was given, and sudo asks exactly whom it should.
TEST(VpsSshd, LetsInOnlyTheGivenLogins) {
  std::string askpass = g->tmp + "/askpass.sh";
  std::ofstream(askpass) << "#!/bin/sh\nprintf '%s\\n' \"$TEST_PW\"\n";
  chmod(askpass.c_str(), 0755);
  const std::vector<std::string> key = {"-i", g->vps->ClientKey(), "-o", "BatchMode=yes"};
  const std::vector<std::string> pw = {"-o", "PubkeyAuthentication=no",
                                       "-o", "PreferredAuthentications=keyboard-interactive,password",
                                       "-o", "NumberOfPasswordPrompts=1"};
  auto withPw = [&](const std::string& p) {
    return std::vector<std::string>{"SSH_ASKPASS=" + askpass, "SSH_ASKPASS_REQUIRE=force", "DISPLAY=x",
                                    "TEST_PW=" + p};
  };
  struct Case {
    const char* name;
    std::vector<std::string> opts;
    std::string login, cmd;
    std::vector<std::string> env;
    int status;
    std::string out;
  } cases[] = {
      {"root by key", key, "root", "id -u", {}, 0, "0\n"},
      {"the sudo user by key, sudo without a password",
       key,
       Vps::kSudoUser,
       "[ \"$(id -u)\" != 0 ] && sudo -n id -u",
       {},
       0,
       "0\n"},
      {"the password user by password, sudo asks it", pw, Vps::kPasswordUser,
       "sudo -n true 2>/dev/null || echo asked; echo \"$TEST_IN\" | sudo -S -p '' id -u",
       withPw(g->vps->Password()), 0, "asked\n0\n"},
      {"the password user by key", key, Vps::kPasswordUser, "true", {}, 255, ""},
      {"a wrong password", pw, Vps::kPasswordUser, "true", withPw("wrong-" + g->vps->Password()), 255, ""},
      {"root by a password", pw, "root", "true", withPw(g->vps->Password()), 255, ""},
  };
  for (auto& c : cases) {
    // sudo reads the password from the remote command's standard input.
    std::string cmd =
        base::Contains(c.cmd, "$TEST_IN") ? "TEST_IN='" + g->vps->Password() + "'; " + c.cmd : c.cmd;
    auto r = g->Ssh(c.opts, c.login, cmd, c.env);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.out << r.err;
    EXPECT_EQ(r.out, c.out) << c.name << ": " << r.err;
  }
}

// The line `server up` prints, on the user's machine: setup, up, and a page the target sees
// coming from the VPS.
TEST(VpsServer, TheSetupLineCarriesAPageThroughTheVps) {
  auto up =
      g->vps->Run({QV_FIXTURE_EXE, "server", "up", "--host", kVpsIP, "--sni", "sni.test", "--port", "8443"});
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  std::string line;
  for (const auto& l : base::Split(up.out, "\n"))
    if (l.rfind("  qv setup ", 0) == 0) line = l.substr(2);
  ASSERT_FALSE(line.empty()) << up.out;
  ASSERT_TRUE(WaitUntil([&] { return base::Contains(g->vps->Run({"ss", "-Hltn"}).out, ":8443 "); }, 15s));

  std::ofstream(g->root + "/C/ProgramData/qv/config.yaml")
      << "singbox_bin: " << QV_FAKE_TRANSPORT << "\nkillswitch: true\n";
  const std::vector<std::string> fwd = {"FAKE_FORWARD=credential"};
  // The printed line, as a shell reads it, with the target the setup's check asks.
  auto setup = g->OnHost({"sh", "-c",
                          "exec " + std::string(QV_EXE) + " setup --target " + kWeb + ":80 " +
                              line.substr(std::string("qv setup ").size())},
                         fwd);
  ASSERT_EQ(setup.status, 0) << line << "\n" << setup.out << setup.err;
  auto on = g->OnHost({QV_EXE, "up"}, fwd);
  ASSERT_EQ(on.status, 0) << on.out << on.err;
  EXPECT_TRUE(base::Contains(on.out, "Protected")) << on.out;

  auto page = g->OnHost({"curl", "-s", "--max-time", "20", std::string("http://") + kWeb + "/"});
  EXPECT_EQ(page.out, "hello through the VPS\n") << page.err;
  {
    std::lock_guard<std::mutex> l(g->mu);
    EXPECT_EQ(g->webPeers, std::set<std::string>{kVpsIP});
  }
  auto down = g->OnHost({QV_EXE, "down"});
  EXPECT_EQ(down.status, 0) << down.out << down.err;
}

// The server's side of the fixture: a connection is carried only after it named a credential
// the server's file lists.
TEST(VpsServer, RefusesCredentialsItWasNotGiven) {
  if (!g->vps->Exists("/var/lib/qv/sbserver.json"))
    ASSERT_EQ(g->vps->Run({QV_FIXTURE_EXE, "server", "up", "--host", kVpsIP, "--sni", "s", "--port", "8443"})
                  .status,
              0);
  ASSERT_TRUE(WaitUntil([&] { return base::Contains(g->vps->Run({"ss", "-Hltn"}).out, ":8443 "); }, 15s));
  auto doc = nlohmann::json::parse(g->vps->Read("/var/lib/qv/sbserver.json"));
  std::string uuid = doc["inbounds"][0]["users"][0]["uuid"];
  struct Case {
    std::string hello;
    bool answered;
  } cases[] = {{"QVFAKE " + uuid + "\n", true},
               {"QVFAKE 00000000-0000-4000-8000-000000000000\n", false},
               {"QVFAKE \n", false},
               {"", false}};
  for (const auto& c : cases) {
    std::string got;
    InNs(kU, [&] {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      auto a = Addr4(kVpsIP, 8443);
      Timeouts(fd, 5000);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string msg = c.hello + std::string("\x05\x01\x00", 3);
        SendAll(fd, msg.data(), msg.size());
        char buf[8];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) got.assign(buf, static_cast<size_t>(n));
      }
      close(fd);
    }).join();
    EXPECT_EQ(got == std::string("\x05\x00", 2), c.answered) << "hello " << c.hello;
  }
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qv::World w;
  qv::g = &w;
  w.tmp = qv::nstest::MakeTempDir("qv-srvremote");
  return qv::nstest::RunInWorld(w, w.tmp);
}
