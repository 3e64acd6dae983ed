/*
 * Pins down the words, sentences, counts and exact JSON text that the model gives to its readers.
 * Most cases build a small value by hand and compare the whole dumped string, so a renamed key, a
 * changed key order or an omitted field shows up as a failure. The last case runs Judge on empty
 * input and holds its rows against Outline, which ties the judges to the page's skeleton.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "leakcheck/leakcheck/leakcheck.h"
#include "leakcheck/leakcheck/leakcheck_internal.h"

namespace qv::leakcheck {
namespace {

std::string Dump(const base::Json& j) {
  return base::DumpHTMLSafe(j);
}

// The casts make values that no enumerator has, to reach the default branch of each String
// overload. The same fallback must also hold through MarshalJSON.
TEST(Words, OutOfRangeValuesReadAsTheFirstWord) {
  EXPECT_EQ(String(Verdict::kBad), "bad");
  EXPECT_EQ(String(static_cast<Verdict>(7)), "not checked");
  EXPECT_EQ(String(static_cast<Section>(9)), "path");
  EXPECT_EQ(String(static_cast<ReachState>(5)), "undetermined");
  EXPECT_EQ(MarshalJSON(static_cast<Verdict>(7)), "\"not checked\"");
  EXPECT_EQ(MarshalJSON(ReachState::kChallenged), "\"challenged\"");
  EXPECT_EQ(Dump(base::Json(Section::kIdentity)), "\"identity\"");
}

// The second Say must wipe the first, leaving two sentences once Also has run. The percent sign in
// "100% sure" has to survive, because a key without arguments is passed through unformatted.
TEST(Finding, SayReplacesAndAlsoAppends) {
  Finding f;
  f.Say("first %s.", {"a"});
  f.Say("second %s and %s.", {"b", "c"});
  f.Also("Then 100% sure.");
  EXPECT_EQ(f.Summary, "second b and c. Then 100% sure.");
  ASSERT_EQ(f.Sentences.size(), 2u);
  // A key with a placeholder but no argument is never formatted.
  f.Say("50% of %s");
  EXPECT_EQ(f.Summary, "50% of %s");
}

TEST(Report, CountsAndJSON) {
  // The reach state defaults to undetermined, so the rows outside the reach section can leave it
  // out.
  auto row = [](std::string id, Section s, Verdict v, ReachState r = ReachState::kUndetermined) {
    Finding f;
    f.ID = std::move(id);
    f.Title = "T";
    f.Section = s;
    f.Verdict = v;
    f.Reach = r;
    return f;
  };
  // The bad rows "p" and "s" make two anomalies and "i" makes one identity finding. "r1" is bad
  // too but belongs to the reach section, so it adds to Refused alone; the state 9 of "r3" must
  // land in Undetermined.
  std::vector<Finding> rows = {
      row("p", Section::kPath, Verdict::kBad),
      row("s", Section::kSurface, Verdict::kBad),
      row("i", Section::kIdentity, Verdict::kBad),
      row("n", Section::kPath, Verdict::kNotChecked),
      row("r1", Section::kReach, Verdict::kBad, ReachState::kRefused),
      row("r2", Section::kReach, Verdict::kOK, ReachState::kReachable),
      row("r3", Section::kReach, Verdict::kNotChecked, static_cast<ReachState>(9)),
  };
  rows[0].Evidence = {"e1"};
  // Eight hours are added to 02:04:05.120Z, so the JSON must show 10:04:05.12+08:00, with the
  // trailing zero of the fraction dropped.
  const ZonedTime at{base::ParseRFC3339("2026-09-13T02:04:05.120Z").value(), 8 * 3600};
  Report r = NewReport(at, rows, {}, "v4", "v6", "stun:s:3478", "tr");
  EXPECT_EQ(r.AnomalyCount, 2);
  EXPECT_EQ(r.IdentityCount, 1);
  EXPECT_EQ(r.Reach.Refused, 1);
  EXPECT_EQ(r.Reach.Reachable, 1);
  EXPECT_EQ(r.Reach.Undetermined, 1);
  // Keeps the expected text short. The counts were fixed when the report was built, so the dump
  // still shows one identity finding and the reach numbers although those rows are gone.
  r.Findings.resize(2);
  // The first row carries evidence and the second has none, so this one string checks both the
  // presence and the omission of the key.
  EXPECT_EQ(
      Dump(r),
      R"({"generated_at":"2026-09-13T10:04:05.12+08:00","endpoints":{"echo_v4":"v4","echo_v6":"v6",)"
      R"("stun":"stun:s:3478","trace":"tr"},"findings":[{"id":"p","title":"T","section":"path","verdict":"bad",)"
      R"("summary":"","reach":"undetermined","evidence":["e1"]},{"id":"s","title":"T","section":"surface",)"
      R"("verdict":"bad","summary":"","reach":"undetermined"}],"anomaly_count":2,"identity_count":1,)"
      R"("reach":{"reachable":1,"refused":1,"undetermined":1,"unreachable":0,"challenged":0}})");

  // An empty report must still carry a findings array and a zero count for its readers, while the
  // evidence key disappears.
  Report none = NewReport({}, {}, {}, "", "", "", "");
  const base::Json j = none;
  EXPECT_TRUE(j.at("findings").is_array());
  EXPECT_FALSE(j.contains("evidence"));
  EXPECT_EQ(j.at("anomaly_count"), 0);
}

// Covers the three shapes of the text: zero offset keeps "Z", a negative offset with half an hour
// moves the date back to January 1, and a whole second prints no fraction.
TEST(ZonedTime, Text) {
  const base::Time t = base::ParseRFC3339("2026-01-02T03:04:05.500000000Z").value();
  EXPECT_EQ((ZonedTime{t, 0}).String(), "2026-01-02T03:04:05.5Z");
  EXPECT_EQ((ZonedTime{t, -(5 * 3600 + 30 * 60)}).String(), "2026-01-01T21:34:05.5-05:30");
  const base::Time whole = base::ParseRFC3339("2026-01-02T03:04:05Z").value();
  EXPECT_EQ((ZonedTime{whole, 3600}).String(), "2026-01-02T04:04:05+01:00");
}

// Fixes the order as well as the content: ten built-in rows followed by the four reach targets.
// Rows that need nothing from the browser must say null for their inputs.
TEST(Outline, FourteenRowsWithNullInputs) {
  EXPECT_EQ(
      Dump(base::Json(Outline())),
      R"([{"id":"traffic_carrier","title":"Who carries your traffic","section":"path","inputs":null},)"
      R"({"id":"webrtc_srflx","title":"WebRTC vs HTTP exit","section":"path","inputs":["srflx","exit_v4"]},)"
      R"({"id":"ipv6_leak","title":"IPv6 exposure","section":"path","inputs":["exit_v6"]},)"
      R"({"id":"dns_path","title":"DNS path","section":"path","inputs":null},)"
      R"({"id":"route_escape","title":"Routes around the tunnel","section":"path","inputs":null},)"
      R"({"id":"local_addresses","title":"Local network addresses","section":"identity","inputs":["srflx"]},)"
      R"({"id":"timezone_vs_exit","title":"Clock vs exit location","section":"identity","inputs":["trace"]},)"
      R"({"id":"language_vs_exit","title":"Language vs exit location","section":"identity","inputs":["trace"]},)"
      R"({"id":"fingerprint_defence","title":"Fingerprint defences","section":"identity","inputs":["surface"]},)"
      R"({"id":"browser_surface","title":"What sites can read","section":"surface","inputs":["surface"]},)"
      R"({"id":"reach_anthropic_api","title":"Anthropic API","section":"reach","inputs":null},)"
      R"({"id":"reach_claude_web","title":"claude.ai","section":"reach","inputs":null},)"
      R"({"id":"reach_openai_api","title":"OpenAI API","section":"reach","inputs":null},)"
      R"({"id":"reach_google_ai_api","title":"Google AI API","section":"reach","inputs":null}])");
}

// With nothing observed, each check must still give its row, in the outline's order, so that the
// page can match results to the rows it has already drawn.
TEST(Judge, OneRowPerSkeletonRowWithItsSection) {
  const Report r = Judge({}, BrowserReport{}, LocalFacts{});
  const auto outline = Outline();
  // Stops the test here if the sizes differ, since the loop below indexes both lists with the same
  // i.
  ASSERT_EQ(r.Findings.size(), outline.size());
  for (size_t i = 0; i < outline.size(); ++i) {
    EXPECT_EQ(r.Findings[i].ID, outline[i].ID);
    EXPECT_EQ(r.Findings[i].Title, outline[i].Title);
    EXPECT_EQ(r.Findings[i].Section, outline[i].Section);
  }
  EXPECT_EQ(r.Evidence.size(), 9u);
  EXPECT_EQ(r.Endpoints.All().size(), 4u);
}

}  // namespace
}  // namespace qv::leakcheck
