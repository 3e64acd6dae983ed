// qv server deploy from a user's machine (namespace H, its own /root for the OpenSSH client)
// to the VPS through its real sshd: the release site of the test (its chain trusted by the
// VPS's private CA bundle) serves the fixture build packed as the release; a relay carries the
// VPS's and H's loopback port to it, so the VPS downloads the package itself, or, with the
// VPS's relay off, this machine downloads, checks and uploads it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/types.h>
#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "base/strings.h"
#include "support/netns.h"
#include "support/release_site.h"
#include "support/run_program.h"
#include "support/vps.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using namespace qv::nstest;
using testing::ProgramResult;
using testing::RunProgram;
using testing::Vps;

const std::string kH = "qvsdh" + std::to_string(getpid());
constexpr const char* kVpsIP = "198.51.100.20";

// Listens on 127.0.0.1:port inside the network namespace whose file is nsFile and carries
// every connection to this process's own 127.0.0.1:port: a socket keeps the namespace it was
// made in.
class LoopRelay {
 public:
  bool Start(const std::string& nsFile, int port) {
    int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC),
        there = open(nsFile.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = self >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0;
    if (ok) {
      Sh("ip link set lo up");
      l_ = Bound(SOCK_STREAM, "127.0.0.1", static_cast<uint16_t>(port));
      ok = setns(self, CLONE_NEWNET) == 0 && l_ >= 0;
    }
    if (self >= 0) close(self);
    if (there >= 0) close(there);
    if (!ok) return false;
    port_ = port;
    t_ = std::thread([this] {
      for (;;) {
        int c = accept(l_, nullptr, nullptr);
        if (c < 0) return;
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto a = Addr4("127.0.0.1", static_cast<uint16_t>(port_));
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          close(c);
          close(s);
          continue;
        }
        std::lock_guard<std::mutex> l(mu_);
        pumps_.emplace_back([c, s] { pump(c, s); });
      }
    });
    return true;
  }
  void Stop() {
    if (l_ < 0) return;
    shutdown(l_, SHUT_RDWR);
    t_.join();
    close(l_);
    l_ = -1;
    std::lock_guard<std::mutex> l(mu_);
    for (auto& p : pumps_) p.join();
    pumps_.clear();
  }
  ~LoopRelay() { Stop(); }

 private:
  static void pump(int a, int b) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[16384];
    while (poll(p, 2, 30000) > 0) {
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        done = n <= 0 || !SendAll(p[1 - i].fd, buf, static_cast<size_t>(n));
      }
      if (done) break;
    }
    close(a);
    close(b);
  }
  int l_ = -1, port_ = 0;
  std::thread t_;
  std::mutex mu_;
  std::vector<std::thread> pumps_;
};

int portOf(const std::string& base) {
  auto colon = base.rfind(':');
  return std::atoi(base.c_str() + colon + 1);
}

struct World : WorldBase {
  std::unique_ptr<Vps> vps;
  testing::ReleaseSite site;
  LoopRelay toSiteFromHost, toSiteFromVps;
  std::string tmp, root;
  std::unique_ptr<Program> guardian;
  std::string sshConfig;              // the client's ~/.ssh/config for the next runs, when not empty
  std::vector<std::string> extraEnv;  // for the next runs too

  bool Up() {
    if (std::string why =
            CannotRunWith(false, {"/usr/sbin/ip", "/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/scp",
                                  "/usr/bin/sudo", "/usr/bin/curl", "/usr/bin/openssl"});
        !why.empty())
      return fail("SKIPPED: " + why);
    auto v = Vps::Start();
    if (!v.ok()) return fail("SKIPPED: " + v.error().Message());
    vps = std::move(*v);
    root = tmp + "/machine";
    std::filesystem::create_directories(root + "/C/ProgramData/qv");
    std::filesystem::create_directories(tmp + "/tmpdir");
    if (!site.Start()) return fail("the release site");
    std::string exe = testing::Slurp(QV_FIXTURE_EXE);
    std::string pkg = testing::MakeTarGz({{"qv", exe}});
    site.Publish("v0.5.30", "v0.5.30",
                 {{"linux/amd64", "qv-linux-amd64.tar.gz", pkg, "", -1},
                  {"linux/arm64", "qv-linux-arm64.tar.gz", pkg, "", -1}});
    site.WriteFile("ip", std::string(kVpsIP) + "\n");
    if (!AddNamespaces({kH}, nullptr)) return fail("namespaces");
    if (auto e = vps->Join(kH, "Ethernet", "198.51.100.1/24", std::string(kVpsIP) + "/24"))
      return fail(e.Message());
    if (auto e = vps->StartSshd(
            22, {"QV_SERVER_IP_ECHO=https://127.0.0.1:" + std::to_string(portOf(site.Base())) + "/ip"}))
      return fail("sshd: " + e.Message());
    // The VPS trusts the site's chain, as a server's own CA bundle would.
    std::ofstream(vps->Path("/etc/ssl/certs/ca-certificates.crt")) << testing::Slurp(site.CAFile());
    if (!toSiteFromHost.Start("/run/netns/" + kH, portOf(site.Base())) ||
        !toSiteFromVps.Start("/proc/" + std::to_string(vps->Holder()) + "/ns/net", portOf(site.Base())))
      return fail("the relays to the release site");
    return true;
  }
  void Down() {
    if (guardian) guardian->Stop();
    for (const auto& pid : base::Split(Out("ip netns pids " + kH + " 2>/dev/null"), "\n"))
      if (!pid.empty()) kill(std::stoi(pid), SIGKILL);
    toSiteFromHost.Stop();
    toSiteFromVps.Stop();
    site.Stop();
    vps.reset();
    DeleteNamespaces({kH});
  }
  std::vector<std::string> hostEnv() const {
    // Its temporary folders go to one of the test's own, so that what it leaves is its own.
    std::vector<std::string> env = {"QV_PLATFORM_ROOT=" + root, "TMPDIR=" + tmp + "/tmpdir"};
    for (const auto& e : site.Env()) env.push_back(e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return env;
  }
  // qv on H, in a mount namespace of its own whose /root holds the client key only.
  // The standard input comes through a FIFO, so that no file ever holds it. watch, when given,
  // runs meanwhile (every 20 ms) until the command has ended.
  ProgramResult Deploy(const std::vector<std::string>& args, const std::string& stdinText = "",
                       const std::function<void()>& watch = {}) {
    std::vector<std::string> full = {"/usr/sbin/ip", "netns", "exec", kH, "env"};
    for (const auto& e : hostEnv()) full.push_back(e);
    std::string fifo = tmp + "/stdin";
    std::string feed = stdinText.empty() ? "" : " < " + fifo;
    std::thread writer;
    if (!stdinText.empty()) {
      mkfifo(fifo.c_str(), 0600);
      writer = std::thread([fifo, stdinText] {
        int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        (void)!write(fd, stdinText.data(), stdinText.size());
        close(fd);
      });
    }
    std::string config = tmp + "/ssh_config";
    if (!sshConfig.empty()) std::ofstream(config) << sshConfig;
    full.insert(full.end(),
                {"sh", "-c",
                 testing::CoverKeepingTrees("/root", "mount -t tmpfs -o mode=0700 tmpfs /root") +
                     " && mkdir -m 0700 /root/.ssh && cp \"$0\" "
                     "/root/.ssh/id_ed25519 && chmod 0600 /root/.ssh/id_ed25519 && { [ ! -f " +
                     config + " ] || cp " + config + " /root/.ssh/config; } && exec \"$@\"" + feed,
                 vps->ClientKey(), QV_CLIENT_EXE, "server", "deploy"});
    full.insert(full.end(), args.begin(), args.end());
    testing::ProgramOptions o;
    o.timeoutMs = 180000;
    std::atomic<bool> ended{false};
    std::thread watcher;
    if (watch)
      watcher = std::thread([&] {
        while (!ended) {
          watch();
          std::this_thread::sleep_for(20ms);
        }
      });
    auto r = RunProgram(full, o);
    ended = true;
    if (watcher.joinable()) watcher.join();
    if (writer.joinable()) writer.join();
    std::filesystem::remove(fifo);
    std::filesystem::remove(config);
    return r;
  }
  bool unitActive() { return vps->Run({"systemctl", "is-active", "qv-server"}).out == "active\n"; }
};

World* g;

std::vector<nlohmann::json> events(const std::string& out) {
  std::vector<nlohmann::json> v;
  for (const auto& l : base::Split(out, "\n"))
    if (!l.empty()) v.push_back(nlohmann::json::parse(l));
  return v;
}

std::vector<std::string> stepsOf(const std::vector<nlohmann::json>& ev) {
  std::vector<std::string> s;
  for (const auto& e : ev)
    s.push_back(e["event"] == "step" ? e["step"].get<std::string>() : e["event"].get<std::string>());
  return s;
}

// Root by key, the VPS unable to reach the release site: downloaded here, checked, uploaded;
// a name planted in the VPS's /tmp is neither followed nor used.
TEST(Deploy, RootByKeyUploadsTheReleaseAndPrintsTheSetupLine) {
  ASSERT_EQ(
      g->vps->Run({"sh", "-c", "ln -s /etc/hostname /tmp/qv.deploy && echo planted > /tmp/qv.deploy.tar.gz"})
          .status,
      0);
  // The VPS's own downloads fail (its curl is false); its address echo still answers qv.
  ASSERT_EQ(g->vps->Run({"mount", "--bind", "/bin/false", "/usr/bin/curl"}).status, 0);
  auto r = g->Deploy({std::string("root@") + kVpsIP});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("• Target root@198.51.100.20\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("so it is downloaded here and uploaded"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("• ufw is not enabled on the remote host"), std::string::npos) << r.out;
  auto next = r.out.find("\nNext (needs root):\n  qv setup --udp 'qv://");
  ASSERT_NE(next, std::string::npos) << r.out;
  EXPECT_TRUE(base::HasSuffix(r.out, "\n  qv up\n")) << r.out;
  EXPECT_EQ(g->vps->Read("/usr/local/bin/qv"), testing::Slurp(QV_FIXTURE_EXE));
  EXPECT_TRUE(testing::WaitUntil([] { return g->unitActive(); }, 15s));
  // The planted names are as they were, and nothing of the staging is left.
  EXPECT_EQ(g->vps->Run({"readlink", "/tmp/qv.deploy"}).out, "/etc/hostname\n");
  EXPECT_EQ(g->vps->Read("/tmp/qv.deploy.tar.gz"), "planted\n");
  EXPECT_EQ(g->vps->Run({"sh", "-c", "ls -d /tmp/qv-deploy.* 2>/dev/null"}).out, "");
  // The detected address is the one the echo gave.
  EXPECT_NE(g->vps->Read("/etc/qv/server.yaml").find(kVpsIP), std::string::npos);
  EXPECT_EQ(g->vps->Run({"umount", "/usr/bin/curl"}).status, 0);
}

// The menu's road as the password user whose sudo asks: the VPS fetches the release itself;
// without a Guardian the links come back with not_set_up.
TEST(Deploy, MenuModeWithAPasswordFetchesRemotelyAndReportsEvents) {
  ASSERT_EQ(g->vps->Run({QV_FIXTURE_EXE, "server", "uninstall"}).status, 0);
  auto wrong = g->Deploy({"--json", "--password-stdin", std::string(Vps::kPasswordUser) + "@" + kVpsIP},
                         "not-" + g->vps->Password() + "\n");
  EXPECT_EQ(wrong.status, 1);
  auto bad = events(wrong.out);
  ASSERT_FALSE(bad.empty()) << wrong.err;
  EXPECT_EQ(bad.back()["event"], "error");
  EXPECT_EQ(bad.back()["code"], "auth_failed") << bad.back().dump();

  auto r = g->Deploy(
      {"--json", "--password-stdin", "--name", "vps", std::string(Vps::kPasswordUser) + "@" + kVpsIP},
      g->vps->Password() + "\r\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto ev = events(r.out);
  EXPECT_EQ(stepsOf(ev),
            (std::vector<std::string>{"connect", "download", "install", "firewall", "start", "add", "done"}))
      << r.out;
  for (const auto& e : ev) EXPECT_TRUE(e.contains("added")) << e.dump();
  EXPECT_EQ(ev.back()["not_set_up"], true);
  EXPECT_EQ(ev.back()["added"], false);
  EXPECT_EQ(ev.back()["host"], kVpsIP);
  EXPECT_EQ(ev.back()["link"].get<std::string>().rfind("qv://", 0), 0u);
  EXPECT_FALSE(ev.back()["phone_link"].get<std::string>().empty());
  EXPECT_TRUE(testing::WaitUntil([] { return g->unitActive(); }, 15s));
  EXPECT_EQ(g->vps->Read("/usr/local/bin/qv"), testing::Slurp(QV_FIXTURE_EXE));
  // The VPS fetched it: the site saw the package asked from the VPS's side.
  EXPECT_NE(g->site.ServerLog().find("qv-linux-amd64.tar.gz"), std::string::npos);
  // The relay's directory is gone, and so is the control directory.
  EXPECT_EQ(Out("ls -A " + g->tmp + "/tmpdir"), "");
}

// The codes a front end gets: a login without a key or password, a reinstalled server's new
// host key (until forgotten), a 32-bit ARM board, a package whose digest is not the manifest's.
TEST(Deploy, MenuCodes) {
  const std::string root = std::string("root@") + kVpsIP;
  auto code = [](const ProgramResult& r) {
    auto ev = events(r.out);
    return ev.empty() ? std::string("(none) ") + r.err : ev.back().value("code", std::string("(no code)"));
  };
  EXPECT_EQ(code(g->Deploy({"--json", std::string(Vps::kPasswordUser) + "@" + kVpsIP})), "auth_failed");

  ASSERT_EQ(g->vps->Run({QV_FIXTURE_EXE, "server", "uninstall"}).status, 0);
  ASSERT_FALSE(g->vps->NewHostKey());
  EXPECT_EQ(code(g->Deploy({"--json", root})), "host_key_changed");
  auto again = g->Deploy({"--json", "--forget-host-key", root});
  EXPECT_EQ(again.status, 0) << again.out << again.err;

  ASSERT_EQ(
      g->vps
          ->Run({"sh", "-c",
                 "printf '#!/bin/sh\\necho armv7l\\n' > /tmp/uname && chmod +x /tmp/uname && mount --bind "
                 "/tmp/uname /usr/bin/uname"})
          .status,
      0);
  EXPECT_EQ(code(g->Deploy({"--json", "--force", root})), "unsupported_system");
  ASSERT_EQ(g->vps->Run({"umount", "/usr/bin/uname"}).status, 0);

  std::string pkg = testing::MakeTarGz({{"qv", "not the program"}});
  g->site.Publish("v0.5.31", "v0.5.31",
                  {{"linux/amd64", "qv-linux-amd64.tar.gz", pkg, std::string(64, '0'), -1}});
  std::string before = g->vps->Read("/usr/local/bin/qv");
  size_t asked = g->site.ServerLog().size();
  EXPECT_EQ(code(g->Deploy({"--json", "--force", root})), "checksum");
  EXPECT_EQ(g->vps->Read("/usr/local/bin/qv"), before);
  // Never downloaded here for an upload: only the manifest was read on this side.
  EXPECT_EQ(g->site.ServerLog().substr(asked).find("qv-update/v0.5.22 \"GET /releases/v0.5.31/qv-linux"),
            std::string::npos)
      << g->site.ServerLog().substr(asked);
  g->site.Publish("v0.5.30", "v0.5.30",
                  {{"linux/amd64", "qv-linux-amd64.tar.gz", testing::MakeTarGz({{"qv", before}}), "", -1}});
}

// With a Guardian: the new server lands in the list under its name; a forced reinstall to the
// same address replaces that entry, and the restarted server takes the new credential at once.
TEST(Deploy, TheGuardiansListAndAForcedReinstall) {
  const std::string data = g->root + "/C/ProgramData/qv";
  std::ofstream(data + "/config.yaml") << "server: \"socks5://192.0.2.1:1080\"\n";
  g->guardian = std::make_unique<Program>();
  ASSERT_TRUE(g->guardian->Start({"ip", "netns", "exec", kH, "env", "QV_PLATFORM_ROOT=" + g->root,
                                  QV_CLIENT_EXE, "guardian", "--config", data + "/config.yaml"},
                                 g->tmp + "/guardian.out"));
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        return RunProgram({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--unix-socket",
                           data + "/guardian.sock", "http://local/v1/status"})
                   .out == "200";
      },
      30s, 200ms))
      << g->guardian->Output();
  ASSERT_EQ(g->vps->Run({QV_FIXTURE_EXE, "server", "uninstall"}).status, 0);
  const std::string root = std::string("root@") + kVpsIP;
  auto first = g->Deploy({"--json", "--name", "vps", root});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  auto ev = events(first.out);
  EXPECT_EQ(stepsOf(ev), (std::vector<std::string>{"connect", "download", "install", "firewall", "start",
                                                   "add", "test", "done"}));
  EXPECT_EQ(ev.back()["added"], true) << ev.back().dump();
  EXPECT_EQ(ev.back()["name"], "vps");
  EXPECT_EQ(ev.back()["host"], kVpsIP);
  EXPECT_TRUE(ev.back().contains("probe"));
  ASSERT_TRUE(testing::WaitUntil([] { return g->unitActive(); }, 15s));
  std::string oldDoc = g->vps->Read("/var/lib/qv/sbserver.json");

  auto forced = g->Deploy({"--json", "--force", "--name", "vps", root});
  ASSERT_EQ(forced.status, 0) << forced.out << forced.err;
  auto fev = events(forced.out);
  EXPECT_EQ(fev.back()["name"], "vps") << fev.back().dump();
  EXPECT_EQ(fev.back()["replaced"], true) << fev.back().dump();
  std::string doc = g->vps->Read("/var/lib/qv/sbserver.json");
  ASSERT_NE(doc, oldDoc);
  std::string uuid = nlohmann::json::parse(doc)["inbounds"][0]["users"][0]["uuid"];
  auto answered = [&](const std::string& id) {
    std::string got;
    InNs(kH, [&] {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      auto a = Addr4(kVpsIP, 443);
      Timeouts(fd, 3000);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string msg = "QVFAKE " + id + "\n" + std::string("\x05\x01\x00", 3);
        SendAll(fd, msg.data(), msg.size());
        char buf[4];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) got.assign(buf, static_cast<size_t>(n));
      }
      close(fd);
    }).join();
    return got == std::string("\x05\x00", 2);
  };
  // The new links work now: the running server is the restarted one.
  EXPECT_TRUE(testing::WaitUntil([&] { return answered(uuid); }, 15s));
  std::string oldUUID = nlohmann::json::parse(oldDoc)["inbounds"][0]["users"][0]["uuid"];
  EXPECT_FALSE(answered(oldUUID));
}

// Deployed again, a server that already runs qv is kept: its records, keys and running service
// stay as they were, the links are the ones its own `server link` prints, and the Guardian's
// entry is the one it had. Through an SSH alias the stored links keep their address.
TEST(Deploy, ASecondDeployKeepsTheRunningServer) {
  ASSERT_TRUE(g->guardian) << "needs the Guardian of the list test before it";
  ASSERT_TRUE(testing::WaitUntil([] { return g->unitActive(); }, 15s));
  auto kept = [] {
    return std::vector<std::string>{g->vps->Read("/etc/qv/server.yaml"),
                                    g->vps->Read("/var/lib/qv/sbserver.json"),
                                    g->vps->Read("/etc/systemd/system/qv-server.service"),
                                    g->vps->Read("/etc/systemd/standin/qv-server.service.main")};
  };
  const auto before = kept();
  ASSERT_FALSE(before[0].empty());
  ASSERT_FALSE(before[3].empty());
  auto printed = g->vps->Run({"/usr/local/bin/qv", "server", "link"});
  ASSERT_EQ(printed.status, 0) << printed.out << printed.err;
  std::string type;  // the record's own
  for (const auto& l : base::Split(before[0], "\n"))
    if (base::HasPrefix(l, "type:")) type = std::string(base::Trim(l.substr(5), " \"'"));
  // what it printed: the encoded link, or the setup line with the UDP lane after --udp
  std::string main, udp;
  {
    std::istringstream words(printed.out);
    for (std::string w, prev; words >> w; prev = w) {
      std::string bare = w;
      std::erase(bare, '\'');
      if (!base::HasPrefix(bare, "qv://")) continue;
      (prev == "--udp" ? udp : main) = bare;
    }
  }
  ASSERT_FALSE(main.empty()) << printed.out;

  auto r = g->Deploy({"--json", "--name", "vps", std::string("root@") + kVpsIP});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto ev = events(r.out);
  EXPECT_EQ(stepsOf(ev), (std::vector<std::string>{"connect", "download", "install", "firewall", "start",
                                                   "add", "test", "done"}));
  const auto& done = ev.back();
  EXPECT_EQ(done.value("reused", false), true) << done.dump();
  EXPECT_EQ(done.value("added", false), true) << done.dump();
  EXPECT_EQ(done["name"], "vps") << done.dump();
  EXPECT_EQ(done.value("replaced", false), false) << done.dump();
  EXPECT_EQ(done.value("link", std::string()), main) << done.dump() << "\n" << printed.out;
  EXPECT_EQ(done.value("udp", std::string()), udp) << done.dump() << "\n" << printed.out;
  EXPECT_EQ(kept(), before) << "the kept server was changed or restarted";
  // The executable itself is replaced also when the server is kept.
  EXPECT_EQ(g->vps->Read("/usr/local/bin/qv"), testing::Slurp(QV_FIXTURE_EXE));

  g->sshConfig = std::string("Host qvbox\n  HostName ") + kVpsIP + "\n  User root\n";
  auto alias = g->Deploy({"qvbox"});
  g->sshConfig.clear();
  ASSERT_EQ(alias.status, 0) << alias.out << alias.err;
  EXPECT_NE(
      alias.out.find("• This server already runs a qv server (" + type + "); keeping it and its keys\n"),
      std::string::npos)
      << alias.out;
  EXPECT_NE(alias.out.find("\nNext (needs root):\n"), std::string::npos) << alias.out;
  EXPECT_NE(alias.out.find(main), std::string::npos) << alias.out;
  EXPECT_EQ(alias.out.find("qvbox:"), std::string::npos) << alias.out;
  EXPECT_EQ(kept(), before) << "the alias moved the stored links or restarted the server";
}

// A port another program holds stops the deployment before anything changes.
TEST(Deploy, AHeldPortChangesNothing) {
  ASSERT_EQ(g->vps->Run({QV_FIXTURE_EXE, "server", "uninstall"}).status, 0);
  Program blocker;
  ASSERT_TRUE(blocker.Start({"/usr/bin/nsenter", "-t", std::to_string(g->vps->Holder()), "-n", "-m", "--",
                             "/usr/bin/microsocks", "-i", "0.0.0.0", "-p", "9443"},
                            g->tmp + "/blocker.out"));
  ASSERT_TRUE(testing::WaitUntil(
      [] {
        return base::Contains(g->vps->Run({"ss", "-Hltn"}).out, ":9443 ");
      },
      10s));
  auto r = g->Deploy({"--json", "--port", "9443", std::string("root@") + kVpsIP});
  EXPECT_EQ(r.status, 1);
  auto ev = events(r.out);
  ASSERT_FALSE(ev.empty()) << r.err;
  EXPECT_EQ(ev.back()["code"], "port_in_use") << ev.back().dump();
  EXPECT_EQ(stepsOf(ev), (std::vector<std::string>{"connect", "error"}));
  EXPECT_FALSE(g->vps->Exists("/etc/qv/server.yaml"));
  blocker.Stop();
}

// What sudo is asked on the VPS (a recorder in front of the real one): the passwordless
// login's commands under sudo sh -c, the password login's under sudo -S -p '' with the password
// on standard input; without a terminal or a password, the warning line.
TEST(Deploy, SudoAsEachLoginNeedsIt) {
  ASSERT_EQ(
      g->vps
          ->Run({"sh", "-c",
                 "cp -a /usr/bin/sudo /run/sudo.real && printf '#!/bin/sh\\nprintf \"%%s|\" \"$@\" | tr "
                 "\"\\\\n\" \" \" >> /run/sudo.log; echo >> /run/sudo.log\\nexec /run/sudo.real \"$@\"\\n' > "
                 "/run/sudo.rec "
                 "&& chmod 0755 /run/sudo.rec && : > /run/sudo.log && chmod 0666 /run/sudo.log && mount "
                 "--bind /run/sudo.rec /usr/bin/sudo"})
          .status,
      0);
  auto lines = [] {
    std::vector<std::string> out;
    for (const auto& l : base::Split(g->vps->Read("/run/sudo.log"), "\n"))
      if (!l.empty()) out.push_back(l);
    return out;
  };
  auto plain = g->Deploy({"--force", std::string(Vps::kSudoUser) + "@" + kVpsIP});
  EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
  EXPECT_NE(
      plain.out.find("• The remote login is not root, so the rest runs under sudo\n  (there is no terminal "
                     "here, so sudo will fail if it asks for a password"),
      std::string::npos)
      << plain.out;
  auto first = lines();
  ASSERT_FALSE(first.empty());
  for (const auto& l : first) EXPECT_EQ(l.rfind("sh|-c|", 0), 0u) << l;

  auto fed =
      g->Deploy({"--json", "--force", "--password-stdin", std::string(Vps::kPasswordUser) + "@" + kVpsIP},
                g->vps->Password() + "\n");
  EXPECT_EQ(fed.status, 0) << fed.out << fed.err;
  auto all = lines();
  ASSERT_GT(all.size(), first.size());
  for (size_t i = first.size(); i < all.size(); ++i)
    EXPECT_EQ(all[i].rfind("-S|-p||sh|-c|", 0), 0u) << all[i];
  for (const auto& l : all) EXPECT_EQ(l.find(g->vps->Password()), std::string::npos);
  EXPECT_EQ(g->vps->Run({"umount", "/usr/bin/sudo"}).status, 0);
}

// A server whose step goes silent (its install prints nothing and does not return) ends at the
// idle bound, and the error names the step; one that floods its error output is quoted by its
// tail only, with the amount left out said. The unit stays as it was.
TEST(Deploy, ASilentOrFloodingStepIsBoundedAndNamed) {
  const std::string root = std::string("root@") + kVpsIP;
  struct Case {
    std::string script, want, last;
  } cases[] = {
      {"echo $$ > /run/install.pid; exec sleep 40",
       "install timed out after 10s: the server sent nothing for that long", ""},
      {"head -c 10485760 /dev/zero | tr '\\0' x >&2; echo 'the last words' >&2; exit 1",
       "putting the binary in place: exit status 1: … (", "bytes left out)\nxxx"},
  };
  // Long enough that the steps before the stuck one (the server's own download and its check,
  // slow under the sanitizers on a loaded machine) never go quiet for that long.
  g->extraEnv = {"QV_DEPLOY_IDLE_LIMIT=10s"};
  for (const auto& c : cases) {
    ASSERT_EQ(
        g->vps
            ->Run({"sh", "-c",
                   "printf '#!/bin/sh\n%s\n' \"$0\" > /run/install.stuck && chmod 0755 /run/install.stuck && "
                   "mount --bind /run/install.stuck /usr/bin/install",
                   c.script})
            .status,
        0);
    auto r = g->Deploy({"--json", "--force", root});
    // The silent one outlives the ssh session that was ended; it is this test's own.
    if (std::string pid = g->vps->Read("/run/install.pid"); !pid.empty()) {
      kill(std::stoi(pid), SIGKILL);
      std::filesystem::remove(g->vps->Path("/run/install.pid"));
    }
    EXPECT_TRUE(testing::WaitUntil(
        [] {
          return g->vps->Run({"umount", "/usr/bin/install"}).status == 0;
        },
        10s));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    auto ev = events(r.out);
    ASSERT_FALSE(ev.empty()) << r.err;
    std::string detail = ev.back().value("detail", "");
    EXPECT_EQ(ev.back()["event"], "error") << detail;
    EXPECT_NE(detail.find(c.want), std::string::npos) << detail.substr(0, 2000);
    EXPECT_LT(detail.size(), 8192u);
    EXPECT_NE(detail.find(c.last), std::string::npos);
    if (!c.last.empty())
      EXPECT_TRUE(base::HasSuffix(detail, "the last words")) << detail.substr(detail.size() - 100);
    EXPECT_EQ(stepsOf(ev), (std::vector<std::string>{"connect", "download", "install", "error"}));
  }
  g->extraEnv.clear();
  // Its install working again, the server deploys as before.
  auto r = g->Deploy({"--json", "--force", root});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// ufw on (its rule files the VPS's own): the firewall step opens the port both ways.
TEST(Deploy, AnActiveUfwIsOpened) {
  auto on = g->vps->Run({"sh", "-c", "ufw allow 22/tcp >/dev/null && ufw --force enable"});
  if (on.status != 0) QV_RIG_UNAVAILABLE("ufw cannot be enabled here: " + on.out + on.err);
  auto r = g->Deploy({"--force", std::string("root@") + kVpsIP});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("• qv: ufw now allows 443/tcp and 443/udp\n"), std::string::npos) << r.out;
  auto added = g->vps->Run({"ufw", "show", "added"});
  EXPECT_NE(added.out.find("ufw allow 443/tcp"), std::string::npos) << added.out;
  EXPECT_NE(added.out.find("ufw allow 443/udp"), std::string::npos) << added.out;
  g->vps->Run({"ufw", "--force", "disable"});
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qv::World w;
  qv::g = &w;
  w.tmp = qv::nstest::MakeTempDir("qv-srvdeploy");
  return qv::nstest::RunInWorld(w, w.tmp);
}
