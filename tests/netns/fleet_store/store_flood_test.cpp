// Anyone on a server can connect to its loopback blob store. `qv server sync-store` runs in a
// namespace of its own (V, its /var/lib/qv a temporary folder) with 512 descriptors, and
// another user there keeps more connections than that of each shape: a header trickled a
// byte every 2 s, a body trickled likewise, 200 pipelined GETs of a 256 KB blob whose answers
// are never read, or read slowly. A legitimate caller's list is answered beside each, within a
// second in the plain build, and always because room was made for it, not by a deadline.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/netns.h"
#include "support/slow_peers.h"

namespace {

using namespace std::chrono_literals;
using namespace qv::nstest;
using Clock = std::chrono::steady_clock;

constexpr int kPort = 51781;
// More than its descriptors, and few enough that the kernel's buffers for what the store sends
// them stay far from the machine's TCP memory limits.
constexpr int kMoreThanItsDescriptors = 600;
const std::string kHost = "127.0.0.1:51781";
// Each answer comes within a second: what a user sees, in the plain build. Under the sanitizers
// every one of the hundreds of threads the held connections keep turning over runs several
// times slower, and on a busy machine the queue ahead of the caller takes seconds to go through;
// there a caller is only held to being answered, in its own longer limit. In both, what let it
// in must be the making of room and not a deadline: it is answered before the flood finds any
// connection ended that was open as long as the store's shortest deadline for its shape.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kCallerLimit = 30s;
constexpr bool kTimed = false;
#else
constexpr auto kCallerLimit = 10s;
constexpr bool kTimed = true;
#endif
constexpr auto kInTime = 1s;
// The store's deadlines: 10 s for a request's header from its accept, 30 s for its body after
// the header and for each answer's send.
constexpr std::chrono::milliseconds kHeaderDeadline = 10s, kRequestDeadline = 30s;
const std::string kBlob = "0123abcd" + std::string(24, 'e');

std::string g_v, g_tmp;

struct World : WorldBase {
  Program store;

  bool Up() {
    std::string why;
    if (!AddNamespaces({g_v}, &why)) {
      error = "SKIPPED: network namespaces unavailable: " + why;
      return false;
    }
    if (Sh("ip -n " + g_v + " link set lo up") != 0) return fail("the loopback did not come up");
    std::filesystem::create_directories(g_tmp + "/varlibqv");
    std::string cmd = "mount -t tmpfs tmpfs /var/lib && mkdir /var/lib/qv && mount --bind " + g_tmp +
                      "/varlibqv /var/lib/qv && exec prlimit --nofile=512:512 -- " + QV_EXE +
                      " server sync-store";
    if (!store.Start({"/usr/sbin/ip", "netns", "exec", g_v, "/bin/sh", "-c", cmd}, g_tmp + "/store.log"))
      return fail("the store could not be started");
    if (!store.WaitForOutput("qv sync store listening on 127.0.0.1:51781", 20s))
      return fail("the store did not start:\n" + store.Output());
    return true;
  }
  void Down() {
    store.Stop();
    DeleteNamespaces({g_v});
  }
} g_world;

// Runs f in V, where the store's loopback is.
template <class F>
void InV(F f) {
  InNs(g_v, f).join();
}

struct PortQueues {
  size_t waiting = 0;  // connections in the listen queue
  size_t unsent = 0;   // bytes the port's connections hold to send, or unacknowledged
};

// Read in the calling thread's namespace.
PortQueues QueuesOf(int port) {
  std::ifstream f("/proc/thread-self/net/tcp");
  std::string line;
  char local[64];
  unsigned state = 0;
  unsigned long tx = 0, rx = 0;
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", port);
  PortQueues q;
  while (std::getline(f, line)) {
    if (std::sscanf(line.c_str(), "%*d: %63s %*s %x %lx:%lx", local, &state, &tx, &rx) != 4 ||
        !std::string(local).ends_with(want))
      continue;
    // A listener's receive queue is its count of connections waiting to be accepted.
    if (state == 0x0A)
      q.waiting = rx;
    else
      q.unsent += tx;
  }
  return q;
}

size_t QueueOf(int port) {
  return QueuesOf(port).waiting;
}

// Waits until at least n wait in the port's listen queue; what waits then.
size_t WaitForQueue(int port, size_t n, Clock::duration limit) {
  size_t got = 0;
  for (auto end = Clock::now() + limit; (got = QueueOf(port)) < n && Clock::now() < end;)
    std::this_thread::sleep_for(50ms);
  return got;
}

int Ask(const std::string& request, std::string* body = nullptr) {
  int status = 0;
  InV([&] { status = qv::testing::ExchangeOnce(kPort, request, body, 10s); });
  return status;
}

TEST(SyncStoreFlood, ACallerIsAnsweredBesideMoreHeldConnectionsThanItsDescriptors) {
  using S = qv::testing::SlowShape;
  const std::string blob(262144, 'b');
  ASSERT_EQ(Ask("PUT /v1/blob/" + kBlob + " HTTP/1.1\r\nHost: " + kHost + "\r\nContent-Length: " +
                std::to_string(blob.size()) + "\r\nConnection: close\r\n\r\n" + blob),
            204);
  const std::string get = "GET /v1/blob/" + kBlob + " HTTP/1.1\r\nHost: " + kHost + "\r\n\r\n";
  const std::vector<S> shapes = {
      {S::kTrickle, "slow header",
       "GET /v1/list?prefix=0123abcd HTTP/1.1\r\nHost: " + kHost + "\r\nX-Slow: "},
      {S::kTrickle, "slow body",
       "PUT /v1/blob/" + std::string(32, 'f') + " HTTP/1.1\r\nHost: " + kHost +
           "\r\nContent-Length: 1000\r\n\r\n"},
      {S::kNeverRead, "answers never read", qv::testing::Pipelined(get, 200)},
      {S::kReadSlowly, "answers read 1 MB every 3 s", qv::testing::Pipelined(get, 200)},
  };
  // A trickled header meets the header's deadline; the others send whole headers at once.
  const std::chrono::milliseconds deadlineAfter[] = {kHeaderDeadline, kRequestDeadline, kRequestDeadline,
                                                     kRequestDeadline};
  const std::string list =
      "GET /v1/list?prefix=0123abcd HTTP/1.1\r\nHost: " + kHost + "\r\nConnection: close\r\n\r\n";
  for (size_t k = 0; k < shapes.size(); ++k) {
    const S& shape = shapes[k];
    SCOPED_TRACE(shape.name);
    int inTime = 0;
    Clock::duration longest{};
    std::vector<int> statuses;
    std::vector<Clock::duration> took;
    std::vector<Clock::time_point> answered;
    Clock::time_point firstDeadlineEnd;
    bool running = false;
    size_t waiting = 0, unsent = 0;
    InV([&] {
      // A small receive buffer holds the store's answers back as surely as a large one, and
      // keeps the kernel's memory for a thousand such connections small.
      qv::testing::SlowPeers slow(kPort, {shape},
                                  {.each = kMoreThanItsDescriptors,
                                   .trickleEvery = 2s,
                                   .receiveBuffer = 65536,
                                   .deadlineAfter = {deadlineAfter[k]}});
      // Every place is theirs, and more of theirs wait behind.
      waiting = WaitForQueue(kPort, kMoreThanItsDescriptors / 4, 60s);
      running = slow.Running();
      for (int i = 0; i < 8; ++i) {
        auto start = Clock::now();
        std::string body;
        statuses.push_back(qv::testing::ExchangeOnce(kPort, list, &body, kCallerLimit));
        answered.push_back(Clock::now());
        took.push_back(answered.back() - start);
        unsent = std::max(unsent, QueuesOf(kPort).unsent);
        std::this_thread::sleep_for(250ms);
      }
      firstDeadlineEnd = slow.FirstEndAtADeadline();
    });
    ASSERT_TRUE(running);
    ASSERT_GE(waiting, size_t(kMoreThanItsDescriptors / 4)) << "the flood did not fill the store's places";
    // What the flood makes the machine hold for it is bounded by the store's send buffers.
    EXPECT_LT(unsent, size_t(kMoreThanItsDescriptors) * 256 * 1024) << "bytes queued to the flood";
    for (size_t i = 0; i < statuses.size(); ++i) {
      EXPECT_EQ(statuses[i], 200) << "#" << i;
      EXPECT_LT(answered[i], firstDeadlineEnd) << "#" << i << " may have been let in by a deadline";
      if (kTimed) EXPECT_LT(took[i], kInTime) << "#" << i;
      inTime += statuses[i] == 200 && took[i] < 1s;
      longest = std::max(longest, took[i]);
    }
    std::printf(
        "%d of %s: %d of 8 answered within 1 s, the longest in %lld ms; %zu waited to be accepted, at "
        "most %zu KB queued to them\n",
        kMoreThanItsDescriptors, shape.name.c_str(), inTime,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()),
        waiting, unsent / 1024);
    ASSERT_EQ(g_world.store.Wait(0ms), -1) << g_world.store.Output();
  }
  // Once they are gone the store is as it was: the blob is whole.
  std::string body;
  EXPECT_EQ(
      Ask("GET /v1/blob/" + kBlob + " HTTP/1.1\r\nHost: " + kHost + "\r\nConnection: close\r\n\r\n", &body),
      200);
  EXPECT_EQ(body, blob);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string why = CannotRunWith(false, {"/usr/sbin/ip", "/usr/bin/prlimit"});
  if (why.empty() && (g_tmp = MakeTempDir("qv-storeflood")).empty()) why = "no temporary directory";
  if (!why.empty()) return qv::testing::RigUnavailable(why);
  g_v = "qvsf-v-" + std::to_string(getpid());
  return RunInWorld(g_world, g_tmp);
}
