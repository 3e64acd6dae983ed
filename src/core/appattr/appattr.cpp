/*
 * Turns connection records into a per-path, per-application traffic report, and converts the
 * report to and from JSON. DiffPortRates makes byte rates from two counter snapshots; Aggregate
 * joins them with totals and owners through the key of source port and protocol, then sorts rows
 * into three path groups. The writers build JSON top down from the finished structures. The
 * decoder walks the same keys back through a small reader that keeps the first type error, so a
 * caller can read several fields and check once.
 */
#include "core/appattr/appattr.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/json.h"

namespace qv::appattr {

const base::Error ErrAttributionUnsupported = base::New("app attribution is only available on macOS");

// The edge is inclusive: with now at 100 s and a window of 60 s, a record at 40 s is in and one at
// 39 s is out. A record stamped later than now also passes.
bool InWindow(base::Time now, base::Duration window, const ConnRecord& r) {
  return !(r.At < now - std::chrono::duration_cast<base::Time::duration>(window));
}

std::optional<PortRates> DiffPortRates(const PortCounts& base, const PortCounts& current,
                                       base::Duration elapsed) {
  // Guards the division below; a zero elapsed time has no meaningful rate.
  if (elapsed <= base::Duration::zero()) return std::nullopt;
  const double secs = std::chrono::duration<double>(elapsed).count();
  PortRates out;
  // Walking current alone means a key found only in base gets no rate at all.
  for (const auto& [key, now] : current) {
    auto b = base.find(key);
    // A counter below its base value is taken as restarted, so its whole value is the delta: 500
    // then 100 counts 100, not -400.
    int64_t delta = (b != base.end() && now >= b->second) ? now - b->second : now;
    out[key] = static_cast<double>(delta) / secs;
  }
  return out;
}

namespace {

constexpr size_t kMaxRules = 3;
constexpr size_t kMaxDests = 8;

// Working state for one row. The sets only detect duplicates, while the vectors inside row keep
// the newest-first order. Rates add up in plain doubles here, so the row's optional rates stay
// absent unless Aggregate decides to fill them.
struct rowBuild {
  AppRow row;
  std::set<std::string> rules, dests;
  bool haveExec = false;
  double upRate = 0, downRate = 0;
};

// A key without a counter reads as 0, so flows with no byte counts still get a row.
int64_t countOf(const PortCounts& m, const PortKey& k) {
  auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
}
double rateOf(const PortRates& m, const PortKey& k) {
  auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

Report Aggregate(const std::vector<ConnRecord>& records, const std::map<PortKey, Owner>& owners,
                 const PortCounts& up, const PortCounts& down, const PortRates& upRates,
                 const PortRates& downRates, bool ratesReady) {
  std::map<std::pair<std::string, std::string>, rowBuild> rows;  // (path, app)
  std::set<PortKey> counted;
  // Records arrive oldest first, so the reverse walk makes "first seen" mean "newest" for the exec
  // path, rules, destinations and byte credit below.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const ConnRecord& r = *it;
    const PortKey key{r.SrcPort, r.UDP};
    // An owner stored in the record wins over the port map, which describes the port's owner at
    // lookup time. If neither names one, the name stays empty and all such flows on a path share
    // one row.
    Owner owner = r.Owner;
    if (owner.Name.empty()) {
      auto o = owners.find(key);
      owner = o == owners.end() ? Owner{} : o->second;
    }
    auto [slot, fresh] = rows.try_emplace({r.Path, owner.Name});
    rowBuild& b = slot->second;
    if (fresh) b.row.App = owner.Name;
    if (!owner.Name.empty() && !b.haveExec && !owner.ExecPath.empty()) {
      b.row.ExecPath = owner.ExecPath;  // the newest one, since the walk goes newest first
      b.haveExec = true;
    }
    b.row.Conns++;
    // The set spans all rows, not just this one. Counters are per port, so a port that appears in
    // several records, even under different applications or paths, adds its bytes and rates once,
    // to the row of its newest record.
    if (counted.insert(key).second) {
      b.row.BytesUp += countOf(up, key);
      b.row.BytesDown += countOf(down, key);
      if (ratesReady) {
        b.upRate += rateOf(upRates, key);
        b.downRate += rateOf(downRates, key);
      }
    }
    // The size test comes first, so once three rules are held, older ones are neither stored nor
    // counted.
    if (!r.Rule.empty() && b.rules.size() < kMaxRules && b.rules.insert(r.Rule).second)
      b.row.Rules.push_back(r.Rule);
    // Each new destination enters the set even past the list limit, so a repeat is not counted
    // twice: 11 distinct destinations give 8 listed and DestsMore 3.
    if (!r.Dest.empty() && b.dests.insert(r.Dest).second) {
      if (b.row.Dests.size() < kMaxDests)
        b.row.Dests.push_back(r.Dest);
      else
        b.row.DestsMore++;
    }
  }
  Report rep;
  // The fixed list sets the group order and yields a group even when no row matches. Rows with
  // another path end up in no group.
  for (const char* path : {"tunnel", "direct", "blocked"}) {
    Group g{path, {}};
    for (auto& [k, b] : rows) {
      if (k.first != path) continue;
      // Once rates are ready, a row without traffic carries a rate of 0 rather than none, so
      // readers can tell idle from not yet measured.
      if (ratesReady) {
        b.row.BytesUpRate = b.upRate;
        b.row.BytesDownRate = b.downRate;
      }
      // Moving out of the map is fine because a row's key holds a single path, so no later group
      // reads it again.
      g.Rows.push_back(std::move(b.row));
    }
    // Names are unique within a group, since the map key is path plus name, so the name settles
    // equal totals and the order is fully determined.
    std::stable_sort(g.Rows.begin(), g.Rows.end(), [](const AppRow& a, const AppRow& b) {
      int64_t ta = a.BytesUp + a.BytesDown, tb = b.BytesUp + b.BytesDown;
      if (ta != tb) return ta > tb;
      return a.App < b.App;
    });
    rep.Groups.push_back(std::move(g));
  }
  return rep;
}

namespace {

using base::Json;

Json rowJSON(const AppRow& r) {
  Json o = Json::object();
  o["app"] = r.App;
  o["conns"] = r.Conns;
  o["bytes_up"] = r.BytesUp;
  o["bytes_down"] = r.BytesDown;
  if (!r.Rules.empty()) o["rules"] = r.Rules;
  if (!r.ExecPath.empty()) o["exec_path"] = r.ExecPath;
  // Tests presence, not value: a rate of 0.0 is still written.
  if (r.BytesUpRate) o["bytes_up_rate"] = *r.BytesUpRate;
  if (r.BytesDownRate) o["bytes_down_rate"] = *r.BytesDownRate;
  if (!r.Dests.empty()) o["dests"] = r.Dests;
  if (r.DestsMore != 0) o["dests_more"] = r.DestsMore;
  return o;
}

Json reportJSON(const Report& rep) {
  // An empty list goes out as null instead of [], here and for the rows below; the decoder reads
  // null back as no entries.
  Json groups = nullptr;
  if (!rep.Groups.empty()) {
    groups = Json::array();
    for (const auto& g : rep.Groups) {
      Json rows = nullptr;
      if (!g.Rows.empty()) {
        rows = Json::array();
        for (const auto& r : g.Rows) rows.push_back(rowJSON(r));
      }
      groups.push_back(Json{{"path", g.Path}, {"rows", std::move(rows)}});
    }
  }
  return Json{{"groups", std::move(groups)}};
}

Json fanoutCountJSON(const FanoutCount& c) {
  return Json{{"app_key", c.AppKey},
              {"app_name", c.AppName},
              {"is_background", c.IsBackground},
              {"hour_unix", c.HourUnix},
              {"distinct_count", c.DistinctCount}};
}

// A reader of one object that remembers the first type error.
class reader {
 public:
  explicit reader(const Json& j) : j_(j) {}
  template <class T>
  void get(const char* key, T& out) {
    // After the first error, later calls do nothing, so the reported field is the first bad one in
    // call order.
    if (err_) return;
    auto it = j_.find(key);
    // A missing or null key leaves out untouched, which keeps the default set by the caller's
    // struct.
    if (it == j_.end() || it->is_null()) return;
    try {
      // The kind is checked before conversion, so an integer field refuses 1.5 and a bool field
      // refuses 1. Types without a branch, such as a list of strings, fail only if get throws.
      if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) throw std::runtime_error("");
      } else if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) throw std::runtime_error("");
      } else if constexpr (std::is_integral_v<T>) {
        if (!it->is_number_integer()) throw std::runtime_error("");
      } else if constexpr (std::is_floating_point_v<T>) {
        if (!it->is_number()) throw std::runtime_error("");
      }
      out = it->get<T>();
    } catch (const std::exception&) {
      err_ = base::New(base::Sprintf("json: the field %s has the wrong type", key));
    }
  }
  // Treats null like a missing key. The pointer leads into the parsed document and is valid only
  // as long as that document lives.
  const Json* sub(const char* key) const {
    auto it = j_.find(key);
    return it == j_.end() || it->is_null() ? nullptr : &*it;
  }
  base::Error err_;

 private:
  const Json& j_;
};

base::Error wrongType(const char* key) {
  return base::New(base::Sprintf("json: the field %s has the wrong type", key));
}

base::Error decodeRow(const Json& j, AppRow& r) {
  if (!j.is_object()) return wrongType("rows");
  reader rd(j);
  rd.get("app", r.App);
  rd.get("conns", r.Conns);
  rd.get("bytes_up", r.BytesUp);
  rd.get("bytes_down", r.BytesDown);
  rd.get("rules", r.Rules);
  rd.get("exec_path", r.ExecPath);
  // Presence is checked first because get alone would leave v at 0 for a missing key, turning "no
  // rate" into a rate of 0.
  if (rd.sub("bytes_up_rate")) {
    double v = 0;
    rd.get("bytes_up_rate", v);
    r.BytesUpRate = v;
  }
  if (rd.sub("bytes_down_rate")) {
    double v = 0;
    rd.get("bytes_down_rate", v);
    r.BytesDownRate = v;
  }
  rd.get("dests", r.Dests);
  rd.get("dests_more", r.DestsMore);
  return rd.err_;
}

}  // namespace

std::string AppTrafficResponseJSON(const AppTrafficResponse& r) {
  Json j = Json::object();
  j["subscribed"] = r.Subscribed;
  j["report"] = reportJSON(r.Report);
  if (!r.Error.empty()) j["error"] = r.Error;
  if (r.WindowSeconds != 0) j["window_seconds"] = r.WindowSeconds;
  if (!r.NewApps.empty()) j["new_apps"] = r.NewApps;
  if (r.SeenTracked) j["seen_tracked"] = true;
  if (r.HourlyFanout) {
    const auto& f = *r.HourlyFanout;
    Json flags = Json::array();
    for (const auto& x : f.Flags) {
      Json o{{"app", x.App},     {"mode", x.Mode},     {"hour_unix", x.HourUnix},
             {"count", x.Count}, {"reason", x.Reason}, {"threshold", x.Threshold}};
      // JudgeFanout sets 0 for background flags, which are judged without a baseline.
      if (x.Baseline != 0) o["baseline"] = x.Baseline;
      flags.push_back(std::move(o));
    }
    j["hourly_fanout"] = Json{{"tracked", f.Tracked},
                              {"flags", std::move(flags)},
                              {"background_threshold", f.BackgroundThreshold},
                              {"baseline_min_hours", f.BaselineMinHours}};
  }
  return base::DumpHTMLSafe(j);
}

std::string AppFanoutResponseJSON(const AppFanoutResponse& r) {
  // Starts as an array, so no counts are written as [], unlike the null used for groups and rows.
  Json counts = Json::array();
  for (const auto& c : r.Counts) counts.push_back(fanoutCountJSON(c));
  return base::DumpHTMLSafe(Json{{"counts", std::move(counts)}});
}

// Reads the top-level fields first, then the report and the fan-out summary, and returns at the
// first error without a partial result. Missing keys keep their defaults and unknown keys are
// ignored.
base::Result<AppTrafficResponse> DecodeAppTrafficResponse(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object()) return base::New("json: the apps answer is not an object");
  AppTrafficResponse r;
  reader rd(*parsed);
  rd.get("subscribed", r.Subscribed);
  rd.get("error", r.Error);
  rd.get("window_seconds", r.WindowSeconds);
  rd.get("new_apps", r.NewApps);
  rd.get("seen_tracked", r.SeenTracked);
  if (rd.err_) return rd.err_;
  if (const Json* rep = rd.sub("report")) {
    if (!rep->is_object()) return wrongType("report");
    auto g = rep->find("groups");
    if (g != rep->end() && !g->is_null()) {
      if (!g->is_array()) return wrongType("groups");
      for (const auto& gj : *g) {
        if (!gj.is_object()) return wrongType("groups");
        Group grp;
        reader gr(gj);
        gr.get("path", grp.Path);
        if (gr.err_) return gr.err_;
        if (const Json* rows = gr.sub("rows")) {
          if (!rows->is_array()) return wrongType("rows");
          for (const auto& rj : *rows) {
            AppRow row;
            if (auto err = decodeRow(rj, row)) return err;
            grp.Rows.push_back(std::move(row));
          }
        }
        r.Report.Groups.push_back(std::move(grp));
      }
    }
  }
  // A missing or null summary leaves the optional empty, so writing the result again omits the
  // key.
  if (const Json* f = rd.sub("hourly_fanout")) {
    if (!f->is_object()) return wrongType("hourly_fanout");
    FanoutSummary s;
    reader fr(*f);
    fr.get("tracked", s.Tracked);
    fr.get("background_threshold", s.BackgroundThreshold);
    fr.get("baseline_min_hours", s.BaselineMinHours);
    if (fr.err_) return fr.err_;
    if (const Json* flags = fr.sub("flags")) {
      if (!flags->is_array()) return wrongType("flags");
      for (const auto& x : *flags) {
        if (!x.is_object()) return wrongType("flags");
        FanoutFlag fl;
        reader xr(x);
        xr.get("app", fl.App);
        xr.get("mode", fl.Mode);
        xr.get("hour_unix", fl.HourUnix);
        xr.get("count", fl.Count);
        xr.get("reason", fl.Reason);
        xr.get("threshold", fl.Threshold);
        xr.get("baseline", fl.Baseline);
        if (xr.err_) return xr.err_;
        s.Flags.push_back(std::move(fl));
      }
    }
    r.HourlyFanout = std::move(s);
  }
  return r;
}

}  // namespace qv::appattr
