/*
 * Builds phrases, checks and facts in memory and compares the resulting statuses, English text and
 * JSON with literals. The first tests cover what the rest stand on: rendering a template, the JSON
 * of a phrase, and a report's hint rule and counts. The later ones hand made-up facts to one
 * judging function at a time and often read the returned lines by position, so the order of those
 * lines is under test too. Where a key is compared as well as the text, the test is telling a
 * translatable template from raw text under "{0}", since both can read the same in English.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "diag/doctor/doctor.h"
#include "diag/doctor/doctor_internal.h"

namespace qv::doctor {
namespace {

// Say takes text, the three integer kinds and phrases; nothing else compiles.
template <class T>
concept SayTakes = requires(T t) {
  // This can answer false instead of stopping the build because Say is constrained by Sayable: an
  // unsuitable argument removes Say from the candidates, whereas an error inside its body would be
  // a hard one.
  Say("k", t);
};
static_assert(SayTakes<std::string> && SayTakes<const char*> && SayTakes<std::string_view>);
// int64_t is long here, a different type from int, so each needs its own overload; a phrase is
// taken whole and becomes a nested argument.
static_assert(SayTakes<int> && SayTakes<int64_t> && SayTakes<uint64_t> && SayTakes<Phrase>);
// bool and short would promote to int without complaint. The deleted template in SayArg matches
// their type exactly, so it wins over the promotion and the call is refused; dropping that
// template would let them through.
static_assert(!SayTakes<bool> && !SayTakes<double> && !SayTakes<float> && !SayTakes<short>);
static_assert(!SayTakes<int8_t> && !SayTakes<unsigned> && !SayTakes<base::Error> &&
              !SayTakes<std::nullptr_t>);

// The index between the braces must read as a number and lie within the arguments: with two
// arguments {2} stays as written, while {+0} reads as 0 and is replaced. A brace that is never
// closed stays too. The largest uint64_t value is there because it would print as -1 if it passed
// through a signed type.
TEST(Phrase, Rendering) {
  struct Case {
    Phrase p;
    std::string want;
  } cases[] = {
      {Say("{0} transports (automatic failover)", 3), "3 transports (automatic failover)"},
      {Say("{0} left", int64_t{-7}), "-7 left"},
      {Say("{0} big", uint64_t{18446744073709551615ull}), "18446744073709551615 big"},
      {Say("{0} and {1}"), "{0} and {1}"},  // no arguments: the key as it is
      {Say("{2} of {0}{1}", "a", "b"), "{2} of ab"},
      {Say("{} {x} {-1} {+0}", "a"), "{} {x} {-1} a"},
      {Say("a {0} {1", "x"), "a x {1"},
      {Say("{0}}", "x"), "x}"},
      {Say("{{0}", "x"), "{{0}"},  // the text between the braces is "{0", which does not read
      {Say("{0}", Say("[{0}]", Say("<{0}>", "deep"))), "[<deep>]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p.String(), c.want) << c.p.Key;
}

TEST(Phrase, JSONBothWaysAndRefusals) {
  Phrase p = Say("{0} \u2014 {1}", Say("x {0}", Say("{0}", "in")), "tail");
  base::Json j = p;
  // Pins the wire form: key before args, the dash as plain UTF-8 and not an escape, a nested
  // phrase as an object and plain text as a bare string.
  EXPECT_EQ(j.dump(),
            R"({"key":"{0} — {1}","args":[{"key":"x {0}","args":[{"key":"{0}","args":["in"]}]},"tail"]})");
  Phrase back = j.get<Phrase>();
  EXPECT_EQ(back.String(), "x in \u2014 tail");
  // The nested argument must come back as a phrase, not as its rendered text, or a user interface
  // could no longer translate the inner part.
  ASSERT_TRUE(back.Args[0].Phrase);
  EXPECT_TRUE(back.Args[1].Text == "tail" && !back.Args[1].Phrase);

  EXPECT_EQ(base::Json::parse(R"("abc")").get<PhraseArg>().Text, "abc");
  EXPECT_EQ(base::Json::parse(R"({"key":"k"})").get<PhraseArg>().Phrase->Key, "k");
  // Null is accepted and leaves the text empty, unlike the number and the boolean below, which
  // throw.
  EXPECT_EQ(base::Json::parse("null").get<PhraseArg>().Text, "");
  EXPECT_THROW(base::Json::parse("5").get<PhraseArg>(), base::Json::exception);
  EXPECT_THROW(base::Json::parse("true").get<PhraseArg>(), base::Json::exception);
  // A phrase without arguments leaves out "args" altogether, and the {"key":"k"} case above shows
  // that such an object reads back.
  EXPECT_EQ(base::Json(Say("no args")).dump(), R"({"key":"no args"})");
}

TEST(Report, OkRuleAndCounts) {
  EXPECT_TRUE(Raw("").Empty());
  Check bare = Line("x", "info", Raw(""));
  // Empty detail and hint, and their phrases, are left out of a check's JSON, so a bare check is
  // just its name and status.
  EXPECT_EQ(base::Json(bare).dump(), R"({"name":"x","status":"info"})");

  Check kept = Line("a", "ok", Say("d"), Say("h"));
  EXPECT_EQ(kept.Hint, "h");  // Line keeps it until the check is added

  Report r;
  // The positions matter below: 0 is "a" through AddCheck, 1 the warning, 2 the prepared check
  // through AddReport. Both ways in have to drop the hint of an "ok" check, its text and its
  // phrase alike.
  r.AddCheck("a", "ok", "d", "h");
  r.AddCheck("b", "warn", "d", "h");
  r.AddReport(kept);
  r.AddLine("c", "not_checked", Say("n"), Say("h"));
  r.AddLine("d", "info", Say("i"));
  r.Finish();
  EXPECT_TRUE(r.Checks[0].Hint.empty() && !r.Checks[0].HintPhrase);
  EXPECT_TRUE(r.Checks[2].Hint.empty() && !r.Checks[2].HintPhrase);
  EXPECT_EQ(r.Checks[1].Hint, "h");
  // AddCheck takes plain text, so its phrase is the raw form: key "{0}" with the text as the
  // argument.
  EXPECT_EQ(r.Checks[1].HintPhrase->Key, "{0}");
  // At this point the report holds ok, warn, not_checked and info; none of these clears OK, and
  // the single not_checked line is what NotChecked counts.
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.NotChecked, 1);
  r.AddCheck("e", "fail", "broken");
  // OK is worked out again from the checks, so the added "fail" turns the earlier true into false.
  r.Finish();
  EXPECT_FALSE(r.OK);

  Report empty;
  // OK starts out false, so a report with no checks reads as good only after Finish has run.
  empty.Finish();
  EXPECT_TRUE(empty.OK);
  // Unlike a check, a report writes its members even when they are empty or false; an empty list
  // is null, not [], and the text ends with a newline.
  EXPECT_EQ(ReportJSON(empty),
            "{\n  \"ok\": true,\n  \"not_checked\": 0,\n  \"kind\": \"\",\n  \"version\": \"\",\n"
            "  \"secrets_redacted\": false,\n  \"changes_system\": false,\n  \"changes_network\": false,\n"
            "  \"requires_root\": false,\n  \"checks\": null\n}\n");
}

TEST(Report, ReadBackBoundsNestingAndNamesBadInput) {
  Report r;
  r.Kind = "client";
  r.AddLine("a<b>&", "warn", Say("{0}", Say("x {0}", "<y>")), Say("h"));
  r.Finish();
  auto back = ParseReport(ReportJSON(r));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Comparing the two JSON texts compares each member that is written, nested phrases included, in
  // one step.
  EXPECT_EQ(ReportJSON(*back), ReportJSON(r));
  EXPECT_NE(ReportJSON(r).find("a<b>&"), std::string::npos);

  std::string deep = R"({"key":"{0}","args":["x"]})";
  // One innermost phrase plus 17 wrappers makes 18 levels against a limit of 16, so the input is
  // too deep whether the outermost phrase counts as level 0 or 1.
  for (int i = 0; i < kMaxPhraseDepth + 1; ++i) deep = R"({"key":"{0}","args":[)" + deep + "]}";
  auto tooDeep = ParseReport(R"({"checks":[{"name":"n","status":"ok","detail_phrase":)" + deep + "}]}");
  ASSERT_FALSE(tooDeep.ok());
  EXPECT_NE(tooDeep.error().Message().find("nest deeper"), std::string::npos);

  // In turn: a root that is no object, checks that are no list, a number as phrase argument, a
  // string for a boolean, cut-off text, and a check that is no object. Each must come back as an
  // error value, not as an exception.
  for (const char* bad : {"[]", R"({"checks":{}})", R"({"checks":[{"detail_phrase":{"args":[1]}}]})",
                          R"({"ok":"yes"})", "{", R"({"checks":[5]})"}) {
    auto r2 = ParseReport(bad);
    EXPECT_FALSE(r2.ok()) << bad;
  }
}

TEST(Tunnel, FirstRuleWins) {
  // Starts from a default fact (no error, tunnel not healthy, not UDP only, no answer) and changes
  // just what the case needs.
  auto fact = [](auto edit) {
    TunnelFact t;
    edit(t);
    return std::optional<TunnelFact>(t);
  };
  // Most rows satisfy more than one rule, which is how they pin the order: protection off beats a
  // dead tunnel, Err beats Healthy, Healthy beats blocked direct egress, blocked egress beats
  // "answered", "local" beats UDPOnly, and UDPOnly beats "dns". Moving a rule in TunnelCheck
  // should break one of these rows.
  struct Case {
    std::optional<TunnelFact> f;
    bool off;
    Tristate egress;
    std::string status, detailStart;
  } cases[] = {
      {fact([](TunnelFact&) {}), true, Tristate::False(), "ok", "protection is off"},
      {std::nullopt, false, Tristate::Unknown(), "not_checked", "this check did not look"},
      {fact([](TunnelFact& t) { t.Err = "e", t.Healthy = true; }), false, Tristate::Unknown(), "not_checked",
       "qv is not answering, so it cannot say whether the tunnel or the server is at fault: e"},
      {fact([](TunnelFact& t) { t.Healthy = true; }), false, Tristate::False(), "ok",
       "the tunnel to your server"},
      {fact([](TunnelFact& t) { t.Answer = "answered"; }), false, Tristate::False(), "fail",
       "the tunnel is down, and connections from this Mac"},
      {fact([](TunnelFact& t) { t.Answer = "local", t.UDPOnly = true; }), false, Tristate::Unknown(), "fail",
       "the tunnel is down, and connections from this Mac"},
      {fact([](TunnelFact& t) { t.UDPOnly = true, t.Answer = "dns"; }), false, Tristate::Unknown(), "fail",
       "the tunnel is down. Your server is reached over UDP"},
      {fact([](TunnelFact& t) { t.Answer = "dns", t.Server = "h.example:443"; }), false, Tristate::True(),
       "fail", "the tunnel is down because the server's name in h.example:443 does not resolve"},
      {fact([](TunnelFact& t) { t.Answer = "answered", t.Server = "[::1]:1"; }), false, Tristate::Unknown(),
       "fail", "[::1]:1 answers, but"},
      {fact([](TunnelFact& t) { t.Answer = "no_answer", t.Server = "s:1"; }), false, Tristate::Unknown(),
       "fail", "the tunnel is down because s:1 does not answer"},
      {fact([](TunnelFact& t) { t.AnswerErr = "why"; }), false, Tristate::Unknown(), "warn",
       "the tunnel is down, and qv could not tell whether the server is reachable this time: why"},
      {fact([](TunnelFact& t) { t.Answer = "unknown"; }), false, Tristate::Unknown(), "warn", ""},
  };
  for (const auto& c : cases) {
    Check got = TunnelCheck(c.f, c.off, c.egress);
    EXPECT_EQ(got.Name, "tunnel");
    EXPECT_EQ(got.Status, c.status) << c.detailStart;
    // rfind with position 0 looks for a match at the very start, so this is a prefix test. An
    // empty prefix matches any detail, which is why the "unknown" row is compared in full after
    // the loop.
    EXPECT_EQ(got.Detail.rfind(c.detailStart, 0), 0u) << got.Detail;
  }
  EXPECT_EQ(TunnelCheck(fact([](TunnelFact& t) { t.Answer = "unknown"; }), false, Tristate::Unknown()).Detail,
            "the tunnel is down, and qv could not tell whether the server is reachable this time");
}

// Samples are milliseconds, with -1 for a failed check; span is the time they cover, in seconds.
status::Report healthyWith(std::vector<int64_t> samples, int64_t span) {
  status::Report r;
  r.TunnelHealthy = true;
  r.LatencyRecentMS = std::move(samples);
  r.LatencyRecentSpanS = span;
  return r;
}

TEST(SlowTunnel, Samples) {
  // With a span of 0 the number of samples decides: 20 failures are too thin to judge, 30 are
  // enough and are described as 3 minutes.
  EXPECT_FALSE(slowTunnelCheck(healthyWith(std::vector<int64_t>(20, -1), 0)));
  auto thirty = slowTunnelCheck(healthyWith(std::vector<int64_t>(30, -1), 0));
  ASSERT_TRUE(thirty);
  EXPECT_EQ(thirty->Detail,
            "the tunnel is up but slow: its health checks keep failing, and 30 of 30 checks failed, over the "
            "last 3 "
            "minutes");

  // The four answered checks are 100, 200, 300 and 400, and the upper middle one gives 0.3 s.
  // Sorting the -1 in as a number would give 200. A 0.3 s round trip is far below the 1500 ms
  // limit tested further on, so it is the 1 failure in 5 that makes this slow.
  auto mixed = slowTunnelCheck(healthyWith({100, 200, -1, 300, 400}, 120));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->Status, "warn");
  EXPECT_EQ(
      mixed->Detail,
      "the tunnel is up but slow: a typical round trip to the server takes 0.3 s, and 1 of 5 checks failed, "
      "over the last 2 minutes");
  ASSERT_TRUE(mixed->DetailPhrase);
  EXPECT_TRUE(mixed->DetailPhrase->Args[1].Phrase);  // the sub-phrase translates too

  // The limit is inclusive: with no failures, a typical 1500 ms is slow and 1499 ms is not.
  auto at1500 = slowTunnelCheck(healthyWith(std::vector<int64_t>(10, 1500), 600));
  ASSERT_TRUE(at1500);
  EXPECT_NE(at1500->Detail.find("takes 1.5 s, and 0 of 10"), std::string::npos);
  EXPECT_FALSE(slowTunnelCheck(healthyWith(std::vector<int64_t>(10, 1499), 600)));
  // Five samples over 120 s were enough above; here 119 s is too short and, in the next line, four
  // samples are too few, even though every check failed.
  EXPECT_FALSE(slowTunnelCheck(healthyWith({-1, -1, -1, -1, -1}, 119)));
  EXPECT_FALSE(slowTunnelCheck(healthyWith({-1, -1, -1, -1}, 600)));
  auto down = healthyWith(std::vector<int64_t>(30, -1), 0);
  down.TunnelHealthy = false;
  EXPECT_FALSE(slowTunnelCheck(down));
  // The upper of the two middle values of a sorted copy (the lower, 1450, would not be slow).
  auto even = slowTunnelCheck(healthyWith({2000, 100, 1600, 1400, 1450, 1700}, 300));
  ASSERT_TRUE(even);
  // Sorted, the samples are 100, 1400, 1450, 1600, 1700, 2000; index 6 / 2 = 3 picks 1600 ms.
  EXPECT_NE(even->Detail.find("takes 1.6 s"), std::string::npos);
}

TEST(Service, Words) {
  auto init = InitServiceChecks(false, "qv", "inactive", "disabled");
  ASSERT_EQ(init.size(), 3u);
  EXPECT_EQ(init[0].Name, "service_installed");
  EXPECT_EQ(init[0].Detail, "qv");
  // The template has a leading {0} filled with empty text, so the rendered command starts directly
  // with "qv".
  EXPECT_EQ(init[0].Hint, "qv setup <client-link>");
  EXPECT_EQ(init[1].Detail, "inactive");
  EXPECT_EQ(init[1].Hint, "qv up; qv logs");
  EXPECT_EQ(init[2].Detail, "disabled");
  EXPECT_EQ(init[2].Hint, "qv up");
  for (const auto& c : init) EXPECT_EQ(c.Status, "fail");

  // The key shows how a word was treated: a known word is its own template and can be translated,
  // any other goes raw under "{0}". "Active" with a capital is not the known word and fails, and
  // "unknown" is a warning, not a failure.
  struct Word {
    std::string word, status, key;
  } words[] = {{"active", "ok", "active"},
               {"unknown", "warn", "{0}"},
               {"reloading", "fail", "{0}"},
               {"activating", "fail", "activating"},
               {"Active", "fail", "{0}"}};
  for (const auto& w : words) {
    auto c = InitServiceChecks(true, "qv", w.word, "enabled")[1];
    EXPECT_EQ(c.Status, w.status) << w.word;
    EXPECT_EQ(c.Detail, w.word);
    EXPECT_EQ(c.DetailPhrase->Key, w.key) << w.word;
  }
  // An empty word from the service manager still fails the line, but leaves it without detail or
  // phrase.
  auto noEnabled = InitServiceChecks(true, "", "active", "")[2];
  EXPECT_EQ(noEnabled.Status, "fail");
  EXPECT_TRUE(noEnabled.Detail.empty() && !noEnabled.DetailPhrase);
  EXPECT_FALSE(InitServiceChecks(true, "", "active", "enabled")[0].DetailPhrase);

  // installed decides the first and third lines and running decides the second, so the two mixed
  // cases show that neither fact leaks into the other's line.
  auto stopped = DarwinServiceChecks(true, false);
  EXPECT_EQ(stopped[0].Status, "ok");
  EXPECT_EQ(stopped[1].Status, "fail");
  EXPECT_EQ(stopped[1].Detail, "inactive");
  EXPECT_EQ(stopped[2].Status, "ok");
  auto odd = DarwinServiceChecks(false, true);
  EXPECT_EQ(odd[0].Status, "fail");
  EXPECT_EQ(odd[1].Status, "ok");
  EXPECT_EQ(odd[2].Status, "fail");
  EXPECT_EQ(odd[2].Detail, "disabled");
}

stats::RuleOutcome outcome(std::string source, std::string rule, int64_t attempts, int64_t failures) {
  return stats::RuleOutcome{std::move(source), std::move(rule), attempts, failures, {}};
}

TEST(Traffic, Lines) {
  // No fact still yields one line, so a reader finds traffic_outcomes in any case.
  EXPECT_EQ(trafficChecks(std::nullopt).size(), 1u);
  TrafficFact err;
  err.Err = "dial: refused";
  auto errLines = trafficChecks(err);
  ASSERT_EQ(errLines.size(), 1u);
  EXPECT_EQ(errLines[0].Status, "not_checked");
  EXPECT_EQ(errLines[0].Hint, "qv up");

  TrafficFact quiet;
  quiet.Report.Counters.Direct = 10;
  quiet.Report.Counters.DirectFailed = 1;
  quiet.Report.Counters.Proxy = 5;
  auto q = trafficChecks(quiet);
  // One failure in 10 direct connections is not enough for a warning, and nothing else adds a
  // line.
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Status, "ok");
  EXPECT_EQ(q[0].Detail, "direct 10 (1 failed) \u00b7 proxy 5 (0 failed)");

  TrafficFact busy;
  busy.DirectEgress = Tristate::False();
  busy.Report.ConfigPath = "C:\\cfg.yaml";
  // Two of these rules get listed: 9 of 10 (90%) and 5 of 6 (83%), the worse one first although it
  // comes second here. "four" failed each time but has too few attempts, "eleven" failed 5 of 11,
  // which is too small a share, and the UDP entry is reported on a line of its own.
  busy.Report.Counters.Rules = {outcome("user_proxy", "b.example", 6, 5),
                                outcome("user_direct", "a.example", 10, 9),
                                outcome("user_direct", "four", 4, 4), outcome("user_direct", "eleven", 11, 5),
                                outcome("udp_proxy", "", 10, 10)};
  busy.Report.Warnings = {
      status::Warning{"background_worker_stopped", "warn", "first", "", {}, 0, {}, {}},
      status::Warning{"background_worker_stopped", "warn", "second", "", {}, 0, {}, {}},
  };
  auto b = trafficChecks(busy);
  std::vector<std::string> names;
  for (const auto& c : b) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"traffic_outcomes", "traffic_failing_rules", "direct_egress",
                                             "udp_traffic", "background_workers"}));
  EXPECT_EQ(b[0].Status, "fail");
  EXPECT_EQ(b[1].Detail,
            "these rules are failing: a.example: 9 of 10 failed (90%); b.example: 5 of 6 failed (83%)");
  // Direct egress is known to be blocked here, so the hint steers away from editing the rules;
  // with egress unknown or working, as below, it names the config file.
  EXPECT_EQ(b[1].Hint.rfind("Not your rules", 0), 0u);
  EXPECT_EQ(b[3].Detail, "a lot of UDP dials are failing: 10 of 10");
  // Both warnings carry the same name, and the single background_workers line shows the first
  // one's text.
  EXPECT_EQ(b[4].Detail, "first");
  EXPECT_FALSE(b[4].HintPhrase);  // an empty hint gives none

  EXPECT_EQ(failingRuleHint("C:\\cfg.yaml", Tristate::Unknown()).String(),
            "That path is dead; edit the rules in C:\\cfg.yaml, then qv down && qv up");
  EXPECT_EQ(failingRuleHint("", Tristate::True()).String(),
            "That path is dead; edit the rules in the config file, then qv down && qv up");

  TrafficFact lane;
  // Attempts of both entries are added up, 6 + 6 = 12, of which 6 fell back. No dial failed, yet
  // the headline is a warning, because the fast lane is not carrying the traffic.
  lane.Report.Counters.Rules = {outcome("udp_proxy_fallback", "", 6, 0), outcome("udp_proxy", "", 6, 0)};
  auto l = trafficChecks(lane);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].Status, "warn");
  EXPECT_EQ(l[1].Detail,
            "the UDP fast lane is not in use: 6 of 12 fell back to the main transport (that UDP server is "
            "unhealthy)");
  EXPECT_EQ(l[1].DetailPhrase->Args.size(), 2u);
}

TEST(Traffic, WorkerPhraseOnlyWhenItRendersAsTheCoreWrote) {
  status::Warning w;
  w.Name = "background_worker_stopped";
  // The first id has a known effect, shown in brackets after it; the second has none and appears
  // bare. The detail below has to match that rendering to the letter.
  w.Workers = {"rule-history", "zz-worker"};
  w.Detail =
      "a background task stopped after an internal error: rule-history (rule usage is no longer counted); "
      "zz-worker";
  w.Hint =
      "turn protection off and on again to restart it (qv down, then qv up); the error and its stack are in "
      "the qv "
      "log";
  auto [d, h] = BackgroundWorkerPhrases(w);
  EXPECT_EQ(d.Key, "a background task stopped after an internal error: {0}");
  EXPECT_EQ(d.String(), w.Detail);
  EXPECT_EQ(h.Key, w.Hint);
  EXPECT_TRUE(h.Args.empty());

  // One changed letter means the template no longer renders what the Core wrote, so its text is
  // shown raw and the reader never sees a sentence the Core did not send. The hint is changed as
  // well and falls back in the same way.
  w.Detail.back() = 'X';
  w.Hint += ".";
  auto [d2, h2] = BackgroundWorkerPhrases(w);
  EXPECT_EQ(d2.Key, "{0}");
  EXPECT_EQ(d2.String(), w.Detail);
  EXPECT_EQ(h2.Key, "{0}");
}

TEST(Fleet, Codes) {
  EXPECT_FALSE(FleetCheck(std::nullopt));
  auto check = [](FleetFact f) { return *FleetCheck(f); };
  EXPECT_EQ(check({.Err = "boom"}).Status, "not_checked");
  auto member = check({.MemberOf = "ana"});
  EXPECT_EQ(member.Status, "ok");
  EXPECT_EQ(member.Detail, "this device is in ana's qv and uses its latest update");
  // A device can be both member and admin. The failed update on the member side is reported first,
  // and the pending server does not appear in the text.
  auto both = check({.MemberOf = "ana", .LastCode = "bad_seal", .Admin = true, .Pending = {{"x", "", "zz"}}});
  EXPECT_EQ(both.Status, "warn");
  EXPECT_EQ(both.Detail,
            "the last update from ana's qv could not be used (bad_seal); qv keeps using the one before");
  EXPECT_EQ(both.Hint, "fetch again: qv fleet status --refresh; if it keeps happening, tell ana");
  EXPECT_EQ(check({.Admin = true, .Servers = 3}).Detail,
            "all 3 of your shared servers have the latest servers and rules");
  EXPECT_EQ(check({.Admin = true, .Servers = 0}).Detail,
            "all 0 of your shared servers have the latest servers and rules");
  // No code yet, or a busy core, counts as still on the way, so the line stays "ok".
  auto onTheWay = check({.Admin = true, .Pending = {{"a", "", ""}, {"b", "", "fleet_push_core_busy"}}});
  EXPECT_EQ(onTheWay.Status, "ok");
  EXPECT_EQ(onTheWay.Detail,
            "the latest servers and rules are on their way to a, b; qv retries every 10 minutes");
  // The busy server is left out, b and c are named as failed, and the reason and hint come from b,
  // the first of the two; the (b) tells the reader whose reason it is.
  auto failed = check({.Admin = true,
                       .Pending = {{"a", "", "fleet_push_core_busy"},
                                   {"b", "", "fleet_push_store_refused"},
                                   {"c", "root@c", "fleet_push_unreachable"}}});
  EXPECT_EQ(failed.Status, "warn");
  EXPECT_EQ(failed.Detail,
            "the latest servers and rules have not reached b, c: its store refused the update (b)");
  EXPECT_EQ(failed.Hint, "update qv on that server (qv update)");

  // The same unreachable code gives two hints: with an ssh address the command can be run from
  // here, without one it has to be run on the server. A code without its own wording is quoted
  // after "last attempt:" and gets no hint.
  struct Code {
    std::string ssh, code, reason, hint;
  } codes[] = {
      {"", "", "", ""},
      {"", "fleet_push_core_busy", "qv was busy with another change", "it retries in about 30 seconds"},
      {"u@h", "fleet_push_unreachable",
       "its store does not answer through the tunnel (usually it is not turned on)",
       "qv fleet server add n --ssh u@h (turns it on over ssh), or on that server: sudo qv server "
       "enable-sync"},
      {"", "fleet_push_unreachable",
       "its store does not answer through the tunnel (usually it is not turned on)",
       "on that server: sudo qv server enable-sync"},
      {"", "fleet_push_core_too_old", "this machine's qv core is too old to push through it",
       "restart qv (qv down && qv up) or update it"},
      {"", "fleet_push_server_not_in_config", "it is no longer in your server list",
       "add it back to your server list"},
      {"", "fleet_push_seal_failed", "last attempt: fleet_push_seal_failed", ""},
  };
  for (const auto& c : codes) {
    auto [reason, hint] = FleetPendingReason("n", c.ssh, c.code);
    EXPECT_EQ(reason.Empty() ? "" : reason.String(), c.reason) << c.code;
    EXPECT_EQ(hint.Empty() ? "" : hint.String(), c.hint) << c.code;
  }
}

TEST(UDPPolicyText, Modes) {
  EXPECT_EQ(UDPPolicy("proxy").Status, "ok");
  EXPECT_EQ(UDPPolicy("proxy").Hint, "");
  EXPECT_EQ(UDPPolicy("direct-realtime").Hint,
            "qv realtime on relays it through qv; qv realtime off blocks it");
  // Modes are compared exactly, so "Proxy" is not "proxy" and gets the text for blocked UDP.
  EXPECT_EQ(UDPPolicy("Proxy").Detail,
            "non-DNS UDP blocked; calls (Google Meet, WebRTC) may stutter but do not leak");
}

}  // namespace
}  // namespace qv::doctor
