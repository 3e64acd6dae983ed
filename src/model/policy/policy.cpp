/*
 * Turns user-written routing patterns into a stored text and a comparison key, and edits the
 * `rules` section of a config document by those keys. Apply drives the rest: it parses and checks
 * the added patterns, reads the document into a tree, refuses direct rules that a proxy rule
 * already decides, then filters, appends and writes the tree back. The key ties the steps
 * together, since removal, duplicate checks and moves between modes compare keys and not text. The
 * tree is private to the call, so an error at any step leaves the caller with nothing half edited.
 */
#include "model/policy/policy.h"

#include <algorithm>
#include <regex>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "model/config/config.h"
#include "model/route/route.h"
#include "model/yamldoc/yamldoc.h"

namespace qv::policy {
namespace {

using yamldoc::Kind;
using yamldoc::NodePtr;

// Expects lower-case input. Takes an optional "*.", one or more dot-ended labels that neither
// begin nor end with a hyphen, and a last label of at least two letters, so "localhost" and
// "example.c0m" fail.
const std::regex& DomainGrammar() {
  static const std::regex re(R"(^(\*\.)?([a-z0-9]([a-z0-9-]*[a-z0-9])?\.)+[a-z]{2,}$)");
  return re;
}

// Parents on which anyone can register a subdomain: a direct rule under one of them lets a
// stranger's host pull the user's traffic outside the tunnel.
const route::DomainSet& openSubdomainPlatforms() {
  static const route::DomainSet set = route::NewDomainSet({
      // Object storage and CDN of cloud providers serving mainland China.
      "myqcloud.com",
      "aliyuncs.com",
      "clouddn.com",
      "qiniudn.com",
      "bcebos.com",
      "myhuaweicloud.com",
      "ksyuncs.com",
      "upaiyun.com",
      // Storage and CDN of global cloud providers.
      "amazonaws.com",
      "cloudfront.net",
      "blob.core.windows.net",
      "storage.googleapis.com",
      // Developer hosting: static sites, edge functions, public buckets, a CDN.
      "github.io",
      "pages.dev",
      "workers.dev",
      "vercel.app",
      "netlify.app",
      "r2.dev",
      "jsdelivr.net",
  });
  return set;
}

std::string norm(std::string_view s) {
  return base::ToLower(base::TrimSpace(s));
}

std::string StripWildcard(std::string s) {
  if (base::HasPrefix(s, "*.")) s.erase(0, 2);
  return s;
}

// The value node of the first pair whose key is exactly `key`.
NodePtr ValueOf(const NodePtr& m, std::string_view key) {
  // Null and non-mapping nodes give null, so a caller can pass the result straight to IsSeq.
  if (!m || m->Kind != Kind::kMapping) return nullptr;
  // Content holds key and value in turn, hence the step of two; `i + 1` keeps an empty or odd list
  // in bounds.
  for (size_t i = 0; i + 1 < m->Content.size(); i += 2)
    if (m->Content[i]->Kind == Kind::kScalar && m->Content[i]->Value == key) return m->Content[i + 1];
  return nullptr;
}

void RemoveFirstKey(const NodePtr& m, std::string_view key) {
  for (size_t i = 0; i + 1 < m->Content.size(); i += 2)
    if (m->Content[i]->Kind == Kind::kScalar && m->Content[i]->Value == key) {
      m->Content.erase(m->Content.begin() + i, m->Content.begin() + i + 2);
      return;
    }
}

bool IsSeq(const NodePtr& n) {
  return n && n->Kind == Kind::kSequence;
}

std::string ItemText(const NodePtr& n) {
  return n->Kind == Kind::kScalar ? n->Value : std::string();
}

// Gathers the items of this key from every mapping entry in document order, while a missing key or
// a value that is no sequence adds nothing.
std::vector<std::string> fieldValues(const NodePtr& rules, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& entry : rules->Content) {
    if (entry->Kind != Kind::kMapping) continue;
    NodePtr list = ValueOf(entry, key);
    if (!IsSeq(list)) continue;
    for (const auto& item : list->Content) out.push_back(ItemText(item));
  }
  return out;
}

// The first proxy text that decides for the pattern before it could, or nothing.
std::optional<std::string> coveringRule(const RulePattern& p, const std::vector<std::string>& proxy) {
  if (p.CIDR) {
    auto self = RuleCIDR(p.Text);
    if (!self) return std::nullopt;
    for (const auto& t : proxy) {
      auto other = RuleCIDR(t);
      if (other && other->Bits() < self->Bits() && other->Contains(self->Addr()))
        return std::string(base::TrimSpace(t));
    }
    return std::nullopt;
  }
  std::vector<std::string> domains;
  // A proxy rule with the pattern's own key is left out, as it would otherwise count as covering
  // itself and block the move to direct.
  for (const auto& t : proxy)
    if (!RuleCIDR(t) && CoverageKey(t) != p.Key) domains.push_back(t);
  return route::NewDomainSet(domains).MatchRule(p.Key);
}

// Proxy rules are consulted before direct ones, so a direct rule under a proxy rule would be
// dead on arrival; a proxy rule is never refused.
base::Error refuseRulesTheOppositeModeAlreadyCovers(std::string_view mode,
                                                    const std::vector<RulePattern>& add,
                                                    const std::vector<std::string>& proxy) {
  if (mode != "direct" || proxy.empty()) return {};
  for (const auto& p : add)
    if (auto cov = coveringRule(p, proxy)) return base::MakeError<CoveredError>(p.Text, *cov);
  return {};
}

// Drops the items whose coverage key is in keys; an emptied list goes with its key.
bool FilterList(const NodePtr& entry, std::string_view key, const std::set<std::string>& keys) {
  NodePtr list = ValueOf(entry, key);
  if (!IsSeq(list)) return false;
  auto& items = list->Content;
  size_t before = items.size();
  items.erase(std::remove_if(items.begin(), items.end(),
                             [&](const NodePtr& it) { return keys.count(CoverageKey(ItemText(it))) > 0; }),
              items.end());
  bool changed = items.size() != before;
  // A list that was empty before also loses its key here but does not count as a change, so alone
  // it never causes a rewrite.
  if (items.empty()) RemoveFirstKey(entry, key);
  return changed;
}

}  // namespace

CoveredError::CoveredError(std::string rule, std::string covering)
    : Rule(std::move(rule)), Covering(std::move(covering)) {
  Message = base::Sprintf(
      "%v: direct rule %q can never take effect because the proxy rule %q already covers it, and qv consults "
      "proxy rules before direct ones (there is no most-specific-wins). Remove or narrow that proxy rule "
      "first: qv proxy rm %s",
      ErrRuleCovered, Rule, Covering, Covering);
  // The message only quotes the sentinel; this entry is what lets base::Is find it.
  Causes.push_back(ErrRuleCovered);
}

std::optional<base::IPPrefix> RuleCIDR(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.find('/') == std::string_view::npos) {
    auto a = base::IPAddr::Parse(t);
    if (!a) return std::nullopt;
    // A zone names a local interface and is dropped, so "fe80::1%eth0" becomes fe80::1/128; BitLen
    // gives 32 or 128 as the prefix length.
    base::IPAddr host = a->WithZone("");
    return base::IPPrefix(host, host.BitLen());
  }
  auto p = base::IPPrefix::Parse(t);
  if (!p || !p->IsValid()) return std::nullopt;
  return p;
}

base::Result<RulePattern> ParseRulePattern(std::string_view text) {
  if (auto p = RuleCIDR(text)) {
    bool bare = base::TrimSpace(text).find('/') == std::string_view::npos;
    return RulePattern{bare ? p->Addr().String() : p->String(), p->Masked().String(), true};
  }
  std::string n = config::NormalizeHostName(text);
  if (n.empty()) return base::New("rule pattern is empty");
  if (n.find_first_of(" \t\n\r'\"") != std::string::npos)
    return base::Errorf("rule %q contains whitespace or quotes — a domain has neither", text);
  if (!std::regex_match(n, DomainGrammar()))
    return base::Errorf("rule %q is neither a domain, a *.domain, nor an IP/CIDR", text);
  RulePattern p{n, StripWildcard(n), false};
  // Asks the routing matcher itself whether the stored text matches its own key, so a rule that
  // the grammar accepts but the matcher ignores is not saved.
  if (!route::NewDomainSet({p.Text}).Match(p.Key))
    return base::Errorf("rule %q would never match anything — qv's matcher does not recognize it", text);
  return p;
}

// Does not validate, so a malformed entry already in a config still has a key and can be removed
// by its text.
std::string CoverageKey(std::string_view text) {
  if (auto p = RuleCIDR(text)) return p->Masked().String();
  return StripWildcard(config::NormalizeHostName(text));
}

Hazard DirectRuleHazard(std::string_view text) {
  std::string t = norm(text);
  // The dot goes before the wildcard, so "*." shrinks to "*" and is not a hazard, while "
  // ME.GitHub.IO. " is looked up as "me.github.io".
  if (!t.empty() && t.back() == '.') t.pop_back();
  t = StripWildcard(std::move(t));
  if (t.empty() || !openSubdomainPlatforms().Match(t)) return {};
  return {
      true,
      "Anyone can register a subdomain on this platform, and a qv direct rule covers every subdomain of what "
      "you write — so a stranger could make your real IP leave outside the tunnel.",
      "Naming the exact host you use narrows the exposure but does not remove it, because that rule still "
      "covers its subdomains. Add --force if you really control that host."};
}

base::Result<ApplyResult> Apply(std::string_view doc, bool validate, std::string_view mode,
                                const std::vector<std::string>& add, const std::vector<std::string>& remove,
                                bool allowRisk) {
  if (mode != "direct" && mode != "proxy") return base::New("mode must be direct or proxy");
  const std::string opposite = mode == "direct" ? "proxy" : "direct";
  if (add.empty() && remove.empty()) return base::New("add or remove is required");
  if (validate)
    if (auto cfg = config::Parse(doc); !cfg.ok()) return cfg.error();

  std::vector<RulePattern> patterns;
  for (const auto& text : add) {
    auto p = ParseRulePattern(text);
    if (!p.ok()) return base::Errorf("%w: %w", ErrInvalidRulePattern, p.error());
    // Risk is judged within the loop, so the first offending pattern in the caller's order decides
    // which error is returned.
    if (mode == "direct" && !allowRisk && DirectRuleHazard(p->Text).Risky)
      return base::Errorf("%w: direct policy for %q is risky; require allow_risk", ErrRiskyDirectRule, text);
    patterns.push_back(*p);
  }

  auto parsed = yamldoc::Parse(doc);
  if (!parsed.ok()) return base::New("invalid YAML config");
  // An edit keeps what it did not touch only when this reading is the Core's.
  if (auto core = config::ReadTree(doc); !core.ok() || !yamldoc::Differs(**core, **parsed).empty())
    return base::New("the config cannot be edited safely: the editor reads it otherwise than the Core");
  NodePtr top = *parsed;
  NodePtr root = top->Kind == Kind::kDocument ? (top->Content.empty() ? nullptr : top->Content[0]) : top;
  if (!root || root->Kind != Kind::kMapping) return base::New("invalid YAML config");

  NodePtr rules = ValueOf(root, "rules");
  // The new key exists only in this tree; if nothing is added later, the input text is returned
  // without it.
  if (!rules) {
    rules = yamldoc::NewSequence();
    root->Content.push_back(yamldoc::NewScalar("rules"));
    root->Content.push_back(rules);
  }
  if (!IsSeq(rules)) return base::New("rules must be a sequence");

  if (auto err = refuseRulesTheOppositeModeAlreadyCovers(mode, patterns, fieldValues(rules, "proxy")))
    return err;

  std::set<std::string> removeKeys, addKeys;
  for (const auto& r : remove) removeKeys.insert(CoverageKey(r));
  for (const auto& p : patterns) addKeys.insert(p.Key);

  bool changed = false;
  for (const auto& entry : rules->Content) {
    if (entry->Kind != Kind::kMapping) continue;
    // Removal works on the chosen mode, while added keys are taken out of the opposite one; that
    // second call is how a rule moves. `|=` runs both filters whatever the first returns.
    changed |= FilterList(entry, mode, removeKeys);
    changed |= FilterList(entry, opposite, addKeys);
  }
  auto& entries = rules->Content;
  // Drops mappings left without a key; an entry that still has others, such as `via`, stays.
  entries.erase(
      std::remove_if(entries.begin(), entries.end(),
                     [](const NodePtr& e) { return e->Kind == Kind::kMapping && e->Content.empty(); }),
      entries.end());

  // Collected after the filtering, so a pattern that is both removed and added is appended again
  // at the end.
  std::set<std::string> present;
  for (const auto& t : fieldValues(rules, mode)) present.insert(CoverageKey(t));

  if (!patterns.empty()) {
    if (entries.empty()) entries.push_back(yamldoc::NewMapping());
    NodePtr first = entries.front();
    if (first->Kind != Kind::kMapping) return base::New("rules entries must be mappings");
    NodePtr target = ValueOf(first, mode);
    if (target && !IsSeq(target)) return base::Errorf("%s must be a sequence", mode);
    for (const auto& p : patterns) {
      // insert fails for a key already in any mapping entry or repeated within `add`, so one key
      // goes in once.
      if (!present.insert(p.Key).second) continue;
      // Created only when something goes in, so a call that only moves rules leaves no empty list.
      if (!target) {
        target = yamldoc::NewSequence();
        first->Content.push_back(yamldoc::NewScalar(std::string(mode)));
        first->Content.push_back(target);
      }
      target->Content.push_back(yamldoc::NewScalar(p.Text));
      changed = true;
    }
  }
  // Returning the input avoids re-emitting, which could change spacing even with no rule touched.
  if (!changed) return ApplyResult{std::string(doc), false};

  auto out = yamldoc::Emit(top);
  if (!out.ok()) return out.error();
  // What is written reads back with the Core's reader as the tree edited, or nothing is.
  auto back = config::ReadTree(*out);
  if (!back.ok()) return base::Errorf("serializing the config: %w", back.error());
  if (auto d = yamldoc::Differs(*top, **back); !d.empty())
    return base::Errorf("serializing the config: the written text would read back otherwise (%s)", d);
  if (validate)
    if (auto cfg = config::Parse(*out); !cfg.ok())
      return base::Errorf("edited config is invalid: %w", cfg.error());
  return ApplyResult{*out, true};
}

}  // namespace qv::policy
