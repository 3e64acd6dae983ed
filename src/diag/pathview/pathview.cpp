/*
 * Turns collected facts about one destination into an explanation of where its packets go. The
 * first valid address is classified once, and that class feeds both the detail lines and the
 * closing sentence. Interface names are matched against qv's TUN, other tunnels and the physical
 * NIC to word the route. Whether traffic enters qv is judged separately from the route's
 * interface, and stays unknown where the facts do not settle it. Everything works on the facts
 * passed in, asking the system nothing itself.
 */
#include "diag/pathview/pathview.h"

#include "base/format.h"
#include "base/strings.h"
#include "model/route/route.h"

namespace qv::pathview {

namespace {

const base::IPPrefix kCGNAT = *base::IPPrefix::Parse("100.64.0.0/10");
const base::IPPrefix kLinkLocal4 = *base::IPPrefix::Parse("169.254.0.0/16");

// These labels are shown to the user and also compared as the result of ownerOf, so compare
// against the constants and not against copied text.
constexpr const char* kOwnTUN = "qv's TUN";
constexpr const char* kOtherTunnel = "another tunnel, not qv";
constexpr const char* kPhysical = "physical NIC";

std::optional<base::IPAddr> firstAddr(const PathFacts& f) {
  for (const auto& a : f.Addrs)
    if (a.IsValid()) return a.Unmap();
  return std::nullopt;
}

bool isFake(const PathFacts& f, const base::IPAddr& a) {
  return f.FakeIPPrefix && f.FakeIPPrefix->IsValid() && f.FakeIPPrefix->Contains(a);
}

std::string resolutionLine(const PathFacts& f, const std::optional<base::IPAddr>& a) {
  if (f.IsIP) return "it is an IP, no resolution needed";
  // A resolve error counts only when no address was found; with a usable address the error is not
  // mentioned.
  if (!a && !f.ResolveErr.empty()) return "failed: " + f.ResolveErr;
  if (!a) return "no address";
  if (isFake(f, *a))
    return base::Sprintf(
        "resolved locally to fake IP %s \u2014 DNS belongs to qv, which looks the real address back up when "
        "it "
        "dials",
        a->String());
  return base::Sprintf("resolved locally to %s (a real IP, not one of qv's fake IPs)", a->String());
}

// The first match wins, so the order is part of the meaning. A transport server on a private
// address is "private", not "server_bypass", and a bypassed server inside China is
// "server_bypass".
std::string classify(const PathFacts& f, const std::optional<base::IPAddr>& a) {
  if (!a) return "unresolved";
  // Comes first because a fake IP says nothing about the real destination, whichever range it was
  // taken from.
  if (isFake(f, *a)) return "fake_ip";
  if (a->IsLoopback()) return "loopback";
  if (kCGNAT.Contains(*a)) return "cgnat";
  if (kLinkLocal4.Contains(*a) || a->IsLinkLocalUnicast()) return "link_local";
  if (a->IsPrivate()) return "private";
  for (const auto& p : f.ServerBypass)
    if (p.Contains(*a)) return "server_bypass";
  // Without a China test the address falls through to "public", which then also covers addresses
  // that lie inside China.
  if (f.InChina && f.InChina(*a)) return "china";
  return "public";
}

std::string kindText(const std::string& kind) {
  if (kind == "unresolved") return "does not resolve, so it cannot be classified";
  if (kind == "fake_ip") return "one of qv's fake IPs (the real destination is whatever qv decides)";
  if (kind == "loopback") return "loopback";
  if (kind == "cgnat")
    return "CGNAT range 100.64/10 (overlays like Tailscale use it; qv always goes direct and leaves it to "
           "them)";
  if (kind == "link_local") return "link-local";
  if (kind == "private") return "private network (qv goes direct in every mode)";
  if (kind == "server_bypass")
    return "qv's transport-server bypass (via the physical gateway, never into the TUN)";
  if (kind == "china") return "public, inside the built-in China ranges";
  // Also the fallback for any kind not named above, so a new kind in classify needs its own text
  // here.
  return "public, outside the China ranges";
}

bool looksLikeTunnel(const PathFacts& f, std::string_view name) {
  return f.IsTunnel && f.IsTunnel(name);
}

std::string ownerOf(const PathFacts& f, std::string_view raw) {
  std::string name(base::TrimSpace(raw));
  if (name.empty()) return "";
  // Checked before the tunnel test, so that qv's own TUN is not described as someone else's when
  // both match. It needs a known TUN name.
  if (f.HasTUN && !f.TUNName.empty() && name == f.TUNName) return kOwnTUN;
  if (looksLikeTunnel(f, name)) return kOtherTunnel;
  if (!f.PhysicalNIC.empty() && name == f.PhysicalNIC) return kPhysical;
  return "";
}

// Checks run from "no answer" to "full answer": the interface is read only after the question was
// asked, succeeded, and found a route that does not block.
std::string routeText(const PathFacts& f, const RouteFact& r) {
  if (!r.Asked) return "not asked on this platform";
  if (!r.Err.empty()) return "could not find out: " + r.Err;
  if (r.Blocked) return "a blocking route (reject/unreachable)";
  if (r.NoRoute) return "no such route in the table";
  if (r.Interface.empty()) return "the kernel named no interface";
  std::string out = r.Interface;
  if (!r.Gateway.empty()) out += " via " + r.Gateway;
  if (auto owner = ownerOf(f, r.Interface); !owner.empty()) out += " (" + owner + ")";
  return out;
}

std::string boundClause(const PathFacts& f, const std::string& kind) {
  // The clause contrasts a NIC-bound program with an ordinary one, so both lookups must have been
  // asked and the ordinary one must have succeeded.
  if (!f.Bound.Asked || !f.Route.Asked || !f.Route.Err.empty()) return "";
  if (kind == "cgnat" || kind == "loopback" || kind == "link_local") return "";
  // Decided before looking at the bound result: a fake IP is useless outside qv whatever the
  // scoped route says.
  if (kind == "fake_ip")
    return " A NIC-bound program (Tailscale, say) gets this fake IP, and sending it out the physical NIC "
           "goes "
           "nowhere: put the domain it uses into dns.fakeip_filter or hosts, or give it the IP directly.";
  if (!f.Bound.Err.empty())
    return " What a NIC-bound program (Tailscale, say) would do could not be determined: " + f.Bound.Err;
  if (f.Bound.NoRoute)
    return " A NIC-bound program (Tailscale, say) cannot reach it: the scoped route table has no route for "
           "it.";
  if (f.Bound.Blocked) return " A NIC-bound program (Tailscale, say) is stopped by the blocking route too.";
  // If both programs would use the same interface, nothing is added, since the sentence about the
  // ordinary program already covers it.
  if (!f.Bound.Interface.empty() && f.Bound.Interface != f.Route.Interface) {
    if (ownerOf(f, f.Bound.Interface) == kPhysical)
      return base::Sprintf(
          " A NIC-bound program (Tailscale, say) leaves straight from %s with your real IP as the source.",
          f.Bound.Interface);
    return base::Sprintf(" A NIC-bound program (Tailscale, say) goes over %s.", f.Bound.Interface);
  }
  return "";
}

std::string conclusion(const PathFacts& f, bool resolved, const std::string& kind) {
  // Without an address the route facts have no destination to describe, so they are not consulted.
  if (!resolved) {
    if (!f.ResolveErr.empty())
      return "This name does not resolve on this machine (" + f.ResolveErr +
             "), so no packet can even leave.";
    return "This name resolved to no address at all, so no packet can even leave.";
  }
  const RouteFact& r = f.Route;
  std::string first;
  if (!r.Asked) {
    first = "This platform cannot be asked about kernel routes, so only qv's own verdict is below.";
  } else if (!r.Err.empty()) {
    first = "Could not find out where the kernel would send it (" + r.Err + "), so only qv's half is below.";
  } else if (r.Blocked) {
    first =
        "A blocking route in the kernel stops it: packets do not get out. qv's fail-closed barrier and its "
        "v6 "
        "block both look like this.";
  } else if (r.Interface.empty()) {
    first = "The kernel did not say which interface this packet takes, and qv will not guess.";
  } else {
    std::string owner = ownerOf(f, r.Interface);
    if (owner == kOwnTUN) {
      first = f.CoreUp
                  ? "An ordinary program reaching it goes into qv; where it ends up is qv's decision (below)."
                  : "An ordinary program reaching it goes into qv's TUN, but qv is not running: the packets "
                    "enter a door nobody is behind.";
    } else if (owner == kPhysical) {
      // Explains why bypassing qv is expected. Kind is checked before CoreUp, so a private address
      // gets the private-network reason even when qv is down. A public address with qv running
      // gets no suffix, leaving the bare statement.
      std::string suffix;
      if (kind == "cgnat")
        suffix = " \u2014 the CGNAT range, which is how it should be";
      else if (kind == "private")
        suffix = " \u2014 a private network, which is how it should be";
      else if (kind == "server_bypass")
        suffix = " \u2014 it is in qv's server bypass, which is how it should be";
      else if (kind == "loopback" || kind == "link_local")
        suffix = "";
      else if (!f.CoreUp)
        suffix = " (qv is not running)";
      first = base::Sprintf(
          "An ordinary program reaching it leaves straight from %s, not through qv, with your real IP as the "
          "source%s.",
          r.Interface, suffix);
    } else if (owner == kOtherTunnel) {
      first = base::Sprintf("An ordinary program reaching it goes into another tunnel (%s), not through qv.",
                            r.Interface);
    } else {
      first = base::Sprintf(
          "An ordinary program reaching it goes over %s, and qv cannot tell what that interface is.",
          r.Interface);
    }
  }
  // Safe to append to each sentence above, because boundClause returns nothing when the route was
  // not asked or failed. For a blocked route it can add that a bound program is stopped too.
  return first + boundClause(f, kind);
}

// Rests on the interface name alone. A failed or blocked lookup that names no interface gives
// unknown, not false.
Tristate entersQv(const PathFacts& f) {
  std::string name(base::TrimSpace(f.Route.Interface));
  if (name.empty()) return Tristate::Unknown();
  const bool tunKnown = f.HasTUN && !f.TUNName.empty();
  if (tunKnown && name == f.TUNName) return Tristate::True();
  if (!f.PhysicalNIC.empty() && name == f.PhysicalNIC) return Tristate::False();
  // Another tunnel proves a no only when qv's TUN name is known; otherwise the tunnel found could
  // be qv's own, and the answer stays unknown.
  if (tunKnown && looksLikeTunnel(f, name)) return Tristate::False();
  return Tristate::Unknown();
}

}  // namespace

View Judge(const PathFacts& f) {
  // Computed once and handed to the steps below, so the lines and the conclusion speak about the
  // same address.
  auto addr = firstAddr(f);
  View v;
  v.Kind = classify(f, addr);
  v.Lines.push_back({"Resolves", resolutionLine(f, addr)});
  v.Lines.push_back({"Kind", kindText(v.Kind)});
  v.Lines.push_back({"Route", routeText(f, f.Route)});
  // This line is left out when the question was not asked, whereas the route line is kept and says
  // so.
  if (f.Bound.Asked) v.Lines.push_back({"NIC-bound", routeText(f, f.Bound)});
  v.Conclusion = conclusion(f, addr.has_value(), v.Kind);
  v.EntersQv = entersQv(f);
  return v;
}

AddrTest ChinaSetFromList(const std::vector<std::string>& lines) {
  auto set = route::NewCIDRSet(lines);
  // A list that fails to parse gives an empty function, which classify treats as having no China
  // data.
  if (!set.ok()) return {};
  // The set moves into the closure because the local result ends with this call.
  return [s = std::move(*set)](const base::IPAddr& a) { return s.Contains(a); };
}

// The detail lines keep the order Judge gave them, and enters_qv is written as the tristate's
// text, not as a boolean, so unknown can be expressed.
base::Json ViewJSON(const View& v) {
  base::Json j = base::Json::object();
  j["conclusion"] = v.Conclusion;
  j["kind"] = v.Kind;
  base::Json lines = base::Json::array();
  for (const auto& l : v.Lines) {
    base::Json o = base::Json::object();
    o["label"] = l.Label;
    o["text"] = l.Text;
    lines.push_back(std::move(o));
  }
  j["lines"] = std::move(lines);
  j["enters_qv"] = std::string(v.EntersQv.String());
  return j;
}

}  // namespace qv::pathview
