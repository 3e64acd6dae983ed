#pragma once
// The read-only routes that give the owner what only the Guardian can read: /v1/doctor (the
// judged doctor report of the Guardian's facts), /v1/logs (the tails of the Guardian's and
// the Core's log files), /v1/explain (the Core's explanation of one target) and /v1/apps,
// /v1/apps/sockets (the per-application views). Each admits only the owner or root, and
// checks the caller before anything else.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "guardian/appstats/appstats.h"
#include "guardian/localapi/http.h"
#include "guardian/localapi/localapi.h"

namespace qv::localapi {

// The last n lines of a file, read backwards in 64 KiB blocks, so that a large file costs
// only about its tail. Trailing line feeds are dropped; a carriage return stays with its
// line; n of 0 or less gives none without opening the file.
base::Result<std::vector<std::string>> TailLines(const std::string& path, int n);

// qv-guard.err.log ("guardian-errors") and qv.log ("core") of the data directory.
std::vector<LogSource> GuardianLogSources();
// "guardian", "guardian-errors" or "core" for the three known log files, else the base name.
std::string LogSourceName(const std::string& path);

struct DiagRoutes {
  uint32_t OwnerUID = 0;
  std::string ConfigPath;
  DoctorFactsFunc DoctorFacts;
  std::function<guardianapi::Status()> Status;  // the observable status
  std::optional<std::vector<LogSource>> LogSources;
  std::string CoreSocket;  // empty: explain and apps are off
  appstats::SeenApps* Seen = nullptr;
  appstats::FanoutSource* Fanout = nullptr;
};

Response ServeDoctor(Request& r, const DiagRoutes& d);
Response ServeLogs(Request& r, const DiagRoutes& d);
Response ServeExplain(Request& r, const DiagRoutes& d);
Response ServeApps(Request& r, const DiagRoutes& d);
Response ServeAppSockets(Request& r, const DiagRoutes& d);

}  // namespace qv::localapi
