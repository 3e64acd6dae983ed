/*
 * Exercises the member's side of a fleet report: recording which apps connect where, previewing
 * the text, and asking the Guardian to send it. No network, clock or terminal is used: scripted
 * fetches and sleeps drive the recorder, and a fake client keeps the requests it was given. The
 * recording tests look at the merged rows, the preview tests compare rendered text, and the
 * command tests run the whole path from the argument checks through the status request and the
 * confirmation to the send. Counting requests shows how far a run got before it stopped.
 */
#include "cli/cli/fleet_report_cmd.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/cli/guardian_requests.h"
#include "guardian/guardianapi/client.h"

namespace qv::cli {
namespace {

using base::Error;
using guardianapi::FleetRequest;
using guardianapi::FleetResponse;
using namespace std::chrono_literals;

// Fills ExecPath and BytesUpRate although no test asks for them, so a recorder that copied them
// into its rows would be caught by the checks on AppData and exec_path further down.
appattr::AppRow App(std::string app, int64_t up, int64_t down, std::vector<std::string> dests,
                    std::vector<std::string> rules = {}) {
  appattr::AppRow r;
  r.App = std::move(app);
  r.Conns = 3;
  r.BytesUp = up;
  r.BytesDown = down;
  r.Dests = std::move(dests);
  r.Rules = std::move(rules);
  r.ExecPath = "C:\\Users\\bea\\AppData\\Local\\Programs\\" + r.App + ".exe";
  r.BytesUpRate = 1.5;
  return r;
}

// With subscribed false the answer itself succeeds but the table is not being kept, which the
// recorder has to treat as a gap and not as a machine without connections.
appattr::AppTrafficResponse Sample(std::vector<appattr::Group> groups, bool subscribed = true) {
  appattr::AppTrafficResponse r;
  r.Subscribed = subscribed;
  r.Report.Groups = std::move(groups);
  return r;
}

// Answers in order; an exhausted script fails.
struct Script {
  std::vector<base::Result<appattr::AppTrafficResponse>> answers;
  // Doubles as the count of answers handed out. A fetch past the end fails without raising it, so
  // one fetch too many shows up as a gap in the recording, not as a higher count.
  size_t next = 0;
  std::vector<base::Duration> slept;
  // The returned function holds a pointer to this Script, so the Script has to stay in place and
  // outlive the recording. The same goes for Sleep.
  AppTrafficFetch Fetch() {
    return [this]() -> base::Result<appattr::AppTrafficResponse> {
      if (next >= answers.size()) return base::New("no more answers");
      return answers[next++];
    };
  }
  ReportSleep Sleep() {
    // Notes the wait and returns at once, which lets a 60 second recording run without waiting
    // while the test can still compare the exact intervals.
    return [this](base::Duration d) {
      slept.push_back(d);
      return true;
    };
  }
};

// The first fetch happens before any sleep, so a recording of n intervals needs n + 1 answers. The
// last interval is shortened to fit: 25 seconds sleeps 10, 10 and 5, and fetches 4 times.
TEST(Recording, ProbeSamplesAndGaps) {
  auto ok = Sample({{"tunnel", {App("curl", 1, 1, {"a:443"})}}});
  struct Case {
    std::string name;
    int64_t seconds;
    std::vector<base::Result<appattr::AppTrafficResponse>> answers;
    std::string gap;
    int64_t recorded;
    size_t fetched;
    std::vector<base::Duration> sleeps;
    size_t rows;
  };
  // In the last case the probe and the samples at 10, 20 and 30 seconds succeed and the fetch at
  // 40 fails. Seconds is then 40, the time that was slept, and the rows gathered so far are kept.
  // A failure at the probe leaves 0 seconds and no rows.
  std::vector<Case> cases = {
      {"none asked", 0, {}, "", 0, 0, {}, 0},
      {"60 s: a probe and six samples",
       60,
       {ok, ok, ok, ok, ok, ok, ok},
       "",
       60,
       7,
       {10s, 10s, 10s, 10s, 10s, 10s},
       1},
      {"25 s: samples after 10, 20 and 25 s", 25, {ok, ok, ok, ok}, "", 25, 4, {10s, 10s, 5s}, 1},
      {"the Core does not answer at the start",
       30,
       {base::New("unavailable")},
       "core_unreachable",
       0,
       1,
       {},
       0},
      {"the table is not kept", 30, {Sample({}, false)}, "record_interrupted", 0, 1, {}, 0},
      {"the fourth sample fails",
       60,
       {ok, ok, ok, ok, base::New("gone")},
       "record_interrupted",
       40,
       5,
       {10s, 10s, 10s, 10s},
       1},
  };
  for (const auto& c : cases) {
    Script s{c.answers};
    Recording r = RecordAppTraffic(s.Fetch(), s.Sleep(), c.seconds);
    EXPECT_EQ(r.Gap, c.gap) << c.name;
    EXPECT_EQ(r.Seconds, c.recorded) << c.name;
    EXPECT_EQ(s.next, c.fetched) << c.name;
    EXPECT_EQ(s.slept, c.sleeps) << c.name;
    EXPECT_EQ(r.Rows.size(), c.rows) << c.name;
  }
  // An answer that carries an error stops the recording like a failed one.
  auto broken = ok;
  broken.Error = "the table was reset";
  // The probe and the sample at 10 seconds are good and the one at 20 carries the error, so
  // Seconds is 20 out of the 30 asked for.
  Script s{{ok, ok, broken}};
  Recording r = RecordAppTraffic(s.Fetch(), s.Sleep(), 30);
  EXPECT_EQ(r.Gap, "record_interrupted");
  EXPECT_EQ(r.Seconds, 20);
}

// Rows are keyed by app and path together, so curl through the tunnel and curl direct stay two
// rows. Within a row, destinations and rules are united without duplicates: a, b and then b, c
// give a, b, c.
TEST(Recording, MergeKeysOrderAndWhatIsKept) {
  Script s{{Sample({}),
            Sample({{"tunnel", {App("curl", 100, 0, {"a:443", "b:443"}, {"proxy:x"})}},
                    {"direct", {App("curl", 5, 5, {"lan:80"}), App("ssh", 10, 0, {"h:22"})}}}),
            Sample({{"tunnel", {App("curl", 300, 10, {"b:443", "c:443"}, {"proxy:x", "proxy:y"})}},
                    {"direct", {App("ssh", 5, 5, {"h:22"}), App("tar", 10, 0, {})}}})}};
  Recording r = RecordAppTraffic(s.Fetch(), s.Sleep(), 20);
  ASSERT_EQ(r.Rows.size(), 4u);
  // Heaviest first; ssh and tar both total 10 and keep the order they were first seen in.
  EXPECT_EQ(
      r.Rows[0],
      (fleet::RecordRow{"curl", "tunnel", {"a:443", "b:443", "c:443"}, 0, 300, 10, {"proxy:x", "proxy:y"}}));
  // Each direction keeps its largest reading: ssh shows 10 up and 0 down, then 5 and 5, which
  // gives 10 and 5. With a sum of 15 it goes before the direct curl row (5 + 5) and tar (10 + 0),
  // whose equal sums leave them in the order they appeared.
  EXPECT_EQ(r.Rows[1], (fleet::RecordRow{"ssh", "direct", {"h:22"}, 0, 10, 5, {}}));
  EXPECT_EQ(r.Rows[2].App, "curl");
  EXPECT_EQ(r.Rows[2].Path, "direct");
  EXPECT_EQ(r.Rows[3].App, "tar");
  // Where a program is installed never goes into a row.
  for (const auto& row : r.Rows) EXPECT_EQ(row.Path.find("AppData"), std::string::npos);
}

// Compares the full text, so a change of wording or indentation has to be made here too. The
// numbers map as follows: 2048 bytes print as 2.0 KB, 1536 as 1.5 KB, the row's 3 as destinations
// not listed, and the final 30 as apps left out.
TEST(Preview, LineByLine) {
  std::vector<fleet::RecordRow> rows = {
      {"curl", "tunnel", {"a.example:443"}, 3, 2048, 1536, {"proxy:x", "geo:cn"}},
      {"", "direct", {}, 0, 10, 0, {}}};
  EXPECT_EQ(
      RenderReportPreview("it is slow\nsince monday", "example.com", rows, 40, "record_interrupted", 30),
      "This is what will be sent to your admin:\n"
      "  Note:\n"
      "    it is slow\n"
      "    since monday\n"
      "  Site: example.com\n"
      "    qv adds how it routes this site: the domain and IP it decided on, which of your rules matched (if "
      "any),\n"
      "    and whether it goes through the tunnel, direct, or is blocked, with that rule's success counts.\n"
      "  Recording: 40 seconds of which apps connected where\n"
      "    ⚠ part of the recording is missing: recording stopped partway (qv restarted or stopped "
      "answering); what was recorded is below\n"
      "    curl  TUNNEL  ↑ 2.0 KB ↓ 1.5 KB  rules proxy:x,geo:cn\n"
      "      a.example:443\n"
      "      (and 3 more not listed)\n"
      "    unknown app  DIRECT  ↑ 10 B ↓ 0 B\n"
      "    (30 more apps were recorded but left out to keep the report small; your admin is told how many)\n"
      "  qv also adds its own check of this machine (qv doctor), with addresses and links removed.\n"
      "  Nothing else is sent: no server links or passwords, and not where programs are installed.\n");
  // With no site the site lines vanish altogether, while an empty note and an empty recording are
  // still spelled out. The gap warning appears even though nothing was recorded.
  EXPECT_EQ(
      RenderReportPreview("", "", {}, 0, "core_unreachable", 0),
      "This is what will be sent to your admin:\n"
      "  Note: (none)\n"
      "  Recording: none\n"
      "    ⚠ part of the recording is missing: qv was not running or did not answer (the report is sent "
      "without it)\n"
      "  qv also adds its own check of this machine (qv doctor), with addresses and links removed.\n"
      "  Nothing else is sent: no server links or passwords, and not where programs are installed.\n");
  // Seconds without rows still count as a recording: the heading stays and a line says that no
  // connections were seen.
  EXPECT_NE(RenderReportPreview("", "", {}, 30, "", 0)
                .find("  Recording: 30 seconds of which apps connected "
                      "where\n    (no connections recorded)\n"),
            std::string::npos);
}

// Answers the status request from one field and every other action from another, so a test can set
// the membership and the outcome of the send separately. In a run that gets that far, the request
// at index 0 is the status and the one at index 1 is the send.
class FakeFleet : public FleetClient {
 public:
  FleetResponse status;
  base::Result<FleetResponse> sendAnswer = FleetResponse{};
  std::vector<FleetRequest> asked;
  base::Result<FleetResponse> Fleet(const base::Context&, const FleetRequest& req) override {
    asked.push_back(req);
    if (req.Action == "status") return status;
    return sendAnswer;
  }
};

// Builds the typed error a refusing Guardian causes. The code picks the sentence the user sees,
// and the detail is repeated in it for fleet_invalid.
Error HTTP(int status, const std::string& code, const std::string& detail = "") {
  guardianapi::FailureBody b;
  b.Code = code;
  b.Error = detail;
  return base::MakeError<guardianapi::HTTPError>("Guardian /v1/fleet returned " + std::to_string(status),
                                                 status, b);
}

struct Ran {
  Error err;
  std::string out;
};

// Runs the command with a site that has blanks around it, which the request must carry trimmed.
// Unless a test passes its own, the confirmation behaves as if there were no terminal and the
// fetch fails as if no Core were running.
Ran Report(FakeFleet& f, std::string note, int64_t record, bool yes, ReportConfirm confirm = nullptr,
           AppTrafficFetch fetch = nullptr) {
  std::ostringstream out;
  if (!confirm) confirm = [](const std::string&) -> base::Result<bool> { return ErrNonInteractive; };
  if (!fetch) fetch = []() -> base::Result<appattr::AppTrafficResponse> { return base::New("no Core"); };
  Error e = RunFleetReport(
      base::Context::Background(), f, fetch, [](base::Duration) { return true; }, confirm, out,
      " example.com ", note, record, yes);
  return {e, out.str()};
}

TEST(ReportCommand, ChecksBeforeAndAfterTheGuardian) {
  std::string n501;
  // Each round appends one three-byte character, so the note is 1503 bytes but 501 characters. The
  // limit of 500 must therefore count characters.
  for (int i = 0; i < 501; ++i) n501 += "\xe6\x97\xa5";
  struct Case {
    std::string name;
    std::string note;
    int64_t record;
    FleetResponse status;
    std::string err;
    size_t asked;
  };
  FleetResponse member;
  member.MemberOf = "Ann";
  member.Member = "bea";
  FleetResponse revoked = member;
  revoked.MemberRevoked = true;
  // The last number separates the two stages: 0 means the arguments were refused before the
  // Guardian was contacted, 1 means the run stopped after the status answer and nothing was sent.
  std::vector<Case> cases = {
      {"record past 120", "x", 121, member, "--record is at most 120 seconds", 0},
      {"negative record", "x", -5, member, "--record is at most 120 seconds", 0},
      {"note of 501 characters", n501, 0, member, "the note is 501 characters; at most 500", 0},
      {"no fleet", "x", 0, FleetResponse{},
       "this machine is not in a fleet, so there is no admin to send a report to", 1},
      {"removed", "x", 0, revoked,
       "Your admin removed you; this Mac no longer follows their servers. There is no admin to send a report "
       "to; qv "
       "fleet leave clears this.",
       1},
      {"no terminal", "x", 0, member,
       "non-interactive environment; the upgrade cannot be confirmed; to send without being asked: qv fleet "
       "report "
       "… --yes",
       1},
  };
  for (const auto& c : cases) {
    FakeFleet f;
    f.status = c.status;
    Ran r = Report(f, c.note, c.record, false);
    EXPECT_EQ(r.err.Message(), c.err) << c.name;
    EXPECT_EQ(f.asked.size(), c.asked) << c.name;
  }
  // 500 three-byte letters pass; a note of blanks is no note.
  FakeFleet f;
  f.status = member;
  // Dropping the first three bytes removes exactly one character and leaves 500, the longest note
  // that passes.
  std::string n500 = n501.substr(3);
  Ran r = Report(f, n500, 0, true);
  EXPECT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(f.asked.size(), 2u);
  EXPECT_EQ(f.asked[1].Report->Note, n500);
  EXPECT_EQ(f.asked[1].Report->Site, "example.com");
  // Cleared so that the count at the end covers only the refused run: the status request and no
  // send.
  f.asked.clear();
  std::string asked;
  r = Report(f, "   ", 0, false, [&](const std::string& q) -> base::Result<bool> {
    asked = q;
    return false;
  });
  EXPECT_EQ(r.err.Message(), "not sent");
  EXPECT_EQ(asked, "Send this to Ann?");
  EXPECT_NE(r.out.find("  Note: (none)\n"), std::string::npos);
  EXPECT_NE(r.out.find("  Recording: none\n"), std::string::npos);
  EXPECT_EQ(f.asked.size(), 1u);
}

TEST(ReportCommand, DeliveryLinesAndSendErrors) {
  FleetResponse member;
  // The name carries a right-to-left override (the bytes e2 80 ae) and an escape character. The
  // expected lines keep only the printable remainder, Ann[31m, because the name comes from someone
  // else and is shown on a terminal.
  member.MemberOf = "Ann\xe2\x80\xae\x1b[31m";
  struct Case {
    base::Result<FleetResponse> answer;
    std::string line;  // the last line, or the error
  };
  FleetResponse other, queued, current;
  other.Delivered = "other";
  queued.Delivered = "queued";
  current.Delivered = "current";
  std::vector<Case> cases = {
      {current, "✓ sent to Ann[31m\n"},
      {other,
       "✓ sent to Ann[31m (through another of their servers: the one you use is not reachable right now)\n"},
      {queued,
       "Saved on this machine: qv sends it to Ann[31m once protection is on and the server is reachable "
       "again.\n"},
      {HTTP(409, "fleet_member_revoked"),
       "Your admin removed you; this Mac no longer follows their servers. The report was not sent."},
      {HTTP(400, "fleet_unknown_action"),
       "this device's qv is too old to send reports to your admin; update it first: qv update"},
      {HTTP(501, "fleet_action_unavailable"),
       "this device's qv is too old to send reports to your admin; update it first: qv update"},
      {HTTP(400, "fleet_invalid", "invalid report: the site must be one domain or address, with no spaces"),
       "nothing was changed: invalid report: the site must be one domain or address, with no spaces"},
      {HTTP(409, "fleet_not_a_member"), "this machine is not in a fleet"},
  };
  for (const auto& c : cases) {
    FakeFleet f;
    f.status = member;
    f.sendAnswer = c.answer;
    Ran r = Report(f, "x", 0, true);
    if (c.answer.ok()) {
      ASSERT_FALSE(r.err) << r.err.Message();
      // The output ends in a line feed, so the search starts one character before it and finds the
      // end of the line above. If there is no such line, npos + 1 wraps to 0 and the whole output
      // is compared.
      EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1), c.line);
    } else {
      EXPECT_EQ(r.err.Message(), c.line);
    }
  }
}

TEST(ReportCommand, TheDraftCarriesTheCappedRows) {
  FleetResponse member;
  member.MemberOf = "Ann";
  FakeFleet f;
  f.status = member;
  std::vector<appattr::AppRow> apps;
  // Traffic falls by one byte per app, so the order is fixed without ties: app0 with 1000 bytes is
  // first and app199 with 801 is the last of the 200 rows kept, which leaves 30 out.
  for (int i = 0; i < 230; ++i) apps.push_back(App("app" + std::to_string(i), 1000 - i, 0, {"d:1"}));
  auto sample = Sample({{"tunnel", apps}});
  // Two answers are enough for 5 seconds: the probe and one sample after a single short interval.
  Script s{{sample, sample}};
  Ran r = Report(f, "x", 5, true, nullptr, s.Fetch());
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_NE(
      r.out.find("Recording which apps connect where for 5 seconds; use the app that has the problem now…\n"),
      std::string::npos);
  EXPECT_NE(
      r.out.find("    (30 more apps were recorded but left out to keep the report small; your admin is told "
                 "how many)\n"),
      std::string::npos);
  ASSERT_EQ(f.asked.size(), 2u);
  const auto& d = *f.asked[1].Report;
  EXPECT_EQ(d.Truncated, 30);
  EXPECT_EQ(d.RecordSeconds, 5);
  // The rows travel as JSON text inside the draft, so they are parsed back here to check the cap,
  // the order and the absence of the install path in what is really sent.
  auto rows = nlohmann::json::parse(d.RecordJSON);
  ASSERT_EQ(rows.size(), 200u);
  EXPECT_EQ(rows[0]["app"], "app0");
  EXPECT_EQ(rows[199]["app"], "app199");
  EXPECT_EQ(rows[0].dump().find("exec_path"), std::string::npos);
}

}  // namespace
}  // namespace qv::cli
