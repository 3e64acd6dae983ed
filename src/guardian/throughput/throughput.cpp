/*
 * Keeps a small history of the last observed peak rate per server. RecordThroughputOnce asks for a
 * runtime report, finds the one configured server it belongs to and passes the peak to
 * recordThroughput, which loads the history, merges the observation and writes the file back
 * atomically. Reports that are incomplete or cannot be tied to a single server are dropped without
 * a message; only a failed record is logged.
 */
#include "guardian/throughput/throughput.h"
#include "guardian/throughput/throughput_internal.h"

#include <algorithm>
#include <vector>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "base/url.h"
#include "core/setup/servers.h"
#include "guardian/fleetblob/fleet_blob.h"
#include "model/config/config.h"

namespace qv::throughput {

using base::Error;
using base::Errorf;

base::Result<State> loadThroughputState(const std::string& path) {
  auto data = base::ReadFileAtMost(path, base::kMaxStateFileBytes);
  if (!data.ok()) {
    // A missing file is an empty history, not an error, so the first observation can create it.
    if (base::Is(data.error(), base::ErrNotExist)) return State{};
    return data.error();
  }
  auto j = base::ParseJson(*data);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return base::New("throughput history: not a JSON object");
  State s;
  // A missing or non-integer version counts as 0 and goes through the same comparison as a real
  // one.
  int64_t v = j->contains("schema_version") && (*j)["schema_version"].is_number_integer()
                  ? (*j)["schema_version"].get<int64_t>()
                  : 0;
  if (v != kSchemaVersion) return Errorf("throughput history schema %d (want %d)", v, kSchemaVersion);
  s.SchemaVersion = kSchemaVersion;
  auto servers = j->find("servers");
  if (servers == j->end() || servers->is_null()) return s;
  if (!servers->is_object()) return base::New("throughput history: servers is not an object");
  for (auto it = servers->begin(); it != servers->end(); ++it) {
    const auto& e = it.value();
    if (!e.is_object()) return Errorf("throughput history: server %q is not an object", it.key());
    Entry en;
    // A peak of the wrong type leaves the entry's default, whereas a time string that does not
    // parse, below, fails the whole load.
    if (e.contains("peak_bps") && e["peak_bps"].is_number_integer())
      en.PeakBPS = e["peak_bps"].get<int64_t>();
    if (e.contains("observed_at") && e["observed_at"].is_string()) {
      auto t = base::ParseRFC3339(e["observed_at"].get<std::string>());
      if (!t.ok()) return Errorf("throughput history: server %q: %w", it.key(), t.error());
      en.ObservedAt = *t;
    }
    s.Servers[it.key()] = en;
  }
  return s;
}

void evictOldestThroughput(std::map<std::string, Entry>& servers) {
  // Also protects the subtraction below, which is unsigned and would wrap with fewer than
  // kMaxServers entries.
  if (servers.size() <= kMaxServers) return;
  std::vector<std::pair<base::Time, std::string>> order;
  for (const auto& [name, e] : servers) order.emplace_back(e.ObservedAt, name);
  // Pairs sort by time and then by name, so among equally old entries the alphabetically first
  // goes first. With two servers over the limit, order[0] and order[1] are erased.
  std::sort(order.begin(), order.end());
  size_t drop = servers.size() - kMaxServers;
  for (size_t i = 0; i < drop; ++i) servers.erase(order[i].second);
}

// Keeps the latest observation, not the highest. With 900 stored at 10:00, a 500 from 10:05
// replaces it, a 1000 from 09:55 is refused and a 700 from 10:00 replaces it. False means that the
// state is unchanged and needs no write.
bool mergeThroughput(State& s, const std::string& server, int64_t peakBPS, base::Time observedAt) {
  std::string name(base::TrimSpace(server));
  if (name.empty() || peakBPS <= 0 || base::IsZero(observedAt)) return false;
  auto it = s.Servers.find(name);
  if (it != s.Servers.end()) {
    if (it->second.PeakBPS == peakBPS && it->second.ObservedAt == observedAt) return false;
    if (it->second.ObservedAt > observedAt) return false;
  }
  s.Servers[name] = Entry{peakBPS, observedAt};
  evictOldestThroughput(s.Servers);
  s.SchemaVersion = kSchemaVersion;
  return true;
}

// If the load fails, the merge starts from an empty state and a valid observation replaces the
// file with a new history. The load error is still returned after a successful write, so the
// caller can log it; a write error takes its place.
Error recordThroughput(const std::string& path, const std::string& server, int64_t peakBPS,
                       base::Time observedAt) {
  Error loadErr;
  State s;
  auto loaded = loadThroughputState(path);
  if (loaded.ok())
    s = *loaded;
  else
    loadErr = loaded.error();
  // Nothing new to store: the file is left untouched.
  if (!mergeThroughput(s, server, peakBPS, observedAt)) return loadErr;
  base::Json j = base::Json::object();
  j["schema_version"] = kSchemaVersion;
  base::Json servers = base::Json::object();
  for (const auto& [name, e] : s.Servers)
    servers[name] =
        base::Json{{"peak_bps", e.PeakBPS}, {"observed_at", base::FormatRFC3339Nano(e.ObservedAt)}};
  j["servers"] = std::move(servers);
  if (Error e = base::WriteFileAtomic(path, base::DumpHTMLSafe(j), 0600)) return e;
  return loadErr;
}

namespace {

// Returns "" for a link that does not parse; SameHost matches no empty host, so such a server is
// skipped.
std::string HostOfLink(const std::string& link) {
  auto u = base::ParseURL(link);
  if (!u.ok()) return "";
  return u->Hostname();
}

bool SameHost(std::string_view a, std::string_view b) {
  a = base::TrimSpace(a);
  b = base::TrimSpace(b);
  if (a.size() != b.size() || a.empty()) return false;
  // The cast matters because std::tolower is undefined for negative values, which a plain char
  // above 127 can be.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

void RecordThroughputOnce(const std::string& configPath, const std::string& historyPath,
                          const std::function<base::Result<std::string>(const base::Context&)>& report) {
  auto list = setup::ListServers(configPath);
  // Stops before report() is called, since without servers no result could be matched.
  if (!list.ok() || list->Servers.empty()) return;
  auto text = report(base::Context::Background());
  if (!text.ok()) return;
  auto j = base::ParseJson(*text);
  if (!j.ok() || !j->is_object()) return;
  // Fractions are cut off, so 0.5 becomes 0 and is dropped by the test for peak < 1.
  int64_t peak =
      j->contains("peak_bps") && (*j)["peak_bps"].is_number() ? (*j)["peak_bps"].get<int64_t>() : 0;
  std::string peakAt =
      j->contains("peak_at") && (*j)["peak_at"].is_string() ? (*j)["peak_at"].get<std::string>() : "";
  if (peak < 1 || peakAt.empty()) return;
  auto at = base::ParseRFC3339(peakAt);
  if (!at.ok()) return;
  std::string host =
      j->contains("server") && (*j)["server"].is_string() ? (*j)["server"].get<std::string>() : "";
  // Points into list->Servers, so list has to outlive it.
  const config::Server* match = nullptr;
  int matches = 0;
  for (const auto& s : list->Servers)
    if (SameHost(HostOfLink(s.Link), host)) {
      match = &s;
      ++matches;
    }
  // Two servers on one host make the report ambiguous, and crediting either could be wrong, so
  // neither is recorded.
  if (matches != 1 || match->Name.empty()) return;
  std::string digest = j->contains("transport_digest") && (*j)["transport_digest"].is_string()
                           ? (*j)["transport_digest"].get<std::string>()
                           : "";
  // The host alone decides when the report has no digest. With one, the server that the transport
  // digest identifies must also have the matched name.
  if (!digest.empty()) {
    std::string udpMode =
        j->contains("udp_mode") && (*j)["udp_mode"].is_string() ? (*j)["udp_mode"].get<std::string>() : "";
    coreapi::RuntimeState rt;
    rt.TransportDigest = digest;
    auto running = fleetblob::RunningServerForTransport(list->Servers, udpMode, rt);
    if (!running || list->Servers[*running].Name != match->Name) return;
  }
  // The function returns nothing, so the log is the only place where this error shows.
  if (Error e = recordThroughput(historyPath, match->Name, peak, *at))
    base::Logf("guardian_throughput_record_failed server=%q err=%v", match->Name, e);
}

}  // namespace qv::throughput
