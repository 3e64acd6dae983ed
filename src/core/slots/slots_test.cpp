#include "core/slots/slots.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "core/slots/slots_testing.h"
#include "outbound/netconn/run_sync.h"
#include "support/testpeers.h"

namespace qv::slots {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(TransportSwap, OpenConnectionSurvivesNewOnesMoveAndFailuresLeaveNothing) {
  testing::transportRig rig;
  auto swapper = rig.mainSwapper();
  ASSERT_FALSE(swapper->PublishCurrent());
  EXPECT_EQ(swapper->CurrentLink(), rig.linkA);

  // A connection through the first transport, held open across the swap.
  auto held = rig.dialEcho();
  ASSERT_TRUE(held.ok()) << held.error().Message();
  EXPECT_EQ(rig.roundTrip(**held, "before"), "before");

  auto first = rig.live->Current();
  ASSERT_FALSE(swapper->SwapTo(rig.linkB));
  EXPECT_EQ(swapper->CurrentLink(), rig.linkB);
  EXPECT_NE(rig.live->Current(), first);
  EXPECT_TRUE(fs::exists(rig.dir + "/sing-box-hy2.swap-1.json"));
  EXPECT_EQ(rig.auxTargets, (std::vector<std::string>{rig.live->Current()->HTTPAddr()}));

  // The old child keeps serving the held connection; new ones work on the new child.
  EXPECT_EQ(swapper->Draining(), 1u);
  EXPECT_EQ(rig.roundTrip(**held, "during"), "during");
  {
    auto fresh = rig.dialEcho();
    ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
    EXPECT_EQ(rig.roundTrip(**fresh, "new"), "new");
  }
  // Once the held connection ends the old child goes with its file.
  held->reset();
  for (int i = 0;
       i < 300 && (swapper->Draining() > 0 || fs::exists(rig.dir + "/sing-box-hy2.active-main.json")); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(swapper->Draining(), 0u);
  EXPECT_FALSE(fs::exists(rig.dir + "/sing-box-hy2.active-main.json"));
  EXPECT_EQ(rig.children("active-main"), 0);
  {
    auto after = rig.dialEcho();
    ASSERT_TRUE(after.ok()) << after.error().Message();
    EXPECT_EQ(rig.roundTrip(**after, "after"), "after");
  }

  // A candidate that never becomes healthy: the timeout, and nothing of it behind.
  auto serving = rig.live->Current();
  auto err = swapper->SwapTo(rig.deadLink);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("timed out"), std::string::npos) << err.Message();
  EXPECT_EQ(swapper->CurrentLink(), rig.linkB);
  EXPECT_EQ(rig.live->Current(), serving);
  EXPECT_FALSE(fs::exists(rig.dir + "/sing-box-hy2.swap-2.json"));
  EXPECT_EQ(rig.children("swap-2"), 0);
  EXPECT_EQ(rig.deadPorts.size(), 1u);  // its port was held, so nothing else could answer on it
  EXPECT_EQ(rig.auxTargets.size(), 1u);
  {
    auto still = rig.dialEcho();
    ASSERT_TRUE(still.ok()) << still.error().Message();
    EXPECT_EQ(rig.roundTrip(**still, "still"), "still");
  }

  // A candidate without the auxiliary proxy's private listener is refused the same way.
  err = swapper->SwapTo(rig.noHTTPLink);
  EXPECT_TRUE(base::Is(err, ErrNoPrivateAuxiliary)) << err.Message();
  EXPECT_EQ(rig.children("swap-3"), 0);
  EXPECT_FALSE(fs::exists(rig.dir + "/sing-box-hy2.swap-3.json"));
  EXPECT_EQ(rig.live->Current(), serving);

  // After the teardown nothing is built any more.
  LiveTransportSet set(rig.generation, swapper, nullptr);
  EXPECT_EQ(set.SlotNames(), (std::vector<std::string>{"main"}));
  set.Stop();
  set.Stop();
  EXPECT_EQ(rig.children("swap-1"), 0);
  EXPECT_FALSE(fs::exists(rig.dir + "/sing-box-hy2.swap-1.json"));
  int builds = rig.builds.load();
  err = swapper->SwapTo(rig.linkA);
  EXPECT_TRUE(base::Is(err, ErrGenerationStopped));
  EXPECT_EQ(err.Message(), "transport generation stopped");
  EXPECT_EQ(rig.builds.load(), builds);
}

TEST(TransportSwap, ConcurrentSwapsRunOneAfterTheOtherAndTheUDPSlotPublishesUDP) {
  testing::transportRig rig;
  auto swapper = rig.mainSwapper();
  const std::string firstSocks = rig.live->Current()->SocksAddr();
  std::vector<base::Error> errs(2);
  std::thread a([&] { errs[0] = swapper->SwapTo(rig.linkA); });
  std::thread b([&] { errs[1] = swapper->SwapTo(rig.linkA); });
  a.join();
  b.join();
  EXPECT_FALSE(errs[0]) << errs[0].Message();
  EXPECT_FALSE(errs[1]) << errs[1].Message();
  EXPECT_EQ(swapper->Sequence(), 2);
  // The same link again is a fresh child on a port of its own.
  EXPECT_EQ(swapper->CurrentLink(), rig.linkA);
  EXPECT_NE(rig.live->Current()->SocksAddr(), firstSocks);
  // Builds never overlapped, and the names are swap-1 then swap-2.
  EXPECT_EQ(rig.slotNames(), (std::vector<std::string>{"active-main", "swap-1", "swap-2"}));
  EXPECT_EQ(rig.maxConcurrentBuilds.load(), 1);
  EXPECT_EQ(rig.children("swap-1"), 0);

  // The UDP slot: no private listener asked for, the UDP probe interval, the UDP transport set.
  auto udp = rig.udpSwapper();
  route::Meta m;
  m.IP = *base::IPAddr::Parse("203.0.113.9");
  m.Port = 443;
  m.UDP = true;
  EXPECT_EQ(rig.d->Explain(m).UDPTransportHealth, dialer::TunnelHealth::Unknown);
  ASSERT_FALSE(udp->SwapTo(rig.linkB));
  EXPECT_FALSE(rig.wantedPrivate.back());
  EXPECT_EQ(rig.udpLive->Current()->ProbeInterval(), base::Duration::zero());
  EXPECT_EQ(rig.d->Explain(m).UDPTransportHealth, dialer::TunnelHealth::Healthy);
  LiveTransportSet set(rig.generation, swapper, udp);
  EXPECT_EQ(set.SlotNames(), (std::vector<std::string>{"main", "udp"}));
  set.Stop();
  EXPECT_TRUE(base::Is(udp->SwapTo(rig.linkA), ErrGenerationStopped));
}

}  // namespace
}  // namespace qv::slots
