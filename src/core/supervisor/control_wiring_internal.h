#pragma once
// How a Core run wires its control server: the runtime-state reporter the Guardian's
// health gate reads, the inputs of the status report, the control-ready hook, the
// control socket's undo steps and the pid file.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "core/control/control.h"
#include "core/status/status.h"
#include "core/supervisor/options.h"
#include "core/upkeep/upkeep.h"
#include "model/config/config.h"
#include "outbound/dialer/dialer.h"

namespace qv::stats {
class Counters;
}

namespace qv::livechange {
class LinkSwapper;
}

namespace qv::control {
class BlobViaRelay;
}

namespace qv::apptraffic {
class AppTraffic;
}

namespace qv::overlaybypass {
class TailscaleBypassSource;
}

namespace qv::supervisor {

class liveTunnel;
class TeardownLedger;
class workerRegistry;

// What the run hands to the control server. Functions left empty read as "not there yet":
// no bypass list, no DNS listener, routes not installed.
struct runControlInputs {
  const config::Config* cfg = nullptr;
  const Options* opts = nullptr;
  bool global = false;
  std::shared_ptr<liveTunnel> main{};
  std::shared_ptr<liveTunnel> udp{};  // only when UDP runs through a transport of its own
  std::shared_ptr<stats::Counters> counters{};
  std::string tunName{};  // the opened adapter's name
  std::shared_ptr<apptraffic::AppTraffic> appTraffic{};
  // The rule history's last write; empty: the report has none.
  std::function<std::optional<status::RuleHistorySnapshot>()> ruleHistory{};
  std::function<std::vector<std::string>()> serverBypass{};
  // Re-resolves the server bypass for the links in use (the server change asks it first).
  std::function<base::Result<bool>(const base::Context&, const std::vector<std::string>& links)>
      refreshBypass{};
  std::function<bool()> dnsListening{};
  std::function<bool()> routesInstalled{};
  std::function<void()> shutdown{};  // cancels the run context
  // The connection engine's explanation of a destination; empty: explain answers 501.
  std::function<dialer::Outcome(const route::Meta&)> explain{};
  // The confirmed-change engine, the control lock it shares with the control server, and
  // the live changes; an absent mutator answers the change routes with 501.
  std::shared_ptr<control::Engine> engine{};
  std::shared_ptr<std::mutex> controlLock{};
  std::shared_ptr<control::Mutator> mutator{};
  // The transport slots; the links in use are theirs once the run has them.
  std::shared_ptr<livechange::LinkSwapper> mainSwap{};
  std::shared_ptr<livechange::LinkSwapper> udpSwap{};  // only with a dedicated UDP transport
  // The blob-via relay; empty: /v0/blob-via answers 501.
  std::shared_ptr<control::BlobViaRelay> blobVia{};
  // Rebuilds the routing brain from the configuration file and stores it; empty: 501.
  std::function<base::Error()> reload{};
  // What the route repairs work with when there is no mutator: a re-capture of the routes
  // and the transport rebuild; and whether a confirmed change is armed or still reverting
  // (each may be absent).
  std::function<base::Result<control::Change>(const base::Context&)> recapture{};
  std::function<base::Error(const base::Context&)> reconnect{};
  std::function<bool()> changeUnsettled{};
};

// Filled by the control-ready hook, read later by the run.
struct runControlReadiness {
  std::function<base::Error(const base::Context&, std::function<bool()> ready)> reinstallRoutes;
  std::function<base::Error(const base::Context&)> refreshRouter;
};

// The Core's RuntimeState, computed afresh at each call.
std::function<status::RuntimeState()> runStateReporter(const runControlInputs& in);

// (main link, UDP link) the run is on now.
std::pair<std::string, std::string> runningTransportLinks(const runControlInputs& in);

// Serves the control API, registers "close control plane", "remove control socket" and,
// once qv.pid is written, "remove pid file". Fails with "the control socket did not start: %w".
base::Error startRunControl(const base::Context& runCtx, TeardownLedger& ledger, workerRegistry& workers,
                            const runControlInputs& in, runControlReadiness& ready);

// The overlay half of the bypass wiring: the relay bypass of the overlay networks present at
// start (the server bypass adds its prefixes to the ones routed outside the TUN), kept fresh
// by the worker "tailscale-bypass". Relay host names are asked of a public DNS-over-HTTPS
// resolver through the direct dialer.
std::shared_ptr<overlaybypass::TailscaleBypassSource> startRunOverlayBypass(
    const base::Context& runCtx, const std::vector<overlay::Tenant>& tenants, workerRegistry& workers);

// C:\ProgramData\qv\qv.pid on this machine.
std::string runPidFilePath();

}  // namespace qv::supervisor
