#include "core/supervisor/capture_wiring.h"

namespace qv::supervisor {

base::Result<bypass::wiredBypass> wireRunBypass(const config::Config& cfg, const Options& opts) {
  auto startup = bypass::resolveServerBypassWith(cfg, bypass::SystemLookup);
  if (!startup.ok()) return startup.error();
  bypass::Resolver system;
  system.ResolveAll = [](const base::Context&, const std::string& host) -> base::Result<std::vector<base::IPAddr>> {
    return bypass::SystemLookup(host);
  };
  return bypass::wireBypass(opts.ConfigPath, false, startup->servers, {}, system, {}, cfg.DNS.FakeipCIDR);
}

}  // namespace qv::supervisor
