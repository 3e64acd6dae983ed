#include "outbound/tun/link.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace qv::tun {
namespace {

std::vector<std::vector<uint8_t>> Drain(LinkEndpoint& ep, size_t want) {
  std::vector<std::vector<uint8_t>> got;
  for (int i = 0; i < 1000 && got.size() < want; ++i) {
    ep.DrainInbound([&](std::span<const uint8_t> p) { got.emplace_back(p.begin(), p.end()); }, 64);
    if (got.size() < want) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return got;
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return fd >= 0 && poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(Link, PassesPacketsOfEitherVersionWithTheirOwnLength) {
  auto pipe = platform::wintun::NewPipe("qv0", 1500);
  std::shared_ptr<platform::wintun::Device> dev = std::move(pipe.Device);
  auto [ep, close] = NewWGEndpoint(dev, 1500);
  ep->Attach([] {});
  EXPECT_FALSE(Readable(ep->InboundWaitFd()));
  pipe.Host->Send(std::vector<uint8_t>{0x45, 1, 2, 3});
  EXPECT_TRUE(Readable(ep->InboundWaitFd())) << "a waiting packet shows on the wait descriptor";
  pipe.Host->SendEmptyRead();                         // ends a drain, not the link
  pipe.Host->Send(std::vector<uint8_t>{0x50, 9, 9});  // neither version 4 nor 6
  pipe.Host->Send(std::vector<uint8_t>(1500, 0x60));
  auto got = Drain(*ep, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::vector<uint8_t>{0x45, 1, 2, 3}));
  EXPECT_EQ(got[1].size(), 1500u);
  EXPECT_EQ(ep->DroppedInbound(), 1u);
  EXPECT_FALSE(Readable(ep->InboundWaitFd())) << "nothing waits once all is drained";
  close();
  EXPECT_EQ(ep->InboundWaitFd(), -1);
  EXPECT_EQ(ep->DrainInbound([](std::span<const uint8_t>) {}, 64), 0u);
}

TEST(Link, ARefusedWriteLosesOnlyThatPacketAndCloseWaitsForThePump) {
  auto pipe = platform::wintun::NewPipe("qv0", 1500);
  std::shared_ptr<platform::wintun::Device> dev = std::move(pipe.Device);
  auto [ep, close] = NewWGEndpoint(dev, 1500);
  ep->Attach([] {});
  pipe.Host->FailWrites(1);
  auto put = [&](uint8_t tag) {
    return ep->WriteOutbound(3, [tag](uint8_t* d) {
      d[0] = 0x45;
      d[1] = tag;
      d[2] = 0;
    });
  };
  EXPECT_TRUE(put(1));
  auto lost = pipe.Host->Receive(std::chrono::milliseconds(200));
  EXPECT_FALSE(lost);
  EXPECT_TRUE(put(2));
  auto got = pipe.Host->Receive(std::chrono::milliseconds(2000));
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
  std::shared_ptr<platform::wintun::Device> dev = std::move(pipe.Device);
  auto ep = std::make_shared<LinkEndpoint>(dev, 1500);  // pumps not started: nothing drains
  size_t ok = 0;
  for (size_t i = 0; i < kOutboundQueue + 10; ++i)
    ok += ep->WriteOutbound(20, [](uint8_t* d) { d[0] = 0x45; });
  EXPECT_EQ(ok, kOutboundQueue);
  EXPECT_EQ(ep->DroppedOutbound(), 10u);
  ep->Close();
}

// An IPv4 TCP segment from 10.0.0.1:port to 10.0.0.2:80 with the given flags and payload size.
std::vector<uint8_t> Segment(uint16_t port, uint32_t ack, uint8_t flags = 0x10, size_t payload = 0) {
  std::vector<uint8_t> p(40 + payload, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[9] = 6;
  uint8_t addrs[8] = {10, 0, 0, 1, 10, 0, 0, 2};
  std::memcpy(&p[12], addrs, 8);
  p[20] = static_cast<uint8_t>(port >> 8);
  p[21] = static_cast<uint8_t>(port);
  p[23] = 80;
  p[24 + 3] = 7;  // seq 7
  for (int i = 0; i < 4; ++i) p[28 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
  p[32] = 5 << 4;
  p[33] = flags;
  return p;
}

uint32_t AckOf(const std::vector<uint8_t>& p) {
  return static_cast<uint32_t>(p[28]) << 24 | p[29] << 16 | p[30] << 8 | p[31];
}

TEST(Link, ABatchFoldsEachConnectionsAdvancingPureAcksButKeepsDuplicatesAndData) {
  auto pipe = platform::wintun::NewPipe("qv0", 1500);
  std::shared_ptr<platform::wintun::Device> dev = std::move(pipe.Device);
  auto [ep, close] = NewWGEndpoint(dev, 1500);
  ep->Attach([] {});
  auto put = [&](const std::vector<uint8_t>& p) {
    return ep->WriteOutbound(p.size(), [&p](uint8_t* d) { std::memcpy(d, p.data(), p.size()); });
  };
  ep->BeginOutboundBatch();
  put(Segment(1000, 100));
  put(Segment(1000, 200));              // takes the first one's place
  put(Segment(2000, 50));               // another connection
  put(Segment(1000, 200));              // a duplicate: kept
  put(Segment(1000, 300));              // takes the duplicate's place
  put(Segment(1000, 300, 0x18, 1));     // data is never folded
  put(Segment(1000, 400, 0x11));        // nor a FIN
  EXPECT_EQ(pipe.Host->Pending(), 0u);  // held back until the batch ends
  ep->FlushOutbound();
  std::vector<std::vector<uint8_t>> got;
  for (int i = 0; i < 5; ++i)
    if (auto p = pipe.Host->Receive(std::chrono::milliseconds(5000))) got.push_back(*p);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_FALSE(pipe.Host->Receive(std::chrono::milliseconds(100)));  // and nothing more
  EXPECT_EQ(AckOf(got[0]), 200u);
  EXPECT_EQ(got[1][21], 2000 & 0xff);
  EXPECT_EQ(AckOf(got[2]), 300u);
  EXPECT_EQ(got[3].size(), 41u);
  EXPECT_EQ(got[4][33], 0x11);
  EXPECT_EQ(ep->CoalescedOutbound(), 2u);

  // Outside a batch every packet goes out as it comes.
  put(Segment(1000, 500));
  put(Segment(1000, 600));
  EXPECT_TRUE(pipe.Host->Receive(std::chrono::milliseconds(5000)));
  EXPECT_TRUE(pipe.Host->Receive(std::chrono::milliseconds(5000)));
  EXPECT_EQ(ep->CoalescedOutbound(), 2u);
  close();
}

// Segments above the MTU queue in slots of their own, so that a burst of them holds back only
// more segments, and the device gets each whole with its MSS (the in-memory one cuts it).
TEST(Link, SegmentsAboveTheMtuQueueApartAndReachTheDeviceWithTheirMss) {
  auto pipe = platform::wintun::NewPipe("qv0", 1500);
  std::shared_ptr<platform::wintun::Device> dev = std::move(pipe.Device);
  auto ep = std::make_shared<LinkEndpoint>(dev, 1500);  // no pump yet: nothing drains
  auto big = Segment(1000, 1, 0x10, 1460 * 3);
  auto copyBig = [&big](uint8_t* d) { std::memcpy(d, big.data(), big.size()); };
  for (size_t i = 0; i < kSegmentQueue; ++i)
    ASSERT_EQ(ep->TryWriteOutbound(big.size(), copyBig, 1460), LinkEndpoint::Put::kQueued) << i;
  EXPECT_EQ(ep->TryWriteOutbound(big.size(), copyBig, 1460), LinkEndpoint::Put::kFull);
  EXPECT_FALSE(ep->WaitOutboundSpace(std::chrono::milliseconds(1), big.size()));
  EXPECT_TRUE(ep->WaitOutboundSpace(std::chrono::milliseconds(1)));  // room for packets of the MTU
  EXPECT_EQ(ep->TryWriteOutbound(40, [](uint8_t* d) { std::memcpy(d, Segment(2000, 5).data(), 40); }),
            LinkEndpoint::Put::kQueued);
  EXPECT_EQ(ep->TryWriteOutbound(big.size(), copyBig), LinkEndpoint::Put::kDropped);  // no MSS given
  EXPECT_EQ(ep->TryWriteOutbound(kMaxSegment + 1, copyBig, 1460), LinkEndpoint::Put::kDropped);
  EXPECT_EQ(ep->DroppedOutbound(), 2u);

  ep->Attach([] {});
  EXPECT_TRUE(ep->WaitOutboundSpace(std::chrono::milliseconds(5000), big.size()));
  size_t pieces = 0, small = 0;
  while (auto p = pipe.Host->Receive(
             std::chrono::milliseconds(pieces + small < kSegmentQueue * 3 + 1 ? 5000 : 100))) {
    if (p->size() == 40) {
      small++;
      continue;
    }
    EXPECT_EQ(p->size(), 1500u);
    pieces++;
  }
  EXPECT_EQ(pieces, kSegmentQueue * 3);
  EXPECT_EQ(small, 1u);
  ep->Close();
}

// Once idle, the segment slots give their memory back and are as good as before when next used:
// every byte the device gets is the segment's own, not what the slot held or a zeroed page.
TEST(Link, SegmentSlotsGiveTheirMemoryBackAndCarryWholeSegmentsAfterwards) {
  auto pipe = platform::wintun::NewPipe("qv0", 1500);
  std::shared_ptr<platform::wintun::Device> dev = std::move(pipe.Device);
  auto ep = std::make_shared<LinkEndpoint>(dev, 1500);  // no pump yet: every slot fills
  EXPECT_EQ(ep->ReleaseSegmentBuffers(), 0u);           // none made yet
  std::vector<uint8_t> big;
  auto queue = [&](uint8_t fill, size_t segments) {
    big = Segment(1000, 1, 0x10, 1460 * 4);
    for (size_t i = 40; i < big.size(); ++i) big[i] = static_cast<uint8_t>(fill + i);
    auto copy = [&big](uint8_t* d) { std::memcpy(d, big.data(), big.size()); };
    for (size_t n = 0; n < segments; ++n) {
      ASSERT_TRUE(ep->WaitOutboundSpace(std::chrono::milliseconds(5000), big.size()));
      ASSERT_EQ(ep->TryWriteOutbound(big.size(), copy, 1460), LinkEndpoint::Put::kQueued);
    }
  };
  auto check = [&](size_t segments) {
    for (size_t n = 0; n < segments * 4; ++n) {
      auto p = pipe.Host->Receive(std::chrono::milliseconds(5000));
      ASSERT_TRUE(p) << "piece " << n;
      ASSERT_EQ(p->size(), 1500u);
      size_t at = 40 + (n % 4) * 1460;
      ASSERT_EQ(std::memcmp(p->data() + 40, big.data() + at, 1460), 0) << "piece " << n;
    }
  };
  queue(1, kSegmentQueue);
  ep->Attach([] {});
  check(kSegmentQueue);
  EXPECT_EQ(ep->LargeSegments(), kSegmentQueue);
  // Each slot gives back all its whole pages once the pump has let it go (a little after the
  // device has taken its pieces).
  const size_t all = kSegmentQueue * (kMaxSegment / 4096 - 1) * 4096;
  size_t given = 0;
  for (int i = 0; i < 500 && (given = ep->ReleaseSegmentBuffers()) < all; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(given, all);
  queue(7, kSegmentQueue);
  check(kSegmentQueue);
  EXPECT_EQ(ep->LargeSegments(), 2 * kSegmentQueue);
  ep->Close();
}

}  // namespace
}  // namespace qv::tun
