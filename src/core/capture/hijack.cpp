#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/capture/capture.h"
#include "host/hostnet/hostnet.h"
#include "host/winfw/winfw.h"
#include "platform/iphlp/iphlp.h"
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

// One route this capture really added, deleted again on undo.
struct addedRoute {
  uint64_t luid = 0;
  IPPrefix dest;  // masked
  IPAddr nh;
};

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

installOutcome addPlannedRoutes(uint64_t tunLuid, const physicalWays& phys, const std::vector<winRoute>& plan,
                                bool ignoreExists) {
  installOutcome out;
  for (const auto& r : plan) {
    auto parsed = IPPrefix::Parse(r.Dest);
    if (!parsed || !parsed->IsValid()) {
      out.err = Errorf("parsing the route prefix %q: %w", r.Dest,
                       base::New(r.Dest.find('/') == std::string::npos
                                     ? "no prefix length (an address needs /32 or /128 here)"
                                     : "not a valid prefix"));
      return out;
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
    iphlp::Route route;
    route.prefix = dest.String();
    route.next_hop = nh.String();
    route.luid = luid;
    route.metric = 0;
    if (Error e = iphlp::CreateIpForwardEntry2(route)) {
      if (ignoreExists && platform::WinCodeOf(e) == platform::kErrorObjectAlreadyExists) continue;
      out.err = Errorf("adding the route %s via %s: %w", dest.String(), nh.String(), e);
      return out;
    }
    out.added.push_back({luid, dest, nh});
  }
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
  for (auto it = added.rbegin(); it != added.rend(); ++it) {
    iphlp::Route r;
    r.prefix = it->dest.String();
    r.next_hop = it->nh.String();
    r.luid = it->luid;
    (void)iphlp::DeleteIpForwardEntry2(r);
  }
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

  auto installed = addPlannedRoutes(tun.LUID, phys, routePlan(serverBypass, userBypass, v6), true);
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
  // What this adds is not recorded: the first capture's undo deletes only its own routes.
  auto installed = addPlannedRoutes(tun.LUID, phys, routePlan(serverBypass, userBypass, v6), true);
  if (installed.err) return installed.err;
  if (Error e = winfw::EnableCrashFloor(CrashFloorPermit(serverBypass, userBypass)))
    base::Logf("windows: could not refresh the crash floor after the route change: %v", e);
  return {};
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
