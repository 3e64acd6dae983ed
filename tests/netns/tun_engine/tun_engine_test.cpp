// Real traffic through the TUN engine. Namespace C holds the TUN device with every route
// through it, the engine with the connection path's dialer and DNS responder, and the
// applications (curl, dig, sockets of the test). Namespace S, joined to C by a veth pair,
// holds the SOCKS5 servers (microsocks for streams, dante for UDP associations), the split
// DNS server and the targets. Both namespaces are the test's own and go away at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/route/route.h"
#include "outbound/dialer/dialer.h"
#include "outbound/dns/listener.h"
#include "outbound/dns/server.h"
#include "outbound/fakeip/fakeip.h"
#include "outbound/netconn/asio_conn.h"
#include "outbound/socks5/socks5.h"
#include "outbound/splitdns/splitdns.h"
#include "outbound/tun/engine.h"
#include "outbound/tun/link.h"
#include "platform/wintun/wintun.h"
#include "support/netns.h"
#include "support/testpeers.h"

namespace qv {
namespace {

namespace asio = boost::asio;
using namespace nstest;

// Addresses, all inside the two namespaces.
constexpr const char* kProxyIP = "10.77.0.1";   // S's end of the veth pair
constexpr const char* kClientIP = "10.77.0.2";  // C's end
constexpr const char* kTargetIP = "10.77.1.2";  // the targets in S
constexpr const char* kSplitAnswer = "10.77.1.3";
constexpr const char* kAnyDNS = "10.77.9.9";  // any address: port 53 goes to the responder
constexpr const char* kPageName = "page.qv.test";
constexpr const char* kPage = "hello through the tunnel\n";
constexpr size_t kBigSize = 100u << 20;
constexpr int kConcurrent = 200;

std::string g_c, g_s, g_tmp;

// The bytes of the large download: a fixed pseudo-random stream.
struct Pattern {
  uint64_t x = 0x9e3779b97f4a7c15ull;
  void Fill(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(p + i, &x, std::min<size_t>(8, n - i));
    }
  }
};

std::string ExpectedBigHash() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  Pattern pat;
  std::vector<uint8_t> buf(1 << 16);
  for (size_t done = 0; done < kBigSize; done += buf.size()) {
    pat.Fill(buf.data(), buf.size());
    EVP_DigestUpdate(ctx, buf.data(), std::min(buf.size(), kBigSize - done));
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

// The targets and the split DNS server, on threads inside S.
class Targets {
 public:
  bool Start() {
    return http_.Start(
               g_s, kTargetIP, 80, [this](int fd, const std::string&) { http(fd); }, true, 20000) &&
           echo_.Start(
               g_s, kTargetIP, 7, [](int fd, const std::string&) { echo(fd); }, true, 20000) &&
           startUDPEcho() && split_.Start(g_s, kProxyIP, 5353, kSplitAnswer);
  }
  void Stop() {
    http_.Stop();
    echo_.Stop();
    udp_.Stop();
    split_.Stop();
  }
  std::string UDPPeer() {
    std::lock_guard lk(mu_);
    return udpPeer_;
  }
  int SplitQueries() const { return split_.Queries(); }

 private:
  void http(int fd) {
    std::string req;
    char buf[2048];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 8192) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    bool big = req.starts_with("GET /big ");
    size_t len = big ? kBigSize : std::strlen(kPage);
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(len) + "\r\nConnection: close\r\n\r\n";
    if (!SendAll(fd, head.data(), head.size())) return;
    if (!big) {
      SendAll(fd, kPage, len);
      return;
    }
    Pattern pat;
    std::vector<uint8_t> chunk(1 << 16);
    for (size_t done = 0; done < kBigSize && !http_.Stopping(); done += chunk.size()) {
      pat.Fill(chunk.data(), chunk.size());
      if (!SendAll(fd, chunk.data(), std::min(chunk.size(), kBigSize - done))) return;
    }
  }

  static void echo(int fd) {
    char buf[4096];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0 || !SendAll(fd, buf, static_cast<size_t>(n))) return;
    }
  }

  // Echoes each datagram and remembers who sent the last one.
  bool startUDPEcho() {
    return udp_.Start(g_s, kTargetIP, 7, [this](std::string_view d, const std::string& peer) {
      std::lock_guard lk(mu_);
      udpPeer_ = peer;
      return std::string(d);
    });
  }

  nstest::TCPResponder http_, echo_;
  nstest::DNSResponder split_;  // answers every A query with kSplitAnswer
  nstest::UDPResponder udp_;
  std::mutex mu_;  // guards udpPeer_
  std::string udpPeer_;
};

bool WaitTCPIn(const std::string& ns, const char* ip, uint16_t port) {
  bool ok = false;
  InNs(ns, [&] {
    for (int i = 0; i < 1000 && !ok; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = Addr4(ip, port);
      ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }).join();
  return ok;
}

// Everything the tests share: the namespaces, the servers and the engine.
struct World : nstest::WorldBase {
  Targets targets;
  std::unique_ptr<testpeers::Child> microsocks, dante;
  std::shared_ptr<fakeip::Pool> pool;
  std::shared_ptr<splitdns::Set> split;
  std::shared_ptr<dialer::Dialer> dialer;
  base::Runtime runtime{{.Threads = 1, .Loops = 2}};
  std::unique_ptr<tun::Engine> engine;
  std::function<void()> closeLink;

  bool Up() {
    std::string c = g_c, s = g_s, why;
    if (!AddNamespaces({c, s}, &why)) {
      error = "SKIPPED: network namespaces unavailable: " + why;
      return false;
    }
    if (!JoinByVeth({c, "qvc" + std::to_string(getpid()), {std::string(kClientIP) + "/24"}},
                    {s, "qvs" + std::to_string(getpid()), {std::string(kProxyIP) + "/24"}}) ||
        Sh("ip -n " + s + " addr add " + kTargetIP + "/32 dev lo") != 0)
      return fail("building the namespaces failed");
    if (!targets.Start()) return fail("the targets did not start");

    // The proxy resolves the page's name from a hosts file of its own mount namespace
    // (ip netns exec gives it one), so the host's /etc/hosts stays as it is.
    std::ofstream(g_tmp + "/hosts") << kTargetIP << " " << kPageName << "\n";
    auto ms = testpeers::Child::Spawn({"/usr/sbin/ip", "netns", "exec", s, "/bin/sh", "-c",
                                       "mount --bind " + g_tmp +
                                           "/hosts /etc/hosts && exec /usr/bin/microsocks -i " + kProxyIP +
                                           " -p 1080 2>/dev/null"});
    if (!ms.ok()) return fail(ms.error().Message());
    microsocks = std::move(*ms);
    std::ofstream(g_tmp + "/danted.conf") << "logoutput: " << g_tmp << "/danted.log\n"
                                          << "internal: " << kProxyIP << " port = 1081\n"
                                          << "external: " << kTargetIP << "\n"
                                          << "clientmethod: none\nsocksmethod: none\n"
                                          << "user.privileged: root\nuser.unprivileged: nobody\n"
                                          << "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                                          << "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
    auto dd = testpeers::Child::Spawn({"/usr/sbin/ip", "netns", "exec", s, "/usr/sbin/danted", "-f",
                                       g_tmp + "/danted.conf", "-p", g_tmp + "/danted.pid", "-N", "1"});
    if (!dd.ok()) return fail(dd.error().Message());
    dante = std::move(*dd);
    if (!WaitTCPIn(c, kProxyIP, 1080)) return fail("microsocks did not start");
    if (!WaitTCPIn(c, kProxyIP, 1081)) return fail("dante did not start");

    pool = *fakeip::New("198.18.0.0/15");
    split = std::make_shared<splitdns::Set>();
    dialer = std::make_shared<dialer::Dialer>(
        dialer::Dialer::Deps{
            .Fake = pool, .Direct = std::make_shared<netconn::NetDialer>(), .SplitDirect = split},
        dialer::Dialer::Options{.UDPMode = "proxy"});
    dialer->SetRouter(std::make_shared<route::Router>());
    dialer->SetTransport({*socks5::NewDialer(std::string(kProxyIP) + ":1080"), [] { return true; }});
    dialer->SetUDPTransport({*socks5::NewDialer(std::string(kProxyIP) + ":1081"), [] { return true; }});

    auto srv = std::make_shared<dns::Server>(dns::FakePoolOf(pool));
    std::vector<dns::SplitRoute> routes{
        {std::make_shared<route::DomainSet>(route::NewDomainSet({"corp.test"})),
         {std::string(kProxyIP) + ":5353"}}};
    srv->SetSplit(std::move(routes), dns::NewUDPForwarder(std::make_shared<netconn::NetDialer>()),
                  dns::DirectSetOf(split));

    InNs(c, [&] {
      auto dev = platform::wintun::CreateTUN("qvte0", 1500);
      if (!dev.ok()) {
        error = dev.error().Message();
        return;
      }
      auto [link, close] =
          tun::NewWGEndpoint(std::shared_ptr<platform::wintun::Device>(std::move(*dev)), 1500);
      closeLink = close;
      (void)runtime.Start();
      auto e = tun::Engine::New({.Runtime = &runtime, .Link = link, .Dialer = dialer, .DNS = srv});
      if (!e.ok()) {
        error = e.error().Message();
        return;
      }
      engine = std::move(*e);
    }).join();
    if (!engine) return fail("starting the engine: " + error);
    if (Sh("ip -n " + c + " addr add 10.9.0.1/24 dev qvte0 && ip -n " + c + " route add default dev qvte0") !=
        0)
      return fail("routing into the TUN device failed");
    return true;
  }

  void Down() {
    if (engine) (void)engine->Stop(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (closeLink) closeLink();
    engine.reset();
    targets.Stop();
    microsocks.reset();
    dante.reset();
    DeleteNamespaces({g_c, g_s});
  }
};

World* g_world = nullptr;

std::string InC(const std::string& cmd) {
  return Out("ip netns exec " + g_c + " " + cmd);
}

TEST(TunEngine, DNSGivesFakeAddressesAndSplitAnswers) {
  std::string fake = InC(std::string("dig +short +time=3 +tries=2 @") + kAnyDNS + " " + kPageName + " A");
  auto ip = base::IPAddr::Parse(fake);
  ASSERT_TRUE(ip) << "dig answered: " << fake;
  EXPECT_TRUE(g_world->pool->Contains(*ip)) << fake;
  EXPECT_EQ(g_world->pool->Domain(*ip).value_or(""), kPageName);
  EXPECT_EQ(InC(std::string("dig +short +time=3 +tries=2 @") + kAnyDNS + " " + kPageName + " AAAA"), "");

  std::string real = InC(std::string("dig +short +time=3 +tries=2 @") + kAnyDNS + " git.corp.test A");
  EXPECT_EQ(real, kSplitAnswer);
  EXPECT_GE(g_world->targets.SplitQueries(), 1);
  EXPECT_TRUE(g_world->split->Contains(*base::IPAddr::Parse(kSplitAnswer)));
}

TEST(TunEngine, CurlFetchesAPageByFakeAndByRealAddress) {
  std::string fake = InC(std::string("dig +short +time=3 +tries=2 @") + kAnyDNS + " " + kPageName + " A");
  ASSERT_TRUE(base::IPAddr::Parse(fake)) << fake;
  EXPECT_EQ(InC("curl -s --max-time 20 http://" + fake + "/") + "\n", kPage);
  EXPECT_EQ(InC(std::string("curl -s --max-time 20 http://") + kTargetIP + "/") + "\n", kPage);
}

TEST(TunEngine, UDPEchoGoesThroughTheSocksRelay) {
  std::string got;
  InNs(g_c, [&] {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Timeouts(fd, 2000);
    sockaddr_in a = Addr4(kTargetIP, 7);
    const std::string msg = "qv udp echo";
    for (int i = 0; i < 3 && got.empty(); ++i) {
      sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      char buf[256];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) got.assign(buf, static_cast<size_t>(n));
    }
    close(fd);
  }).join();
  EXPECT_EQ(got, "qv udp echo");
  // The datagram reached the target from the relay's side, not from the host in C.
  EXPECT_EQ(g_world->targets.UDPPeer(), kTargetIP);
  EXPECT_GE(g_world->engine->UDPFlows(), 1);
}

TEST(TunEngine, ALargeDownloadArrivesIntact) {
  std::string want = ExpectedBigHash();
  std::string got =
      InC(std::string("sh -c 'curl -s --max-time 120 http://") + kTargetIP + "/big | sha256sum'");
  EXPECT_EQ(got.substr(0, 64), want);
}

TEST(TunEngine, ConcurrentConnectionsAllComplete) {
  std::atomic<int> done{0};
  InNs(g_c, [&] {
    std::vector<std::thread> ts;
    for (int i = 0; i < kConcurrent; ++i) {
      ts.emplace_back([i, &done] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        Timeouts(fd, 20000);
        sockaddr_in a = Addr4(kTargetIP, 7);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          close(fd);
          return;
        }
        std::string msg(1000, static_cast<char>('a' + i % 26));
        msg += std::to_string(i);
        std::string back;
        if (SendAll(fd, msg.data(), msg.size())) {
          char buf[2048];
          while (back.size() < msg.size()) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            back.append(buf, static_cast<size_t>(n));
          }
        }
        close(fd);
        if (back == msg) done++;
      });
    }
    for (auto& t : ts) t.join();
  }).join();
  EXPECT_EQ(done.load(), kConcurrent);
}

// One checksum of 16-bit words, folded.
uint16_t InetSum(const uint8_t* p, size_t n, uint32_t s = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) s += static_cast<uint32_t>(p[n - 1] << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// A bare SYN from any source, as a LAN host (or one forging its address) sends it.
std::vector<uint8_t> SynFrom(uint32_t src, uint16_t sport, const char* dst, uint16_t dport) {
  std::vector<uint8_t> p(40);
  p[0] = 0x45;
  p[3] = 40;
  p[8] = 64;
  p[9] = IPPROTO_TCP;
  uint32_t s = htonl(src);
  std::memcpy(&p[12], &s, 4);
  inet_pton(AF_INET, dst, &p[16]);
  uint8_t* t = &p[20];
  t[0] = static_cast<uint8_t>(sport >> 8), t[1] = static_cast<uint8_t>(sport);
  t[2] = static_cast<uint8_t>(dport >> 8), t[3] = static_cast<uint8_t>(dport);
  t[7] = 1;        // sequence number
  t[12] = 5 << 4;  // header length
  t[13] = 0x02;    // SYN
  t[14] = 0xff, t[15] = 0xff;
  uint8_t pseudo[12];
  std::memcpy(pseudo, &p[12], 8);
  pseudo[8] = 0, pseudo[9] = IPPROTO_TCP, pseudo[10] = 0, pseudo[11] = 20;
  uint32_t acc = 0;
  for (size_t i = 0; i < 12; i += 2) acc += static_cast<uint32_t>(pseudo[i] << 8 | pseudo[i + 1]);
  uint16_t c = InetSum(t, 20, acc);
  t[16] = static_cast<uint8_t>(c >> 8), t[17] = static_cast<uint8_t>(c);
  return p;
}

// 253 LAN addresses each open nine connections they never finish, more than the engine's
// bound of attempts in flight, and keep at it; another host still opens its connections.
// Runs last: the flood's attempts stay in flight for a while.
TEST(TunEngine, ASynFloodFromManySourcesLeavesRoomForAnotherHost) {
  std::atomic<bool> flooding{true};
  std::atomic<int> sent{0};
  std::thread flood;
  InNs(g_c, [&] {
    int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    ASSERT_GE(raw, 0) << std::strerror(errno);
    auto burst = [raw](int round) {
      int n = 0;
      for (uint32_t host = 1; host <= 253; ++host) {
        auto syn =
            SynFrom((10u << 24) | (66u << 16) | host, static_cast<uint16_t>(20000 + round), kTargetIP, 7);
        sockaddr_in to = Addr4(kTargetIP, 0);
        if (sendto(raw, syn.data(), syn.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
            static_cast<ssize_t>(syn.size()))
          n++;
      }
      return n;
    };
    for (int round = 0; round < 9; ++round) sent += burst(round);
    // The flood goes on while the other host connects: the sources ask again and again.
    // Its own sends are not counted: the count above is checked while it runs.
    flood = std::thread([raw, burst, &flooding] {
      for (int round = 9; flooding.load(); ++round) {
        burst(round % 200 + 9);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      close(raw);
    });
  }).join();
  // A failed check must still stop the flood, or the joinable thread ends the whole run.
  struct StopFlood {
    std::atomic<bool>& flag;
    std::thread& t;
    ~StopFlood() {
      flag = false;
      if (t.joinable()) t.join();
    }
  } stop{flooding, flood};
  ASSERT_EQ(sent.load(), 9 * 253);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the burst reaches the stack

  constexpr int kHostConnections = 15;
  std::atomic<int> done{0};
  InNs(g_c, [&] {
    std::vector<std::thread> ts;
    for (int i = 0; i < kHostConnections; ++i) {
      ts.emplace_back([i, &done] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Within the first SYN's retry or two: an attempt refused until the flood's time out
        // (20 s) fails this.
        Timeouts(fd, 4000);
        sockaddr_in a = Addr4(kTargetIP, 7);
        std::string msg = "not flooding " + std::to_string(i), back;
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            SendAll(fd, msg.data(), msg.size())) {
          char buf[256];
          while (back.size() < msg.size()) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            back.append(buf, static_cast<size_t>(n));
          }
        }
        close(fd);
        if (back == msg) done++;
      });
    }
    for (auto& t : ts) t.join();
  }).join();
  EXPECT_EQ(done.load(), kHostConnections);
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string why = qv::nstest::CannotRunWith(
      true, {"/usr/sbin/ip", "/usr/bin/curl", "/usr/bin/dig", "/usr/bin/microsocks", "/usr/sbin/danted"});
  if (why.empty() && (qv::g_tmp = qv::nstest::MakeTempDir("qv-tunns")).empty())
    why = "no temporary directory";
  if (!why.empty()) {
    return qv::testing::RigUnavailable(why);
  }
  qv::g_c = "qvte-c-" + std::to_string(getpid());
  qv::g_s = "qvte-s-" + std::to_string(getpid());
  qv::World w;
  qv::g_world = &w;
  return qv::nstest::RunInWorld(w, qv::g_tmp);
}
