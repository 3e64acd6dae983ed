// The confirmed change over the Core's control socket.
#include "core/coreapi/coreapi.h"
#include "guardian/serverswitch/serverswitch.h"

namespace qv::serverswitch {

using base::Error;

// The control client bounds each request itself (75 s for the arm and the rollback, 3 s for
// the commit and a status report); the contexts given here are within those bounds.

Error ControlSocketSwitch::Arm(const base::Context&, const std::string& link, const std::string& udp) {
  return coreapi::SetServerControl(socket_path_, link, udp).Err;
}

base::Result<bool> ControlSocketSwitch::TunnelHealthy(const base::Context& ctx) {
  auto r = coreapi::FetchStatusReportContext(ctx, socket_path_);
  if (!r.ok()) return r.error();
  return r->TunnelHealthy;
}

Error ControlSocketSwitch::Commit(const base::Context&) {
  return coreapi::CommitControl(socket_path_).Err;
}

Error ControlSocketSwitch::Rollback(const base::Context&) {
  return coreapi::RollbackControl(socket_path_).Err;
}

}  // namespace qv::serverswitch
