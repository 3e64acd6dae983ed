#pragma once
// The history file's reader, merge and writer under RecordThroughputOnce, for the package and its tests.
#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"
#include "base/timefmt.h"
#include "guardian/throughput/throughput.h"

namespace qv::throughput {

// A missing file is an empty history; another schema version fails with
// "throughput history schema %d (want %d)".
base::Result<State> loadThroughputState(const std::string& path);
// Whether the observation changed the history: an older or identical one does not; a newer
// one replaces the entry even with a lower peak.
bool mergeThroughput(State& s, const std::string& server, int64_t peakBPS, base::Time observedAt);
void evictOldestThroughput(std::map<std::string, Entry>& servers);
// Loads, merges and writes (mode 0600). An unreadable history is replaced; its read error is
// still given back so that the caller can log it.
base::Error recordThroughput(const std::string& path, const std::string& server, int64_t peakBPS,
                             base::Time observedAt);

}  // namespace qv::throughput
