#pragma once
// The Core's decision, connection and byte counters, the per-rule outcomes, the views the
// status report and its readers take of them, a peak-rate meter, and the text forms of
// byte counts and rates. Counting is lock-free except for the first sighting of a rule.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "outbound/dialer/dialer.h"
#include "outbound/tun/engine.h"

namespace qv::stats {

struct RuleOutcome {
  std::string Source;
  std::string Rule;  // empty for address rules and paths without a rule text
  int64_t Attempts = 0;
  int64_t Failures = 0;
  std::map<std::string, int64_t> FailureKinds;
};

struct UDPOutcome {
  int64_t Dedicated = 0, Fallback = 0, DirectRealtime = 0, Failures = 0;
};

struct Snapshot {
  int64_t Active = 0, Proxy = 0, Direct = 0, Blocked = 0, UDPBlocked = 0, DirectFailed = 0, ProxyFailed = 0;
  std::vector<RuleOutcome> Rules;  // sorted by source, then rule text
  int64_t BytesUp = 0, BytesDown = 0;

  // proxy / (proxy + direct); 0 with no decisions.
  double ProxyRatio() const;
  // Rules with a text, at least 5 failures and failures/attempts >= 0.5; most failures first.
  std::vector<RuleOutcome> FailingRules() const;
  UDPOutcome UDPStats() const;
  // The notice's template with its two numbers ({0}, {1}); empty when there is none.
  std::pair<std::string, std::pair<int64_t, int64_t>> UDPNoticeTemplate() const;
  std::string UDPNotice() const;
};

// The JSON form of the status report (keys in order; empty rules and kinds left out).
std::string SnapshotJSON(const Snapshot& s);

// The dialer's decision counter and the TUN engine's connection counter.
class Counters final : public dialer::DecisionCounter, public tun::ConnCounter {
 public:
  static constexpr size_t kTrackedRuleLimit = 256;

  void Blocked() override { blocked_.fetch_add(1, std::memory_order_relaxed); }
  void Direct() override { direct_.fetch_add(1, std::memory_order_relaxed); }
  void DirectFailed() override { directFail_.fetch_add(1, std::memory_order_relaxed); }
  void Proxy() override { proxy_.fetch_add(1, std::memory_order_relaxed); }
  void ProxyFailed() override { proxyFail_.fetch_add(1, std::memory_order_relaxed); }
  void UDPBlocked() override { udpBlk_.fetch_add(1, std::memory_order_relaxed); }
  // An empty source counts nothing, not even the decision.
  void RuleAttempt(std::string_view source, std::string_view rule) override;
  void RuleFailure(std::string_view source, std::string_view rule, std::string_view kind) override;

  void ConnOpen() override { active_.fetch_add(1, std::memory_order_relaxed); }
  void ConnClose() override { active_.fetch_sub(1, std::memory_order_relaxed); }
  void AddUp(int64_t n) override { up_.fetch_add(n, std::memory_order_relaxed); }
  void AddDown(int64_t n) override { down_.fetch_add(n, std::memory_order_relaxed); }

  // The plain counters one after another (not one instant), then a copy of the rules.
  stats::Snapshot Snapshot() const;
  int64_t Decisions() const { return decisions_.load(); }
  bool RuleTrackingOverflowed() const { return ruleOverflow_.load(); }
  static size_t TrackedRuleLimit() { return kTrackedRuleLimit; }

 private:
  RuleOutcome* outcome(std::string_view source, std::string_view rule);

  std::atomic<int64_t> active_{0}, proxy_{0}, direct_{0}, blocked_{0}, udpBlk_{0}, up_{0}, down_{0},
      directFail_{0}, proxyFail_{0};
  mutable std::mutex ruleMu_;  // guards rules_
  std::map<std::pair<std::string, std::string>, RuleOutcome> rules_;
  std::atomic<int64_t> decisions_{0};
  std::atomic<bool> ruleOverflow_{false};
};

// The peak throughput over samples at least 1 s apart; a peak older than 30 minutes is
// replaced by any new rate and no longer reported.
class RateMeter {
 public:
  using Time = std::chrono::system_clock::time_point;
  void Observe(Time now, int64_t up, int64_t down);
  struct Peak {
    int64_t BPS = 0;
    Time At{};
    bool Found = false;
  };
  Peak PeakBPS(Time now) const;

 private:
  mutable std::mutex mu_;  // guards everything below
  Time lastAt_{};
  int64_t lastUp_ = 0, lastDown_ = 0;
  bool haveFirst_ = false;
  int64_t peakBPS_ = 0;
  Time peakAt_{};
};

// Decimal rates: "999 B/s", "1 kB/s", "1.0 MB/s".
std::string HumanBPS(int64_t bps);
// Binary sizes: "1023 B", "1.5 KB", "1.0 MB".
std::string HumanBytes(int64_t n);

}  // namespace qv::stats
