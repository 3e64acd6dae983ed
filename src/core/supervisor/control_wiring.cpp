#include "core/supervisor/control_wiring.h"

#include <unistd.h>

#include <cstdio>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/log.h"
#include "core/control/control.h"
#include "core/livechange/livechange.h"
#include "core/overlaybypass/overlaybypass.h"
#include "core/stats/stats.h"
#include "core/supervisor/dialer_deps.h"
#include "core/supervisor/ledger.h"
#include "core/supervisor/run.h"
#include "core/supervisor/transport.h"
#include "core/supervisor/workers.h"
#include "core/winplat/winplat.h"
#include "platform/paths/paths.h"

namespace qv::supervisor {

namespace {

constexpr auto kRefollowEvery = std::chrono::seconds(30);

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
  auto [main, udp] = runningTransportLinks(in);
  std::vector<std::string> links{main};
  if (!udp.empty()) links.push_back(udp);
  return links;
}

}  // namespace

std::shared_ptr<overlaybypass::tailscaleBypassSource> startRunOverlayBypass(const base::Context& runCtx,
                                                                            workerRegistry& workers) {
  // Relay names are resolved by the DNS assembly's resolver once it exists; until then each
  // overlay contributes its published fallback addresses.
  auto tenants = overlaybypass::detectOverlayTenants();
  auto source = std::make_shared<overlaybypass::tailscaleBypassSource>(
      overlaybypass::initialOverlayBypass(runCtx, {}, tenants, {}));
  workers.start(runCtx, "tailscale-bypass", [source](const base::Context& c) {
    source->Run(c,
                [](const base::Context& fc) { return overlaybypass::overlayAwareBypassFetch(fc, {}, {}); });
  });
  return source;
}

std::string runPidFilePath() {
  return platform::MapWindowsPath("C:\\ProgramData\\qv\\qv.pid");
}

std::pair<std::string, std::string> runningTransportLinks(const runControlInputs& in) {
  std::string main = in.mainSwap ? in.mainSwap->currentLink() : "";
  if (main.empty() && in.cfg) main = in.cfg->Server;
  std::string udp;
  if (in.udpSwap) {
    udp = in.udpSwap->currentLink();
  } else if (in.udp && in.cfg) {
    udp = in.cfg->UDP.Transport;
  }
  return {main, udp};
}

std::function<status::RuntimeState()> runStateReporter(const runControlInputs& in) {
  std::string configured;
  if (in.cfg)
    if (auto h = serverHostFromLink(in.cfg->Server); h.ok()) configured = *h;
  return [in, configured] {
    status::RuntimeState s;
    s.version = control::kVersion;
    s.pid = static_cast<int>(::getpid());
    s.tun_name = in.tunName;
    s.socks_addr = in.main ? in.main->SocksAddr() : "";
    auto [main, udp] = runningTransportLinks(in);
    auto host = serverHostFromLink(main);
    s.server_host = host.ok() && !host->empty() ? *host : configured;
    if (!main.empty()) s.transport_digest = config::TransportDigest(main, udp);
    s.config_path = in.opts ? in.opts->ConfigPath : "";
    if (in.serverBypass) s.server_bypass = in.serverBypass();
    bool mainHealthy = in.main && in.main->Healthy();
    s.tunnel_healthy = mainHealthy;
    s.dns_listening = in.dnsListening && in.dnsListening();
    s.routes_installed = in.routesInstalled && in.routesInstalled();
    s.udp_required = in.cfg && in.cfg->UDP.Mode == "proxy";
    s.udp_ready = s.udp_required && (mainHealthy || (in.udp && in.udp->Healthy()));
    if (in.cfg) {
      s.fakeip_cidr = in.cfg->DNS.FakeipCIDR;
      s.dns_upstream = in.cfg->DNS.China;
    }
    return s;
  };
}

base::Error startRunControl(const base::Context& runCtx, teardownLedger& ledger, workerRegistry& workers,
                            const runControlInputs& in, runControlReadiness& ready) {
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
  o.Shutdown = in.shutdown;
  o.Explain = in.explain;
  o.Engine = in.engine;
  o.Lock = in.controlLock;
  o.Mutator = in.mutator;
  o.BlobVia = in.blobVia;
  o.ProbeDialer = winplat::DirectDialer();  // outside the tunnel, like the data plane's direct connections
  o.OwnerUID = static_cast<uint32_t>(cfg.OwnerUID);
  o.ConfigWarnings = control::RiskyRuleWarnings(&cfg);
  o.RuleHistory = [] { return std::optional<status::RuleHistorySnapshot>(); };
  o.StoppedWorkers = [&workers]() -> std::optional<status::Warning> {
    auto w = stoppedWorkersWarning(workers.stopped());
    if (!w) return std::nullopt;
    return toStatusWarning(*w);
  };
  const bool noHijack = in.opts && in.opts->NoHijack;
  o.OnControlReady = [&, in, noHijack](const control::Hooks& hooks) {
    ready.reinstallRoutes = hooks.ReinstallRoutesIfNotReady;
    if (noHijack) return;
    auto [tickCtx, stopTicker] = base::WithCancel(runCtx);
    ledger.push("stop server-bypass refollow", [stopTicker] { stopTicker({}); });
    workers.start(tickCtx, "server-bypass-refollow", [in, hooks](const base::Context& c) {
      while (c.WaitFor(kRefollowEvery)) {
        if (!in.main || !in.main->Healthy()) continue;
        auto outcome = hooks.RefollowServerBypass(c, currentLinks(in));
        if (outcome.ok() && *outcome == "switched")
          base::LogLine("server_bypass_refollow switched to the server's new address");
      }
    });
  };

  auto server = control::Server::Serve(runCtx, std::move(o));
  if (!server.ok()) return base::Errorf("the control socket did not start: %w", server.error());
  std::shared_ptr<control::Server> srv(std::move(*server));
  const std::string sock = srv->SocketPath();
  ledger.push("close control plane", [srv] { srv->Close(); });
  ledger.push("remove control socket", [sock] { ::unlink(sock.c_str()); });
  const std::string pidFile = runPidFilePath();
  if (!base::WriteFileAtomic(pidFile, std::to_string(::getpid()), 0644))
    ledger.push("remove pid file", [pidFile] { ::unlink(pidFile.c_str()); });
  return {};
}

}  // namespace qv::supervisor
