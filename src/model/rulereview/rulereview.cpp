/*
 * Reviews a user's direct and proxy domain rules and reports those that are risky, redundant,
 * overridden or never matched. Review reduces the texts to distinct domain rules, runs the checks
 * in a fixed order with each appending to one list, and at the end counts that list by class.
 * Whether one rule covers another is asked of route::DomainSet, so the answer follows the router's
 * own suffix matching. The checks against the built-in list and the match history may be skipped,
 * and the report then says why. The remaining functions carry a report to JSON and back.
 */
#include "model/rulereview/rulereview.h"

#include <chrono>
#include <set>

#include "base/json.h"
#include "base/format.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "model/policy/policy.h"

namespace qv::rulereview {
namespace {

// Both minimums have to be reached before a rule may be called dead; a value exactly at the
// minimum is enough.
constexpr base::Duration kMinUptime = std::chrono::hours(24 * 14);
constexpr int64_t kMinDecisions = 20000;

// Findings quote raw so that users recognise their own text, while lookups and comparisons go by
// norm.
struct domainRule {
  std::string raw;   // as written
  std::string norm;  // normalizeRule(raw)
};

// Trimming comes first, or a leading space would hide the "*.". " *.Example.COM. " becomes
// "example.com". The result can be empty, as for "*." or ".", and callers have to check for that.
std::string normalizeRule(std::string_view s) {
  std::string t = base::ToLower(base::TrimSpace(s));
  if (base::HasPrefix(t, "*.")) t.erase(0, 2);
  if (!t.empty() && t.back() == '.') t.pop_back();
  return t;
}

bool isNetworkLiteral(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  return base::IPPrefix::Parse(t).has_value() || base::IPAddr::Parse(t).has_value();
}

// Address rules never appear in a review; of texts sharing a normal form only the first counts.
std::vector<domainRule> domainRules(const std::vector<std::string>& texts) {
  std::vector<domainRule> out;
  std::set<std::string> seen;
  for (const auto& t : texts) {
    if (base::TrimSpace(t).empty() || isNetworkLiteral(t)) continue;
    std::string n = normalizeRule(t);
    // insert reports false for a form already present: after "*.a.com", the text "A.com" gives
    // "a.com" again and is dropped.
    if (n.empty() || !seen.insert(n).second) continue;
    out.push_back({t, n});
  }
  return out;
}

// kind changes the text for the built-in list alone, where being covered means opposite things: a
// direct rule repeats the list, a proxy rule reverses it. The return after the switch serves
// values outside the enum.
std::string Summary(Class c, std::string_view kind) {
  switch (c) {
    case Class::risky_direct:
      return "a public cloud storage / CDN / open-subdomain platform — anyone can register a subdomain under "
             "it; "
             "keeping it on the direct allowlist means an attacker can use one subdomain to expose your real "
             "IP "
             "(de-anonymization). Prefer allowlisting only top-level domains the brand itself controls.";
    case Class::shadowed_by_user_rule:
      return "already covered by a broader rule of your own; deleting it will not change where any traffic "
             "goes.";
    case Class::overridden_by_opposite_kind:
      return "overridden by a broader rule in the proxy list and has never taken effect — qv checks proxy "
             "before "
             "direct, and there is no \"more specific wins\" rule. To make it work, narrow or delete the "
             "rule "
             "that shadows it.";
    case Class::shadowed_by_builtin_list:
      if (kind == "direct")
        return "already on qv's built-in china direct list; this hand-written rule adds nothing.";
      return "the built-in china list sends this direct, and your rule pulls it back through the tunnel — an "
             "exception in force, not a duplicate.";
    case Class::dead:
      return "never matched once, cumulatively: this rule may no longer be needed (before deleting, make "
             "sure you "
             "really no longer visit that domain)";
  }
  return "";
}

// coveredBy stays empty for classes that have no covering rule, and the JSON then leaves the key
// out.
Finding Make(std::string_view kind, const domainRule& r, Class c, std::string coveredBy = {}) {
  return Finding{std::string(kind), r.raw, c, Summary(c, kind), std::move(coveredBy)};
}

// Proxy rules are not passed through here, since the hazard described is exposure of the real IP
// over a direct connection.
void riskyFindings(const std::vector<domainRule>& d, std::vector<Finding>& out) {
  for (const auto& r : d)
    if (policy::DirectRuleHazard(r.norm).Risky) out.push_back(Make("direct", r, Class::risky_direct));
}

// Rule i is left out of the set it is tested against, or it would match itself. Two rules cannot
// shadow each other, because domainRules leaves no two with the same norm. One set is built per
// rule, so the work grows with the square of the list.
void shadowedByUserFindings(std::string_view kind, const std::vector<domainRule>& rules,
                            std::vector<Finding>& out) {
  for (size_t i = 0; i < rules.size(); ++i) {
    std::vector<std::string> others;
    for (size_t j = 0; j < rules.size(); ++j)
      if (j != i) others.push_back(rules[j].raw);
    // With b.com and a.b.com in the list, the second is reported as covered by "b.com". MatchRule
    // picks the longest suffix, so the nearest of several covering rules is named.
    if (auto by = route::NewDomainSet(others).MatchRule(rules[i].norm))
      out.push_back(Make(kind, rules[i], Class::shadowed_by_user_rule, *by));
  }
}

// Runs in one direction because the router asks the proxy list first: a direct rule can be
// defeated by a proxy rule but not the reverse. Identical rules in both lists count as well, since
// a name matches its own suffix.
void overriddenFindings(const std::vector<domainRule>& d, const std::vector<domainRule>& p,
                        std::vector<Finding>& out) {
  if (p.empty()) return;
  std::vector<std::string> raws;
  for (const auto& r : p) raws.push_back(r.raw);
  auto set = route::NewDomainSet(raws);
  for (const auto& r : d)
    if (auto by = set.MatchRule(r.norm))
      out.push_back(Make("direct", r, Class::overridden_by_opposite_kind, *by));
}

// The same match is reported for both kinds under one class; the kind passed to Make selects the
// wording.
void shadowedByBuiltinFindings(const route::DomainSet& list, const std::vector<domainRule>& d,
                               const std::vector<domainRule>& p, std::vector<Finding>& out) {
  for (const auto& r : d)
    if (auto by = list.MatchRule(r.norm))
      out.push_back(Make("direct", r, Class::shadowed_by_builtin_list, *by));
  for (const auto& r : p)
    if (auto by = list.MatchRule(r.norm))
      out.push_back(Make("proxy", r, Class::shadowed_by_builtin_list, *by));
}

// Rounds down, so 47 hours reads "1 days". An uptime just short of the minimum therefore reads "13
// days" and not as the 14 it is said to miss.
std::string roundDays(base::Duration d) {
  int64_t hours = std::chrono::duration_cast<std::chrono::hours>(d).count();
  if (hours >= 24) return base::Sprintf("%d days", hours / 24);
  return base::Sprintf("%d hours", hours);
}

// reason is filled in whenever checked is false, and empty when it is true.
struct Gate {
  bool checked = false;
  std::string reason;
};

// "No record" only means "never matched" once the history is long and complete enough.
Gate deadGate(const Input& in) {
  // Tested first because deadFindings dereferences History without looking.
  if (!in.History)
    return {false, in.DeadSkipReason.empty() ? "no cross-restart per-rule counters are available"
                                             : in.DeadSkipReason};
  // Once the table has overflowed a rule may have matched without being recorded, and no amount of
  // uptime makes up for that.
  if (in.Overflowed)
    return {
        false,
        "the per-rule tracking table overflowed at some point, so \"no record\" and \"never matched\" are "
        "indistinguishable; this class is not judged"};
  if (in.Uptime < kMinUptime)
    return {false,
            base::Sprintf("%s of cumulative uptime, short of %s — not enough to conclude anything here yet",
                          roundDays(in.Uptime), roundDays(kMinUptime))};
  if (in.Decisions < kMinDecisions)
    return {false,
            base::Sprintf("%d cumulative decisions, short of %d — not enough to conclude anything here yet",
                          in.Decisions, kMinDecisions)};
  return {true, ""};
}

// Call it after deadGate has passed, which guarantees a History. Counts are summed by normal form,
// since the history may hold several spellings: 0 for "*.A.com" and 3 for "a.com" make 3, and the
// rule is not dead.
void deadFindings(const Input& in, std::string_view kind, std::string_view source,
                  const std::vector<domainRule>& rules, std::vector<Finding>& out) {
  std::map<std::string, int64_t> sum;
  for (const auto& [key, counts] : *in.History) {
    // source keeps the two lists apart, so a match credited to a proxy rule does not keep an equal
    // direct rule alive.
    if (key.Source != source || key.Rule.empty()) continue;
    std::string n = normalizeRule(key.Rule);
    if (!n.empty()) sum[n] += counts.Attempts;
  }
  for (const auto& r : rules) {
    auto it = sum.find(r.norm);
    // A record with no attempts counts the same as no record.
    if (it == sum.end() || it->second < 1) out.push_back(Make(kind, r, Class::dead));
  }
}

// Indexed by the value of Class and cast back from the index when read, so the order has to follow
// the enum.
constexpr std::string_view kClassNames[] = {"risky_direct", "shadowed_by_user_rule",
                                            "overridden_by_opposite_kind", "shadowed_by_builtin_list",
                                            "dead"};

}  // namespace

std::string_view String(Class c) {
  // The unsigned cast turns a negative value into a huge one, so a single comparison rejects both
  // ends. Such values read as the first name.
  auto i = static_cast<size_t>(c);
  return i < std::size(kClassNames) ? kClassNames[i] : kClassNames[0];
}

// The checks do not exclude one another, so one rule may appear under several classes and the
// counts may add up to more than the number of rules.
Report Review(const Input& in) {
  auto d = domainRules(in.DirectRules);
  auto p = domainRules(in.ProxyRules);
  Report rep;
  auto& f = rep.Findings;
  riskyFindings(d, f);
  shadowedByUserFindings("direct", d, f);
  shadowedByUserFindings("proxy", p, f);
  overriddenFindings(d, p, f);
  // Asked before the list's presence, so global mode is the reason given even when a list was
  // supplied.
  if (in.GlobalMode) {
    rep.BuiltinSkipReason =
        "in global mode the built-in china list does not apply at all, so this class was not compared";
  } else if (!in.BuiltinList) {
    rep.BuiltinSkipReason = in.BuiltinSkipReason.empty()
                                ? "the built-in china list was not available, so this class was not compared"
                                : in.BuiltinSkipReason;
  } else {
    shadowedByBuiltinFindings(*in.BuiltinList, d, p, f);
    rep.BuiltinListChecked = true;
    rep.BuiltinListSource = in.BuiltinListSource;
    rep.BuiltinListFallback = in.BuiltinListFallback;
  }
  Gate gate = deadGate(in);
  if (gate.checked) {
    // The third argument has to equal the text route::String gives for the user's domain sources,
    // or nothing in the history would match and every rule would look dead.
    deadFindings(in, "direct", "user_direct", d, f);
    deadFindings(in, "proxy", "user_proxy", p, f);
  }
  rep.DeadChecked = gate.checked;
  rep.DeadSkipReason = gate.reason;
  rep.DeadVersionsSpanned = in.VersionsSpanned;
  // Counting from the finished list keeps the totals in step with the findings.
  for (const auto& x : f) {
    switch (x.Class) {
      case Class::risky_direct:
        ++rep.RiskyCount;
        break;
      case Class::shadowed_by_user_rule:
        ++rep.ShadowedByUserCount;
        break;
      case Class::overridden_by_opposite_kind:
        ++rep.OverriddenCount;
        break;
      case Class::shadowed_by_builtin_list:
        ++rep.ShadowedByBuiltinCount;
        break;
      case Class::dead:
        ++rep.DeadCount;
        break;
    }
  }
  return rep;
}

void to_json(base::Json& j, const Class& c) {
  j = std::string(String(c));
}

void from_json(const base::Json& j, Class& c) {
  auto name = j.get<std::string>();  // a non-string is the JSON library's type error
  // An unknown name is read as risky_direct, the same fallback String uses.
  c = Class::risky_direct;
  for (size_t i = 0; i < std::size(kClassNames); ++i)
    if (name == kClassNames[i]) c = static_cast<Class>(i);
}

void to_json(base::Json& j, const Finding& f) {
  j = base::Json::object();
  j["kind"] = f.Kind;
  j["rule"] = f.Rule;
  j["class"] = f.Class;
  j["summary"] = f.Summary;
  if (!f.CoveredBy.empty()) j["covered_by"] = f.CoveredBy;
}

void from_json(const base::Json& j, Finding& f) {
  // Clears the target first, so a key missing from the JSON cannot leave an old value behind.
  f = Finding{};
  f.Kind = j.value("kind", "");
  f.Rule = j.value("rule", "");
  // Goes through the Class overload above, so the name is mapped back to its enumerator.
  if (j.contains("class")) f.Class = j.at("class").get<Class>();
  f.Summary = j.value("summary", "");
  f.CoveredBy = j.value("covered_by", "");
}

// Counts and the two checked flags are written even when zero or false; the other fields are left
// out when empty, and reading restores the same defaults.
void to_json(base::Json& j, const Report& r) {
  j = base::Json::object();
  if (!r.Findings.empty()) j["findings"] = r.Findings;
  j["risky_count"] = r.RiskyCount;
  j["shadowed_by_user_count"] = r.ShadowedByUserCount;
  j["overridden_count"] = r.OverriddenCount;
  j["shadowed_by_builtin_count"] = r.ShadowedByBuiltinCount;
  j["builtin_list_checked"] = r.BuiltinListChecked;
  if (!r.BuiltinSkipReason.empty()) j["builtin_skip_reason"] = r.BuiltinSkipReason;
  if (!r.BuiltinListSource.empty()) j["builtin_list_source"] = r.BuiltinListSource;
  j["dead_count"] = r.DeadCount;
  j["dead_checked"] = r.DeadChecked;
  if (!r.DeadSkipReason.empty()) j["dead_skip_reason"] = r.DeadSkipReason;
  if (r.DeadVersionsSpanned != 0) j["dead_versions_spanned"] = r.DeadVersionsSpanned;
  if (r.BuiltinListFallback) j["builtin_list_fallback"] = true;
}

void from_json(const base::Json& j, Report& r) {
  r = Report{};
  if (j.contains("findings")) r.Findings = j.at("findings").get<std::vector<Finding>>();
  r.RiskyCount = j.value("risky_count", 0);
  r.ShadowedByUserCount = j.value("shadowed_by_user_count", 0);
  r.OverriddenCount = j.value("overridden_count", 0);
  r.ShadowedByBuiltinCount = j.value("shadowed_by_builtin_count", 0);
  r.BuiltinListChecked = j.value("builtin_list_checked", false);
  r.BuiltinSkipReason = j.value("builtin_skip_reason", "");
  r.BuiltinListSource = j.value("builtin_list_source", "");
  r.DeadCount = j.value("dead_count", 0);
  r.DeadChecked = j.value("dead_checked", false);
  r.DeadSkipReason = j.value("dead_skip_reason", "");
  r.DeadVersionsSpanned = j.value("dead_versions_spanned", 0);
  r.BuiltinListFallback = j.value("builtin_list_fallback", false);
}

base::Result<Report> ReportFromJSON(const base::Json& j) {
  // Has to come before the conversion, because reading a fractional number as an int would cut it
  // off silently.
  if (base::HasFractionalNumber(j)) return base::New("reading a rule review: a count that is not a whole number");
  // The from_json functions throw on a value of the wrong type; here that becomes an error result,
  // so callers need no handler of their own.
  try {
    return j.get<Report>();
  } catch (const std::exception& e) {
    return base::Errorf("reading a rule review: %s", e.what());
  }
}

}  // namespace qv::rulereview
