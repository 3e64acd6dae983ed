/*
 * Asks the host and the Core a series of questions through injected functions and gathers the
 * answers into one snapshot of three-valued items. The probes run one after another and append to
 * the same error list, so its order follows theirs. A question that cannot be asked leaves its
 * item unknown without an error, while one that fails is recorded. The live functions share a
 * single cached fetch of the Core's state, so the TUN name and the tunnel's health come from the
 * same answer.
 */
#include "diag/observe/observe.h"

#include <algorithm>
#include <mutex>

#include "base/netaddr.h"
#include "base/strings.h"
#include "core/coreapi/coreapi.h"
#include "host/hostnet/hostnet.h"
#include "host/winfw/winfw.h"
#include "install/install/install.h"

namespace qv::observe {

namespace {

bool listed(const std::vector<std::string>& l, const std::string& item) {
  return std::find(l.begin(), l.end(), item) != l.end();
}

void recordError(ObservedState& s, const std::string& item, const base::Error& e) {
  s.Errors.push_back(ObserveError{item, e.Message()});
}

// Capture is true only when the routes of all probe addresses lead into the TUN. If the first goes
// to the TUN and the second to Ethernet, the item is false and names Ethernet.
void captureProbe(const base::Context& ctx, const Deps& d, ObservedState& s) {
  if (!d.TunName || !d.LookupRoute) return;
  auto tun = d.TunName();
  if (!tun.ok()) {
    recordError(s, "capture_ok", tun.error());
    return;
  }
  // An empty TUN name is an answer, not a failure: there is nothing to capture into, so the item
  // is false with no error entry and no lookup.
  if (tun->empty()) {
    s.CaptureOK = Tristate::False();
    return;
  }
  std::string remembered;
  bool first = true;
  for (const char* addr : kCaptureProbes) {
    auto r = d.LookupRoute(ctx, addr, false);
    if (!r.ok()) {
      recordError(s, "capture_ok", r.error());
      // The item stays unknown, but the interface from the first lookup is kept as a hint. It is
      // empty if that first lookup was the one that failed.
      s.CaptureInterface = remembered;
      return;
    }
    if (first) remembered = r->Interface;
    first = false;
    // One stray half is enough for a no, so the remaining addresses are not asked.
    if (r->Interface != *tun) {
      s.CaptureOK = Tristate::False();
      s.CaptureInterface = r->Interface;
      return;
    }
  }
  s.CaptureOK = Tristate::True();
  s.CaptureInterface = *tun;
}

void barrierProbe(const base::Context& ctx, const Deps& d, ObservedState& s) {
  if (!d.BarrierPrefixes || !d.LookupRoute) return;
  auto [v4, v6] = d.BarrierPrefixes();
  (void)v6;
  // With no IPv4 barrier prefix there is nothing to ask about; the item stays unknown and no error
  // is added.
  if (v4.empty()) return;
  // When present, the floor check decides alone, even when it fails: there is no fallback to the
  // route lookup.
  if (d.FloorPresent) {
    auto f = d.FloorPresent();
    if (!f.ok()) {
      recordError(s, "barrier_present", f.error());
      return;
    }
    s.BarrierPresent = Tristate::Of(*f);
    return;
  }
  // Asks about the first prefix alone and takes its answer for the whole barrier.
  auto r = d.LookupRoute(ctx, ProbeAddress(v4.front()), false);
  if (!r.ok()) {
    recordError(s, "barrier_present", r.error());
    return;
  }
  s.BarrierPresent = Tristate::Of(r->Blocking);
}

// A null state means the caller wants just the value: a failure then returns unknown and its error
// is dropped.
Tristate egressProbe(const base::Context& ctx, const Deps& d, ObservedState* s) {
  if (!d.ProbeDirectEgress) return Tristate::Unknown();
  auto r = d.ProbeDirectEgress(ctx);
  if (!r.ok()) {
    if (s) recordError(*s, "direct_egress", r.error());
    return Tristate::Unknown();
  }
  return *r;
}

void dnsProbe(const base::Context& ctx, const Deps& d, ObservedState& s) {
  if (!d.InspectDNS) return;
  auto r = d.InspectDNS(ctx);
  if (!r.ok()) {
    recordError(s, "dns_managed", r.error());
    return;
  }
  s.DNSManaged = Tristate::Of(r->Managed);
  s.DNSServers = r->Servers;
}

void coreProbe(const Deps& d, ObservedState& s) {
  if (!d.CoreTunnelHealthy) return;
  auto r = d.CoreTunnelHealthy();
  if (!r.ok()) {
    recordError(s, "core_socket", r.error());
    // No answer from the Core is itself the finding, so the socket item becomes false, not
    // unknown. Tunnel health keeps its unknown value because nobody reported on it.
    s.CoreSocket = Tristate::False();
    return;
  }
  s.CoreSocket = Tristate::True();
  s.TunnelHealthy = Tristate::Of(*r);
}

}  // namespace

std::vector<std::string> ObservedState::UnobservableItems() const {
  std::vector<std::string> out;
  // Must list the fields in the order of kItems, since the loop pairs the two by index; a new item
  // needs both lists and the bound of 6 changed.
  const Tristate values[] = {CaptureOK,  BarrierPresent, DNSManaged,
                             CoreSocket, TunnelHealthy,  DirectEgressOK};
  for (size_t i = 0; i < 6; ++i)
    if (values[i] == Tristate::Unknown() && !NotApplicableItem(kItems[i])) out.push_back(kItems[i]);
  return out;
}

bool ObservedState::NotApplicableItem(const std::string& item) const {
  return listed(NotApplicable, item);
}

// The six items are written whatever their value, but the interface, DNS servers, errors and
// not-applicable list appear only when non-empty, so readers must accept absent keys.
base::Json ObservedState::ToJSON() const {
  base::Json j;
  j["observed_at"] = base::FormatRFC3339Nano(ObservedAt);
  if (!CaptureInterface.empty()) j["capture_interface"] = CaptureInterface;
  j["capture_ok"] = CaptureOK;
  j["barrier_present"] = BarrierPresent;
  if (!DNSServers.empty()) j["dns_servers"] = DNSServers;
  j["dns_managed"] = DNSManaged;
  j["core_socket"] = CoreSocket;
  j["tunnel_healthy"] = TunnelHealthy;
  j["direct_egress"] = DirectEgressOK;
  if (!Errors.empty()) {
    base::Json arr = base::Json::array();
    for (const auto& e : Errors) arr.push_back(base::Json{{"item", e.Item}, {"err", e.Err}});
    j["errors"] = std::move(arr);
  }
  if (!NotApplicable.empty()) j["not_applicable"] = NotApplicable;
  return j;
}

ObservedState Observe(const base::Context& ctx, const Deps& d) {
  ObservedState s;
  s.NotApplicable = d.NotApplicable;
  if (d.Now) s.ObservedAt = d.Now();
  if (!listed(d.NotApplicable, "capture_ok")) captureProbe(ctx, d, s);
  // The egress probe hangs on this item too: marking the barrier not applicable skips both.
  if (!listed(d.NotApplicable, "barrier_present")) {
    barrierProbe(ctx, d, s);
    s.DirectEgressOK = egressProbe(ctx, d, &s);
  }
  if (!listed(d.NotApplicable, "dns_managed")) dnsProbe(ctx, d, s);
  // One call answers both items, so marking either as not applicable skips the call and leaves
  // both unknown.
  if (!listed(d.NotApplicable, "core_socket") && !listed(d.NotApplicable, "tunnel_healthy")) coreProbe(d, s);
  return s;
}

Tristate DirectEgress(const base::Context& ctx, const Deps& d) {
  if (listed(d.NotApplicable, "direct_egress")) return Tristate::Unknown();
  return egressProbe(ctx, d, nullptr);
}

std::string ProbeAddress(const std::string& text) {
  auto p = base::IPPrefix::Parse(text);
  // Text that does not parse is cut at the slash, so "nonsense/8" gives "nonsense"; without a
  // slash it is returned whole.
  if (!p) return text.substr(0, text.find('/'));
  base::IPPrefix m = p->Masked();
  base::IPAddr n = m.Addr();
  bool v4 = n.Is4();
  if (v4 && (n.V4() >> 24) == 0) {
    auto one = base::IPAddr::Parse("1.1.1.1");
    if (m.Contains(*one)) return "1.1.1.1";
  }
  base::IPAddr next = n.Next();
  if (next.IsValid() && m.Contains(next)) return next.String();
  return n.String();
}

base::Error UnsupportedDNSError(const std::string& reason) {
  if (base::TrimSpace(reason).empty()) return base::New("本平台不支持 DNS 接管观测");
  return base::New("本平台不支持 DNS 接管观测:" + reason);
}

Deps LiveDeps(const std::string& coreSocketPath) {
  struct Cache {
    std::once_flag once;
    std::optional<base::Result<status::RuntimeState>> state;
  };
  // Held by shared pointer so that copies of the returned functions use the same cache and keep it
  // alive after this call returns.
  auto cache = std::make_shared<Cache>();
  auto runtime = [cache, coreSocketPath]() -> const base::Result<status::RuntimeState>& {
    // Concurrent first callers wait here for one fetch. A failed result is cached as well, so a
    // new attempt needs a new Deps value.
    std::call_once(cache->once, [&] { cache->state.emplace(coreapi::FetchRuntimeState(coreSocketPath)); });
    return *cache->state;
  };
  Deps d;
  d.TunName = [runtime]() -> base::Result<std::string> {
    const auto& r = runtime();
    if (!r.ok()) return r.error();
    return r->TunName;
  };
  d.CoreTunnelHealthy = [runtime]() -> base::Result<bool> {
    const auto& r = runtime();
    if (!r.ok()) return r.error();
    return r->TunnelHealthy;
  };
  d.BarrierPrefixes = [] { return hostnet::Blocking(); };
  d.LookupRoute = [](const base::Context& ctx, const std::string& address,
                     bool v6) -> base::Result<RouteAnswer> {
    auto r = hostnet::LookupRoute(ctx, address, v6);
    if (!r.ok()) return r.error();
    return RouteAnswer{r->Interface, false};
  };
  d.InspectDNS = [](const base::Context& ctx) -> base::Result<Deps::DNSAnswer> {
    auto r = install::InspectDNSContext(ctx, "");
    if (!r.ok()) return r.error();
    if (!r->Supported) return UnsupportedDNSError(r->Note);
    return Deps::DNSAnswer{r->Servers, r->Managed};
  };
  d.ProbeDirectEgress = [](const base::Context&) -> base::Result<Tristate> { return Tristate::Unknown(); };
  d.Now = [] { return std::chrono::system_clock::now(); };
  // Keeps both items out of UnobservableItems. It also stops Diverge from taking the unknown DNS
  // item as a contradiction of a protected state.
  d.NotApplicable = {"dns_managed", "direct_egress"};
  // This platform's route lookup never reports a blocking route: the barrier is its
  // firewall floor, which a Guardian that died may have left behind.
  d.FloorPresent = [] { return winfw::BarrierInstalled(); };
  return d;
}

}  // namespace qv::observe
