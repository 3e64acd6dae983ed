/*
 * Adds the growing rule counters of one run to a JSON file that outlives it. A flush reads the
 * file, takes the difference between the current counters and the last saved ones, merges it into
 * what was read, prunes rules that are gone and replaces the file. The baselines move and the
 * result is published only after the replacement succeeded, so the next flush makes up for a
 * failed one. Snapshot may be called from another thread, as the mutex covers what it reads; the
 * baselines have no lock and need a single flushing task, which RunLoop provides.
 */
#include "core/rulehistory/rulehistory.h"
#include "core/rulehistory/rulehistory_internal.h"

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/syserr.h"

namespace qv::rulehistory {

namespace {

using base::Json;

// Merging stamps this into the history whatever value the file held. It is a recorded figure here:
// no entries are cut to it.
constexpr int64_t kTrackingLimit = 256;

// An empty rule text and an empty kind map are left out, and readEntry turns the absent keys back
// into the same empty values. The counts are written even when they are 0.
Json entryJSON(const stats::RuleOutcome& e) {
  Json o = Json::object();
  o["source"] = e.Source;
  if (!e.Rule.empty()) o["rule"] = e.Rule;
  o["attempts"] = e.Attempts;
  o["failures"] = e.Failures;
  if (!e.FailureKinds.empty()) {
    Json k = Json::object();
    for (const auto& [kind, n] : e.FailureKinds) k[kind] = n;  // std::map: sorted
    o["failure_kinds"] = std::move(k);
  }
  return o;
}

base::Error typeError(const char* field, const char* want) {
  return base::New(base::Sprintf("json: the field %s is not %s", field, want));
}

// A missing or null key counts as success and leaves out untouched, so the caller's initial value
// serves as the default.
base::Error readInt(const Json& o, const char* key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return typeError(key, "an integer");
  out = it->get<int64_t>();
  return {};
}

// Follows the same contract as readInt: absent or null keeps the caller's text.
base::Error readText(const Json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) return typeError(key, "a text");
  out = it->get<std::string>();
  return {};
}

// Stops at the first bad field, which can leave e half filled; DecodeHistory then returns the
// error and drops it.
base::Error readEntry(const Json& j, stats::RuleOutcome& e) {
  if (!j.is_object()) return typeError("entries", "a list of objects");
  if (auto err = readText(j, "source", e.Source)) return err;
  if (auto err = readText(j, "rule", e.Rule)) return err;
  if (auto err = readInt(j, "attempts", e.Attempts)) return err;
  if (auto err = readInt(j, "failures", e.Failures)) return err;
  auto k = j.find("failure_kinds");
  if (k != j.end() && !k->is_null()) {
    if (!k->is_object()) return typeError("failure_kinds", "an object");
    for (auto it = k->begin(); it != k->end(); ++it) {
      if (!it.value().is_number_integer()) return typeError("failure_kinds", "an object of integers");
      e.FailureKinds[it.key()] = it.value().get<int64_t>();
    }
  }
  return {};
}

// A kind not yet present starts at 0, so {timeout: 2} plus {refused: 1} keeps both. Source and
// Rule are not compared: the caller must have matched them.
void addInto(stats::RuleOutcome& into, const stats::RuleOutcome& c) {
  into.Attempts += c.Attempts;
  into.Failures += c.Failures;
  for (const auto& [kind, n] : c.FailureKinds) into.FailureKinds[kind] += n;
}

}  // namespace

// Json keeps the order of insertion, so the order of these assignments is the key order in the
// file.
std::string EncodeHistory(const History& h) {
  Json j = Json::object();
  j["schema_version"] = h.SchemaVersion;
  if (!h.Entries.empty()) {
    Json a = Json::array();
    for (const auto& e : h.Entries) a.push_back(entryJSON(e));
    j["entries"] = std::move(a);
  }
  j["uptime_seconds"] = h.UptimeSeconds;
  j["decisions"] = h.Decisions;
  if (!h.Versions.empty()) j["versions"] = h.Versions;
  if (h.TrackingLimit != 0) j["tracking_limit"] = h.TrackingLimit;
  if (h.Overflowed) j["overflowed"] = true;
  j["updated_at"] = base::FormatRFC3339Nano(h.UpdatedAt);
  return base::DumpHTMLSafe(j);
}

// Accepts any schema number, leaving the comparison to loadRuleHistory, whose message names the
// number read.
base::Result<History> DecodeHistory(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed.ok()) return parsed.error();
  const Json& j = *parsed;
  if (!j.is_object()) return base::New("json: the rule history is not an object");
  History h;
  // A new History carries the current schema. Without this reset a file that lacks schema_version
  // would pass as schema 1 instead of being refused as 0.
  h.SchemaVersion = 0;
  int64_t schema = 0;
  if (auto err = readInt(j, "schema_version", schema)) return err;
  h.SchemaVersion = static_cast<int>(schema);
  if (auto e = j.find("entries"); e != j.end() && !e->is_null()) {
    if (!e->is_array()) return typeError("entries", "a list");
    for (const auto& x : *e) {
      stats::RuleOutcome r;
      // One bad entry fails the whole decode; entries are not skipped one by one.
      if (auto err = readEntry(x, r)) return err;
      h.Entries.push_back(std::move(r));
    }
  }
  if (auto err = readInt(j, "uptime_seconds", h.UptimeSeconds)) return err;
  if (auto err = readInt(j, "decisions", h.Decisions)) return err;
  if (auto v = j.find("versions"); v != j.end() && !v->is_null()) {
    if (!v->is_array()) return typeError("versions", "a list");
    for (const auto& x : *v) {
      if (!x.is_string()) return typeError("versions", "a list of texts");
      h.Versions.push_back(x.get<std::string>());
    }
  }
  if (auto err = readInt(j, "tracking_limit", h.TrackingLimit)) return err;
  if (auto o = j.find("overflowed"); o != j.end() && !o->is_null()) {
    if (!o->is_boolean()) return typeError("overflowed", "a flag");
    h.Overflowed = o->get<bool>();
  }
  std::string at;
  if (auto err = readText(j, "updated_at", at)) return err;
  // An absent time leaves UpdatedAt at the zero time, while a malformed one is an error.
  if (!at.empty()) {
    auto t = base::ParseRFC3339(at);
    if (!t.ok()) return t.error();
    h.UpdatedAt = *t;
  }
  return h;
}

namespace {

// An empty history beside the error when the file cannot be used: a missing file is no
// error; otherwise "reading the rule history %s: %w", "parsing the rule history %s: %w" or
// the schema sentence naming the schema read.
std::pair<History, base::Error> loadRuleHistory(const std::string& path) {
  auto data = base::ReadFileAtMost(path, base::kMaxStateFileBytes);
  if (!data.ok()) {
    // The first run finds no file, so this case must not leave a skip reason behind.
    if (base::ErrnoOf(data.error()) == static_cast<uint32_t>(ENOENT)) return {History{}, {}};
    return {History{}, base::Errorf("reading the rule history %s: %w", path, data.error())};
  }
  auto h = DecodeHistory(*data);
  if (!h.ok()) return {History{}, base::Errorf("parsing the rule history %s: %w", path, h.error())};
  // The schema is compared after decoding, so a file of another schema whose known keys also have
  // other types is reported as a parsing error instead.
  if (h->SchemaVersion != kSchemaVersion)
    return {History{},
            base::Errorf("the rule history %s has schema %d and this version only understands %d — it is "
                         "treated as empty and accumulation restarts",
                         path, h->SchemaVersion, kSchemaVersion)};
  return {std::move(*h), {}};
}

// Sets the schema to 1 and replaces the file (mode 0644) through a temporary file beside
// it. "encoding the rule history: %w" when it cannot be encoded.
base::Error saveRuleHistory(const std::string& path, History h) {
  // h is a copy, so the schema set here does not reach the caller's object.
  h.SchemaVersion = kSchemaVersion;
  std::string text;
  // An exception from encoding becomes an ordinary error before the file is touched, so the
  // previous file stays.
  try {
    text = EncodeHistory(h);
  } catch (const std::exception& e) {
    return base::Errorf("encoding the rule history: %w", base::New(e.what()));
  }
  // Losing the last slice of statistics to a machine crash is acceptable: no flush.
  return base::WriteFileAtomic(path, text,
                               base::AtomicWriteOptions{.Mode = 0644, .Sync = false, .TempPrefix = {}});
}

}  // namespace

// For one rule, 3 attempts before and 5 now give a change of 2. If the counts were (5, 2) and are
// now (6, 1), the failures fell, so the old numbers are no base for a difference and (6, 1) counts
// in full.
std::vector<stats::RuleOutcome> ruleDeltas(const std::vector<stats::RuleOutcome>& prev,
                                           const std::vector<stats::RuleOutcome>& current) {
  std::map<std::pair<std::string, std::string>, const stats::RuleOutcome*> before;
  // The map points into prev, which must stay unchanged during the call. emplace keeps the first
  // of repeated keys.
  for (const auto& p : prev) before.emplace(std::make_pair(p.Source, p.Rule), &p);
  std::vector<stats::RuleOutcome> out;
  for (const auto& c : current) {
    // The full copy is the result for a new rule or fallen counts; the branch below replaces its
    // numbers when a difference can be taken.
    stats::RuleOutcome d = c;
    auto it = before.find({c.Source, c.Rule});
    if (it != before.end() && c.Attempts >= it->second->Attempts && c.Failures >= it->second->Failures) {
      const auto& p = *it->second;
      d.Attempts = c.Attempts - p.Attempts;
      d.Failures = c.Failures - p.Failures;
      d.FailureKinds.clear();
      for (const auto& [kind, n] : c.FailureKinds) {
        auto pk = p.FailureKinds.find(kind);
        int64_t diff = n - (pk == p.FailureKinds.end() ? 0 : pk->second);
        if (diff != 0) d.FailureKinds[kind] = diff;
      }
    }
    if (d.Attempts == 0 && d.Failures == 0) continue;
    out.push_back(std::move(d));
  }
  return out;
}

namespace {

// Apart from the flag, the version and the time, these are increments since the last good write,
// not totals.
struct MergeInput {
  std::vector<stats::RuleOutcome> Changes;
  int64_t UptimeSeconds = 0;  // to add
  int64_t Decisions = 0;      // to add
  bool Overflowed = false;
  std::string Version;  // empty adds none
  base::Time Now = base::ZeroTime();
};
// The read history with the changes added: its entries in file order (repeats of one
// (source, rule) folded into the first), each change summed into its entry or appended.
History mergeRuleHistory(const History& read, const MergeInput& in) {
  History h;
  h.UptimeSeconds = read.UptimeSeconds + in.UptimeSeconds;
  h.Decisions = read.Decisions + in.Decisions;
  h.TrackingLimit = kTrackingLimit;
  // Once a run has overflowed, the flag stays set through later merges.
  h.Overflowed = read.Overflowed || in.Overflowed;
  h.UpdatedAt = in.Now;
  // Holds positions rather than pointers, because push_back may move the entries.
  std::map<std::pair<std::string, std::string>, size_t> at;
  auto fold = [&](const stats::RuleOutcome& e) {
    // size() is taken before the push, so it is the position a new entry will get. With 10
    // attempts in the file, a repeat of 1 and a change of 2, the key stays at its first position
    // and ends with 13.
    auto [it, fresh] = at.emplace(std::make_pair(e.Source, e.Rule), h.Entries.size());
    if (fresh)
      h.Entries.push_back(e);
    else
      addInto(h.Entries[it->second], e);
  };
  for (const auto& e : read.Entries) fold(e);
  for (const auto& c : in.Changes) fold(c);
  // The set removes duplicates and sorts as text, which puts v0.5.22 before v0.5.3.
  std::set<std::string> versions(read.Versions.begin(), read.Versions.end());
  if (!in.Version.empty()) versions.insert(in.Version);
  h.Versions.assign(versions.begin(), versions.end());  // byte order
  return h;
}

// Drops each entry whose rule text is set and not in rules. Entries without a rule text stay.
void pruneRuleHistory(History& h, const std::set<std::string>& rules) {
  // Only the rule text is looked up, not its source, so a text still in the set keeps its entries
  // under every source. An empty set removes all entries that have a text.
  std::erase_if(h.Entries,
                [&](const stats::RuleOutcome& e) { return !e.Rule.empty() && !rules.count(e.Rule); });
}

}  // namespace

Accumulator::Accumulator(Options o) : o_(std::move(o)) {
  // Must come before the call below, since calling an empty function throws.
  if (!o_.Now) o_.Now = [] { return std::chrono::system_clock::now(); };
  lastAt_ = o_.Now();
}

base::Error Accumulator::Flush() {
  // One clock reading ends this span and starts the next, so the time spent on reading and writing
  // falls into the next flush.
  const base::Time now = o_.Now();
  auto [read, loadErr] = loadRuleHistory(o_.Path);
  // A failed read does not stop the flush: read is then empty, and the write below replaces the
  // file with the changes since the last good write.
  if (loadErr)
    base::Logf("the rule history could not be read; it is treated as empty and accumulation restarts: %v",
               loadErr);
  stats::Snapshot snap;
  int64_t decisions = 0;
  bool overflowed = false;
  if (o_.Counters) {
    snap = o_.Counters->Snapshot();
    decisions = o_.Counters->Decisions();
    overflowed = o_.Counters->RuleTrackingOverflowed();
  }
  MergeInput in;
  in.Changes = ruleDeltas(prevRules_, snap.Rules);
  // The cast cuts to whole seconds, so 42.7 s adds 42.
  in.UptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(now - lastAt_).count();
  in.Decisions = decisions - prevDecisions_;
  in.Overflowed = overflowed;
  in.Version = o_.Version;
  in.Now = now;
  History next = mergeRuleHistory(read, in);
  // Pruning follows the merge so that it also catches changes just added for a rule that is gone.
  // Without a CurrentRules function the set is empty, and only entries without a rule text
  // survive.
  pruneRuleHistory(next, o_.CurrentRules ? o_.CurrentRules() : std::set<std::string>{});
  // Returning here leaves all baselines alone. If 3 attempts were saved and 2 more came before a
  // failed write, the next flush still finds the difference of 2.
  if (auto err = saveRuleHistory(o_.Path, next)) return err;
  next.SchemaVersion = kSchemaVersion;
  prevRules_ = std::move(snap.Rules);
  prevDecisions_ = decisions;
  lastAt_ = now;
  // The lock is taken only now, so file access never holds up Snapshot. A good read empties
  // loadErr_ again.
  std::lock_guard lk(mu_);
  published_ = std::move(next);
  loadErr_ = loadErr ? loadErr.Message() : "";
  return {};
}

std::optional<status::RuleHistorySnapshot> Accumulator::Snapshot() const {
  std::lock_guard lk(mu_);
  // published_ starts with the zero time and gets the flush time on the first good write, so a
  // zero time means nothing was published yet.
  if (base::IsZero(published_.UpdatedAt)) return std::nullopt;
  status::RuleHistorySnapshot s;
  // The empty braces leave out the failure kinds, which stay in the file only.
  for (const auto& e : published_.Entries) s.Rules.push_back({e.Source, e.Rule, e.Attempts, e.Failures, {}});
  s.UptimeSeconds = published_.UptimeSeconds;
  s.Decisions = published_.Decisions;
  s.Versions = published_.Versions;
  s.Overflowed = published_.Overflowed;
  s.UpdatedAt = published_.UpdatedAt;
  s.SkipReason = loadErr_;
  return s;
}

// A failed flush does not end the loop, since the next one covers its span. Flush takes no
// context, so the last call still does its full work after ctx has ended.
void RunLoop(const base::Context& ctx, base::Duration period, Accumulator& acc) {
  if (auto err = acc.Flush()) base::Logf("the first rule-history write failed: %v", err);
  while (ctx.WaitFor(period)) {
    if (auto err = acc.Flush()) base::Logf("could not write the rule history: %v", err);
  }
  if (auto err = acc.Flush()) base::Logf("could not write the rule history before exiting: %v", err);
}

}  // namespace qv::rulehistory
