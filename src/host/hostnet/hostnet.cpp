#include "host/hostnet/hostnet.h"
#include "host/hostnet/hostnet_internal.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/format.h"
#include "outbound/netconn/neterr.h"
#include "platform/iphlp/iphlp.h"
#include "platform/syserr/syserr.h"

namespace qv::hostnet {

namespace iphlp = platform::iphlp;
using base::Error;
using base::Result;

namespace {

bool RealGateway(const std::string& hop) {
  auto a = base::IPAddr::Parse(hop);
  return a && !a->IsUnspecified();
}

// The address part of "host:port" or of a bare host, unmapped and without zone.
std::optional<base::IPAddr> HostAddr(std::string_view address) {
  std::string host;
  if (auto hp = base::SplitHostPort(address); hp.ok())
    host = hp->first;
  else
    host = std::string(address);
  auto ip = base::IPAddr::Parse(host);
  if (!ip) return std::nullopt;
  return ip->Unmap().WithZone("");
}

std::mutex cgnat_mu;  // guards cgnat_answer and cgnat_valid_until
bool cgnat_answer = false;
std::chrono::steady_clock::time_point cgnat_valid_until{};

}  // namespace

namespace {

// The default route of one family with a real gateway and the smallest sum of route and
// interface metric (the first wins a tie); none when there is no such route.
Result<std::optional<DefaultRoute>> physicalDefault(iphlp::Family family) {
  auto table = iphlp::GetIpForwardTable2(family);
  if (!table.ok()) return table.error();
  std::unordered_map<uint64_t, uint32_t> if_metric;  // read once per interface during this call
  const iphlp::Route* best = nullptr;
  uint32_t best_cost = 0;
  for (const auto& r : *table) {
    auto p = base::IPPrefix::Parse(r.prefix);
    if (!p || p->Bits() != 0) continue;
    if (!RealGateway(r.next_hop)) continue;  // an on-link default (a TUN's) is no way out
    auto it = if_metric.find(r.luid);
    if (it == if_metric.end()) {
      auto m = iphlp::GetIpInterfaceMetric(r.luid, family);
      it = if_metric.emplace(r.luid, m.ok() ? *m : 0u).first;
    }
    uint32_t cost = it->second + r.metric;  // unsigned 32-bit sum, as the system adds them
    if (!best || cost < best_cost) {
      best = &r;
      best_cost = cost;
    }
  }
  if (!best) return std::optional<DefaultRoute>{};
  return std::optional<DefaultRoute>(DefaultRoute{*base::IPAddr::Parse(best->next_hop), best->luid});
}

}  // namespace

Result<DefaultRoute> PhysicalDefaultRouteLUID() {
  auto dr = physicalDefault(iphlp::Family::kIPv4);
  if (!dr.ok()) return dr.error();
  if (!*dr) return base::New("no physical default route (0.0.0.0/0) was found");
  return **dr;
}

Result<std::optional<DefaultRoute>> PhysicalDefaultRouteV6LUID() {
  return physicalDefault(iphlp::Family::kIPv6);
}

Result<PhysicalRoute> PhysicalDefaultRoute(const base::Context& ctx) {
  if (Error e = ctx.Err()) return e;
  auto dr = PhysicalDefaultRouteLUID();
  if (!dr.ok()) return dr.error();
  auto ifc = iphlp::GetIfEntry2(dr->LUID);
  if (!ifc.ok())
    return base::Errorf("looking up the NIC name of the physical default route (LUID %v): %w", dr->LUID,
                        ifc.error());
  return PhysicalRoute{dr->Gateway.String(), ifc->alias};
}

Result<RouteInfo> LookupRoute(const base::Context& ctx, std::string_view address, bool /*is_ipv6*/) {
  if (Error e = ctx.Err()) return e;
  auto ip = base::IPAddr::Parse(address);
  if (!ip) return base::Errorf("ParseAddr(%q): unable to parse IP", address);
  auto idx = iphlp::GetBestInterfaceEx(*ip);
  if (!idx.ok()) {
    auto code = platform::WinCodeOf(idx.error());
    if (code == platform::kErrorNetworkUnreachable || code == platform::kErrorHostUnreachable)
      return ErrNoRouteToDestination;
    return idx.error();
  }
  auto ifc = iphlp::GetIfEntryByIndex(*idx);
  if (!ifc.ok()) return ifc.error();
  RouteInfo info;
  info.Interface = ifc->alias;
  return info;
}

Result<RouteInfo> LookupBoundRoute(const base::Context&, std::string_view, std::string_view) {
  return base::New("bound route lookup is only implemented on darwin and linux");
}

bool ShouldBindToDevice(std::string_view address) {
  auto ip = HostAddr(address);
  if (!ip) return false;
  if (ip->IsUnspecified() || ip->IsMulticast()) return false;
  if (IsPrivate(*ip)) return false;
  return true;
}

bool SingleTableShouldBind(std::string_view address, const std::function<bool()>& cgnat_held) {
  if (ShouldBindToDevice(address)) return true;
  auto ip = HostAddr(address);
  if (!ip || !CGNATPrefix().Contains(*ip)) return false;
  return !cgnat_held();
}

bool cgnatAmong(const std::vector<std::string>& prefixes) {
  for (const auto& t : prefixes) {
    auto p = base::IPPrefix::Parse(t);
    if (!p) continue;
    if (CGNATPrefix().Contains(p->Addr().Unmap())) return true;
  }
  return false;
}

bool CGNATHeldByAnInterface() {
  std::lock_guard lock(cgnat_mu);
  auto now = std::chrono::steady_clock::now();
  if (now < cgnat_valid_until) return cgnat_answer;
  cgnat_valid_until = now + std::chrono::seconds(2);
  std::vector<std::string> addrs;
  if (auto ifs = iphlp::GetAdaptersAddresses(); ifs.ok())
    for (const auto& i : *ifs) addrs.insert(addrs.end(), i.addresses.begin(), i.addresses.end());
  cgnat_answer = cgnatAmong(addrs);
  return cgnat_answer;
}

void internal::ResetCGNATCache() {
  std::lock_guard lock(cgnat_mu);
  cgnat_valid_until = {};
}

namespace {
bool NeverLeftErrno(int e) {
  return e == ENETUNREACH || e == EHOSTUNREACH || e == EACCES || e == EADDRNOTAVAIL;
}
}  // namespace

bool DialFailedBeforeLeavingThisMachine(const base::Error& err) {
  if (!err) return false;
  if (auto* s = dynamic_cast<const base::SysError*>(err.Rep())) {
    if (s->Space == platform::ErrSpace::kErrno) {
      if (NeverLeftErrno(static_cast<int>(s->Number))) return true;
    } else if (s->Number == platform::kWSAENETUNREACH || s->Number == platform::kWSAEHOSTUNREACH ||
               s->Number == platform::kWSAEACCES || s->Number == platform::kWSAEADDRNOTAVAIL) {
      return true;
    }
  }
  for (const auto& c : err.Causes())
    if (DialFailedBeforeLeavingThisMachine(c)) return true;
  return false;
}

Error PhysicalInterfaceDialer() {
  return base::New("probing directly from the physical network interface is only available on macOS");
}

std::pair<std::vector<std::string>, std::vector<std::string>> Blocking() {
  return {{"0.0.0.0/2", "64.0.0.0/2", "128.0.0.0/2", "192.0.0.0/2"},
          {"::/2", "4000::/2", "8000::/2", "c000::/2"}};
}

}  // namespace qv::hostnet
