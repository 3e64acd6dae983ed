#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "leakcheck/leakfacts/leakfacts.h"
#include "leakcheck/leakfacts/leakfacts_testing.h"
#include "support/https_collector.h"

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

// The reach targets are HTTPS sites: their stand-ins here are too, under a CA of the test's
// own that the probes trust through SSL_CERT_FILE.
class ReachHTTPS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(::testing::TempDir() + "qv-reach-ca-" + std::to_string(::getpid()));
    std::filesystem::create_directories(*dir_);
    ca_ = new qv::testing::TestCA(qv::testing::MakeTestCA(*dir_));
    setenv("SSL_CERT_FILE", ca_->CAFile.c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("SSL_CERT_FILE");
    std::filesystem::remove_all(*dir_);
    delete ca_;
    delete dir_;
  }
  void SetUp() override { ASSERT_FALSE(ca_->CAFile.empty()) << "openssl could not make the test CA"; }
  static CannedHTTP Site(std::map<std::string, std::string> answers) {
    return CannedHTTP(std::move(answers), ca_->CertFile, ca_->KeyFile);
  }
  static std::string* dir_;
  static qv::testing::TestCA* ca_;
};
std::string* ReachHTTPS::dir_ = nullptr;
qv::testing::TestCA* ReachHTTPS::ca_ = nullptr;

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

TEST_F(ReachHTTPS, AnswersAreJudgedOnTheFirstReplyAndItsFirst8KiB) {
  std::string big(8192, 'x');
  CannedHTTP srv = Site({
      {"/refused",
       CannedHTTP::Answer(403, "Forbidden", R"({"error":{"type":"x","message":"unsupported_country"}})")},
      {"/moved", CannedHTTP::Answer(301, "Moved", "", "Location: /json\r\n")},
      {"/json", CannedHTTP::Answer(401, "Unauthorized", R"({"error":"missing key"})")},
      {"/challenge", CannedHTTP::Answer(403, "Forbidden", "<html>challenges.cloudflare.com</html>")},
      // The challenge marker sits just past the first 8 KiB: it must not be seen.
      {"/big", CannedHTTP::Answer(403, "Forbidden", big + "challenges.cloudflare.com")},
  });
  ASSERT_TRUE(srv.Ok());
  struct Case {
    std::string path;
    ReachState state;
    std::string detail;
  };
  const std::vector<std::vector<Case>> runs = {
      {{"/refused", ReachState::kRefused, "HTTP 403"},
       {"/moved", ReachState::kUndetermined, "HTTP 301"},  // judged on the redirect, not followed
       {"", ReachState::kUnreachable, "this target URL could not be parsed"},
       {"/big", ReachState::kUndetermined, "HTTP 403"}},
      {{"/json", ReachState::kReachable, "HTTP 401"},
       {"/challenge", ReachState::kChallenged, "HTTP 403"},
       {"/missing", ReachState::kReachable, "HTTP 404"},  // a 404 with a blank body
       {"/refused", ReachState::kRefused, "HTTP 403"}},
  };
  int asked = 0;
  for (const auto& run : runs) {
    std::vector<std::string> urls;
    for (const auto& c : run) urls.push_back(c.path.empty() ? "not a url" : srv.URL(c.path));
    TargetsAt at(urls);
    auto got = CollectReach(base::Context::Background(), LiveReachDial(), {});
    ASSERT_EQ(got.size(), run.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].TargetID, leakcheck::ReachTargets()[i].ID);
      EXPECT_EQ(got[i].Path, "current");
      EXPECT_EQ(got[i].State, run[i].state) << run[i].path << ": " << got[i].Detail;
      EXPECT_EQ(got[i].Detail, run[i].detail) << run[i].path;
      if (!run[i].path.empty()) ++asked;
    }
  }
  EXPECT_EQ(srv.Requests(), asked) << "one request per target: no redirect followed";
}

TEST_F(ReachHTTPS, SilenceAndAnEndedBudgetAreUnreachable) {
  CannedHTTP srv = Site(std::map<std::string, std::string>{{"/silent", ""}});
  ASSERT_TRUE(srv.Ok());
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

TEST_F(ReachHTTPS, ACertificateNotTrustedIsUnreachable) {
  CannedHTTP srv = Site({{"/", CannedHTTP::Answer(200, "OK", "{}")}});
  unsetenv("SSL_CERT_FILE");
  TargetsAt at({srv.URL("/"), srv.URL("/"), srv.URL("/"), srv.URL("/")});
  auto got = CollectReach(base::Context::Background(), LiveReachDial(), {});
  setenv("SSL_CERT_FILE", ca_->CAFile.c_str(), 1);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].State, ReachState::kUnreachable) << got[0].Detail;
  EXPECT_EQ(srv.Requests(), 0);
}

}  // namespace
}  // namespace qv::leakfacts
