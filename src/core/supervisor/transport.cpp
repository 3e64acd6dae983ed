#include "core/supervisor/transport_internal.h"

#include <netdb.h>
#include <sys/socket.h>

#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "core/localsettings/localsettings.h"
#include "core/supervisor/ledger.h"
#include "core/supervisor/probe_internal.h"
#include "core/supervisor/startfailure.h"
#include "model/linkkind/linkkind.h"
#include "model/secdir/secdir.h"
#include "outbound/embedded/embedded.h"
#include "outbound/provision/provision.h"
#include "outbound/tunnel/kinds.h"

namespace qv::supervisor {

namespace {

constexpr const char* kSingboxVersion = "1.14.3";
constexpr const char* kBrookVersion = "v20270101";

// The directory that holds the programs the privileged Core runs stays changeable by
// administrators only.
base::Error secureDataDir(const std::string& dir) {
  return secdir::Ensure(dir, 0, 0755);
}

}  // namespace

std::string transportKind(const std::string& link) {
  return linkkind::Kind(link);
}

std::string transportConfigPath(const std::string& dataDir, const std::string& kind,
                                const std::string& slot) {
  std::string base = "sing-box";
  if (kind == linkkind::kVmess) {
    base = "sing-box-vmess";
  } else if (kind == linkkind::kTrojan) {
    base = "sing-box-trojan";
  } else if (kind == linkkind::kHysteria2) {
    base = "sing-box-hy2";
  } else if (kind == linkkind::kShadowsocks) {
    base = "sing-box-ss";
  }
  if (!slot.empty()) {
    std::string s = slot;
    for (auto& c : s) {
      bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) c = '_';
    }
    base += "." + s;
  }
  base += ".json";
  if (dataDir.empty()) return base;
  return dataDir.back() == '/' ? dataDir + base : dataDir + "/" + base;
}

base::Result<std::string> ensureSingboxBinary(const config::Config& cfg) {
  // Also where the configuration files with the servers' credentials are written.
  if (auto err = secureDataDir(cfg.DataDir))
    return TaggedStartFailure(base::Errorf("preparing sing-box: %w", err), ErrProvisionFailed);
  auto p = provision::EnsureSingbox(cfg.DataDir, cfg.SingboxBin, embedded::Singbox(),
                                    std::string(base::TrimSpace(kSingboxVersion)), cfg.SingboxURL,
                                    cfg.SingboxSHA256);
  if (!p.ok())
    return TaggedStartFailure(base::Errorf("preparing sing-box: %w", p.error()), ErrProvisionFailed);
  return std::move(p).value();
}

base::Result<std::string> ensureBrookBinary(const config::Config& cfg, const Options& opts) {
  std::string path = !opts.BrookBin.empty() ? opts.BrookBin : cfg.Brook;
  if (path.empty())
    if (auto err = secureDataDir(cfg.DataDir))
      return TaggedStartFailure(base::Errorf("preparing brook: %w", err), ErrProvisionFailed);
  auto p = provision::EnsureBrook(cfg.DataDir, path, embedded::BrookImage(),
                                  std::string(base::TrimSpace(kBrookVersion)), cfg.BrookURL, cfg.BrookSHA256);
  if (!p.ok()) return TaggedStartFailure(base::Errorf("preparing brook: %w", p.error()), ErrProvisionFailed);
  return std::move(p).value();
}

RunTunnelBuilder::RunTunnelBuilder(config::Config cfg, Options opts, ProbeSettings probe)
    : cfg_(std::move(cfg)), opts_(std::move(opts)), probe_(std::move(probe)) {}

base::Result<std::shared_ptr<tunnel::Tunnel>> RunTunnelBuilder::operator()(const std::string& link,
                                                                           const std::string& slot,
                                                                           bool wantPrivate) {
  std::lock_guard<std::mutex> l(mu_);
  auto t = build(link, slot, wantPrivate);
  if (t.ok()) applyProbePolicy(t->get(), probe_.Metered, probe_.Legacy, physicalEgressDevice);
  return t;
}

base::Result<std::shared_ptr<tunnel::Tunnel>> RunTunnelBuilder::build(const std::string& link,
                                                                      const std::string& slot,
                                                                      bool wantPrivate) {
  if (opts_.BuildTunnel) return opts_.BuildTunnel(link, slot, wantPrivate);
  std::string httpAddr;
  if (!cfg_.HTTPProxy.empty() && wantPrivate) {
    auto a = privateAuxiliaryAddr(cfg_.HTTPProxy, true);
    if (!a.ok()) return base::Errorf("allocating the transport's private HTTP listener: %w", a.error());
    httpAddr = *a;
  }
  std::string kind = transportKind(link);
  if (kind == linkkind::kBrook) {
    auto bin = ensureBrookBinary(cfg_, opts_);
    if (!bin.ok()) return bin.error();
    return tunnel::NewBrook(*bin, link, opts_.Probe, httpAddr);
  }
  auto bin = ensureSingboxBinary(cfg_);
  if (!bin.ok()) return bin.error();
  std::string path = transportConfigPath(cfg_.DataDir, kind, slot);
  base::Result<std::shared_ptr<tunnel::Tunnel>> t = base::New("unreachable");
  if (kind == linkkind::kVmess) {
    t = tunnel::NewVmess(*bin, link, opts_.Probe, path, httpAddr);
  } else if (kind == linkkind::kTrojan) {
    t = tunnel::NewTrojan(*bin, link, opts_.Probe, path, httpAddr);
  } else if (kind == linkkind::kHysteria2) {
    t = tunnel::NewHysteria2(*bin, link, opts_.Probe, path, httpAddr);
  } else if (kind == linkkind::kShadowsocks) {
    t = tunnel::NewShadowsocks(*bin, link, opts_.Probe, path, httpAddr);
  } else {
    t = tunnel::NewReality(*bin, link, opts_.Probe, path, httpAddr);
  }
  if (t.ok()) (*t)->CleanupFileOnStop(path);
  return t;
}

std::shared_ptr<RunTunnelBuilder> NewRunTunnelBuilder(const config::Config& cfg, const Options& opts) {
  return std::make_shared<RunTunnelBuilder>(cfg, opts, loadProbeSettings(localsettings::Path()));
}

void runTransportLifetime::stop() {
  if (set) {
    set->Stop();
    return;
  }
  for (const auto& live : {udp, main}) {
    auto t = live ? live->Current() : nullptr;
    if (!t) continue;
    if (auto err = t->Stop(std::chrono::steady_clock::now() + tunnel::Tunnel::kStopGrace))
      base::Logf("%v", err);
  }
}

base::Result<runMainTransport> startRunMainTransport(const config::Config& cfg, const Options& opts,
                                                     std::shared_ptr<RunTunnelBuilder> build,
                                                     runTransportLifetime& lifetime) {
  (void)opts;
  auto t = (*build)(cfg.Server, "active-main", true);
  if (!t.ok()) return base::Errorf("building the tunnel: %w", t.error());
  runMainTransport mt;
  mt.tunnel = *t;
  mt.live = std::make_shared<liveTunnel>(mt.tunnel);
  mt.build = std::move(build);
  mt.tunnel->Start();
  lifetime.main = mt.live;
  return mt;
}

base::Error prepareRunMainTransport(const base::Context& ctx, const config::Config& cfg, runMainTransport& mt,
                                    TeardownLedger& ledger, const Options& opts,
                                    const tunnelDiagnosis& diagnose) {
  base::Logf("qv tunnel started: socks5=%s probe=%s", mt.tunnel->SocksAddr(), opts.Probe);
  base::Duration timeout =
      opts.HealthTimeout > base::Duration::zero() ? opts.HealthTimeout : std::chrono::seconds(20);
  auto err = WaitTunnelHealthy(ctx, *mt.tunnel, timeout);
  if (err) {
    if (base::Is(err, ErrTunnelNotEstablished) && diagnose) return diagnose(ctx, err, cfg.Server);
    return err;
  }
  base::Logf("qv tunnel healthy: latency=%dms", mt.tunnel->Stats().LatencyMS);
  if (!cfg.HTTPProxy.empty()) {
    if (mt.tunnel->HTTPAddr().empty()) return base::New("the main transport has no private HTTP listener");
    warnIfAuxiliaryProxyIsOpen(cfg.HTTPProxy);
    auto aux = auxiliaryProxy::Start(cfg.HTTPProxy, mt.tunnel->HTTPAddr());
    if (!aux.ok()) return base::Errorf("listening on the fixed HTTP proxy: %w", aux.error());
    mt.auxiliary = std::shared_ptr<auxiliaryProxy>(std::move(aux).value());
    auto proxy = mt.auxiliary;
    ledger.Push("close auxiliary proxy", [proxy] { (void)proxy->Close(); });
  }
  mt.healthTimeout = timeout;
  return {};
}

base::Error WaitTunnelHealthy(const base::Context& ctx, tunnel::Tunnel& t, base::Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (t.Healthy()) return {};
    if (ctx.Done()) return ctx.Err();
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    auto step = std::min<base::Duration>(std::chrono::milliseconds(100), deadline - now);
    if (!ctx.WaitFor(step)) return ctx.Err();
  }
  if (t.Healthy()) return {};
  auto err = base::Errorf("the qv tunnel health check timed out after %s: restarts=%d",
                          base::FormatDuration(timeout), t.Stats().Restarts);
  return TaggedStartFailure(withTunnelStderr(t.RecentStderr(), err), ErrTunnelNotEstablished);
}

base::Error withTunnelStderr(const std::vector<std::string>& lines, const base::Error& err) {
  if (lines.empty()) return err;
  size_t from = lines.size() > 5 ? lines.size() - 5 : 0;
  std::string text;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) text += "\n  ";
    text += lines[i];
  }
  return base::Errorf("%w\n  %s", err, text);
}

std::string transportLabel(const std::string& link) {
  auto host = tunnel::ServerHost(link);
  return transportKind(link) + "@" + (host.ok() ? *host : "");
}

std::string udpNote(const std::string& mode) {
  if (mode == "proxy") return "non-DNS UDP relayed through qv tunnel";
  if (mode == "direct-realtime") return "non-DNS UDP direct; may expose real network path";
  return "non-DNS UDP blocked; WebRTC/Google Meet may stutter";
}

base::Result<std::string> serverHostFromLink(const std::string& link) {
  return tunnel::ServerHost(link);
}

std::vector<std::string> hostToAddrs(const std::string& host) {
  auto unmap = [](base::IPAddr a) { return a.Is4In6() ? a.Unmap() : a; };
  if (auto ip = base::IPAddr::Parse(host)) return {unmap(*ip).String()};
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (auto* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (getnameinfo(p->ai_addr, p->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    auto ip = base::IPAddr::Parse(buf);
    if (!ip) continue;
    auto s = unmap(*ip).String();
    bool seen = false;
    for (const auto& o : out) seen = seen || o == s;
    if (!seen) out.push_back(s);
  }
  freeaddrinfo(res);
  return out;
}

std::vector<std::string> addrsToCIDRs(const std::vector<std::string>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    auto ip = base::IPAddr::Parse(a);
    if (!ip || !ip->IsValid()) continue;
    auto z = ip->WithZone("");
    out.push_back(z.String() + (z.Is4() ? "/32" : "/128"));
  }
  return out;
}

}  // namespace qv::supervisor
