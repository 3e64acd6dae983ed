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

#include "platform/enforce/netns_testing.h"
#include "support/testpeers.h"

namespace {

using namespace std::chrono_literals;
using namespace qv::platform::enforce::testing;

// Addresses, all inside the two namespaces.
constexpr const char* kGateway = "10.79.0.1";  // U's end of the veth pair
constexpr const char* kHostIP = "10.79.0.2";   // H's end
constexpr const char* kProxiedIP = "203.0.113.20";
constexpr const char* kDirectIP = "203.0.113.30";
constexpr const char* kAnyDNS = "203.0.113.53";  // port 53 of any address reaches the responder

std::string g_h, g_u, g_tmp, g_vh;

std::string Slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::thread InNs(const std::string& ns, std::function<void()> f) {
  return std::thread([ns, f = std::move(f)] {
    if (!EnterNetns(ns)) {
      ADD_FAILURE() << "cannot enter namespace " << ns;
      return;
    }
    f();
  });
}

int Bound(int type, const char* ip, uint16_t port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  if (type == SOCK_STREAM) listen(fd, 64);
  return fd;
}

// U's servers on threads of their own: two HTTP targets that answer with the address the
// connection came from, an echo port for the transport's health probe, and a DNS server.
class Uplink {
 public:
  void Start() {
    threads_.push_back(InNs(g_u, [this] { http(kProxiedIP, "proxied"); }));
    threads_.push_back(InNs(g_u, [this] { http(kDirectIP, "direct"); }));
    threads_.push_back(InNs(g_u, [this] { echo(); }));
    threads_.push_back(InNs(g_u, [this] { dns(); }));
    for (int i = 0; i < 500 && ready_.load() < 4; ++i) std::this_thread::sleep_for(10ms);
  }
  bool Ready() const { return ready_.load() == 4; }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  int DNSQueries() const { return dnsQueries_.load(); }

 private:
  template <class F>
  void serve(int l, F handle) {
    ready_++;
    while (!stop_) {
      pollfd p{l, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      int fd = accept4(l, reinterpret_cast<sockaddr*>(&from), &fl, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char ip[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
      handle(fd, std::string(ip));
      close(fd);
    }
    close(l);
  }
  void http(const char* ip, std::string name) {
    int l = Bound(SOCK_STREAM, ip, 80);
    if (l < 0) return;
    serve(l, [name](int fd, const std::string& peer) {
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
    });
  }
  void echo() {
    int l = Bound(SOCK_STREAM, kGateway, 7);
    if (l < 0) return;
    serve(l, [](int fd, const std::string&) {
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    });
  }
  // Answers every A query with the proxied target's address.
  void dns() {
    int fd = Bound(SOCK_DGRAM, kGateway, 53);
    if (fd < 0) return;
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ready_++;
    while (!stop_) {
      uint8_t q[512];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 12) continue;
      dnsQueries_++;
      size_t end = 12;
      while (end < static_cast<size_t>(n) && q[end] != 0) end += q[end] + 1;
      end += 5;
      if (end > static_cast<size_t>(n)) continue;
      bool a = q[end - 4] == 0 && q[end - 3] == 1;
      std::vector<uint8_t> r(q, q + end);
      r[2] = 0x81;
      r[3] = 0x80;
      r[6] = 0;
      r[7] = a ? 1 : 0;
      r[8] = r[9] = r[10] = r[11] = 0;
      if (a) {
        r.insert(r.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4});
        in_addr ip;
        inet_pton(AF_INET, kProxiedIP, &ip);
        auto* b = reinterpret_cast<uint8_t*>(&ip);
        r.insert(r.end(), b, b + 4);
      }
      sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
    close(fd);
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> ready_{0};
  std::atomic<int> dnsQueries_{0};
  std::vector<std::thread> threads_;
};

// `qv run` in H, its output in a file.
struct Core {
  pid_t pid = -1;
  std::string out;
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Slurp(out).find(text) != std::string::npos) return true;
      int st = 0;
      if (pid > 0 && waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return Slurp(out).find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  int Stop() {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    for (int i = 0; i < 400; ++i) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(50ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
    return -1;
  }
  ~Core() { Stop(); }
};

struct World {
  Uplink uplink;
  std::unique_ptr<qv::testpeers::Child> socks, doh;
  Core core;
  std::string error;

  bool fail(const std::string& why) {
    error = why;
    return false;
  }

  bool Up() {
    if (Sh("(ip netns add " + g_h + " && ip netns add " + g_u + ") 2>" + g_tmp + "/netns.err") != 0) {
      error = "SKIPPED: network namespaces unavailable: " + Slurp(g_tmp + "/netns.err");
      return false;
    }
    std::string vu = "qvdu" + std::to_string(getpid());
    std::string setup = "ip -n " + g_h + " link set lo up && ip -n " + g_u +
                        " link set lo up && ip link add " + g_vh + " netns " + g_h + " type veth peer name " +
                        vu + " netns " + g_u + " && ip -n " + g_h + " addr add " + kHostIP + "/24 dev " +
                        g_vh + " && ip -n " + g_h + " link set " + g_vh + " up && ip -n " + g_u +
                        " addr add " + kGateway + "/24 dev " + vu + " && ip -n " + g_u + " link set " + vu +
                        " up && ip -n " + g_h + " route add default via " + kGateway + " && ip -n " + g_u +
                        " addr add " + kProxiedIP + "/32 dev lo && ip -n " + g_u + " addr add " + kDirectIP +
                        "/32 dev lo && ip -n " + g_u + " route add 198.51.100.0/24 via " + kHostIP;
    if (Sh(setup) != 0) return fail("building the namespaces failed");
    uplink.Start();
    if (!uplink.Ready()) return fail("the uplink's servers did not start");

    // The transport's far side resolves names from a hosts file of its own mount namespace.
    std::ofstream(g_tmp + "/hosts") << kProxiedIP << " proxied.test\n";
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
        << "rules:\n    - direct: [direct.test, " << kDirectIP << "/32]\n";
    std::ofstream(g_tmp + "/resolv.conf") << "nameserver " << kAnyDNS << "\noptions timeout:3 attempts:2\n";

    core.out = g_tmp + "/core.log";
    // The Core trusts the test's authority through its own mount namespace.
    std::string cmd = "mount --bind " + g_tmp +
                      "/cert.pem /etc/ssl/certs/ca-certificates.crt && export "
                      "QV_PLATFORM_ROOT=" +
                      root + " FAKE_FORWARD=1 && exec " + QV_EXE + " run -c " + g_tmp + "/config.yaml --probe " +
                      kGateway + ":7 --tun qvdp0 --listen-dns 127.0.0.1:5353 >" + core.out + " 2>&1";
    if (Sh("cp " + g_tmp + "/machine.json " + root + "/.platform/iphlp/machine.json") != 0)
      return fail("seeding the machine failed");
    core.pid = fork();
    if (core.pid == 0) {
      execl("/usr/sbin/ip", "ip", "netns", "exec", g_h.c_str(), "/bin/sh", "-c", cmd.c_str(), (char*)nullptr);
      _exit(127);
    }
    if (!core.WaitFor("✅ qv has taken over this machine. ", 60s))
      return fail("the Core did not start:\n" + Slurp(core.out));
    // The capture went into the platform's model only (no enforcing mode here); the kernel
    // gets what it would carry over: the TUN's address and the two halves into it.
    if (Sh("ip -n " + g_h + " addr add 198.51.100.1/30 dev qvdp0 && ip -n " + g_h +
           " route add 0.0.0.0/1 dev qvdp0 && ip -n " + g_h + " route add 128.0.0.0/1 dev qvdp0") != 0)
      return fail("routing into the TUN failed:\n" + Slurp(core.out));
    return true;
  }

  void Down() {
    core.Stop();
    uplink.Stop();
    socks.reset();
    doh.reset();
    Sh("ip netns del " + g_h + " 2>/dev/null; ip netns del " + g_u + " 2>/dev/null");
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
  EXPECT_EQ(page.rfind("proxied page for ", 0), 0u) << page << "\n" << Slurp(g_world->core.out);
  EXPECT_EQ(page.find(kHostIP), std::string::npos) << page;
}

TEST(CoreDataPlane, DirectRulesLeaveThroughTheUplink) {
  EXPECT_EQ(InH(std::string("curl -s --max-time 20 http://") + kDirectIP + "/"),
            std::string("direct page for ") + kHostIP)
      << Slurp(g_world->core.out);
  // A direct name is resolved by the DNS-over-HTTPS endpoint, through the direct dialer.
  EXPECT_EQ(InH("curl -s --max-time 20 http://direct.test/"), std::string("direct page for ") + kHostIP)
      << Slurp(g_world->core.out);
  EXPECT_NE(Slurp(g_tmp + "/doh.log").find("/dns-query?name=direct.test&type=A"), std::string::npos)
      << Slurp(g_tmp + "/doh.log");
}

TEST(CoreDataPlane, TheAdapterGoesAwayWhenTheCoreEnds) {
  EXPECT_EQ(g_world->core.Stop(), 0) << Slurp(g_world->core.out);
  EXPECT_NE(Slurp(g_world->core.out).find("got terminated signal received, restoring…"), std::string::npos);
  EXPECT_EQ(Sh("ip -n " + g_h + " link show qvdp0 >/dev/null 2>&1"), 256) << "the TUN device is still there";
  std::string model = Slurp(g_tmp + "/root/.platform/iphlp/machine.json");
  EXPECT_EQ(model.find("qvdp0"), std::string::npos) << model;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (geteuid() != 0) {
    std::printf("SKIPPED: needs root for network namespaces and a TUN device\n");
    return 77;
  }
  if (access("/dev/net/tun", R_OK | W_OK) != 0) {
    std::printf("SKIPPED: /dev/net/tun is unavailable\n");
    return 77;
  }
  for (const char* tool :
       {"/usr/sbin/ip", "/usr/bin/curl", "/usr/bin/dig", "/usr/bin/microsocks", "/usr/bin/openssl"}) {
    if (access(tool, X_OK) != 0) {
      std::printf("SKIPPED: %s is not installed\n", tool);
      return 77;
    }
  }
  char tmpl[] = "/tmp/qv-coredp-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::printf("SKIPPED: no temporary directory\n");
    return 77;
  }
  g_tmp = tmpl;
  g_h = "qvdp-h-" + std::to_string(getpid());
  g_u = "qvdp-u-" + std::to_string(getpid());
  g_vh = "qvdh" + std::to_string(getpid());
  int rc;
  {
    World w;
    g_world = &w;
    if (!w.Up()) {
      w.Down();
      std::filesystem::remove_all(g_tmp);
      if (w.error.starts_with("SKIPPED: ")) {
        std::printf("%s\n", w.error.c_str());
        return 77;
      }
      std::printf("setting up failed: %s\n", w.error.c_str());
      return 1;
    }
    rc = RUN_ALL_TESTS();
    w.Down();
  }
  std::filesystem::remove_all(g_tmp);
  return rc;
}
