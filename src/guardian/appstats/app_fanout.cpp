/*
 * Records how many distinct destinations each application reached per hour, in a "domain" and an
 * "ip" series, and keeps the result in a JSON file. On each tick the collector takes the Core's
 * counts as "domain" or, when those fail, tallies socket addresses as "ip"; it passes them to
 * Record and then lets MaybeFlush decide whether to write. Summary judges the stored hours and
 * returns the flagged ones. The store's methods ending in Locked expect mu_ to be held, and the
 * data must be loaded before it is changed or written. The collector does not hold its own mutex
 * while calling the store.
 */
#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/syserr.h"
#include "guardian/appstats/appstats.h"
#include "guardian/state/store.h"

namespace qv::appstats {

namespace {

constexpr int64_t kRetention = 2592000;  // 30 days
constexpr auto kFlushEvery = std::chrono::seconds(300);

// The oldest hour still kept, in seconds. Callers compare with <, so an hour exactly at the cutoff
// stays.
int64_t Cutoff(base::Time now) {
  return appattr::HourOf(now) - kRetention;
}

// Skips what it cannot use entry by entry, so one bad hour does not cost the others. A missing key
// or a non-object leaves out as it was.
void ReadHours(const nlohmann::json& j, const char* key, std::map<int64_t, int>& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return;
  for (auto e = it->begin(); e != it->end(); ++e) {
    if (!e.value().is_number_integer()) continue;
    try {
      size_t used = 0;
      long long h = std::stoll(e.key(), &used);
      // stoll stops at the first non-digit: for "12x" it returns 12 with used = 2 of 3, and the
      // entry is dropped. Text without a number, or one out of range, throws and is dropped as
      // well.
      if (used == e.key().size()) out[h] = e.value().get<int>();
    } catch (const std::exception&) {
    }
  }
}

// The inverse of ReadHours. JSON keys are strings, so the hours become decimal text.
base::Json Hours(const std::map<int64_t, int>& m) {
  base::Json j = base::Json::object();
  for (const auto& [h, n] : m) j[std::to_string(h)] = n;
  return j;
}

}  // namespace

AppFanoutStore::AppFanoutStore(std::string path, std::function<base::Time()> now)
    : path_(std::move(path)), now_(std::move(now)) {}

base::Time AppFanoutStore::now() const {
  return now_ ? now_() : std::chrono::system_clock::now();
}

// Has three outcomes. A missing file means an empty store. A failed read returns the error and
// leaves loaded_ false, so the next call tries again. Content of the wrong shape is logged and
// counts as loaded but empty, so a later write replaces it.
base::Error AppFanoutStore::loadLocked() {
  if (loaded_) return {};
  auto data = base::ReadFileAtMost(path_, 32 << 20);
  apps_.clear();
  if (!data.ok() && !base::Is(data.error(), base::ErrNotExist)) {
    loadErr_ = data.error();
    return loadErr_;
  }
  if (data.ok()) {
    auto parsed = base::ParsePlainJson(*data);
    // A parse failure becomes a discarded value, so the check below handles bad syntax and a wrong
    // shape together.
    nlohmann::json j = parsed.ok() ? std::move(*parsed) : nlohmann::json(nlohmann::json::value_t::discarded);
    auto list = j.is_object() ? j.find("apps") : j.end();
    // A missing or null "apps" is accepted as an empty list.
    if (j.is_discarded() || !j.is_object() || (list != j.end() && !list->is_array() && !list->is_null())) {
      base::Logf("guardian_app_fanout_unreadable_restarting err=%v",
                 base::New("app-fanout.json is not valid JSON"));
    } else if (list != j.end() && list->is_array()) {
      for (const auto& e : *list) {
        if (!e.is_object()) continue;
        Entry en;
        if (auto k = e.find("app_key"); k != e.end() && k->is_string()) en.AppKey = *k;
        if (en.AppKey.empty()) continue;
        if (auto k = e.find("app_name"); k != e.end() && k->is_string()) en.AppName = *k;
        if (auto k = e.find("is_background"); k != e.end() && k->is_boolean()) en.IsBackground = *k;
        ReadHours(e, "domain", en.Domain);
        ReadHours(e, "ip", en.IP);
        // std::move is only a cast, so en.AppKey is still intact when it serves as the key. If a
        // key occurs twice, the later entry wins.
        apps_[en.AppKey] = std::move(en);
      }
    }
  }
  loaded_ = true;
  loadErr_ = {};
  // Hours may have expired since the file was written, and an entry read without hours goes too.
  pruneLocked();
  return {};
}

// Drops expired hours, then applications with no hours left in either series, which frees their
// places under kFanoutAppsMax. Each removal sets dirty_ so that the file follows.
void AppFanoutStore::pruneLocked() {
  int64_t cut = Cutoff(now());
  for (auto it = apps_.begin(); it != apps_.end();) {
    for (auto* m : {&it->second.Domain, &it->second.IP})
      for (auto h = m->begin(); h != m->end();)
        if (h->first < cut) {
          // erase returns the next element, so the iterator advances by itself only when an entry
          // is kept.
          h = m->erase(h);
          dirty_ = true;
        } else {
          ++h;
        }
    if (it->second.Domain.empty() && it->second.IP.empty()) {
      it = apps_.erase(it);
      dirty_ = true;
    } else {
      ++it;
    }
  }
}

// Checks the series before locking or loading, so an unknown name is an error whatever state the
// file is in. Keeping the maximum makes repeats harmless: 5, then 4, then 6 in one hour leaves 5,
// 5, 6.
base::Error AppFanoutStore::Record(const std::string& series,
                                   const std::vector<appattr::FanoutCount>& counts) {
  if (series != "domain" && series != "ip") return base::Errorf("unknown fanout series %q", series);
  std::lock_guard lock(mu_);
  if (base::Error e = loadLocked()) return e;
  int64_t cut = Cutoff(now());
  for (const auto& c : counts) {
    // Zero counts are skipped before the lookup, so they never create an application without
    // hours.
    if (c.AppKey.empty() || c.DistinctCount <= 0 || c.HourUnix < cut) continue;
    auto it = apps_.find(c.AppKey);
    if (it == apps_.end()) {
      // At the limit new applications are passed over without an error. The loop goes on because
      // later counts may belong to applications already known.
      if (apps_.size() >= kFanoutAppsMax) continue;
      it = apps_.emplace(c.AppKey, Entry{c.AppKey, c.AppName, c.IsBackground, {}, {}}).first;
      dirty_ = true;
    }
    Entry& e = it->second;
    // The latest name and background mark win, even when the count itself is too low to be stored.
    if (e.AppName != c.AppName || e.IsBackground != c.IsBackground) {
      e.AppName = c.AppName;
      e.IsBackground = c.IsBackground;
      dirty_ = true;
    }
    auto& hours = series == "domain" ? e.Domain : e.IP;
    auto h = hours.find(c.HourUnix);
    if (h == hours.end() || c.DistinctCount > h->second) {
      hours[c.HourUnix] = c.DistinctCount;
      dirty_ = true;
    }
  }
  return {};
}

base::Error AppFanoutStore::writeLocked() {
  // Without a successful load, apps_ does not reflect the file, and writing it would wipe the
  // history.
  if (!loaded_) return loadErr_;
  pruneLocked();
  if (!dirty_) return {};
  base::Json list = base::Json::array();
  for (const auto& [key, e] : apps_) {  // a map: sorted by app_key
    base::Json j;
    j["app_key"] = e.AppKey;
    j["app_name"] = e.AppName;
    j["is_background"] = e.IsBackground;
    // An empty series is left out; ReadHours reads a missing key the same way.
    if (!e.Domain.empty()) j["domain"] = Hours(e.Domain);
    if (!e.IP.empty()) j["ip"] = Hours(e.IP);
    list.push_back(std::move(j));
  }
  base::Json doc;
  doc["version"] = 1;
  doc["apps"] = std::move(list);
  // On failure dirty_ and lastFlush_ stay as they were, so the next MaybeFlush tries again.
  if (base::Error e = state::WriteJSONAtomically(path_, doc)) return e;
  dirty_ = false;
  lastFlush_ = now();
  flushedHour_ = appattr::HourOf(lastFlush_);
  return {};
}

base::Error AppFanoutStore::MaybeFlush() {
  std::lock_guard lock(mu_);
  if (!dirty_) return {};
  base::Time t = now();
  // Waits only if there was a write, it is under 300 s old and the hour is the same. After a write
  // at 10:58, a change at 11:01 goes out after 180 s because the hour turned.
  if (!base::IsZero(lastFlush_) && t - lastFlush_ < kFlushEvery && appattr::HourOf(t) == flushedHour_)
    return {};
  return writeLocked();
}

base::Error AppFanoutStore::Flush() {
  std::lock_guard lock(mu_);
  if (!dirty_) return {};
  return writeLocked();
}

appattr::FanoutSummary AppFanoutStore::Summary() {
  appattr::FanoutSummary s;
  // Filled in before loading, so callers get the thresholds even when Tracked stays false.
  s.BackgroundThreshold = appattr::kBackgroundThreshold;
  s.BaselineMinHours = appattr::kBaselineMinHours;
  std::lock_guard lock(mu_);
  if (loadLocked()) return s;
  s.Tracked = true;
  base::Time t = now();
  for (const auto& [key, e] : apps_) {
    const std::string& name = e.AppName.empty() ? e.AppKey : e.AppName;
    for (auto [mode, hours] : {std::pair{"domain", &e.Domain}, std::pair{"ip", &e.IP}}) {
      if (hours->empty()) continue;
      if (auto f = appattr::JudgeFanout(name, mode, e.IsBackground, *hours, t)) s.Flags.push_back(*f);
    }
  }
  // Highest count first, then by name, then "domain" before "ip", so equal counts do not depend on
  // the map's key order.
  std::sort(s.Flags.begin(), s.Flags.end(), [](const appattr::FanoutFlag& a, const appattr::FanoutFlag& b) {
    if (a.Count != b.Count) return a.Count > b.Count;
    if (a.App != b.App) return a.App < b.App;
    return a.Mode < b.Mode;
  });
  return s;
}

// ---- the collector ----

AppFanoutCollector::AppFanoutCollector(Options o) : o_(std::move(o)) {}

base::Time AppFanoutCollector::now() const {
  return o_.Now ? o_.Now() : std::chrono::system_clock::now();
}

// Logs an error once while it repeats. Success clears lastErr_, so the same error after a recovery
// is logged again.
void AppFanoutCollector::report(const base::Error& err) {
  std::lock_guard lock(mu_);
  if (!err) {
    lastErr_.clear();
    return;
  }
  if (err.Message() == lastErr_) return;
  lastErr_ = err.Message();
  base::Logf("guardian_app_fanout_failed err=%v", err);
}

// Exceptions derived from std::exception end this tick only, so the loop in Run carries on.
void AppFanoutCollector::Tick() {
  try {
    base::Time t = now();
    {
      std::lock_guard lock(mu_);
      // Counted before the work, so failed ticks are included.
      ++nTicks_;
      (void)ipTally_.Counts(t);  // brings the tally to this hour
    }
    base::Error err;
    // An unset source is treated as one that failed: no Core leads to the sockets, and no Sockets
    // to an error.
    auto core =
        o_.Core ? o_.Core() : base::Result<std::vector<appattr::FanoutCount>>(base::New("no Core counts"));
    if (core.ok()) {
      err = o_.Store->Record("domain", *core);
    } else {
      auto socks = o_.Sockets ? o_.Sockets()
                              : base::Result<std::vector<SocketAppRemotes>>(base::New("no socket table"));
      if (!socks.ok()) {
        err = socks.error();
      } else {
        std::vector<appattr::FanoutCount> counts;
        {
          // Held for the tally alone; Record may read the file and runs after the release.
          std::lock_guard lock(mu_);
          for (const auto& a : *socks)
            for (const auto& r : a.Remotes) ipTally_.Observe(t, a.App, a.App, a.Background, r);
          counts = ipTally_.Counts(t);
        }
        err = o_.Store->Record("ip", counts);
      }
    }
    // After an error nothing is written; earlier changes stay dirty for a later tick or the final
    // flush.
    if (!err) err = o_.Store->MaybeFlush();
    report(err);
  } catch (const std::exception& e) {
    base::Logf("guardian_app_fanout_panicked recovered=%v", e.what());
  }
}

// With an Interval of zero this is one tick and the closing flush.
void AppFanoutCollector::Run(const base::Context& ctx) {
  Tick();
  while (o_.Interval > base::Duration::zero() && ctx.WaitFor(o_.Interval)) Tick();
  {
    std::lock_guard lock(mu_);
    ipTally_.Reset();
  }
  // Flush ignores the 300 s spacing, so changes since the last write are not lost at shutdown.
  report(o_.Store->Flush());
}

appattr::FanoutSummary AppFanoutCollector::Summary() {
  return o_.Store->Summary();
}

int AppFanoutCollector::Ticks() {
  std::lock_guard lock(mu_);
  return nTicks_;
}

}  // namespace qv::appstats
