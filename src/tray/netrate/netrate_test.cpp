#include "tray/netrate/netrate.h"

#include <gtest/gtest.h>

namespace {

using namespace qv::netrate;
using namespace std::chrono_literals;

TEST(NetRate, PhysicalAdapters) {
  std::vector<NicRow> rows = {
      {1, 6, true, true, false, "Intel(R) Ethernet Connection", 100, 200},
      {2, 71, true, true, false, "Wi-Fi 6 AX201", 1, 2},
      {3, 243, true, true, false, "Mobile Broadband", 1, 2},
      {4, 244, true, true, false, "LTE Modem", 1, 2},
      {5, 53, true, true, false, "Some adapter", 1, 2},                          // not a physical type
      {6, 6, false, true, false, "Realtek PCIe GbE", 1, 2},                      // down
      {7, 6, true, false, false, "Realtek PCIe GbE", 1, 2},                      // not hardware
      {8, 6, true, true, true, "Realtek PCIe GbE-WFP Native MAC Filter", 1, 2},  // a filter
      {9, 6, true, true, false, "Hyper-V Virtual Ethernet Adapter", 1, 2},
      {10, 6, true, true, false, "Wintun Userspace Tunnel", 1, 2},
      {11, 6, true, true, false, "WireGuard Tunnel", 1, 2},
      {12, 6, true, true, false, "TAP-Windows Adapter V9", 1, 2},
      {13, 6, true, true, false, "Tailscale", 1, 2},
      {14, 6, true, true, false, "ZeroTier One", 1, 2},
      {15, 6, true, true, false, "Cisco AnyConnect VPN", 1, 2},
      {16, 6, true, true, false, "Npcap Loopback Adapter", 1, 2},
      {17, 6, true, true, false, "Teredo Tunneling Pseudo-Interface", 1, 2},
  };
  Sample s = PhysicalNICs(rows);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[1].In, 100u);
  EXPECT_EQ(s[1].Out, 200u);
  for (uint64_t l : {2, 3, 4}) EXPECT_TRUE(s.count(l)) << l;
  // only a tunnel and a virtual switch port: nothing physical, never a rate
  EXPECT_TRUE(PhysicalNICs({rows[9], rows[8]}).empty());
}

TEST(NetRate, Observations) {
  auto t0 = RateMeter::Clock::now();
  RateMeter m;
  EXPECT_FALSE(m.Rate(t0));
  m.Observe(Sample{{1, {1000, 500}}, {2, {0, 0}}}, t0);
  EXPECT_FALSE(m.Rate(t0));  // one sample gives no rate
  m.Observe(Sample{{1, {5000, 1500}}, {2, {1000, 1000}}}, t0 + 2s);
  auto r = m.Rate(t0 + 2s);
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->Up, (1000 + 1000) / 2.0);    // sent bytes
  EXPECT_DOUBLE_EQ(r->Down, (4000 + 1000) / 2.0);  // received bytes
  // an adapter whose counters restart is left out of that interval, an adapter that is new too
  m.Observe(Sample{{1, {10, 10}}, {2, {3000, 2000}}, {3, {9, 9}}}, t0 + 4s);
  r = m.Rate(t0 + 4s);
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->Up, 500);
  EXPECT_DOUBLE_EQ(r->Down, 1000);
  // and counted again from the next
  m.Observe(Sample{{1, {1010, 2010}}, {2, {3000, 2000}}}, t0 + 6s);
  r = m.Rate(t0 + 6s);
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->Up, 1000);
  EXPECT_DOUBLE_EQ(r->Down, 500);
  // a rate goes stale 10 s after the last sample
  EXPECT_TRUE(m.Rate(t0 + 16s));
  EXPECT_FALSE(m.Rate(t0 + 16s + 1ms));
  // a late tick (0.4 s) or a gap above 10 s gives nothing; 10 s exactly still counts
  m.Observe(Sample{{1, {2010, 2010}}}, t0 + 6400ms);
  EXPECT_FALSE(m.Rate(t0 + 6400ms));
  m.Observe(Sample{{1, {3010, 2010}}}, t0 + 16400ms + 1ms);
  EXPECT_FALSE(m.Rate(t0 + 16400ms + 1ms));
  m.Observe(Sample{{1, {4010, 2010}}}, t0 + 26400ms + 1ms);
  ASSERT_TRUE(m.Rate(t0 + 26400ms + 1ms));
  EXPECT_DOUBLE_EQ(m.Rate(t0 + 26400ms + 1ms)->Down, 100);
  // a failed read clears the sample: a rate again only from the second good one after it
  m.Observe(std::nullopt, t0 + 28s);
  EXPECT_FALSE(m.Rate(t0 + 28s));
  m.Observe(Sample{{1, {5000, 5000}}}, t0 + 30s);
  EXPECT_FALSE(m.Rate(t0 + 30s));
  m.Observe(Sample{{1, {7000, 5000}}}, t0 + 32s);
  ASSERT_TRUE(m.Rate(t0 + 32s));
  // an empty sample gives nothing either
  m.Observe(Sample{}, t0 + 34s);
  EXPECT_FALSE(m.Rate(t0 + 34s));
}

}  // namespace
