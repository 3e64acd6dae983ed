#pragma once
// How a Core run builds its transports: one builder through which every transport is made
// (links to sing-box or brook children, their programs put in place, the probe policy
// applied), and the health wait with the child's recent stderr.
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "core/supervisor/options.h"
#include "core/supervisor/probe.h"
#include "model/config/config.h"
#include "outbound/tunnel/tunnel.h"

namespace qv::supervisor {

// One per run; every build runs under its mutex.
class RunTunnelBuilder {
 public:
  RunTunnelBuilder(config::Config cfg, Options opts, ProbeSettings probe);
  base::Result<std::shared_ptr<tunnel::Tunnel>> operator()(const std::string& link, const std::string& slot,
                                                           bool wantPrivate);

 private:
  base::Result<std::shared_ptr<tunnel::Tunnel>> build(const std::string& link, const std::string& slot,
                                                      bool wantPrivate);
  const config::Config cfg_;
  const Options opts_;
  const ProbeSettings probe_;
  std::mutex mu_;  // serialises builds
};

// Reads settings.json for the probe policy once.
std::shared_ptr<RunTunnelBuilder> NewRunTunnelBuilder(const config::Config& cfg, const Options& opts);

// Success as soon as the tunnel is healthy; the context's own error when it ends; on
// timeout "the qv tunnel health check timed out after %s: restarts=%d" with the recent
// stderr, tagged as not established.
base::Error WaitTunnelHealthy(const base::Context& ctx, tunnel::Tunnel& t, base::Duration timeout);

}  // namespace qv::supervisor
