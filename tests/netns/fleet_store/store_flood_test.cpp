// Anyone on a server can connect to its loopback blob store. `qv server sync-store` runs in a
// namespace of its own (V, its /var/lib/qv a temporary folder) with 512 descriptors, and
// another user there keeps more connections than that of each shape: a header trickled a
// byte every 2 s, a body trickled likewise, 200 pipelined GETs of a 256 KB blob whose answers
// are never read, or read slowly. A legitimate caller's list is answered within a second
// beside each.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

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
// Each answer comes within a second. Under the sanitizers every one of the hundreds of threads
// the held connections keep turning over runs several times slower, and on a busy machine the
// queue ahead of the caller can take several seconds to go through. A caller that got in only
// once a held connection was dropped would wait out the store's 10 s header deadline, at least
// 7 s after the first ask here (the flood has held every place for 3 s by then), or its 30 s
// one: six seconds still tells the two apart.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kInTime = 6s;
#else
constexpr auto kInTime = 1s;
#endif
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
  const S shapes[] = {
      {S::kTrickle, "slow header",
       "GET /v1/list?prefix=0123abcd HTTP/1.1\r\nHost: " + kHost + "\r\nX-Slow: "},
      {S::kTrickle, "slow body",
       "PUT /v1/blob/" + std::string(32, 'f') + " HTTP/1.1\r\nHost: " + kHost +
           "\r\nContent-Length: 1000\r\n\r\n"},
      {S::kNeverRead, "answers never read", qv::testing::Pipelined(get, 200)},
      {S::kReadSlowly, "answers read 1 MB every 3 s", qv::testing::Pipelined(get, 200)},
  };
  const std::string list =
      "GET /v1/list?prefix=0123abcd HTTP/1.1\r\nHost: " + kHost + "\r\nConnection: close\r\n\r\n";
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    int inTime = 0;
    Clock::duration longest{};
    std::vector<int> statuses;
    std::vector<Clock::duration> took;
    bool running = false;
    InV([&] {
      // A small receive buffer holds the store's answers back as surely as a large one, and
      // keeps the kernel's memory for a thousand such connections small.
      qv::testing::SlowPeers slow(
          kPort, {shape}, {.each = kMoreThanItsDescriptors, .trickleEvery = 2s, .receiveBuffer = 65536});
      std::this_thread::sleep_for(3s);  // every place is theirs by now, and more wait behind
      running = slow.Running();
      for (int i = 0; i < 8; ++i) {
        auto start = Clock::now();
        std::string body;
        statuses.push_back(qv::testing::ExchangeOnce(kPort, list, &body, 10s));
        took.push_back(Clock::now() - start);
        std::this_thread::sleep_for(250ms);
      }
    });
    ASSERT_TRUE(running);
    for (size_t i = 0; i < statuses.size(); ++i) {
      EXPECT_EQ(statuses[i], 200) << "#" << i;
      EXPECT_LT(took[i], kInTime) << "#" << i;
      inTime += statuses[i] == 200 && took[i] < 1s;
      longest = std::max(longest, took[i]);
    }
    std::printf(
        "%d of %s: %d of 8 answered within 1 s, the longest in %lld ms\n", kMoreThanItsDescriptors,
        shape.name.c_str(), inTime,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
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
