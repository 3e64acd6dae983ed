#include "core/setup/egress.h"

#include "core/setup/edit_fixture_test.h"
#include "core/setup/rules.h"
#include "model/config/config.h"

namespace qv::setup {
namespace {

using EgressTest = ConfigFileTest;

TEST_F(EgressTest, AddUpdatesByNameOrAppends) {
  Put(kServer + "egress:\n    - name: Lab # the lab box\n      socks5: 127.0.0.1:1080\n");
  ASSERT_FALSE(AddEgress(path_, " LAB ", " 127.0.0.1:2080 "));
  ASSERT_FALSE(AddEgress(path_, " home ", "[::1]:1081"));
  EXPECT_EQ(Get(), kServer +
                       "egress:\n"
                       "    - name: Lab # the lab box\n"
                       "      socks5: 127.0.0.1:2080\n"
                       "    - name: home\n"
                       "      socks5: \"[::1]:1081\"\n");

  Stamp before = Take();
  auto err = AddEgress(path_, "far", "192.168.1.2:1080");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), (config::Egress{"far", "192.168.1.2:1080"}.Validate().Message()));
  EXPECT_TRUE(Take() == before);
}

TEST_F(EgressTest, RouteViaEgress) {
  Put(kServer +
      "egress:\n"
      "    - name: lab\n"
      "      socks5: 127.0.0.1:1080\n"
      "rules:\n"
      "    - via: ghost\n"
      "      cidr:\n"
      "          - 10.1.0.0/16\n");
  Stamp before = Take();
  EXPECT_EQ(RouteViaEgress(path_, "ghost", "10.2.0.0/16").Message(),
            "there is no egress named \"ghost\"; add one first with qv egress add ghost <socks5 address>");
  EXPECT_EQ(RouteViaEgress(path_, "lab", "10.2.0.0").Message(),
            config::ValidateEgressCIDR("10.2.0.0").Message());
  EXPECT_TRUE(Take() == before);

  ASSERT_FALSE(RouteViaEgress(path_, "Lab", " 10.9.0.0/16 "));
  ASSERT_FALSE(RouteViaEgress(path_, "lab", "10.9.1.1/16"));  // written differently: another item
  const std::string routed = kServer +
                             "egress:\n"
                             "    - name: lab\n"
                             "      socks5: 127.0.0.1:1080\n"
                             "rules:\n"
                             "    - via: ghost\n"
                             "      cidr:\n"
                             "          - 10.1.0.0/16\n"
                             "    - via: Lab\n"
                             "      cidr:\n"
                             "          - 10.9.0.0/16\n"
                             "          - 10.9.1.1/16\n";
  EXPECT_EQ(Get(), routed);
  before = Take();
  ASSERT_FALSE(RouteViaEgress(path_, "LAB", "10.9.0.0/16"));
  EXPECT_TRUE(Take() == before);

  // An entry that names the egress without a cidr key gets one at its end.
  Put(kServer +
      "egress:\n    - name: lab\n      socks5: 127.0.0.1:1080\nrules:\n    - via: lab\n      direct: "
      "[a.com]\n");
  ASSERT_FALSE(RouteViaEgress(path_, "lab", "10.0.0.0/8"));
  EXPECT_EQ(Get(), kServer +
                       "egress:\n"
                       "    - name: lab\n"
                       "      socks5: 127.0.0.1:1080\n"
                       "rules:\n"
                       "    - via: lab\n"
                       "      direct: [a.com]\n"
                       "      cidr:\n"
                       "          - 10.0.0.0/8\n");
  // A cidr that is not a list is not replaced by one.
  Put(kServer +
      "egress:\n    - name: lab\n      socks5: 127.0.0.1:1080\nrules:\n    - via: lab\n      cidr: "
      "10.0.0.0/8\n");
  before = Take();
  EXPECT_TRUE(RouteViaEgress(path_, "lab", "10.1.0.0/16"));
  EXPECT_TRUE(Take() == before);
}

TEST_F(EgressTest, ListMergesRangesInFileOrder) {
  Put(kServer +
      "egress:\n"
      "    - name: Lab\n"
      "      socks5: 127.0.0.1:1080\n"
      "    - socks5: 127.0.0.1:9\n"
      "    - name: idle\n"
      "rules:\n"
      "    - via: ' lab '\n"
      "      cidr: [' 10.1.0.0/16 ', '']\n"
      "    - direct: [a.com]\n"
      "    - via: LAB\n"
      "      cidr: [10.2.0.0/16]\n");
  auto l = ListEgresses(path_);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[0].Name, "Lab");
  EXPECT_EQ((*l)[0].Socks5, "127.0.0.1:1080");
  EXPECT_EQ((*l)[0].CIDR, (std::vector<std::string>{"10.1.0.0/16", "10.2.0.0/16"}));
  EXPECT_EQ((*l)[1].Name, "idle");
  EXPECT_EQ((*l)[1].Socks5, "");
  EXPECT_TRUE((*l)[1].CIDR.empty());
}

TEST_F(EgressTest, RemoveKeepsTheUsersRulesThatSharedTheRouteEntry) {
  // The rule edit put direct and proxy patterns into the first rules entry, a route.
  Put(kServer +
      "egress:\n"
      "    - name: lab\n"
      "      socks5: 127.0.0.1:1080\n"
      "rules:\n"
      "    - via: lab\n"
      "      cidr:\n"
      "          - 10.1.0.0/16\n");
  ASSERT_FALSE(EditRules(path_, "direct", {"home.example.com"}, {}, false).Error);
  ASSERT_FALSE(EditRules(path_, "proxy", {"far.example.org"}, {}, false).Error);
  ASSERT_FALSE(RouteViaEgress(path_, "lab", "10.2.0.0/16"));

  EXPECT_EQ(RemoveEgress(path_, "nope").Message(), "there is no egress named \"nope\"");
  ASSERT_FALSE(RemoveEgress(path_, " LAB "));
  EXPECT_EQ(Get(), kServer +
                       "rules:\n"
                       "    - direct:\n"
                       "          - home.example.com\n"
                       "      proxy:\n"
                       "          - far.example.org\n");
  auto rules = ListRules(path_);
  ASSERT_TRUE(rules.ok());
  EXPECT_EQ(rules->Direct, (std::vector<std::string>{"home.example.com"}));
  EXPECT_EQ(rules->Proxy, (std::vector<std::string>{"far.example.org"}));
}

TEST_F(EgressTest, RemoveDropsEmptiedSectionsAndKeepsOthersInOrder) {
  Put(kServer +
      "egress:\n"
      "    - name: lab\n"
      "      socks5: 127.0.0.1:1080\n"
      "    - name: home\n"
      "      socks5: 127.0.0.1:1081\n"
      "rules:\n"
      "    - via: lab\n"
      "      cidr: [10.1.0.0/16]\n"
      "    - via: home\n"
      "      cidr: [10.2.0.0/16]\n"
      "    - via: Lab\n"
      "      cidr: [10.3.0.0/16]\n"
      "global: true\n");
  ASSERT_FALSE(RemoveEgress(path_, "lab"));
  EXPECT_EQ(Get(), kServer +
                       "egress:\n"
                       "    - name: home\n"
                       "      socks5: 127.0.0.1:1081\n"
                       "rules:\n"
                       "    - via: home\n"
                       "      cidr: [10.2.0.0/16]\n"
                       "global: true\n");
  ASSERT_FALSE(RemoveEgress(path_, "home"));
  EXPECT_EQ(Get(), kServer + "global: true\n");
}

}  // namespace
}  // namespace qv::setup
