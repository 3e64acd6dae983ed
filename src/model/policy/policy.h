#pragma once
// The user's routing rules as patterns: the grammar of one pattern with its normal form and
// coverage key, the hazard of direct rules on platforms where anyone can obtain a subdomain,
// and the edit of the `rules` section of a config document, done on the YAML tree so that
// everything else in the file stays as it was.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace qv::policy {

struct RulePattern {
  std::string Text;   // the normal form stored in config.yaml
  std::string Key;    // coverage key: two rules with one key are the same rule
  bool CIDR = false;  // an address or an address prefix
};

inline const base::Error ErrInvalidRulePattern = base::New("invalid rule pattern");
inline const base::Error ErrRiskyDirectRule = base::New("risky direct rule");
inline const base::Error ErrRuleCovered = base::New("rule is already covered by the opposite mode");

// A direct pattern refused because a proxy rule already decides for it. Unwraps to ErrRuleCovered.
struct CoveredError : base::ErrorRep {
  std::string Rule;      // the refused pattern's Text
  std::string Covering;  // the covering proxy rule as written (trimmed)
  CoveredError(std::string rule, std::string covering);
};

// An address (as its host prefix, zone dropped) or a prefix as written (host bits kept).
std::optional<base::IPPrefix> RuleCIDR(std::string_view text);

base::Result<RulePattern> ParseRulePattern(std::string_view text);

// The masked prefix for addresses and prefixes; otherwise the host-name normal form
// without a leading "*.". Accepts any text.
std::string CoverageKey(std::string_view text);

struct Hazard {
  bool Risky = false;
  std::string Reason;
  std::string Advice;
};
Hazard DirectRuleHazard(std::string_view text);

struct ApplyResult {
  std::string Bytes;  // the input bytes untouched when nothing changed
  bool Changed = false;
};

// Adds or removes direct or proxy patterns in a config document's `rules`. Works on bytes only.
base::Result<ApplyResult> Apply(std::string_view doc, bool validate, std::string_view mode,
                                const std::vector<std::string>& add, const std::vector<std::string>& remove,
                                bool allowRisk);

}  // namespace qv::policy
