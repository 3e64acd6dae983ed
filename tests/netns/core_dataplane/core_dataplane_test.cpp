// The Core's connection path for real: `qv run` runs as root in namespace H with a
// temporary platform root, its transport fixture carrying every proxied connection to
// the SOCKS5 server of namespace U, the uplink. U also holds the physical gateway, a DNS
// server, a DNS-over-HTTPS endpoint and the targets. Until the capture step takes the
// routes over, the test sends H's traffic into the adapter itself, as the capture would:
// the two halves of the address space into the TUN, the original default route kept for
// the connections the Core pins to the physical interface.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/netns.h"
#include "support/testpeers.h"

namespace {

using namespace std::chrono_literals;
using namespace qv::nstest;

// Addresses, all inside the two namespaces.
constexpr const char* kGateway = "10.79.0.1";  // U's end of the veth pair
constexpr const char* kHostIP = "10.79.0.2";   // H's end
constexpr const char* kProxiedIP = "203.0.113.20";
constexpr const char* kDirectIP = "203.0.113.30";
constexpr const char* kAnyDNS = "203.0.113.53";  // port 53 of any address reaches the responder

std::string g_h, g_u, g_tmp, g_vh;

// U's servers on threads of their own: two HTTP targets that answer with the address the
// connection came from, an echo port for the transport's health probe, and a DNS server that
// answers every A query with the proxied target's address.
class Uplink {
 public:
  bool Start() {
    return proxied_.Start(g_u, kProxiedIP, 80, page("proxied"), false, 5000) &&
           direct_.Start(g_u, kDirectIP, 80, page("direct"), false, 5000) &&
           echo_.Start(g_u, kGateway, 7, echo, false, 5000) && dns_.Start(g_u, kGateway, 53, kProxiedIP);
  }
  void Stop() {
    proxied_.Stop();
    direct_.Stop();
    echo_.Stop();
    dns_.Stop();
  }
  int DNSQueries() const { return dns_.Queries(); }

 private:
  static TCPResponder::Handler page(std::string name) {
    return [name](int fd, const std::string& peer) {
      std::string req;
      char buf[2048];
      while (req.find("\r\n\r\n") == std::string::npos && req.size() < 8192) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string body = name + " page for " + peer + "\n";
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body;
      send(fd, resp.data(), resp.size(), MSG_NOSIGNAL);
    };
  }
  static void echo(int fd, const std::string&) {
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
  }

  TCPResponder proxied_, direct_, echo_;
  DNSResponder dns_;
};

struct World : qv::nstest::WorldBase {
  Uplink uplink;
  std::unique_ptr<qv::testpeers::Child> socks, doh;
  Program core;

  bool Up() {
    std::string why;
    if (!AddNamespaces({g_h, g_u}, &why)) {
      error = "SKIPPED: network namespaces unavailable: " + why;
      return false;
    }
    if (!JoinByVeth({g_h, g_vh, {std::string(kHostIP) + "/24"}},
                    {g_u, "qvdu" + std::to_string(getpid()), {std::string(kGateway) + "/24"}}) ||
        Sh("ip -n " + g_h + " route add default via " + kGateway + " && ip -n " + g_u + " addr add " +
           kProxiedIP + "/32 dev lo && ip -n " + g_u + " addr add " + kDirectIP + "/32 dev lo && ip -n " +
           g_u + " route add 198.51.100.0/24 via " + kHostIP) != 0)
      return fail("building the namespaces failed");
    if (!uplink.Start()) return fail("the uplink's servers did not start");

    // The transport's far side resolves names from a hosts file of its own mount namespace.
    std::ofstream(g_tmp + "/hosts") << kProxiedIP << " proxied.test half.test\n";
    auto ms = qv::testpeers::Child::Spawn({"/usr/sbin/ip", "netns", "exec", g_u, "/bin/sh", "-c",
                                           "mount --bind " + g_tmp +
                                               "/hosts /etc/hosts && exec /usr/bin/microsocks -i " +
                                               kGateway + " -p 1080 >/dev/null 2>&1"});
    if (!ms.ok()) return fail(ms.error().Message());
    socks = std::move(*ms);

    // The DNS-over-HTTPS endpoint answers every name with the direct target.
    if (Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=" +
           std::string(kGateway) + " -addext subjectAltName=IP:" + kGateway + " -keyout " + g_tmp +
           "/key.pem -out " + g_tmp + "/cert.pem 2>/dev/null") != 0)
      return fail("SKIPPED: openssl cannot make a test certificate");
    std::ofstream(g_tmp + "/answers.json") << "{\"*\": {\"a\": \"" << kDirectIP << "\"}}";
    std::string py = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    auto d = qv::testpeers::Child::Spawn({"/usr/sbin/ip", "netns", "exec", g_u, "/bin/sh", "-c",
                                          "exec " + py + " " + std::getenv("QV_SOURCE_DIR") +
                                              "/tests/fixtures/doh/doh_server.py " + kGateway + " " + g_tmp +
                                              "/cert.pem " + g_tmp + "/key.pem " + g_tmp + "/answers.json " +
                                              g_tmp + "/doh.port " + g_tmp + "/doh.log"});
    if (!d.ok()) return fail(d.error().Message());
    doh = std::move(*d);
    for (int i = 0; i < 500 && !std::filesystem::exists(g_tmp + "/doh.port"); ++i)
      std::this_thread::sleep_for(10ms);
    std::string dohPort = Slurp(g_tmp + "/doh.port");
    if (dohPort.empty()) return fail("the DNS-over-HTTPS endpoint did not start");

    // The machine as the platform sees it, seeded before the Core starts: H's veth is the
    // physical interface.
    std::string root = g_tmp + "/root";
    std::filesystem::create_directories(root + "/.platform/iphlp");
    std::ofstream(g_tmp + "/machine.json")
        << R"({"interfaces":[{"alias":")" << g_vh << R"(","index":7,"type":6,"metric_v4":25,"addresses":[")"
        << kHostIP << R"(/24"],"dns":[")" << kGateway
        << R"("]}],"routes":[{"prefix":"0.0.0.0/0","next_hop":")" << kGateway << R"(","interface":")" << g_vh
        << R"(","metric":0}]})";
    std::ofstream(g_tmp + "/config.yaml")
        << "server: \"ss://aes-128-gcm:pw@" << kGateway << ":1080\"\n"
        << "data_dir: " << root << "/data\n"
        << "singbox_bin: " << QV_FAKE_TRANSPORT << "\n"
        << "global: true\n"
        << "dns:\n    china: \"https://" << kGateway << ":" << dohPort << "/dns-query\"\n"
        << "rules:\n    - direct: [direct.test, " << kDirectIP << "/32]\n"
        << "      proxy: [half.test]\n";
    std::ofstream(g_tmp + "/resolv.conf") << "nameserver " << kAnyDNS << "\noptions timeout:3 attempts:2\n";

    // The Core trusts the test's authority through its own mount namespace.
    std::string cmd = "mount --bind " + g_tmp +
                      "/cert.pem /etc/ssl/certs/ca-certificates.crt && export "
                      "QV_PLATFORM_ROOT=" +
                      root + " FAKE_FORWARD=1 && exec " + QV_EXE + " run -c " + g_tmp +
                      "/config.yaml --probe " + kGateway + ":7 --tun qvdp0 --listen-dns 127.0.0.1:5353";
    if (Sh("cp " + g_tmp + "/machine.json " + root + "/.platform/iphlp/machine.json") != 0)
      return fail("seeding the machine failed");
    if (!core.Start({"/usr/sbin/ip", "netns", "exec", g_h, "/bin/sh", "-c", cmd}, g_tmp + "/core.log"))
      return fail("the Core could not be started");
    if (!core.WaitForOutput("✅ qv has taken over this machine. ", 60s))
      return fail("the Core did not start:\n" + core.Output());
    // The capture went into the platform's model only (no enforcing mode here); the kernel
    // gets what it would carry over: the TUN's address and the two halves into it.
    if (Sh("ip -n " + g_h + " addr add 198.51.100.1/30 dev qvdp0 && ip -n " + g_h +
           " route add 0.0.0.0/1 dev qvdp0 && ip -n " + g_h + " route add 128.0.0.0/1 dev qvdp0") != 0)
      return fail("routing into the TUN failed:\n" + core.Output());
    return true;
  }

  void Down() {
    core.Stop();
    uplink.Stop();
    socks.reset();
    doh.reset();
    DeleteNamespaces({g_h, g_u});
  }
};

World* g_world = nullptr;

std::string InH(const std::string& cmd) {
  return Out("ip netns exec " + g_h + " sh -c 'mount --bind " + g_tmp + "/resolv.conf /etc/resolv.conf && " +
             cmd + "' 2>&1");
}

TEST(CoreDataPlane, DigThroughTheTUNGetsAFakeAddress) {
  std::string fake = InH(std::string("dig +short +time=3 +tries=2 @") + kAnyDNS + " proxied.test A");
  EXPECT_EQ(fake.rfind("198.1", 0), 0u) << fake;  // inside 198.18.0.0/15
  EXPECT_EQ(InH("dig +short +time=3 +tries=2 -p 5353 @127.0.0.1 proxied.test A"), fake);
}

TEST(CoreDataPlane, AProxiedNameGoesThroughTheTransport) {
  std::string page = InH("curl -s --max-time 20 http://proxied.test/");
  // The target saw the transport's far side, not the host.
  EXPECT_EQ(page.rfind("proxied page for ", 0), 0u) << page << "\n" << g_world->core.Output();
  EXPECT_EQ(page.find(kHostIP), std::string::npos) << page;
}

TEST(CoreDataPlane, DirectRulesLeaveThroughTheUplink) {
  EXPECT_EQ(InH(std::string("curl -s --max-time 20 http://") + kDirectIP + "/"),
            std::string("direct page for ") + kHostIP)
      << g_world->core.Output();
  // A direct name is resolved by the DNS-over-HTTPS endpoint, through the direct dialer.
  EXPECT_EQ(InH("curl -s --max-time 20 http://direct.test/"), std::string("direct page for ") + kHostIP)
      << g_world->core.Output();
  EXPECT_NE(Slurp(g_tmp + "/doh.log").find("/dns-query?name=direct.test&type=A"), std::string::npos)
      << Slurp(g_tmp + "/doh.log");
}

// Half of ten connections under one proxy rule fail at the far side (nothing listens on port
// 81 there): the doctor names the rule, with the Core's own counters and configuration path.
TEST(CoreDataPlane, TheDoctorNamesAProxyRuleThatFailsHalfItsConnections) {
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(InH("curl -s --max-time 20 http://half.test/").rfind("proxied page for ", 0), 0u);
    InH("curl -s --max-time 20 http://half.test:81/");
  }
  std::string root = g_tmp + "/root";
  std::string report = Out("QV_PLATFORM_ROOT=" + root + " QV_LOG_ARCHIVE_DIR=" + g_tmp + "/archives " +
                           QV_EXE + " doctor --json --skip-probe --config " + g_tmp + "/config.yaml 2>&1");
  auto j = qv::base::ParseJson(report);
  ASSERT_TRUE(j.ok()) << report;
  std::string status =
      Out("curl -s --max-time 10 --unix-socket " + root + "/C/ProgramData/qv/qv.sock http://local/v0/status");
  auto st = qv::base::ParseJson(status);
  ASSERT_TRUE(st.ok()) << status;
  auto check = [&](const std::string& name) {
    for (const auto& c : (*j)["checks"])
      if (c["name"] == name) return c;
    return qv::base::Json();
  };
  auto failing = check("traffic_failing_rules");
  ASSERT_FALSE(failing.is_null()) << report << "\n" << status;
  EXPECT_EQ(failing["status"], "fail");
  EXPECT_EQ(failing["detail"], "these rules are failing: half.test: 5 of 10 failed (50%)") << status;
  EXPECT_EQ(failing["hint"], "That path is dead; edit the rules in " +
                                 (*st)["config_path"].get<std::string>() + ", then qv down && qv up");
  auto outcomes = check("traffic_outcomes");
  EXPECT_EQ(outcomes["status"], "fail");
  auto n = [&](const char* k) { return std::to_string((*st)[k].get<long>()); };
  EXPECT_EQ(outcomes["detail"], "direct " + n("direct") + " (" + n("direct_failed") +
                                    " failed) \u00b7 proxy " + n("proxy") + " (" + n("proxy_failed") +
                                    " failed)");
  EXPECT_EQ(check("tunnel")["status"], "ok") << report;
}

TEST(CoreDataPlane, TheAdapterGoesAwayWhenTheCoreEnds) {
  EXPECT_EQ(g_world->core.Stop(), 0) << g_world->core.Output();
  EXPECT_NE(g_world->core.Output().find("got terminated signal received, restoring…"), std::string::npos);
  EXPECT_EQ(Sh("ip -n " + g_h + " link show qvdp0 >/dev/null 2>&1"), 256) << "the TUN device is still there";
  std::string model = Slurp(g_tmp + "/root/.platform/iphlp/machine.json");
  EXPECT_EQ(model.find("qvdp0"), std::string::npos) << model;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string why = CannotRunWith(
      true, {"/usr/sbin/ip", "/usr/bin/curl", "/usr/bin/dig", "/usr/bin/microsocks", "/usr/bin/openssl"});
  if (why.empty() && (g_tmp = MakeTempDir("qv-coredp")).empty()) why = "no temporary directory";
  if (!why.empty()) {
    return qv::testing::RigUnavailable(why);
  }
  g_h = "qvdp-h-" + std::to_string(getpid());
  g_u = "qvdp-u-" + std::to_string(getpid());
  g_vh = "qvdh" + std::to_string(getpid());
  World w;
  g_world = &w;
  return qv::nstest::RunInWorld(w, g_tmp);
}
