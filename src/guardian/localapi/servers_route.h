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
#include "guardian/serverswitch/serverswitch.h"

namespace qv::localapi {

// The five values of the Core's status report that the list uses.
struct CoreLiveStatus {
  std::string server;  // the server host
  std::string transport_digest;
  std::string udp_mode;
  int64_t peak_bps = 0;
  base::Time peak_at = base::ZeroTime();
};

// The Core's answer to a probe of one host and port.
struct CoreProbe {
  bool reachable = false;
  int64_t rtt_ms = 0;
  std::string error, error_code;
};

struct ServersRoute {
  std::string config_path;
  std::string settings_path;    // settings.json (servers_auto_switch)
  std::string throughput_path;  // throughput-history.json
  uint32_t owner_uid = 0;
  // The Core's live status; nothing when it does not answer.
  std::function<std::optional<CoreLiveStatus>()> live_status;
  serverswitch::SwitchFunc live_switch;
  std::function<base::Result<CoreProbe>(const std::string& host, int port)> probe;
  std::function<void()> fleet_issue_soon;
  std::mutex* config_edit = nullptr;  // shared with every other edit of config.yaml and settings.json
  serverswitch::SwitchLock* switch_lock = nullptr;
  std::function<base::Time()> now;
  // Tests: runs once a change has been saved, before the answer is read back.
  std::function<void()> on_saved;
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
