// /v1/rules over a real config.yaml and rule-origins.json in a temporary directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "guardian/localapi/fake_manager_test.h"
#include "guardian/localapi/localapi.h"
#include "guardian/localapi/rules_route.h"

namespace qv::localapi {
namespace {

// Drives the rules route through LocalAPI::Serve without a socket, on a config.yaml and an origins
// file in a fresh temporary directory. SetUp writes a configuration with one proxy rule,
// example.org, and hooks that count reloads and nudges. A test adjusts opt_, sends requests with
// Do and reads the answers with J. The API object is built by the first request, so changes to
// opt_ belong before it.
class RulesRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/qv-rules-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    opt_.OwnerUID = kOwnerUID;
    opt_.ConfigPath = dir_ + "/config.yaml";
    opt_.RuleOriginsPath = dir_ + "/rule-origins.json";
    // Reads reload_err_ at call time, so a test can make reloads fail after the API was built. A
    // failed reload is counted too.
    opt_.ReloadRules = [this]() -> base::Error {
      ++reloads_;
      return reload_err_;
    };
    opt_.FleetIssueSoon = [this] { ++nudges_; };
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // request reads it.
    std::ofstream(opt_.ConfigPath)
        << "server: socks5://127.0.0.1:1080\nrules:\n    - proxy:\n          - example.org\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The check and the creation take no lock, so a test with threads must call this once before
  // starting them.
  LocalAPI& API() {
    if (!api_) api_ = std::make_unique<LocalAPI>(ControllersOf(m_), opt_);
    return *api_;
  }
  Response Do(const std::string& method, const std::string& body) {
    Request r;
    r.Method = method;
    r.Target = "/v1/rules";
    r.Body = body;
    // Requests come from the owner, already identified; no kernel lookup takes place here.
    r.Peer = PeerCredentials{kOwnerUID, true, 0};
    ParseTarget(r);
    return API().Serve(r);
  }
  base::Json J(const Response& r) {
    auto j = base::ParseJson(r.Body);
    // ASSERT_TRUE needs a void function, so a bad body is recorded as a failure and an empty value
    // is returned.
    EXPECT_TRUE(j.ok()) << r.Body;
    return j.ok() ? *j : base::Json();
  }

  std::string dir_;
  LocalAPIOptions opt_;
  testing::FakeManager m_;
  // Declared after m_ and opt_, so it is destroyed before them.
  std::unique_ptr<LocalAPI> api_;
  int reloads_ = 0, nudges_ = 0;
  base::Error reload_err_;
};

TEST_F(RulesRouteTest, TheReviewComparesWithTheCoresListAndFallsBackToTheSnapshot) {
  // Replaces the configuration from SetUp; data_dir makes the temporary directory the place where
  // the list is looked up.
  std::ofstream(opt_.ConfigPath) << "server: socks5://127.0.0.1:1080\ndata_dir: " << dir_
                                 << "\nrules:\n    - direct:\n          - www.cn.example\n";
  std::ofstream(dir_ + "/china_domain.txt") << "cn.example\n";
  auto j = J(Do("GET", ""));
  ASSERT_TRUE(j.contains("review")) << j.dump();
  EXPECT_EQ(j["review"]["builtin_list_source"],
            "Core 当前实际使用的 china 列表(" + dir_ + "/china_domain.txt)");
  EXPECT_EQ(j["review"]["shadowed_by_builtin_count"], 1);
  EXPECT_FALSE(j["review"].contains("builtin_list_fallback"));

  // The same API object answers again, so this also shows that the list is not kept from the first
  // request.
  std::filesystem::remove(dir_ + "/china_domain.txt");
  j = J(Do("GET", ""));
  EXPECT_EQ(j["review"]["builtin_list_fallback"], true);
  EXPECT_EQ(
      j["review"]["builtin_list_source"].get<std::string>().rfind("内嵌快照(读不到 Core 实际使用的列表 ", 0),
      0u);

  auto young = ReviewRulesAt(opt_.ConfigPath, [] {
    status::Report r;
    r.RuleHistory = status::RuleHistorySnapshot{};
    // 3 * 86400 seconds is 3 days, under the 14 required, so the dead-rule check is skipped
    // despite 100 decisions.
    r.RuleHistory->UptimeSeconds = 3 * 86400;
    r.RuleHistory->Decisions = 100;
    return base::Result<status::Report>(r);
  });
  ASSERT_TRUE(young);
  EXPECT_FALSE(young->DeadChecked);
  EXPECT_EQ(young->DeadSkipReason,
            "3 days of cumulative uptime, short of 14 days \u2014 not enough to conclude anything here yet");
  EXPECT_FALSE(ReviewRulesAt(dir_ + "/missing.yaml"));
}

TEST_F(RulesRouteTest, AddWithAnAppRecordsItsOriginOnce) {
  // The app is stored trimmed, as "Mail", and the extra key "x" does not cause a refusal.
  auto j =
      J(Do("POST", R"({"action":"add","kind":"direct","pattern":" Example.COM ","app":"  Mail  ","x":1})"));
  EXPECT_EQ(j["changed"], true);
  EXPECT_EQ(j["requires_restart"], false);
  EXPECT_EQ(j["proxy"], base::Json::array({"example.org"}));
  ASSERT_TRUE(j.contains("origins")) << j.dump();
  ASSERT_EQ(j["origins"].size(), 1u);
  EXPECT_EQ(j["origins"].begin().value(), "Mail");
  EXPECT_EQ(j["origins"].begin().key().rfind("direct|", 0), 0u);
  EXPECT_TRUE(j.contains("review"));
  EXPECT_EQ(j["groups"].size(), 5u);
  EXPECT_EQ(reloads_, 1);
  EXPECT_EQ(nudges_, 1);

  // Differs from the first pattern only in case and spaces, so it is a duplicate: the first app
  // stays and no second reload runs.
  auto again = J(Do("POST", R"({"action":"add","kind":"direct","pattern":"example.com","app":"Other"})"));
  EXPECT_EQ(again["changed"], false);
  EXPECT_EQ(again["origins"].begin().value(), "Mail");
  EXPECT_EQ(reloads_, 1);

  // Names that are not kept: too long, or with a control character.
  Do("POST", R"({"action":"add","kind":"direct","patterns":["a.example.net"],"app":")" +
                 std::string(65, 'x') + "\"}");
  // In the raw string \t stays a JSON escape; the parser turns it into a real tab.
  Do("POST", R"({"action":"add","kind":"direct","patterns":["b.example.net"],"app":"tab\there"})");
  EXPECT_EQ(J(Do("GET", ""))["origins"].size(), 1u);
  EXPECT_EQ(CleanRuleOriginApp(std::string(64, 'x')).second, true);
  // Three code points in nine bytes. Two of the bytes, 0x96 and 0x87, would look like control
  // characters if checked one by one.
  EXPECT_EQ(CleanRuleOriginApp("\xe4\xb8\xad\xe6\x96\x87").second, true);
}

TEST_F(RulesRouteTest, RefusalsAndFailures) {
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // The last case depends on SetUp: a.example.org falls under the proxied example.org, hence a
  // conflict and not a malformed request.
  const std::vector<Case> cases = {
      {R"({"action":"add","kind":"direct"})", 400, "rules_bad_request"},
      {R"({"action":"add","kind":"both","pattern":"a.com"})", 400, "rules_bad_request"},
      {R"({"action":"add","kind":"direct","patterns":"a.com"})", 400, "rules_bad_request"},
      {R"([1,2])", 400, "rules_bad_request"},
      {R"({"action":"zap"})", 400, "rules_unknown_action"},
      {R"({"action":"enable_group","group":"nope"})", 400, "rules_unknown_group"},
      {R"({"action":"add","kind":"direct","pattern":"exa mple"})", 400, "rules_invalid_pattern"},
      {R"({"action":"add","kind":"direct","pattern":"a.example.org"})", 409, "rules_covered_by_proxy"},
  };
  for (const auto& c : cases) {
    Response r = Do("POST", c.body);
    EXPECT_EQ(r.Status, c.status) << c.body << " " << r.Body;
    EXPECT_EQ(J(r).value("code", ""), c.code) << c.body;
  }
  auto covered = J(Do("POST", R"({"action":"add","kind":"direct","pattern":"a.example.org"})"));
  EXPECT_EQ(covered["rule"], "a.example.org");
  EXPECT_EQ(covered["blocked_by"], "example.org");
  EXPECT_FALSE(covered.contains("error"));
  // None of the refusals above may reach the reload hook.
  EXPECT_EQ(reloads_, 0);

  // The Core does not take the reload: the change stands and needs a restart.
  reload_err_ = base::New("dial unix qv.sock: connect: no such file or directory");
  base::LogCaptureStart();
  auto j = J(Do("POST", R"({"action":"add","kind":"proxy","pattern":"example.net"})"));
  EXPECT_EQ(j["changed"], true);
  EXPECT_EQ(j["requires_restart"], true);
  EXPECT_NE(base::LogCaptureTake().find("guardian_rules_reload_failed err=dial unix"), std::string::npos);

  std::filesystem::remove(opt_.ConfigPath);
  EXPECT_EQ(J(Do("GET", "")).value("code", ""), "rules_read_failed");
}

TEST_F(RulesRouteTest, GroupsAlwaysCountAsAChange) {
  for (int i = 0; i < 2; ++i) {
    auto j = J(Do("POST", R"({"action":"enable_group","group":"apple"})"));
    EXPECT_EQ(j["changed"], true);
    for (const auto& g : j["groups"])
      if (g["name"] == "apple") EXPECT_EQ(g["state"], "on") << g.dump();
  }
  // The second enable finds the group already on and still reloads, unlike a repeated add.
  EXPECT_EQ(reloads_, 2);
  auto j = J(Do("POST", R"({"action":"disable_group","group":"apple"})"));
  for (const auto& g : j["groups"])
    if (g["name"] == "apple") EXPECT_EQ(g["state"], "off");
}

TEST_F(RulesRouteTest, ListWithoutReloadHookNeedsARestart) {
  opt_.ReloadRules = nullptr;
  auto j = J(Do("GET", ""));
  EXPECT_EQ(j["requires_restart"], true);
  EXPECT_FALSE(j.contains("changed"));
  EXPECT_EQ(j["config_path"], opt_.ConfigPath);
}

TEST_F(RulesRouteTest, ConcurrentEditsAllSurvive) {
  // Builds the API on this thread, before the editors could race to create it.
  API();
  std::vector<std::thread> editors;
  for (int i = 0; i < 50; ++i)
    editors.emplace_back([this, i] {
      auto r =
          Do("POST", base::Sprintf(R"({"action":"add","kind":"proxy","pattern":"host%d.example.net"})", i));
      EXPECT_EQ(r.Status, 200) << r.Body;
    });
  for (auto& t : editors) t.join();
  // 50 added hosts plus example.org from SetUp; an edit that overwrote another would leave fewer.
  EXPECT_EQ(J(Do("GET", ""))["proxy"].size(), 51u);
}

TEST(LogWord, PlainWordsStayCallerTextIsQuoted) {
  EXPECT_EQ(LogWord("egress_add"), "egress_add");
  // The newline comes out as a backslash and an n, so caller text cannot begin a log line of its
  // own.
  EXPECT_EQ(LogWord("x uid=0\n2026/12/19 guardian_fake"), "\"x uid=0\\n2026/12/19 guardian_fake\"");
  EXPECT_EQ(LogWord(""), "\"\"");
}

}  // namespace
}  // namespace qv::localapi
