/*
 * Checks first how rule entries are sorted into domains and prefixes, then whole builds from small
 * configurations, probing the finished router with lookups.
 */
#include "core/routerbuild/routerbuild.h"
#include "core/routerbuild/routerbuild_internal.h"

#include <gtest/gtest.h>

namespace qv::routerbuild {
namespace {

// The result is dereferenced unchecked, so the text must be a valid address.
base::IPAddr A(const char* s) {
  return *base::IPAddr::Parse(s);
}

TEST(RouterBuild, EntriesSplitIntoDomainsAndCanonicalPrefixes) {
  config::Rule r;
  r.Direct = {"1.2.3.4", "fd00::1", "example.com", "*.example.org", "10.0.0.1/8", "1.2.3.4/33", " 5.6.7.8 "};
  r.Proxy = {"2001:db8:0:0::1/64", "proxy.example"};
  auto s = splitRules({r});
  EXPECT_EQ(s.DirectCIDRs,
            (std::vector<std::string>{"1.2.3.4/32", "fd00::1/128", "10.0.0.1/8", "5.6.7.8/32"}));
  EXPECT_EQ(s.DirectDomains, (std::vector<std::string>{"example.com", "*.example.org", "1.2.3.4/33"}));
  EXPECT_EQ(s.ProxyCIDRs, (std::vector<std::string>{"2001:db8::1/64"}));
  EXPECT_EQ(s.ProxyDomains, (std::vector<std::string>{"proxy.example"}));
}

TEST(RouterBuild, BuildFillsEverySourceAndOnlyEgressRangesFail) {
  config::Config cfg;
  config::Rule user;
  user.Direct = {"10.0.0.1/8", "example.com"};
  config::Rule office;
  office.Via = " office ";
  office.CIDR = {" 192.168.50.0/24 "};
  cfg.Rules = {user, office};
  config::Rule shared;
  shared.Proxy = {"shared.example", "9.9.9.9"};
  cfg.SharedRules = {shared};
  // "junk" and "#x" are skipped, not treated as errors, which leaves one China prefix.
  auto r = Build(cfg, {"cn.example", "# comment", ""}, {"1.0.1.0/24", "junk", "#x"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const auto& router = **r;
  EXPECT_FALSE(router.GlobalProxy);
  EXPECT_TRUE(router.UserDirectIP->Contains(A("10.200.0.1")));
  EXPECT_TRUE(router.UserDirect->Match("www.example.com"));
  EXPECT_EQ(router.UserEgress->Lookup(A("192.168.50.7")), "office");
  EXPECT_TRUE(router.SharedProxy->Match("shared.example"));
  EXPECT_TRUE(router.SharedProxyIP->Contains(A("9.9.9.9")));
  EXPECT_TRUE(router.PrivateDirect->Contains(A("100.64.1.1")));
  EXPECT_EQ(router.PrivateDirect->Prefixes().size(), 6u);
  EXPECT_TRUE(router.ChinaDomain->Match("a.cn.example"));
  EXPECT_EQ(router.ChinaCIDR->Prefixes().size(), 1u);

  // Index 1 is the office rule. The same bad length that made a direct entry a domain fails the
  // build in an egress range.
  cfg.Rules[1].CIDR = {"192.168.50.0/33"};
  auto bad = Build(cfg, {}, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("不是合法网段"), std::string::npos) << bad.error().Message();
}

TEST(RouterBuild, SharedRulesNeverMakeEgressPairs) {
  config::Config cfg;
  config::Rule shared;
  shared.Via = "office";
  // In a user rule this text would fail the build, so success shows that shared ranges aren't
  // read.
  shared.CIDR = {"not a range"};
  cfg.SharedRules = {shared};
  auto r = Build(cfg, {}, {});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE((*r)->UserEgress->Entries().empty());
}

}  // namespace
}  // namespace qv::routerbuild
