// The capture of a real `qv run`. The host namespace stands for the user's machine: one
// network card (Ethernet) with IPv4 and IPv6 default routes, the enforcing platform (its
// filter daemon, the model's routes mirrored into the kernel) and the Core itself; the
// uplink namespace stands for everything beyond the card, with the proxy server's address
// and another public one. While the Core runs, the kernel must send the server, the
// private ranges and the user's bypass out of the card (an IPv6 entry through the IPv6
// gateway) and everything else into the TUN; once it has exited, the kernel's routes and
// the platform's models must be exactly what they were before it started.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/iphlp/iphlp.h"
#include "platform/wfp/wfp.h"
#include "support/netns.h"

extern char** environ;

namespace qv {
namespace {

using namespace nstest;
using namespace std::chrono_literals;
namespace iphlp = platform::iphlp;

const std::string kHost = "qvcph" + std::to_string(getpid());
const std::string kUplink = "qvcpu" + std::to_string(getpid());

constexpr const char* kServer = "203.0.113.30";  // the proxy server, beyond the uplink
constexpr const char* kWeb = "192.0.2.80";       // any other public address
constexpr const char* kUserBypass4 = "192.0.2.128/25";
constexpr const char* kUserBypass6 = "2001:db8:97::/48";

std::string g_root;

// The kernel's routes of the host namespace, both families.
std::string KernelRoutes() {
  return Out("ip -n " + kHost + " -4 route show table main; ip -n " + kHost + " -6 route show table main");
}

std::string Model() {
  auto m = iphlp::Snapshot();
  if (!m.ok()) return "unreadable: " + m.error().Message();
  std::string out;
  for (const auto& i : m->interfaces) {
    out += i.alias + ":";
    for (const auto& a : i.addresses) out += " " + a;
    for (const auto& d : i.dns_servers) out += " dns=" + d;
    out += "\n";
  }
  for (const auto& r : m->routes)
    out += r.prefix + " via " + r.next_hop + " on " + std::to_string(r.luid) + "\n";
  return out;
}

size_t Filters() {
  auto v = platform::wfp::Snapshot();
  return v.ok() ? v->filters.size() : 999;
}

// `qv run` in the host namespace, its output in a file of its own.
void StartCore(Program& core, const std::vector<std::string>& args) {
  static int n = 0;
  std::vector<std::string> argv = {"ip", "netns", "exec", kHost, QV_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  ASSERT_TRUE(core.Start(argv, g_root + "/core-" + std::to_string(n++) + ".log"));
}

// Whether a stream from the host namespace to ip:port is accepted within 5 s.
bool Connects(const char* ip, uint16_t port) {
  if (!EnterNetns(kHost)) return false;
  const bool ok = nstest::Connects(ip, port, 5000);
  EnterNetns("");
  return ok;
}

std::string RouteGet(const std::string& dest) {
  return Out("ip -n " + kHost + " route get " + dest);
}

class CaptureNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // The model describes the host namespace as it stands.
    auto m = iphlp::ParseMachine(R"({"interfaces":[
      {"alias":"Ethernet","index":2,"type":6,"metric_v4":0,"metric_v6":0,
       "addresses":["10.97.0.2/24","fd97::2/64"],"dns":["10.97.0.1"]}],
     "routes":[{"prefix":"0.0.0.0/0","next_hop":"10.97.0.1","interface":"Ethernet"},
               {"prefix":"10.97.0.0/24","next_hop":"0.0.0.0","interface":"Ethernet","metric":256},
               {"prefix":"::/0","next_hop":"fd97::1","interface":"Ethernet"},
               {"prefix":"fd97::/64","next_hop":"::","interface":"Ethernet","metric":256}]})");
    ASSERT_TRUE(m.ok()) << m.error().Message();
    ASSERT_FALSE(iphlp::Seed(*m));
    config_ = g_root + "/config.yaml";
    std::ofstream(config_) << "server: \"ss://aes-128-gcm:pw@" << kServer << ":8388\"\n"
                           << "data_dir: " << g_root << "/data\n"
                           << "singbox_bin: " << QV_FAKE_TRANSPORT << "\n"
                           << "global: true\n"
                           << "bypass: [\"" << kUserBypass4 << "\", \"" << kUserBypass6 << "\"]\n";
  }
  std::vector<std::string> Args(std::vector<std::string> more) {
    std::vector<std::string> a = {"run", "-c", config_, "--probe", std::string(kServer) + ":443"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  std::string config_;
};

TEST_F(CaptureNetns, TheKernelFollowsThePlanAndGetsEverythingBack) {
  const std::string kernelBefore = KernelRoutes();
  const std::string modelBefore = Model();
  ASSERT_EQ(Filters(), 0u);

  Program core;
  StartCore(core, Args({"--test-timeout", "20s"}));
  ASSERT_TRUE(core.WaitForOutput("✅ qv has taken over this machine. ", 40s)) << core.Output();

  EXPECT_NE(RouteGet(kServer).find("via 10.97.0.1 dev Ethernet"), std::string::npos) << RouteGet(kServer);
  EXPECT_NE(RouteGet("10.1.2.3").find("via 10.97.0.1 dev Ethernet"), std::string::npos);
  EXPECT_NE(RouteGet("192.0.2.200").find("via 10.97.0.1 dev Ethernet"), std::string::npos);
  EXPECT_NE(RouteGet(kWeb).find("dev qv0"), std::string::npos) << RouteGet(kWeb);
  // The IPv6 bypass goes through the IPv6 gateway; the rest of IPv6 into the TUN.
  EXPECT_NE(RouteGet("2001:db8:97::1").find("via fd97::1 dev Ethernet"), std::string::npos)
      << RouteGet("2001:db8:97::1");
  EXPECT_NE(RouteGet("2001:db8:1::1").find("dev qv0"), std::string::npos) << RouteGet("2001:db8:1::1");
  // The server's own address is reached around the TUN.
  EXPECT_TRUE(Connects(kServer, 443));
  EXPECT_GT(Filters(), 0u);  // the crash floor, its lifeline and the DNS-leak block

  EXPECT_EQ(core.Wait(60s), 0) << core.Output();
  const std::string out = core.Output();
  EXPECT_NE(out.find("the dead-man timer fired, restoring…"), std::string::npos) << out;
  EXPECT_EQ(KernelRoutes(), kernelBefore);
  EXPECT_EQ(Model(), modelBefore);
  EXPECT_EQ(Filters(), 0u);
}

TEST_F(CaptureNetns, NoHijackLeavesTheHostsNetworkAlone) {
  const std::string kernelBefore = KernelRoutes();
  Program core;
  StartCore(core, Args({"--no-hijack"}));
  ASSERT_TRUE(core.WaitForOutput("⚠️ --no-hijack: ", 40s)) << core.Output();
  std::this_thread::sleep_for(300ms);
  // The adapter is up (the kernel gives it its own link-local route); nothing else changed.
  std::string during = KernelRoutes();
  const std::string tunLinkLocal = "\nfe80::/64 dev qv0 proto kernel metric 256 pref medium";
  if (auto at = during.find(tunLinkLocal); at != std::string::npos) during.erase(at, tunLinkLocal.size());
  EXPECT_EQ(during, kernelBefore);
  EXPECT_EQ(Filters(), 0u);
  EXPECT_EQ(core.Stop(30s), 0) << core.Output();
  EXPECT_EQ(KernelRoutes(), kernelBefore);
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  using namespace qv;
  ::testing::InitGoogleTest(&argc, argv);
  std::string why = platform::enforce::testing::CannotRun();
  if (!why.empty()) {
    return qv::testing::RigUnavailable(why);
  }
  g_root = nstest::MakePlatformRoot("qv-capture-netns", true);
  const std::string h = "ip -n " + kHost + " ", u = "ip -n " + kUplink + " ";
  int rc = 1;
  bool up = AddNamespaces({kHost, kUplink}, nullptr) &&
            JoinByVeth({kHost, "Ethernet", {"10.97.0.2/24", "fd97::2/64"}},
                       {kUplink, "wan", {"10.97.0.1/24", "fd97::1/64"}}) &&
            Sh(h + "route add default via 10.97.0.1 dev Ethernet metric 0 && " + h +
               "-6 route add default via fd97::1 dev Ethernet metric 0 && " + u + "addr add " + kServer +
               "/32 dev lo && " + u + "addr add " + kWeb + "/32 dev lo") == 0;
  Program daemon, server;
  if (!up) {
    std::printf("cannot make the namespaces\n");
  } else {
    bool started =
        server.Start(
            std::vector<std::string>{
                "ip", "netns", "exec", kUplink, "python3", "-c",
                "import socket,threading\n"
                "def echo(c):\n"
                " with c:\n"
                "  try:\n"
                "   while (b:=c.recv(65536)): c.sendall(b)\n"
                "  except OSError: pass\n"
                "def serve(port):\n"
                " s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                " s.bind(('0.0.0.0',port));s.listen(64)\n"
                " while True:\n"
                "  c,_=s.accept();threading.Thread(target=echo,args=(c,),daemon=True).start()\n"
                "for p in (443,8388): threading.Thread(target=serve,args=(p,),daemon=True).start()\n"
                "print('ready',flush=True)\n"
                "threading.Event().wait()\n"},
            g_root + "/server.log") &&
        server.NextLine() == "ready";
    if (!started || !StartFilterDaemon(daemon, QV_FILTERD, kHost, g_root + "/filterd.log"))
      std::printf("a peer did not start\n");
    else
      rc = RUN_ALL_TESTS();
  }
  daemon.Stop();
  server.Kill(SIGKILL);
  DeleteNamespaces({kHost, kUplink});
  std::filesystem::remove_all(g_root);
  return rc;
}
