// The collector's and the book's files, as JSON.
#include "base/atomic_file.h"
#include "base/format.h"
#include "fleet/fleet/jsonfields.h"
#include "guardian/fleetcollect/fleet_collect.h"
#include "model/fleetfile/fleetfile.h"

namespace qv::fleetcollect {

using base::Error;
using base::Json;
using fleet::JSONFields;

namespace {

// Starting from Json::array() keeps an empty vector an empty array instead of null. The callers
// check for emptiness first, so in these files an empty list shows up as an absent key.
Json strList(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

std::string join(const std::string& dir, const std::string& name) {
  return dir + "/" + name;
}

}  // namespace

// ---- members-view.json ----

Json ToJSON(const MembersCache& c) {
  Json j = Json::object();
  j["collected_at"] = c.CollectedAt;
  // No statuses are written as null and not as an empty array, so the key is in the file either
  // way. The three server lists further down work differently: they are left out when empty.
  if (c.Statuses.empty()) {
    j["statuses"] = nullptr;
  } else {
    Json list = Json::array();
    for (const auto& s : c.Statuses) {
      Json e = Json::object();
      e["member"] = s.Member;
      e["source"] = s.Source;
      e["device"] = s.Device;
      auto st = fleet::ToJSON(s.Status);
      // This function has no way to report an error, so a status that cannot be encoded is stored
      // as an empty object and the rest of the entry and of the list is still written.
      e["status"] = st.ok() ? *st : Json::object();
      if (s.ChangedAt != 0) e["changed_at"] = s.ChangedAt;
      list.push_back(std::move(e));
    }
    j["statuses"] = std::move(list);
  }
  if (!c.Stale.empty()) j["stale_servers"] = strList(c.Stale);
  if (!c.CoreTooOld.empty()) j["core_too_old_servers"] = strList(c.CoreTooOld);
  if (!c.Unreachable.empty()) j["unreachable_servers"] = strList(c.Unreachable);
  return j;
}

// Everything is read into a local value and moved to *out as the last step, so after an error the
// caller's object is as it was. The field errors collect in f and are checked once at the end.
Error FromJSON(const Json& j, MembersCache* out) {
  MembersCache c;
  JSONFields f(j, "fleetMembersCache");
  f.Int("collected_at", &c.CollectedAt);
  f.List("statuses", [&c](const Json& e) -> Error {
    CachedStatus s;
    JSONFields g(e, "cachedStatus");
    g.Str("member", &s.Member);
    g.Str("source", &s.Source);
    g.Str("device", &s.Device);
    g.Object("status", [&s](const Json& v) { return fleet::FromJSON(v, &s.Status); });
    g.Int("changed_at", &s.ChangedAt);
    // An entry is appended only after its own fields were read without error; otherwise the error
    // goes back through List and no half-read status joins the list.
    if (g.Err()) return g.Err();
    c.Statuses.push_back(std::move(s));
    return {};
  });
  f.StrList("stale_servers", &c.Stale);
  f.StrList("core_too_old_servers", &c.CoreTooOld);
  f.StrList("unreachable_servers", &c.Unreachable);
  if (f.Err()) return f.Err();
  *out = std::move(c);
  return {};
}

std::string CachePath(const std::string& configPath) {
  return join(fleetfile::Dir(configPath), "members-view.json");
}

// A file that cannot be read, is no JSON or has the wrong shape gives nullopt, with no way for the
// caller to tell these apart. The limit handed to the read is 64 << 20 = 67108864 bytes.
std::optional<MembersCache> LoadCache(const std::string& configPath) {
  auto text = base::ReadFileAtMost(CachePath(configPath), 64 << 20);
  if (!text.ok()) return std::nullopt;
  auto j = base::ParseJson(*text);
  if (!j.ok()) return std::nullopt;
  MembersCache c;
  // FromJSON returns an error that tests true on failure, so the left side means "did not parse".
  // A collection time of 0 counts as no cache, even when the rest was read well.
  if (FromJSON(*j, &c) || c.CollectedAt == 0) return std::nullopt;
  return c;
}

// ---- reports/<id>.json ----

Json ToJSON(const StoredReport& r) {
  Json j = Json::object();
  j["member"] = r.Member;
  j["source"] = r.Source;
  j["received_at"] = r.ReceivedAt;
  j["read"] = r.Read;
  auto d = fleet::ToJSON(r.Report);
  j["report"] = d.ok() ? *d : Json::object();
  return j;
}

// As with the cache, *out is replaced only after all the fields were read, so a failed read leaves
// it unchanged.
Error FromJSON(const Json& j, StoredReport* out) {
  StoredReport r;
  JSONFields f(j, "storedReport");
  f.Str("member", &r.Member);
  f.Str("source", &r.Source);
  f.Int("received_at", &r.ReceivedAt);
  f.Bool("read", &r.Read);
  f.Object("report", [&r](const Json& v) { return fleet::FromJSON(v, &r.Report); });
  if (f.Err()) return f.Err();
  *out = std::move(r);
  return {};
}

// ---- report-deletes.json ----

Json ToJSON(const ReportDeletes& d) {
  Json j = Json::object();
  Json del = Json::object();
  for (const auto& [id, t] : d.Deleted) {
    Json e = Json::object();
    e["at"] = t.At;
    if (!t.Pending.empty()) e["pending"] = strList(t.Pending);
    del[id] = std::move(e);
  }
  // "deleted" is written even when it is an empty object, while "evicted_reports" appears only
  // with at least one entry. The older "evicted" key is read below but not written, so loading and
  // saving a file moves its entries to the newer form.
  j["deleted"] = std::move(del);
  if (!d.EvictedReports.empty()) {
    Json ev = Json::object();
    for (const auto& [id, e] : d.EvictedReports) {
      Json x = Json::object();
      x["at"] = e.At;
      if (!e.Source.empty()) x["source"] = e.Source;
      if (e.Misses != 0) x["misses"] = e.Misses;
      ev[id] = std::move(x);
    }
    j["evicted_reports"] = std::move(ev);
  }
  return j;
}

Error FromJSON(const Json& j, ReportDeletes* out) {
  if (Error e = fleet::ExpectObject(j, "reportDeletes")) return e;
  ReportDeletes d;
  // Reads one id-to-value object: a missing or null key counts as empty, anything else must be an
  // object, and the first error from take ends the walk. Since take runs inside this call, it may
  // safely fill d by reference.
  auto objects = [&j](const char* key,
                      const std::function<Error(const std::string&, const Json&)>& take) -> Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (Error e = fleet::ExpectObject(*it, std::string("reportDeletes.") + key)) return e;
    for (auto e = it->begin(); e != it->end(); ++e)
      if (Error err = take(e.key(), e.value())) return err;
    return {};
  };
  if (Error e = objects("deleted", [&d](const std::string& id, const Json& v) -> Error {
        Tombstone t;
        JSONFields f(v, "reportTombstone");
        f.Int("at", &t.At);
        f.StrList("pending", &t.Pending);
        if (f.Err()) return f.Err();
        d.Deleted[id] = std::move(t);
        return {};
      }))
    return e;
  // This form has to be read before the older one, because the older one adds an id only when it
  // is not there yet.
  if (Error e = objects("evicted_reports", [&d](const std::string& id, const Json& v) -> Error {
        EvictedReport x;
        JSONFields f(v, "evictedReport");
        f.Int("at", &x.At);
        f.Str("source", &x.Source);
        f.Int("misses", &x.Misses);
        if (f.Err()) return f.Err();
        d.EvictedReports[id] = std::move(x);
        return {};
      }))
    return e;
  // The older form: id to the time of the eviction, nothing else known.
  if (Error e = objects("evicted", [&d](const std::string& id, const Json& v) -> Error {
        // The type is checked before get, so a value such as 1.5 or a string fails the whole read
        // with an error naming the id.
        if (!v.is_number_integer())
          return base::Errorf("json: cannot unmarshal into reportDeletes.evicted[%q]", id);
        // try_emplace leaves an id that is already known alone. With {"a": {"at": 5, "misses": 2}}
        // in the newer form and {"a": 3} in the older, "a" keeps time 5 and 2 misses.
        d.EvictedReports.try_emplace(id, EvictedReport{v.get<int64_t>(), "", 0});
        return {};
      }))
    return e;
  *out = std::move(d);
  return {};
}

std::string ReportsDir(const std::string& configPath) {
  return join(fleetfile::Dir(configPath), "reports");
}
// The id goes into the path unchanged, so it has to be a plain file name already, such as the 32
// characters that ValidReportID accepts.
std::string ReportPath(const std::string& configPath, const std::string& id) {
  return join(ReportsDir(configPath), id + ".json");
}
std::string ReportDeletesPath(const std::string& configPath) {
  return join(fleetfile::Dir(configPath), "report-deletes.json");
}

}  // namespace qv::fleetcollect
