/*
 * Builds the objects that carry a run's connections and opens the TUN adapter that feeds them.
 * PrepareRunDataPlane comes first: it makes the dialer, counters and resolver, and OpenRunTUN then
 * hands the dialer, counters and byte attributor to the engine. Both share these objects through
 * the pointers in RunDataPlane. OpenRunTUN leaves cleanup to its caller by registering undo steps,
 * whereas DebugTUN opens an adapter without an engine and closes it itself.
 */
#include "core/dataplane/dataplane.h"
#include "core/dataplane/dataplane_internal.h"

#include <set>

#include "base/format.h"
#include "base/log.h"
#include "core/startfailure/startfailure.h"
#include "outbound/socks5/socks5.h"

namespace qv::dataplane {

namespace {

// Used for reaching the main transport's SOCKS port as well as each named egress.
constexpr auto kSocksBaseTimeout = std::chrono::seconds(10);

netconn::DialerPtr SocksBase() {
  return std::make_shared<netconn::NetDialer>(kSocksBaseTimeout);
}

}  // namespace

base::Result<RunDataPlane> PrepareRunDataPlane(const config::Config& cfg, const rundns::RunDNS& dns,
                                               const DataPlaneDeps& deps) {
  RunDataPlane dp;
  dp.Counters = std::make_shared<stats::Counters>();
  dp.Direct = deps.DirectDialer();
  auto socks = socks5::NewDialer(deps.MainTunnel->SocksAddr(), SocksBase());
  if (!socks.ok()) return base::Errorf("building the socks proxy: %w", socks.error());
  // The resolver and the dialer below get the same direct dialer, so lookups leave by the same way
  // as direct connections.
  dp.Resolver = rundns::NewResolver(cfg.DNS.China, dp.Direct);
  dp.AppTraffic = deps.AppRecorder;
  dp.Attribution = deps.AppBytes;
  dialer::DialerDeps dd;
  dd.Fake = dns.Pool;
  dd.Resolver = dp.Resolver;
  dd.Direct = dp.Direct;
  dd.Stats = dp.Counters;
  dd.AppRecorder = dp.AppTraffic;
  dd.SplitDirect = dns.SplitDirect;
  dp.Dialer =
      std::make_shared<dialer::Dialer>(std::move(dd), dialer::DialerOptions{cfg.Killswitch, cfg.UDP.Mode});
  // Dials through the main tunnel's SOCKS port are wrapped by Observe so that the tunnel sees
  // them; health is asked of a separate function, not of this tunnel object.
  dp.Dialer->SetTransport({deps.MainTunnel->Observe(*socks), deps.MainHealthy});
  dp.Dialer->SetRouter(deps.Router);
  return dp;
}

base::Result<capture::TUNHandle> OpenRunTUN(
    base::Runtime& runtime, const config::Config& cfg, const RunDataPlane& dp,
    const std::shared_ptr<tun::DNSResponder>& dnsResponder, const TunOptions& opts, const OpenTUNFunc& open,
    const std::function<void(const std::string&, std::function<void()>)>& registerUndo) {
  auto opened = open(opts.Name, opts.Addr, opts.MTU);
  if (!opened.ok())
    return startfailure::TaggedStartFailure(base::Errorf("opening the TUN: %w", opened.error()),
                                            startfailure::ErrTUNOpenFailed);
  // Registered before the engine is built: if that fails below, the caller already holds the step
  // that closes the adapter.
  registerUndo("close TUN", opened->Close);
  capture::TUNHandle h = opened->Handle;
  // The platform's handle knows only the adapter; the router settings are added here from the
  // configuration.
  h.RouterMode = cfg.Mode == "router";
  h.LANCIDRs = cfg.Router.LANCIDRs;
  tun::Engine::Deps ed;
  ed.Runtime = &runtime;
  ed.Link = opened->Link;
  ed.Dialer = dp.Dialer;
  ed.DNS = dnsResponder;
  ed.Counter = dp.Counters;
  ed.Bytes = dp.Attribution;
  auto engine = tun::Engine::New(std::move(ed));
  if (!engine.ok()) return base::Errorf("starting the engine: %w", engine.error());
  std::shared_ptr<tun::Engine> e = std::move(*engine);
  // Inside the budget of a teardown step, so that an engine slow to end is named here.
  registerUndo("close engine", [e] {
    // An undo step returns nothing, so an engine that fails to stop within two seconds can only be
    // logged. The captured pointer keeps the engine alive until the step itself is dropped.
    if (auto err = e->Stop(std::chrono::steady_clock::now() + std::chrono::seconds(2))) base::Logf("%v", err);
  });
  return h;
}

void WireRunNamedEgresses(const config::Config& cfg, dialer::Dialer& d) {
  if (cfg.Egress.empty()) return;
  dialer::EgressMap m;
  for (const auto& e : cfg.Egress) {
    auto c = socks5::NewDialer(e.Socks5, SocksBase());
    if (!c.ok()) {
      base::Logf(
          "named egress %q could not be wired up (its prefixes will be blocked, never falling back to "
          "direct): %v",
          e.Name, c.error());
      // One bad entry costs only its own egress; the rest are still wired.
      continue;
    }
    m[e.Name] = *c;
    base::Logf("named egress %q → %s", e.Name, e.Socks5);
  }
  d.SetEgresses(m);
}

std::vector<std::string> runtimeIPv4Bypass(const std::vector<base::IPAddr>& addrs) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& a : addrs) {
    base::IPAddr v4;
    if (a.Is4())
      v4 = a;
    else if (a.Is4In6())
      v4 = a.Unmap();
    else
      continue;
    std::string t = v4.String() + "/32";
    if (seen.insert(t).second) out.push_back(t);
  }
  return out;
}

// The mode is compared exactly, so "Proxy" does not count as "proxy". In other modes neither
// health function is called, and udpHealthy is asked only when the main transport is not healthy.
std::pair<bool, bool> udpRuntimeReadiness(const std::string& mode, const std::function<bool()>& mainHealthy,
                                          const std::function<bool()>& udpHealthy) {
  if (mode != "proxy") return {false, false};
  bool ready = (mainHealthy && mainHealthy()) || (udpHealthy && udpHealthy());
  return {true, ready};
}

base::Error DebugTUN(const base::Context& ctx, const std::string& name, const std::string& addr, uint32_t mtu,
                     const OpenTUNFunc& open) {
  auto opened = open(name, addr, mtu);
  if (!opened.ok()) return opened.error();
  base::Logf(
      "debug-tun: created TUN %q (mtu=%d); no tunnel is started and routes, DNS and WFP are untouched. "
      "Waiting "
      "for a quit signal (Ctrl+C)…",
      opened->Handle.Name, mtu);
  // The hour is only the length of one wait: the loop starts another as long as WaitFor returns
  // true, and the adapter stays up until it returns false.
  while (ctx.WaitFor(std::chrono::hours(1))) {
  }
  base::LogLine("debug-tun: got the quit signal, removing the TUN…");
  opened->Close();
  return {};
}

}  // namespace qv::dataplane
