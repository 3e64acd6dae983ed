#pragma once
// The throughput history throughput-history.json: for each server, the latest peak rate the
// Core reported while using it, so that the server list can show a last known speed. One
// writer (the Guardian's recorder, once per reconcile round); readers tolerate the file
// being replaced, since every write replaces it whole.
//
// {"schema_version":1,"servers":{"<name>":{"peak_bps":N,"observed_at":"<RFC 3339>"}}}
// At most 32 servers are kept: the ones observed longest ago go first (ties: the name that
// sorts first).
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace qv::throughput {

inline constexpr int kSchemaVersion = 1;
inline constexpr size_t kMaxServers = 32;

struct Entry {
  int64_t PeakBPS = 0;
  base::Time ObservedAt = base::ZeroTime();
};

struct State {
  int SchemaVersion = kSchemaVersion;
  std::map<std::string, Entry> Servers;
};

// One sample from the Core's status report for the one configured server it uses; every
// mismatch is a silent stop, only a failed write is logged.
void RecordThroughputOnce(const std::string& configPath, const std::string& historyPath,
                          const std::function<base::Result<std::string>(const base::Context&)>& report);

}  // namespace qv::throughput
