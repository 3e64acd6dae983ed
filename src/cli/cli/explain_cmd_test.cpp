/*
 * Pins the wording, spacing and key order of the explain output with fixed inputs, and checks the
 * helpers that classify routes and errors. Answer decodes a canned Core reply and MachineView
 * builds a machine half by hand; the output tests pass both to ExplainOutput and compare the
 * result. The socket test creates its own Unix socket in a temporary directory, so no running Core
 * is needed.
 */
#include "cli/cli/explain_cmd.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/json.h"

namespace qv::cli {
namespace {

// Source and Rule stay empty because the count and blame helpers under test do not read them.
stats::RuleOutcome Outcome(int64_t attempts, int64_t failures, std::map<std::string, int64_t> kinds = {}) {
  stats::RuleOutcome o;
  o.Attempts = attempts;
  o.Failures = failures;
  o.FailureKinds = std::move(kinds);
  return o;
}

// Covers both sides of the ten column limit. "NIC-bound!" fills it exactly and a longer label
// exceeds it, and both keep one space of separation.
TEST(ExplainText, PadLabelCountsWideCharactersAsTwoColumns) {
  EXPECT_EQ(PadLabel("Verdict"), "Verdict   ");
  EXPECT_EQ(PadLabel(""), std::string(10, ' '));
  EXPECT_EQ(PadLabel("\u8def\u7531"), "\u8def\u7531      ");  // two wide characters: four columns
  EXPECT_EQ(PadLabel("\u00e9"), "\u00e9        ");             // any character from 128 up counts two
  EXPECT_EQ(PadLabel("NIC-bound!"), "NIC-bound! ");
  EXPECT_EQ(PadLabel("a-long-label"), "a-long-label ");
}

TEST(ExplainText, CountLinesAndFailureKinds) {
  // The two kinds with three failures tie. "refused" sorts before "timeout" by name, so its label
  // comes first, and the single reset goes last.
  EXPECT_EQ(ExplainFailureKinds({{"timeout", 3}, {"refused", 3}, {"reset", 1}}),
            "[peer refused\u00d73 peer did not answer\u00d73 connection reset\u00d71]");
  // "weird" has no label and is printed as it is; the larger count goes first although the names
  // sort the same way round here.
  EXPECT_EQ(ExplainFailureKinds({{"weird", 2}, {"dns_nxdomain", 5}}), "[no such host\u00d75 weird\u00d72]");
  EXPECT_EQ(ExplainFailureKinds({}), "");
  EXPECT_EQ(ExplainCountLine("  This run ", Outcome(10, 5, {{"refused", 5}})),
            "  This run 10 decisions / 5 failures (50.0%)  [peer refused\u00d75]\n");
  // Failures without kinds give a line that ends after the percentage, with no empty brackets. One
  // of three rounds to 33.3.
  EXPECT_EQ(ExplainCountLine("  Total    ", Outcome(3, 1)), "  Total    3 decisions / 1 failures (33.3%)\n");
  EXPECT_EQ(ExplainCountLine("  Total    ", Outcome(7, 0)), "  Total    7 decisions, no failures\n");
  // Zero attempts and a missing outcome must look the same, because the zero line for a named rule
  // depends on that.
  EXPECT_EQ(ExplainCountLine("  Total    ", Outcome(0, 0)), "");
  EXPECT_EQ(ExplainCountLine("  Total    ", std::nullopt), "");
}

TEST(ExplainText, BlameOnlyForAKindAboveHalf) {
  const std::string timeout =
      "most failures are \"the peer did not answer\" \u2014 qv sent the connection out and no reply came back. "
      "Changing qv's rules will not help";
  // The history takes precedence in the first case, where timeout holds 6 of 8, although this run
  // would blame dns. In the third case the largest count is 3 of 8, which is under half. In the
  // case with an unnamed kind, the nine unnamed failures are ignored, so refused holds 2 of 2.
  struct Case {
    const char* name;
    std::optional<stats::RuleOutcome> run, history;
    std::string want;
  } cases[] = {
      {"totals", Outcome(1, 1, {{"dns", 1}}), Outcome(20, 8, {{"timeout", 6}, {"dns", 2}}),
       "  Blame    by the totals: " + timeout + "\n"},
      {"even split", std::nullopt, Outcome(20, 8, {{"timeout", 4}, {"dns", 4}}), ""},
      {"no majority", std::nullopt, Outcome(20, 8, {{"timeout", 3}, {"dns", 3}, {"reset", 2}}), ""},
      {"totals without kinds judge this run", Outcome(4, 3, {{"weird", 3}}), Outcome(9, 3),
       "  Blame    by this run: qv cannot tell what these failures are \u2014 the classification above carries "
       "nothing actionable. Look at qv logs\n"},
      {"empty kinds and zero counts ignored", Outcome(4, 3, {{"", 9}, {"refused", 2}, {"reset", 0}}), std::nullopt,
       "  Blame    by this run: most failures are \"the peer refused\" \u2014 nothing is listening on that port. "
       "Changing qv's rules will not help\n"},
      {"no failures", Outcome(4, 0), std::nullopt, ""},
      {"nothing", std::nullopt, std::nullopt, ""},
  };
  // The name of the case is streamed so that a failure tells which row of the table broke.
  for (const auto& c : cases) EXPECT_EQ(ExplainFailureVerdict(c.run, c.history), c.want) << c.name;
}

TEST(ExplainText, HistoryNote) {
  explain::ExplainResponse r;
  // A default response has no history window, so there is nothing to report.
  EXPECT_EQ(ExplainHistoryNote(r), "");
  // 129600 seconds divided by 86400 gives the 1.5 days in the expected text.
  r.HistoryWindowSeconds = 129600;
  r.HistoryVersions = {"v0.5.21", "v0.5.22"};
  EXPECT_EQ(ExplainHistoryNote(r),
            "Totals    cover 1.5 days of cumulative Core uptime, spanning 2 versions (v0.5.21\u3001v0.5.22)\n");
  // One version drops the span from the sentence, and the overflow remark then follows the uptime
  // directly.
  r.HistoryVersions = {"v0.5.22"};
  r.HistoryOverflowed = true;
  EXPECT_EQ(ExplainHistoryNote(r),
            "Totals    cover 1.5 days of cumulative Core uptime; the tracking table overflowed \u2014 no entry does "
            "not mean no match\n");
}

TEST(Explain, FakeIPPrefixFrom) {
  // The first two rows are valid prefixes, one with spaces around it and one that differs from the
  // default, which shows the input is really used. The other three do not parse: an empty text, an
  // address without a length, and a plain word.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{" 198.18.0.0/15 \n", "198.18.0.0/15"}, {"10.99.0.0/16", "10.99.0.0/16"}, {"", "198.18.0.0/15"},
               {"198.18.0.1", "198.18.0.0/15"},       {"word", "198.18.0.0/15"}};
  for (const auto& c : cases) EXPECT_EQ(FakeIPPrefixFrom(c.in).String(), c.want) << c.in;
}

TEST(Explain, RouteFacts) {
  auto ok = RouteFactOf(hostnet::RouteInfo{"Ethernet", "", ""});
  EXPECT_TRUE(ok.Asked);
  EXPECT_EQ(ok.Interface, "Ethernet");
  // The error is wrapped on purpose: the match has to see through added context, or a missing
  // route would be reported as a failed lookup.
  auto none = RouteFactOf(base::Wrap(hostnet::ErrRouteNotInTable, "lookup"));
  EXPECT_TRUE(none.Asked && none.NoRoute);
  // Relies on a platform where the bound lookup says it is only implemented elsewhere. Such a fact
  // must stay unasked and carry no error text.
  auto unasked = RouteFactOf(hostnet::LookupBoundRoute(base::Context::Background(), "8.8.8.8", "Ethernet"));
  EXPECT_FALSE(unasked.Asked);
  EXPECT_TRUE(unasked.Err.empty());
  // This error sounds like a missing route but is a different one from ErrRouteNotInTable, so it
  // has to come through as a failure with its message kept.
  auto failed = RouteFactOf(hostnet::ErrNoRouteToDestination);
  EXPECT_TRUE(failed.Asked);
  EXPECT_EQ(failed.Err, "no route to destination");
}

TEST(Explain, RuleFindingsMatchTheKindAndTheRuleText) {
  rulereview::Report review;
  // The first two findings share a rule text apart from case and spaces and differ in kind. A
  // lookup must therefore match on both to return a single finding.
  review.Findings = {{"proxy", " Half.Test ", rulereview::Class::dead, "never matched", ""},
                     {"direct", "half.test", rulereview::Class::risky_direct, "risky", "cdn.test"},
                     {"proxy", "other.test", rulereview::Class::dead, "never", ""}};
  auto f = ExplainRuleFindings(review, "user_proxy", "half.test");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].Summary, "never matched");
  // The IP variant of the source maps to the same kind as the domain one, and the case of the rule
  // that is asked for does not matter either.
  EXPECT_EQ(ExplainRuleFindings(review, "user_direct_ip", "HALF.test").size(), 1u);
  // The remaining lookups give nothing for three separate reasons: a shared source has no kind, a
  // blank rule matches nothing, and there may be no review at all.
  EXPECT_TRUE(ExplainRuleFindings(review, "shared_proxy", "half.test").empty());
  EXPECT_TRUE(ExplainRuleFindings(review, "user_proxy", "  ").empty());
  EXPECT_TRUE(ExplainRuleFindings(std::nullopt, "user_proxy", "half.test").empty());
}

// TCP carries a named rule with counts for this run alone, and UDP has no rule and counts in the
// history alone, so the two blocks take different branches. The unknown key shows that extra
// fields are ignored, and the absent "ip" shows that missing ones are accepted.
explain::ExplainResponse Answer() {
  auto r = DecodeExplainResponse(R"({
    "target": "half.test", "domain": "half.test", "fake_ip_resolved": false,
    "tcp": {"effective": "proxy", "decision": "proxy", "source": "user_proxy", "rule": "half.test",
            "run": {"source": "user_proxy", "rule": "half.test", "attempts": 10, "failures": 5,
                    "failure_kinds": {"refused": 5}}},
    "udp": {"effective": "blocked", "decision": "proxy", "source": "default", "blocked_by": "killswitch",
            "history": {"source": "default", "attempts": 4, "failures": 0}},
    "tunnel_health": "healthy", "udp_transport_health": "unhealthy", "router_missing": false,
    "history_overflowed": false, "unknown_key": 1})");
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return *r;
}

// The caller picks whether the path enters qv, since that decides if the note between the two
// halves is printed.
pathview::View MachineView(tristate::Tristate enters) {
  pathview::View v;
  v.Conclusion = "C.";
  v.Kind = "public";
  v.Lines = {{"Resolves", "r"}, {"Kind", "k"}, {"Route", "Ethernet (physical NIC)"}};
  v.EntersQv = enters;
  return v;
}

// Compares the whole text, so a change to any line, blank line or column shows up here. The
// finding has a covering rule and gets an arrow, and the UDP block ends with the caveat about
// counts that belong to no specific rule.
TEST(ExplainOutputText, TheCoreHalf) {
  rulereview::Report review;
  review.Findings = {{"proxy", "half.test", rulereview::Class::shadowed_by_user_rule, "covered", "*.test"}};
  // The empty error in fourth place means that the Core answered.
  auto text = ExplainOutput(MachineView(tristate::Tristate::False()), false, Answer(), {}, review);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "Verdict   C.\n"
            "Resolves  r\n"
            "Kind      k\n"
            "Route     Ethernet (physical NIC)\n"
            "\n"
            "Note      packets to this target never enter qv (see \"Route\" above), so the two lines below say\n"
            "          what qv *would* decide if they did \u2014 not what actually happens.\n"
            "\n"
            "Target    half.test\n"
            "\n"
            "TCP       PROXY\n"
            "  Because  your proxy rule: half.test\n"
            "  This run 10 decisions / 5 failures (50.0%)  [peer refused\u00d75]\n"
            "  Blame    by this run: most failures are \"the peer refused\" \u2014 nothing is listening on that "
            "port. Changing qv's rules will not help\n"
            "  Review   covered \u2190 *.test\n"
            "\n"
            "UDP       BLOCKED (routing says proxy, but the tunnel is unhealthy \u2192 the kill-switch blocked it)\n"
            "  Because  matched no list (default)\n"
            "  Total    4 decisions, no failures\n"
            "  Note     these two numbers cover all traffic taking the \"matched no list (default)\" path, not this "
            "target (there is no specific rule to name at this level)\n"
            "\n"
            "Tunnel    healthy  \u00b7  dedicated UDP transport unhealthy\n");
}

TEST(ExplainOutputText, VariantsOfTheCoreHalf) {
  auto r = Answer();
  r.TCP.Run.reset();  // a rule the Core never saw taken
  // Target and domain now differ, and with the fake IP flag set the second line has to describe a
  // mapping back and not a plain domain.
  r.Target = "198.18.0.7";
  r.FakeIPResolved = true;
  // "unknown" drops the part about the dedicated transport, so the expected tunnel line ends right
  // after the main tunnel's health. The empty tunnel health on the next line must read as unknown.
  r.UDPTransportHealth = "unknown";
  r.TunnelHealth = "";
  auto text = ExplainOutput(MachineView(tristate::Tristate::True()), false, r, {}, std::nullopt);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("Target    198.18.0.7\n          fake IP maps back to half.test\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("  Because  your proxy rule: half.test\n  This run 0 decisions \u2014 qv has not seen a "
                       "connection take this rule since it started."),
            std::string::npos)
      << *text;
  EXPECT_EQ(text->find("Note      "), std::string::npos) << *text;  // the route enters qv
  // TCP names a rule, so its numbers belong to that rule and the general caveat must be absent
  // from its block.
  EXPECT_EQ(text->find("\n  Note     these two numbers cover all traffic taking the \"your proxy rule\""),
            std::string::npos);
  EXPECT_NE(text->find("\nTunnel    unknown (no health probe; the kill-switch treats it as unhealthy)\n"),
            std::string::npos)
      << *text;

  r.FakeIPResolved = false;
  // Differs from the domain in case alone, which is enough for the domain line to appear.
  r.Target = "HALF.test";
  text = ExplainOutput(MachineView({}), false, r, {}, std::nullopt);
  EXPECT_NE(text->find("Target    HALF.test\n          domain half.test\n"), std::string::npos) << *text;

  r.RouterMissing = true;
  text = ExplainOutput(MachineView({}), false, r, {}, std::nullopt);
  // Matching the end of the text proves that nothing follows the remark, so no protocol block or
  // tunnel line slipped out.
  EXPECT_TRUE(text->ends_with(
      "\nThere is no routing table to ask yet \u2014 qv is making no routing decisions right now.\n"))
      << *text;
}

TEST(ExplainOutputJSON, CoreAnswerSortedThenMachineThenFindings) {
  rulereview::Report review;
  review.Findings = {{"proxy", "half.test", rulereview::Class::dead, "never matched", ""}};
  auto text = ExplainOutput(MachineView(tristate::Tristate::False()), true, Answer(), {}, review);
  ASSERT_TRUE(text.ok());
  auto j = base::ParseJson(*text);
  ASSERT_TRUE(j.ok()) << *text;
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  // The Core's keys come first in alphabetical order, with "machine" and the findings behind them.
  // There is no key for UDP findings, because the source "default" maps to no finding kind.
  EXPECT_EQ(keys, (std::vector<std::string>{"domain", "fake_ip_resolved", "history_overflowed", "router_missing",
                                            "target", "tcp", "tunnel_health", "udp", "udp_transport_health",
                                            "machine", "tcp_rule_findings"}));
  std::vector<std::string> tcp;
  for (auto it = (*j)["tcp"].begin(); it != (*j)["tcp"].end(); ++it) tcp.push_back(it.key());
  // Nested objects are sorted as well, and fields the reply did not set, such as the history, are
  // left out.
  EXPECT_EQ(tcp, (std::vector<std::string>{"decision", "effective", "rule", "run", "source"}));
  EXPECT_EQ((*j)["tcp_rule_findings"][0]["summary"], "never matched");
  // The value is a string and not a JSON boolean, since it has to express an undecided state too.
  EXPECT_EQ((*j)["machine"]["enters_qv"], "false");
  EXPECT_EQ(text->back(), '\n');

  // A review is passed although the Core is down; the size of two shows that neither it nor the
  // empty response reaches the output.
  auto down = ExplainOutput(MachineView({}), true, {}, base::New("dial unix x: connect: no such file"), review);
  auto d = base::ParseJson(*down);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)["core_unavailable"], "dial unix x: connect: no such file");
  EXPECT_TRUE(d->contains("machine"));
}

TEST(Explain, AnswersThatDoNotDecodeAreErrors) {
  // Each text is wrong at a different depth, from the top level down to a single count inside the
  // failure kinds. A type error has to surface as an error result wherever it sits.
  for (const char* bad : {"[1]", "{\"tcp\": 3}", "{\"target\": 5}", "{\"tcp\": {\"run\": []}}",
                          "{\"tcp\": {\"run\": {\"failure_kinds\": {\"a\": \"x\"}}}}", "not json"})
    EXPECT_FALSE(DecodeExplainResponse(bad).ok()) << bad;
  // An empty object is the lenient end of the same rule: every key may be missing.
  EXPECT_TRUE(DecodeExplainResponse("{}").ok());
}

// A listening socket that never accepts: reached, but it never answers.
TEST(Explain, UnreachableSocketsAreToldFromCoresThatDoNotAnswer) {
  // mkdtemp writes the generated name into its argument, so the template must be a writable array
  // and not a string literal.
  char tmpl[] = "/tmp/qv-explain-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // No file exists at this path, so the connection itself fails, which counts as unreachable.
  auto missing = coreapi::FetchExplain(dir + "/none.sock", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsControlSocketUnreachable(missing.error())) << missing.error().Message();

  std::string path = dir + "/silent.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // With a backlog the kernel completes the connection without an accept. The client therefore
  // gets through and then waits for a reply that never comes.
  ASSERT_EQ(::listen(fd, 4), 0);
  auto silent = coreapi::FetchExplain(path, "x");
  ::close(fd);
  ASSERT_FALSE(silent.ok());
  // The socket was reached, so the missing reply must be reported as a failure and not be taken
  // for a Core that is down.
  EXPECT_FALSE(IsControlSocketUnreachable(silent.error())) << silent.error().Message();
  EXPECT_FALSE(IsControlSocketUnreachable(base::New("json: bad")));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::cli
