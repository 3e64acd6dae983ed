#include "core/domainsplit/domainsplit.h"
#include "core/domainsplit/domainsplit_internal.h"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/iphlp/iphlp.h"
#include "platform/registry/registry.h"
#include "platform/sysinfo/sysinfo.h"

namespace qv::domainsplit {
namespace {

namespace reg = platform::registry;
namespace iphlp = platform::iphlp;

// A machine of the test's own: its interfaces in the model, its domain and search lists
// in the registry.
class Machine : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/qv-domainsplit-XXXXXX";
    root_ = mkdtemp(t);
    setenv("QV_PLATFORM_ROOT", root_.c_str(), 1);
    setenv("QV_PLATFORM_ELEVATED_UIDS", std::to_string(getuid()).c_str(), 1);
  }
  void TearDown() override {
    std::system(("rm -rf '" + root_ + "'").c_str());
    unsetenv("QV_PLATFORM_ROOT");
    unsetenv("QV_PLATFORM_ELEVATED_UIDS");
  }
  void Adapters(const std::string& json) {
    auto m = iphlp::ParseMachine(json);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    ASSERT_FALSE(iphlp::Seed(*m));
  }
  void Set(const char* key, const char* name, const char* value) {
    ASSERT_FALSE(reg::SetStringValue(reg::Root::kLocalMachine, key, name, value));
  }
  std::string root_;
};

TEST_F(Machine, SuffixesOfEverySourceGoToTheLANServers) {
  Set(platform::sysinfo::kTcpipParametersKey, "Domain", "Corp.Example.");
  Set(kPolicyDNSClientKey, "SearchList", "");  // empty: the next key is asked
  Set(platform::sysinfo::kTcpipParametersKey, "SearchList", " corp.example , ,lab.corp.example,");
  Adapters(R"({"interfaces":[
      {"alias":"Ethernet","index":7,"status":"up","dns":["10.0.0.53","8.8.8.8","fe80::1"],"dns_suffix":"CORP.example"},
      {"alias":"Old","index":8,"status":"down","dns":["192.168.9.9"],"dns_suffix":"old.example"},
      {"alias":"Wi-Fi","index":9,"status":"up","dns":["::ffff:192.168.1.1","10.0.0.53","fd00::53"],"dns_suffix":"home.arpa"}]})");
  base::LogCaptureStart();
  auto rules = MachineDomainSplit();
  std::string log = base::LogCaptureTake();
  std::vector<std::string> servers{"10.0.0.53:53", "192.168.1.1:53", "[fd00::53]:53"};
  ASSERT_EQ(rules.size(), 3u) << log;
  EXPECT_EQ(rules[0].Domains, (std::vector<std::string>{"*.corp.example", "corp.example"}));
  EXPECT_EQ(rules[1].Domains, (std::vector<std::string>{"*.lab.corp.example", "lab.corp.example"}));
  EXPECT_EQ(rules[2].Domains, (std::vector<std::string>{"*.home.arpa", "home.arpa"}));
  for (const auto& r : rules) {
    EXPECT_EQ(r.Servers, servers);
    EXPECT_EQ(r.Server, "");
  }
  EXPECT_NE(log.find("windows domain: 3 internal DNS suffix(es) are resolved by LAN DNS"), std::string::npos)
      << log;
}

TEST_F(Machine, NoPrivateServerGivesNoRules) {
  Set(platform::sysinfo::kTcpipParametersKey, "Domain", "corp.example");
  Adapters(
      R"({"interfaces":[{"alias":"Ethernet","index":7,"dns":["8.8.8.8","fe80::1"],"dns_suffix":"corp.example"},
      {"alias":"Old","index":8,"status":"down","dns":["10.0.0.53"]}]})");
  base::LogCaptureStart();
  EXPECT_TRUE(MachineDomainSplit().empty());
  EXPECT_NE(
      base::LogCaptureTake().find("windows domain: no internal DNS suffix with a LAN DNS server on an active "
                                  "adapter; internal names will not resolve while qv is on"),
      std::string::npos);
}

TEST(SearchList, ItemsTrimmedAndEmptyOnesDropped) {
  EXPECT_EQ(parseSearchList(" a.example ,, b.example,"),
            (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_TRUE(parseSearchList("").empty());
  EXPECT_TRUE(domainSplitRules({"corp.example"}, {}).empty());
  EXPECT_EQ(privateResolverServers({"172.16.0.1", "172.32.0.1", "172.16.0.1", "bogus"}),
            (std::vector<std::string>{"172.16.0.1:53"}));
}

}  // namespace
}  // namespace qv::domainsplit
