#pragma once
// /v1/servers: the server list of config.yaml with what the running Core reports (the server
// it really runs, its peak throughput), remembered peaks, the automatic switch setting and
// fleet marks; and the changes of that list, each under the server-switch lock, which is only
// ever tried: a second caller is refused at once with 409 servers_switch_busy.
//
// No answer and no log line of this route carries a link (links hold credentials): only the
// host, the port and the UDP host read from them.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "guardian/guardianapi/types.h"
#include "guardian/localapi/http.h"
#include "guardian/localapi/localapi.h"
#include "guardian/serverswitch/serverswitch.h"

namespace qv::localapi {

// The five values of the Core's status report that the list uses.
struct CoreLiveStatus {
  std::string Server;  // the server host
  std::string TransportDigest;
  std::string UDPMode;
  int64_t PeakBPS = 0;
  base::Time PeakAt = base::ZeroTime();
};

// The Core's answer to a probe of one host and port.
struct CoreProbe {
  bool Reachable = false;
  int64_t RTTMS = 0;
  std::string Error, ErrorCode;
};

struct ServersRoute {
  std::string ConfigPath;
  std::string SettingsPath;    // settings.json (servers_auto_switch)
  std::string ThroughputPath;  // throughput-history.json
  uint32_t OwnerUID = 0;
  // The Core's live status; nothing when it does not answer.
  std::function<std::optional<CoreLiveStatus>()> LiveStatus;
  serverswitch::SwitchFunc LiveSwitch;
  std::function<base::Result<CoreProbe>(const std::string& host, int port)> Probe;
  std::function<void()> FleetIssueSoon;
  std::mutex* ConfigEdit = nullptr;  // shared with every other edit of config.yaml and settings.json
  serverswitch::SwitchLock* SwitchLock = nullptr;
  std::function<base::Time()> Now;
  // Hears of address moves, switches and renames; may be null.
  TunnelWatch* Watch = nullptr;
  // Tests: runs once a change has been saved, before the answer is read back.
  std::function<void()> OnSaved;
};

Response ServeServers(Request& r, const ServersRoute& route);

// The list as it stands; an error only when config.yaml's server list cannot be read.
base::Result<guardianapi::ServerListResponse> ServersSnapshot(const ServersRoute& route);

// GET /v0/status of the Core's control socket (1 s to connect, 3 s in all), reduced to the
// values the list uses.
std::optional<CoreLiveStatus> FetchCoreLiveStatus(const std::string& socket_path);
// POST /v0/probe {host, port} on the Core's control socket, 12 s in all.
base::Result<CoreProbe> ProbeThroughCore(const std::string& socket_path, const std::string& host, int port);

}  // namespace qv::localapi
