#include <gtest/gtest.h>
#include <stdlib.h>

#include "leakcheck/leakfacts/leakfacts.h"
#include "leakcheck/leakfacts/leakfacts_testing.h"

namespace qv::leakfacts {
namespace {

using leakcheck::ReachState;
using testing::CannedHTTP;

struct TargetsAt {
  explicit TargetsAt(const std::vector<std::string>& urls) {
    auto ts = leakcheck::ReachTargets();
    for (size_t i = 0; i < ts.size(); ++i) {
      std::string key = "QV_LEAKCHECK_REACH_";
      for (char c : ts[i].ID) key += static_cast<char>(std::toupper(c));
      keys.push_back(key);
      setenv(key.c_str(), urls[i].c_str(), 1);
    }
  }
  ~TargetsAt() {
    for (auto& k : keys) unsetenv(k.c_str());
  }
  std::vector<std::string> keys;
};

TEST(Reach, BudgetAndNoPaths) {
  DialFunc d = LiveReachDial();
  EXPECT_EQ(ReachBudgetFor(d, {}), std::chrono::seconds(37));
  EXPECT_EQ(ReachBudgetFor(d, d), std::chrono::seconds(69));
  EXPECT_EQ(ReachBudgetFor({}, {}), std::chrono::seconds(5));
  CannedHTTP srv({});
  TargetsAt at({srv.URL("/a"), srv.URL("/b"), srv.URL("/c"), srv.URL("/d")});
  EXPECT_TRUE(CollectReach(base::Context::Background(), {}, {}).empty());
  EXPECT_EQ(srv.Requests(), 0);
  DialFunc cur = d, byp;
  EXPECT_EQ(WithBypass(base::Context::Background(), cur, byp).Message(),
            "probing directly from the physical network interface is only available on macOS");
  EXPECT_FALSE(byp);
}

TEST(Reach, AnswersAreJudgedOnTheFirstReplyAndItsFirst8KiB) {
  std::string big(8192, 'x');
  CannedHTTP srv({
      {"/refused",
       CannedHTTP::Answer(403, "Forbidden", R"({"error":{"type":"x","message":"unsupported_country"}})")},
      {"/moved", CannedHTTP::Answer(301, "Moved", "", "Location: /json\r\n")},
      {"/json", CannedHTTP::Answer(401, "Unauthorized", R"({"error":"missing key"})")},
      // The challenge marker sits just past the first 8 KiB: it must not be seen.
      {"/big", CannedHTTP::Answer(403, "Forbidden", big + "challenges.cloudflare.com")},
  });
  TargetsAt at({srv.URL("/refused"), srv.URL("/moved"), "not a url", srv.URL("/big")});
  auto got = CollectReach(base::Context::Background(), LiveReachDial(), {});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].State, ReachState::kRefused);
  EXPECT_EQ(got[0].Detail, "HTTP 403");
  EXPECT_EQ(got[0].Path, "current");
  EXPECT_EQ(got[1].Detail, "HTTP 301");
  EXPECT_EQ(got[1].State, ReachState::kUndetermined) << "the redirect is not followed";
  EXPECT_EQ(got[2].State, ReachState::kUnreachable);
  EXPECT_EQ(got[2].Detail, "this target URL could not be parsed");
  EXPECT_EQ(got[3].State, ReachState::kUndetermined);
  EXPECT_EQ(srv.Requests(), 3);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].TargetID, leakcheck::ReachTargets()[i].ID);
}

TEST(Reach, SilenceAndAnEndedBudgetAreUnreachable) {
  CannedHTTP srv(std::map<std::string, std::string>{{"/silent", ""}});
  TargetsAt at({srv.URL("/silent"), srv.URL("/silent"), srv.URL("/silent"), srv.URL("/silent")});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  auto got = ProbeReach(ctx, LiveReachDial(), "current");
  cancel({});
  ASSERT_EQ(got.size(), 4u);
  for (const auto& p : got) {
    EXPECT_EQ(p.State, ReachState::kUnreachable);
    EXPECT_EQ(p.Detail, "this path could not be reached");
  }
}

}  // namespace
}  // namespace qv::leakfacts
