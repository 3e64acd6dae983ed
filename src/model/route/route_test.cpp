/*
 * Tests the domain, address and egress matchers one by one, then the Router's order of decision
 * over all of them together. Small builders turn literal text into addresses and shared sets, and
 * SampleRouter fills a router with lists that overlap on purpose, so that the answer shows which
 * list was asked first. Where the real lookup is an optimised one, its answers are compared with a
 * plain walk or scan written in the test. Sets and routers are built afresh inside each test, so
 * the tests can run in any order.
 */
#include "model/route/route.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <unordered_map>

namespace qv::route {
namespace {

// Text that does not parse records a failure naming it and yields the zero address, so the test
// carries on. ASSERT cannot be used here, since its early return needs a void function.
base::IPAddr IP(const char* s) {
  auto a = base::IPAddr::Parse(s);
  EXPECT_TRUE(a) << s;
  return a.value_or(base::IPAddr());
}

std::shared_ptr<const DomainSet> Domains(std::vector<std::string> p) {
  return std::make_shared<const DomainSet>(NewDomainSet(p));
}

// NewCIDRSet drops a line it cannot parse instead of reporting it, so a misspelt range here would
// surface later as a failed lookup and not at value().
std::shared_ptr<const CIDRSet> CIDRs(std::vector<std::string> l) {
  return std::make_shared<const CIDRSet>(NewCIDRSet(l).value());
}

const std::vector<std::string> kPrivate = {"10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16",
                                           "169.254.0.0/16", "100.64.0.0/10", "127.0.0.0/8"};

TEST(Route, EnumTexts) {
  EXPECT_EQ(String(Decision::Direct), "direct");
  EXPECT_EQ(String(Decision::Proxy), "proxy");
  EXPECT_EQ(String(Decision::Block), "block");
  EXPECT_EQ(String(Decision::NeedResolve), "need-resolve");
  EXPECT_EQ(String(Decision::Via), "via");
  // Decision has int as its fixed underlying type, so casting 7 is well defined even though no
  // enumerator has that value.
  EXPECT_EQ(String(static_cast<Decision>(7)), "unknown");
  const char* texts[] = {"default",       "user_proxy",      "user_direct",     "china_domain",
                         "user_proxy_ip", "user_direct_ip",  "private",         "china_cidr",
                         "split_dns",     "user_egress",     "server",          "shared_proxy",
                         "shared_direct", "shared_proxy_ip", "shared_direct_ip"};
  // The position in texts is the enumerator's number, so inserting a Source in the middle or
  // swapping two of them fails here.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(String(static_cast<Source>(i)), texts[i]);
  EXPECT_EQ(String(static_cast<Source>(99)), "default");
  // A negative value must be caught as well as one that is too large, or a table lookup would read
  // before its start.
  EXPECT_EQ(String(static_cast<Source>(-1)), "default");
  // Runs one past the last enumerator, 14, so that 15 is seen to belong to neither group.
  for (int i = 0; i < 16; ++i) {
    auto s = static_cast<Source>(i);
    EXPECT_EQ(IsUserRule(s), i == 1 || i == 2 || i == 4 || i == 5 || i == 9) << i;
    EXPECT_EQ(IsSharedRule(s), i >= 11 && i <= 14) << i;
  }
}

// The patterns mix spellings of one suffix with ones that must be dropped: ten go in and four
// suffixes remain. "*.#y.com" shows that the "#" test also applies after the "*." is removed.
TEST(DomainSetTest, Matching) {
  DomainSet d = NewDomainSet({"*.Example.COM", "example.com", " Foo.org ", "trailing.net.", "# comment", "",
                              "*.", "#x.com", "*.#y.com", "a.b.c"});
  EXPECT_EQ(d.MatchRule("a.example.com").value(), "*.Example.COM");
  // Both first patterns reduce to example.com, so the earlier text is reported even for a name
  // that equals the later one exactly.
  EXPECT_EQ(d.MatchRule("example.com").value(), "*.Example.COM");
  EXPECT_EQ(d.MatchRule("X.EXAMPLE.COM.").value(), "*.Example.COM");
  EXPECT_EQ(d.MatchRule("deep.sub.foo.org").value(), "Foo.org");
  EXPECT_TRUE(d.Match("x.a.b.c"));
  EXPECT_FALSE(d.Match("b.c"));
  // A suffix has to start at a label boundary: "badexample.com" ends with the bytes of example.com
  // but has no dot before them.
  EXPECT_FALSE(d.Match("badexample.com"));
  EXPECT_FALSE(d.Match("com"));
  // The dot at the end of a rule stays in its suffix while the one at the end of a name is
  // dropped, so neither spelling of this name equals "trailing.net.".
  EXPECT_FALSE(d.Match("trailing.net"));
  EXPECT_FALSE(d.Match("trailing.net."));
  EXPECT_FALSE(d.Match(""));
  EXPECT_FALSE(d.Match("."));
  EXPECT_FALSE(d.Match("x.com"));
  EXPECT_FALSE(d.Match("y.com"));
  EXPECT_EQ(d.Size(), 4u);  // example.com, foo.org, trailing.net., a.b.c
  EXPECT_FALSE(DomainSet().Match("example.com"));
}

// The set against the plain reading of its rules: lower the name, drop one trailing dot, and
// try the name and every remainder after a dot, longest first, against a map in which the
// first rule of a suffix wins. The names cover deep and long ones (past the query's inline
// room), upper case, empty labels, and suffixes of 255 bytes and more.
TEST(DomainSetTest, AgreesWithTheSuffixWalk) {
  std::vector<std::string> rules;
  for (int i = 0; i < 3000; ++i) {
    // Multiples of 3 get the two-label ending, so 0 gives n0.org.cn and 1 gives n1.com.
    std::string r = "n" + std::to_string(i) + (i % 3 ? ".com" : ".org.cn");
    if (i % 7 == 0) r = "*." + r;
    // In a .com rule this is the "o": n11.com becomes n11.cOm, which has to match in lower case
    // yet be reported as written.
    if (i % 11 == 0) r[r.size() - 2] = 'O';
    rules.push_back(r);
    if (i % 13 == 0) rules.push_back("*." + std::string(r));  // a later rule of the same suffix loses
  }
  std::string label62(62, 'q');
  // 255 bytes is the first length that shares the last entry of the set's length table with
  // everything longer, so lengths at and beyond it are both tried.
  std::string long255 = label62 + "." + label62 + "." + label62 + "." + label62 + "." + "abc";  // 255 bytes
  std::string long300 = long255 + ".zzzzzzzzzz.zzzzzzzzzz.zzzzzzzzzz.zzzzzzzzzz.zzzz";
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "l" + std::to_string(i) + ".";
  // long300 is a rule both alone and with "k." in front, so a name under "k." has two matching
  // suffixes and must report the longer. ".b" begins with an empty label and is reached by "a..b"
  // but not by "x.b".
  for (const std::string& extra :
       {long255, long300, std::string("k.") + long300, std::string(".b"), deep + "tail"})
    rules.push_back(extra);

  std::unordered_map<std::string, std::string> firstRule;
  for (const auto& r : rules) {
    // One leading "*." is removed and no more. At i = 91 the loop above adds "*.n91.com" and then
    // "*.*.n91.com", whose key is "*.n91.com", a suffix of its own.
    std::string key = r.rfind("*.", 0) == 0 ? r.substr(2) : r;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    firstRule.try_emplace(key, r);
  }
  // Takes the name by value because it is edited in place, and rest then views that copy for the
  // whole loop.
  auto walk = [&](std::string name) -> std::optional<std::string> {
    if (!name.empty() && name.back() == '.') name.pop_back();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.empty()) return std::nullopt;
    // "x.n13.com" is looked up whole, then as "n13.com", which is found and gives "n13.com", not
    // the "*.n13.com" added after it. The walk ends without an answer once no dot is left.
    for (std::string_view rest = name;;) {
      if (auto it = firstRule.find(std::string(rest)); it != firstRule.end()) return it->second;
      size_t dot = rest.find('.');
      if (dot == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(dot + 1);
    }
  };

  DomainSet set = NewDomainSet(rules);
  // Repeated suffixes must be counted once, as the map does.
  EXPECT_EQ(set.Size(), firstRule.size());
  std::vector<std::string> names = {"",
                                    ".",
                                    "..",
                                    "com",
                                    "a..b",
                                    "x.b",
                                    "b",
                                    "N0.ORG.CN.",
                                    "x.n13.com",
                                    "n13.com",
                                    "n1.org.cn",
                                    "n3000.com",
                                    long255,
                                    "X." + long255,
                                    long300,
                                    "y.k." + long300,
                                    "k." + long300,
                                    deep + "tail",
                                    "a." + deep + "tail",
                                    deep + "tail.",
                                    deep + "other"};
  // Each number is asked with both endings although its rule has one, and numbers from 3000 up
  // have no rule, so hits and misses are both well covered.
  for (int i = 0; i < 3100; i += 17) {
    names.push_back("www.n" + std::to_string(i) + ".com");
    names.push_back("A.B.N" + std::to_string(i) + ".ORG.CN.");
  }
  for (const auto& n : names) {
    // MatchRule has to find the longest suffix while Match may stop at whichever it meets first,
    // so the two are compared with the walk separately.
    EXPECT_EQ(set.MatchRule(n), walk(n)) << n;
    EXPECT_EQ(set.Match(n), walk(n).has_value()) << n;
  }
}

TEST(CIDRSetTest, Contains) {
  auto set = NewCIDRSet({"# china", "", " 1.0.1.0/24 ", "10.1.2.3/8", "2001:db8::/32", "9.9.9.9", "bogus",
                         "fe80::/10", "0.0.0.0/0x"});
  ASSERT_TRUE(set.ok());
  const CIDRSet& s = set.value();
  EXPECT_EQ(s.Prefixes().size(), 4u);
  EXPECT_EQ(s.Prefixes()[1].String(), "10.1.2.3/8");  // host bits kept
  EXPECT_TRUE(s.Contains(IP("1.0.1.255")));
  EXPECT_FALSE(s.Contains(IP("1.0.2.0")));
  EXPECT_TRUE(s.Contains(IP("10.200.0.1")));
  EXPECT_FALSE(s.Contains(IP("9.9.9.9")));  // a bare address is skipped
  EXPECT_TRUE(s.Contains(IP("2001:db8:ffff::1")));
  EXPECT_FALSE(s.Contains(IP("::ffff:10.0.0.1")));  // mapped never matches IPv4
  EXPECT_FALSE(s.Contains(IP("fe80::1%eth0")));     // zoned matches nothing
  EXPECT_TRUE(s.Contains(IP("fe80::1")));
  EXPECT_FALSE(s.Contains(base::IPAddr()));
  auto v6all = NewCIDRSet({"::/0"}).value();
  EXPECT_FALSE(v6all.Contains(IP("1.2.3.4")));
  EXPECT_TRUE(v6all.Contains(IP("::ffff:1.2.3.4")));
  auto v4all = NewCIDRSet({"0.0.0.0/0"}).value();
  EXPECT_TRUE(v4all.Contains(IP("255.255.255.255")));
  EXPECT_TRUE(v4all.Contains(IP("0.0.0.0")));
}

TEST(CIDRSetTest, OverlappingAndAdjacentRangesAgreeWithAScan) {
  std::vector<std::string> lines = {"10.0.0.0/24", "10.0.1.0/24",  "10.0.0.128/25",  "10.0.3.0/24",
                                    "10.0.2.0/23", "192.0.2.7/32", "2001:db8::/127", "2001:db8::2/128"};
  CIDRSet s = NewCIDRSet(lines).value();
  std::vector<base::IPPrefix> prefixes;
  // The optional is dereferenced unchecked, so every entry of lines has to be a valid range.
  for (auto& l : lines) prefixes.push_back(*base::IPPrefix::Parse(l));
  for (const char* a :
       {"9.255.255.255", "10.0.0.0", "10.0.1.255", "10.0.2.0", "10.0.3.255", "10.0.4.0", "192.0.2.6",
        "192.0.2.7", "192.0.2.8", "2001:db8::", "2001:db8::1", "2001:db8::2", "2001:db8::3"}) {
    bool scan = false;
    for (auto& p : prefixes) scan = scan || p.Contains(IP(a));
    EXPECT_EQ(s.Contains(IP(a)), scan) << a;
  }
}

TEST(EgressSetTest, LookupAndNames) {
  // Names and ranges are trimmed and the host bits cleared, so the first two entries hold the same
  // range under different names.
  auto set = NewEgressSet({{" lab ", " 10.84.1.2/16 "},
                           {"lab2", "10.84.0.0/16"},
                           {"lab", "fd00::/8"},
                           {"other", "192.168.7.0/24"}});
  ASSERT_TRUE(set.ok());
  const EgressSet& e = set.value();
  EXPECT_EQ(e.Entries()[0].Prefix.String(), "10.84.0.0/16");
  EXPECT_EQ(e.Lookup(IP("10.84.9.9")).value(), "lab");  // the first of two equal ranges
  // The opposite of CIDRSet, where mapped and zoned addresses match nothing.
  EXPECT_EQ(e.Lookup(IP("::ffff:10.84.9.9")).value(), "lab");
  EXPECT_EQ(e.Lookup(IP("fd00::1%eth0")).value(), "lab");
  EXPECT_FALSE(e.Lookup(IP("10.85.0.1")));
  EXPECT_FALSE(e.Lookup(base::IPAddr()));
  EXPECT_EQ(e.Names(), (std::vector<std::string>{"lab", "lab2", "other"}));
  EXPECT_TRUE(EgressSet().Names().empty());

  // One bad pair fails the whole set even though the pair before it is good. The message quotes
  // the range after trimming.
  auto noName = NewEgressSet({{"a", "10.0.0.0/8"}, {"  ", " 10.1.0.0/16 "}});
  ASSERT_FALSE(noName.ok());
  EXPECT_EQ(noName.error().Message(), "egress set: 网段 \"10.1.0.0/16\" 没有出口名");
  // A bare address is an error here, while NewCIDRSet skips it.
  auto bad = NewEgressSet({{"a", " 10.1.0.0 "}});
  ASSERT_FALSE(bad.ok());
  // More text follows the colon, so just the start is compared; rfind with position 0 is a
  // starts-with test.
  EXPECT_EQ(bad.error().Message().rfind("egress set: \"10.1.0.0\" 不是合法网段: ", 0), 0u)
      << bad.error().Message();
  EXPECT_EQ(bad.error().Causes().size(), 1u);
}

Router SampleRouter() {
  Router r;
  r.UserProxy = Domains({"*.Proxy.example", "both.example"});
  r.UserDirect = Domains({"direct.example", "both.example", "china-too.cn"});
  r.SharedProxy = Domains({"shared-proxy.example"});
  r.SharedDirect = Domains({"Shared.CN"});
  r.ChinaDomain = Domains({"cn", "baidu.com"});
  r.UserEgress = std::make_shared<const EgressSet>(NewEgressSet({{"lab", "10.84.0.0/16"}}).value());
  r.UserProxyIP = CIDRs({"10.9.0.0/16"});
  r.UserDirectIP = CIDRs({"8.8.8.0/24"});
  r.PrivateDirect = CIDRs(kPrivate);
  r.SharedProxyIP = CIDRs({"10.10.0.0/16", "1.1.1.0/24"});
  r.SharedDirectIP = CIDRs({"9.9.9.0/24"});
  r.ChinaCIDR = CIDRs({"1.0.0.0/8", "114.114.0.0/16"});
  return r;
}

TEST(RouterTest, ExplainOrder) {
  Router r = SampleRouter();
  struct Case {
    std::string domain;
    const char* ip;
    Decision d;
    Source s;
    std::string rule;
  } cases[] = {
      {"a.proxy.example", nullptr, Decision::Proxy, Source::UserProxy, "*.Proxy.example"},
      {"A.PROXY.EXAMPLE.", nullptr, Decision::Proxy, Source::UserProxy, "*.Proxy.example"},
      {"both.example", nullptr, Decision::Proxy, Source::UserProxy, "both.example"},
      {"x.direct.example", nullptr, Decision::Direct, Source::UserDirect, "direct.example"},
      {"shared-proxy.example", nullptr, Decision::Proxy, Source::SharedProxy, "shared-proxy.example"},
      {"www.shared.cn", nullptr, Decision::Direct, Source::SharedDirect, "Shared.CN"},
      {"china-too.cn", nullptr, Decision::Direct, Source::UserDirect, "china-too.cn"},
      {"www.baidu.com", nullptr, Decision::Direct, Source::ChinaDomain, ""},
      {"google.com", nullptr, Decision::Proxy, Source::Default, ""},
      // A known domain decides by domain rules only, whatever its address.
      {"google.com", "8.8.8.8", Decision::Proxy, Source::Default, ""},
      {"google.com", "10.84.0.1", Decision::Proxy, Source::Default, ""},
      {"", "10.84.3.4", Decision::Via, Source::UserEgress, "lab"},
      {"", "::ffff:10.84.3.4", Decision::Via, Source::UserEgress, "lab"},
      {"", "10.9.1.1", Decision::Proxy, Source::UserProxyIP, ""},
      {"", "8.8.8.8", Decision::Direct, Source::UserDirectIP, ""},
      {"", "10.10.1.1", Decision::Direct, Source::Private, ""},
      {"", "192.168.1.1", Decision::Direct, Source::Private, ""},
      {"", "1.1.1.1", Decision::Proxy, Source::SharedProxyIP, ""},
      {"", "9.9.9.9", Decision::Direct, Source::SharedDirectIP, ""},
      {"", "1.2.3.4", Decision::Direct, Source::ChinaCIDR, ""},
      {"", "::ffff:1.2.3.4", Decision::Proxy, Source::Default, ""},
      {"", "2.2.2.2", Decision::Proxy, Source::Default, ""},
      {"", nullptr, Decision::Proxy, Source::Default, ""},
  };
  for (const auto& c : cases) {
    Meta m;
    m.Domain = c.domain;
    // A null ip leaves the zero address, which stands for a connection whose address is not known.
    if (c.ip) m.IP = IP(c.ip);
    auto [d, reason] = r.Explain(m);
    EXPECT_EQ(d, c.d) << c.domain << " " << (c.ip ? c.ip : "");
    EXPECT_EQ(reason, (Reason{c.s, c.rule}))
        << c.domain << " " << (c.ip ? c.ip : "") << " got " << String(reason.Source) << " " << reason.Rule;
    EXPECT_EQ(r.Decide(m), c.d);
  }
  EXPECT_EQ(r.DecideIP(IP("10.84.0.9")), Decision::Via);
  EXPECT_EQ(r.EgressFor(IP("10.84.0.9")), "lab");
  EXPECT_EQ(r.EgressFor(IP("10.85.0.9")), "");
  // The free function accepts a null router and answers with an empty name.
  EXPECT_EQ(EgressFor(nullptr, IP("10.84.0.9")), "");
}

TEST(RouterTest, GlobalModeDropsTheChinaLists) {
  Router r = SampleRouter();
  r.GlobalProxy = true;
  Meta m;
  m.Domain = "www.baidu.com";
  EXPECT_EQ(r.Explain(m), std::make_pair(Decision::Proxy, Reason{Source::Default, ""}));
  m.Domain = "www.shared.cn";
  EXPECT_EQ(r.Explain(m), std::make_pair(Decision::Direct, Reason{Source::SharedDirect, "Shared.CN"}));
  EXPECT_EQ(r.ExplainIP(IP("1.2.3.4")), std::make_pair(Decision::Proxy, Reason{Source::Default, ""}));
  EXPECT_EQ(r.ExplainIP(IP("192.168.0.1")).second.Source, Source::Private);
}

TEST(RouterTest, EmptyRouterAnswersProxyDefault) {
  Router r;
  Meta m;
  EXPECT_EQ(r.Explain(m), std::make_pair(Decision::Proxy, Reason{}));
  m.Domain = "example.com";
  m.IP = IP("10.0.0.1");
  EXPECT_EQ(r.Explain(m), std::make_pair(Decision::Proxy, Reason{}));
  EXPECT_EQ(r.ExplainIP(IP("10.0.0.1")), std::make_pair(Decision::Proxy, Reason{}));
  EXPECT_EQ(r.EgressFor(IP("10.0.0.1")), "");
}

}  // namespace
}  // namespace qv::route
