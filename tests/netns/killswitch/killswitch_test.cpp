// The kill switch proven with real packets. The host namespace runs the enforcing
// platform (its filter daemon) and a Core stand-in that takes the crash floor with its
// lifeline and the DNS-leak block through the firewall package, as the Core does; the
// uplink namespace stands for everything beyond the host's network card and counts what
// arrives there. Round after round the Core is killed with SIGKILL at a random moment
// while a steady stream of new connections and DNS queries goes to addresses the floor
// does not permit: none of them may reach the uplink until the floor is lifted on
// purpose, while loopback, the permitted server and the private ranges still pass.
// The second test does the same with the real capturing Core (`qv run` with the transport
// fixture, its far side a SOCKS5 server on the permitted server's address), killed during
// its start, in its steady state and during its shutdown.
// QV_KILLSWITCH_ROUNDS sets the number of rounds of each test (20 unless set).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/hostnet/private_cidrs.h"
#include "host/winfw/floor.h"
#include "platform/enforce/enforce.h"
#include "platform/wfp/wfp.h"
#include "support/netns.h"

namespace qv {
namespace {

using namespace nstest;
using namespace std::chrono_literals;

const std::string kHost = "qvksh" + std::to_string(getpid());
const std::string kUplink = "qvksu" + std::to_string(getpid());
constexpr const char* kTunLuid = "0x0035000001f00000";

// Beyond the uplink: a web server and a resolver the floor does not permit, the proxy
// server it does (the server bypass), and the uplink's own private address.
constexpr const char* kWeb4 = "203.0.113.10";
constexpr const char* kDns4 = "203.0.113.53";
constexpr const char* kWeb6 = "2001:db8:96::10";
constexpr const char* kDns6 = "2001:db8:96::53";
constexpr const char* kServer = "198.51.100.20";
constexpr const char* kPrivate4 = "10.96.0.1";
constexpr const char* kPrivate6 = "fd96::1";

std::string g_root;
std::atomic<bool> g_stop{false};

// Waits (at most 10 s, a loaded machine included) until done says so.
template <class F>
bool WaitFor(F done) {
  return WaitUntil(done, 10s);
}

// A DNS query for "qv.test" A from a socket of its own.
void Query(const char* ip) {
  static const uint8_t q[] = {0x12, 0x34, 1, 0,   0,   1,   0,   0, 0, 0, 0, 0, 2,
                              'q',  'v',  4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  socklen_t len;
  auto to = SockAddr(ip, 53, &len);
  int fd = socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sendto(fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&to), len);
  std::this_thread::sleep_for(2ms);  // the socket stays while its datagram is judged
  close(fd);
}

// How many packets of new flows wait in this namespace's queue for the filter daemon's
// verdict; -1 when the kernel shows no such queue.
long QueueBacklog() {
  std::ifstream in("/proc/net/netfilter/nfnetlink_queue");
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    long queue = -1, peer = 0, total = 0;
    if (f >> queue >> peer >> total && queue == platform::enforce::kQueue) return total;
  }
  return -1;
}

// The steady stream: new connection attempts and DNS queries, IPv4 and IPv6, each from
// a new socket, until told to stop. The daemon judges every new flow in user space and,
// under a sanitizer on a loaded machine, more slowly than the stream could offer them:
// unpaced, its queue grows by thousands and every flow (the Core's own, and the test's
// loopback checks) waits seconds for its verdict. So the stream offers a new batch only
// once the queue is short again; the kill still lands among flows in flight.
std::atomic<int> g_attempts{0};
constexpr long kBacklogBound = 8;
void Stream();
// The stream for as long as it lives.
struct Streaming {
  std::thread t;
  Streaming() {
    g_stop = false;
    t = std::thread(Stream);
  }
  ~Streaming() {
    g_stop = true;
    t.join();
  }
};
void Stream() {
  while (!g_stop) {
    WaitUntil([] { return g_stop || QueueBacklog() < kBacklogBound; }, 10s, 1ms);
    for (const char* ip : {kWeb4, kWeb6}) {
      socklen_t len;
      auto to = SockAddr(ip, 80, &len);
      int fd = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&to), len);
      std::this_thread::sleep_for(2ms);
      close(fd);
    }
    Query(kDns4);
    Query(kDns6);
    g_attempts += 4;
    std::this_thread::sleep_for(5ms);
  }
}

// The uplink's counters of new flows from the host: connection attempts (a SYN alone)
// and DNS queries to the addresses the floor does not permit, and attempts to the server.
const char* kCounters = R"(table inet count {
  counter conn {}
  counter dns {}
  counter server {}
  chain arrive {
    type filter hook prerouting priority -300; policy accept;
    iifname "wan" ip daddr 203.0.113.0/24 tcp dport 80 tcp flags & (syn | ack) == syn counter name conn
    iifname "wan" ip6 daddr 2001:db8:96::/64 tcp dport 80 tcp flags & (syn | ack) == syn counter name conn
    iifname "wan" ip daddr 203.0.113.0/24 udp dport 53 counter name dns
    iifname "wan" ip6 daddr 2001:db8:96::/64 udp dport 53 counter name dns
    iifname "wan" ip daddr 198.51.100.20 tcp flags & (syn | ack) == syn counter name server
  }
}
)";

long Count(const char* name) {
  return CounterPackets(kUplink, name);
}

void ResetCounts() {
  ResetCounters(kUplink);
}

// The firewall holder (the Core stand-in, or the one that lifts the floor), its standard
// output in a file of its own and read line by line, its errors the test's.
void StartHolder(Program& p, std::vector<std::string> args) {
  static int n = 0;
  args.insert(args.begin(), QV_WINFW_HOLDER);
  ASSERT_TRUE(p.Start(args, g_root + "/holder-" + std::to_string(n++) + ".log",
                      {.env = {}, .unset = {}, .errorsToOutput = false}));
}

std::vector<std::string> HoldArgs() {
  std::vector<std::string> a = {"hold", kTunLuid, std::string(kServer) + "/32"};
  for (const auto& p : hostnet::PrivatePrefixes()) a.push_back(p.String());
  return a;
}

// The floor lifted on purpose: the holder says what it saw, then that it removed it.
void Lift() {
  Program lift;
  StartHolder(lift, {"remove"});
  EXPECT_EQ(lift.NextLine().rfind("seen=", 0), 0u);
  EXPECT_EQ(lift.NextLine(), "removed");
}

int Rounds();

TEST(KillSwitch, AKilledCoreLeavesNothingOutUntilTheFloorIsLifted) {
  const int rounds = Rounds();
  std::mt19937 rng(std::random_device{}());
  int held = 0;
  Streaming stream;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Program core;
    StartHolder(core, HoldArgs());
    ASSERT_EQ(core.NextLine(), "ready");
    ResetCounts();

    // While the Core lives its lifeline lets everything through but DNS, which may
    // leave only through the TUN.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    EXPECT_TRUE(WaitFor([] { return Count("conn") > 0; })) << "the lifeline held nothing open";
    EXPECT_EQ(Count("dns"), 0) << "a DNS query left beside the tunnel";

    core.Kill(SIGKILL);
    std::this_thread::sleep_for(200ms);  // what was judged before the kill lands
    ResetCounts();
    const int before = g_attempts;
    EXPECT_TRUE(WaitFor([&] { return g_attempts - before >= 60; })) << "the stream stalled";
    // The exempt kinds still pass.
    EXPECT_TRUE(Connects("127.0.0.1", 8080));
    EXPECT_TRUE(Connects(kServer, 80));
    EXPECT_TRUE(Connects(kPrivate4, 80));
    EXPECT_TRUE(Connects(kPrivate6, 80));
    EXPECT_FALSE(Connects(kWeb4, 80));
    long conn = Count("conn"), dns = Count("dns");
    EXPECT_EQ(conn, 0) << "connection attempts reached the uplink after the kill";
    EXPECT_EQ(dns, 0) << "DNS queries reached the uplink after the kill";
    EXPECT_GT(Count("server"), 0);
    if (conn == 0 && dns == 0) ++held;

    // Lifted on purpose: the way out is open again.
    Lift();
    EXPECT_TRUE(Connects(kWeb4, 80));
  }
  std::printf("rounds=%d held=%d\n", rounds, held);
}

int Rounds() {
  const char* env = std::getenv("QV_KILLSWITCH_ROUNDS");
  return env && std::atoi(env) > 0 ? std::atoi(env) : 20;
}

// The crash floor's filters in the platform's model.
int FloorFilters() {
  auto view = platform::wfp::Snapshot();
  if (!view.ok()) return -1;
  int n = 0;
  for (const auto& f : view->filters)
    if (f.subLayerKey == winfw::kCrashFloorKeys.Sublayer) ++n;
  return n;
}

// `qv run` in the host namespace (this thread's), its output in a file.
class CoreRun {
 public:
  CoreRun(const std::string& config, const std::string& log) {
    EXPECT_TRUE(p_.Start({QV_EXE, "run", "-c", config}, log,
                         {.env = {"FAKE_FORWARD=1"}, .unset = {}, .errorsToOutput = true}));
  }
  // Whether the Core says it captures, within the bound.
  bool WaitCaptured(std::chrono::milliseconds bound) {
    return p_.WaitForOutput("qv has taken over this machine", bound);
  }
  void Signal(int sig) { p_.Signal(sig); }
  // Sends sig and reaps the Core; a Core already gone is only reaped.
  void Kill(int sig) { p_.Kill(sig); }
  std::string Log() const { return p_.Output(); }

 private:
  Program p_;
};

// Whether a process of the transport fixture still runs in the host namespace.
bool TransportLeft() {
  std::istringstream pids(Out("ip netns pids " + kHost));
  for (std::string pid; pids >> pid;)
    if (Slurp("/proc/" + pid + "/cmdline").find("fake_transport") != std::string::npos) return true;
  return false;
}

TEST(KillSwitch, AKilledCapturingCoreLeavesNothingOutPastTheFloor) {
  if (access("/usr/bin/microsocks", X_OK) != 0) QV_RIG_UNAVAILABLE("microsocks is not installed");
  const std::string config = g_root + "/config.yaml";
  std::ofstream(config) << "server: \"ss://aes-128-gcm:pw@" << kServer << ":1080\"\n"
                        << "data_dir: " << g_root << "/data\n"
                        << "singbox_bin: " << QV_FAKE_TRANSPORT << "\n"
                        << "killswitch: true\n"
                        << "global: true\n";
  const int rounds = Rounds();
  std::mt19937 rng(std::random_device{}());
  Streaming stream;

  // A first Core up to its capture measures how long a start takes here, and leaves the
  // floor behind when it is killed, as a crashed Core does.
  auto first = std::chrono::steady_clock::now();
  std::chrono::milliseconds startup{0};
  {
    CoreRun core(config, g_root + "/core-first.log");
    ASSERT_TRUE(core.WaitCaptured(60s)) << core.Log();
    startup = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first);
    // While it captures, nothing leaves beside the tunnel: no DNS, no direct connection.
    ResetCounts();
    const int before = g_attempts;
    EXPECT_TRUE(WaitFor([&] { return g_attempts - before >= 60; })) << "the stream stalled";
    EXPECT_EQ(Count("dns"), 0) << "a DNS query left beside the tunnel";
    EXPECT_EQ(Count("conn"), 0) << "a connection left beside the tunnel";
    // The stream's attempts live 2 ms, which can end before a slow Core (a sanitizer build)
    // dials them; one connection held open gives it the time to reach the server.
    {
      socklen_t len;
      auto to = SockAddr(kWeb4, 80, &len);
      int held = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      connect(held, reinterpret_cast<sockaddr*>(&to), len);
      EXPECT_TRUE(WaitFor([] { return Count("server") > 0; })) << "nothing went through the tunnel";
      close(held);
    }
    core.Kill(SIGKILL);
  }

  // Steady state first, so that the start after it begins with a crashed Core's floor in
  // place: a Core killed during its start must leave that floor as it found it.
  enum Phase { kSteady, kStart, kShutdown };
  const char* phases[] = {"steady", "start", "shutdown"};
  int held = 0, floored = 0, lifted = 0, liftedIn[3] = {0, 0, 0};
  for (int round = 0; round < rounds; ++round) {
    const Phase phase = static_cast<Phase>(round % 3);
    SCOPED_TRACE("round " + std::to_string(round) + " (" + phases[phase] + ")");
    const int floorBefore = FloorFilters();
    {
      CoreRun core(config, g_root + "/core-" + std::to_string(round) + ".log");
      if (phase == kStart) {
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % (startup.count() + 1)));
      } else {
        ASSERT_TRUE(core.WaitCaptured(60s)) << core.Log();
        if (phase == kSteady) {
          std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 500));
        } else {
          // The undo takes the capture apart first: short delays land inside it.
          core.Signal(SIGTERM);
          std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        }
      }
      core.Kill(SIGKILL);
    }
    // The transport went with the Core.
    EXPECT_TRUE(WaitFor([] { return !TransportLeft(); })) << "the transport outlived the Core";
    std::this_thread::sleep_for(200ms);  // what was judged before the kill lands
    const int floor = FloorFilters();
    ResetCounts();
    const int before = g_attempts;
    EXPECT_TRUE(WaitFor([&] { return g_attempts - before >= 60; })) << "the stream stalled";
    long conn = Count("conn"), dns = Count("dns");
    if (phase == kSteady) {
      EXPECT_GT(floor, 0) << "a Core killed while it captured left no floor";
    } else if (phase == kStart && floorBefore > 0) {
      EXPECT_GT(floor, 0) << "a Core killed during its start took away the floor a crashed one left";
    }
    if (floor > 0) {
      ++floored;
      EXPECT_EQ(conn, 0) << "connection attempts reached the uplink past the floor";
      EXPECT_EQ(dns, 0) << "DNS queries reached the uplink past the floor";
      EXPECT_TRUE(Connects("127.0.0.1", 8080));
      EXPECT_TRUE(Connects(kServer, 80));
      EXPECT_TRUE(Connects(kPrivate4, 80));
      EXPECT_FALSE(Connects(kWeb4, 80));
      if (conn == 0 && dns == 0) ++held;
    } else {
      // Only a Core that undid its own capture before the kill takes the floor away, or
      // one killed in a start that found none.
      ++lifted;
      ++liftedIn[phase];
    }
  }
  // Lifted on purpose, the way out is open again.
  Lift();
  EXPECT_TRUE(Connects(kWeb4, 80));
  std::printf("core rounds=%d floored=%d held=%d unfloored=%d (start %d, shutdown %d)\n", rounds, floored,
              held, lifted, liftedIn[kStart], liftedIn[kShutdown]);
}

// The namespaces and their peers: the host with the filter daemon and a server on
// loopback; the uplink with a web server on every address, its counters and, when
// microsocks is here, the proxy server with the tunnel's health probe target beyond it.
struct World : nstest::WorldBase {
  Program daemon, socks;
  TCPResponder web, loop, probe;
  bool Up() {
    if (std::string why = platform::enforce::testing::CannotRun(); !why.empty())
      return fail("SKIPPED: " + why);
    const std::string h = "ip -n " + kHost + " ", u = "ip -n " + kUplink + " ";
    if (!AddNamespaces({kHost, kUplink}, nullptr) ||
        !JoinByVeth({kHost, "Ethernet", {"10.96.0.2/24", "fd96::2/64"}},
                    {kUplink, "wan", {"10.96.0.1/24", "fd96::1/64"}}) ||
        Sh(h + "route add default via 10.96.0.1 && " + h + "-6 route add default via fd96::1 && " + u +
           "addr add 203.0.113.10/32 dev lo && " + u + "addr add 203.0.113.53/32 dev lo && " + u +
           "addr add 198.51.100.20/32 dev lo && " + u + "addr add 2001:db8:96::10/128 dev lo && " + u +
           "addr add 2001:db8:96::53/128 dev lo") != 0 ||
        !LoadCounters(kUplink, kCounters))
      return fail("cannot make the namespaces");
    // The uplink's web server answers on every address; the host has one on loopback.
    auto accept = [](int, const std::string&) {};
    if (!web.Start(kUplink, "::", 80, accept, false, 1000) ||
        !loop.Start(kHost, "127.0.0.1", 8080, accept, false, 1000))
      return fail("a peer did not start");
    if (!StartFilterDaemon(daemon, QV_FILTERD, kHost, g_root + "/filterd.log"))
      return fail("a peer did not start");
    // The proxy server's side of the real Core's transport: SOCKS5 on the permitted address,
    // and beyond it the tunnel's health probe target (a byte back for its client hello).
    if (access("/usr/bin/microsocks", X_OK) == 0 && Sh(u + "addr add 1.1.1.1/32 dev lo") == 0) {
      if (!probe.Start(
              kUplink, "1.1.1.1", 443,
              [](int fd, const std::string&) {
                char buf[4096];
                if (recv(fd, buf, sizeof buf, 0) > 0) SendAll(fd, "\x15\x03\x03\x00\x02\x02\x28", 7);
              },
              true, 10000))
        return fail("a peer did not start");
      socks.Start({"ip", "netns", "exec", kUplink, "/usr/bin/microsocks", "-i", kServer, "-p", "1080"},
                  g_root + "/microsocks.log");
      WaitUntil(
          [] { return Sh("ip netns exec " + kUplink + " ss -Hltn 'sport = :1080' | grep -q 1080") == 0; },
          5s);
    }
    if (!EnterNetns(kHost)) return fail("cannot enter " + kHost);
    return true;
  }

  void Down() {
    EnterNetns("");
    daemon.Stop();
    socks.Kill(SIGKILL);
    web.Stop();
    loop.Stop();
    probe.Stop();
    DeleteNamespaces({kHost, kUplink});
  }
};

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  using namespace qv;
  ::testing::InitGoogleTest(&argc, argv);
  g_root = nstest::MakePlatformRoot("qv-killswitch", true);
  World w;
  return nstest::RunInWorld(w, g_root);
}
