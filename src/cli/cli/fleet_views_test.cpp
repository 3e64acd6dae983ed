/*
 * Pins the exact text that the fleet views print, so a changed word, space or line order shows up
 * as a failing comparison. Most tests fill a canned FleetResponse, pass it through a fake client
 * into a Run function that writes to a string stream, and compare the whole output. The line,
 * applied-text and report renderers are called directly with values built here. Strings that stand
 * for remote input carry escapes, direction overrides or line breaks on purpose, and the expected
 * text shows what is left of them. Times are measured against a fixed clock and printed in UTC.
 * The last two tests cover the fleet part of the general status, first its summary and lines, then
 * their place among the other status lines.
 */
#include "cli/cli/fleet_views.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <sstream>

#include "base/strings.h"
#include "cli/cli/status_render.h"
#include "cli/cli/status_report.h"
#include "guardian/guardianapi/client.h"

namespace qv::cli {
namespace {

using guardianapi::FleetDevice;
using guardianapi::FleetRequest;
using guardianapi::FleetResponse;
using namespace std::chrono_literals;

const base::Context kBG = base::Context::Background();
const base::Time kNow = base::Time(std::chrono::seconds(1'800'000'000));
// Must stay the same instant as kNow: the tests write ages as offsets from this number, while the
// views subtract from kNow.
const int64_t kNowUnix = 1'800'000'000;

// Answers each request with the next canned answer, or an HTTP refusal with a code.
class Fake : public FleetClient {
 public:
  // Holds refused requests too, because a request is recorded before the refusal is decided. An
  // empty list therefore proves that nothing was asked.
  std::vector<FleetRequest> Got;
  FleetResponse Answer;
  // Empty means Answer is returned. Any other value makes every later call fail with it until it
  // is changed.
  std::string RefuseCode;
  base::Result<FleetResponse> Fleet(const base::Context&, const FleetRequest& req) override {
    Got.push_back(req);
    if (!RefuseCode.empty()) {
      guardianapi::FailureBody body;
      body.Code = RefuseCode;
      // The code goes into the body as well as the message, giving callers a structured field to
      // choose their sentence from. The status is 404 whatever the code.
      return base::MakeError<guardianapi::HTTPError>(
          "Guardian /v1/fleet returned 404 (code=" + RefuseCode + ")", 404, body);
    }
    return Answer;
  }
};

class Views : public ::testing::Test {
 protected:
  // Expected texts hold local times, such as 2023-11-14 22:13 for 1'700'000'000, which is right
  // only in UTC. tzset makes the C library take up the changed variable, so it has to follow
  // setenv.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// The id is fixed, so a test can expect it wherever the name is empty. A seen time of 0 stands for
// a device with no known contact.
FleetDevice Device(const std::string& name, const std::string& state, int64_t seen) {
  FleetDevice d;
  d.Device = "1111222233334444";
  d.Name = name;
  d.Platform = "windows";
  d.Version = "v0.5.22";
  d.State = state;
  d.Server = "home";
  d.LastSeen = seen;
  return d;
}

// The cases cover the fallbacks of a device line. An empty name gives the device id, an empty
// state reads "unknown", a state without its own wording ("asleep") is printed as it came, and a
// last-seen time of 0 leaves out the "seen" part. Ages use one unit: 90 seconds is "just now", 59
// minutes "59m ago", 3 hours "3h ago", 2 days "2d ago".
TEST_F(Views, DeviceLines) {
  struct Case {
    FleetDevice d;
    std::string want;
  } cases[] = {
      {Device("Kitchen", "up_to_date", kNowUnix - 90),
       "Kitchen  windows  qv v0.5.22  up to date  on home  seen just now"},
      {Device("", "behind", kNowUnix - 3 * 3600),
       "1111222233334444  windows  qv v0.5.22  behind (has not applied the current list yet)  on home  seen "
       "3h ago"},
      {Device("Den", "", kNowUnix - 2 * 86400), "Den  windows  qv v0.5.22  unknown  on home  seen 2d ago"},
      {Device("Den", "asleep", 0), "Den  windows  qv v0.5.22  asleep  on home"},
  };
  for (const auto& c : cases) EXPECT_EQ(FleetDeviceLine(kNow, c.d), c.want);
  FleetDevice old = Device("Old", "offline", kNowUnix - 59 * 60);
  old.Outdated = true;
  old.LastCode = "rolled_back";
  EXPECT_EQ(FleetDeviceLine(kNow, old),
            "Old  windows  qv v0.5.22 (old qv)  offline  on home  seen 59m ago  last problem: the admin's "
            "new server "
            "did not come up on this device, so it went back to the server it was using");
  // A byte that is not UTF-8 (here an 8-bit CSI) is printed as U+FFFD, never as itself.
  FleetDevice csi = Device(
      "a\x9b"
      "2Jb\xc3",
      "", 0);
  // Two bytes are invalid here, the lone 0x9b and the 0xc3 with nothing after it, and each becomes
  // one U+FFFD. The literal is split after \x9b because a hex escape takes in every hex digit that
  // follows, so the 2 would have become part of it.
  EXPECT_TRUE(base::HasPrefix(FleetDeviceLine(kNow, csi), "a\uFFFD2Jb\uFFFD  windows"))
      << FleetDeviceLine(kNow, csi);
  // A code without its own sentence is printed itself, so it needs the same filtering as a name.
  // The override and the escape byte go, while "[0m" stays as harmless ordinary text.
  old.LastCode = "weird\u202E\x1b[0m";
  EXPECT_TRUE(base::HasSuffix(FleetDeviceLine(kNow, old),
                              "last problem: weird[0m (details are in that device's qv "
                              "logs; a report from it with qv fleet report includes "
                              "them)"));
}

// One number carries either a version or a send time, and its size decides which. 7 is a version
// and 1'700'000'000 a time, but 4'102'444'800 is a version again, so the range read as times has
// an upper end.
TEST_F(Views, AppliedTexts) {
  EXPECT_EQ(FleetAppliedText(0), "none yet");
  EXPECT_EQ(FleetAppliedText(7), "version 7");
  EXPECT_EQ(FleetAppliedText(1'700'000'000), "the update sent 2023-11-14 22:13");
  EXPECT_EQ(FleetAppliedText(4'102'444'800), "version 4102444800");
}

TEST_F(Views, MembersShowsRemoteTextWithoutControlOrFormatCharacters) {
  Fake f;
  f.Answer.Initialized = true;
  f.Answer.CollectedAt = kNowUnix - 600;
  guardianapi::FleetMemberView ann;
  ann.Name = "ann";
  // A host name with a right-to-left override, an emoji joined by U+200D and an escape.
  FleetDevice d = Device("lap\u202Etop \U0001F469\u200D\U0001F4BB\x1b]0;x\a", "up_to_date", kNowUnix - 60);
  // The expected name is "laptop", the joined emoji and "]0;x". The override, the escape and the
  // bell disappear, but U+200D survives because dropping it would break the emoji into two.
  ann.Devices = std::vector<FleetDevice>{d};
  guardianapi::FleetMemberView bob;
  bob.Name = "bob";
  bob.Devices = std::vector<FleetDevice>{};
  guardianapi::FleetMemberView eve;
  eve.Name = "eve";
  eve.Revoked = true;
  eve.Devices = std::vector<FleetDevice>{};
  // The three members cover a device list, an empty list and a revoked member, whose line says
  // "revoked" instead of speaking of missing devices.
  f.Answer.MemberViews = {ann, bob, eve};
  f.Answer.UnreachableServers = {"far"};
  f.Answer.CoreTooOldServers = {"mid"};
  f.Answer.StaleServers = {"old"};
  std::ostringstream out;
  ASSERT_FALSE(RunFleetMembers(kBG, f, true, kNow, out));
  // The refresh argument has to reach the request, since the canned answer would look the same
  // without it.
  EXPECT_TRUE(f.Got[0].Refresh);
  EXPECT_EQ(f.Got[0].Action, "members");
  EXPECT_EQ(
      out.str(),
      "Members (checked 10m ago; qv fleet members --refresh to ask again):\n"
      "  ann  1 device\n"
      "    laptop \U0001F469\u200D\U0001F4BB]0;x  windows  qv v0.5.22  up to date  on home  seen just now\n"
      "  bob  no device has reported yet\n"
      "  eve  revoked\n"
      "qv could not reach these servers this time; their devices are shown as last seen: far\n"
      "This Mac's qv needs restarting or updating (qv update) before it can reach these servers: mid\n"
      "These servers run a qv too old to show status: old (on each: qv update)\n");

  // A collection time of 0 means the members were never checked. Bob then appears by name alone,
  // because "no device has reported yet" would claim knowledge that nobody has.
  f.Answer.CollectedAt = 0;
  f.Answer.MemberViews = {bob};
  f.Answer.UnreachableServers.clear();
  f.Answer.CoreTooOldServers.clear();
  f.Answer.StaleServers.clear();
  // The stream gathers text across calls, so it is emptied before each new comparison.
  out.str("");
  ASSERT_FALSE(RunFleetMembers(kBG, f, false, kNow, out));
  EXPECT_EQ(out.str(),
            "Not checked yet: qv reads the members' status only while protection is on (qv up).\n  bob\n");
  // A default response is not initialized. The view answers with a hint on how to start a fleet
  // and still returns no error.
  f.Answer = FleetResponse{};
  out.str("");
  ASSERT_FALSE(RunFleetMembers(kBG, f, false, kNow, out));
  EXPECT_EQ(out.str(),
            "This machine has no fleet: qv fleet init --admin <your name>, or qv fleet restore <file>\n");
}

TEST_F(Views, FleetStatusOfAnAdminWhoIsAlsoAMember) {
  Fake f;
  FleetResponse& r = f.Answer;
  r.Initialized = true;
  r.FleetID = "0123456789abcdef0123456789abcdef";
  r.Admin = "Ann";
  r.Version = 4;
  r.Servers = {{"aaaaaaaaaaaaaaaa", "home", "root@home", false, ""},
               {"bbbbbbbbbbbbbbbb", "far", "", true, "fleet_push_core_busy"}};
  // Bob is on both servers, giving "2 of 2". Cy is only on home, so the line names far and the
  // command that adds him there.
  guardianapi::FleetMember all{"bob", {"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb"}, false, {}};
  guardianapi::FleetMember part{"cy", {"aaaaaaaaaaaaaaaa"}, false, {}};
  // Dee is revoked, yet her removed device still lists a server, so the view asks for another rm.
  // No server in the answer has the id zzzzzzzzzzzzzzzz, so the id itself is printed in place of a
  // name.
  guardianapi::FleetMember gone{
      "dee", {}, true, {{"0000111122223333", "removed", "", {"zzzzzzzzzzzzzzzz"}, 0}}};
  // Ed is counted by device: one issued and one spare, with the removed one in neither count. The
  // issued device is only on home, which yields the line about far, and the removed one is still
  // listed for far, which yields the rm line.
  guardianapi::FleetMember devs{"ed",
                                {},
                                false,
                                {{"1111111111111111", "issued", "", {"aaaaaaaaaaaaaaaa"}, 1},
                                 {"2222222222222222", "spare", "", {}, 0},
                                 {"3333333333333333", "removed", "", {"bbbbbbbbbbbbbbbb"}, 0}}};
  r.Members = {all, part, gone, devs};
  // The member side, as a pasted code set it: line breaks and escapes must not reach the terminal.
  r.Member = "ann\n\x1b[2Jme";
  r.MemberOf = "Zed\u202E";
  r.Applied = 7;
  r.LastCode = "fleet_apply_failed";
  std::ostringstream out;
  ASSERT_FALSE(RunFleetStatusWith(kBG, f, false, out));
  EXPECT_EQ(
      out.str(),
      "Fleet 0123456789abcdef0123456789abcdef (admin: Ann), list version 4\n"
      "Servers:\n"
      "  home  (ssh root@home)\n"
      "  far  (ssh )  pending: the current list has not reached it yet; qv retries every 10 minutes\n"
      "    qv was busy with another change: it retries in about 30 seconds\n"
      "Members:\n"
      "  bob  on 2 of 2 servers\n"
      "  cy  on 1 of 2 servers (not on far: qv fleet member add cy)\n"
      "  dee  revoked, but the credential is still on zzzzzzzzzzzzzzzz: qv fleet member rm dee\n"
      "  ed  1 devices, 1 spare\n"
      "    a device of theirs cannot use far yet: qv fleet server add far --ssh <user@host>\n"
      "    removed device 3333333333333333 is still accepted by far: qv fleet device rm ed 3333333333333333\n"
      "\n"
      "Member of Zed's qv as ann[2Jme\n"
      "Last update applied: version 7\n"
      "Last problem: qv could not apply the admin's latest update. It will retry\n");
}

// A report that exercises each section of the renderer at once; the next test compares its full
// text.
fleet::Diagnostic Sample() {
  fleet::Diagnostic d;
  d.ID = "0123456789abcdef0123456789abcdef";
  d.Member = "ann";
  d.DeviceName = "laptop";
  d.Version = "v0.5.22";
  d.At = 1'700'000'000;
  // In a note, line breaks are kept and each line is indented on its own, unlike in names, where
  // they are dropped.
  d.Note = "first\nsecond \x1b[31mred\u202E\nthird";
  d.Site = "video.example";
  d.Explain = R"({"tcp":{"effective":"tunnel","rule":"proxy:video.example"}})";
  // Only problems are printed: the "ok" check disappears, and the failed one with an empty detail
  // prints as "fail route" without a colon.
  d.Doctor = R"({"checks":[{"name":"dns","status":"warn","detail":"slow"},{"name":"tun","status":"ok"},)"
             R"({"name":"route","status":"fail","detail":""}]})";
  d.RecordSeconds = 30;
  d.RecordGap = "record_interrupted";
  // The first row has an empty app name, shown as "unknown app", and five hosts plus a count of 2
  // that becomes "(and 2 more not listed)". Its last three hosts are malformed: they are listed
  // but must not turn up in a suggested command.
  d.Record = {
      {"", "tunnel", {"cdn.example", "video.example", "bad host", ".dot", "-dash"}, 2, 2048, 5, {"a", "b"}},
      {"Browser", "direct", {"x.example"}, 0, 10, 0, {}}};
  d.Truncated = 4;
  return d;
}

TEST_F(Views, AReportIsRenderedWithEveryRemoteTextFiltered) {
  // The closing commands offer the tunnelled destinations that are well formed, the site first and
  // without repeating it: video.example, then cdn.example. x.example is missing there because its
  // row already went direct.
  EXPECT_EQ(RenderFleetReport(Sample()),
            "Report 0123456789abcdef0123456789abcdef\n"
            "  From: ann on laptop (qv v0.5.22)\n"
            "  Sent: 2023-11-14 22:13\n"
            "  Note:\n"
            "    first\n"
            "    second [31mred\n"
            "    third\n"
            "  Site: video.example\n"
            "    on their device it goes: tunnel (rule proxy:video.example)\n"
            "  Recording: 30 seconds of which apps connected where\n"
            "    ⚠ part of the recording is missing: recording stopped partway (qv restarted or stopped "
            "answering); "
            "what was recorded is below\n"
            "    unknown app  TUNNEL  ↑ 2.0 KB ↓ 5 B  rules a,b\n"
            "      cdn.example\n"
            "      video.example\n"
            "      bad host\n"
            "      .dot\n"
            "      -dash\n"
            "      (and 2 more not listed)\n"
            "    Browser  DIRECT  ↑ 10 B ↓ 0 B\n"
            "      x.example\n"
            "  (4 rows were left out to keep the report small)\n"
            "  Their qv doctor (problems only):\n"
            "    warn dns: slow\n"
            "    fail route\n"
            "\n"
            "To let everyone in the fleet reach one of these directly (not through the tunnel), run on this "
            "machine:\n"
            "  qv direct add video.example  # make it a shared direct rule\n"
            "  qv direct add cdn.example  # make it a shared direct rule\n");
  // The sparse counterpart. Without a time, device name, version or note, those parts vanish. An
  // Explain that does not parse as JSON drops the route line without failing the report, and a
  // recording with no rows says so.
  fleet::Diagnostic plain;
  plain.ID = std::string(32, 'a');
  plain.Member = "bob";
  plain.RecordSeconds = 30;
  plain.Doctor = R"({"checks":[{"name":"dns","status":"ok"}]})";
  plain.Explain = "not json";
  plain.Site = "x";
  EXPECT_EQ(RenderFleetReport(plain),
            "Report aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n  From: bob\n  Site: x\n"
            "  Recording: 30 seconds of which apps connected where\n    (no connections recorded)\n"
            "  Their qv doctor: no problems\n");
}

TEST_F(Views, TheReportsList) {
  Fake f;
  f.Answer.Initialized = true;
  // The first note is 81 characters, one over the limit, so 80 are kept and an ellipsis follows.
  // The second shows that the list drops a line break inside a note ("onetwo"), which keeps each
  // note on one line. Its age of 25 hours is rounded down to "1d ago".
  f.Answer.Reports = {
      {std::string(32, 'a'), "ann\x1b[1m", "lap\u202Etop", kNowUnix - 90, true, false, std::string(81, 'n'),
       "s.example"},
      {std::string(32, 'b'), "bob", "", kNowUnix - 25 * 3600, false, true, "one\ntwo", ""},
  };
  std::ostringstream out;
  ASSERT_FALSE(RunFleetReports(kBG, f, kNow, out));
  EXPECT_EQ(out.str(),
            "Reports from members (newest first):\n"
            "  new  " +
                std::string(32, 'a') +
                "  ann[1m  on laptop  just now  site s.example  with a recording\n"
                "       \"" +
                std::string(80, 'n') +
                "…\"\n"
                "       " +
                std::string(32, 'b') +
                "  bob  1d ago\n"
                "       \"onetwo\"\n"
                "See one: qv fleet report show <id>   Delete one: qv fleet report rm <id>\n");
  f.Answer.Reports.clear();
  out.str("");
  ASSERT_FALSE(RunFleetReports(kBG, f, kNow, out));
  EXPECT_EQ(out.str(), "No reports from members yet. qv collects them while protection is on (qv up).\n");
}

TEST_F(Views, ReportCallsCheckTheIDAndNameTheirRefusals) {
  Fake f;
  std::ostringstream out;
  auto e = RunFleetReportShow(kBG, f, "abc", out);
  EXPECT_EQ(e.Message(), "\"abc\" is not a report id (qv fleet reports lists them)");
  // A malformed id is turned down before any request is made.
  EXPECT_TRUE(f.Got.empty());
  EXPECT_EQ(FleetReportIDArg({}).error().Message(), "give one report id (qv fleet reports lists them)");
  EXPECT_EQ(*FleetReportIDArg({"  x "}), "x");
  std::string id(32, 'c');
  // The id is well formed here, but the default answer carries no report. That has to be an error,
  // not an empty printout.
  EXPECT_EQ(RunFleetReportShow(kBG, f, id, out).Message(), "the qv Guardian answered without the report");
  struct Case {
    std::string code, want;
  } cases[] = {
      {"fleet_report_unknown",
       "there is no report with that id (it may have been deleted); qv fleet reports lists them"},
      {"fleet_unknown_action",
       "this machine's qv is too old to show reports from members; update it first: qv update"},
      {"fleet_action_unavailable",
       "this machine's qv is too old to show reports from members; update it first: qv update"},
  };
  // The two codes for an action that is not known or not available share one sentence, since
  // updating is the remedy for both.
  for (const auto& c : cases) {
    f.RefuseCode = c.code;
    EXPECT_EQ(RunFleetReportRm(kBG, f, id, out).Message(), c.want);
  }
  EXPECT_EQ(f.Got.back().Action, "report_delete");
  // The report id travels in the request's Name field.
  EXPECT_EQ(f.Got.back().Name, id);
}

TEST_F(Views, ReportRmNamesWhereItIsStillStored) {
  Fake f;
  f.Answer.Initialized = true;
  std::ostringstream out;
  ASSERT_FALSE(RunFleetReportRm(kBG, f, std::string(32, 'd'), out));
  EXPECT_EQ(out.str(), "✓ deleted (here and on every fleet server)\n");
  f.Answer.UnreachableServers = {"far"};
  f.Answer.StaleServers = {"old"};
  out.str("");
  // Copies left on other servers do not make the command fail. Unreachable servers and those with
  // too old a qv get separate lines, because the first need only time and the second an update.
  ASSERT_FALSE(RunFleetReportRm(kBG, f, std::string(32, 'd'), out));
  EXPECT_EQ(out.str(),
            "✓ deleted here.\n"
            "Still on: far — qv removes it there once protection is on and they are reachable.\n"
            "Still on: old — that server's qv is too old to delete it; run qv update on that server (qv then "
            "removes "
            "it on its own).\n");
}

TEST_F(Views, TheStatusSummaryAndItsLines) {
  // The client factory is a global, so the original is kept here and put back at the end;
  // otherwise later tests in this process would be given the fake.
  auto saved = newFleetClient;
  auto fake = std::make_shared<Fake>();
  // The factory hands out a client that its caller owns, so each call builds a small forwarder
  // around the one shared fake. The test can then change the answer and read the recorded requests
  // after that client is gone.
  newFleetClient = [fake] {
    struct Shared : FleetClient {
      std::shared_ptr<Fake> f;
      base::Result<FleetResponse> Fleet(const base::Context& c, const FleetRequest& r) override {
        return f->Fleet(c, r);
      }
    };
    auto s = std::make_unique<Shared>();
    s->f = fake;
    return std::unique_ptr<FleetClient>(std::move(s));
  };
  // Without the capability nothing is asked and there is no summary.
  EXPECT_FALSE(StatusFleetSummary(kBG, {"status_watch"}));
  EXPECT_TRUE(fake->Got.empty());
  // No fleet: none.
  EXPECT_FALSE(StatusFleetSummary(kBG, {"fleet"}));
  // An administrator: people not revoked, their issued devices.
  fake->Answer.Initialized = true;
  // Two people count, a and b, as c is revoked. One device counts: "1" is issued, "2" is only a
  // spare, and "3" belongs to c.
  fake->Answer.Members = {{"a", {}, false, {{"1", "issued", "", {}, 0}, {"2", "spare", "", {}, 0}}},
                          {"b", {}, false, {}},
                          {"c", {}, true, {{"3", "issued", "", {}, 0}}}};
  auto admin = StatusFleetSummary(kBG, {"fleet"});
  ASSERT_TRUE(admin);
  EXPECT_EQ(*admin, (base::Json{{"admin", true}, {"people", 2}, {"devices", 1}}));
  std::string text;
  WriteClientFleet(text, kNow, admin);
  EXPECT_EQ(text, "  Fleet   your qv: 2 people, 1 devices (qv fleet members)\n");
  // A member.
  fake->Answer.MemberOf = "Zed\n";
  fake->Answer.Member = "ann\x1b";
  fake->Answer.Applied = kNowUnix - 3 * 3600;
  fake->Answer.LastCode = "fleet_apply_failed";
  // The answer still holds the administrator's members, but a set MemberOf makes the summary the
  // member form, without the "admin" key.
  auto member = StatusFleetSummary(kBG, {"fleet"});
  ASSERT_TRUE(member);
  EXPECT_FALSE(member->contains("admin"));
  text.clear();
  WriteClientFleet(text, kNow, member);
  EXPECT_EQ(text,
            "  Fleet   member of Zed's qv as ann · last update 3h ago\n"
            "  Fleet   qv could not apply the admin's latest update. It will retry; to fetch again now: qv "
            "fleet status "
            "--refresh\n");
  (*member)["applied"] = 7;
  // With 7 the applied value is a version, not a time, so no age is shown. Without a problem code,
  // the refresh hint moves to a line of its own under the label.
  member->erase("last_code");
  text.clear();
  WriteClientFleet(text, kNow, member);
  EXPECT_EQ(text,
            "  Fleet   member of Zed's qv as ann\n"
            "          to fetch the latest from the admin now: qv fleet status --refresh\n");
  text.clear();
  WriteClientFleet(text, kNow, std::nullopt);
  EXPECT_EQ(text, "");
  newFleetClient = saved;
}

TEST_F(Views, TheFleetLinesSitAfterTheTunnelLinesAndBeforeTheHold) {
  ClientStatusReport r;
  r.Desired = "on";
  r.ProtectionState = "protected";
  r.TunnelDown = guardianapi::TunnelDown{"", "home", "server_unreachable", ""};
  r.MaintenanceHold = guardianapi::MaintenanceHoldStatus{"upgrade", kNow + 60s};
  // There is no "devices" key, and the text is expected to count it as 0.
  r.Fleet = base::Json{{"admin", true}, {"people", 3}};
  // The status text is rendered with and without a core report, and the order must hold in both.
  for (bool core : {true, false}) {
    if (core)
      r.Core = base::Json::object();
    else
      r.Core.reset();
    std::string text = RenderClientStatus(r, kNow);
    size_t tunnel = text.find("  Tunnel  "), fleet = text.find("  Fleet   your qv: 3 people, 0 devices"),
           hold = text.find("  Hold    ");
    // npos is the largest size_t, so without this check a missing fleet line would still pass as
    // coming after the tunnel line.
    ASSERT_NE(fleet, std::string::npos) << text;
    EXPECT_LT(tunnel, fleet) << text;
    EXPECT_LT(fleet, hold) << text;
  }
  // Off: the short text has none.
  ClientStatusReport off;
  off.Desired = "off";
  off.ProtectionState = "off";
  // The summary is set on purpose, so the missing line comes from protection being off and not
  // from a lack of data.
  off.Fleet = r.Fleet;
  EXPECT_EQ(RenderClientStatus(off, kNow).find("Fleet"), std::string::npos);
  // No summary, no key.
  off.Fleet.reset();
  // The key is left out altogether instead of being written as null.
  EXPECT_FALSE(ClientStatusJSON(off).contains("fleet"));
}

}  // namespace
}  // namespace qv::cli
