// `qv fleet report` through the real binary. The Guardian socket is served here by the real
// fleet handler with the real report sender, whose tunnel road goes to a real store on
// loopback; /v1/apps answers recorded samples (answers a Core on this platform cannot give).
// The member machine is set up by writing its files the way a join writes them.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "core/appattr/appattr.h"
#include "fleet/syncstore/syncstore.h"
#include "guardian/fleetadmin/fleetadmin.h"
#include "guardian/fleetblob/fleet_blob.h"
#include "guardian/fleetreport/fleetreport.h"
#include "guardian/fleetstate/fleet_state.h"
#include "guardian/localapi/server.h"
#include "outbound/netconn/asio_conn.h"
#include "support/run_program.h"
#include "support/testpeers.h"

namespace qv::fleetreport {
namespace {

namespace fs = std::filesystem;
const base::Context kBG = base::Context::Background();
// Join writes this key into the member state and Stored opens reports with it, so the two must
// stay the same value.
const std::string kKey(32, '\x2a');

// The binary's run: its exit status, and its output and errors in the order written.
using Ran = qv::testing::ProgramResult;

// BytesDown is half of up, so 400 up gives 200 down and 50 gives 25, which are the figures the
// expected output shows. The path under /opt/private is a marker: the test later checks that it
// does not reach the stored report.
appattr::AppRow Row(std::string app, int64_t up, std::vector<std::string> dests) {
  appattr::AppRow r;
  r.App = std::move(app);
  r.Conns = 2;
  r.BytesUp = up;
  r.BytesDown = up / 2;
  r.Dests = std::move(dests);
  r.ExecPath = "/opt/private/" + r.App;
  return r;
}

// The fixture plays both ends of a report. Qv runs the binary, which calls the socket served by
// server_; the handler passes the draft to sender_, whose Put writes to store_; Stored then reads
// the store back directly. The server has to answer on its own threads, since the test thread
// blocks inside Qv.
class Report : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart, and removing the directory first clears what an
    // earlier process with the same id may have left.
    root_ = fs::temp_directory_path() / ("qv-fleetreport-e2e-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::path qvdir = root_ / "C" / "ProgramData" / "qv";
    fs::create_directories(qvdir);
    cfg_ = (qvdir / "config.yaml").string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything reads it.
    std::ofstream(cfg_)
        << "servers:\n    - name: home\n      link: "
           "\"vless://u@10.0.0.1:443?security=reality&pbk=HOME&sid=01&sni=s\"\ncurrent: home\n";
    // Port 0 lets the system pick a free port, so callers must ask store_->Addr() for the address.
    auto st = syncstore::Server::Start({"127.0.0.1:0", (root_ / "store").string()});
    ASSERT_TRUE(st.ok());
    store_ = std::move(*st);
    sender_ = std::make_shared<ReportSender>();
    sender_->ConfigPath = cfg_;
    sender_->Protected = [] { return true; };
    // A test takes the store away by resetting store_; Put then returns an error instead of using
    // the null pointer. The address is read at call time, not captured here.
    sender_->Put = [this](const base::Context& c, const std::string& id, const std::string& body) {
      if (!store_) return base::New("the store does not answer");
      return fleetblob::PutBlob(c, plain_, id, body, {store_->Addr()});
    };
    sender_->DeviceName = [] { return "bea-pc"; };
    localapi::ServerOptions so;
    so.Handler = [this](localapi::Request& r) -> localapi::Response {
      ++requests_;
      if (r.Path == "/v1/apps") {
        // The lock makes reading the front sample and advancing the list one step, should two
        // requests overlap.
        std::lock_guard l(mu_);
        // An empty list stands for a Guardian that cannot get the apps from the Core.
        if (samples_.empty()) return localapi::JSONText(503, R"({"code":"apps_fetch_failed"})");
        auto s = samples_.front();
        // The last sample is never removed, so extra polls repeat it. With three samples the first
        // request gets the first, the second gets the second, and the third and later ones get the
        // third.
        if (samples_.size() > 1) samples_.erase(samples_.begin());
        return localapi::JSONText(200, appattr::AppTrafficResponseJSON(s));
      }
      fleetadmin::HandlerDeps d;
      d.OwnerUID = localapi::kOwnerUID;
      d.ConfigPath = cfg_;
      // Request parsing and the answer stay with the real FleetReportAction; this lambda just
      // hands it the fixture's sender.
      d.ReportSend = [this](localapi::Request& req, const guardianapi::FleetRequest& fr) {
        return FleetReportAction(
            req, [this](const base::Context& c, const ReportDraft& dr) { return sender_->Send(c, dr); }, fr);
      };
      return fleetadmin::ServeFleet(r, d);
    };
    // Callers are always taken for the owner, so the result does not depend on the user running
    // the tests.
    so.Identify = [](int) { return localapi::PeerCredentials{localapi::kOwnerUID, true, 0}; };
    server_ = std::make_unique<localapi::Server>(so);
    ASSERT_FALSE(server_->Start(testpeers::ListenUnix((qvdir / "guardian.sock").string())));
  }
  void TearDown() override {
    // The server goes first because its handler reaches into store_ and sender_; the files go
    // last, once nothing serves from them.
    server_.reset();
    store_.reset();
    fs::remove_all(root_);
  }
  // Makes the machine a member by saving the state file alone, with no admin or invitation
  // involved. The admin, device and key values reappear in the assertions and in Stored, so a
  // change here must be made there too.
  void Join() {
    fleetstate::MemberState m;
    m.FleetID = std::string(32, 'f');
    m.Admin = "Ann";
    m.SignPub = std::string(32, '\x01');
    m.Key = kKey;
    m.Member = "bea";
    m.Cred = {"11111111-2222-4333-8444-555555555555", ""};
    m.AppliedVersion = 1;
    m.Names = {{"0011223344556677", "home"}};
    m.Device = "8899aabbccddeeff";
    ASSERT_FALSE(fleetstate::SaveFleetSecret(fleetstate::MemberStatePath(cfg_), fleetstate::ToJSON(m)));
  }
  Ran Qv(std::vector<std::string> args) {
    args.insert(args.begin(), QV_EXE);
    qv::testing::ProgramOptions o;
    o.env["QV_PLATFORM_ROOT"] = root_.string();
    // Errors land in the same text as normal output, which is why the tests search r.out even for
    // refusals.
    o.errorsToOutput = true;
    return qv::testing::RunProgram(args, o);
  }
  // The reports on the store, opened.
  std::vector<fleet::Diagnostic> Stored() {
    // Needs a running store: it dereferences store_, so it cannot be called after a test has reset
    // it. If listing fails, the loop gets an empty list instead of touching the error result.
    std::vector<fleet::Diagnostic> out;
    auto ids = fleetblob::ListBlobs(kBG, plain_, fleet::DiagPrefix(kKey), {store_->Addr()});
    EXPECT_TRUE(ids.ok());
    for (const auto& id : ids.ok() ? *ids : std::vector<std::string>{}) {
      auto b = fleetblob::GetBlob(kBG, plain_, id, {store_->Addr()});
      fleet::Diagnostic d;
      // The ok() check comes first so that *b is not read after a failed fetch. A report that
      // cannot be opened fails the test but is still added, as an empty entry, so the count
      // matches the store's.
      EXPECT_TRUE(b.ok() && !fleet::OpenReport(id, *b, &d, kKey));
      out.push_back(d);
    }
    return out;
  }

  fs::path root_;
  std::string cfg_;
  std::unique_ptr<syncstore::Server> store_;
  netconn::NetDialer plain_;
  std::shared_ptr<ReportSender> sender_;
  std::unique_ptr<localapi::Server> server_;
  std::atomic<int> requests_{0};
  std::mutex mu_;
  // Filled by a test before it runs the binary, then consumed by the handler under mu_.
  std::vector<appattr::AppTrafficResponse> samples_;
};

// Each case must exit with 1 and its own message. guardianAsked tells where the refusal came from:
// false means the command stopped on its arguments before sending a request, true means the
// Guardian was contacted first.
TEST_F(Report, ChecksTextsAndCodes) {
  struct Case {
    std::string name;
    bool member;
    std::vector<std::string> args;
    std::string want;
    bool guardianAsked;
  };
  std::string n501(501, 'n');
  // The limits are tried one step outside: 121 seconds against 120, and 501 characters against
  // 500.
  std::vector<Case> cases = {
      {"record past 120", true, {"--record", "121", "--yes"}, "--record is at most 120 seconds", false},
      {"negative record", true, {"--record=-5", "--yes"}, "--record is at most 120 seconds", false},
      {"long note", true, {"--note", n501, "--yes"}, "the note is 501 characters; at most 500", false},
      {"no member",
       false,
       {"--note", "x", "--yes"},
       "this machine is not in a fleet, so there is no admin to send a report to",
       true},
      {"a site with a space",
       true,
       {"--site", "example.com x", "--yes"},
       "nothing was changed: invalid report: the site must be one domain or address, with no spaces",
       true},
      {"no terminal",
       true,
       {"--note", "x"},
       "non-interactive environment; the upgrade cannot be confirmed; to send without being asked: qv fleet "
       "report "
       "… --yes",
       true},
  };
  for (const auto& c : cases) {
    // Membership is rebuilt for each case, so a member state left by the case before cannot hide
    // the "no member" refusal.
    fs::remove(fleetstate::MemberStatePath(cfg_));
    if (c.member) Join();
    // The counter is cleared so that it covers this run alone; the check below asks whether there
    // were requests, not how many.
    requests_ = 0;
    std::vector<std::string> args = {"fleet", "report"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = Qv(args);
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.out;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << c.name << ": " << r.out;
    EXPECT_EQ(requests_ > 0, c.guardianAsked) << c.name;
  }
  EXPECT_TRUE(Stored().empty());
}

TEST_F(Report, RecordedThenSentAndQueuedWhenTheStoreIsDown) {
  Join();
  // The probe, then two samples: the second one's totals are the later ones.
  appattr::AppTrafficResponse probe, one, two;
  probe.Subscribed = one.Subscribed = two.Subscribed = true;
  one.Report.Groups = {{"tunnel", {Row("curl", 100, {"a.example:443"})}},
                       {"direct", {Row("curl", 50, {"lan:80"})}}};
  // Totals are running ones, so curl's tunnel row must end at 400, not 100 + 400. The direct row
  // is missing from this sample and must still survive from the one before, while ssh appears here
  // for the first time.
  two.Report.Groups = {
      {"tunnel", {Row("curl", 400, {"a.example:443", "b.example:443"}), Row("ssh", 10, {"h:22"})}}};
  samples_ = {probe, one, two};
  Ran r =
      Qv({"fleet", "report", "--site", "example.com", "--note", "  pages hang  ", "--record", "11", "--yes"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(
                "Recording which apps connect where for 11 seconds; use the app that has the problem now…\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  Recording: 11 seconds of which apps connected where\n"
                       "    curl  TUNNEL  ↑ 400 B ↓ 200 B\n"
                       "      a.example:443\n"
                       "      b.example:443\n"
                       "    curl  DIRECT  ↑ 50 B ↓ 25 B\n"
                       "      lan:80\n"
                       "    ssh  TUNNEL  ↑ 10 B ↓ 5 B\n"
                       "      h:22\n"),
            std::string::npos)
      << r.out;
  // Starting the search at size - 2 skips the final newline, so it finds the one before the last
  // line. For "a\nb\n" it finds index 1 and the substring is "b\n".
  EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1), "✓ sent to Ann\n");
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  const auto& d = stored[0];
  // The note was passed with two spaces on either side; they are trimmed before it is stored.
  EXPECT_EQ(d.Note, "pages hang");
  EXPECT_EQ(d.Site, "example.com");
  EXPECT_EQ(d.Device, "8899aabbccddeeff");
  EXPECT_EQ(d.DeviceName, "bea-pc");
  EXPECT_EQ(d.RecordSeconds, 11);
  EXPECT_EQ(d.RecordGap, "");
  // Three rows come out of two samples: curl by tunnel, curl direct and ssh. The check is fatal
  // because the next one indexes the list.
  ASSERT_EQ(d.Record.size(), 3u);
  EXPECT_EQ(d.Record[0],
            (fleet::RecordRow{"curl", "tunnel", {"a.example:443", "b.example:443"}, 0, 400, 200, {}}));
  for (const auto& row : d.Record) EXPECT_EQ(row.Path.find("/opt/private"), std::string::npos);

  // The store does not answer and no outage is known: the report waits in the outbox.
  store_.reset();
  // From here on /v1/apps answers 503. The next run does not record, so this first matters for the
  // run with --record 5.
  samples_.clear();
  r = Qv({"fleet", "report", "--note", "again", "--yes"});
  // Queuing counts as success: the exit status is 0 although nothing reached the store.
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(
                "Saved on this machine: qv sends it to Ann once protection is on and the server is reachable "
                "again.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(FleetOutboxEntries(cfg_).size(), 1u);

  // The Guardian cannot ask the Core: the recording is left out with its warning.
  r = Qv({"fleet", "report", "--record", "5", "--yes"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(
      r.out.find("  Recording: none\n    ⚠ part of the recording is missing: qv was not running or did not "
                 "answer (the report is sent without it)\n"),
      std::string::npos)
      << r.out;
  // The second report joins the first in the outbox instead of replacing it.
  EXPECT_EQ(FleetOutboxEntries(cfg_).size(), 2u);
}

}  // namespace
}  // namespace qv::fleetreport
