#include "core/stats/stats.h"

namespace qv::stats {

RuleOutcome* Counters::outcome(std::string_view source, std::string_view rule) {
  auto key = std::make_pair(std::string(source), std::string(rule));
  if (auto it = rules_.find(key); it != rules_.end()) return &it->second;
  if (rules_.size() >= kMaxRuleOutcomes) {
    overflow_ = true;
    return nullptr;
  }
  return &rules_[std::move(key)];
}

void Counters::RuleAttempt(std::string_view source, std::string_view rule) {
  if (source.empty()) return;
  std::lock_guard lk(mu_);
  if (auto* o = outcome(source, rule)) o->attempts++;
  rule_attempts_++;
}

void Counters::RuleFailure(std::string_view source, std::string_view rule, std::string_view kind) {
  if (source.empty()) return;
  std::lock_guard lk(mu_);
  auto* o = outcome(source, rule);
  if (!o) return;
  o->failures++;
  if (!kind.empty()) o->failure_kinds[std::string(kind)]++;
}

Report Counters::Snapshot() const {
  Report r;
  r.blocked = blocked_.load();
  r.direct = direct_.load();
  r.direct_failed = direct_failed_.load();
  r.proxy = proxy_.load();
  r.proxy_failed = proxy_failed_.load();
  r.udp_blocked = udp_blocked_.load();
  r.active = active_.load();
  r.up = up_.load();
  r.down = down_.load();
  std::lock_guard lk(mu_);
  r.rules = rules_;
  r.rule_attempts = rule_attempts_;
  r.rules_overflow = overflow_;
  return r;
}

}  // namespace qv::stats
