/*
 * Turns plan structs into command words for ip and into rule text or command words for nft. A
 * route plan becomes one ordered list in which lower pref numbers are looked up first: marked
 * packets, then bypasses, then private ranges, and last the catch-all into the plan's own table.
 * The firewall and guard plans walk the LAN interfaces, skip names that SafeIfName refuses and
 * endpoints that matchWords refuses, and tag each rule with the plan's comment. The order of the
 * returned lists matters, so a caller has to run them as given, and teardown needs the same plan
 * values as the install.
 */
#include "host/gateway/gateway.h"
#include "host/gateway/gateway_internal.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "base/format.h"
#include "host/hostnet/private_cidrs.h"

namespace qv::gateway {

namespace {

// Splits on runs of whitespace, so no empty word comes out and blank input gives an empty list.
// The cast is needed because isspace is undefined for negative char values.
std::vector<std::string> Fields(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      // The clear puts the moved-from string back into a known state before the next word is
      // collected.
      if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// A table is stored as family and name in one string; "inet fw4" has to reach nft as two words.
std::vector<std::string> tableToks(const std::string& table) {
  return Fields(table);
}

// Nothing inside the text is escaped, so it must hold no double quote of its own.
std::string Quoted(const std::string& s) {
  return "\"" + s + "\"";
}

// The two words that end every firewall list.
Args comment(const std::string& text) {
  return {"comment", Quoted(text)};
}

// Interface names end up inside double quotes in nft's own syntax; a name that could
// close the quote or start another statement is not a name the kernel would give a LAN
// bridge, and is left out rather than handed to nft.
bool SafeIfName(const std::string& name) {
  // Linux interface names have at most 15 characters, 16 with the closing zero.
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '@' || c == ':')) return false;
  }
  return true;
}

std::string Join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// For example, 354 becomes 0x162.
std::string fmtMark(uint32_t mark) {
  return base::Sprintf("0x%x", mark);
}

// Install and teardown both call this with their own verb, so a delete names exactly the selectors
// of its add. Pref 6580 puts these rules ahead of the private ranges at 6590 and the catch-all at
// 6600.
std::vector<Args> bypassArgs(const RoutePlan& plan, const std::string& verb) {
  std::vector<Args> out;
  auto add = [&](const std::vector<std::string>& list, bool host) {
    for (const auto& p : list) {
      Args a;
      // A colon marks an IPv6 prefix. The family option has to stand before the word "rule".
      if (p.find(':') != std::string::npos) a.push_back("-6");
      a.insert(a.end(), {"rule", verb, "to", p, "pref", "6580"});
      // iif lo limits the rule to packets the router itself sends; forwarded LAN traffic to the
      // same address does not match it.
      if (host) a.insert(a.end(), {"iif", "lo"});
      a.insert(a.end(), {"table", "main"});
      out.push_back(std::move(a));
    }
  };
  add(plan.ServerBypass, false);
  add(plan.UserBypass, false);
  add(plan.HostBypass, true);
  return out;
}

// IPv6 is not sent into the TUN device: whatever is not marked, bypassed or private ends at an
// unreachable route. Without private IPv6 prefixes the result is empty and no such block is set
// up.
std::vector<Args> installV6(const RoutePlan& plan) {
  if (plan.PrivateV6CIDRs.empty()) return {};
  std::string t = std::to_string(plan.Table);
  std::vector<Args> out;
  out.push_back({"-6", "rule", "add", "pref", "100", "fwmark", fmtMark(plan.FwMark), "table", "main"});
  for (const auto& p : plan.PrivateV6CIDRs)
    out.push_back({"-6", "rule", "add", "to", p, "pref", "6590", "table", "main"});
  // The route goes in before the rule that leads to it. A lookup in an empty table falls through
  // to later rules, so the other order would briefly let IPv6 out through main.
  out.push_back({"-6", "route", "add", "unreachable", "default", "table", t});
  out.push_back({"-6", "rule", "add", "pref", "6600", "table", t});
  return out;
}

std::vector<Args> RoutePlan::InstallArgs() const {
  std::string t = std::to_string(Table);
  std::vector<Args> out;
  out.push_back({"route", "add", "default", "dev", TunDev, "table", t, "metric", "1"});
  // The lower metric wins, so this route is idle while the device route exists. If the device goes
  // away its route goes too, and traffic is then dropped here instead of falling through to the
  // main table.
  out.push_back({"route", "add", "blackhole", "default", "table", t, "metric", "1000"});
  // Pref 100 comes before the other rules of the plan, so packets with the mark stay on main
  // whatever their destination.
  out.push_back({"rule", "add", "pref", "100", "fwmark", fmtMark(FwMark), "table", "main"});
  for (auto& a : bypassArgs(*this, "add")) out.push_back(std::move(a));
  for (const auto& p : PrivateCIDRs) {
    // The comparison is on the exact text. Table 52 is asked first at 6589; if it has no route for
    // the address, the lookup goes on to main at 6590.
    if (p == "100.64.0.0/10") out.push_back({"rule", "add", "to", p, "pref", "6589", "table", "52"});
    out.push_back({"rule", "add", "to", p, "pref", "6590", "table", "main"});
  }
  // The IPv4 catch-all comes after its exceptions, so traffic is not diverted before the bypasses
  // exist.
  out.push_back({"rule", "add", "pref", "6600", "table", t});
  for (auto& a : installV6(*this)) out.push_back(std::move(a));
  return out;
}

// The catch-all rule goes first, so traffic stops entering the table before the exceptions and the
// routes are taken away. Prefixes that were changed since the install would not be named here.
std::vector<Args> RoutePlan::TeardownArgs() const {
  std::string t = std::to_string(Table);
  std::vector<Args> out;
  out.push_back({"rule", "del", "pref", "6600", "table", t});
  for (const auto& p : PrivateCIDRs) {
    if (p == "100.64.0.0/10") out.push_back({"rule", "del", "to", p, "pref", "6589", "table", "52"});
    out.push_back({"rule", "del", "to", p, "pref", "6590", "table", "main"});
  }
  for (auto& a : bypassArgs(*this, "del")) out.push_back(std::move(a));
  out.push_back({"rule", "del", "pref", "100", "fwmark", fmtMark(FwMark), "table", "main"});
  // One flush removes both the device route and the blackhole.
  out.push_back({"route", "flush", "table", t});
  // The same condition as in installV6, so IPv6 pieces are removed just when they were added.
  if (!PrivateV6CIDRs.empty()) {
    out.push_back({"-6", "rule", "del", "pref", "6600", "table", t});
    for (const auto& p : PrivateV6CIDRs)
      out.push_back({"-6", "rule", "del", "to", p, "pref", "6590", "table", "main"});
    out.push_back({"-6", "rule", "del", "pref", "100", "fwmark", fmtMark(FwMark), "table", "main"});
    out.push_back({"-6", "route", "flush", "table", t});
  }
  return out;
}

// The port must lie in 1 to 65535 and the protocol be lower-case "tcp" or "udp". words may be null
// when only the answer is wanted.
bool matchWords(const ServerEndpoint& ep, std::vector<std::string>* words) {
  auto ip = base::IPAddr::Parse(ep.Addr);
  if (!ip || !ip->Is4() || ep.Port < 1 || ep.Port > 65535 || (ep.Proto != "tcp" && ep.Proto != "udp")) {
    // Cleared so that a vector used for several endpoints does not keep the words of an earlier
    // match.
    if (words) words->clear();
    return false;
  }
  if (words) *words = {"ip", "daddr", ip->String(), ep.Proto, "dport", std::to_string(ep.Port)};
  return true;
}

// nft's insert puts a rule at the top of the chain, so after these run in order they stand in
// reverse. The verdicts do not depend on that: the drop matches only IPv6 and the accepts only
// IPv4.
std::vector<Args> FirewallPlan::InstallRules() const {
  std::vector<Args> out;
  Args head = {"insert", "rule"};
  for (auto& t : tableToks(Table)) head.push_back(t);
  head.push_back(Chain);
  Args c = comment(Comment);
  for (const auto& i : LANIfaces) {
    if (!SafeIfName(i)) continue;
    Args a = head;
    a.insert(a.end(), {"iifname", i, "meta", "nfproto", "ipv6", "drop"});
    a.insert(a.end(), c.begin(), c.end());
    out.push_back(std::move(a));
    // a was moved into the result, so it is built afresh from the shared head.
    a = head;
    a.insert(a.end(), {"iifname", i, "meta", "nfproto", "ipv4", "oifname", TunDev, "accept"});
    a.insert(a.end(), c.begin(), c.end());
    out.push_back(std::move(a));
    // Traffic to a bypassed server leaves by the main table and not by the TUN device, so the
    // accept above does not cover it.
    for (const auto& ep : ServerEndpoints) {
      std::vector<std::string> words;
      if (!matchWords(ep, &words)) continue;
      a = head;
      a.insert(a.end(), {"iifname", i});
      a.insert(a.end(), words.begin(), words.end());
      a.push_back("accept");
      a.insert(a.end(), c.begin(), c.end());
      out.push_back(std::move(a));
    }
  }
  return out;
}

// The same rules as in InstallRules, as text without table and chain, and with the interface names
// in quotes.
std::vector<std::string> FirewallPlan::IncludeRules() const {
  std::vector<std::string> out;
  std::string c = "comment " + Quoted(Comment);
  for (const auto& i : LANIfaces) {
    if (!SafeIfName(i)) continue;
    std::string head = "iifname " + Quoted(i);
    out.push_back(head + " meta nfproto ipv6 drop " + c);
    out.push_back(head + " meta nfproto ipv4 oifname " + Quoted(TunDev) + " accept " + c);
    for (const auto& ep : ServerEndpoints) {
      std::vector<std::string> words;
      if (!matchWords(ep, &words)) continue;
      out.push_back(head + " " + Join(words, " ") + " accept " + c);
    }
  }
  return out;
}

// Here the order decides: the first matching verdict ends the chain, so the accepts must stand
// before the closing IPv4 drop of the same interface.
std::vector<std::string> GuardPlan::IncludeRules() const {
  std::vector<std::string> out;
  std::string c = "comment " + Quoted(Comment);
  for (const auto& i : LANIfaces) {
    if (!SafeIfName(i)) continue;
    std::string head = "iifname " + Quoted(i);
    out.push_back(head + " meta nfproto ipv6 drop " + c);
    // nft does not take an empty set, so the rule is left out when there is nothing to allow.
    if (!Allow.empty()) {
      std::vector<std::string> texts;
      for (const auto& p : Allow) texts.push_back(p.String());
      out.push_back(head + " ip daddr { " + Join(texts, ", ") + " } accept " + c);
    }
    for (const auto& ep : ServerEndpoints) {
      std::vector<std::string> words;
      if (!matchWords(ep, &words)) continue;
      out.push_back(head + " " + Join(words, " ") + " accept " + c);
    }
    out.push_back(head + " meta nfproto ipv4 drop " + c);
  }
  return out;
}

std::vector<Args> GuardPlan::InstallRules() const {
  auto rules = IncludeRules();
  std::vector<Args> out;
  // Walks backwards because each insert lands on top; the chain then reads in the order of
  // IncludeRules. The general IPv4 drop is thus in place first, and the accepts open it up
  // afterwards.
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
    Args a = {"insert", "rule"};
    for (auto& t : tableToks(Table)) a.push_back(t);
    a.push_back(Chain);
    // Splitting at whitespace makes the braces and each prefix of the set words of their own.
    for (auto& w : Fields(*it)) a.push_back(std::move(w));
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<std::string> SelectLANCIDRs(const std::vector<IfaceCIDR>& ifaces) {
  static const base::IPPrefix kPrivate[] = {*base::IPPrefix::Parse("10.0.0.0/8"),
                                            *base::IPPrefix::Parse("172.16.0.0/12"),
                                            *base::IPPrefix::Parse("192.168.0.0/16")};
  auto isPrivateV4 = [](const base::IPAddr& a) {
    return std::any_of(std::begin(kPrivate), std::end(kPrivate),
                       [&](const auto& p) { return p.Contains(a); });
  };
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& ifc : ifaces) {
    // The match is case-sensitive, so "BR-b" is passed over.
    if (ifc.Name.rfind("br-", 0) != 0) continue;
    std::string text = ifc.CIDR;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(text.begin());
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    auto p = base::IPPrefix::Parse(text);
    // The address itself is tested, before masking. An IPv4-mapped IPv6 address is not Is4 and is
    // skipped.
    if (!p || !p->Addr().Is4() || !isPrivateV4(p->Addr())) continue;
    std::string m = p->Masked().String();
    if (seen.insert(m).second) out.push_back(m);
  }
  return out;
}

// HostBypass stays empty; a caller that needs it sets it on the result.
RoutePlan DefaultRoutePlan(const std::string& tun_dev, const std::vector<std::string>& server_bypass,
                           const std::vector<std::string>& user_bypass) {
  RoutePlan p;
  p.Table = 441;
  p.TunDev = tun_dev;
  p.FwMark = 354;
  p.ServerBypass = server_bypass;
  p.UserBypass = user_bypass;
  p.PrivateCIDRs.assign(std::begin(hostnet::PrivateIPv4CIDRs), std::end(hostnet::PrivateIPv4CIDRs));
  p.PrivateV6CIDRs.assign(std::begin(hostnet::PrivateIPv6CIDRs), std::end(hostnet::PrivateIPv6CIDRs));
  return p;
}

FirewallPlan DefaultFirewallPlan(const std::vector<std::string>& lan_ifaces, const std::string& tun_dev,
                                 const std::vector<ServerEndpoint>& server_endpoints) {
  // Positional values: four neighbouring fields are strings or lists of strings, so reordering the
  // struct's fields must be matched here.
  return FirewallPlan{"inet fw4", "forward", lan_ifaces, tun_dev, "qvr", server_endpoints};
}

}  // namespace qv::gateway
