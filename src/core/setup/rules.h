#pragma once
// Rule edits of config.yaml: listing the user's direct and proxy rules, adding and removing
// them through the rule policy's edit, and switching a group of patterns on or off as a whole.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/setup/store.h"

namespace qv::setup {

// The normal form that the edits store; the pattern error as it comes, unwrapped.
base::Result<std::string> ValidateRulePattern(const std::string& pattern);

struct RuleLists {
  std::vector<std::string> Direct;  // as written, in file order across entries
  std::vector<std::string> Proxy;
};
base::Result<RuleLists> ListRules(const std::string& configPath);

struct EditRulesResult {
  bool Changed = false;  // true whenever a write was attempted, also when it failed
  base::Error Error;
};
// A call that changes nothing does not write the file.
EditRulesResult EditRules(const std::string& configPath, const std::string& mode,
                          const std::vector<std::string>& add, const std::vector<std::string>& remove,
                          bool allowRisk);

// Enable appends the patterns missing from the kind's first list; disable removes them from
// every list of that kind. The file is rewritten in both modes.
base::Error ApplyGroup(const std::string& configPath, const std::string& kind,
                       const std::vector<std::string>& patterns, bool enable);

}  // namespace qv::setup
