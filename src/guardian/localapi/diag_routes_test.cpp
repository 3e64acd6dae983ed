// The doctor, logs, explain and apps routes served directly, over real files.
#include "guardian/localapi/diag_routes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "guardian/localapi/fake_manager_test.h"

namespace qv::localapi {
namespace {

// The three fields are the UID, Got and the PID. Got is true in all three, so these callers count
// as identified and differ by UID alone; the PID of 0 stands for unknown.
const PeerCredentials kRoot{kRootUID, true, 0};
const PeerCredentials kOwner{kOwnerUID, true, 0};
const PeerCredentials kOther{kOtherUID, true, 0};

// Builds a request without a socket. The peer defaults to the owner, so a test names a caller
// where the caller is what it checks.
Request Req(std::string method, std::string target, PeerCredentials peer = kOwner) {
  Request r;
  r.Method = std::move(method);
  r.Target = std::move(target);
  r.Peer = peer;
  // Fills Path and Query from Target, as the handlers read those and not the raw target.
  ParseTarget(r);
  return r;
}

// Gives each test its own directory and a DiagRoutes for an owner, with no facts, log sources or
// fan-out wired. A test sets the field it needs, and what it leaves alone answers as unwired.
class DiagRoutesTest : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-diag-XXXXXX";
    // mkdtemp writes the final name over the X characters in place, so the template has to be a
    // writable array and not a string literal.
    dir_ = ::mkdtemp(tmpl);
    d_.OwnerUID = kOwnerUID;
    d_.ConfigPath = dir_ + "/config.yaml";
    // Nothing listens at this path, so an explain or apps request that passes its own checks ends
    // in a 503. The tests use that to tell "accepted and forwarded" from "refused here".
    d_.CoreSocket = dir_ + "/no-core.sock";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string File(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    // Binary mode keeps line endings as written, which the carriage return case depends on. The
    // stream is a temporary, so it is closed and flushed by the end of this statement, before a
    // test reads the file back.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::string dir_;
  DiagRoutes d_;
};

// Covers the counting rules on small texts, then the missing file, then a file longer than one
// read block.
TEST_F(DiagRoutesTest, TailLines) {
  struct Case {
    const char* what;
    std::string text;
    int n;
    std::vector<std::string> want;
  };
  std::string lines10;
  for (int i = 1; i <= 10; ++i) lines10 += "line " + std::to_string(i) + "\n";
  for (const auto& c : std::vector<Case>{
           {"fewer lines than asked", lines10, 200, {}},
           {"the last three", lines10, 3, {"line 8", "line 9", "line 10"}},
           {"trailing line feeds", "a\nb\n\n\n", 5, {"a", "b"}},
           {"no final line feed", "a\nb", 1, {"b"}},
           {"a carriage return stays", "a\r\nb\r\n", 1, {"b\r"}},
           {"an empty file", "", 5, {}},
           {"only line feeds", "\n\n", 5, {}},
           {"none asked", "a\n", 0, {}},
       }) {
    auto got = TailLines(File("t.log", c.text), c.n);
    ASSERT_TRUE(got.ok()) << c.what;
    std::vector<std::string> want = c.want;
    // This row is recognised by its text, and its ten expected lines are built here. Renaming the
    // row without changing this comparison would leave it expecting no lines.
    if (std::string(c.what) == "fewer lines than asked")
      for (int i = 1; i <= 10; ++i) want.push_back("line " + std::to_string(i));
    EXPECT_EQ(*got, want) << c.what;
  }
  // A missing file is an error when lines are wanted, yet n of 0 succeeds on the same path, as the
  // next check shows.
  EXPECT_FALSE(TailLines(dir_ + "/missing.log", 5).ok());
  EXPECT_TRUE(TailLines(dir_ + "/missing.log", 0).ok());  // not even opened

  // 200 lines of 700 bytes span three blocks: exactly those, the first whole.
  std::string big;
  for (int i = 0; i < 1000; ++i) big += std::to_string(i) + std::string(700, 'x') + "\n";
  auto got = TailLines(File("big.log", big), 200);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 200u);
  EXPECT_EQ(got->front(), "800" + std::string(700, 'x'));
  EXPECT_EQ(got->back(), "999" + std::string(700, 'x'));
}

TEST_F(DiagRoutesTest, LogsRoute) {
  std::string guard = File("qv-guard.err.log", "g1\ng2\ng3\n");
  // The second source names a file that is not created, so one answer shows both a readable and an
  // unreadable log.
  d_.LogSources = std::vector<LogSource>{{"guardian-errors", guard}, {"core", dir_ + "/qv.log"}};
  struct Case {
    std::string target;
    PeerCredentials peer;
    std::string method;
    int status;
  };
  // The rows pin the accepted range at its upper end, 2000 against 2001, and at 0 below. An empty
  // value is taken like an absent one. The stranger's POST gives 403 and not 405, so the caller is
  // judged before the method.
  for (const auto& c : std::vector<Case>{{"/v1/logs?lines=0", kOwner, "GET", 400},
                                         {"/v1/logs?lines=2001", kOwner, "GET", 400},
                                         {"/v1/logs?lines=-3", kOwner, "GET", 400},
                                         {"/v1/logs?lines=abc", kOwner, "GET", 400},
                                         {"/v1/logs?lines=2000", kOwner, "GET", 200},
                                         {"/v1/logs?lines=", kRoot, "GET", 200},
                                         {"/v1/logs", kOther, "POST", 403},
                                         {"/v1/logs", kOwner, "POST", 405}}) {
    Request r = Req(c.method, c.target, c.peer);
    EXPECT_EQ(ServeLogs(r, d_).Status, c.status) << c.target << " " << c.method;
  }
  // The whole body is compared, so key order, source order and the final newline are all part of
  // what is checked. An unreadable log does not fail the request: it keeps its entry, with no
  // lines and a fixed sentence.
  Request r = Req("GET", "/v1/logs?lines=2");
  EXPECT_EQ(ServeLogs(r, d_).Body, R"({"logs":[{"name":"guardian-errors","path":")" + guard +
                                       R"(","lines":["g2","g3"]},{"name":"core","path":")" + dir_ +
                                       R"(/qv.log","lines":[],"unavailable":"could not read this log"}]})"
                                       "\n");
  // Here just the owner is set and LogSources stays empty as an optional, which means unwired,
  // unlike a list that holds no sources.
  EXPECT_EQ(ServeLogs(r, DiagRoutes{kOwnerUID}).Status, 501);
}

// Each row stops at a different check, in the order caller, method, argument, Core. The 503 rows
// are those whose arguments were accepted.
TEST_F(DiagRoutesTest, ExplainAndAppsChecksBeforeTheCore) {
  struct Case {
    std::string target;
    PeerCredentials peer;
    std::string method;
    int status;
    std::string body;
  };
  // Puts an escaped space on both sides of n letters. With 255 letters the decoded value has 257
  // characters and is still accepted, so the length limit applies after trimming; 256 letters are
  // refused.
  auto tgt = [](size_t n) { return "/v1/explain?target=%20" + std::string(n, 'a') + "%20"; };
  for (const auto& c : std::vector<Case>{
           {"/v1/explain?target=x", kOther, "POST", 403,
            R"({"error":"explain requires owner or root peer"})"},
           {"/v1/explain?target=x", kOwner, "POST", 405, R"({"error":"method not allowed"})"},
           {"/v1/explain?target=%20%20", kOwner, "GET", 400, R"({"code":"explain_target_invalid"})"},
           {tgt(256), kOwner, "GET", 400, R"({"code":"explain_target_invalid"})"},
           {tgt(255), kOwner, "GET", 503,
            R"({"code":"explain_core_unreachable"})"},  // sent to the (absent) Core
           {"/v1/apps", kOther, "PUT", 403, R"({"error":"apps require owner or root peer"})"},
           {"/v1/apps?window=short", kOwner, "GET", 400, R"({"code":"apps_bad_window"})"},
           {"/v1/apps?window=", kOwner, "GET", 503, R"({"code":"apps_fetch_failed"})"},
           {"/v1/apps?window=long", kRoot, "GET", 503, R"({"code":"apps_fetch_failed"})"},
           {"/v1/apps/sockets", kOther, "POST", 403, R"({"error":"apps require owner or root peer"})"},
           {"/v1/apps/sockets", kOwner, "POST", 405, R"({"error":"method not allowed"})"},
           {"/v1/apps/sockets", kOwner, "GET", 501, R"({"code":"apps_sockets_unsupported"})"},
       }) {
    Request r = Req(c.method, c.target, c.peer);
    // Picks the handler by the parsed path, standing in for the route table, so the rows can mix
    // three routes.
    Response resp = r.Path == "/v1/explain" ? ServeExplain(r, d_)
                    : r.Path == "/v1/apps"  ? ServeApps(r, d_)
                                            : ServeAppSockets(r, d_);
    EXPECT_EQ(resp.Status, c.status) << c.target;
    EXPECT_EQ(resp.Body, c.body + "\n") << c.target;
  }
}

TEST_F(DiagRoutesTest, DoctorRoute) {
  int calls = 0;
  // Stands in for the collector of facts. It counts its calls and checks what the route passes in:
  // a context with a deadline and the configured path.
  d_.DoctorFacts = [&](const base::Context& ctx, const std::string& path, const guardianapi::Status& s) {
    ++calls;
    EXPECT_TRUE(ctx.Deadline());
    EXPECT_EQ(path, d_.ConfigPath);
    doctor::Facts f;
    f.ConfigPath = path;
    // An unreadable configuration makes the report judge something as failed, which is why the log
    // line below expects ok=false while the answer is still 200.
    f.Config.ReadErr = "open: permission denied";
    f.Guardian = doctor::GuardianFact{{}, {}, s.Desired};
    return f;
  };
  d_.Status = [] {
    guardianapi::Status s;
    s.Desired = "on";
    return s;
  };
  Request other = Req("POST", "/v1/doctor", kOther);
  EXPECT_EQ(ServeDoctor(other, d_).Body, "{\"error\":\"doctor requires owner or root peer\"}\n");
  Request post = Req("POST", "/v1/doctor");
  EXPECT_EQ(ServeDoctor(post, d_).Status, 405);
  // Capture starts after the two refused requests, so the log text examined below comes from the
  // GET alone.
  base::LogCaptureStart();
  Request get = Req("GET", "/v1/doctor");
  Response resp = ServeDoctor(get, d_);
  std::string log = base::LogCaptureTake();
  EXPECT_EQ(resp.Status, 200);
  auto report = doctor::ParseReport(resp.Body);
  ASSERT_TRUE(report.ok()) << resp.Body;
  EXPECT_FALSE(report->Checks.empty());
  // One call after three requests: the refused caller and the refused method did not cause facts
  // to be collected.
  EXPECT_EQ(calls, 1);
  EXPECT_NE(log.find("guardian_doctor_requested uid=" + std::to_string(kOwnerUID)), std::string::npos);
  EXPECT_NE(log.find("guardian_doctor_result uid=" + std::to_string(kOwnerUID) +
                     " ok=false checks=" + std::to_string(report->Checks.size()) + " elapsed="),
            std::string::npos)
      << log;
  // The same POST that gave 405 above now gets the unwired sentence, so the wiring is checked
  // before the method.
  d_.DoctorFacts = nullptr;
  EXPECT_EQ(ServeDoctor(post, d_).Body, "{\"error\":\"doctor unavailable: not wired\"}\n");
}

TEST(LogSources, Names) {
  auto s = GuardianLogSources();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].Name, "guardian-errors");
  EXPECT_EQ(s[1].Name, "core");
  // Recovers the data directory by cutting "/qv.log" off the Core's path, so the test does not
  // depend on where the platform puts it.
  std::string dir = s[1].Path.substr(0, s[1].Path.size() - std::string("/qv.log").size());
  EXPECT_EQ(LogSourceName(dir + "/qv-guard.log"), "guardian");
  EXPECT_EQ(LogSourceName(dir + "/other/auto-update.log"), "auto-update.log");
}

}  // namespace
}  // namespace qv::localapi
