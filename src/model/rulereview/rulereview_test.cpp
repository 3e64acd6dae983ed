/*
 * Builds Input values by hand, runs Review on them and pins the findings, counts, skip reasons and
 * JSON text that come back. Summaries and reasons are compared as whole strings, so rewording one
 * in Review fails here. WithHistory makes an input that just passes the gate for judging dead
 * rules, and Rules boils the findings of one class down to short strings. Tests about other
 * classes can leave History absent, which keeps dead findings out of their results.
 */
#include "model/rulereview/rulereview.h"

#include <gtest/gtest.h>

namespace qv::rulereview {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// A history long and wide enough to pass the dead gate.
Input WithHistory(std::map<RuleKey, RuleCounts> h) {
  // Both values sit exactly on the gate, so a test closes it by lowering one of them. An empty map
  // is still a history: it says that no rule matched, while an absent one leaves dead rules
  // unjudged.
  Input in;
  in.History = std::move(h);
  in.Uptime = hours(24 * 14);
  in.Decisions = 20000;
  return in;
}

// Gives "kind:rule", with "<cover" added when a cover is named, as in
// "direct:x.proxied.org<proxied.org". The findings keep their order, so the comparisons pin that
// too.
std::vector<std::string> Rules(const Report& r, Class c) {
  std::vector<std::string> out;
  for (const auto& f : r.Findings)
    if (f.Class == c) out.push_back(f.Kind + ":" + f.Rule + (f.CoveredBy.empty() ? "" : "<" + f.CoveredBy));
  return out;
}

TEST(RuleReview, EmptyInputHasNoFindingsKey) {
  Report r = Review(Input{});
  EXPECT_TRUE(r.Findings.empty());
  base::Json j = r;
  // Key order counts, as the whole text is compared. Empty or unset values such as findings,
  // builtin_list_source and dead_versions_spanned are left out, while zero counts and the two
  // checked flags stay.
  EXPECT_EQ(j.dump(),
            "{\"risky_count\":0,\"shadowed_by_user_count\":0,\"overridden_count\":0,\"shadowed_by_builtin_"
            "count\":0,"
            "\"builtin_list_checked\":false,\"builtin_skip_reason\":\"the built-in china list was not "
            "available, so "
            "this class was not compared\",\"dead_count\":0,\"dead_checked\":false,\"dead_skip_reason\":\"no "
            "cross-restart per-rule counters are available\"}");
}

TEST(RuleReview, EachClassWithItsCoverAndCount) {
  Input in;
  // Some entries must yield nothing: the address rules, and *.example.com, which is not reported
  // as covered by example.com. A.Example.com shows that covers are found regardless of case while
  // the finding keeps the user's spelling.
  in.DirectRules = {"example.com", "*.example.com", "A.Example.com", "me.github.io", "10.0.0.0/8",
                    "192.0.2.7",   "x.proxied.org", "proxied.org",   "baidu.com"};
  // The blank rule must not turn into a finding or cover anything.
  in.ProxyRules = {"proxied.org", "sub.proxied.org", "qq.com", " "};
  in.BuiltinList = std::make_shared<const route::DomainSet>(route::NewDomainSet({"baidu.com", "*.QQ.com"}));
  in.BuiltinListSource = "the list in force";
  Report r = Review(in);

  EXPECT_EQ(Rules(r, Class::risky_direct), (std::vector<std::string>{"direct:me.github.io"}));
  // One rule can carry findings of two classes: x.proxied.org is covered by the direct rule
  // proxied.org and also overridden by the proxy rule of the same text, so it is counted in both.
  EXPECT_EQ(Rules(r, Class::shadowed_by_user_rule),
            (std::vector<std::string>{"direct:A.Example.com<example.com", "direct:x.proxied.org<proxied.org",
                                      "proxy:sub.proxied.org<proxied.org"}));
  // An equal proxy rule is enough to override, as the direct proxied.org shows; it need not be
  // broader.
  EXPECT_EQ(Rules(r, Class::overridden_by_opposite_kind),
            (std::vector<std::string>{"direct:x.proxied.org<proxied.org", "direct:proxied.org<proxied.org"}));
  EXPECT_EQ(Rules(r, Class::shadowed_by_builtin_list),
            (std::vector<std::string>{"direct:baidu.com<baidu.com", "proxy:qq.com<*.QQ.com"}));
  EXPECT_EQ(r.RiskyCount, 1);
  EXPECT_EQ(r.ShadowedByUserCount, 3);
  EXPECT_EQ(r.OverriddenCount, 2);
  EXPECT_EQ(r.ShadowedByBuiltinCount, 2);
  EXPECT_TRUE(r.BuiltinListChecked);
  EXPECT_EQ(r.BuiltinListSource, "the list in force");
  EXPECT_EQ(r.BuiltinSkipReason, "");

  // The built-in class has two meanings by kind: a direct rule repeats the list, a proxy rule is
  // an exception to it.
  for (const auto& f : r.Findings) {
    if (f.Class == Class::shadowed_by_builtin_list && f.Kind == "proxy")
      EXPECT_EQ(
          f.Summary,
          "the built-in china list sends this direct, and your rule pulls it back through the tunnel — an "
          "exception in force, not a duplicate.");
    if (f.Class == Class::shadowed_by_builtin_list && f.Kind == "direct")
      EXPECT_EQ(f.Summary,
                "already on qv's built-in china direct list; this hand-written rule adds nothing.");
    if (f.Class == Class::overridden_by_opposite_kind)
      EXPECT_EQ(
          f.Summary,
          "overridden by a broader rule in the proxy list and has never taken effect — qv checks proxy "
          "before direct, and there is no \"more specific wins\" rule. To make it work, narrow or delete the "
          "rule that shadows it.");
  }
  // The risky finding comes first although A.Example.com, which has a finding of another class,
  // stands earlier in the input. It has no cover, so its JSON has no covered_by key.
  base::Json j = r.Findings.front();
  const std::string head = R"({"kind":"direct","rule":"me.github.io","class":"risky_direct","summary":)";
  EXPECT_EQ(j.dump().substr(0, head.size()), head);
  EXPECT_FALSE(j.contains("covered_by"));
}

TEST(RuleReview, GlobalModeNeverComparesTheBuiltinList) {
  Input in;
  in.DirectRules = {"baidu.com"};
  in.GlobalMode = true;
  in.BuiltinList = std::make_shared<const route::DomainSet>(route::NewDomainSet({"baidu.com"}));
  // The source and the fallback flag describe a comparison that global mode skips, so the report
  // must drop both even though the input sets them.
  in.BuiltinListSource = "snapshot";
  in.BuiltinListFallback = true;
  Report r = Review(in);
  EXPECT_TRUE(r.Findings.empty());
  EXPECT_FALSE(r.BuiltinListChecked);
  EXPECT_EQ(r.BuiltinListSource, "");
  EXPECT_FALSE(r.BuiltinListFallback);
  EXPECT_EQ(r.BuiltinSkipReason,
            "in global mode the built-in china list does not apply at all, so this class was not compared");

  Input absent;
  absent.BuiltinSkipReason = "the list file is unreadable";
  EXPECT_EQ(Review(absent).BuiltinSkipReason, "the list file is unreadable");
}

TEST(RuleReview, DeadGateAtItsEdges) {
  // Days are rounded down, so one nanosecond short of 14 days reads as 13, and below one day the
  // text uses hours: 5 h 59 min reads as 5. The short-uptime rows have enough decisions and the
  // 19999 row has enough uptime, so one condition fails at a time. The last row passes both limits
  // and is stopped by the overflow alone.
  struct Case {
    base::Duration uptime;
    int64_t decisions;
    bool overflowed;
    bool checked;
    std::string reason;
  } cases[] = {
      {hours(24 * 14), 20000, false, true, ""},
      {hours(24 * 14) - std::chrono::nanoseconds(1), 20000, false, false,
       "13 days of cumulative uptime, short of 14 days — not enough to conclude anything here yet"},
      {hours(24 * 13 + 23), 20000, false, false,
       "13 days of cumulative uptime, short of 14 days — not enough to conclude anything here yet"},
      {hours(5) + minutes(59), 1 << 30, false, false,
       "5 hours of cumulative uptime, short of 14 days — not enough to conclude anything here yet"},
      {hours(24 * 14), 19999, false, false,
       "19999 cumulative decisions, short of 20000 — not enough to conclude anything here yet"},
      {hours(24 * 400), 1 << 30, true, false,
       "the per-rule tracking table overflowed at some point, so \"no record\" and \"never matched\" are "
       "indistinguishable; this class is not judged"},
  };
  for (const auto& c : cases) {
    Input in = WithHistory({});
    // With an empty history this one rule is dead as soon as the gate opens, so DeadCount is 1 or
    // 0 with the gate.
    in.DirectRules = {"example.com"};
    in.Uptime = c.uptime;
    in.Decisions = c.decisions;
    in.Overflowed = c.overflowed;
    in.VersionsSpanned = 3;
    Report r = Review(in);
    EXPECT_EQ(r.DeadChecked, c.checked) << c.reason;
    EXPECT_EQ(r.DeadSkipReason, c.reason);
    EXPECT_EQ(r.DeadCount, c.checked ? 1 : 0) << c.reason;
    // The version span is reported even when dead rules are not judged.
    EXPECT_EQ(r.DeadVersionsSpanned, 3);
  }
  Input noHistory;
  noHistory.DeadSkipReason = "the Core is not running";
  EXPECT_EQ(Review(noHistory).DeadSkipReason, "the Core is not running");
}

TEST(RuleReview, DeadRulesCountOnlyTheirOwnSourceByNormalForm) {
  // A record with zero attempts still means dead, as for zero.com. The 50 attempts of shared.com
  // belong to another source and do not help the user's rule, while "*.Example.com." does count
  // for example.com. One attempt under user_proxy keeps tunnel.org alive.
  Input in = WithHistory({
      {{"user_direct", "zero.com"}, {0, 0}},
      {{"shared_direct", "shared.com"}, {50, 0}},
      {{"user_direct", "*.Example.com."}, {2, 1}},
      {{"user_proxy", "tunnel.org"}, {1, 0}},
      {{"user_direct", "tunnel.org"}, {9, 0}},
  });
  in.DirectRules = {"zero.com", "shared.com", "example.com", "10.0.0.0/8"};
  in.ProxyRules = {"tunnel.org", "gone.org"};
  Report r = Review(in);
  EXPECT_EQ(Rules(r, Class::dead),
            (std::vector<std::string>{"direct:zero.com", "direct:shared.com", "proxy:gone.org"}));
  EXPECT_EQ(r.DeadCount, 3);
  for (const auto& f : r.Findings)
    EXPECT_EQ(
        f.Summary,
        "never matched once, cumulatively: this rule may no longer be needed (before deleting, make sure you "
        "really no longer visit that domain)");
}

TEST(RuleReview, JSONReadsBackAndUnknownClassIsRisky) {
  Input in = WithHistory({});
  in.DirectRules = {"a.example.com", "example.com"};
  in.VersionsSpanned = 2;
  // A list with no entries is still present, so the fallback flag reaches the report, unlike in
  // global mode.
  in.BuiltinList = std::make_shared<const route::DomainSet>();
  in.BuiltinListFallback = true;
  Report r = Review(in);
  base::Json j = r;
  EXPECT_EQ(j["dead_versions_spanned"], 2);
  EXPECT_EQ(j["builtin_list_fallback"], true);
  auto back = ReportFromJSON(j);
  ASSERT_TRUE(back.ok());
  // Report defines no equality, so the two JSON texts are compared instead.
  EXPECT_EQ(base::Json(*back).dump(), j.dump());

  EXPECT_EQ(base::Json::parse(R"("bogus")").get<Class>(), Class::risky_direct);
  EXPECT_EQ(base::Json::parse(R"("dead")").get<Class>(), Class::dead);
  EXPECT_EQ(String(Class::overridden_by_opposite_kind), "overridden_by_opposite_kind");
  // A class given as a number is a type error, and ReportFromJSON must hand it back as an error
  // value.
  auto bad = ReportFromJSON(base::Json::parse(R"({"findings":[{"kind":"direct","class":3}]})"));
  EXPECT_FALSE(bad.ok());
  // A count no int holds is refused, not cast.
  EXPECT_FALSE(ReportFromJSON(base::Json::parse(R"({"risky_count":1.5e300})")).ok());
}

}  // namespace
}  // namespace qv::rulereview
