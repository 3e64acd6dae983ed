/*
 * Gathers what the machine reports about its time zone, languages, interfaces, routes and
 * resolvers into one LocalFacts value. CollectFactsWithBudget reaches the platform only through
 * the functions in FactDeps, and LiveFactDeps supplies the Windows ones. A source that is unset or
 * fails leaves its own fact empty or with an error text, and collection goes on. VPN services and
 * the core state are read before the default routes, because their answers decide how an interface
 * is described.
 */
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <set>

#include "base/netaddr.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "core/coreapi/coreapi.h"
#include "host/hostnet/hostnet.h"
#include "host/overlay/overlay.h"
#include "leakcheck/leakfacts/leakfacts.h"
#include "platform/iphlp/iphlp.h"
#include "platform/paths/paths.h"
#include "platform/syserr/syserr.h"

namespace qv::leakfacts {

// CollectFactsWithBudget recognizes this error by its message, since InterfaceRef carries only
// text. Wrapping it in a longer message on the way would turn "no IPv6 default route" into
// "unknown".
const base::Error ErrNoRoute = base::New("no route");

namespace {

// A public resolver's anycast addresses: reachable only through a default route.
constexpr const char* kDefaultRouteProbeV4 = "1.1.1.1";
constexpr const char* kDefaultRouteProbeV6 = "2606:4700:4700::1111";

bool isIPv6Literal(const std::string& s) {
  auto ip = base::IPAddr::Parse(base::TrimSpace(s));
  return ip && ip->Is6() && !ip->Is4In6();
}

// Fills either Err or both Name and Display. qvKnown tells DescribeInterface whether the core
// answered, so an empty qvTun from a core that is down is not taken for a real name.
leakcheck::InterfaceRef lookupInterface(const base::Context& ctx, const FactDeps& d, const std::string& dest,
                                        bool ipv6, const std::vector<leakcheck::VPNService>& services,
                                        const std::string& qvTun, bool qvKnown) {
  leakcheck::InterfaceRef ref;
  if (!d.RouteOf) {
    ref.Err = "route lookup is not available on this platform";
    return ref;
  }
  auto name = d.RouteOf(ctx, dest, ipv6);
  if (!name.ok()) {
    ref.Err = name.error().Message();
    return ref;
  }
  if (name->empty()) {
    ref.Err = "route lookup returned no interface";
    return ref;
  }
  ref.Name = *name;
  ref.Display = leakcheck::DescribeInterface(ref.Name, services, qvTun, qvKnown);
  return ref;
}

std::string coreSocketPath() {
  if (const char* v = std::getenv("QV_STATUS_SOCKET")) {
    // A value made only of spaces counts as unset and falls through to the default path.
    std::string t(base::TrimSpace(v));
    if (!t.empty()) return t;
  }
  return "C:\\ProgramData\\qv\\qv.sock";
}

}  // namespace

// TZ takes precedence over the /etc/localtime link, and when it is set the link is not consulted,
// even if TZ yields no name. The result is an area/city name or an empty string.
std::string SystemTimezone() {
  std::string name;
  if (const char* tz = std::getenv("TZ")) {
    // A leading colon is allowed in TZ and is not part of the name. An absolute path is cut after
    // "zoneinfo/", which is 9 characters long, so /usr/share/zoneinfo/Europe/Berlin becomes
    // Europe/Berlin.
    name = std::string(base::TrimPrefix(tz, ":"));
    if (base::HasPrefix(name, "/")) {
      auto at = name.find("zoneinfo/");
      name = at == std::string::npos ? "" : name.substr(at + 9);
    }
  } else {
    char buf[PATH_MAX];
    ssize_t n = readlink("/etc/localtime", buf, sizeof buf - 1);
    if (n > 0) {
      // readlink does not write a terminating zero, so the string must be built from the returned
      // length.
      std::string link(buf, static_cast<size_t>(n));
      auto at = link.find("zoneinfo/");
      if (at != std::string::npos) name = link.substr(at + 9);
    }
  }
  // Names without a slash, such as UTC, are dropped because they do not name an area and city.
  if (name.empty() || name == "Local" || name.find('/') == std::string::npos) return "";
  return name;
}

std::vector<std::string> SystemLanguages() {
  // The order is the locale precedence: the first usable variable decides. A value of "C" or
  // "POSIX" in either case is passed over, so LC_ALL=posix with LC_MESSAGES=de_DE gives de_DE.
  for (const char* key : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* raw = std::getenv(key);
    if (!raw) continue;
    std::string v(base::TrimSpace(raw));
    std::string low = base::ToLower(v);
    if (v.empty() || low == "c" || low == "posix") continue;
    auto dot = v.find('.');
    // The encoding is cut off, so zh_CN.UTF-8 becomes zh_CN. A dot in first place is left alone,
    // since cutting there would return an empty language.
    if (dot != std::string::npos && dot != 0) v = v.substr(0, dot);
    return {v};
  }
  return {};
}

leakcheck::LocalFacts CollectFactsWithBudget(const base::Context& parent, std::chrono::nanoseconds budget,
                                             const FactDeps& d) {
  base::Context ctx = parent;
  base::CancelFunc cancel;
  // A zero or negative budget adds no deadline of its own and leaves cancel empty, which is why it
  // is tested before the call at the end.
  if (budget.count() > 0) std::tie(ctx, cancel) = base::WithTimeout(parent, budget);

  leakcheck::LocalFacts f;
  f.SystemTimezone = SystemTimezone();
  f.SystemLanguages = SystemLanguages();
  if (d.IfaceKinds) f.InterfaceKinds = d.IfaceKinds();
  if (d.IfaceAddrs) f.InterfaceAddrs = d.IfaceAddrs();
  if (d.Overlays) f.OverlayTenants = d.Overlays();
  if (d.RouteTable) {
    auto rows = d.RouteTable(ctx);
    if (rows.ok())
      f.Routes = std::move(*rows);
    else
      f.RoutesErr = rows.error().Message();
  }
  std::vector<leakcheck::VPNService> services;
  if (d.VPNServices) {
    auto s = d.VPNServices(ctx);
    if (s.ok()) services = std::move(*s);
  }
  // Stays false when the core is unset or fails, and the QV fields then keep their defaults.
  bool qvKnown = false;
  if (d.CoreState) {
    auto s = d.CoreState(ctx);
    if (s.ok()) {
      f.QVTunInterface = s->TunInterface;
      f.QVProtection = s->Protection;
      f.QVUDPMode = s->UDPMode;
      f.QVUDPTransport = s->UDPTransport;
      qvKnown = true;
    }
  }
  f.DefaultRouteV4 =
      lookupInterface(ctx, d, kDefaultRouteProbeV4, false, services, f.QVTunInterface, qvKnown);
  f.DefaultRouteV6 = lookupInterface(ctx, d, kDefaultRouteProbeV6, true, services, f.QVTunInterface, qvKnown);
  // Only the no-route message proves absence. A failure such as "access denied", or an empty
  // interface name, says nothing about the route and gives Unknown.
  if (!f.DefaultRouteV6.Name.empty() && f.DefaultRouteV6.Err.empty())
    f.IPv6DefaultPresent = tristate::Tristate::True();
  else if (f.DefaultRouteV6.Err == ErrNoRoute.Message())
    f.IPv6DefaultPresent = tristate::Tristate::False();
  else
    f.IPv6DefaultPresent = tristate::Tristate::Unknown();
  if (d.Resolvers) {
    auto r = d.Resolvers(ctx);
    if (!r.ok()) {
      f.DNSErr = r.error().Message();
    } else {
      f.DNSServers = std::move(*r);
      if (d.RouteOf) {
        // Each resolver is looked up under its own address family. One whose lookup fails stays in
        // DNSServers but gets no egress entry, so a missing key means the egress is not known.
        for (const auto& s : f.DNSServers) {
          auto name = d.RouteOf(ctx, s, isIPv6Literal(s));
          if (!name.ok()) continue;
          // The trimmed copy only tests for a blank name; the stored name is the one returned.
          std::string n(base::TrimSpace(*name));
          if (!n.empty()) f.DNSServerEgress[s] = *name;
        }
      }
    }
  }
  if (cancel) cancel({});
  return f;
}

// Finds the best interface index for the address, then turns the index into its alias. Both
// unreachable codes become ErrNoRoute so that callers can tell "no route" from a failed lookup;
// other errors pass through unchanged.
base::Result<std::string> WindowsRouteOf(const std::string& dest) {
  auto ip = base::IPAddr::Parse(base::TrimSpace(dest));
  if (!ip) return base::New("route lookup: not an IP address: " + dest);
  auto idx = platform::iphlp::GetBestInterfaceEx(*ip);
  if (!idx.ok()) {
    auto n = base::SysErrorNumber(idx.error(), base::ErrSpace::kWindows);
    if (n && (*n == platform::kErrorNetworkUnreachable || *n == platform::kErrorHostUnreachable))
      return ErrNoRoute;
    return idx.error();
  }
  auto ifc = platform::iphlp::GetIfEntryByIndex(*idx);
  if (!ifc.ok()) return ifc.error();
  if (ifc->alias.empty()) return base::New("route lookup returned no interface");
  return ifc->alias;
}

// Collects the resolvers of adapters that are up, in adapter order, each once. An empty result is
// reported as an error, so a successful result holds at least one server.
base::Result<std::vector<std::string>> WindowsResolvers() {
  auto adapters = platform::iphlp::GetAdaptersAddresses();
  if (!adapters.ok()) return adapters.error();
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& a : *adapters) {
    if (a.status != platform::iphlp::OperStatus::kUp) continue;
    for (const auto& s : a.dns_servers) {
      auto ip = base::IPAddr::Parse(base::TrimSpace(s));
      if (!ip) continue;
      std::string text = ip->WithZone("").Unmap().String();
      if (seen.insert(text).second) out.push_back(text);
    }
  }
  if (out.empty()) return base::New("no DNS servers reported by GetAdaptersAddresses");
  return out;
}

// Reads both families and tolerates the failure of one as long as the other yields a route. The
// first failure is returned only when no usable row was found.
base::Result<std::vector<leakcheck::RouteEntry>> ListWindowsRoutes() {
  std::map<platform::iphlp::Luid, std::string> names;
  // Route rows carry a LUID, and this map turns it into an alias. If the adapter query fails the
  // map is empty, so no row can be used.
  if (auto ifs = platform::iphlp::GetAdaptersAddresses(); ifs.ok())
    for (const auto& i : *ifs) names[i.luid] = i.alias;
  std::vector<leakcheck::RouteEntry> out;
  base::Error firstFail;
  for (auto fam : {platform::iphlp::Family::kIPv4, platform::iphlp::Family::kIPv6}) {
    auto rows = platform::iphlp::GetIpForwardTable2(fam);
    if (!rows.ok()) {
      if (!firstFail) firstFail = rows.error();
      continue;
    }
    for (const auto& r : *rows) {
      auto p = base::IPPrefix::Parse(r.prefix);
      auto it = names.find(r.luid);
      if (!p || it == names.end() || it->second.empty()) continue;
      auto hop = base::IPAddr::Parse(r.next_hop);
      leakcheck::RouteEntry e;
      e.Destination = p->String();
      e.Interface = it->second;
      e.OnLink = r.next_hop.empty() || (hop && hop->IsUnspecified());
      out.push_back(std::move(e));
    }
  }
  if (out.empty()) {
    if (firstFail) return firstFail;
    return base::New("GetIPForwardTable2 returned no usable routes");
  }
  return out;
}

// An adapter of an unlisted type still gets an entry, as kUnknown, whereas a failed query gives an
// empty map.
std::map<std::string, leakcheck::InterfaceKind> ListInterfaceKinds() {
  std::map<std::string, leakcheck::InterfaceKind> out;
  auto ifs = platform::iphlp::GetAdaptersAddresses();
  if (!ifs.ok()) return out;
  using K = leakcheck::InterfaceKind;
  for (const auto& i : *ifs) {
    K k = K::kUnknown;
    if (i.type == platform::iphlp::kIfTypeSoftwareLoopback)
      k = K::kLoopback;
    else if (i.type == platform::iphlp::kIfTypeTunnel || i.type == platform::iphlp::kIfTypePropVirtual)
      k = K::kPointToPoint;
    else if (i.type == platform::iphlp::kIfTypeEthernet || i.type == platform::iphlp::kIfTypeIeee80211)
      k = K::kBroadcast;
    out[i.alias] = k;
  }
  return out;
}

std::map<std::string, std::vector<std::string>> ListInterfaceAddrs() {
  std::map<std::string, std::vector<std::string>> out;
  auto ifs = platform::iphlp::GetAdaptersAddresses();
  if (!ifs.ok()) return out;
  for (const auto& i : *ifs) {
    std::vector<std::string> addrs;
    for (const auto& a : i.addresses)
      if (!a.empty()) addrs.push_back(a);
    if (!addrs.empty()) out[i.alias] = std::move(addrs);
  }
  return out;
}

// Detection gets the names and addresses of all adapters, whether up or down. Addresses arrive
// with a prefix length, so they are parsed as prefixes and only the address part is passed on.
std::vector<std::string> ListOverlayTenants() {
  auto ifs = platform::iphlp::GetAdaptersAddresses();
  if (!ifs.ok()) return {};
  std::vector<std::string> names;
  std::vector<base::IPAddr> addrs;
  for (const auto& i : *ifs) {
    names.push_back(i.alias);
    for (const auto& a : i.addresses)
      if (auto p = base::IPPrefix::Parse(a)) addrs.push_back(p->Addr());
  }
  std::vector<std::string> out;
  for (const auto& t : overlay::Detect(names, addrs)) out.push_back(t.Name);
  return out;
}

FactDeps LiveFactDeps() {
  FactDeps d;
  // The IPv6 flag is not needed here, because WindowsRouteOf takes the family from the address
  // itself.
  d.RouteOf = [](const base::Context&, const std::string& dest, bool) { return WindowsRouteOf(dest); };
  d.Resolvers = [](const base::Context&) { return WindowsResolvers(); };
  d.CoreState = [](const base::Context&) -> base::Result<CoreStateFacts> {
    // The control request carries its own 3 s limit.
    auto rt = coreapi::FetchRuntimeState(platform::MapWindowsPath(coreSocketPath()));
    if (!rt.ok()) return rt.error();
    CoreStateFacts s;
    s.TunInterface = rt->TunName;
    return s;
  };
  d.RouteTable = [](const base::Context&) { return ListWindowsRoutes(); };
  d.IfaceKinds = ListInterfaceKinds;
  d.IfaceAddrs = ListInterfaceAddrs;
  d.Overlays = ListOverlayTenants;
  return d;
}

}  // namespace qv::leakfacts
