#include "outbound/fakeip/fakeip.h"

#include <gtest/gtest.h>

namespace qv::fakeip {
namespace {

base::IPAddr IP(std::string_view s) {
  return *base::IPAddr::Parse(s);
}

std::shared_ptr<Pool> MustNew(std::string_view cidr) {
  auto p = New(cidr);
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return *p;
}

TEST(Pool, FirstAddressesAndRepeat) {
  auto p = MustNew("198.18.0.0/15");
  EXPECT_EQ(p->Alloc("a.example").String(), "198.18.0.1");
  EXPECT_EQ(p->Alloc("b.example").String(), "198.18.0.2");
  EXPECT_EQ(p->Alloc("a.example").String(), "198.18.0.1");
  EXPECT_EQ(p->Alloc("A.example").String(), "198.18.0.3");  // names are used as given
  EXPECT_EQ(p->Domain(IP("198.18.0.2")).value_or(""), "b.example");
  EXPECT_FALSE(p->Domain(IP("198.18.0.9")).has_value());
  EXPECT_TRUE(p->Contains(IP("198.19.255.255")));
  EXPECT_FALSE(p->Contains(IP("198.20.0.0")));
  // The IPv4-mapped IPv6 form is not a member, though it embeds an address that is.
  EXPECT_FALSE(p->Contains(IP("::ffff:198.18.0.1")));
}

TEST(Pool, WrapsAroundAtTheEndOfTheRange) {
  auto p = MustNew("198.18.0.0/15");
  base::IPAddr last;
  for (int i = 0; i < 131071; i++) last = p->Alloc("n" + std::to_string(i));
  EXPECT_EQ(last.String(), "198.19.255.255");
  EXPECT_EQ(p->Alloc("fresh").String(), "198.18.0.1");
  EXPECT_EQ(p->Domain(IP("198.18.0.1")).value_or(""), "fresh");
  // The name that lost its address gets the next one when asked again.
  EXPECT_EQ(p->Alloc("n0").String(), "198.18.0.2");
  EXPECT_EQ(p->Domain(IP("198.18.0.2")).value_or(""), "n0");
}

TEST(Pool, HostBitsInThePrefix) {
  auto p = MustNew("198.18.5.7/15");
  EXPECT_EQ(p->Alloc("first").String(), "198.18.5.8");
  // The offset is 5 * 256 + 8 = 1288, which leaves 131072 - 1288 = 129784 addresses: "first" holds
  // one and the loop takes the other 129783.
  const int n = 131072 - (5 * 256 + 8);  // 198.18.5.8 .. 198.19.255.255
  for (int i = 1; i < n; i++) p->Alloc("n" + std::to_string(i));
  EXPECT_EQ(p->Alloc("wrapped").String(), "198.18.5.8");
  EXPECT_FALSE(p->Domain(IP("198.18.5.8")).value() == "first");
}

TEST(Pool, TwoAddressPrefix) {
  auto p = MustNew("10.0.0.0/31");
  EXPECT_EQ(p->Alloc("a").String(), "10.0.0.1");
  EXPECT_EQ(p->Alloc("b").String(), "10.0.0.1");
  EXPECT_EQ(p->Domain(IP("10.0.0.1")).value_or(""), "b");
  EXPECT_EQ(p->Alloc("a").String(), "10.0.0.1");
  EXPECT_EQ(p->Domain(IP("10.0.0.1")).value_or(""), "a");
}

TEST(Pool, IPv6) {
  auto p = MustNew("fd00:18::/120");
  EXPECT_EQ(p->Alloc("a").String(), "fd00:18::1");
  for (int i = 2; i <= 255; i++) p->Alloc("n" + std::to_string(i));
  EXPECT_EQ(p->Domain(IP("fd00:18::ff")).value_or(""), "n255");
  EXPECT_EQ(p->Alloc("wrapped").String(), "fd00:18::1");
}

TEST(Pool, BadPrefixes) {
  // The last three are well-formed, but the address after the given one falls outside their range.
  for (std::string_view bad :
       {"nope", "198.18.0.0", "198.18.0.0/33", "10.0.0.1/32", "::1/128", "255.255.255.255/8"}) {
    auto p = New(bad);
    ASSERT_FALSE(p.ok()) << bad;
    EXPECT_EQ(p.error().Message().rfind("fakeip cidr: ", 0), 0u) << p.error().Message();
  }
}

}  // namespace
}  // namespace qv::fakeip
