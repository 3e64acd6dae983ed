// Judge and its ten fixed-row judges: who carries the traffic, WebRTC, IPv6, DNS and routes
// around the tunnel (the path), then local addresses, clock, language and fingerprint
// defences (identity) and what any site can read (surface).
#include <algorithm>

#include "base/strings.h"
#include "leakcheck/leakcheck/leakcheck.h"
#include "leakcheck/leakcheck/leakcheck_internal.h"
#include "leakcheck/leakcheck/settings.h"

namespace qv::leakcheck {

namespace {

const std::string kNeverArrived =
    "Not checked: the browser half of this check never arrived. The page was never run to completion — the "
    "tab "
    "was closed, the browser never opened, or the check timed out. Nothing was contacted, so nothing can be "
    "concluded.";

// The two leading spaces set the endpoint apart from the value it is appended to on an evidence
// line.
std::string Via(std::string_view endpoint) {
  return "  via " + std::string(endpoint);
}

std::string Joined(const std::vector<std::string>& v) {
  return base::Join(v, ", ");
}

std::string Trimmed(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

// A judge's starting point: its fixed row, not checked, nothing said.
Finding Row(std::string_view id) {
  // Title and section come from Outline(), so the id passed in must match an entry there exactly.
  // A judge that returns early without setting a verdict leaves the row as not checked.
  for (const CheckOutline& o : Outline())
    if (o.ID == id) {
      Finding f;
      f.ID = o.ID;
      f.Title = o.Title;
      f.Section = o.Section;
      return f;
    }
  // An id missing from the outline still gives a usable row, but without title or section.
  Finding f;
  f.ID = std::string(id);
  return f;
}

// The browser half never came: every row it feeds says so and nothing else.
bool NeverArrived(const BrowserReport& b, Finding& f) {
  // Silent() is used and not Empty(), so a report that carries only errors still goes through to
  // the judge, which can then quote the browser's own error.
  if (!b.Silent()) return false;
  f.Verdict = Verdict::kNotChecked;
  f.Say(kNeverArrived);
  f.Evidence = {"browser report: never arrived"};
  return true;
}

// False covers both "no tunnel" and "could not tell". A caller that must word these differently
// has to test for kUnknown itself.
bool IsTunnelOwner(TunnelOwner o) {
  return o == TunnelOwner::kQVTun || o == TunnelOwner::kOtherTunnel;
}

// The value wins if both are given, and the error is then not shown. An empty value with the error
// "timeout" gives "not observed (timeout)", the same wording as InterfaceRef::Label().
std::string OrElse(const std::string& value, const std::string& err) {
  if (!value.empty()) return value;
  if (!err.empty()) return "not observed (" + err + ")";
  return "not observed";
}

}  // namespace

// Here kBad means that qv is not running, not that something leaked; judgeCarrier turns the answer
// into a verdict. A reported tunnel interface settles it before the protection word is read.
// Otherwise " Off " is trimmed and lowered to "off" and gives kBad, "blocked" still counts as
// running, and an unlisted word gives kNotChecked.
Verdict qvRunningVerdict(const LocalFacts& f) {
  if (!base::TrimSpace(f.QVTunInterface).empty()) return Verdict::kOK;
  const std::string p = base::ToLower(base::TrimSpace(f.QVProtection));
  if (p.empty() || p == "off") return Verdict::kBad;
  if (p == "protected" || p == "blocked" || p == "needs_attention") return Verdict::kOK;
  return Verdict::kNotChecked;
}

std::string describeOwner(TunnelOwner owner, const LocalFacts& f) {
  switch (owner) {
    case TunnelOwner::kNone:
      return f.DefaultRouteV4.Label() + " — no tunnel";
    case TunnelOwner::kQVTun:
    case TunnelOwner::kOtherTunnel:
      return f.DefaultRouteV4.Label();
    // With an unknown owner the label is withheld, since naming the interface would suggest that
    // it had been identified.
    default:
      return "an interface that could not be identified";
  }
}

// Gives one line per non-blank tenant, worded as a possibility because the facts show only that
// the tenant is running. Callers add these lines only when another tunnel owns the route, where
// they may explain why.
std::vector<std::string> tenantSuspicion(const LocalFacts& f) {
  std::vector<std::string> out;
  for (const std::string& t : f.OverlayTenants) {
    if (base::TrimSpace(t).empty()) continue;
    out.push_back(t + " is also running on this machine — if you turned on " + "a " + t +
                  " exit node, that would explain why it, and not qv, is carrying " + "this traffic");
  }
  return out;
}

// Text that does not parse as an address counts as not loopback, so judgeDNS goes on to compare
// its egress interface.
bool isLoopbackResolver(std::string_view text) {
  auto a = base::IPAddr::Parse(base::TrimSpace(text));
  return a && a->IsLoopback();
}

// These lines go into the report as a whole, apart from the evidence on each row. Each line is
// present even when nothing was observed, so a gap shows up as "not observed" and not as a missing
// line.
std::vector<std::string> collectEvidence(const BrowserReport& b, const LocalFacts& f) {
  return {
      "http exit (v4): " + OrElse(b.ExitV4, b.ExitV4Err) + Via(kEchoV4Endpoint),
      "http exit (v6): " + OrElse(b.ExitV6, b.ExitV6Err) + Via(kEchoV6Endpoint),
      "webrtc srflx: " + OrElse(Joined(b.SRFLX), b.STUNErr) + Via(kSTUNEndpoint),
      "default route (v4): " + f.DefaultRouteV4.Label(),
      "default route (v6): " + f.DefaultRouteV6.Label(),
      "resolvers: " + OrElse(Joined(f.DNSServers), f.DNSErr),
      "browser: " + OrElse(b.UserAgent, ""),
      "qv tun interface: " + OrElse(f.QVTunInterface, ""),
      "qv protection: " + OrElse(f.QVProtection, ""),
  };
}

// Combines two questions: who owns the default route, and whether qv is running. Traffic through
// qv is fine. Traffic through anything else is bad only if qv is running, and mere information if
// it is not.
Finding judgeCarrier(const LocalFacts& f) {
  Finding row = Row("traffic_carrier");
  const TunnelOwner owner = WhoOwnsTheRoute(f);
  // This comes first because the sentences below all name the carrier, and an unknown owner gives
  // them nothing true to say.
  if (owner == TunnelOwner::kUnknown) {
    row.Say("Not checked: it could not be determined which interface public traffic leaves through.");
    if (!f.DefaultRouteV4.Err.empty()) row.Evidence.push_back("route lookup: " + f.DefaultRouteV4.Err);
    return row;
  }
  const std::string label = f.DefaultRouteV4.Label();
  row.Evidence.push_back("public traffic leaves via: " + label);
  const Verdict running = qvRunningVerdict(f);
  // Reached only when no tunnel interface was reported and the protection word is neither a
  // running state nor "off". Judging now could call a tunnel that is still changing state a
  // failure.
  if (running == Verdict::kNotChecked) {
    row.Say(
        "qv is in a transitional state (%s), so whether it should be carrying this traffic cannot be judged "
        "yet.",
        {base::ToLower(base::TrimSpace(f.QVProtection))});
    return row;
  }
  if (owner == TunnelOwner::kQVTun) {
    row.Verdict = Verdict::kOK;
    row.Say("Your public traffic is carried by qv (%s).", {label});
    // ClassifyTunnels leaves out qv's own interface, so the claims listed here belong to other
    // tunnels. They are added as evidence and do not change the verdict, because qv owns the route
    // at this moment.
    for (const TunnelClaim& c : ClassifyTunnels(f))
      if (c.ClaimsPublicSpace)
        row.Evidence.push_back(c.Interface + " also claims public address space (" + Joined(c.Prefixes) +
                               ") — traffic goes through qv today, " +
                               "but the kernel picks by metric, so that could change without warning");
    return row;
  }
  // With qv not running there is no promise to break, so the row reports the carrier without
  // blaming anyone.
  if (running == Verdict::kBad) {
    row.Verdict = Verdict::kInfo;
    if (owner == TunnelOwner::kNone)
      row.Say("No tunnel is carrying this machine's traffic — it leaves directly through %s.", {label});
    else
      row.Say(
          "Your public traffic is carried by %s, which qv is not managing. No sign of qv carrying traffic on "
          "this machine.",
          {label});
    return row;
  }
  // From here on qv is running and does not own the route, so both wordings below share the bad
  // verdict.
  row.Verdict = Verdict::kBad;
  const std::string tun = Trimmed(f.QVTunInterface);
  // The name is missing when only the protection word showed that qv is running. With "qv0" the
  // sentence starts "qv is running (qv0), but"; without it the brackets vanish too.
  const std::string suffix = tun.empty() ? "" : " (" + tun + ")";
  if (owner == TunnelOwner::kNone) {
    row.Say(
        "qv is running%s, but public traffic is not entering its tunnel at all — it leaves directly through "
        "%s. "
        "Whatever qv reports about itself, this traffic is not protected.",
        {suffix, label});
  } else {
    row.Say(
        "qv is running%s, but your public traffic is carried by %s instead. Whatever qv reports about "
        "itself, it "
        "is not the one carrying this traffic.",
        {suffix, label});
    for (std::string& line : tenantSuspicion(f)) row.Evidence.push_back(std::move(line));
  }
  return row;
}

// Compares the addresses that the STUN server saw with the IPv4 address that the HTTP echo saw.
// The checks run in order: report arrived, no STUN error, at least one candidate, an exit address,
// and one that parses. Each failed check returns with the verdict still at not checked, so missing
// data can't pass as agreement.
Finding judgeWebRTC(const BrowserReport& b, const LocalFacts& f) {
  Finding row = Row("webrtc_srflx");
  if (NeverArrived(b, row)) return row;
  const std::string stun(kSTUNEndpoint), echo4(kEchoV4Endpoint);
  if (!b.STUNErr.empty()) {
    row.Say("WebRTC could not be checked: %s", {b.STUNErr});
    row.Evidence = {"stun: " + stun, "stun error: " + b.STUNErr};
    return row;
  }
  if (b.SRFLX.empty()) {
    row.Say("WebRTC could not be checked: no server-reflexive candidate was returned.");
    row.Evidence = {"stun: " + stun};
    return row;
  }
  if (b.ExitV4.empty()) {
    row.Say("WebRTC could not be compared: %s",
            {b.ExitV4Err.empty() ? std::string("the HTTP exit address was not observed") : b.ExitV4Err});
    row.Evidence = {"srflx: " + Joined(b.SRFLX), "echo v4: " + echo4};
    return row;
  }
  // The echo's answer is text from the network and may be a login page, so it must parse as an
  // address before it is compared. The sentence and evidence quote a shortened form of it.
  auto addr = base::IPAddr::Parse(base::TrimSpace(b.ExitV4));
  if (!addr) {
    const std::string shown = abbreviate(b.ExitV4);
    row.Say(
        "WebRTC could not be compared: the IPv4 echo answered with %s, which is not an IP address — the "
        "response "
        "did not come from the echo service (a captive portal or an error page, most likely).",
        {shown});
    row.Evidence = {"echo v4 answered: " + shown + Via(echo4), "srflx: " + Joined(b.SRFLX)};
    return row;
  }
  // The parsed address is written out again, so the comparison below uses its canonical text and
  // not the echo's spelling or blanks.
  const std::string exit = addr->String();
  const TunnelOwner owner = WhoOwnsTheRoute(f);
  row.Evidence = {"http exit (v4): " + exit + Via(echo4), "webrtc srflx: " + Joined(b.SRFLX) + Via(stun)};
  std::vector<std::string> differ;
  for (const std::string& s : b.SRFLX)
    if (base::TrimSpace(s) != exit) differ.push_back(s);
  row.Evidence.push_back("public traffic leaves via: " + describeOwner(owner, f));
  if (!differ.empty()) {
    row.Verdict = Verdict::kBad;
    row.Say("WebRTC reached the internet from %s, but HTTP traffic left from %s.", {Joined(differ), exit});
    // Tested before the UDP mode, so it wins when both are set. It takes back the bad verdict set
    // above, because a different address is expected here and can't be told apart from the real
    // one.
    if (owner == TunnelOwner::kQVTun && !f.QVUDPTransport.empty()) {
      row.Verdict = Verdict::kNotChecked;
      row.Also(
          "qv is configured to send UDP through a separate tunnel (udp.transport), so WebRTC leaving from a "
          "different address is expected — but qv cannot tell that tunnel's exit apart from your real "
          "address, "
          "so this cannot be settled either way. To get a definitive answer, remove udp.transport and check "
          "again.");
      row.Evidence.push_back("qv udp.transport: " + f.QVUDPTransport);
    } else if (owner == TunnelOwner::kQVTun && f.QVUDPMode == "direct-realtime") {
      // The setting explains the difference but does not excuse it: the verdict stays bad, since
      // the real address is still exposed.
      row.Also(
          "This is what udp.mode=direct-realtime does: it sends all UDP (including QUIC and WebRTC) straight "
          "out "
          "with your real address, trading anonymity for latency.");
      row.Evidence.push_back("qv udp.mode: direct-realtime");
    } else if (owner == TunnelOwner::kQVTun) {
      row.Also("WebRTC is bypassing the tunnel.");
    } else if (owner == TunnelOwner::kOtherTunnel) {
      row.Also("WebRTC is bypassing %s.", {f.DefaultRouteV4.Label()});
    } else {
      row.Also(
          "Those are two different ways out of this machine — whichever one you believe you are using, the "
          "other "
          "one is also reachable.");
    }
    return row;
  }
  // Matching addresses prove something only when a tunnel carries the traffic. With no owner or an
  // unknown one the row stays not checked; the last branch, for qv or another tunnel, is the only
  // one that gives OK.
  if (owner == TunnelOwner::kNone) {
    row.Say(
        "There is no tunnel to bypass: WebRTC and HTTP both left from %s, which is this machine's own "
        "address on "
        "the internet.",
        {exit});
  } else if (owner == TunnelOwner::kUnknown) {
    row.Say(
        "WebRTC and HTTP both left from %s, but it could not be determined whether any tunnel is carrying "
        "this "
        "machine's traffic — so this agreement does not by itself mean anything is protected.",
        {exit});
  } else {
    row.Verdict = Verdict::kOK;
    row.Say("WebRTC and HTTP both left from %s, through %s.", {exit, describeOwner(owner, f)});
    if (owner == TunnelOwner::kOtherTunnel) {
      // For a tunnel that qv did not set up, the evidence is limited to what the routing table and
      // the running tenants show. None of these lines affects the OK above.
      row.Evidence.push_back("this tunnel was not set up by qv, so its configuration is not visible here");
      for (const TunnelClaim& c : ClassifyTunnels(f))
        if (c.ClaimsPublicSpace)
          row.Evidence.push_back(c.Interface + " has claimed public address space (" + Joined(c.Prefixes) +
                                 ") — that is a full-tunnel VPN's " +
                                 "behaviour, whatever product it belongs to");
      for (std::string& line : tenantSuspicion(f)) row.Evidence.push_back(std::move(line));
    }
  }
  return row;
}

// Judged in two stages: local facts alone can clear the row, and otherwise the browser's IPv6 exit
// is set against the two default routes. The row is bad only when IPv6 has a known interface that
// differs from the IPv4 one and a tunnel owns the IPv4 route.
Finding judgeIPv6(const BrowserReport& b, const LocalFacts& f) {
  Finding row = Row("ipv6_leak");
  const std::string echo6(kEchoV6Endpoint);
  // This stands before NeverArrived on purpose: without an IPv6 route the answer is known even if
  // the browser never reported. Only a definite False counts; an unknown state goes on to the
  // checks below.
  if (f.IPv6DefaultPresent == tristate::Tristate::False()) {
    row.Verdict = Verdict::kOK;
    row.Say("This machine has no route to the IPv6 internet, so nothing can leak over IPv6.");
    row.Evidence = {"ipv6 default route: none"};
    // An IPv6 exit can still be seen without a local route, for instance when the tunnel's far end
    // has IPv6. It is shown with an explanation so that it does not seem to contradict the
    // verdict.
    if (!b.ExitV6.empty()) {
      row.Evidence.push_back("ipv6 exit seen by " + echo6 + ": " + b.ExitV6);
      row.Evidence.push_back(
          "that address belongs to whatever your traffic passes through, not to this machine — this machine "
          "has no "
          "IPv6 route of its own");
    }
    return row;
  }
  if (NeverArrived(b, row)) return row;
  const InterfaceRef& v4 = f.DefaultRouteV4;
  const InterfaceRef& v6 = f.DefaultRouteV6;
  // The IPv4 route is the yardstick for the comparison below, so without it no IPv6 observation
  // could be placed.
  if (!v4.Known()) {
    row.Say("IPv6 could not be judged: the local IPv4 default route was not observed.");
    return row;
  }
  row.Evidence.push_back("default route (v4): " + v4.Label());
  if (b.ExitV6.empty()) {
    row.Say("IPv6 could not be checked: %s",
            {b.ExitV6Err.empty() ? std::string("the IPv6 echo returned nothing") : b.ExitV6Err});
    row.Evidence.push_back("ipv6 default route: " + v6.Label());
    row.Evidence.push_back("echo v6: " + echo6);
    return row;
  }
  auto addr = base::IPAddr::Parse(base::TrimSpace(b.ExitV6));
  if (!addr || !addr->Is6() || addr->Is4In6()) {
    const std::string shown = abbreviate(b.ExitV6);
    row.Say(
        "IPv6 could not be checked: the IPv6 echo answered with %s, which is not an IPv6 address — the "
        "browser did "
        "not use IPv6.",
        {shown});
    row.Evidence.push_back("echo v6 answered: " + shown + Via(echo6));
    return row;
  }
  row.Evidence.push_back("ipv6 exit: " + b.ExitV6 + Via(echo6));
  row.Evidence.push_back("default route (v6): " + v6.Label());
  // Interfaces are compared by name, not by label, as labels are made for display. Known() has to
  // hold first, since a name next to a lookup error proves nothing.
  if (v6.Known() && v6.Name == v4.Name) {
    row.Verdict = Verdict::kOK;
    row.Say("IPv6 leaves through the same interface as IPv4 (%s).", {v4.Label()});
  } else if (!v6.Known()) {
    row.Say(
        "A public IPv6 exit was observed (%s) but the local IPv6 default route was not observed, so it "
        "cannot be "
        "attributed.",
        {b.ExitV6});
  } else if (!IsTunnelOwner(WhoOwnsTheRoute(f))) {
    // IsTunnelOwner is also false for an unknown owner, so this branch covers both "no tunnel" and
    // "could not tell". Neither supports a claim of bypassing, and the row stays not checked.
    row.Say(
        "IPv4 leaves through %s and IPv6 through %s — two different interfaces, but qv found no tunnel on "
        "the IPv4 "
        "path, so it cannot say IPv6 is bypassing anything. An ordinary dual-homed machine (wired IPv4, "
        "Wi-Fi "
        "IPv6) looks exactly like this.",
        {v4.Label(), v6.Label()});
  } else {
    row.Verdict = Verdict::kBad;
    row.Say(
        "IPv4 leaves through %s but IPv6 reached the internet as %s through %s. IPv6 is bypassing the "
        "tunnel.",
        {v4.Label(), b.ExitV6, v6.Label()});
  }
  return row;
}

// Uses local facts only; the browser report is accepted but not read, so this row can be judged
// even when the browser half never came. The test is whether each resolver is reached through the
// interface that owns the IPv4 default route.
Finding judgeDNS(const BrowserReport&, const LocalFacts& f) {
  Finding row = Row("dns_path");
  if (!f.DNSErr.empty()) {
    row.Say("DNS could not be checked: %s", {f.DNSErr});
    row.Evidence = {"dns error: " + f.DNSErr};
    return row;
  }
  if (f.DNSServers.empty()) {
    row.Say("DNS could not be checked: no resolver was observed on this machine.");
    return row;
  }
  const InterfaceRef& v4 = f.DefaultRouteV4;
  if (!v4.Known()) {
    row.Say(
        "DNS could not be judged: the local IPv4 default route was not observed, so there is nothing to "
        "compare "
        "the resolvers against.");
    row.Evidence = {"resolvers: " + Joined(f.DNSServers)};
    return row;
  }
  row.Evidence.push_back("default route (v4): " + v4.Label());
  std::vector<std::string> outside, unobserved;
  for (const std::string& r : f.DNSServers) {
    // The map is keyed by the resolver's text exactly as listed in DNSServers. A missing entry and
    // an empty interface name both count as not observed.
    auto it = f.DNSServerEgress.find(r);
    if (it != f.DNSServerEgress.end() && !it->second.empty()) {
      row.Evidence.push_back("resolver " + r + ": via " + it->second);
      if (it->second != v4.Name && !isLoopbackResolver(r)) outside.push_back(r);
    } else {
      row.Evidence.push_back("resolver " + r + ": egress not observed");
      unobserved.push_back(r);
    }
  }
  // One resolver outside settles the row, even if others were not observed. OK is the strictest
  // outcome: it needs an egress for each resolver and none of them outside.
  if (!outside.empty()) {
    row.Verdict = Verdict::kBad;
    row.Say(
        "Resolver(s) %s are reached outside %s, which owns the default route. DNS queries may bypass the "
        "tunnel.",
        {Joined(outside), v4.Label()});
  } else if (!unobserved.empty()) {
    row.Say("DNS could not be fully checked: the egress interface of %s was not observed.",
            {Joined(unobserved)});
  } else {
    row.Verdict = Verdict::kOK;
    row.Say("All resolvers (%s) are reached through %s or the local machine.",
            {Joined(f.DNSServers), v4.Label()});
  }
  return row;
}

// ---- routes around the tunnel ----

bool interfaceOwnsAddressIn(const std::vector<std::string>& addrs, const base::IPPrefix& p) {
  for (const std::string& raw : addrs) {
    const std::string_view a = base::TrimSpace(raw);
    if (auto withLen = base::IPPrefix::Parse(a); withLen && withLen->IsValid()) {
      if (p.Contains(withLen->Addr())) return true;
    } else if (auto plain = base::IPAddr::Parse(a)) {
      if (p.Contains(plain->WithZone(""))) return true;
    }
  }
  return false;
}

// The prefix in the result means something only when the flag is true; each refusal returns an
// empty one. The tests run from the route's own flags, through its size and public reach, to the
// on-link exception, and a route must pass them all to count as an escape.
std::pair<base::IPPrefix, bool> routeEscapesTunnel(
    const RouteEntry& r, const std::map<std::string, InterfaceKind>& kinds,
    const std::map<std::string, std::vector<std::string>>& addrs) {
  // A blocking or scoped route is not counted, nor is one that leads into a tunnel, since that
  // does not go around one.
  if (r.Blocking || r.Scoped || interfaceLooksLikeTunnel(kinds, r.Interface)) return {{}, false};
  auto p = ParseRouteDestination(r.Destination);
  // Lengths 0 and 1 are default routes, whole or split in two halves, and full-length prefixes are
  // single hosts. For IPv4 that leaves /2 to /31 as ranges; judgeRouteEscape counts the single
  // hosts separately.
  if (!p.ok() || p->Bits() < 2 || p->Bits() >= p->Addr().BitLen()) return {{}, false};
  if (!isPublicPrefix(*p)) return {{}, false};
  if (r.OnLink) {
    auto it = addrs.find(r.Interface);
    if (it != addrs.end() && interfaceOwnsAddressIn(it->second, *p)) return {{}, false};
  }
  return {*p, true};
}

// Needs a readable, non-empty table and a tunnel that owns the default route. An empty table
// counts as not read, because reporting "no escapes" from it would be a false comfort.
Finding judgeRouteEscape(const LocalFacts& f) {
  Finding row = Row("route_escape");
  if (!f.RoutesErr.empty()) {
    row.Say("Not checked: the routing table could not be read (%s).", {f.RoutesErr});
    return row;
  }
  if (f.Routes.empty()) {
    row.Say("Not checked: the routing table was not read.");
    return row;
  }
  if (!IsTunnelOwner(WhoOwnsTheRoute(f))) {
    row.Say(
        "Not checked: no tunnel is carrying this machine's traffic, so there is nothing for a route to go "
        "around.");
    return row;
  }
  std::vector<std::string> escapes;
  int hosts = 0;
  for (const RouteEntry& r : f.Routes) {
    // The names bound here live only inside this if statement, so the p declared further down is a
    // separate value, an optional-like result that must be checked before use.
    if (auto [p, escapes_] = routeEscapesTunnel(r, f.InterfaceKinds, f.InterfaceAddrs); escapes_) {
      escapes.push_back(p.String() + " → " + r.Interface);
      continue;
    }
    // Routes that did not count as escapes are parsed again to find single hosts outside the
    // tunnel. Destinations that can't be read, such as "default", drop out here.
    auto p = ParseRouteDestination(r.Destination);
    if (!p.ok() || !p->IsSingleIP() || interfaceLooksLikeTunnel(f.InterfaceKinds, r.Interface) || r.Blocking)
      continue;
    const base::IPAddr& a = p->Addr();
    // Hosts on the local network are not part of the public traffic that a tunnel would carry, so
    // they are left out of the count.
    if (a.IsPrivate() || a.IsLoopback() || a.IsLinkLocalUnicast()) continue;
    ++hosts;
  }
  // The count is evidence only. A tunnel has to reach its own server by a route outside itself, so
  // such host routes are normal.
  if (hosts > 0)
    row.Evidence.push_back(
        std::to_string(hosts) +
        " single hosts are routed outside the tunnel (this is how a tunnel reaches its own servers)");
  if (!escapes.empty()) {
    row.Verdict = Verdict::kBad;
    row.Say(
        "Something has installed routes that send whole ranges of the internet around the tunnel: %s. "
        "Traffic to "
        "those addresses leaves with your real address. A hostile DHCP server on this network can do exactly "
        "this "
        "(CVE-2024-3661).",
        {Joined(escapes)});
    row.Evidence.push_back("escaping routes: " + Joined(escapes));
  } else {
    row.Verdict = Verdict::kOK;
    row.Say("No route sends whole ranges of the internet around the tunnel.");
  }
  return row;
}

// ---- identity and surface ----

Finding judgeLocalAddresses(const BrowserReport& b) {
  // An ICE failure or an empty candidate list is reported as not checked. Neither shows that the
  // browser hides addresses; it may just not have gathered any.
  Finding row = Row("local_addresses");
  if (NeverArrived(b, row)) return row;
  if (!b.STUNErr.empty()) {
    row.Say("Not checked: the browser's ICE gathering failed (%s), so it never reported any local addresses.",
            {b.STUNErr});
    row.Evidence = {"ice error: " + b.STUNErr};
    return row;
  }
  if (b.HostCandidates.empty()) {
    row.Say(
        "Not checked: the browser reported no local addresses at all, so nothing can be said about whether "
        "it "
        "hides them.");
    return row;
  }
  row.Evidence = {"local candidates: " + Joined(b.HostCandidates) + Via(kSTUNEndpoint)};
  std::vector<std::string> disclosed;
  for (const std::string& c : b.HostCandidates) {
    const std::string t = Trimmed(c);
    // Parsing is the whole test: a literal address was disclosed, and a name such as "x.local" was
    // masked. In a mixed list one literal address is enough for the bad verdict.
    if (!t.empty() && base::IPAddr::Parse(t)) disclosed.push_back(t);
  }
  if (!disclosed.empty()) {
    row.Verdict = Verdict::kBad;
    row.Say(
        "Any website you open can read this machine's address on your local network: %s. That address stays "
        "the "
        "same across sites and across sessions, so it can be used to recognise you.",
        {Joined(disclosed)});
  } else {
    row.Verdict = Verdict::kOK;
    row.Say(
        "Your browser replaced this machine's local addresses with random .local names, so websites cannot "
        "read "
        "them.");
  }
  return row;
}

// Compares the clock's time-zone region with the regions listed for the exit country. A mismatch
// is bad although nothing leaked, since the odd pairing itself makes the user stand out.
Finding judgeTimezone(const BrowserReport& b, const LocalFacts& f) {
  Finding row = Row("timezone_vs_exit");
  if (NeverArrived(b, row)) return row;
  // The browser's zone comes first because it is what sites can read. The system zone stands in
  // only when the browser gave none, and source keeps the evidence honest about which was used.
  std::string clock = Trimmed(b.Timezone), source = "browser";
  if (clock.empty()) {
    clock = Trimmed(f.SystemTimezone);
    source = "system";
  }
  // Trimmed and put in upper case so that the table lookup does not depend on how the trace
  // service wrote the code.
  const std::string country = base::ToUpper(base::TrimSpace(b.ExitCountry));
  if (country.empty()) {
    row.Say("Not checked: %s, so there is nothing to compare the clock against.",
            {b.TraceErr.empty() ? std::string("the exit country was not observed") : b.TraceErr});
    row.Evidence = {"trace: " + std::string(kTraceEndpoint)};
    return row;
  }
  if (clock.empty()) {
    row.Say("Not checked: neither the browser nor this machine reported a time zone.");
    return row;
  }
  const std::vector<std::string>* regions = regionsFor(country);
  // A null result means that no regions are listed for this country. That is a gap in qv's table
  // and not a mismatch, so the row stays not checked.
  if (!regions) {
    row.Say(
        "Not checked: this exit looks like it is in %s, and qv does not carry a time-zone region for that "
        "country, "
        "so the two cannot be compared.",
        {country});
    row.Evidence = {"exit country: " + country, source + " time zone: " + clock};
    return row;
  }
  row.Evidence = {source + " time zone: " + clock, "exit country: " + country + Via(kTraceEndpoint),
                  "time-zone regions valid for " + country + ": " + Joined(*regions)};
  // Only the part before the first slash is compared: "Asia/Shanghai" gives "Asia". Two zones in
  // the same region therefore always match, which the OK sentence admits.
  const std::string region(std::get<0>(base::Cut(clock, "/")));
  if (std::find(regions->begin(), regions->end(), region) != regions->end()) {
    row.Verdict = Verdict::kOK;
    row.Say(
        "This browser's clock (%s) is in a time-zone region that fits an exit in %s. Only the region was "
        "compared, "
        "so a closer mismatch inside it would not show up here.",
        {clock, country});
  } else {
    row.Verdict = Verdict::kBad;
    row.Say(
        "Your traffic leaves in %s, but this browser's clock is set to %s. Any site can read both, and the "
        "combination is unusual enough to single you out even though nothing leaked.",
        {country, clock});
  }
  return row;
}

// Only the first non-blank tag counts, as the list is taken to be in order of preference. "en-US"
// and "en_US" both give "en". An empty result means there was no tag, and judgeLanguage then falls
// back or gives up.
std::string primaryLanguage(const std::vector<std::string>& tags) {
  for (const std::string& raw : tags) {
    std::string t = Trimmed(raw);
    if (t.empty()) continue;
    const size_t cut = t.find_first_of("-_");
    // A separator at position 0 does not cut, because that would leave an empty string, which
    // callers read as "no language".
    if (cut != std::string::npos && cut != 0) t.resize(cut);
    return base::ToLower(t);
  }
  return "";
}

Finding judgeLanguage(const BrowserReport& b, const LocalFacts& f) {
  Finding row = Row("language_vs_exit");
  if (NeverArrived(b, row)) return row;
  std::string lang = primaryLanguage(b.Languages), source = "browser";
  if (lang.empty()) {
    lang = primaryLanguage(f.SystemLanguages);
    source = "system";
  }
  const std::string country = base::ToUpper(base::TrimSpace(b.ExitCountry));
  if (country.empty()) {
    row.Say("Not checked: %s, so there is nothing to compare the language against.",
            {b.TraceErr.empty() ? std::string("the exit country was not observed") : b.TraceErr});
    return row;
  }
  if (lang.empty()) {
    row.Say("Not checked: neither the browser nor this machine reported a language.");
    return row;
  }
  row.Evidence = {"exit country: " + country, source + " language: " + lang};
  const std::vector<std::string>* langs = languagesFor(country);
  if (!langs) {
    row.Say(
        "Not checked: this exit looks like it is in %s, and qv does not carry a language list for that "
        "country, so "
        "the two cannot be compared.",
        {country});
    return row;
  }
  // English passes for any country that has a list, whether or not the list names it. The null
  // test above comes first, so a country without a list stays not checked even for English.
  if (lang == "en") {
    row.Verdict = Verdict::kOK;
    row.Say("Your browser asks for English, which is unremarkable from any exit.");
  } else if (std::find(langs->begin(), langs->end(), lang) != langs->end()) {
    row.Verdict = Verdict::kOK;
    row.Say("Your browser asks for %s, which fits an exit in %s.", {lang, country});
  } else {
    row.Verdict = Verdict::kBad;
    row.Say(
        "Your browser asks for %s while your traffic leaves from %s. Nothing leaked, but that combination is "
        "uncommon, and it separates you from the other people using this exit. Adding the local language to "
        "your "
        "browser's language list makes it blend in.",
        {lang, country});
  }
  return row;
}

// Relies on the page drawing one canvas twice: a defence that adds noise makes the readings
// differ, and equal readings mean none was at work. Both are needed, because a missing one would
// differ from the other and look like a defence.
Finding judgeFingerprint(const BrowserReport& b) {
  Finding row = Row("fingerprint_defence");
  if (NeverArrived(b, row)) return row;
  if (b.CanvasA.empty() || b.CanvasB.empty()) {
    row.Say("Not checked: the browser did not return two canvas readings to compare.");
    return row;
  }
  if (b.CanvasA == b.CanvasB) {
    row.Verdict = Verdict::kBad;
    row.Say(
        "This browser drew the same canvas twice and got the same result both times, so it is not defending "
        "against fingerprinting. Sites can build a stable id for this machine and recognise it across visits "
        "— no "
        "IP address needed.");
    row.Evidence = {"canvas read twice: identical"};
  } else {
    row.Verdict = Verdict::kOK;
    row.Say(
        "This browser returned a different canvas each time it was asked, which is what anti-fingerprinting "
        "defences do.");
    row.Evidence = {"canvas read twice: different"};
  }
  return row;
}

// Lists what the browser gave away and never goes beyond kInfo, as no single value here is good or
// bad.
Finding judgeSurface(const BrowserReport& b) {
  Finding row = Row("browser_surface");
  if (NeverArrived(b, row)) return row;
  const std::pair<const char*, std::string> items[] = {
      {"user agent", b.UserAgent},
      {"screen", b.Screen},
      {"languages", Joined(b.Languages)},
      {"time zone", b.Timezone},
      {"cpu cores", b.HardwareConcurrency},
      {"device memory (GB)", b.DeviceMemory},
      {"gpu", b.WebGLRenderer},
  };
  // Blank values are skipped, so the evidence list doubles as the test below for whether the
  // browser reported anything.
  for (const auto& [label, value] : items)
    if (!base::TrimSpace(value).empty()) row.Evidence.push_back(std::string(label) + ": " + value);
  if (!row.Evidence.empty()) {
    row.Verdict = Verdict::kInfo;
    row.Say(
        "Every site you open can read these without asking. None of them is good or bad on its own; together "
        "they "
        "narrow down which machine you are.");
  } else {
    row.Say("Not checked: the browser reported none of these.");
  }
  return row;
}

// Each judge gets only the inputs it needs and none sees another's finding, so one row can't sway
// the next. Those that take local facts alone still answer when the browser half is missing. The
// order of this list is the order of rows in the report, and the time is passed in, so Judge
// itself reads no clock.
Report Judge(ZonedTime now, const BrowserReport& b, const LocalFacts& f) {
  std::vector<Finding> rows = {
      judgeCarrier(f),     judgeWebRTC(b, f),      judgeIPv6(b, f),     judgeDNS(b, f),
      judgeRouteEscape(f), judgeLocalAddresses(b), judgeTimezone(b, f), judgeLanguage(b, f),
      judgeFingerprint(b), judgeSurface(b),
  };
  // The reach rows follow the ten fixed ones and may vary in number, so they are appended and not
  // part of the list above.
  for (Finding& r : judgeReach(f)) rows.push_back(std::move(r));
  return NewReport(now, std::move(rows), collectEvidence(b, f), std::string(kEchoV4Endpoint),
                   std::string(kEchoV6Endpoint), std::string(kSTUNEndpoint), std::string(kTraceEndpoint));
}

}  // namespace qv::leakcheck
