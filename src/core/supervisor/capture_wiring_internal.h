#pragma once
// How a Core run keeps its servers reachable past the capture: the server bypass store
// with its refresher, wired from the configuration the run started with.
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "core/bypass/bypass.h"
#include "core/capture/step.h"
#include "core/rundns/resolver.h"
#include "core/rundns/rundns.h"
#include "core/supervisor/options.h"
#include "model/config/config.h"

namespace qv::supervisor {

// The start-up resolution of the server bypass (the system's resolver; a literal address
// as it is), in the form the DNS assembly keeps. Fails when a server in use does not resolve.
base::Result<rundns::HostAddrs> resolveRunServerBypass(const config::Config& cfg);

// The store holds every transport server's addresses from the DNS assembly's server table
// as host prefixes; the refresher re-reads opts.ConfigPath, asks the run's resolver
// (dns.china through the direct dialer) and hands the merged static answers to the
// responder. extraCIDRs (the overlay relay bypass of the moment) joins the store's list.
bypass::WiredBypass wireRunBypass(const config::Config& cfg, const Options& opts, const rundns::RunDNS& dns,
                                  std::shared_ptr<rundns::RunResolver> resolver,
                                  bypass::ExtraCIDRsFunc extraCIDRs = {});

class TeardownLedger;
class workerRegistry;

// What the capture step of a run is given beyond the configuration and the options.
struct runCaptureWiring {
  bool global = false;
  bool customChinaList = false;
  capture::TUNHandle tun;
  std::vector<std::string> serverBypass;  // the bypass store's list after its wiring
  std::function<bool()> routesReady;
  std::function<void(bool)> setRoutesReady;
  capture::ReinstallFunc reinstall;  // the control server's routes-ready reinstall
};

// The capture (unless --no-hijack): its undo steps go into the ledger, its repair worker
// into the registry. A failure is "installing the routes: %w", tagged hijack_failed.
base::Error installRunCaptureStep(const base::Context& runCtx, const config::Config& cfg, const Options& opts,
                                  const runCaptureWiring& in, TeardownLedger& ledger,
                                  workerRegistry& workers);

}  // namespace qv::supervisor
