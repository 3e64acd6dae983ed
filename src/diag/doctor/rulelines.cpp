/*
 * Turns a rule review into the lines a report shows, in a fixed order: risky, overridden,
 * redundant and dead rules, then the built-in list. RuleReviewLines decides which lines appear,
 * and the helpers pick the findings of a class and word them. The risky and built-in comparison
 * lines go by the findings themselves; the overridden, redundant and dead lines go by the counts
 * in the review, which have to agree with its findings for the names to match.
 */
#include "diag/doctor/doctor_internal.h"

namespace qv::doctor {

namespace {

using rulereview::Class;

// Stores value and hint both rendered and as phrases, made from the same source so they cannot
// differ. An empty hint gives empty text.
Finding finding(std::string status, std::string key, const Phrase& value, const Phrase& hint = {}) {
  return Finding{
      std::move(status), std::move(key), value.String(), hint.Empty() ? "" : hint.String(), value, hint};
}

// A rule as one single-quoted word of a command. An inner quote is doubled: PowerShell, the
// shell the hints are written for, reads '' back as one quote, and a POSIX shell still sees
// a single argument; a rule without a quote is written as it is.
std::string quoted(const std::string& rule) {
  std::string out = "'";
  for (char c : rule) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// At most the first three names, then "and N more" when count is larger.
Phrase ruleNames(const std::vector<const rulereview::Finding*>& findings, int count) {
  Phrase names;
  int shown = 0;
  // Each name wraps the phrase so far: a, b and c become "{0}, {1}" around "{0}, {1}" around
  // "{0}". The stop at three therefore also limits the nesting, which ParseReport caps.
  for (const auto* f : findings) {
    if (shown == 3) break;
    std::string name = f->CoveredBy.empty() ? f->Rule : f->Rule + " \u2190 " + f->CoveredBy;
    if (shown == 0)
      names = name.empty() ? Phrase{} : Say("{0}", name);
    else
      names = Say("{0}, {1}", names, name);
    ++shown;
  }
  // With a count of 4 and three names shown this adds "and 1 more".
  if (shown < count) names = Say("{0} and {1} more", names, static_cast<int64_t>(count - shown));
  return names;
}

// The pointers lead into r.Findings, so they hold only while r lives and its list is unchanged.
// The order of the review is kept.
std::vector<const rulereview::Finding*> ofClass(const rulereview::Report& r, Class c) {
  std::vector<const rulereview::Finding*> out;
  for (const auto& f : r.Findings)
    if (f.Class == c) out.push_back(&f);
  return out;
}

Phrase namesOfClass(Class c, int count, const rulereview::Report& r) {
  return ruleNames(ofClass(r, c), count);
}

// Lists the risky rules without the cap of three, so the command in the hint removes exactly the
// rules the line names. The line shows plain names, the command quoted ones.
std::optional<Finding> riskyRuleFinding(const rulereview::Report& r) {
  auto risky = ofClass(r, Class::risky_direct);
  if (risky.empty()) return std::nullopt;
  std::vector<std::string> rules, words;
  std::string summary;
  for (const auto* f : risky) {
    rules.push_back(f->Rule);
    words.push_back(quoted(f->Rule));
    // The first non-empty summary speaks for the whole line.
    if (summary.empty()) summary = f->Summary;
  }
  std::string joined, cmd;
  for (size_t i = 0; i < rules.size(); ++i) {
    if (i) {
      joined += "\u3001";
      cmd += " ";
    }
    joined += rules[i];
    cmd += words[i];
  }
  return finding(std::string(kWarn), "risky direct rule",
                 Say("{0} direct rule(s) hit the hazard list: {1} \u2014 {2}",
                     static_cast<int64_t>(rules.size()), joined, Say(summary)),
                 Say("qv direct rm {0}", cmd));
}

// One class means different things by kind: deleting a direct rule that the list covers changes no
// traffic, deleting a proxy rule does. Hence one line for each, and a separate one for a kind that
// is neither.
std::vector<Finding> builtinListLines(const rulereview::Report& r) {
  std::vector<const rulereview::Finding*> direct, proxy, other;
  for (const auto& f : r.Findings) {
    if (f.Class != Class::shadowed_by_builtin_list) continue;
    (f.Kind == "direct" ? direct : f.Kind == "proxy" ? proxy : other).push_back(&f);
  }
  std::vector<Finding> out;
  auto add = [&](const std::vector<const rulereview::Finding*>& group, const char* key, const char* tmpl) {
    if (group.empty()) return;
    int n = static_cast<int>(group.size());
    // n is the group's own size, not a count from the review, so the "more" part fits the group.
    Phrase value = Say(tmpl, n, ruleNames(group, n));
    if (!r.BuiltinListSource.empty()) value = Say("{0} (source: {1})", value, r.BuiltinListSource);
    out.push_back(finding(std::string(kInfo), key, value));
  };
  add(direct, "covered by builtin list",
      "{0} already covered by qv's built-in china list; deleting them changes no traffic: {1}");
  add(proxy, "builtin list exception",
      "{0} pull domains that the built-in china list sends direct back through the tunnel \u2014 an "
      "exception in "
      "force; deleting them changes traffic: {1}");
  add(other, "builtin list (kind unknown)",
      "{0} relate to the built-in china list, but which list they live in is unknown \u2014 check before "
      "changing "
      "anything: {1}");
  return out;
}

}  // namespace

std::vector<Finding> RuleReviewLines(const rulereview::Report& r) {
  std::vector<Finding> out;
  if (auto risky = riskyRuleFinding(r)) out.push_back(std::move(*risky));
  if (r.OverriddenCount > 0)
    out.push_back(finding(
        std::string(kWarn), "rules never in effect",
        Say("{0} direct rule(s) are overridden by a broader proxy rule and have never taken effect: {1}",
            r.OverriddenCount, namesOfClass(Class::overridden_by_opposite_kind, r.OverriddenCount, r))));
  if (r.ShadowedByUserCount > 0)
    out.push_back(finding(
        std::string(kInfo), "redundant rules",
        Say("{0} covered by a broader rule of your own; deleting them changes no traffic: {1}",
            r.ShadowedByUserCount, namesOfClass(Class::shadowed_by_user_rule, r.ShadowedByUserCount, r))));
  // Checked with nothing dead gives no line. The not-checked line below shares the key "dead
  // rules", but DeadChecked keeps the two from appearing together.
  if (r.DeadChecked && r.DeadCount > 0) {
    Phrase value = Say("{0} rule(s) have never matched a single connection, cumulatively: {1}", r.DeadCount,
                       namesOfClass(Class::dead, r.DeadCount, r));
    if (r.DeadVersionsSpanned > 1)
      value = Say("{0} (this total spans {1} qv versions \u2014 discount it accordingly)", value,
                  r.DeadVersionsSpanned);
    out.push_back(
        finding(std::string(kInfo), "dead rules", value,
                Say("Before deleting, make sure you really no longer visit that domain. To delete: qv "
                    "direct rm '<rule>'")));
  }
  if (!r.DeadChecked && !r.DeadSkipReason.empty())
    out.push_back(finding(std::string(kInfo), "dead rules", Say("Not checked: {0}", r.DeadSkipReason)));
  // Placed before the comparison lines, so the note about the source is read first.
  if (r.BuiltinListChecked && r.BuiltinListFallback)
    out.push_back(
        finding(std::string(kInfo), "builtin list source",
                Say("the china-list comparison fell back to the embedded snapshot, not the one Core is "
                    "actually using: {0}",
                    r.BuiltinListSource)));
  if (r.BuiltinListChecked)
    for (auto& f : builtinListLines(r)) out.push_back(std::move(f));
  if (!r.BuiltinListChecked && !r.BuiltinSkipReason.empty())
    out.push_back(
        finding(std::string(kInfo), "builtin list check", Say("Not checked: {0}", r.BuiltinSkipReason)));
  return out;
}

}  // namespace qv::doctor
