#include "core/setup/rules.h"

#include <algorithm>
#include <set>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/strings.h"
#include "core/setup/setup_internal.h"
#include "model/policy/policy.h"

namespace qv::setup {
namespace {

using yamldoc::Kind;

bool IsSeq(const NodePtr& n) {
  return n && n->Kind == Kind::kSequence;
}

std::string ItemText(const NodePtr& n) {
  return n->Kind == Kind::kScalar ? n->Value : std::string();
}

std::string Folded(const NodePtr& item) {
  return base::ToLower(base::TrimSpace(ItemText(item)));
}

void AppendTexts(const NodePtr& list, std::vector<std::string>& out) {
  if (!IsSeq(list)) return;
  for (const auto& item : list->Content) out.push_back(ItemText(item));
}

// A plain scalar may not start with these; quoting them keeps the file readable by any YAML tool.
bool NeedsQuotes(std::string_view s) {
  return s.find_first_of("*&!%@`") != std::string_view::npos;
}

}  // namespace

base::Result<std::string> ValidateRulePattern(const std::string& pattern) {
  auto p = policy::ParseRulePattern(pattern);
  if (!p.ok()) return p.error();
  return p->Text;
}

base::Error validateKind(std::string_view kind) {
  if (kind == "direct" || kind == "proxy") return {};
  return base::Errorf("a rule kind must be %s or %s, got %q", "direct", "proxy", kind);
}

base::Result<RuleLists> ListRules(const std::string& configPath) {
  auto loaded = loadConfigRoot(configPath);
  if (!loaded.ok()) return loaded.error();
  RuleLists out;
  NodePtr rules = ValueOf(loaded->Root, "rules");
  if (!IsSeq(rules)) return out;
  for (const auto& entry : rules->Content) {
    if (entry->Kind != Kind::kMapping) continue;
    AppendTexts(ValueOf(entry, "direct"), out.Direct);
    AppendTexts(ValueOf(entry, "proxy"), out.Proxy);
  }
  return out;
}

EditRulesResult EditRules(const std::string& configPath, const std::string& mode,
                          const std::vector<std::string>& add, const std::vector<std::string>& remove,
                          bool allowRisk) {
  auto lock = ConfigLock::Take(configPath);
  if (!lock.ok()) return {false, lock.error()};
  auto bytes = base::ReadFileAtMost(configPath, yamldoc::kMaxBytes);
  if (!bytes.ok()) return {false, base::Errorf("reading the config %s: %w", configPath, bytes.error())};
  auto edited = policy::Apply(*bytes, true, mode, add, remove, allowRisk);
  if (!edited.ok()) return {false, edited.error()};
  if (!edited->Changed) return {false, {}};
  return {true, writeConfigBytes(configPath, edited->Bytes)};
}

NodePtr findOrCreateRuleList(const NodePtr& root, const std::string& kind) {
  NodePtr rules = ValueOf(root, "rules");
  if (!IsSeq(rules)) {
    RemoveKey(root, "rules");
    rules = yamldoc::NewSequence();
    appendPair(root, "rules", rules);
  }
  for (const auto& entry : rules->Content) {
    NodePtr list = ValueOf(entry, kind);
    if (IsSeq(list)) return list;
  }
  auto entry = yamldoc::NewMapping();
  auto list = yamldoc::NewSequence();
  appendPair(entry, kind, list);
  rules->Content.push_back(entry);
  return list;
}

base::Error ApplyGroup(const std::string& configPath, const std::string& kind,
                       const std::vector<std::string>& patterns, bool enable) {
  if (auto err = validateKind(kind)) return err;
  std::vector<std::string> forms;
  for (const auto& p : patterns) {
    auto n = ValidateRulePattern(p);
    if (!n.ok()) return n.error();
    if (std::find(forms.begin(), forms.end(), *n) == forms.end()) forms.push_back(*n);
  }
  if (forms.empty()) return {};

  auto loaded = loadConfigRoot(configPath);
  if (!loaded.ok()) return loaded.error();
  const NodePtr& root = loaded->Root;

  if (enable) {
    NodePtr target = findOrCreateRuleList(root, kind);
    std::set<std::string> present;
    for (const auto& item : target->Content) present.insert(Folded(item));
    for (const auto& f : forms) {
      if (!present.insert(f).second) continue;
      auto node = yamldoc::NewScalar(f);
      if (NeedsQuotes(f)) node->Style = yamldoc::Style::kSingleQuoted;
      target->Content.push_back(node);
    }
  } else {
    NodePtr rules = ValueOf(root, "rules");
    if (!IsSeq(rules)) return {};
    std::set<std::string> drop(forms.begin(), forms.end());
    for (const auto& entry : rules->Content) {
      NodePtr list = ValueOf(entry, kind);
      if (!IsSeq(list)) continue;
      auto& items = list->Content;
      items.erase(std::remove_if(items.begin(), items.end(),
                                 [&](const NodePtr& it) { return drop.count(Folded(it)); }),
                  items.end());
    }
  }
  return writeConfigRoot(configPath, loaded->Doc);
}

}  // namespace qv::setup
