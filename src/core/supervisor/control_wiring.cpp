/*
 * Builds the options of the control server from the run's inputs, starts it and registers its undo
 * steps. Most status values are closures that ask the live tunnels, link swappers and callbacks at
 * the time of the request, so a report follows a server change without new wiring. Repairs and the
 * server share one lock. When the server calls the ready hook, the run gets its route reinstall
 * function and, unless capture is off, a periodic worker that follows the servers of the current
 * links. The overlay bypass source is separate: it is filled once at start and then refreshed by
 * its own worker.
 */
#include "core/supervisor/control_wiring_internal.h"

#include <unistd.h>

#include <cstdio>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/version.h"
#include "core/capture/step.h"
#include "core/control/control.h"
#include "core/livechange/livechange.h"
#include "core/overlaybypass/overlaybypass.h"
#include "core/rundns/resolver.h"
#include "core/stats/stats.h"
#include "core/supervisor/brain_internal.h"
#include "core/supervisor/ledger.h"
#include "core/supervisor/run.h"
#include "core/supervisor/transport_internal.h"
#include "core/supervisor/workers_internal.h"
#include "core/winplat/winplat.h"
#include "outbound/netconn/run_sync.h"
#include "platform/paths/paths.h"

namespace qv::supervisor {

namespace {

constexpr auto kRefollowEvery = std::chrono::seconds(30);
// The public resolver the overlay relay names are asked of, by address so that asking
// needs no name of its own.
constexpr const char* kRelayDoH = "https://1.1.1.1/dns-query";

// Copies field by field, because the supervisor's warning and the one in the status report are
// separate types.
status::Warning toStatusWarning(const Warning& w) {
  status::Warning s;
  s.Name = w.Name;
  s.Severity = w.Severity;
  s.Detail = w.Detail;
  s.Hint = w.Hint;
  s.Workers = w.Workers;
  return s;
}

// What the current links are, for the refollow: the main one, then the UDP one when set.
std::vector<std::string> currentLinks(const runControlInputs& in) {
  // With one transport the result holds one link; with a UDP link set it holds two, the main one
  // first.
  auto [main, udp] = runningTransportLinks(in);
  std::vector<std::string> links{main};
  if (!udp.empty()) links.push_back(udp);
  return links;
}

}  // namespace

std::shared_ptr<overlaybypass::TailscaleBypassSource> startRunOverlayBypass(
    const base::Context& runCtx, const std::vector<overlay::Tenant>& tenants, workerRegistry& workers) {
  // Called twice below, so the first fetch and the worker each have a resolver of their own.
  auto relayResolver = [] {
    auto doh = rundns::NewResolver(kRelayDoH, winplat::DirectDialer());
    return overlaybypass::NewOverlayRelayResolver(
        [doh](const base::Context& ctx, const std::string& host) -> base::Result<std::vector<base::IPAddr>> {
          // The lookup is asynchronous while the caller expects a result, so a local loop runs it
          // to its end on the calling thread.
          boost::asio::io_context io;
          return netconn::RunSync(io, doh->ResolveAll(ctx, host));
        });
  };
  // The first bypass is computed on the caller's thread before the worker starts, so the returned
  // source already holds it.
  auto source = std::make_shared<overlaybypass::TailscaleBypassSource>(
      overlaybypass::InitialOverlayBypass(runCtx, {}, tenants, relayResolver()));
  // The worker's closure shares ownership of the source, which therefore lives as long as the
  // worker or the caller needs it.
  workers.start(runCtx, "tailscale-bypass", [source, resolve = relayResolver()](const base::Context& c) {
    source->Run(c, [resolve](const base::Context& fc) {
      return overlaybypass::OverlayAwareBypassFetch(fc, {}, resolve);
    });
  });
  return source;
}

std::string runPidFilePath() {
  return platform::MapWindowsPath("C:\\ProgramData\\qv\\qv.pid");
}

// A swapper knows the link in use after a live change, so it goes before the configuration, which
// still names the starting one. The main link also falls back to the configuration when the
// swapper has no link yet. The UDP link stays empty unless there is a UDP swapper or a UDP tunnel
// of its own.
std::pair<std::string, std::string> runningTransportLinks(const runControlInputs& in) {
  std::string main = in.mainSwap ? in.mainSwap->CurrentLink() : "";
  if (main.empty() && in.cfg) main = in.cfg->Server;
  std::string udp;
  if (in.udpSwap) {
    udp = in.udpSwap->CurrentLink();
  } else if (in.udp && in.cfg) {
    udp = in.cfg->UDP.Transport;
  }
  return {main, udp};
}

// The returned closure copies the inputs, which keeps the tunnels and swappers alive through their
// shared pointers. cfg and opts are copied as plain pointers, so what they point to must outlive
// the closure.
std::function<status::RuntimeState()> runStateReporter(const runControlInputs& in) {
  // The host of the configured server is worked out once, as the answer for when the current link
  // yields no host.
  std::string configured;
  if (in.cfg)
    if (auto h = serverHostFromLink(in.cfg->Server); h.ok()) configured = *h;
  return [in, configured] {
    status::RuntimeState s;
    s.Version = base::kVersion;
    s.PID = static_cast<int>(::getpid());
    s.TunName = in.tunName;
    s.SocksAddr = in.main ? in.main->SocksAddr() : "";
    auto [main, udp] = runningTransportLinks(in);
    auto host = serverHostFromLink(main);
    s.ServerHost = host.ok() && !host->empty() ? *host : configured;
    // The digest covers both links, so a change of the UDP link alone is also passed into it.
    // Without a main link the field keeps its default.
    if (!main.empty()) s.TransportDigest = config::TransportDigest(main, udp);
    // Answered to the commands, the Guardian and agents: the config by its Windows path (a
    // reader that opens it maps it back).
    s.ConfigPath = in.opts ? platform::WindowsPathOf(in.opts->ConfigPath) : "";
    if (in.serverBypass) s.ServerBypass = in.serverBypass();
    bool mainHealthy = in.main && in.main->Healthy();
    s.TunnelHealthy = mainHealthy;
    s.DNSListening = in.dnsListening && in.dnsListening();
    s.RoutesInstalled = in.routesInstalled && in.routesInstalled();
    s.UDPRequired = in.cfg && in.cfg->UDP.Mode == "proxy";
    // UDP counts as ready when either tunnel is healthy: in mode "proxy" with the main tunnel down
    // and the UDP one up this is true. In another mode it is false even if both are up.
    s.UDPReady = s.UDPRequired && (mainHealthy || (in.udp && in.udp->Healthy()));
    if (in.cfg) {
      s.FakeipCIDR = in.cfg->DNS.FakeipCIDR;
      s.DNSUpstream = in.cfg->DNS.China;
    }
    return s;
  };
}

base::Error startRunControl(const base::Context& runCtx, TeardownLedger& ledger, workerRegistry& workers,
                            const runControlInputs& in, runControlReadiness& ready) {
  // in.cfg must be set here, unlike in the reporter, which accepts a null one.
  const config::Config& cfg = *in.cfg;
  control::Options o;
  o.Counters = in.counters;
  auto main = in.main;
  o.TunnelStats = [main] { return main ? main->Stats() : tunnel::Stats{}; };
  o.SocksAddr = [main] { return main ? main->SocksAddr() : std::string(); };
  if (auto h = serverHostFromLink(cfg.Server); h.ok()) o.Server = *h;
  o.Mode = modeText(cfg, in.global);
  o.UDPMode = cfg.UDP.Mode;
  std::vector<std::string> all;
  // The list of labels is filled from two transports up; with a single one it stays empty and the
  // report has just the current label.
  if (cfg.Transports.size() > 1)
    for (const auto& t : cfg.Transports) all.push_back(transportLabel(t));
  o.TransportInfo = [in, all] {
    auto [m, u] = runningTransportLinks(in);
    return control::TransportLabels{m.empty() ? "" : transportLabel(m), all,
                                    u.empty() ? "" : transportLabel(u)};
  };
  o.Runtime = runStateReporter(in);
  o.UserBypass = cfg.Bypass;
  o.RefreshBypass = in.refreshBypass;
  o.Reload = in.reload;
  // One mutex goes to the server and to the repairs, so that they exclude each other. A fresh one
  // is made when the run shares none.
  auto lock = in.controlLock ? in.controlLock : std::make_shared<std::mutex>();
  o.Lock = lock;
  // The live mutator, once the run has one, re-captures and rebuilds for the repairs too.
  upkeep::RepairDeps repairs{lock, in.changeUnsettled, in.refreshBypass, in.recapture, in.reconnect};
  if (auto m = in.mutator) {
    repairs.Recapture = [m](const base::Context& c) { return m->Rehijack(c); };
    repairs.Reconnect = [m](const base::Context& c) { return m->Reconnect(c); };
  }
  o.Repair = upkeep::NewRepairs(std::move(repairs));
  // The guard's first refresh fixes which overlays count as there from the start.
  auto serverBypass = in.serverBypass;
  // The bypass list is asked for on each call, so the guard sees refreshed server prefixes, while
  // the user's prefixes are fixed at this point.
  auto guard = upkeep::StartNetworkGuard(
      runCtx,
      [serverBypass, user = cfg.Bypass] {
        return upkeep::RoutedAroundOf(serverBypass ? serverBypass() : std::vector<std::string>{}, user);
      },
      {.Start = [&workers, runCtx](std::function<void(const base::Context&)> loop) {
        workers.start(runCtx, "network-guard", std::move(loop));
      }});
  o.NetworkWarnings = [guard] { return guard->Warnings(); };
  o.Shutdown = in.shutdown;
  o.Explain = in.explain;
  o.Engine = in.engine;
  o.Mutator = in.mutator;
  o.BlobVia = in.blobVia;
  o.ProbeDialer = winplat::DirectDialer();  // outside the tunnel, like the data plane's direct connections
  o.OwnerUID = static_cast<uint32_t>(cfg.OwnerUID);
  o.ConfigWarnings = control::RiskyRuleWarnings(&cfg);
  // An empty function is replaced by one that answers "no snapshot", so the server can call it
  // without a check.
  o.RuleHistory =
      in.ruleHistory ? in.ruleHistory : [] { return std::optional<status::RuleHistorySnapshot>(); };
  o.AppTraffic = in.appTraffic;
  o.StoppedWorkers = [&workers]() -> std::optional<status::Warning> {
    auto w = stoppedWorkersWarning(workers.stopped());
    if (!w) return std::nullopt;
    return toStatusWarning(*w);
  };
  const bool noHijack = in.opts && in.opts->NoHijack;
  // ready, workers, ledger and runCtx are held by reference, so they must outlive the server that
  // keeps this hook. The inputs are copied.
  o.OnControlReady = [&, in, noHijack](const control::Hooks& hooks) {
    // Set before the capture check, so the run gets the function even when no routes are captured.
    ready.reinstallRoutes = hooks.ReinstallRoutesIfNotReady;
    if (noHijack) return;
    // The worker has a context of its own under runCtx, which lets the ledger stop it at its place
    // in the teardown, whether or not the run context is already cancelled.
    auto [tickCtx, stopTicker] = base::WithCancel(runCtx);
    ledger.Push("stop server-bypass refollow", [stopTicker] { stopTicker({}); });
    workers.start(tickCtx, "server-bypass-refollow", [in, hooks](const base::Context& c) {
      // The links are read again at each refollow, so after a server change the new server is the
      // one followed.
      upkeep::WatchServerBypass([main = in.main] { return main && main->Healthy(); },
                                [&c, in, hooks] { return hooks.RefollowServerBypass(c, currentLinks(in)); },
                                capture::PeriodicTicker(c, kRefollowEvery));
    });
  };

  auto server = control::Server::Serve(runCtx, std::move(o));
  if (!server.ok()) return base::Errorf("the control socket did not start: %w", server.error());
  // The undo step shares ownership, so the server exists until the ledger has closed it.
  std::shared_ptr<control::Server> srv(std::move(*server));
  const std::string sock = srv->SocketPath();
  // The ledger unwinds in reverse: the pid file goes first, then the socket's name, and the server
  // is closed after both.
  ledger.Push("close control plane", [srv] { srv->Close(); });
  ledger.Push("remove control socket", [sock] { ::unlink(sock.c_str()); });
  const std::string pidFile = runPidFilePath();
  // The removal is registered when the write succeeded. A failed write does not fail the start,
  // since the control server is already up.
  if (!base::WriteFileAtomic(pidFile, std::to_string(::getpid()), 0644))
    ledger.Push("remove pid file", [pidFile] { ::unlink(pidFile.c_str()); });
  return {};
}

}  // namespace qv::supervisor
