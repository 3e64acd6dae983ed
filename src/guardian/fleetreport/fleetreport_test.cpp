/*
 * Drives fleet reports from a user's draft to their place of rest: the draft is checked, filled
 * in, cut to size and sealed, then delivered through the tunnel, relayed by way of another server,
 * or kept in an on-disk outbox. The later tests cover the status writer, which puts a device's
 * status in a store and then flushes that outbox. The fixtures hold a fake clock, a protection
 * flag, an outage and a put function that the callbacks read at call time, so a test steers the
 * next send by assigning a field. Log capture runs through each fixture test, because several
 * outcomes show only in the log.
 */
#include "guardian/fleetreport/fleetreport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/log.h"
#include "base/version.h"
#include "fleet/syncstore/syncstore.h"
#include "guardian/fleetblob/fleet_blob.h"
#include "outbound/netconn/asio_conn.h"

namespace qv::fleetreport {
namespace {

namespace fs = std::filesystem;
using base::Error;
using namespace std::chrono_literals;

const base::Context kBG = base::Context::Background();
// 32 bytes, the length a member key must have: the membership cases below use 31 and 33 and are
// refused. The fixture's member state holds this same key, so whatever it seals can be opened with
// it here.
const std::string kKey(32, '\x05');
const base::Time kT0 = base::Time(std::chrono::seconds(1800000000));

// The host here is also what the status test gives as the running server's host, which is how that
// status comes to name "home".
std::string HomeLink() {
  return "vless://u@10.0.0.1:443?security=reality&pbk=HOME&sid=01&sni=s";
}
std::string FarLink(int i) {
  return "vless://u@10.0.1." + std::to_string(i) + ":443?security=reality&pbk=FAR" + std::to_string(i) +
         "&sid=02&sni=s";
}

// A member machine's folder: config.yaml with "home" current and far1..far3, member.json.
class Member : public ::testing::Test {
 protected:
  // The folder name depends on the process id, so test processes running side by side do not share
  // one; tests within a process reuse it, hence the removal first. member.json is left unwritten:
  // a test is not a member until it calls WriteMember.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-fleetreport-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    cfg_ = (dir_ / "config.yaml").string();
    std::ofstream c(cfg_);
    c << "servers:\n    - name: home\n      link: \"" << HomeLink() << "\"\n";
    for (int i = 1; i <= 3; ++i) c << "    - name: far" << i << "\n      link: \"" << FarLink(i) << "\"\n";
    c << "current: home\n";
    // Closed here so that the whole config is on disk before the code under test reads it.
    c.close();
    state_.FleetID = std::string(32, 'f');
    state_.Admin = "Ann";
    state_.SignPub = std::string(32, '\x01');
    state_.Key = kKey;
    state_.Member = "bea";
    state_.Names = {{"s0", "home"}, {"s1", "far1"}, {"s2", "far2"}, {"s3", "far3"}};
    base::LogCaptureStart();
  }
  void TearDown() override {
    base::LogCaptureTake();
    fs::remove_all(dir_);
  }
  // An Error is true when something failed, hence ASSERT_FALSE. A failure here leaves this helper
  // but not the calling test, which runs on with the failure recorded.
  void WriteMember(const fleetstate::MemberState& s) {
    ASSERT_FALSE(fleetstate::SaveFleetSecret(fleetstate::MemberStatePath(cfg_), fleetstate::ToJSON(s)));
  }
  // Uses EXPECT because ASSERT cannot stand in a function that returns a value. On failure the
  // caller gets an empty state and carries on.
  fleetstate::MemberState ReadMember() {
    auto m = fleetstate::LoadMemberState(fleetstate::MemberStatePath(cfg_));
    EXPECT_TRUE(m.ok() && m->IsMember);
    return m.ok() ? m->State : fleetstate::MemberState{};
  }
  // The callbacks capture the fixture and read its fields when called, so changing now_,
  // protected_ or down_ affects a sender already made. Doctor, Explain, BlobVia, DeviceName and
  // Del are left for the tests that need them.
  std::shared_ptr<ReportSender> Sender() {
    auto s = std::make_shared<ReportSender>();
    s->ConfigPath = cfg_;
    s->Now = [this] { return now_; };
    s->Protected = [this] { return protected_; };
    s->TunnelDown = [this] { return down_; };
    s->Put = [this](const base::Context&, const std::string& id, const std::string& body) -> Error {
      // Noted before the failure check, so puts_ counts attempts while stored_ holds just the
      // bodies that were accepted.
      puts_.push_back(id);
      if (putFails_) return base::New("the store does not answer");
      stored_[id] = body;
      return {};
    };
    return s;
  }
  std::string Outbox() const { return FleetOutboxDir(cfg_); }

  fs::path dir_;
  std::string cfg_;
  fleetstate::MemberState state_;
  base::Time now_ = kT0;
  bool protected_ = true, putFails_ = false;
  // Empty means no outage. When set, its Since, server and cause decide whether a send may try
  // other servers.
  std::optional<guardianapi::TunnelDown> down_;
  std::vector<std::string> puts_;
  std::map<std::string, std::string> stored_;
};

TEST(Draft, RulesInOrderWithTheirTexts) {
  std::string e500, e501;
  // A two-byte character repeated 500 times makes 1000 bytes and must still pass, which proves
  // that the limit counts characters. One more "e" makes 501 and fails.
  for (int i = 0; i < 500; ++i) e500 += "\xc3\xa9";
  e501 = e500 + "e";
  struct Case {
    ReportDraft d;
    std::string want;  // empty: valid
  };
  auto note = [](std::string n) { return ReportDraft{n, "", {}, 0, "", 0}; };
  auto site = [](std::string s) { return ReportDraft{"", s, {}, 0, "", 0}; };
  const std::string p = "invalid report: ";
  // Line feed, tab and the zero-width joiner are kept in a note, while carriage return and U+0085
  // are refused. In a site, the no-break space U+00A0 counts as a space. The literals are split
  // before "b" because b is a hex digit and would otherwise be read as part of the escape.
  std::vector<Case> cases = {
      {note(e500), ""},
      {note(e501), p + "the note is 501 characters; at most 500"},
      {note("line one\nline two\tend"), ""},
      {note("a\rb"), p + "the note has a control character"},
      {note("a\xc2\x85"
            "b"),
       p + "the note has a control character"},
      {note("joined \xe2\x80\x8d kept"), ""},
      {site(std::string(255, 'a')), ""},
      {site(std::string(256, 'a')), p + "the site is longer than 255 characters"},
      {site("a b"), p + "the site must be one domain or address, with no spaces"},
      {site("a\tb"), p + "the site must be one domain or address, with no spaces"},
      {site("a\xc2\xa0"
            "b"),
       p + "the site must be one domain or address, with no spaces"},
      {ReportDraft{"", "", {}, 0, "", -1}, p + "a negative count of rows left out"},
      {ReportDraft{"", "", {}, 120, "", 0}, ""},
      {ReportDraft{"", "", {}, 121, "", 0}, p + "a recording is at most 120 seconds"},
      {ReportDraft{"", "", {}, -1, "", 0}, p + "a recording is at most 120 seconds"},
      {ReportDraft{"", "", {}, 0, "core_unreachable", 0}, ""},
      {ReportDraft{"", "", {}, 0, "lost", 0}, p + "unknown recording gap"},
      // The first rule broken decides.
      {ReportDraft{e501, "a b", {}, 999, "lost", -1}, p + "the note is 501 characters; at most 500"},
  };
  for (const auto& c : cases) {
    Error e = ValidateFleetReportDraft(c.d);
    // The texts are compared whole, as they reach the user in the action's answer. Only the first
    // 20 bytes of each field are printed on failure, since some are hundreds of bytes long.
    EXPECT_EQ(e.Message(), c.want) << c.d.Note.substr(0, 20) << "|" << c.d.Site.substr(0, 20);
    // Whatever its text, the error must match ErrInvalidReport, so that a caller can tell a bad
    // draft from other failures without comparing messages.
    if (e) EXPECT_TRUE(base::Is(e, ErrInvalidReport));
  }
}

TEST(Draft, DoctorRedactedWithPhrasesDropped) {
  doctor::Report r;
  r.Kind = "client";
  r.Version = "v0.5.22";
  r.SecretsRedacted = true;
  r.RequiresRoot = true;
  r.AddCheck("server", "fail", "cannot reach 203.0.113.7:443 (vless://pa55word@203.0.113.7:443)", "check it");
  r.AddCheck("dns", "ok", "fine");
  // The phrase is a second copy of the address beside the detail text. Redacting the text alone
  // would still let the address out, so the phrase has to go altogether.
  r.Checks[0].DetailPhrase = doctor::Raw("203.0.113.7");
  auto text = RedactedDoctorJSON(r);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("203.0.113.7"), std::string::npos) << *text;
  EXPECT_EQ(text->find("pa55word"), std::string::npos) << *text;
  // Parsing the result back shows that redaction leaves a whole report: names, statuses, hints and
  // flags survive, and just the sensitive parts are gone.
  auto back = doctor::ParseReport(*text);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->Checks.size(), 2u);
  EXPECT_EQ(back->Checks[0].Name, "server");
  EXPECT_EQ(back->Checks[0].Status, "fail");
  EXPECT_EQ(back->Checks[0].Hint, "check it");
  EXPECT_FALSE(back->Checks[0].DetailPhrase.has_value());
  EXPECT_EQ(back->Checks[1].Name, "dns");
  EXPECT_TRUE(back->RequiresRoot);
  EXPECT_TRUE(back->SecretsRedacted);
  EXPECT_EQ(back->Kind, "client");
}

TEST(Build, FittingCutsRowsThenExplainThenDoctorThenFails) {
  // Rows that fit the JSON cap but not the sealed blob: the sealed size adds 33 bytes.
  fleet::Diagnostic d;
  // An id is the 16-character prefix derived from the key followed by 16 more characters.
  d.ID = fleet::DiagPrefix(kKey) + std::string(16, '0');
  fleet::RecordRow row;
  row.App = "app";
  row.Path = "tunnel";
  // One destination of 196408 bytes, leaving 200 for the rest of the JSON. The plain text is then
  // just within its cap, and it is the sealing overhead that pushes it over.
  row.Dests = {std::string(196608 - 200, 'x')};
  d.Record = {row};
  auto b = BuildDiagnostic(d.ID, kKey, d);
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_LE(b->Sealed.size(), fleet::kMaxDiagnosticBytes);
  EXPECT_TRUE(b->Diag.Record.empty());
  // The row that was cut is added to the count of rows left out: 0 in the draft plus 1 here.
  EXPECT_EQ(b->Diag.Truncated, 1);

  // No rows: the explain answer goes, then the doctor verdict is replaced, then it fails.
  fleet::Diagnostic big;
  big.ID = d.ID;
  // The added quotes make each text a valid JSON value. Together they take 150002 + 100002 =
  // 250004 bytes, too many for one blob; without the explain answer, the 100002 of the doctor
  // report fit and are kept unchanged.
  big.Explain = "\"" + std::string(150000, 'e') + "\"";
  big.Doctor = "\"" + std::string(100000, 'd') + "\"";
  b = BuildDiagnostic(big.ID, kKey, big);
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->Diag.Explain.empty());
  EXPECT_EQ(b->Diag.Doctor.size(), 100002u);
  big.Explain = "\"" + std::string(250000, 'e') + "\"";
  // Now the doctor report alone is 250002 bytes, so dropping the explain answer is not enough. A
  // short marker takes its place, which tells a reader that a report existed.
  big.Doctor = "\"" + std::string(250000, 'd') + "\"";
  b = BuildDiagnostic(big.ID, kKey, big);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->Diag.Doctor, R"({"omitted":"too_large"})");
  fleet::Diagnostic hopeless = big;
  hopeless.Note = std::string(400, 'n');
  // The device name is not among the parts that may be cut, so 200000 bytes of it remain after
  // every cut and the build has to fail.
  hopeless.DeviceName = std::string(200000, 'n');
  b = BuildDiagnostic(hopeless.ID, kKey, hopeless);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Message(), "the report does not fit in one blob");
}

// Fills the FleetRequest by hand from a JSON body and hands it to the action with the sender's
// Send behind it. A body without "report" leaves fr.Report unset, which is how the "no report"
// case arises.
localapi::Response Action(ReportSender& s, const std::string& body) {
  localapi::Request r;
  r.Method = "POST";
  auto req = nlohmann::json::parse(body);
  guardianapi::FleetRequest fr;
  fr.Action = "report_send";
  if (req.contains("report")) {
    guardianapi::FleetReportDraft d;
    const auto& j = req["report"];
    d.Note = j.value("note", "");
    d.Site = j.value("site", "");
    // The rows stay JSON text, so decoding them is left to the action. That lets a case send
    // {"app":7} and see the wrong type answered with fleet_bad_request.
    if (j.contains("record")) d.RecordJSON = j["record"].dump();
    d.RecordSeconds = j.value("record_seconds", 0);
    d.RecordGap = j.value("record_gap", "");
    d.Truncated = j.value("truncated", 0);
    fr.Report = d;
  }
  return FleetReportAction(
      r, [&](const base::Context& c, const ReportDraft& d) { return s.Send(c, d); }, fr);
}

// The order of the checks matters: a recording of 121 seconds is refused as invalid although no
// member.json exists, so the draft is judged before membership. None of these refusals may put a
// blob or create the outbox folder.
TEST_F(Member, ActionAnswersByMembershipAndDraft) {
  auto s = Sender();
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string body;
    int status;
    std::string answer;
  };
  fleetstate::MemberState revoked = state_;
  revoked.Revoked = true;
  std::vector<Case> cases = {
      {"no report", [] {}, R"({})", 400, R"({"code":"fleet_invalid","error":"no report in the request"})"},
      {"invalid before membership", [] {}, R"({"report":{"record_seconds":121}})", 400,
       R"({"code":"fleet_invalid","error":"invalid report: a recording is at most 120 seconds"})"},
      {"rows of the wrong type", [] {}, R"({"report":{"record":[{"app":7}]}})", 400,
       R"({"code":"fleet_bad_request"})"},
      {"no member.json", [] {}, R"({"report":{"note":"x"}})", 409, R"({"code":"fleet_not_a_member"})"},
      {"revoked", [&] { WriteMember(revoked); }, R"({"report":{"note":"x"}})", 409,
       R"({"code":"fleet_member_revoked"})"},
      // A member key of another length is no membership: it is neither padded nor cut.
      {"short key",
       [&] {
         fleetstate::MemberState m = state_;
         m.Key = std::string(31, '\x05');
         WriteMember(m);
       },
       R"({"report":{"note":"x"}})", 409, R"({"code":"fleet_not_a_member"})"},
      {"long key",
       [&] {
         fleetstate::MemberState m = state_;
         m.Key = std::string(33, '\x05');
         WriteMember(m);
       },
       R"({"report":{"note":"x"}})", 409, R"({"code":"fleet_not_a_member"})"},
  };
  for (const auto& c : cases) {
    // Without this, the member.json of one case would decide the next. Removing a file that is not
    // there is no error.
    fs::remove(fleetstate::MemberStatePath(cfg_));
    c.prepare();
    auto r = Action(*s, c.body);
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(nlohmann::json::parse(r.Body), nlohmann::json::parse(c.answer)) << c.name << ": " << r.Body;
  }
  EXPECT_TRUE(puts_.empty());
  EXPECT_FALSE(fs::exists(Outbox()));

  // A failure to build or queue is the handler's general failure, its text only logged.
  WriteMember(state_);
  // Without protection the report goes straight to the outbox, and the plain file made below in
  // the folder's place makes queueing fail.
  protected_ = false;
  fs::create_directories(dir_ / "fleet");
  std::ofstream(Outbox()) << "a file where the folder goes";
  auto r = Action(*s, R"({"report":{"note":"x"}})");
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(nlohmann::json::parse(r.Body), nlohmann::json::parse(R"({"code":"fleet_failed"})"));
  // The answer carries just the general code; the cause is found in the log line, which names the
  // action.
  EXPECT_NE(base::LogCapturePeek().find("guardian_fleet_failed action=report_send err="), std::string::npos);
}

// state_ has no device id, so the first send must make one, put it in the report and save it to
// member.json. The second send has to reuse it, or one machine would look like two.
TEST_F(Member, CurrentFillsTheReportAndAssignsTheDevice) {
  WriteMember(state_);
  auto s = Sender();
  s->DeviceName = [] { return "Bea's laptop"; };
  std::optional<base::Context::TimePoint> doctorDeadline, explainDeadline;
  s->Doctor = [&](const base::Context& c) -> base::Result<doctor::Report> {
    // The deadline is kept for checking after the call, because the callback itself cannot tell
    // when the action will end.
    doctorDeadline = c.Deadline();
    doctor::Report r;
    r.Kind = "client";
    r.AddCheck("server", "fail", "203.0.113.9:443 does not answer");
    return r;
  };
  s->Explain = [&](const base::Context& c, const std::string& target) -> base::Result<std::string> {
    explainDeadline = c.Deadline();
    return std::string(R"({"target":")" + target + R"(","tcp":{"effective":"tunnel"}})");
  };
  auto r =
      Action(*s, R"({"report":{"note":"slow","site":"example.com","record":[{"app":"curl","path":"tunnel",)"
                 R"("dests":["example.com:443"],"bytes_up":5,"bytes_down":9}],"record_seconds":10}})");
  // Each deadline was set during the call: no later than its limit from the call's end.
  auto after = std::chrono::steady_clock::now();
  ASSERT_EQ(r.Status, 200) << r.Body;
  auto answer = nlohmann::json::parse(r.Body);
  EXPECT_EQ(answer.size(), 3u) << r.Body;  // initialized, report_id, delivered
  EXPECT_EQ(answer["delivered"], "current");
  std::string id = answer["report_id"];
  // The id in the answer must be the very one the blob was stored under.
  ASSERT_EQ(stored_.count(id), 1u);
  EXPECT_EQ(id.substr(0, 16), fleet::DiagPrefix(kKey));
  ASSERT_TRUE(doctorDeadline && explainDeadline);
  EXPECT_LE(*doctorDeadline, after + 10s);
  EXPECT_LE(*explainDeadline, after + 5s);

  fleet::Diagnostic d;
  ASSERT_FALSE(fleet::OpenReport(id, stored_[id], &d, kKey));
  fleetstate::MemberState m = ReadMember();
  EXPECT_EQ(m.Device.size(), 16u);
  EXPECT_EQ(d.ID, id);
  EXPECT_EQ(d.Device, m.Device);
  EXPECT_EQ(d.Member, "bea");
  EXPECT_EQ(d.DeviceName, "Bea's laptop");
  EXPECT_EQ(d.Version, base::kVersion);
  EXPECT_EQ(d.At, 1800000000);
  EXPECT_EQ(d.Note, "slow");
  EXPECT_EQ(d.Site, "example.com");
  EXPECT_EQ(d.RecordSeconds, 10);
  ASSERT_EQ(d.Record.size(), 1u);
  EXPECT_EQ(d.Record[0].Dests, std::vector<std::string>{"example.com:443"});
  EXPECT_NE(d.Explain.find("\"effective\":\"tunnel\""), std::string::npos);
  // The doctor callback returned a bare address, so this shows that redaction is applied on the
  // sending path too and not just by the function tested above.
  EXPECT_EQ(d.Doctor.find("203.0.113.9"), std::string::npos) << d.Doctor;
  EXPECT_NE(d.Doctor.find("\"server\""), std::string::npos) << d.Doctor;

  // A failed explain is logged and left out; a failed doctor is left out quietly.
  s->Explain = [](const base::Context&, const std::string&) -> base::Result<std::string> {
    return base::New("the Core does not answer");
  };
  s->Doctor = [](const base::Context&) -> base::Result<doctor::Report> { return base::New("no"); };
  // Doctor and Explain both fail now, and the report is still sent with status 200: these two
  // parts are extras whose loss must not cost the user the report.
  r = Action(*s, R"({"report":{"site":"example.com"}})");
  ASSERT_EQ(r.Status, 200);
  id = nlohmann::json::parse(r.Body)["report_id"];
  ASSERT_FALSE(fleet::OpenReport(id, stored_[id], &d, kKey));
  EXPECT_TRUE(d.Explain.empty());
  EXPECT_TRUE(d.Doctor.empty());
  EXPECT_NE(base::LogCapturePeek().find("guardian_fleet_report_explain_failed err=the Core does not answer"),
            std::string::npos);
  EXPECT_EQ(ReadMember().Device, m.Device);
}

// Stands in for the Core's relaying of a blob by way of another server. It notes which hosts were
// asked and answers with the status set for each.
struct Relay {
  std::vector<std::string> servers;   // the hosts of the links asked, in order
  std::map<std::string, int> status;  // by host; 204 when absent
  bool unsupported = false;
  // The function captures this object, so the Relay must live as long as the sender uses it.
  // Changes to status or unsupported take effect from the next call.
  RelayFunc Func() {
    return [this](const base::Context&,
                  const coreapi::BlobViaRequest& r) -> base::Result<coreapi::BlobViaResponse> {
      EXPECT_EQ(r.Method, "PUT");
      std::string host = r.Link.substr(r.Link.find('@') + 1, 8);
      servers.push_back(host);
      // The host is already noted at this point, so a test can see that one server was asked
      // before the sender gave up.
      if (unsupported) return coreapi::ErrBlobViaUnsupported;
      coreapi::BlobViaResponse a;
      a.Status = status.count(host) ? status[host] : 204;
      return a;
    };
  }
};

TEST_F(Member, DeliveryByOutageAgeCauseAndSharedFallbackMemory) {
  WriteMember(state_);
  auto s = Sender();
  Relay relay;
  s->BlobVia = relay.Func();
  // Sends a small valid report and returns how it was delivered, or an empty string after
  // recording a failure.
  auto send = [&] {
    auto r = s->Send(kBG, ReportDraft{"n", "", {}, 0, "", 0});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
    return r.ok() ? r->Delivered : "";
  };
  // Down for 30 s: no relay yet.
  down_ = guardianapi::TunnelDown{base::FormatRFC3339(kT0 - 30s), "home", "server_unreachable", ""};
  EXPECT_EQ(send(), "queued");
  EXPECT_TRUE(relay.servers.empty());
  // protected_ is true here, so it is the outage alone that keeps the tunnel from being tried.
  EXPECT_TRUE(puts_.empty());
  // A cause on this side of the network: no relay.
  down_ = guardianapi::TunnelDown{base::FormatRFC3339(kT0 - 90s), "home", "network_down", ""};
  EXPECT_EQ(send(), "queued");
  EXPECT_TRUE(relay.servers.empty());

  // 90 s with the server at fault: far1 refuses, far2 takes it.
  down_ = guardianapi::TunnelDown{base::FormatRFC3339(kT0 - 90s), "home", "server_unreachable", ""};
  relay.status["10.0.1.1"] = 500;
  EXPECT_EQ(send(), "other");
  // The refusal with 500 moves on to the next server and is logged. "home" is missing from the
  // list because it is the server that is down.
  EXPECT_EQ(relay.servers, (std::vector<std::string>{"10.0.1.1", "10.0.1.2"}));
  EXPECT_NE(base::LogCapturePeek().find("guardian_fleet_report_via_failed server=\"far1\" status=500"),
            std::string::npos);
  // Within 180 s of the same outage only far3 is left; then nothing is.
  relay.servers.clear();
  // far1 and far2 were both tried at kT0, 60 s ago, and both are still remembered; far2's success
  // does not exempt it. That leaves far3, and the send after that finds no server free.
  now_ = kT0 + 60s;
  EXPECT_EQ(send(), "other");
  EXPECT_EQ(relay.servers, std::vector<std::string>{"10.0.1.3"});
  relay.servers.clear();
  EXPECT_EQ(send(), "queued");
  EXPECT_TRUE(relay.servers.empty());
  // 180 s after far1's try it may be tried again; a new outage starts the memory afresh.
  now_ = kT0 + 180s;
  relay.status.clear();
  EXPECT_EQ(send(), "other");
  EXPECT_EQ(relay.servers, std::vector<std::string>{"10.0.1.1"});
  relay.servers.clear();
  // far1 was asked a moment ago at this same clock time. It can be asked again just because Since
  // differs, which marks another outage.
  down_->Since = base::FormatRFC3339(kT0 + 100s);
  EXPECT_EQ(send(), "other");
  EXPECT_EQ(relay.servers, std::vector<std::string>{"10.0.1.1"});

  // A Core that cannot relay: logged, queued, no further server asked.
  relay.servers.clear();
  relay.unsupported = true;
  // Since changes once more to empty the memory, so that a server is free to be asked. Otherwise
  // the report could be queued without the relay being reached at all.
  down_->Since = base::FormatRFC3339(kT0 - 100s);
  EXPECT_EQ(send(), "queued");
  EXPECT_EQ(relay.servers.size(), 1u);
  EXPECT_NE(base::LogCapturePeek().find("guardian_fleet_report_via_unsupported"), std::string::npos);

  // No outage: the tunnel; a failed put asks the watch again and falls back by what it says.
  down_.reset();
  puts_.clear();
  EXPECT_EQ(send(), "current");
  EXPECT_EQ(puts_.size(), 1u);
  putFails_ = true;
  // down_ is still empty when the failed put makes the sender look again, so there is no outage to
  // justify a relay and the report is queued.
  EXPECT_EQ(send(), "queued");
  EXPECT_NE(base::LogCapturePeek().find("guardian_fleet_report_put_failed err=the store does not answer"),
            std::string::npos);
  // Not protected: straight to the outbox, the tunnel not tried.
  putFails_ = false;
  protected_ = false;
  puts_.clear();
  EXPECT_EQ(send(), "queued");
  EXPECT_TRUE(puts_.empty());
}

// With 21 reports and room for 20, the last one queued pushes out the oldest, n0. The second half
// checks what a flush sends, removes and leaves alone.
TEST_F(Member, OutboxCapFlushOrderAndForeignFiles) {
  WriteMember(state_);
  auto s = Sender();
  protected_ = false;
  std::vector<std::string> ids;
  for (int i = 0; i < 21; ++i) {
    auto r = s->Send(kBG, ReportDraft{"n" + std::to_string(i), "", {}, 0, "", 0});
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->Delivered, "queued");
    ids.push_back(r->ID);
    // Distinct modification times, so that the order is by age and not by name.
    struct timespec ts[2] = {{1700000000 + i, 0}, {1700000000 + i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (Outbox() + "/" + r->ID).c_str(), ts, 0), 0);
  }
  std::string log = base::LogCapturePeek();
  size_t drops = 0;
  for (size_t at = 0; (at = log.find("guardian_fleet_report_outbox_dropped_oldest", at)) != std::string::npos;
       ++at)
    ++drops;
  // Exactly one drop: the first 20 reports fit, and the 21st makes room for itself by removing
  // one.
  EXPECT_EQ(drops, 1u);
  auto entries = FleetOutboxEntries(cfg_);
  ASSERT_EQ(entries.size(), 20u);
  EXPECT_EQ(entries, std::vector<std::string>(ids.begin() + 1, ids.end()));
  struct stat st;
  ASSERT_EQ(::stat(Outbox().c_str(), &st), 0);
  // The mask removes the file type bits. Folder and files must be open to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((Outbox() + "/" + ids[1]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file form: the sealed bytes as one JSON string and a line feed.
  std::ifstream f(Outbox() + "/" + ids[1]);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  ASSERT_EQ(text.back(), '\n');
  auto sealed = base::Base64Decode(nlohmann::json::parse(text).get<std::string>());
  ASSERT_TRUE(sealed.ok());
  fleet::Diagnostic d;
  ASSERT_FALSE(fleet::OpenReport(ids[1], *sealed, &d, kKey));
  EXPECT_EQ(d.Note, "n1");
  // The id becomes a file name, so a text that is not a blob id is refused before it can lead out
  // of the outbox folder.
  EXPECT_EQ(QueueFleetReport(cfg_, "../../etc", "x").Message(), "not a blob id");

  // Foreign and broken entries go unsent; hidden names, folders and temporaries are not entries.
  const std::string foreign = fleet::DiagPrefix(std::string(32, '\x09')) + std::string(16, '1');
  // The foreign id has a prefix made from another key; the broken one has the right prefix but
  // unreadable content. So they test the check of the name and the check of the content
  // separately.
  const std::string broken = fleet::DiagPrefix(kKey) + std::string(16, '2');
  std::ofstream(Outbox() + "/" + foreign) << "\"" << base::Base64Encode("sealed elsewhere") << "\"\n";
  std::ofstream(Outbox() + "/" + broken) << "not json";
  std::ofstream(Outbox() + "/notes.txt") << "x";
  std::ofstream(Outbox() + "/." + ids[2] + ".tmp-abc") << "half";
  // The name is as long as a blob id, so it must be the file type that keeps this folder out of
  // the entries.
  fs::create_directories(Outbox() + "/" + std::string(32, 'a'));
  for (const auto& n : {foreign, broken, std::string("notes.txt")}) {
    // Older than every real report, so these come first in the queue and are dealt with before the
    // refused put ends the flush.
    struct timespec ts[2] = {{1600000000, 0}, {1600000000, 0}};
    ::utimensat(AT_FDCWD, (Outbox() + "/" + n).c_str(), ts, 0);
  }
  // The third put fails: the first two real entries are sent and removed, the rest stay.
  std::vector<std::string> sent;
  PutFunc put = [&](const base::Context&, const std::string& id, const std::string&) -> Error {
    sent.push_back(id);
    // The id is noted before the refusal, so sent holds three ids though two were delivered. A
    // flush stops at the first failure, and ids[3] stays at the head of the queue for the next
    // one.
    return sent.size() == 3 ? base::New("refused") : Error{};
  };
  FlushFleetOutbox(kBG, cfg_, put, kKey);
  EXPECT_EQ(sent, (std::vector<std::string>{ids[1], ids[2], ids[3]}));
  EXPECT_FALSE(fs::exists(Outbox() + "/" + foreign));
  EXPECT_FALSE(fs::exists(Outbox() + "/" + broken));
  EXPECT_FALSE(fs::exists(Outbox() + "/notes.txt"));
  EXPECT_TRUE(fs::exists(Outbox() + "/." + ids[2] + ".tmp-abc"));
  EXPECT_TRUE(fs::is_directory(Outbox() + "/" + std::string(32, 'a')));
  entries = FleetOutboxEntries(cfg_);
  EXPECT_EQ(entries, std::vector<std::string>(ids.begin() + 3, ids.end()));
  EXPECT_NE(base::LogCapturePeek().find("guardian_fleet_report_outbox_flush_failed err=refused"),
            std::string::npos);
}

// The status writer against a real store on loopback.
class Status : public Member {
 protected:
  // Port 0 lets the system pick a free port, which Addr() then reports. The store keeps its data
  // inside the fixture's folder, so the base SetUp has to create that first.
  void SetUp() override {
    Member::SetUp();
    auto s = syncstore::Server::Start({"127.0.0.1:0", (dir_ / "store").string()});
    ASSERT_TRUE(s.ok());
    store_ = std::move(*s);
  }
  void TearDown() override {
    // The store is shut down before the base class deletes the folder that holds its data.
    store_.reset();
    Member::TearDown();
  }
  // Builds a writer whose callbacks read the fixture at call time. Put goes over a plain
  // connection to the real store, so a status is checked by fetching it back and opening it.
  StatusWriter Writer() {
    StatusWriter w;
    w.ConfigPath = cfg_;
    w.Protected = [this] { return protected_; };
    w.Now = [this] { return now_; };
    StatusDeps d;
    d.Runtime = [this](const base::Context&) -> base::Result<coreapi::RuntimeState> {
      if (!coreUp_) return base::New("Core is not answering");
      return rt_;
    };
    d.Put = [this](const base::Context& c, const std::string& id, const std::string& body) -> Error {
      puts_.push_back(id);
      return fleetblob::PutBlob(c, plain_, id, body, {store_->Addr()});
    };
    d.DeviceName = [this] { return name_; };
    w.Status = d;
    return w;
  }
  // Returns nothing both when the blob cannot be fetched and when it does not open with kKey, so a
  // test cannot tell the two apart from the result.
  std::optional<fleet::DeviceStatus> Stored(const std::string& id) {
    auto b = fleetblob::GetBlob(kBG, plain_, id, {store_->Addr()});
    if (!b.ok()) return std::nullopt;
    fleet::DeviceStatus s;
    if (fleet::OpenReport(id, *b, &s, kKey)) return std::nullopt;
    return s;
  }

  std::unique_ptr<syncstore::Server> store_;
  netconn::NetDialer plain_;
  coreapi::RuntimeState rt_;
  bool coreUp_ = true;
  std::string name_ = "bea-pc";
};

TEST_F(Status, WrittenAfterAPullThenTheOutboxFlushed) {
  fleetstate::MemberState m = state_;
  m.AppliedVersion = 4;
  m.LastError = "rolled_back";
  m.LastRejected = "fleet_manifest_untrusted";
  m.CredID = "00112233aabbccdd";
  WriteMember(m);
  rt_.TunnelHealthy = true;
  rt_.ServerHost = "10.0.0.1";
  // A report queued earlier goes out after the status.
  auto queued = fleet::NewDiagBlobID(kKey);
  ASSERT_TRUE(queued.ok());
  // This body is no sealed report, yet it is sent as it stands: the flush goes by the id's prefix
  // and does not open what it sends.
  ASSERT_FALSE(QueueFleetReport(cfg_, *queued, "sealed report"));
  StatusWriter w = Writer();
  EXPECT_TRUE(w.ReportAfterPull(kBG));
  std::string device = ReadMember().Device;
  ASSERT_EQ(device.size(), 16u);
  // The id is built from the key and the device, so it stays the same from one write to the next
  // and a new status replaces the old one.
  std::string id = fleet::StatusPrefix(kKey) + device;
  ASSERT_EQ(puts_, (std::vector<std::string>{id, *queued}));
  auto s = Stored(id);
  ASSERT_TRUE(s);
  // LastError and LastRejected are both set in member.json, and the rejection is the one reported.
  // "home" is found from the running server's host, and 4 is the applied version.
  EXPECT_EQ(*s, (fleet::DeviceStatus{device, "bea", "bea-pc", "windows", base::kVersion, true, "home", 4,
                                     "fleet_manifest_untrusted", "00112233aabbccdd", 1800000000}));
  EXPECT_TRUE(FleetOutboxEntries(cfg_).empty());
  EXPECT_EQ(fleetblob::GetBlob(kBG, plain_, *queued, {store_->Addr()}).value(), "sealed report");

  // Once a manifest applies the code falls back to the last error; both empty: no key.
  m = ReadMember();
  m.LastRejected.clear();
  WriteMember(m);
  now_ += 900s;
  name_.clear();
  w.ReportAfterPull(kBG);
  s = Stored(id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->LastCode, "rolled_back");
  EXPECT_EQ(s->Name, "");
  EXPECT_EQ(s->At, 1800000900);
  m.LastError.clear();
  WriteMember(m);
  // Cleared so that the list below covers the last write alone. The outbox is empty by now, so the
  // status is the single put.
  puts_.clear();
  w.ReportAfterPull(kBG);
  ASSERT_EQ(puts_, std::vector<std::string>{id});
  auto raw = fleetblob::GetBlob(kBG, plain_, id, {store_->Addr()});
  ASSERT_TRUE(raw.ok());
  fleet::DeviceStatus again;
  ASSERT_FALSE(fleet::OpenReport(id, *raw, &again, kKey));
  EXPECT_EQ(again.LastCode, "");
}

// A skipped or failed status must also leave the outbox as it was. The first three cases pass in
// silence, being ordinary states; a Core that does not answer is logged.
TEST_F(Status, WhenNothingIsWritten) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string log;  // expected line, or empty for none
  };
  fleetstate::MemberState revoked = state_;
  revoked.Revoked = true;
  std::vector<Case> cases = {
      {"no member.json", [] {}, ""},
      {"revoked", [&] { WriteMember(revoked); }, ""},
      {"not protected",
       [&] {
         WriteMember(state_);
         protected_ = false;
       },
       ""},
      {"the Core does not answer",
       [&] {
         WriteMember(state_);
         coreUp_ = false;
       },
       "guardian_fleet_status_write_failed err=Core is not answering"},
  };
  for (const auto& c : cases) {
    fs::remove(fleetstate::MemberStatePath(cfg_));
    // The cases share one fixture, so everything a case may change is put back first.
    protected_ = true;
    coreUp_ = true;
    puts_.clear();
    c.prepare();
    // The id is the same in every round, so the file is written over and the count stays at 1.
    ASSERT_FALSE(QueueFleetReport(cfg_, fleet::DiagPrefix(kKey) + std::string(16, '3'), "r"));
    // Capture starts anew so that lines from earlier cases cannot satisfy or spoil the check of
    // this one.
    base::LogCaptureTake();
    base::LogCaptureStart();
    EXPECT_FALSE(Writer().ReportAfterPull(kBG)) << c.name;
    EXPECT_TRUE(puts_.empty()) << c.name;
    EXPECT_EQ(FleetOutboxEntries(cfg_).size(), 1u) << c.name;
    std::string log = base::LogCapturePeek();
    if (c.log.empty())
      EXPECT_EQ(log.find("guardian_fleet"), std::string::npos) << c.name << ": " << log;
    else
      EXPECT_NE(log.find(c.log), std::string::npos) << c.name << ": " << log;
  }
  // A store that refuses: logged, the outbox kept.
  WriteMember(state_);
  store_.reset();
  EXPECT_FALSE(Writer().ReportAfterPull(kBG));
  EXPECT_EQ(FleetOutboxEntries(cfg_).size(), 1u);
  EXPECT_NE(base::LogCapturePeek().find("guardian_fleet_status_write_failed err="), std::string::npos);
}

TEST_F(Status, ServerNameByTransport) {
  // Two servers on one host and a Core that names no digest: no single match.
  std::ofstream(cfg_)
      << "servers:\n    - name: a\n      link: "
         "\"vless://u@10.9.9.9:443?security=reality&pbk=A&sid=1&sni=s\"\n"
      << "    - name: b\n      link: \"vless://u@10.9.9.9:8443?security=reality&pbk=B&sid=1&sni=s\"\n"
      << "current: a\n";
  coreapi::RuntimeState rt;
  rt.ServerHost = "10.9.9.9";
  // Both servers match the host, and an empty name is reported rather than a guess.
  EXPECT_EQ(StatusServerName(cfg_, rt), "");
  // The digest is taken from the same link text that b has in the config, so it picks b where the
  // host alone could not. Change one link and the other must follow.
  rt.TransportDigest =
      config::TransportDigest("vless://u@10.9.9.9:8443?security=reality&pbk=B&sid=1&sni=s", "");
  EXPECT_EQ(StatusServerName(cfg_, rt), "b");
  // The list is never closed, so the config does not parse, and the name is again empty rather
  // than an error.
  std::ofstream(cfg_) << "servers: [\n";
  EXPECT_EQ(StatusServerName(cfg_, rt), "");
}

TEST_F(Member, EraseStatusOnlyThroughAWorkingTunnel) {
  auto s = Sender();
  // Three different ids are used below, so this list shows which of the calls reached Del.
  std::vector<std::string> deleted;
  s->Del = [&](const base::Context&, const std::string& id) -> Error {
    deleted.push_back(id);
    return {};
  };
  const std::string refusal = "not protected or the tunnel is down; the status stays on the server";
  EXPECT_FALSE(s->EraseStatus(kBG, std::string(32, 'a')));
  protected_ = false;
  EXPECT_EQ(s->EraseStatus(kBG, std::string(32, 'b')).Message(), refusal);
  protected_ = true;
  // The outage begins at the current clock time. Even at age zero it blocks the erasure, whereas
  // relaying waits until an outage has lasted a while.
  down_ = guardianapi::TunnelDown{base::FormatRFC3339(kT0), "home", "server_unreachable", ""};
  EXPECT_EQ(s->EraseStatus(kBG, std::string(32, 'c')).Message(), refusal);
  EXPECT_EQ(deleted, std::vector<std::string>{std::string(32, 'a')});
}

}  // namespace
}  // namespace qv::fleetreport
