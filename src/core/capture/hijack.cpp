#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/capture/capture.h"
#include "host/hostnet/hostnet.h"
#include "host/winfw/winfw.h"
#include "platform/iphlp/iphlp.h"
#include "platform/paths/paths.h"
#include "platform/syserr/syserr.h"

namespace qv::capture {

namespace iphlp = platform::iphlp;
using base::Error;
using base::Errorf;
using base::IPAddr;
using base::IPPrefix;

const Error ErrRehijackLeftRoutesUnchanged = base::New("rehijack left the installed routes unchanged");

namespace {

// How a planned route goes.
enum class winRouteVia : int {
  kTunV4 = 0,     // into the TUN, on-link 0.0.0.0
  kPhysical = 1,  // around the TUN through the physical default route of the destination's family
  kTunV6 = 2,     // into the TUN, on-link ::
};

struct winRoute {
  std::string Dest;  // prefix text
  winRouteVia Via = winRouteVia::kPhysical;
  bool operator==(const winRoute&) const = default;
};

// One route a Core added, deleted again on undo.
struct addedRoute {
  uint64_t luid = 0;
  IPPrefix dest;  // masked
  IPAddr nh;
  bool operator==(const addedRoute& o) const { return luid == o.luid && dest == o.dest && nh == o.nh; }
};

// The record of the routes Cores added: written before a route is added, so that a Core
// that dies without its undo leaves its routes named. The next Core takes the record over
// and its undo removes them with its own; the Guardian's clean-up after a proven stop
// removes what is still recorded. A route the record does not name is never touched.
std::mutex recordMu;

std::string recordPath() {
  return platform::StateDir() + "/core-routes";
}

std::vector<addedRoute> readRecordLocked() {
  std::vector<addedRoute> out;
  auto text = base::ReadFile(recordPath());
  if (!text.ok()) return out;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string luid, dest, nh;
    if (!(f >> luid >> dest >> nh)) continue;
    addedRoute r;
    r.luid = std::strtoull(luid.c_str(), nullptr, 16);
    auto p = IPPrefix::Parse(dest);
    auto a = IPAddr::Parse(nh);
    if (r.luid == 0 || !p || !p->IsValid() || !a) continue;
    r.dest = p->Masked();
    r.nh = *a;
    if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  }
  return out;
}

// Replaces the record with routes; none removes it.
Error writeRecordLocked(const std::vector<addedRoute>& routes) {
  if (routes.empty()) {
    if (::unlink(recordPath().c_str()) != 0 && errno != ENOENT)
      return Errorf("removing the route record: %s", std::strerror(errno));
    return {};
  }
  std::string text;
  for (const auto& r : routes) text += base::Sprintf("%#x %s %s\n", r.luid, r.dest.String(), r.nh.String());
  if (!platform::MakeDirs(platform::StateDir(), 0700)) return Errorf("creating %s", platform::StateDir());
  return base::WriteFileAtomic(recordPath(), text, 0600);
}

// Adds more to the record (each route once).
Error recordRoutes(const std::vector<addedRoute>& more) {
  std::lock_guard lk(recordMu);
  auto routes = readRecordLocked();
  const size_t had = routes.size();
  for (const auto& r : more)
    if (std::find(routes.begin(), routes.end(), r) == routes.end()) routes.push_back(r);
  return routes.size() == had ? Error{} : writeRecordLocked(routes);
}

// Takes routes out of the record.
void forgetRoutes(const std::vector<addedRoute>& gone) {
  std::lock_guard lk(recordMu);
  auto routes = readRecordLocked();
  const size_t had = routes.size();
  std::erase_if(routes,
                [&](const addedRoute& r) { return std::find(gone.begin(), gone.end(), r) != gone.end(); });
  if (routes.size() != had)
    if (Error e = writeRecordLocked(routes)) base::Logf("windows: could not update the route record: %v", e);
}

IPAddr hopOf(const iphlp::Route& r, bool v4) {
  if (auto a = IPAddr::Parse(r.next_hop)) return *a;
  return v4 ? IPAddr::FromV4(0u) : *IPAddr::Parse("::");
}

// Whether the table holds route (any metric).
bool present(const std::vector<iphlp::Route>& table, const addedRoute& route) {
  for (const auto& t : table) {
    auto p = IPPrefix::Parse(t.prefix);
    if (t.luid == route.luid && p && p->Masked() == route.dest &&
        hopOf(t, route.dest.Addr().Is4()) == route.nh)
      return true;
  }
  return false;
}

std::vector<iphlp::Route> routeTable() {
  std::vector<iphlp::Route> out;
  for (auto f : {iphlp::Family::kIPv4, iphlp::Family::kIPv6})
    if (auto t = iphlp::GetIpForwardTable2(f); t.ok()) out.insert(out.end(), t->begin(), t->end());
  return out;
}

void deleteRoute(const addedRoute& r) {
  iphlp::Route route;
  route.prefix = r.dest.String();
  route.next_hop = r.nh.String();
  route.luid = r.luid;
  (void)iphlp::DeleteIpForwardEntry2(route);
}

// Deletes every recorded route and the record; what fails to go stays recorded.
void removeRecordedRoutes() {
  std::lock_guard lk(recordMu);
  auto routes = readRecordLocked();
  if (routes.empty()) return;
  for (auto it = routes.rbegin(); it != routes.rend(); ++it) deleteRoute(*it);
  const auto table = routeTable();
  std::vector<addedRoute> left;
  for (const auto& r : routes)
    if (present(table, r)) left.push_back(r);
  if (Error e = writeRecordLocked(left)) base::Logf("windows: could not update the route record: %v", e);
}

// The physical way out of each family. An IPv6 bypass entry goes through the IPv6 default
// route: the IPv4 gateway cannot carry it, and the platform refuses a route that mixes
// the families.
struct physicalWays {
  hostnet::DefaultRoute v4;
  std::optional<hostnet::DefaultRoute> v6;
};

Error probePhysical(physicalWays& out) {
  auto v4 = hostnet::PhysicalDefaultRouteLUID();
  if (!v4.ok()) return v4.error();
  out.v4 = *v4;
  // The IPv4 table was just read; an IPv6 table that cannot be read counts as no IPv6 way out.
  auto v6 = hostnet::PhysicalDefaultRouteV6LUID();
  if (v6.ok()) out.v6 = *v6;
  return {};
}

std::string listText(const std::vector<std::string>& l) {
  std::string s = "[";
  for (size_t i = 0; i < l.size(); ++i) s += (i ? " " : "") + l[i];
  return s + "]";
}

struct installOutcome {
  std::vector<addedRoute> added;
  Error err;
};

// The plan's routes as the Core adds them, in order, up to an entry that does not parse
// (its error returned). An IPv6 entry without an IPv6 way out gets none (and a log line).
Error resolvePlan(uint64_t tunLuid, const physicalWays& phys, const std::vector<winRoute>& plan,
                  std::vector<addedRoute>* out) {
  for (const auto& r : plan) {
    auto parsed = IPPrefix::Parse(r.Dest);
    if (!parsed || !parsed->IsValid()) {
      return Errorf("parsing the route prefix %q: %w", r.Dest,
                    base::New(r.Dest.find('/') == std::string::npos
                                  ? "no prefix length (an address needs /32 or /128 here)"
                                  : "not a valid prefix"));
    }
    const IPPrefix dest = parsed->Masked();
    uint64_t luid = 0;
    IPAddr nh;
    switch (r.Via) {
      case winRouteVia::kTunV4:
        luid = tunLuid;
        nh = IPAddr::FromV4(0u);
        break;
      case winRouteVia::kTunV6:
        luid = tunLuid;
        nh = *IPAddr::Parse("::");
        break;
      case winRouteVia::kPhysical:
        if (dest.Addr().Is4()) {
          luid = phys.v4.LUID;
          nh = phys.v4.Gateway;
        } else if (phys.v6) {
          luid = phys.v6->LUID;
          nh = phys.v6->Gateway;
        } else {
          base::Logf(
              "windows: %s is IPv6 but this machine has no physical IPv6 default route, so no bypass route "
              "is "
              "added for it",
              dest.String());
          continue;
        }
        break;
    }
    out->push_back({luid, dest, nh});
  }
  return {};
}

// Adds the plan's routes that are not there yet, each recorded before it is added. A route
// already there stays as it is: an earlier Core's (recorded) stays recorded, anyone else's
// is left alone and never recorded.
installOutcome addPlannedRoutes(uint64_t tunLuid, const physicalWays& phys,
                                const std::vector<winRoute>& plan) {
  installOutcome out;
  std::vector<addedRoute> routes;
  // The entries before one that does not parse still go in, as they would one by one.
  Error planErr = resolvePlan(tunLuid, phys, plan, &routes);
  const auto table = routeTable();
  std::vector<addedRoute> missing;
  for (const auto& r : routes)
    if (!present(table, r) && std::find(missing.begin(), missing.end(), r) == missing.end())
      missing.push_back(r);
  if (Error e = recordRoutes(missing))
    base::Logf("windows: could not record the routes before adding them (a crashed Core leaves them): %v", e);
  for (size_t i = 0; i < missing.size(); ++i) {
    const addedRoute& r = missing[i];
    iphlp::Route route;
    route.prefix = r.dest.String();
    route.next_hop = r.nh.String();
    route.luid = r.luid;
    route.metric = 0;
    if (Error e = iphlp::CreateIpForwardEntry2(route)) {
      if (platform::WinCodeOf(e) == platform::kErrorObjectAlreadyExists) {
        forgetRoutes({r});  // someone else's, added meanwhile
        continue;
      }
      forgetRoutes({missing.begin() + static_cast<std::ptrdiff_t>(i), missing.end()});
      out.err = Errorf("adding the route %s via %s: %w", r.dest.String(), r.nh.String(), e);
      return out;
    }
    out.added.push_back(r);
  }
  out.err = planErr;
  return out;
}

// Makes addr the interface's only address of its family; the other family's stay.
Error setOnlyAddress(uint64_t luid, const IPPrefix& addr) {
  auto ifc = iphlp::GetIfEntry2(luid);
  if (!ifc.ok()) return ifc.error();
  std::vector<std::string> kept;
  for (const auto& a : ifc->addresses) {
    auto p = IPPrefix::Parse(a);
    if (p && p->Addr().Is4() != addr.Addr().Is4()) kept.push_back(a);
  }
  kept.push_back(addr.String());
  return iphlp::SetInterfaceAddresses(luid, kept);
}

void undoCapture(uint64_t tunLuid, const std::vector<addedRoute>& added, bool ownsDNSLeak) {
  if (Error e = winfw::DisableCrashFloor())
    base::Logf("windows: could not remove the crash floor (qv down clears it again): %v", e);
  if (ownsDNSLeak) winfw::DisableDNSLeak();
  (void)iphlp::SetInterfaceDnsServers(tunLuid, {});
  // What this Core added, then what the record names (an earlier Core's too).
  for (auto it = added.rbegin(); it != added.rend(); ++it) deleteRoute(*it);
  removeRecordedRoutes();
}

std::vector<std::string> builtinPermits() {
  std::vector<std::string> out;
  for (auto p : hostnet::PrivateIPv4CIDRs) out.emplace_back(p);
  for (auto p : hostnet::PrivateIPv6CIDRs) out.emplace_back(p);
  out.emplace_back("255.255.255.255/32");
  out.emplace_back("224.0.0.0/4");
  return out;
}

// The plan, in the order it is installed: private ranges, the server list, the user
// list (all around the TUN), "0.0.0.0/1" and "128.0.0.0/1" into the TUN, then "::/1" and
// "8000::/1" only with v6.
std::vector<winRoute> routePlan(const std::vector<std::string>& serverBypass,
                                const std::vector<std::string>& userBypass, bool v6) {
  std::vector<winRoute> plan;
  for (const char* p : kPrivateRanges) plan.push_back({p, winRouteVia::kPhysical});
  for (const auto& s : serverBypass) plan.push_back({s, winRouteVia::kPhysical});
  for (const auto& u : userBypass) plan.push_back({u, winRouteVia::kPhysical});
  plan.push_back({"0.0.0.0/1", winRouteVia::kTunV4});
  plan.push_back({"128.0.0.0/1", winRouteVia::kTunV4});
  if (v6) {
    plan.push_back({"::/1", winRouteVia::kTunV6});
    plan.push_back({"8000::/1", winRouteVia::kTunV6});
  }
  return plan;
}

// Whether the host has IPv6: an IPv6 interface address other than ::1 (link-local counts).
base::Result<bool> ipv6HostEnabledWithError() {
  auto ifs = iphlp::GetAdaptersAddresses();
  if (!ifs.ok()) return ifs.error();
  const IPAddr loopback = *IPAddr::Parse("::1");
  for (const auto& i : *ifs) {
    for (const auto& a : i.addresses) {
      auto p = IPPrefix::Parse(a);
      if (!p) continue;
      const IPAddr ip = p->Addr().WithZone("");
      if (ip.Is6() && !ip.Is4In6() && ip != loopback) return true;
    }
  }
  return false;
}

}  // namespace

base::Result<UndoFunc> Hijack(const TUNHandle& tun, const std::vector<std::string>& serverBypass,
                              const std::vector<std::string>& userBypass) {
  if (tun.LUID == 0) return base::New("qv: the wintun adapter LUID is missing (OpenTUN never filled it in)");
  auto addr = IPPrefix::Parse(tun.Addr);
  if (!addr || !addr->IsValid() || !addr->Addr().Is4())
    return Errorf("parsing the TUN address %q: %w", tun.Addr,
                  base::New("not an IPv4 address with a prefix length"));
  if (Error e = setOnlyAddress(tun.LUID, *addr)) return Errorf("configuring the wintun v4 address: %w", e);
  (void)iphlp::SetInterfaceMetric(tun.LUID, iphlp::Family::kIPv4, 0);

  physicalWays phys;
  if (Error e = probePhysical(phys)) return Errorf("probing the physical default route: %w", e);

  bool v6 = false;
  if (auto has = ipv6HostEnabledWithError(); has.ok() && *has) {
    if (Error e = setOnlyAddress(tun.LUID, *IPPrefix::Parse(kTunIPv6Addr))) {
      base::Logf(
          "windows: could not bring up IPv6 on the TUN, so the v6 block is skipped (the v4 hijack is "
          "unaffected): %v",
          e);
    } else {
      (void)iphlp::SetInterfaceMetric(tun.LUID, iphlp::Family::kIPv6, 0);
      v6 = true;
    }
  }

  auto installed = addPlannedRoutes(tun.LUID, phys, routePlan(serverBypass, userBypass, v6));
  if (installed.err) {
    undoCapture(tun.LUID, installed.added, false);
    return installed.err;
  }

  bool ownsDNSLeak = false;
  if (Error e = winfw::BlockDNSLeak(tun.LUID, {}))
    base::Logf(
        "windows: could not enable the WFP DNS leak protection (the route hijack is still in effect): %v", e);
  else
    ownsDNSLeak = true;

  if (Error e = winfw::EnableCrashFloor(CrashFloorPermit(serverBypass, userBypass)))
    base::Logf(
        "windows: could not install the crash floor (a crashed Core would let traffic out directly): %v", e);

  if (Error e = iphlp::SetInterfaceDnsServers(tun.LUID, {kTunDNS}))
    base::Logf(
        "windows: could not set TUN DNS=%s (DNS may leak out the physical NIC, or be blocked by WFP): %v",
        kTunDNS, e);

  base::Logf(
      "windows: the default route is hijacked into %s (LUID=%#x); bypass via %s; server=%v user=%v "
      "v6blocked=%v "
      "WFP-DNS=%v TUN-DNS=%s",
      tun.Name, tun.LUID, phys.v4.Gateway.String(), listText(serverBypass), listText(userBypass), v6,
      ownsDNSLeak, kTunDNS);

  return UndoFunc([luid = tun.LUID, added = std::move(installed.added), ownsDNSLeak] {
    undoCapture(luid, added, ownsDNSLeak);
  });
}

Error RehijackRoutes(const TUNHandle& tun, const std::vector<std::string>& serverBypass,
                     const std::vector<std::string>& userBypass) {
  if (tun.LUID == 0)
    return Errorf("%w: qv: the wintun adapter LUID is missing", ErrRehijackLeftRoutesUnchanged);
  physicalWays phys;
  if (Error e = probePhysical(phys))
    return Errorf("%w: probing the physical default route: %w", ErrRehijackLeftRoutesUnchanged, e);
  auto has = ipv6HostEnabledWithError();
  const bool v6 = has.ok() && *has;
  // What this adds is recorded too: the capture's undo takes it out with the rest.
  auto installed = addPlannedRoutes(tun.LUID, phys, routePlan(serverBypass, userBypass, v6));
  if (installed.err) return installed.err;
  if (Error e = winfw::EnableCrashFloor(CrashFloorPermit(serverBypass, userBypass)))
    base::Logf("windows: could not refresh the crash floor after the route change: %v", e);
  return {};
}

void RemoveRecordedRoutes() {
  removeRecordedRoutes();
}

std::vector<IPPrefix> RoutedAround(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                   const std::vector<std::string>& c) {
  std::vector<IPPrefix> out;
  auto take = [&](const std::vector<std::string>& list) {
    for (const auto& raw : list) {
      const std::string_view text = base::TrimSpace(raw);
      std::optional<IPPrefix> p;
      if (text.find('/') == std::string_view::npos) {
        if (auto ip = IPAddr::Parse(text)) p = IPPrefix(ip->WithZone(""), ip->BitLen());
      } else {
        p = IPPrefix::Parse(text);
      }
      if (!p || !p->IsValid()) continue;
      const IPPrefix m = p->Masked();
      bool seen = false;
      for (const auto& o : out) seen = seen || o == m;
      if (!seen) out.push_back(m);
    }
  };
  take(a);
  take(b);
  take(c);
  return out;
}

std::vector<IPPrefix> CrashFloorPermit(const std::vector<std::string>& serverBypass,
                                       const std::vector<std::string>& userBypass) {
  return RoutedAround(builtinPermits(), serverBypass, userBypass);
}

}  // namespace qv::capture
