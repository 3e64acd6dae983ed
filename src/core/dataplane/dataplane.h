#pragma once
// The connection path of a Core run put together: the dialer with its counters, direct
// dialer, proxy transport and per-app recorder; the TUN adapter with the user-space stack
// engine on it; the named egresses; and the small runtime facts the Core reports about
// itself.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "base/runtime.h"
#include "core/rundns/resolver.h"
#include "core/rundns/rundns.h"
#include "core/stats/stats.h"
#include "core/winplat/winplat.h"
#include "model/config/config.h"
#include "model/route/route.h"
#include "outbound/dialer/dialer.h"
#include "outbound/tun/engine.h"
#include "outbound/tunnel/tunnel.h"

namespace qv::dataplane {

struct RunDataPlane {
  std::shared_ptr<dialer::Dialer> Dialer;
  std::shared_ptr<netconn::NetDialer> Direct;  // bound to the physical interface
  std::shared_ptr<stats::Counters> Counters;
  std::shared_ptr<rundns::RunResolver> Resolver;  // dns.china, through the direct dialer
  std::shared_ptr<dialer::AppRecorder> AppTraffic;
  std::shared_ptr<tun::ByteAttributor> Attribution;  // the engine reports bytes per local port here
};

struct DataPlaneDeps {
  std::function<std::shared_ptr<netconn::NetDialer>()> DirectDialer;
  std::shared_ptr<const route::Router> Router;
  std::shared_ptr<tunnel::Tunnel> MainTunnel;  // its SOCKS port and the observing of dials
  std::function<bool()> MainHealthy;           // the main slot's health, whoever holds it
  // The per-app recorder, seen as the dialer's recorder and the engine's byte attributor.
  std::shared_ptr<dialer::AppRecorder> AppRecorder;
  std::shared_ptr<tun::ByteAttributor> AppBytes;
};

// "building the socks proxy: %w" when the SOCKS5 client refuses the transport's address.
base::Result<RunDataPlane> PrepareRunDataPlane(const config::Config& cfg, const rundns::RunDNS& dns,
                                               const DataPlaneDeps& deps);

// The adapter and the engine on it, its flows on the runtime's loops (the runtime outlives
// the "close engine" step). open is the platform's OpenTUN; registerUndo gets
// "close TUN" right after the adapter opened and "close engine" once the engine runs, so
// that the engine closes first. Errors: "opening the TUN: %w" (tagged as a TUN that
// could not be opened) and "starting the engine: %w".
struct TunOptions {
  std::string Name, Addr;
  uint32_t MTU = 1500;
};
using OpenTUNFunc =
    std::function<base::Result<winplat::OpenedTUN>(const std::string&, const std::string&, uint32_t)>;
base::Result<capture::TUNHandle> OpenRunTUN(
    base::Runtime& runtime, const config::Config& cfg, const RunDataPlane& dp,
    const std::shared_ptr<tun::DNSResponder>& dnsResponder, const TunOptions& opts, const OpenTUNFunc& open,
    const std::function<void(const std::string&, std::function<void()>)>& registerUndo);

// Every egress entry as a SOCKS5 client in the dialer's egress map; an entry that cannot
// be made is left out (its traffic is then blocked, never sent direct). No entries: the
// map is left as it was.
void WireRunNamedEgresses(const config::Config& cfg, dialer::Dialer& d);

// True while the capture routes are in place.
class RouteReadiness {
 public:
  bool Ready() const { return installed_.load(); }
  void Set(bool v) { installed_.store(v); }

 private:
  std::atomic<bool> installed_{false};
};

// The hidden debug-tun command: opens the adapter, waits for ctx to end and removes it.
// The platform's error is returned unwrapped, with nothing logged.
base::Error DebugTUN(const base::Context& ctx, const std::string& name, const std::string& addr, uint32_t mtu,
                     const OpenTUNFunc& open);

}  // namespace qv::dataplane
