/*
 * Checks that membership is exact: adding an address twice changes nothing, and neither its
 * IPv4-mapped form nor a neighbouring address matches.
 */
#include "outbound/splitdns/splitdns.h"

#include <gtest/gtest.h>

namespace qv::splitdns {
namespace {

TEST(Set, ExactAddresses) {
  Set s;
  auto v4 = *base::IPAddr::Parse("203.0.113.9");
  EXPECT_FALSE(s.Contains(v4));
  s.Add(v4);
  s.Add(v4);
  EXPECT_TRUE(s.Contains(v4));
  EXPECT_FALSE(s.Contains(*base::IPAddr::Parse("::ffff:203.0.113.9")));
  EXPECT_FALSE(s.Contains(*base::IPAddr::Parse("203.0.113.10")));
}

}  // namespace
}  // namespace qv::splitdns
