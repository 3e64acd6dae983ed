// The filter model's decisions on real packets. Namespace A is enforced (the filter
// daemon answers its queue); namespace B, across a veth pair, counts what arrives. The
// test thread lives in A and asks for connections and datagrams to B, for IPv4 and IPv6.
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

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/enforce/enforce.h"
#include "platform/enforce/netns_testing.h"
#include "platform/wfp/wfp.h"
#include "support/rig.h"
#include "support/this_case.h"

namespace qv::platform::wfp {
namespace {

using namespace enforce::testing;
using namespace std::chrono_literals;

const std::string kA = "qvfa" + std::to_string(getpid());
const std::string kB = "qvfb" + std::to_string(getpid());
constexpr const char* kB4 = "10.97.0.2";
constexpr const char* kB6 = "fd97::2";
constexpr uint16_t kTcpPort = 8080, kUdpPort = 9090, kInPort = 8081;

const GUID kSub1 = Guid("7a1c0de0-0000-4000-8000-000000000001");
const GUID kSub2 = Guid("7a1c0de0-0000-4000-8000-000000000002");

std::string g_root;
std::atomic<int> g_accepted{0}, g_datagrams{0};
std::atomic<bool> g_stop{false};
std::thread g_peer;

// B: counts accepted streams and datagrams on both families.
void Peer() {
  if (!EnterNetns(kB)) return;
  std::vector<int> fds;
  for (int fam : {AF_INET, AF_INET6}) {
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
      int fd = socket(fam, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (fam == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_storage ss{};
      uint16_t port = htons(type == SOCK_STREAM ? kTcpPort : kUdpPort);
      if (fam == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&ss)->sin_family = AF_INET;
        reinterpret_cast<sockaddr_in*>(&ss)->sin_port = port;
      } else {
        reinterpret_cast<sockaddr_in6*>(&ss)->sin6_family = AF_INET6;
        reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = port;
      }
      bind(fd, reinterpret_cast<sockaddr*>(&ss), fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
      if (type == SOCK_STREAM) listen(fd, 64);
      fds.push_back(fd);
    }
  }
  while (!g_stop) {
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    if (poll(p.data(), p.size(), 100) <= 0) continue;
    for (size_t i = 0; i < p.size(); ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      if (i % 2 == 0) {
        int c = accept(fds[i], nullptr, nullptr);
        if (c >= 0) {
          ++g_accepted;
          close(c);
        }
      } else {
        char buf[64];
        while (recv(fds[i], buf, sizeof buf, 0) > 0) ++g_datagrams;
      }
    }
  }
  for (int fd : fds) close(fd);
}

sockaddr_storage To(const char* ip, uint16_t port, socklen_t* len) {
  sockaddr_storage ss{};
  if (std::string(ip).find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, ip, &a->sin_addr);
    *len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a->sin6_addr);
    *len = sizeof *a;
  }
  return ss;
}

// A socket pinned to A's network card, as the Core pins its direct ones, when bound.
int Socket(int family, int type, bool bound) {
  int fd = socket(family, type | SOCK_CLOEXEC, 0);
  if (bound) EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "Ethernet", 8), 0);
  return fd;
}

// Whether a stream to ip reaches B. A refused connect must be refused at once, as the
// platform refuses it, not left to time out.
bool Connects(const char* ip, bool bound = false) {
  socklen_t len;
  auto to = To(ip, kTcpPort, &len);
  int fd = Socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK, bound);
  const int before = g_accepted;
  connect(fd, reinterpret_cast<sockaddr*>(&to), len);
  pollfd p{fd, POLLOUT, 0};
  int r = poll(&p, 1, 5000);
  int err = 0;
  socklen_t el = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
  close(fd);
  if (r > 0 && err == 0) {
    for (int i = 0; i < 300 && g_accepted == before; ++i) std::this_thread::sleep_for(10ms);
    return g_accepted > before;
  }
  EXPECT_GT(r, 0) << ip << ": a blocked connect hung";
  return false;
}

// Whether a datagram to ip reaches B.
bool Arrives(const char* ip, bool bound = false) {
  socklen_t len;
  auto to = To(ip, kUdpPort, &len);
  int fd = Socket(to.ss_family, SOCK_DGRAM, bound);
  const int before = g_datagrams;
  sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), len);
  // Open until the verdict: the daemon tells the sender by its socket.
  for (int i = 0; i < 200 && g_datagrams == before; ++i) std::this_thread::sleep_for(10ms);
  close(fd);
  return g_datagrams > before;
}

HANDLE Open(uint32_t flags = 0) {
  Session s;
  s.flags = flags;
  HANDLE h = 0;
  EXPECT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &s, &h), ERROR_SUCCESS);
  return h;
}

Value RemoteOf(const char* ip) {
  auto a = Address::Parse(ip);
  return a->v6 ? Value::ByteArray16(a->bytes) : Value::Uint32(a->v4);
}

GUID ConnectLayer(const char* ip) {
  return Address::Parse(ip)->v6 ? FWPM_LAYER_ALE_AUTH_CONNECT_V6 : FWPM_LAYER_ALE_AUTH_CONNECT_V4;
}

GUID AddFilter(HANDLE h, const GUID& layer, const GUID& sub, uint8_t weight, uint32_t action,
               std::vector<FilterCondition> conds) {
  Filter f;
  UuidCreate(&f.filterKey);
  f.layerKey = layer;
  f.subLayerKey = sub;
  f.weight = Value::Uint8(weight);
  f.action = action;
  f.filterCondition = std::move(conds);
  uint64_t id = 0;
  EXPECT_EQ(FwpmFilterAdd0(h, &f, nullptr, &id), ERROR_SUCCESS);
  return f.filterKey;
}

class Enforced : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    HANDLE h = Open();
    for (auto [key, w] : {std::pair{kSub1, uint16_t{0x100}}, std::pair{kSub2, uint16_t{0x200}}}) {
      SubLayer s;
      s.subLayerKey = key;
      s.weight = w;
      uint32_t rc = FwpmSubLayerAdd0(h, &s, nullptr);
      ASSERT_TRUE(rc == ERROR_SUCCESS || rc == FWP_E_ALREADY_EXISTS) << rc;
    }
    FwpmEngineClose0(h);
  }
  void TearDown() override {
    // Every filter a test leaves goes, so that the next one starts open.
    HANDLE h = Open();
    auto view = Snapshot();
    ASSERT_TRUE(view.ok());
    for (const auto& f : view->filters) FwpmFilterDeleteByKey0(h, &f.filterKey);
    FwpmEngineClose0(h);
  }
};

TEST_P(Enforced, ABlockStopsStreamsAndDatagramsAndAHigherPermitLetsThemThrough) {
  const char* ip = GetParam();
  ASSERT_TRUE(Connects(ip));
  ASSERT_TRUE(Arrives(ip));

  HANDLE h = Open();
  AddFilter(h, ConnectLayer(ip), kSub1, 1, FWP_ACTION_BLOCK,
            {{FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_EQUAL, RemoteOf(ip)}});
  EXPECT_FALSE(Connects(ip));
  EXPECT_FALSE(Arrives(ip));

  // Conditions on one field are alternatives: either port.
  AddFilter(h, ConnectLayer(ip), kSub1, 5, FWP_ACTION_PERMIT,
            {{FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_EQUAL, Value::Uint16(kTcpPort)},
             {FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_EQUAL, Value::Uint16(kUdpPort)}});
  EXPECT_TRUE(Connects(ip));
  EXPECT_TRUE(Arrives(ip));

  // A block in another sublayer wins over the permit, whatever its weight.
  GUID other = AddFilter(h, ConnectLayer(ip), kSub2, 0, FWP_ACTION_BLOCK, {});
  EXPECT_FALSE(Connects(ip));
  EXPECT_FALSE(Arrives(ip));
  ASSERT_EQ(FwpmFilterDeleteByKey0(h, &other), ERROR_SUCCESS);
  EXPECT_TRUE(Connects(ip));
  FwpmEngineClose0(h);
}

TEST_P(Enforced, AnApplicationPermitLetsOnlyThatProgramOut) {
  const char* ip = GetParam();
  HANDLE h = Open();
  AddFilter(h, ConnectLayer(ip), kSub1, 0, FWP_ACTION_BLOCK, {});
  auto self = AppIdFromPath("/proc/self/exe");
  ASSERT_TRUE(self.ok());
  AddFilter(h, ConnectLayer(ip), kSub1, 9, FWP_ACTION_PERMIT,
            {{FWPM_CONDITION_ALE_APP_ID, FWP_MATCH_EQUAL, Value::Blob(*self)}});
  FwpmEngineClose0(h);
  // Its sockets are its own whether or not they are pinned to the network card.
  for (bool bound : {false, true}) {
    EXPECT_TRUE(Connects(ip, bound)) << (bound ? "bound" : "unbound");
    EXPECT_TRUE(Arrives(ip, bound)) << (bound ? "bound" : "unbound");
  }
  // Another program, on the same machine and to the same place.
  std::string target = std::string(ip).find(':') == std::string::npos ? ip : "[" + std::string(ip) + "]";
  EXPECT_NE(Sh("timeout 5 bash -c 'echo > /dev/tcp/" + std::string(ip) + "/" + std::to_string(kTcpPort) +
               "' 2>/dev/null"),
            0);
}

// Whether a stream from B to A's address ip reaches a listener of this thread (in A).
bool Accepted(const char* ip) {
  socklen_t len;
  auto at = To(ip, kInPort, &len);
  int lfd = socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&at), len) != 0 || listen(lfd, 8) != 0) {
    close(lfd);
    return false;
  }
  bool connected = false;
  std::thread peer([&] {
    if (!EnterNetns(kB)) return;
    int fd = socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&at), len);
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t el = sizeof err;
    connected = poll(&p, 1, 2500) > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0;
    close(fd);
  });
  peer.join();
  close(lfd);
  return connected;
}

// A stream arriving is judged at the receive/accept layer, by the listener's side.
TEST_P(Enforced, AnArrivingStreamIsJudgedAtTheAcceptLayer) {
  const bool v6 = std::string(GetParam()).find(':') != std::string::npos;
  const char* here = v6 ? "fd97::1" : "10.97.0.1";
  const GUID layer = v6 ? FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6 : FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4;
  ASSERT_TRUE(Accepted(here));
  HANDLE h = Open();
  AddFilter(h, layer, kSub1, 1, FWP_ACTION_BLOCK,
            {{FWPM_CONDITION_IP_LOCAL_PORT, FWP_MATCH_EQUAL, Value::Uint16(kInPort)}});
  EXPECT_FALSE(Accepted(here));
  // The outbound layers do not judge it.
  AddFilter(h, ConnectLayer(GetParam()), kSub1, 9, FWP_ACTION_PERMIT, {});
  EXPECT_FALSE(Accepted(here));
  AddFilter(h, layer, kSub1, 5, FWP_ACTION_PERMIT,
            {{FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_EQUAL, RemoteOf(GetParam())}});
  EXPECT_TRUE(Accepted(here));
  FwpmEngineClose0(h);
}

// Set, as "dynamic" or "persistent" and the pipe's write end ("dynamic 5"), in the
// environment of this program run again to be the owner of the block below.
constexpr const char* kOwnerMode = "QV_FILTERD_TEST_OWNER";

// The case now running, run again alone as the block's owner, with what kOwnerMode says. A
// program of its own, since the owner calls the engine: forked from this process, whose
// peer's thread runs meanwhile, it could wait for good on a lock held at the fork. Its
// standard output (the test framework's) goes nowhere.
pid_t SpawnOwner(bool dynamic, int writeFd) {
  return qv::testing::SpawnThisCase(
      {std::string(kOwnerMode) + "=" + (dynamic ? "dynamic " : "persistent ") + std::to_string(writeFd)});
}

// A child process adds a block of everything and is killed: a dynamic block goes with
// it, a persistent one stays until it is deleted.
TEST_P(Enforced, ADynamicBlockGoesWithItsOwnerAPersistentOneStays) {
  const char* ip = GetParam();
  if (const char* mode = std::getenv(kOwnerMode)) {  // the owner's part (SpawnOwner)
    const std::string m = mode;
    const bool dynamic = m.rfind("dynamic ", 0) == 0;
    const int fd = std::atoi(m.substr(m.find(' ') + 1).c_str());
    HANDLE h = 0;
    Session s;
    s.flags = dynamic ? FWPM_SESSION_FLAG_DYNAMIC : 0;
    if (FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &s, &h) != ERROR_SUCCESS) _exit(1);
    Filter f;
    f.layerKey = ConnectLayer(ip);
    f.subLayerKey = kSub2;
    f.action = FWP_ACTION_BLOCK;
    uint64_t id;
    if (FwpmFilterAdd0(h, &f, nullptr, &id) != ERROR_SUCCESS) _exit(1);
    (void)!write(fd, "k", 1);
    for (;;) pause();
  }
  for (bool dynamic : {true, false}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = SpawnOwner(dynamic, fds[1]);
    close(fds[1]);
    if (pid <= 0) close(fds[0]);
    ASSERT_GT(pid, 0) << "cannot run the test program again";
    char c = 0;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    close(fds[0]);
    EXPECT_FALSE(Connects(ip)) << (dynamic ? "dynamic" : "persistent");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(Connects(ip), dynamic) << (dynamic ? "dynamic" : "persistent");
  }
}

INSTANTIATE_TEST_SUITE_P(Families, Enforced, ::testing::Values(kB4, kB6),
                         [](const auto& info) { return std::string(info.param) == kB4 ? "IPv4" : "IPv6"; });

pid_t g_daemon = -1;

bool StartDaemon() {
  int fds[2];
  if (pipe(fds) != 0) return false;
  // Spawned, not forked and exec'd: the peer's thread runs meanwhile. ip execs the daemon in
  // place, so g_daemon is the daemon.
  const char* argv[] = {"ip", "netns", "exec", kA.c_str(), QV_FILTERD, nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  if (posix_spawnp(&g_daemon, "ip", &fa, nullptr, const_cast<char* const*>(argv), environ) != 0) g_daemon = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (g_daemon <= 0) {
    close(fds[0]);
    return false;
  }
  char line[16] = {};
  pollfd p{fds[0], POLLIN, 0};
  bool ok =
      poll(&p, 1, 10000) > 0 && read(fds[0], line, sizeof line - 1) > 0 && std::string(line) == "ready\n";
  close(fds[0]);
  return ok;
}

void StopDaemon() {
  if (g_daemon <= 0) return;
  kill(g_daemon, SIGTERM);
  waitpid(g_daemon, nullptr, 0);
  g_daemon = -1;
}

// Last, since it stops the daemon: with no one to answer, nothing new gets out, even
// what the model permits; the hook is put back before anything is stored.
class EnforcedFailsClosed : public Enforced {};

TEST_P(EnforcedFailsClosed, WithoutTheDaemonNothingNewGetsOut) {
  ASSERT_TRUE(Connects(kB4));
  StopDaemon();
  EXPECT_FALSE(Arrives(kB4));
  EXPECT_FALSE(Arrives(kB6));
  ASSERT_FALSE(enforce::RemoveFilterHook());
  HANDLE h = Open();
  AddFilter(h, FWPM_LAYER_ALE_AUTH_CONNECT_V4, kSub1, 0, FWP_ACTION_PERMIT, {});
  FwpmEngineClose0(h);
  EXPECT_FALSE(Arrives(kB4));
  ASSERT_TRUE(StartDaemon());
  EXPECT_TRUE(Arrives(kB4));
}

INSTANTIATE_TEST_SUITE_P(Last, EnforcedFailsClosed, ::testing::Values(kB4));

}  // namespace
}  // namespace qv::platform::wfp

int main(int argc, char** argv) {
  using namespace qv::platform::wfp;
  ::testing::InitGoogleTest(&argc, argv);
  // Run again as a block's owner: it builds no rig but uses the first run's, its platform
  // root by the environment and namespace A by inheritance.
  if (std::getenv(kOwnerMode)) return RUN_ALL_TESTS();
  std::string why = CannotRun();
  if (!why.empty()) {
    return qv::testing::RigUnavailable(why);
  }
  g_root = std::filesystem::temp_directory_path() / ("qv-filterd-" + std::to_string(getpid()));
  std::filesystem::create_directories(g_root);
  setenv("QV_PLATFORM_ROOT", g_root.c_str(), 1);
  setenv("QV_PLATFORM_ENFORCE", "1", 1);
  const std::string a = "ip -n " + kA + " ", b = "ip -n " + kB + " ";
  int rc = 1;
  if (Sh("ip netns add " + kA + " && ip netns add " + kB + " && " + a +
         "link add Ethernet type veth peer name uplink netns " + kB + " && " + a + "link set lo up && " + b +
         "link set lo up && " + a + "link set Ethernet up && " + b + "link set uplink up && " + a +
         "addr add 10.97.0.1/24 dev Ethernet && " + b + "addr add 10.97.0.2/24 dev uplink && " + a +
         "addr add fd97::1/64 dev Ethernet nodad && " + b + "addr add fd97::2/64 dev uplink nodad") != 0) {
    std::printf("cannot make the namespaces\n");
  } else {
    g_peer = std::thread(Peer);
    if (!StartDaemon()) {
      std::printf("the filter daemon did not start\n");
    } else if (!EnterNetns(kA)) {
      std::printf("cannot enter %s\n", kA.c_str());
    } else {
      rc = RUN_ALL_TESTS();
      EnterNetns("");
    }
  }
  StopDaemon();
  g_stop = true;
  if (g_peer.joinable()) g_peer.join();
  Sh("ip netns del " + kA + " 2>/dev/null; ip netns del " + kB + " 2>/dev/null");
  std::filesystem::remove_all(g_root);
  return rc;
}
