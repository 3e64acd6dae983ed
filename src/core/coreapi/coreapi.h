#pragma once
// Client of the Core's control API on qv.sock: HTTP/1.1 with JSON bodies over the Unix
// socket, host name "local". Only what the Guardian needs so far: the runtime state and
// the shutdown request.
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qv::coreapi {

// GET /v0/runtime.
struct RuntimeState {
  std::string version;
  int pid = 0;
  std::string tun_name;
  std::string socks_addr;
  std::string server_host;
  std::string transport_digest;
  std::vector<std::string> server_bypass;
  bool tunnel_healthy = false;
  bool dns_listening = false;
  std::string dns_upstream;
  bool routes_installed = false;
  bool udp_required = false;
  bool udp_ready = false;
};

// 1 s to connect, 3 s for the whole exchange. A status other than 200 fails with
// "the control plane /v0/runtime returned %d".
base::Result<RuntimeState> FetchRuntimeState(const std::string& socketPath);
// The same, also bounded by ctx.
base::Result<RuntimeState> FetchRuntimeStateContext(const base::Context& ctx, const std::string& socketPath);

// GET /v0/status as the JSON text the Core answers (the counters' report, checked to be
// JSON), for callers that pass it on whole: 1 s to connect, 3 s in all. A status other than
// 200 fails with "the control plane /v0/status returned %d".
base::Result<std::string> FetchStatusReportJSON(const base::Context& ctx, const std::string& socketPath);

// POST /v0/shutdown {"expected_pid": pid}. Status 200 means the Core accepted and will
// end on its own; the caller watches the process. An id of 0 or less sends nothing.
base::Error ShutdownControl(const base::Context& ctx, const std::string& socketPath, int expectedPID);

// C:\ProgramData\qv\qv.sock on this machine.
std::string DefaultSocketPath();

}  // namespace qv::coreapi
