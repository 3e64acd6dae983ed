/*
 * Counts distinct destinations per application and clock hour, and judges whether an hour has
 * unusually many. Both Observe and Counts first roll the tally forward to the hour of the given
 * time, which closes the old hour into prev_. JudgeFanout is independent of the tally and works on
 * a history passed in by its caller.
 */
#include "core/appattr/fanout.h"
#include "core/appattr/appattr_internal.h"

#include <algorithm>
#include <chrono>

namespace qv::appattr {

int64_t HourOf(base::Time t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  int64_t h = secs / 3600;
  // Division truncates toward zero, so times before 1970 need a step down: -1 s gives -3600, not
  // 0.
  if (secs % 3600 < 0) h--;
  return h * 3600;
}

void FanoutTally::Observe(base::Time t, const std::string& key, const std::string& name, bool background,
                          const std::string& destination) {
  if (key.empty() || destination.empty()) return;
  rollTo(HourOf(t));
  auto it = apps_->find(key);
  if (it == apps_->end()) {
    // At the limit only new applications are turned away; known ones keep counting.
    if (apps_->size() >= kFanoutMaxApps) return;
    it = apps_->emplace(key, AppSeen{}).first;
  }
  it->second.Name = name;
  // Sticky: one background observation marks the application for the whole hour.
  if (background) it->second.Background = true;
  if (it->second.Seen.size() < kFanoutMaxDests) it->second.Seen.insert(destination);
}

void FanoutTally::rollTo(int64_t hour) {
  if (apps_ && hour_ >= hour) return;
  // Must run before hour_ changes, because current() stamps its counts with it. An hour without
  // applications leaves prev_ as it was.
  if (apps_ && !apps_->empty()) prev_ = current();
  hour_ = hour;
  apps_.emplace();
}

std::vector<FanoutCount> FanoutTally::current() const {
  std::vector<FanoutCount> out;
  if (!apps_) return out;
  for (const auto& [key, a] : *apps_)  // std::map: by key
    out.push_back({key, a.Name, a.Background, hour_, static_cast<int>(a.Seen.size())});
  return out;
}

std::vector<FanoutCount> FanoutTally::Counts(base::Time now) {
  rollTo(HourOf(now));
  std::vector<FanoutCount> out = prev_;
  auto cur = current();
  out.insert(out.end(), cur.begin(), cur.end());
  return out;
}

void FanoutTally::Reset() {
  hour_ = 0;
  apps_.reset();
  prev_.clear();
}

int percentile95(std::vector<int> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  size_t n = samples.size();
  // Rounds 95% of n up: 24 samples give rank 23.
  size_t rank = std::max<size_t>(1, (95 * n + 99) / 100);
  return samples[std::min(rank, n) - 1];
}

std::optional<FanoutFlag> JudgeFanout(const std::string& app, const std::string& mode, bool background,
                                      const std::map<int64_t, int>& countsByHour, base::Time now) {
  const int64_t running = HourOf(now);
  const int64_t last = running - 3600;
  std::vector<int> samples;
  // Leaves out the two hours being judged, so a spike cannot raise its own baseline.
  for (const auto& [hour, n] : countsByHour)
    if (hour < last && n > 0) samples.push_back(n);
  std::optional<int> spikeAt;
  int baseline = 0;
  if (static_cast<int>(samples.size()) >= kBaselineMinHours) {
    baseline = percentile95(samples);
    // A baseline of 20 gives 100 rather than 60; 50 gives 150.
    spikeAt = std::max(3 * baseline, 100);
  }
  for (int64_t hour : {running, last}) {
    auto it = countsByHour.find(hour);
    int n = it == countsByHour.end() ? 0 : it->second;
    if (n <= 0) continue;
    if (background && n >= kBackgroundThreshold)
      return FanoutFlag{app, mode, hour, n, "background", kBackgroundThreshold, 0};
    if (spikeAt && n >= *spikeAt) return FanoutFlag{app, mode, hour, n, "spike", *spikeAt, baseline};
  }
  return std::nullopt;
}

}  // namespace qv::appattr
