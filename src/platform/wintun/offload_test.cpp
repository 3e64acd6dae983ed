#include "platform/wintun/offload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/wintun/wintun.h"

namespace qv::platform::wintun::offload {
namespace {

// The plain RFC 1071 sum, big-endian words, as a reference.
uint32_t RefSum(const uint8_t* p, size_t n, uint32_t s = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) s += (p[i] << 8) | p[i + 1];
  if (n & 1) s += p[n - 1] << 8;
  return s;
}
uint16_t Fold(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}
uint16_t L16(const uint8_t* b) {
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}
uint32_t L32(const uint8_t* b) {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

// Whether the transport checksum of an IPv4 or IPv6 packet verifies.
bool TransportSumValid(const std::vector<uint8_t>& p) {
  bool v6 = p[0] >> 4 == 6;
  size_t ip = v6 ? 40 : (p[0] & 15) * 4;
  size_t len = p.size() - ip;
  uint32_t s = v6 ? RefSum(p.data() + 8, 32) : RefSum(p.data() + 12, 8);
  s += v6 ? p[6] : p[9];
  s += static_cast<uint32_t>(len);
  return Fold(RefSum(p.data() + ip, len, s)) == 0xffff;
}

// A TCP segment of payload bytes (a counting pattern) with a 12-byte option block.
std::vector<uint8_t> Segment(bool v6, size_t payload, uint8_t flags) {
  size_t ip = v6 ? 40 : 24;  // IPv4 with one option word, to show headers are kept whole
  size_t tcp = 32;
  std::vector<uint8_t> p(ip + tcp + payload, 0);
  if (v6) {
    p[0] = 0x60;
    p[4] = static_cast<uint8_t>((tcp + payload) >> 8);
    p[5] = static_cast<uint8_t>(tcp + payload);
    p[6] = 6;
    p[7] = 64;
    p[8] = 0xfd;
    p[23] = 1;
    p[24] = 0xfd;
    p[39] = 2;
  } else {
    p[0] = 0x46;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[4] = 0x12;
    p[5] = 0x34;
    p[6] = 0x40;  // don't fragment
    p[8] = 64;
    p[9] = 6;
    std::memcpy(p.data() + 12, "\x0a\x00\x00\x01\x0a\x00\x00\x02", 8);
    p[20] = 1;  // no-op options
    p[21] = 1;
    p[22] = 1;
    p[23] = 1;
  }
  uint8_t* t = p.data() + ip;
  t[0] = 0x9c;
  t[1] = 0x40;
  t[3] = 80;
  std::memcpy(t + 4, "\xff\xff\xff\x00", 4);  // the sequence number wraps inside the segment
  std::memcpy(t + 8, "\x00\x00\x10\x00", 4);
  t[12] = static_cast<uint8_t>((tcp / 4) << 4);
  t[13] = flags;
  t[14] = 0xff;
  for (size_t i = 20; i < tcp; ++i) t[i] = 1;
  for (size_t i = 0; i < payload; ++i) p[ip + tcp + i] = static_cast<uint8_t>(i * 7 + 3);
  return p;
}

TEST(Offload, SplitsLargeSegmentsIntoWholePackets) {
  constexpr uint8_t kAll = 0x80 | 0x10 | 0x08 | 0x01;  // CWR ACK PSH FIN
  struct Case {
    bool v6;
    size_t payload, mss, pieces;
  } cases[] = {
      {false, 4000, 1400, 3},  // a short last piece
      {false, 2800, 1400, 2},  // an exact multiple
      {true, 65000 - 72, 1428, 46},
      {false, 0, 1400, 1},  // headers alone (a bare FIN)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.v6) + "/" + std::to_string(c.payload));
    auto big = Segment(c.v6, c.payload, kAll);
    size_t ip = c.v6 ? 40 : 24, hdr = ip + 32;
    Splitter s;
    ASSERT_TRUE(s.Load(big, c.mss));
    std::vector<uint8_t> joined;
    size_t pieces = 0;
    std::vector<uint8_t> buf(1500);
    while (size_t n = s.Next(buf)) {
      std::vector<uint8_t> p(buf.begin(), buf.begin() + n);
      size_t off = pieces * c.mss;
      bool last = off + c.mss >= c.payload;
      EXPECT_EQ(n, hdr + std::min(c.mss, c.payload - off));
      EXPECT_TRUE(std::equal(p.begin() + 20, p.begin() + ip, big.begin() + 20));  // options kept
      const uint8_t* t = p.data() + ip;
      EXPECT_EQ(L32(t + 4), 0xffffff00u + static_cast<uint32_t>(off));
      EXPECT_EQ(t[13], last ? (pieces == 0 ? kAll : kAll & ~0x80) : (pieces == 0 ? 0x90 : 0x10));
      if (c.v6) {
        EXPECT_EQ(L16(p.data() + 4), n - 40);
      } else {
        EXPECT_EQ(L16(p.data() + 2), n);
        EXPECT_EQ(L16(p.data() + 4), 0x1234 + pieces);
        EXPECT_EQ(Fold(RefSum(p.data(), ip)), 0xffff) << "IPv4 header checksum";
      }
      EXPECT_TRUE(TransportSumValid(p)) << "piece " << pieces;
      joined.insert(joined.end(), p.begin() + hdr, p.end());
      pieces++;
    }
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), big.begin() + hdr, big.end()));
    EXPECT_EQ(joined.size(), c.payload);
    EXPECT_TRUE(s.Done());
  }
}

TEST(Offload, RefusesWhatItCannotCut) {
  auto udp = Segment(false, 100, 0x10);
  udp[9] = 17;
  auto frag = Segment(false, 3000, 0x10);
  frag[6] = 0x20;  // more fragments
  auto ext = Segment(true, 3000, 0x10);
  ext[6] = 0;  // a hop-by-hop header first
  auto shortHdr = Segment(false, 0, 0x10);
  shortHdr.resize(30);
  struct Case {
    const char* name;
    std::vector<uint8_t> p;
    size_t mss;
  } cases[] = {{"udp", udp, 1400},
               {"fragment", frag, 1400},
               {"extension header", ext, 1400},
               {"cut short", shortHdr, 1400},
               {"no mss", Segment(false, 3000, 0x10), 0}};
  for (auto& c : cases) {
    Splitter s;
    EXPECT_FALSE(s.Load(c.p, c.mss)) << c.name;
    std::vector<uint8_t> buf(1500);
    EXPECT_EQ(s.Next(buf), 0u) << c.name;
  }
  // A destination too small for the next piece ends the segment instead of writing past it.
  auto big = Segment(false, 3000, 0x10);
  Splitter s;
  ASSERT_TRUE(s.Load(big, 1400));
  std::vector<uint8_t> small(100);
  EXPECT_EQ(s.Next(small), 0u);
  EXPECT_TRUE(s.Done());
}

TEST(Offload, CompletesPartialChecksums) {
  // As the host leaves it: the pseudo-header's sum in the field, the rest to the device.
  for (size_t payload : {0, 1, 333, 1400}) {
    auto p = Segment(false, payload, 0x18);
    size_t ip = 24;
    uint32_t ph = RefSum(p.data() + 12, 8) + 6 + static_cast<uint32_t>(p.size() - ip);
    uint16_t f = Fold(ph);
    p[ip + 16] = static_cast<uint8_t>(f >> 8);
    p[ip + 17] = static_cast<uint8_t>(f);
    uint16_t field;
    std::memcpy(&field, p.data() + ip + 16, 2);
    EXPECT_EQ(PseudoHeaderSum(p, ip, false), field) << "as the host leaves it, in memory order";
    ASSERT_TRUE(CompleteChecksum(p, ip, 16));
    EXPECT_TRUE(TransportSumValid(p)) << payload;
  }
  for (size_t payload : {0, 5000}) {
    auto p = Segment(true, payload, 0x10);
    uint16_t f = PseudoHeaderSum(p, 40, true);
    std::memcpy(p.data() + 40 + 16, &f, 2);
    ASSERT_TRUE(CompleteChecksum(p, 40, 16));
    EXPECT_TRUE(TransportSumValid(p)) << "IPv6 " << payload;
  }
  std::vector<uint8_t> p(40);
  EXPECT_FALSE(CompleteChecksum(p, 40, 0));
  EXPECT_FALSE(CompleteChecksum(p, 30, 9));
}

// A device that cannot pass a segment whole (the in-memory one) cuts it at its MSS, or
// lower where the headers leave less room under the MTU, and refuses what it cannot cut.
TEST(Offload, ADeviceWritesSegmentsAsThePacketsTheyStandFor) {
  auto pipe = NewPipe("qv0", 1500);
  constexpr size_t kOff = 4;
  auto withRoom = [](std::vector<uint8_t> p) {
    p.insert(p.begin(), kOff, 0xee);
    return p;
  };
  auto small = withRoom(Segment(false, 100, 0x18));
  auto v4 = withRoom(Segment(false, 4000, 0x18));  // 56 bytes of headers: pieces of 1444
  auto v6 = withRoom(Segment(true, 3000, 0x18));   // cut at its own MSS of 1000
  std::vector<std::span<const uint8_t>> bufs = {small, v4, v6};
  std::vector<uint16_t> segs = {0, 1460, 1000};
  auto n = pipe.Device->WriteSegments(bufs, segs, kOff);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, 3);
  struct Want {
    size_t hdr, payload;
  };
  std::vector<Want> want = {{56, 100},  {56, 1444}, {56, 1444}, {56, 1112},
                            {72, 1000}, {72, 1000}, {72, 1000}};
  std::vector<uint8_t> v4Payload, v6Payload;
  for (size_t i = 0; i < want.size(); ++i) {
    auto p = pipe.Host->Receive(std::chrono::milliseconds(1000));
    ASSERT_TRUE(p) << "packet " << i;
    EXPECT_EQ(p->size(), want[i].hdr + want[i].payload) << "packet " << i;
    EXPECT_LE(p->size(), 1500u);
    if (i > 0) {
      EXPECT_TRUE(TransportSumValid(*p)) << "packet " << i;
    }
    auto& into = i >= 4 ? v6Payload : v4Payload;
    if (i > 0) into.insert(into.end(), p->begin() + static_cast<ptrdiff_t>(want[i].hdr), p->end());
  }
  EXPECT_TRUE(std::equal(v4Payload.begin(), v4Payload.end(), v4.begin() + kOff + 56, v4.end()));
  EXPECT_TRUE(std::equal(v6Payload.begin(), v6Payload.end(), v6.begin() + kOff + 72, v6.end()));
  EXPECT_EQ(pipe.Host->Pending(), 0u);

  // Above the MTU without an MSS, or not TCP: refused, nothing written.
  auto udp = withRoom(Segment(false, 3000, 0x10));
  udp[kOff + 9] = 17;
  for (auto [p, seg] : {std::pair<std::vector<uint8_t>*, uint16_t>{&v4, 0}, {&udp, 1400}}) {
    std::vector<std::span<const uint8_t>> one = {*p};
    std::vector<uint16_t> s1 = {seg};
    EXPECT_FALSE(pipe.Device->WriteSegments(one, s1, kOff).ok());
  }
  // Taken up to the one refused.
  std::vector<std::span<const uint8_t>> two = {small, udp};
  std::vector<uint16_t> s2 = {0, 1400};
  auto m = pipe.Device->WriteSegments(two, s2, kOff);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, 1);
  EXPECT_EQ(pipe.Host->Pending(), 1u);
}

}  // namespace
}  // namespace qv::platform::wintun::offload
