/*
 * Collects traffic and rule counts, and turns them into reports. Counters gathers plain totals in
 * atomics and per-rule outcomes in a map under a mutex; Snapshot copies both, and the ratios,
 * failing rules, UDP notice and JSON are computed from that copy without further locking.
 * RateMeter is separate: it is fed running totals and remembers the peak rate between them.
 */
#include "core/stats/stats.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace qv::stats {

namespace {
constexpr auto kPeakValid = std::chrono::minutes(30);
}  // namespace

// The caller must hold ruleMu_ and use the pointer only while holding it. Null means the pair is
// new and the map is full.
RuleOutcome* Counters::outcome(std::string_view source, std::string_view rule) {
  auto key = std::make_pair(std::string(source), std::string(rule));
  if (auto it = rules_.find(key); it != rules_.end()) return &it->second;
  // The limit stops only new pairs: with 256 tracked, those go on counting, while a 257th is
  // dropped and sets the overflow flag, which then stays set.
  if (rules_.size() >= kTrackedRuleLimit) {
    ruleOverflow_.store(true);
    return nullptr;
  }
  auto& o = rules_[key];
  o.Source = key.first;
  o.Rule = key.second;
  return &o;
}

void Counters::RuleAttempt(std::string_view source, std::string_view rule) {
  if (source.empty()) return;
  // Counted before the lookup, so Decisions() still grows for a pair the limit turns away.
  decisions_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lk(ruleMu_);
  if (auto* o = outcome(source, rule)) o->Attempts++;
}

// Adds no attempt of its own. A failure for a pair not seen before creates a row with zero
// attempts, which FailingRules skips.
void Counters::RuleFailure(std::string_view source, std::string_view rule, std::string_view kind) {
  if (source.empty()) return;
  std::lock_guard lk(ruleMu_);
  auto* o = outcome(source, rule);
  if (!o) return;
  o->Failures++;
  if (!kind.empty()) o->FailureKinds[std::string(kind)]++;
}

Snapshot Counters::Snapshot() const {
  stats::Snapshot s;
  s.Active = active_.load();
  s.Proxy = proxy_.load();
  s.Direct = direct_.load();
  s.Blocked = blocked_.load();
  s.UDPBlocked = udpBlk_.load();
  s.DirectFailed = directFail_.load();
  s.ProxyFailed = proxyFail_.load();
  s.BytesUp = up_.load();
  s.BytesDown = down_.load();
  std::lock_guard lk(ruleMu_);
  for (const auto& [k, o] : rules_) s.Rules.push_back(o);  // the map's order: source, then rule, bytewise
  return s;
}

double Snapshot::ProxyRatio() const {
  if (Proxy + Direct == 0) return 0;
  return static_cast<double>(Proxy) / static_cast<double>(Proxy + Direct);
}

std::vector<RuleOutcome> Snapshot::FailingRules() const {
  std::vector<RuleOutcome> out;
  for (const auto& r : Rules)
    if (!r.Rule.empty() && r.Failures >= 5 && r.Attempts > 0 &&
        static_cast<double>(r.Failures) / static_cast<double>(r.Attempts) >= 0.5)
      out.push_back(r);
  // Stable, so rules with equal failures keep the snapshot's source and rule order.
  std::stable_sort(out.begin(), out.end(),
                   [](const RuleOutcome& a, const RuleOutcome& b) { return a.Failures > b.Failures; });
  return out;
}

UDPOutcome Snapshot::UDPStats() const {
  UDPOutcome u;
  for (const auto& r : Rules) {
    if (r.Source == "udp_proxy") {
      u.Dedicated += r.Attempts;
    } else if (r.Source == "udp_proxy_fallback") {
      u.Fallback += r.Attempts;
    } else if (r.Source == "udp_direct_realtime") {
      u.DirectRealtime += r.Attempts;
    } else {
      // Skips the sum below, so failures from other sources stay out of the UDP figures.
      continue;
    }
    u.Failures += r.Failures;
  }
  return u;
}

// The first matching notice wins, so fallback hides a high failure rate. With 6 fallback and 4
// dedicated attempts, 6/10 = 0.6 passes and the numbers are {6, 10}. Direct realtime attempts are
// left out of that ratio but count in the failure one.
std::pair<std::string, std::pair<int64_t, int64_t>> Snapshot::UDPNoticeTemplate() const {
  auto u = UDPStats();
  int64_t all = u.Dedicated + u.Fallback + u.DirectRealtime;
  if (all <= 0) return {"", {0, 0}};
  if (u.Fallback >= 5 &&
      static_cast<double>(u.Fallback) / static_cast<double>(u.Fallback + u.Dedicated) >= 0.5)
    return {
        "the UDP fast lane is not in use: {0} of {1} fell back to the main transport (that UDP server is "
        "unhealthy)",
        {u.Fallback, u.Fallback + u.Dedicated}};
  if (u.Failures >= 5 && static_cast<double>(u.Failures) / static_cast<double>(all) >= 0.5)
    return {"a lot of UDP dials are failing: {0} of {1}", {u.Failures, all}};
  return {"", {0, 0}};
}

std::string Snapshot::UDPNotice() const {
  auto [t, nums] = UDPNoticeTemplate();
  if (t.empty()) return "";
  auto replace = [&](const std::string& ph, int64_t v) {
    // Searching again from the start ends because the inserted digits never contain a placeholder.
    for (size_t p = t.find(ph); p != std::string::npos; p = t.find(ph))
      t.replace(p, ph.size(), std::to_string(v));
  };
  replace("{0}", nums.first);
  replace("{1}", nums.second);
  return t;
}

std::string SnapshotJSON(const Snapshot& s) {
  // ordered_json writes keys in the order they are added, so the order of these statements is the
  // order of the output.
  nlohmann::ordered_json j;
  j["active"] = s.Active;
  j["proxy"] = s.Proxy;
  j["direct"] = s.Direct;
  j["blocked"] = s.Blocked;
  j["udp_blocked"] = s.UDPBlocked;
  j["direct_failed"] = s.DirectFailed;
  j["proxy_failed"] = s.ProxyFailed;
  if (!s.Rules.empty()) {
    auto& rules = j["rules"] = nlohmann::ordered_json::array();
    for (const auto& r : s.Rules) {
      nlohmann::ordered_json o;
      o["source"] = r.Source;
      if (!r.Rule.empty()) o["rule"] = r.Rule;
      o["attempts"] = r.Attempts;
      o["failures"] = r.Failures;
      if (!r.FailureKinds.empty()) {
        nlohmann::ordered_json k;
        for (const auto& [name, n] : r.FailureKinds) k[name] = n;
        o["failure_kinds"] = k;
      }
      rules.push_back(o);
    }
  }
  j["bytes_up"] = s.BytesUp;
  j["bytes_down"] = s.BytesDown;
  return j.dump();
}

// Expects running totals, not amounts since the last call. The first call only sets the baseline.
void RateMeter::Observe(Time now, int64_t up, int64_t down) {
  std::lock_guard lk(mu_);
  if (!haveFirst_) {
    haveFirst_ = true;
    lastAt_ = now;
    lastUp_ = up;
    lastDown_ = down;
    return;
  }
  auto elapsed = now - lastAt_;
  // Leaves the baseline alone, so short gaps add up: after a baseline at 0 s, calls at 0.4, 0.8
  // and 1.2 s give one measurement over 1.2 s.
  if (elapsed < std::chrono::seconds(1)) return;
  int64_t dUp = up - lastUp_, dDown = down - lastDown_;
  lastAt_ = now;
  lastUp_ = up;
  lastDown_ = down;
  if (dUp < 0 || dDown < 0) return;  // a reset: measure from the new totals next time
  double secs = std::chrono::duration<double>(elapsed).count();
  auto rate = static_cast<int64_t>(static_cast<double>(dUp + dDown) / secs);
  // A default time marks that no peak exists yet. The first rate is then stored even when it is 0,
  // which PeakBPS does not report.
  bool noPeak = peakAt_ == Time{};
  // A rate equal to the current peak does not renew its time, so a steady rate still ages out and
  // is then stored afresh.
  if (rate > peakBPS_ || noPeak || now - peakAt_ > kPeakValid) {
    peakBPS_ = rate;
    peakAt_ = now;
  }
}

RateMeter::Peak RateMeter::PeakBPS(Time now) const {
  std::lock_guard lk(mu_);
  if (peakBPS_ > 0 && peakAt_ != Time{} && now - peakAt_ <= kPeakValid) return {peakBPS_, peakAt_, true};
  return {};
}

std::string HumanBPS(int64_t bps) {
  char buf[64];
  if (bps >= 1000000) {
    std::snprintf(buf, sizeof buf, "%.1f MB/s", static_cast<double>(bps) / 1e6);
  } else if (bps < 1000) {
    std::snprintf(buf, sizeof buf, "%lld B/s", static_cast<long long>(bps));
  } else {
    std::snprintf(buf, sizeof buf, "%.0f kB/s", static_cast<double>(bps) / 1000);
  }
  return buf;
}

std::string HumanBytes(int64_t n) {
  char buf[64];
  if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
    return buf;
  }
  int count = 0;
  double div = 1024;
  // For 1572864, q starts at 1536, so count becomes 1 and div 1048576; q is then 1 and the result
  // is "1.5 MB". The bound of 5 keeps count inside the six unit letters.
  for (int64_t q = n / 1024; q >= 1024 && count < 5; q /= 1024) {
    count++;
    div *= 1024;
  }
  std::snprintf(buf, sizeof buf, "%.1f %cB", static_cast<double>(n) / div, "KMGTPE"[count]);
  return buf;
}

}  // namespace qv::stats
