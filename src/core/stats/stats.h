#pragma once
// The Core's decision, connection and byte counters, and per-rule outcomes.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "outbound/dialer/dialer.h"
#include "outbound/tun/engine.h"

namespace qv::stats {

struct RuleOutcome {
  uint64_t attempts = 0;
  uint64_t failures = 0;
  std::map<std::string, uint64_t> failure_kinds;
};

// What the status report reads.
struct Report {
  uint64_t blocked = 0, direct = 0, direct_failed = 0, proxy = 0, proxy_failed = 0, udp_blocked = 0;
  int64_t active = 0, up = 0, down = 0;
  uint64_t rule_attempts = 0;
  bool rules_overflow = false;
  std::map<std::pair<std::string, std::string>, RuleOutcome> rules;  // (source, rule)
};

// The dialer's decision counter and the TUN engine's connection counter.
class Counters final : public dialer::DecisionCounter, public tun::ConnCounter {
 public:
  static constexpr size_t kMaxRuleOutcomes = 256;

  void Blocked() override { blocked_.fetch_add(1, std::memory_order_relaxed); }
  void Direct() override { direct_.fetch_add(1, std::memory_order_relaxed); }
  void DirectFailed() override { direct_failed_.fetch_add(1, std::memory_order_relaxed); }
  void Proxy() override { proxy_.fetch_add(1, std::memory_order_relaxed); }
  void ProxyFailed() override { proxy_failed_.fetch_add(1, std::memory_order_relaxed); }
  void UDPBlocked() override { udp_blocked_.fetch_add(1, std::memory_order_relaxed); }
  void RuleAttempt(std::string_view source, std::string_view rule) override;
  void RuleFailure(std::string_view source, std::string_view rule, std::string_view kind) override;

  // One relayed flow begins or ends.
  void ConnOpen() override { active_.fetch_add(1, std::memory_order_relaxed); }
  void ConnClose() override { active_.fetch_sub(1, std::memory_order_relaxed); }
  void AddUp(int64_t n) override { up_.fetch_add(n, std::memory_order_relaxed); }
  void AddDown(int64_t n) override { down_.fetch_add(n, std::memory_order_relaxed); }

  Report Snapshot() const;

 private:
  // The outcome for (source, rule), made unless the table is full; nullptr then.
  RuleOutcome* outcome(std::string_view source, std::string_view rule);

  std::atomic<uint64_t> blocked_{0}, direct_{0}, direct_failed_{0}, proxy_{0}, proxy_failed_{0},
      udp_blocked_{0};
  std::atomic<int64_t> active_{0}, up_{0}, down_{0};
  mutable std::mutex mu_;  // guards rules_, rule_attempts_, overflow_
  std::map<std::pair<std::string, std::string>, RuleOutcome> rules_;
  uint64_t rule_attempts_ = 0;
  bool overflow_ = false;
};

}  // namespace qv::stats
