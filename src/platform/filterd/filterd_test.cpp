// What the daemon reads of a queued packet: addresses, protocol and ports, past IPv6
// extension headers; nothing from what is not a whole header.
#include "platform/filterd/filterd.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::platform::filterd {
namespace {

std::vector<uint8_t> V4(uint8_t proto, bool laterFragment = false) {
  std::vector<uint8_t> p(28, 0);
  p[0] = 0x45;
  p[6] = laterFragment ? 0x00 : 0x40;
  p[7] = laterFragment ? 0x10 : 0x00;
  p[9] = proto;
  p[12] = 10, p[13] = 0, p[14] = 0, p[15] = 1;
  p[16] = 203, p[17] = 0, p[18] = 113, p[19] = 7;
  p[20] = 0xc0, p[21] = 0x01, p[22] = 0x00, p[23] = 0x35;  // 49153 -> 53
  return p;
}

std::vector<uint8_t> V6(std::vector<uint8_t> ext, uint8_t first, uint8_t proto) {
  std::vector<uint8_t> p(40, 0);
  p[0] = 0x60;
  p[6] = first;
  p[8] = 0xfd, p[23] = 1;
  p[24] = 0x20, p[25] = 0x01, p[26] = 0x0d, p[27] = 0xb8, p[39] = 7;
  if (!ext.empty()) ext[0] = proto;
  p.insert(p.end(), ext.begin(), ext.end());
  for (uint8_t b : {0x01, 0xbb, 0x1f, 0x90}) p.push_back(b);  // 443 -> 8080
  return p;
}

TEST(ParsePacket, ReadsTheFieldsTheEvaluationNeeds) {
  auto udp = ParsePacket(V4(17));
  ASSERT_TRUE(udp);
  EXPECT_FALSE(udp->V6);
  EXPECT_EQ(udp->Src.v4, 0x0a000001u);
  EXPECT_EQ(udp->Dst.v4, 0xcb007107u);
  EXPECT_EQ(udp->Protocol, 17);
  EXPECT_EQ(udp->SrcPort, 49153);
  EXPECT_EQ(udp->DstPort, 53);

  // A later fragment has no ports; ICMP has none either.
  auto frag = ParsePacket(V4(17, true));
  ASSERT_TRUE(frag);
  EXPECT_EQ(frag->DstPort, 0);
  EXPECT_EQ(ParsePacket(V4(1))->DstPort, 0);

  // Hop-by-hop options, then TCP.
  auto tcp = ParsePacket(V6(std::vector<uint8_t>(8, 0), 0, 6));
  ASSERT_TRUE(tcp);
  EXPECT_TRUE(tcp->V6);
  EXPECT_EQ(tcp->Protocol, 6);
  EXPECT_EQ(tcp->SrcPort, 443);
  EXPECT_EQ(tcp->DstPort, 8080);
  EXPECT_EQ(tcp->Dst.bytes[0], 0x20);
  EXPECT_EQ(tcp->Dst.bytes[15], 7);
  EXPECT_EQ(ParsePacket(V6({}, 17, 17))->DstPort, 8080);
}

TEST(ParsePacket, RefusesWhatIsNotAWholeHeader) {
  auto v4 = V4(6);
  auto v6 = V6(std::vector<uint8_t>(8, 0), 0, 6);
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      std::vector<uint8_t>(v4.begin(), v4.begin() + 19),
      std::vector<uint8_t>(v6.begin(), v6.begin() + 39),
      std::vector<uint8_t>(v6.begin(), v6.begin() + 44),                // the extension header cut short
      {0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // version 5
      {0x44, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // header length below 20
  };
  for (size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(ParsePacket(bad[i])) << i;
}

}  // namespace
}  // namespace qv::platform::filterd
