/*
 * Checks that a mapped and a plain IPv4 address match in either direction, and that an unset store
 * matches nothing.
 */
#include "core/supervisor/dialer_deps.h"

#include <gtest/gtest.h>

#include <thread>

namespace qv::supervisor {
namespace {

TEST(BypassStore, MappedFormsCompareAsIPv4) {
  bypassStore s;
  EXPECT_FALSE(s.isServer(*base::IPAddr::Parse("192.0.2.1")));
  s.Set({*base::IPAddr::Parse("::ffff:192.0.2.1"), *base::IPAddr::Parse("2001:db8::5")});
  EXPECT_TRUE(s.isServer(*base::IPAddr::Parse("192.0.2.1")));
  EXPECT_TRUE(s.isServer(*base::IPAddr::Parse("::ffff:192.0.2.1")));
  EXPECT_TRUE(s.isServer(*base::IPAddr::Parse("2001:db8::5")));
  EXPECT_FALSE(s.isServer(*base::IPAddr::Parse("192.0.2.2")));
  // Set replaces the list instead of adding to it, so an empty one forgets the earlier servers.
  s.Set({});
  EXPECT_FALSE(s.isServer(*base::IPAddr::Parse("192.0.2.1")));
}

}  // namespace
}  // namespace qv::supervisor
