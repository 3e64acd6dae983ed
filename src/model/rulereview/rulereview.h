#pragma once
// Judges the user's hand-written domain rules: risky direct rules, rules a broader rule of
// the user's own already covers, direct rules a proxy rule overrides, rules the built-in China
// list already covers, and rules that never matched in the cumulative history. Pure: reads
// no file and writes nothing. The Report's JSON form travels in other programs' answers.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "model/route/route.h"

namespace qv::rulereview {

struct RuleKey {
  std::string Source;  // the counted rule list, by source name ("user_direct", ...)
  std::string Rule;    // the rule text as counted
  auto operator<=>(const RuleKey&) const = default;
};

struct RuleCounts {
  int64_t Attempts = 0;  // connections decided by the rule
  int64_t Failures = 0;
};

struct Input {
  std::vector<std::string> DirectRules;
  std::vector<std::string> ProxyRules;
  bool GlobalMode = false;
  std::shared_ptr<const route::DomainSet> BuiltinList;  // absent: not compared
  std::string BuiltinSkipReason;
  std::string BuiltinListSource;
  std::optional<std::map<RuleKey, RuleCounts>> History;  // absent: dead rules are not judged
  base::Duration Uptime{};
  int64_t Decisions = 0;
  int VersionsSpanned = 0;
  bool Overflowed = false;
  std::string DeadSkipReason;
  bool BuiltinListFallback = false;
};

enum class Class : uint8_t {
  risky_direct = 0,
  shadowed_by_user_rule = 1,
  overridden_by_opposite_kind = 2,
  shadowed_by_builtin_list = 3,
  dead = 4,
};

std::string_view String(Class c);

struct Finding {
  std::string Kind;  // "direct" or "proxy"
  std::string Rule;  // as written in config.yaml
  rulereview::Class Class = rulereview::Class::risky_direct;
  std::string Summary;
  std::string CoveredBy;  // the rule or list entry that covers it
};

struct Report {
  std::vector<Finding> Findings;
  int RiskyCount = 0;
  int ShadowedByUserCount = 0;
  int OverriddenCount = 0;
  int ShadowedByBuiltinCount = 0;
  bool BuiltinListChecked = false;
  std::string BuiltinSkipReason;
  std::string BuiltinListSource;
  int DeadCount = 0;
  bool DeadChecked = false;
  std::string DeadSkipReason;
  int DeadVersionsSpanned = 0;
  bool BuiltinListFallback = false;
};

Report Review(const Input& in);

// JSON form. A class reads from its name; an unknown name reads as risky_direct, a value that
// is not a string is a JSON type error.
void to_json(base::Json& j, const Class& c);
void from_json(const base::Json& j, Class& c);
void to_json(base::Json& j, const Finding& f);
void from_json(const base::Json& j, Finding& f);
void to_json(base::Json& j, const Report& r);
void from_json(const base::Json& j, Report& r);
// The same reading with the JSON library's failures as errors.
base::Result<Report> ReportFromJSON(const base::Json& j);

}  // namespace qv::rulereview
