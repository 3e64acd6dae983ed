/*
 * Compares the planned command lines with literal text, once for the smallest plan and once with
 * the scoped default and IPv6 steps added, checking the order of both lists.
 */
#include "core/supervisor/darwin_plan.h"

#include <gtest/gtest.h>

namespace qv::supervisor {
namespace {

// The blank interface drops the scoped default, which leaves three private prefixes, one server
// and two halves: six routes after the ifconfig line.
TEST(DarwinRoutePlan, DryRunWithoutInterfaceOrIPv6) {
  auto [apply, cleanup] =
      DarwinRoutePlan("utun9", "198.51.100.1/30", "192.168.1.1", "", {"203.0.113.5/32"}, {}, false);
  EXPECT_EQ(apply, (std::vector<std::string>{
                       "ifconfig utun9 inet 198.51.100.1 198.51.100.1 up",
                       "route -n add -net 10.0.0.0/8 192.168.1.1",
                       "route -n add -net 172.16.0.0/12 192.168.1.1",
                       "route -n add -net 192.168.0.0/16 192.168.1.1",
                       "route -n add -net 203.0.113.5/32 192.168.1.1",
                       "route -n add -net 0.0.0.0/1 -interface utun9",
                       "route -n add -net 128.0.0.0/1 -interface utun9",
                   }));
  // The last route added is the first one removed, and the first private prefix is the last.
  EXPECT_EQ(cleanup.front(), "route -n delete -net 128.0.0.0/1");
  EXPECT_EQ(cleanup.back(), "route -n delete -net 10.0.0.0/8");
}

TEST(DarwinRoutePlan, ScopedDefaultAndIPv6Block) {
  // The spaces around en0 check the trimming, and the address without a prefix length must pass
  // unchanged.
  auto [apply, cleanup] =
      DarwinRoutePlan("utun9", "198.51.100.1", "10.0.0.1", " en0 ", {}, {"1.2.3.0/24"}, true);
  EXPECT_EQ(apply[0], "ifconfig utun9 inet 198.51.100.1 198.51.100.1 up");
  EXPECT_EQ(apply[1], "route -n add -ifscope en0 default 10.0.0.1");
  EXPECT_EQ(apply[apply.size() - 2], "route -n add -inet6 -net ::/1 ::1 -reject");
  EXPECT_EQ(apply.back(), "route -n add -inet6 -net 8000::/1 ::1 -reject");
  EXPECT_EQ(cleanup[0], "route -n delete -inet6 -net 8000::/1");
  EXPECT_EQ(cleanup[1], "route -n delete -inet6 -net ::/1");
  EXPECT_EQ(cleanup.back(), "route -n delete -ifscope en0 default");
}

}  // namespace
}  // namespace qv::supervisor
