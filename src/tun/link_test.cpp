#include "tun/link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qv::tun {
namespace {

std::vector<std::vector<uint8_t>> Drain(LinkEndpoint& ep, size_t want) {
  std::vector<std::vector<uint8_t>> got;
  for (int i = 0; i < 200 && got.size() < want; ++i) {
    ep.DrainInbound([&](std::span<const uint8_t> p) { got.emplace_back(p.begin(), p.end()); }, 64);
    if (got.size() < want) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return got;
}

TEST(Link, PassesPacketsOfEitherVersionWithTheirOwnLength) {
  auto pipe = platform::wintun::NewPipe("qv0", 1500);
  std::shared_ptr<platform::wintun::Device> dev = std::move(pipe.device);
  auto [ep, close] = NewWGEndpoint(dev, 1500);
  std::atomic<int> wakes{0};
  ep->Attach([&] { wakes++; });
  pipe.host->Send(std::vector<uint8_t>{0x45, 1, 2, 3});
  pipe.host->SendEmptyRead();  // does not end the pump
  pipe.host->Send(std::vector<uint8_t>{0x50, 9, 9});  // neither version 4 nor 6
  pipe.host->Send(std::vector<uint8_t>(1500, 0x60));
  auto got = Drain(*ep, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::vector<uint8_t>{0x45, 1, 2, 3}));
  EXPECT_EQ(got[1].size(), 1500u);
  EXPECT_GE(wakes.load(), 1);
  EXPECT_EQ(ep->DroppedInbound(), 1u);
  close();
}

TEST(Link, ARefusedWriteLosesOnlyThatPacketAndCloseWaitsForThePump) {
  auto pipe = platform::wintun::NewPipe("qv0", 1500);
  std::shared_ptr<platform::wintun::Device> dev = std::move(pipe.device);
  auto [ep, close] = NewWGEndpoint(dev, 1500);
  ep->Attach([] {});
  pipe.host->FailWrites(1);
  auto put = [&](uint8_t tag) {
    return ep->WriteOutbound(3, [tag](uint8_t* d) {
      d[0] = 0x45;
      d[1] = tag;
      d[2] = 0;
    });
  };
  EXPECT_TRUE(put(1));
  auto lost = pipe.host->Receive(std::chrono::milliseconds(200));
  EXPECT_FALSE(lost);
  EXPECT_TRUE(put(2));
  auto got = pipe.host->Receive(std::chrono::milliseconds(2000));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[1], 2);
  EXPECT_EQ(got->size(), 3u);
  EXPECT_FALSE(ep->WriteOutbound(1501, [](uint8_t*) {}));  // larger than the MTU
  close();
  EXPECT_FALSE(put(3));  // closed
  close();               // twice is harmless
}

TEST(Link, AFullOutboundQueueDropsAfterABoundedWait) {
  // With no pump draining it the queue fills; each further packet waits 5 ms, then is dropped.
  auto pipe = platform::wintun::NewPipe("qv0", 1500);
  std::shared_ptr<platform::wintun::Device> dev = std::move(pipe.device);
  auto ep = std::make_shared<LinkEndpoint>(dev, 1500);  // pumps not started: nothing drains
  size_t ok = 0;
  for (size_t i = 0; i < kOutboundQueue + 10; ++i) ok += ep->WriteOutbound(20, [](uint8_t* d) { d[0] = 0x45; });
  EXPECT_EQ(ok, kOutboundQueue);
  EXPECT_EQ(ep->DroppedOutbound(), 10u);
  ep->Close();
}

}  // namespace
}  // namespace qv::tun
