/*
 * Runs tables of literal text through the parsers and compares printed forms, classifications and
 * containment with the expected values written beside them. Valid inputs go through parse, print
 * and sometimes parse again, while rejected ones sit in separate lists. The helper A turns a
 * literal into an address for the later checks, so these lean on parsing that the first test
 * covers. Host:port splitting comes last and works on plain text, with no address parsing expected
 * of it.
 */
#include "base/netaddr.h"

#include <gtest/gtest.h>

namespace qv::base {
namespace {

// A literal that does not parse is recorded as a failure and yields the invalid address, so the
// calling test carries on instead of reading an empty optional.
IPAddr A(std::string_view s) {
  auto a = IPAddr::Parse(s);
  EXPECT_TRUE(a) << s;
  return a.value_or(IPAddr());
}

TEST(IPAddr, ParsesAndPrintsCanonicalText) {
  struct Case {
    const char* in;
    const char* out;
    int bits;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4", 32},
      {"0.0.0.0", "0.0.0.0", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"1::", "1::", 128},
      {"2001:db8::1", "2001:db8::1", 128},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 128},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},  // first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 128},  // a single zero field stays
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", 128},                 // the longest run wins
      {"FE80::ABCD", "fe80::abcd", 128},
      {"fe80::1%eth0", "fe80::1%eth0", 128},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 128},
      {"::ffff:0102:0304", "::ffff:1.2.3.4", 128},
      {"::1.2.3.4", "::102:304", 128},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 128},
  };
  for (const auto& c : cases) {
    auto a = IPAddr::Parse(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->String(), c.out);
    EXPECT_EQ(a->BitLen(), c.bits);
    // Both sides are optionals, so a printed form that no longer parses fails here too; equality
    // also covers the zone.
    EXPECT_EQ(IPAddr::Parse(a->String()), a) << c.in;
  }
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "256.1.1.1", "1.2.3.-4", "1.2.3.4%eth0", " 1.2.3.4",
                          "1.2.3.4:80", "::1%", "%eth0", ":::", "1:2:3:4:5:6:7:8:9", "1::2::3", "12345::", "::g",
                          "1:2:3:4:5:6:7::8", "1:2:3:4:5:6:7", ":1::", "1:", "::1.2.3", "1:2:3:4:5:6:7:1.2.3.4",
                          "localhost"})
    EXPECT_FALSE(IPAddr::Parse(bad)) << bad;
  EXPECT_EQ(IPAddr().String(), "invalid IP");
}

TEST(IPAddr, MappedAddressesStayDistinctUntilUnmapped) {
  IPAddr v4 = A("1.2.3.4"), mapped = A("::ffff:1.2.3.4");
  EXPECT_TRUE(v4.Is4());
  EXPECT_TRUE(mapped.Is6() && mapped.Is4In6());
  EXPECT_NE(v4, mapped);
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_EQ(v4.Unmap(), v4);
  EXPECT_EQ(v4.Bytes(), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(mapped.Bytes().size(), 16u);
  // The family follows from the byte count, so the 16 bytes of a mapped address come back as IPv6,
  // not as 1.2.3.4.
  EXPECT_EQ(IPAddr::FromBytes(mapped.Bytes()), mapped);
  EXPECT_EQ(IPAddr::FromBytes(v4.Bytes()), v4);
  EXPECT_FALSE(IPAddr::FromBytes(std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(IPAddr::FromV4(0x7f000001).String(), "127.0.0.1");
  EXPECT_EQ(A("10.0.0.1").V4(), 0x0a000001u);
  // Invalid < IPv4 < IPv6, then by value, then zone.
  EXPECT_LT(IPAddr(), A("255.255.255.255"));
  // Family is compared before value: the highest IPv4 address still sorts below the lowest IPv6
  // one.
  EXPECT_LT(A("255.255.255.255"), A("::"));
  EXPECT_LT(A("1.2.3.4"), A("1.2.3.5"));
  EXPECT_LT(A("fe80::1"), A("fe80::1%eth0"));
  EXPECT_EQ(A("fe80::1%eth0").Zone(), "eth0");
  EXPECT_EQ(v4.WithZone("x").Zone(), "");
  // The increment carries between bytes: 255 wraps to 0 and 3 becomes 4.
  EXPECT_EQ(A("1.2.3.255").Next(), A("1.2.4.0"));
  EXPECT_FALSE(A("255.255.255.255").Next().IsValid());
  EXPECT_FALSE(A("::").Prev().IsValid());
  // The borrow crosses a 16-bit field: 0x10000 - 1 is 0xffff. The result is a plain IPv6 address,
  // as ::ffff here is the last field and not the mapped prefix.
  EXPECT_EQ(A("::1:0").Prev(), A("::ffff"));
}

TEST(IPAddr, Classification) {
  enum { L = 1, P = 2, M = 4, LL = 8, U = 16, G = 32, LLM = 64 };
  struct Case {
    const char* in;
    int want;
  } cases[] = {
      {"127.0.0.1", L},        {"127.255.0.9", L},    {"10.1.2.3", P | G},     {"172.16.0.1", P | G},
      {"172.31.255.255", P | G}, {"172.32.0.1", G},   {"172.15.0.1", G},       {"192.168.1.1", P | G},
      {"192.169.0.1", G},      {"8.8.8.8", G},        {"224.0.0.1", M | LLM},  {"239.1.1.1", M},
      {"169.254.1.1", LL},     {"0.0.0.0", U},        {"255.255.255.255", 0},  {"::1", L},
      {"fc00::1", P | G},      {"fdff::1", P | G},    {"fe00::1", G},          {"fe80::1", LL},
      {"fe80::1%eth0", LL},    {"febf::1", LL},       {"ff02::1", M | LLM},    {"ff05::1", M},
      {"::", U},               {"2001:db8::1", G},    {"::ffff:10.0.0.1", P | G}, {"::ffff:127.0.0.1", L},
      {"::ffff:169.254.0.1", LL},
  };
  for (const auto& c : cases) {
    IPAddr a = A(c.in);
    int got = (a.IsLoopback() ? L : 0) | (a.IsPrivate() ? P : 0) | (a.IsMulticast() ? M : 0) |
              (a.IsLinkLocalUnicast() ? LL : 0) | (a.IsUnspecified() ? U : 0) | (a.IsGlobalUnicast() ? G : 0) |
              (a.IsLinkLocalMulticast() ? LLM : 0);
    EXPECT_EQ(got, c.want) << c.in;
  }
  // Tested apart from the table because the mask has no bit for this property.
  EXPECT_TRUE(A("ff01::1").IsInterfaceLocalMulticast());
  // The invalid address holds sixteen zero bytes just like "::", yet must not count as
  // unspecified: the kind decides, not the bytes.
  IPAddr none;
  EXPECT_FALSE(none.IsGlobalUnicast() || none.IsLoopback() || none.IsPrivate() || none.IsUnspecified());
}

TEST(IPPrefix, ParseMaskContainOverlap) {
  auto p = IPPrefix::Parse("10.1.2.3/8");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->String(), "10.1.2.3/8");
  EXPECT_EQ(p->Masked().String(), "10.0.0.0/8");
  EXPECT_EQ(p->Bits(), 8);
  // Bit 33 is the top bit of the third field, so masking turns ffff into 8000.
  EXPECT_EQ(IPPrefix::Parse("2001:db8:ffff::/33")->Masked().String(), "2001:db8:8000::/33");
  // A mapped address counts its length over 128 bits: 104 is 96 for the prefix plus 8, which keeps
  // only the first IPv4 byte.
  EXPECT_EQ(IPPrefix::Parse("::ffff:1.2.3.4/104")->Masked().String(), "::ffff:1.0.0.0/104");
  EXPECT_TRUE(IPPrefix::Parse("1.2.3.4/32")->IsSingleIP());
  for (const char* bad : {"1.2.3.4", "1.2.3.4/33", "1.2.3.4/08", "1.2.3.4/-1", "1.2.3.4/+8", "1.2.3.4/", "::/129",
                          "fe80::1%eth0/64", "x/8", "1.2.3.4/1000"})
    EXPECT_FALSE(IPPrefix::Parse(bad)) << bad;
  EXPECT_EQ(IPPrefix().String(), "invalid Prefix");

  struct Case {
    const char* prefix;
    const char* addr;
    bool want;
  } cases[] = {
      {"10.0.0.0/8", "10.255.255.255", true},  {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false}, {"10.9.9.9/8", "10.0.0.1", true},
      {"0.0.0.0/0", "8.8.8.8", true},           {"0.0.0.0/0", "::1", false},
      {"fc00::/7", "fd00::1", true},            {"fc00::/7", "fe00::1", false},
      {"fe80::/10", "fe80::1%eth0", false},     {"::/0", "1.2.3.4", false},
      {"::ffff:0.0.0.0/96", "::ffff:1.2.3.4", true}, {"1.2.3.4/32", "1.2.3.4", true},
      {"172.16.0.0/12", "172.31.0.1", true},    {"172.16.0.0/12", "172.32.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IPPrefix::Parse(c.prefix)->Contains(A(c.addr)), c.want) << c.prefix << " " << c.addr;

  // Dereferences without a check, so it is only for literals that parse.
  auto P = [](const char* s) { return *IPPrefix::Parse(s); };
  EXPECT_TRUE(P("10.0.0.0/8").Overlaps(P("10.1.0.0/16")));
  // The same pair swapped, since overlap must not depend on which side is the longer prefix.
  EXPECT_TRUE(P("10.1.0.0/16").Overlaps(P("10.0.0.0/8")));
  EXPECT_FALSE(P("10.0.0.0/8").Overlaps(P("11.0.0.0/8")));
  // Both lengths are zero, so no bits could differ; the family alone keeps them apart.
  EXPECT_FALSE(P("0.0.0.0/0").Overlaps(P("::/0")));
  EXPECT_TRUE(P("0.0.0.0/0").Overlaps(P("1.2.3.4/32")));
  // The constructor drops the zone that Parse would reject, and without that the prefix would be
  // invalid and print so.
  EXPECT_EQ(IPPrefix(A("fe80::1%eth0"), 64).String(), "fe80::1/64");
}

TEST(AddrPort, TextForms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"1.2.3.4:80", "1.2.3.4:80"}, {"[::1]:53", "[::1]:53"}, {"[fe80::1%eth0]:8080", "[fe80::1%eth0]:8080"},
               {"[::ffff:1.2.3.4]:1", "[::ffff:1.2.3.4]:1"}, {"0.0.0.0:65535", "0.0.0.0:65535"}};
  for (const auto& c : cases) {
    auto ap = AddrPort::Parse(c.in);
    ASSERT_TRUE(ap) << c.in;
    EXPECT_EQ(ap->String(), c.out);
  }
  // "::1:53" is refused because it reads as a bare IPv6 address with no port; brackets around IPv4
  // are refused as well. Unlike SplitHostPort, this parser wants a numeric port up to 65535 and a
  // literal address.
  for (const char* bad : {"::1:53", "[1.2.3.4]:80", "1.2.3.4:65536", "1.2.3.4:", ":80", "1.2.3.4", "[::1]53",
                          "1.2.3.4:x", "host:80"})
    EXPECT_FALSE(AddrPort::Parse(bad)) << bad;
  EXPECT_EQ(AddrPort{}.String(), "invalid AddrPort");
  EXPECT_EQ((AddrPort{A("::1"), 443}).String(), "[::1]:443");
}

// The split strips the brackets and the join restores them, while the zone stays part of the host.
// An empty host or port is accepted as long as the colon is there.
TEST(HostPort, SplitAndJoin) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  } ok[] = {{"localhost:http", "localhost", "http"}, {"[::1]:80", "::1", "80"},
            {"[fe80::1%lo0]:80", "fe80::1%lo0", "80"}, {":80", "", "80"},
            {"host:", "host", ""},                    {"[::1]:", "::1", ""},
            {"1.2.3.4:53", "1.2.3.4", "53"},          {"\xe4\xb8\xad.cn:1", "\xe4\xb8\xad.cn", "1"}};
  for (const auto& c : ok) {
    auto r = SplitHostPort(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
  struct Bad {
    const char* in;
    const char* why;
  } bad[] = {{"golang.org", "missing port in address"},      {"127.0.0.1", "missing port in address"},
             {"[::1]", "missing port in address"},           {"[fe80::1%lo0]", "missing port in address"},
             {"::1:80", "too many colons in address"},       {"[::1]:80:90", "too many colons in address"},
             {"[::1]x:80", "missing port in address"},       {"[foo:bar", "missing ']' in address"},
             {"[foo]:[bar]baz", "unexpected '[' in address"}, {"foo[bar]:baz", "unexpected '[' in address"},
             {"foo]bar:baz", "unexpected ']' in address"},   {"[foo]bar]:baz", "missing port in address"}};
  // Where several faults meet, the table fixes which one is reported: in "[foo]bar]:baz" the text
  // after the first ']' is not a colon, so the missing port wins over the stray bracket.
  for (const auto& c : bad) {
    auto r = SplitHostPort(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    // Compares the whole message, so the input must be quoted back unchanged.
    EXPECT_EQ(r.error().Message(), std::string("address ") + c.in + ": " + c.why);
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("fe80::1%lo0", "80"), "[fe80::1%lo0]:80");
  EXPECT_EQ(JoinHostPort("example.com", "443"), "example.com:443");
  // An empty host has no colon and so gets no brackets; ":80" splits back into the same pair.
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
}

}  // namespace
}  // namespace qv::base
