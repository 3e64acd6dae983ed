/*
 * Keeps a record of when each app name was first observed and answers which of the names passed in
 * are still new. Observe loads the JSON file unless a copy is already in memory, adds unknown
 * names, rewrites the file if something was added, and then picks the recent names. One mutex is
 * held for the whole call, so the map, the loaded flag and the file move together.
 */
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/syserr.h"
#include "guardian/appstats/appstats.h"
#include "guardian/state/store.h"

namespace qv::appstats {

namespace {
constexpr int64_t kNewFor = 600;  // seconds
}

SeenApps::SeenApps(std::string path, std::function<base::Time()> now)
    : path_(std::move(path)), now_(std::move(now)) {}

base::Time SeenApps::now() const {
  return now_ ? now_() : std::chrono::system_clock::now();
}

base::Result<std::vector<std::string>> SeenApps::Observe(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  // With no file yet, the names found are stored with time 0, so apps that were there from the
  // start are not reported as new.
  bool baseline = false;
  if (!loaded_) {
    firstSeen_.clear();
    auto data = base::ReadFileAtMost(path_, 8 << 20);
    if (!data.ok()) {
      if (!base::Is(data.error(), base::ErrNotExist)) return data.error();
      baseline = true;
    } else {
      auto parsed = base::ParsePlainJson(*data);
      nlohmann::json j = parsed.ok() ? std::move(*parsed) : nlohmann::json(nlohmann::json::value_t::discarded);
      if (j.is_discarded() || !j.is_object()) return base::New("seen-apps.json is not valid JSON");
      if (auto it = j.find("first_seen"); it != j.end() && it->is_object()) {
        for (auto e = it->begin(); e != it->end(); ++e)
          if (e.value().is_number_integer()) firstSeen_[e.key()] = e.value().get<int64_t>();
      }
    }
  }
  int64_t nowUnix = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  std::set<std::string> seen;
  bool changed = false;
  for (const auto& n : names) {
    if (n.empty() || !seen.insert(n).second) continue;
    if (firstSeen_.count(n)) continue;
    // Beyond the cap a name is not recorded, and so not reported either.
    if (firstSeen_.size() >= kSeenAppsMax) continue;
    firstSeen_[n] = baseline ? 0 : nowUnix;
    changed = true;
  }
  // An empty first observation must not use up the baseline: the next call again treats the names
  // it gets as old.
  if (baseline && !changed) return std::vector<std::string>{};  // stays unloaded
  if (changed) {
    base::Json first = base::Json::object();
    for (const auto& [k, v] : firstSeen_) first[k] = v;
    base::Json doc;
    doc["version"] = 1;
    doc["first_seen"] = first;
    if (base::Error e = state::WriteJSONAtomically(path_, doc)) {
      if (baseline) firstSeen_.clear();
      // Makes the next call read the file again instead of relying on entries that were not
      // written.
      loaded_ = false;
      return e;
    }
  }
  loaded_ = true;
  std::vector<std::string> out;
  for (const auto& n : seen) {
    auto it = firstSeen_.find(n);
    // A name first seen at 1000 is reported up to 1600 and dropped at 1601; the test for above 0
    // leaves out baseline entries.
    if (it != firstSeen_.end() && it->second > 0 && nowUnix - it->second <= kNewFor) out.push_back(n);
  }
  return out;  // a set: already sorted
}

}  // namespace qv::appstats
