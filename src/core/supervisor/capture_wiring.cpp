/*
 * Connects a run's configuration, DNS assembly and teardown machinery to the bypass and capture
 * modules. Server addresses are resolved first as text, in the form the DNS assembly keeps; its
 * static table then seeds the bypass store. Later lookups go through the run's resolver, and their
 * answers are handed to the DNS server as static entries. The capture step comes after the bypass
 * wiring because it takes the store's list as input, and it reports its undo steps and workers
 * through callbacks.
 */
#include "core/supervisor/capture_wiring_internal.h"

#include "core/routermode/routermode.h"
#include "core/supervisor/ledger.h"
#include "core/supervisor/startfailure.h"
#include "core/supervisor/workers_internal.h"
#include "outbound/dns/server.h"
#include "outbound/netconn/run_sync.h"

namespace qv::supervisor {

// Runs before the run has a resolver of its own, hence the system lookup. A host whose address
// list is empty gets no key in the result, because the entry is created by its first address.
base::Result<rundns::HostAddrs> resolveRunServerBypass(const config::Config& cfg) {
  auto r = bypass::ResolveServerBypassWith(cfg, bypass::SystemLookup);
  if (!r.ok()) return r.error();
  rundns::HostAddrs out;
  for (const auto& [host, addrs] : r->Servers)
    for (const auto& a : addrs) out[host].push_back(a.String());
  return out;
}

bypass::WiredBypass wireRunBypass(const config::Config& cfg, const Options& opts, const rundns::RunDNS& dns,
                                  std::shared_ptr<rundns::RunResolver> resolver,
                                  bypass::ExtraCIDRsFunc extraCIDRs) {
  // Text that does not parse as an address is skipped, and a host left with no parsed address has
  // no entry in the table.
  bypass::ServerTable startup;
  for (const auto& [host, addrs] : dns.ServerStatic)
    for (const auto& a : addrs)
      if (auto ip = base::IPAddr::Parse(a)) startup[host].push_back(*ip);
  bypass::Resolver r;
  if (resolver) {
    // Each lookup runs on a loop of its own on the refresher's thread; the refresh's
    // deadline bounds it.
    r.ResolveAll = [resolver](const base::Context& ctx,
                              const std::string& host) -> base::Result<std::vector<base::IPAddr>> {
      boost::asio::io_context io;
      return netconn::RunSync(io, resolver->ResolveAll(ctx, host));
    };
  } else {
    r.ResolveAll = [](const base::Context&,
                      const std::string& host) -> base::Result<std::vector<base::IPAddr>> {
      return bypass::SystemLookup(host);
    };
  }
  auto server = dns.Server;
  auto direct = dns::DirectSetOf(dns.SplitDirect);
  bypass::StaticAFunc setStaticA = [server,
                                    direct](const std::map<std::string, std::vector<base::IPAddr>>& m) {
    // Without a DNS server there is nothing to update, so the answers are dropped here and the
    // callback stays valid to call.
    if (!server) return;
    std::map<std::string, std::vector<std::string>> entries;
    for (const auto& [name, addrs] : m)
      for (const auto& a : addrs) entries[name].push_back(a.String());
    server->SetStaticA(entries, direct);
  };
  // In router mode the LAN forwarding names the servers by endpoint; a change of them is a
  // change of the bypass.
  const bool router = cfg.Mode == "router";
  auto wired = bypass::WireBypass(opts.ConfigPath, router, startup, std::move(extraCIDRs), r, setStaticA,
                                  cfg.DNS.FakeipCIDR, routermode::RouterServerEndpoints);
  // The router's endpoints also depend on the configuration, so they are computed here from the
  // same startup table and stored beside the unchanged CIDR list.
  if (router)
    wired.Store->Set(wired.Store->CIDRs(), startup, routermode::RouterServerEndpoints(cfg, startup));
  return wired;
}

base::Error installRunCaptureStep(const base::Context& runCtx, const config::Config& cfg, const Options& opts,
                                  const runCaptureWiring& in, TeardownLedger& ledger,
                                  workerRegistry& workers) {
  capture::RunCaptureDeps deps;
  // Both callbacks hold references, so the ledger and the registry must outlive whatever keeps
  // them.
  deps.PushUndo = [&ledger](std::string name, std::function<void()> fn) {
    ledger.Push(std::move(name), std::move(fn));
  };
  deps.StartWorker = [&workers](const base::Context& ctx, const std::string& name,
                                std::function<void(const base::Context&)> w) {
    workers.start(ctx, name, std::move(w));
  };
  capture::RunCaptureInputs ci;
  ci.Tun = in.tun;
  ci.ServerBypass = in.serverBypass;
  ci.RoutesReady = in.routesReady;
  ci.SetRoutesReady = in.setRoutesReady;
  ci.Reinstall = in.reinstall;
  ci.NoHijack = opts.NoHijack;
  ci.Global = in.global;
  ci.CustomChinaList = in.customChinaList;
  // NoHijack is passed on in the inputs and not tested here. A failure gets its tag on top of the
  // underlying error.
  if (auto err = capture::InstallRunCapture(runCtx, cfg, capture::WindowsHijacker{}, deps, ci))
    return TaggedStartFailure(err, ErrHijackFailed);
  return {};
}

}  // namespace qv::supervisor
