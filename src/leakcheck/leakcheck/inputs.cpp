// The two halves of evidence as the judges read them, their JSON forms, and the small
// classifiers of interfaces, routes and prefixes that several judges share.
#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "leakcheck/leakcheck/leakcheck.h"
#include "leakcheck/leakcheck/leakcheck_internal.h"

namespace qv::leakcheck {

namespace {

// Matched against the start of a name, so "tun" covers tun0 but not utun0, which needs its own
// entry.
constexpr std::string_view kTunnelPrefixes[] = {"utun", "ipsec", "ppp", "tun", "tap", "wg", "qv"};
// Consulted by WhoOwnsTheRoute only after the tunnel checks and the interface kind have given no
// answer.
constexpr std::string_view kPhysicalPrefixes[] = {"en",   "eth", "wlan", "wl", "bridge",
                                                  "awdl", "llw", "anpi", "ap", "lo"};

// IPv4 is described by the ranges that are not public, IPv6 by the one block that is. The parse
// results are dereferenced unchecked, so a range added here must be written correctly.
struct SpecialRanges {
  std::vector<base::IPPrefix> V4;
  base::IPPrefix GlobalUnicast6;
  SpecialRanges() {
    for (const char* p : {"0.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10",
                          "127.0.0.0/8", "169.254.0.0/16", "224.0.0.0/4", "240.0.0.0/4"})
      V4.push_back(*base::IPPrefix::Parse(p));
    GlobalUnicast6 = *base::IPPrefix::Parse("2000::/3");
  }
};

// Built once on first use and only read afterwards; the language makes that first build
// thread-safe.
const SpecialRanges& special() {
  static const SpecialRanges r;
  return r;
}
// Runs the parsing during static initialization instead of at the first route that needs it. The
// comma expression drops the reference and leaves true.
[[maybe_unused]] const bool kSpecialBuilt = (special(), true);

// Refuses an empty text, signs and spaces. Callers pair it with a length limit so that std::stoi
// can neither throw nor overflow.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads the keys of one JSON object into a record; the first misfit is kept as the error
// and the record is then dropped by the caller.
class FieldReader {
 public:
  // Keeps a reference to obj, not a copy, so the JSON object must outlive the reader.
  FieldReader(const base::Json& obj, std::string what) : obj_(obj), what_(std::move(what)) {}

  // A missing key and an explicit null are the same: no value and no error, and the field keeps
  // what it had. The pointer leads into the object being read.
  const base::Json* Get(const char* key) {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // Later misfits are ignored, so the message names the first bad key in reading order. Reading
  // goes on regardless, which is why callers must look at Err() before they use the record.
  void Fail(const char* key, std::string_view want) {
    if (err_.ok()) err_ = base::New(what_ + ": " + key + ": want " + std::string(want));
  }
  void Str(const char* key, std::string& out) {
    if (const base::Json* v = Get(key)) {
      if (v->is_string())
        out = v->get<std::string>();
      else
        Fail(key, "a text");
    }
  }
  // Appends as it goes, so ["a", 5] leaves "a" in out and sets the error.
  void Strs(const char* key, std::vector<std::string>& out) {
    const base::Json* v = Get(key);
    if (!v) return;
    if (!v->is_array()) return Fail(key, "a list of texts");
    for (const auto& e : *v) {
      if (!e.is_string()) return Fail(key, "a list of texts");
      out.push_back(e.get<std::string>());
    }
  }
  // Takes only JSON booleans; 1 and "true" are misfits.
  void Bool(const char* key, bool& out) {
    if (const base::Json* v = Get(key)) {
      if (v->is_boolean())
        out = v->get<bool>();
      else
        Fail(key, "true or false");
    }
  }
  const base::Error& Err() const { return err_; }
  // Takes over the result of a nested reader. Passing an error that is ok changes nothing, so
  // callers need not test it first.
  void SetErr(base::Error e) {
    if (err_.ok()) err_ = std::move(e);
  }

 private:
  const base::Json& obj_;
  std::string what_;
  base::Error err_;
};

// The size is checked before parsing, so an oversized text costs no parsing work. A text of
// exactly limit bytes is still accepted.
base::Result<base::Json> ParseObject(std::string_view text, size_t limit, const std::string& what) {
  if (text.size() > limit)
    return base::New(base::Sprintf("%s: too large (%d bytes, at most %d)", what, text.size(), limit));
  auto j = base::ParseJson(text);
  if (!j.ok()) return base::Wrap(j.error(), what);
  if (!j->is_object()) return base::New(what + ": not a JSON object");
  return std::move(*j);
}

}  // namespace

// ---- browser report ----

bool BrowserReport::Empty() const {
  // Looks only at exits, WebRTC addresses, country and time zone. A report that holds just a user
  // agent or canvas values is still empty, and so is one that holds only errors.
  return ExitV4.empty() && ExitV6.empty() && SRFLX.empty() && HostCandidates.empty() && ExitCountry.empty() &&
         Timezone.empty();
}

// Stricter than Empty: a report with only exit_v4_err set is empty but not silent, because the
// browser did answer and said why it has no address.
bool BrowserReport::Silent() const {
  return Empty() && ExitV4Err.empty() && ExitV6Err.empty() && STUNErr.empty() && TraceErr.empty();
}

// Only a value of the wrong type is an error. Unknown keys are ignored and missing ones leave
// their fields untouched, so "{}" decodes to a default record.
base::Result<BrowserReport> DecodeBrowserReport(std::string_view text) {
  const std::string what = "browser report";
  auto j = ParseObject(text, kMaxBrowserReportBytes, what);
  if (!j.ok()) return j.error();
  BrowserReport b;
  FieldReader r(*j, what);
  r.Str("user_agent", b.UserAgent);
  r.Str("exit_v4", b.ExitV4);
  r.Str("exit_v4_err", b.ExitV4Err);
  r.Str("exit_v6", b.ExitV6);
  r.Str("exit_v6_err", b.ExitV6Err);
  r.Strs("srflx", b.SRFLX);
  r.Strs("host_candidates", b.HostCandidates);
  r.Str("exit_country", b.ExitCountry);
  r.Str("trace_exit_v4", b.TraceExitV4);
  r.Str("trace_err", b.TraceErr);
  r.Str("timezone", b.Timezone);
  r.Str("canvas_a", b.CanvasA);
  r.Str("canvas_b", b.CanvasB);
  r.Strs("languages", b.Languages);
  r.Str("screen", b.Screen);
  r.Str("hardware_concurrency", b.HardwareConcurrency);
  r.Str("device_memory", b.DeviceMemory);
  r.Str("webgl_renderer", b.WebGLRenderer);
  r.Str("stun_err", b.STUNErr);
  if (!r.Err().ok()) return r.Err();
  return b;
}

void to_json(base::Json& j, const BrowserReport& b) {
  j = base::Json::object();
  j["user_agent"] = b.UserAgent;
  j["exit_v4"] = b.ExitV4;
  j["exit_v4_err"] = b.ExitV4Err;
  j["exit_v6"] = b.ExitV6;
  j["exit_v6_err"] = b.ExitV6Err;
  j["srflx"] = b.SRFLX;
  j["host_candidates"] = b.HostCandidates;
  j["exit_country"] = b.ExitCountry;
  j["trace_exit_v4"] = b.TraceExitV4;
  j["trace_err"] = b.TraceErr;
  j["timezone"] = b.Timezone;
  j["canvas_a"] = b.CanvasA;
  j["canvas_b"] = b.CanvasB;
  // From here on empty values are left out, while the keys above and stun_err are written even
  // when empty. The decoder reads a missing key and an empty text alike.
  if (!b.Languages.empty()) j["languages"] = b.Languages;
  if (!b.Screen.empty()) j["screen"] = b.Screen;
  if (!b.HardwareConcurrency.empty()) j["hardware_concurrency"] = b.HardwareConcurrency;
  if (!b.DeviceMemory.empty()) j["device_memory"] = b.DeviceMemory;
  if (!b.WebGLRenderer.empty()) j["webgl_renderer"] = b.WebGLRenderer;
  j["stun_err"] = b.STUNErr;
}

// ---- machine facts ----

std::string InterfaceRef::Label() const {
  // Falls back from the display text to the raw name and then to the reason for having neither: an
  // Err of "timeout" alone gives "not observed (timeout)".
  if (!Display.empty()) return Display;
  if (!Name.empty()) return Name;
  if (!Err.empty()) return "not observed (" + Err + ")";
  return "not observed";
}

void to_json(base::Json& j, const InterfaceRef& r) {
  j = base::Json::object();
  if (!r.Name.empty()) j["name"] = r.Name;
  if (!r.Display.empty()) j["display"] = r.Display;
  if (!r.Err.empty()) j["err"] = r.Err;
}

void to_json(base::Json& j, const RouteEntry& r) {
  j = base::Json::object();
  j["destination"] = r.Destination;
  j["interface"] = r.Interface;
  if (!r.Flags.empty()) j["flags"] = r.Flags;
  // The three flags are written only when true; the decoder leaves a missing flag at its initial
  // value.
  if (r.Blocking) j["blocking"] = true;
  if (r.Scoped) j["scoped"] = true;
  if (r.OnLink) j["on_link"] = true;
}

void to_json(base::Json& j, const ReachProbe& p) {
  j = base::Json::object();
  j["target_id"] = p.TargetID;
  j["path"] = p.Path;
  j["state"] = p.State;
  if (!p.Detail.empty()) j["detail"] = p.Detail;
}

void to_json(base::Json& j, const LocalFacts& f) {
  j = base::Json::object();
  // These first three keys are written even when nothing was observed. The rest appear only with
  // content, so an empty list and one that was never collected look the same in the JSON.
  j["default_route_v4"] = f.DefaultRouteV4;
  j["default_route_v6"] = f.DefaultRouteV6;
  j["ipv6_default_present"] = f.IPv6DefaultPresent;
  if (!f.DNSServers.empty()) j["dns_servers"] = f.DNSServers;
  if (!f.DNSServerEgress.empty()) j["dns_server_egress"] = f.DNSServerEgress;
  if (!f.DNSErr.empty()) j["dns_err"] = f.DNSErr;
  if (!f.SystemTimezone.empty()) j["system_timezone"] = f.SystemTimezone;
  if (!f.SystemLanguages.empty()) j["system_languages"] = f.SystemLanguages;
  if (!f.QVTunInterface.empty()) j["qv_tun_interface"] = f.QVTunInterface;
  if (!f.QVProtection.empty()) j["qv_protection"] = f.QVProtection;
  if (!f.QVUDPMode.empty()) j["qv_udp_mode"] = f.QVUDPMode;
  if (!f.QVUDPTransport.empty()) j["qv_udp_transport"] = f.QVUDPTransport;
  if (!f.OverlayTenants.empty()) j["overlay_tenants"] = f.OverlayTenants;
  if (!f.InterfaceKinds.empty()) {
    base::Json kinds = base::Json::object();
    // Kinds travel as plain numbers, which DecodeLocalFacts accepts from 0 to 255.
    for (const auto& [name, kind] : f.InterfaceKinds) kinds[name] = static_cast<int>(kind);
    j["interface_kinds"] = std::move(kinds);
  }
  if (!f.InterfaceAddrs.empty()) j["interface_addrs"] = f.InterfaceAddrs;
  if (!f.Routes.empty()) {
    base::Json routes = base::Json::array();
    for (const RouteEntry& r : f.Routes) routes.push_back(r);
    j["routes"] = std::move(routes);
  }
  if (!f.RoutesErr.empty()) j["routes_err"] = f.RoutesErr;
  if (!f.ReachProbes.empty()) {
    base::Json probes = base::Json::array();
    for (const ReachProbe& p : f.ReachProbes) probes.push_back(p);
    j["reach_probes"] = std::move(probes);
  }
}

base::Result<LocalFacts> DecodeLocalFacts(std::string_view text) {
  const std::string what = "local facts";
  // Routes and address lists can be long, so this text may be sixteen times as large as a browser
  // report.
  auto j = ParseObject(text, kMaxBrowserReportBytes * 16, what);
  if (!j.ok()) return j.error();
  LocalFacts f;
  FieldReader r(*j, what);
  // Reads a nested object with its own reader, whose prefix carries the outer key. A bad name is
  // then reported as "local facts: default_route_v4: name: want a text".
  auto ref = [&](const char* key, InterfaceRef& out) {
    const base::Json* v = r.Get(key);
    if (!v) return;
    if (!v->is_object()) return r.Fail(key, "an object");
    FieldReader in(*v, what + ": " + key);
    in.Str("name", out.Name);
    in.Str("display", out.Display);
    in.Str("err", out.Err);
    r.SetErr(in.Err());
  };
  ref("default_route_v4", f.DefaultRouteV4);
  ref("default_route_v6", f.DefaultRouteV6);
  // The three-way value travels as a word, so a JSON true is a misfit here. A missing key, an
  // empty text and "unknown" leave the field as it was.
  std::string present;
  r.Str("ipv6_default_present", present);
  if (present == "true")
    f.IPv6DefaultPresent = tristate::Tristate::True();
  else if (present == "false")
    f.IPv6DefaultPresent = tristate::Tristate::False();
  else if (!present.empty() && present != "unknown")
    r.Fail("ipv6_default_present", "\"true\", \"false\" or \"unknown\"");
  r.Strs("dns_servers", f.DNSServers);
  if (const base::Json* v = r.Get("dns_server_egress")) {
    if (!v->is_object())
      r.Fail("dns_server_egress", "an object of texts");
    else
      for (const auto& [k, e] : v->items()) {
        if (!e.is_string()) {
          r.Fail("dns_server_egress", "an object of texts");
          break;
        }
        f.DNSServerEgress[k] = e.get<std::string>();
      }
  }
  r.Str("dns_err", f.DNSErr);
  r.Str("system_timezone", f.SystemTimezone);
  r.Strs("system_languages", f.SystemLanguages);
  r.Str("qv_tun_interface", f.QVTunInterface);
  r.Str("qv_protection", f.QVProtection);
  r.Str("qv_udp_mode", f.QVUDPMode);
  r.Str("qv_udp_transport", f.QVUDPTransport);
  r.Strs("overlay_tenants", f.OverlayTenants);
  if (const base::Json* v = r.Get("interface_kinds")) {
    if (!v->is_object())
      r.Fail("interface_kinds", "an object of numbers");
    else
      for (const auto& [k, e] : v->items()) {
        // Negative and fractional numbers fail the first test. The range is checked before the
        // cast below, so 256 is refused and not squeezed into a kind.
        if (!e.is_number_unsigned() || e.get<uint64_t>() > 255) {
          r.Fail("interface_kinds", "an object of numbers");
          break;
        }
        f.InterfaceKinds[k] = static_cast<InterfaceKind>(e.get<uint64_t>());
      }
  }
  if (const base::Json* v = r.Get("interface_addrs")) {
    if (!v->is_object())
      r.Fail("interface_addrs", "an object of lists");
    else
      for (const auto& [k, e] : v->items()) {
        std::vector<std::string> addrs;
        if (!e.is_array()) {
          r.Fail("interface_addrs", "an object of lists of texts");
          break;
        }
        for (const auto& a : e) {
          if (!a.is_string()) {
            r.Fail("interface_addrs", "an object of lists of texts");
            // Leaves only the inner loop, so the shortened list is still stored below. The
            // recorded error makes the final check drop the whole record.
            break;
          }
          addrs.push_back(a.get<std::string>());
        }
        f.InterfaceAddrs[k] = std::move(addrs);
      }
  }
  if (const base::Json* v = r.Get("routes")) {
    if (!v->is_array())
      r.Fail("routes", "a list of objects");
    else
      for (const auto& e : *v) {
        if (!e.is_object()) {
          r.Fail("routes", "a list of objects");
          break;
        }
        RouteEntry re;
        FieldReader in(e, what + ": routes");
        in.Str("destination", re.Destination);
        in.Str("interface", re.Interface);
        in.Str("flags", re.Flags);
        in.Bool("blocking", re.Blocking);
        in.Bool("scoped", re.Scoped);
        in.Bool("on_link", re.OnLink);
        // A bad route is still added to the list; the error handed to the outer reader is what
        // rejects the facts as a whole.
        r.SetErr(in.Err());
        f.Routes.push_back(std::move(re));
      }
  }
  r.Str("routes_err", f.RoutesErr);
  if (const base::Json* v = r.Get("reach_probes")) {
    if (!v->is_array())
      r.Fail("reach_probes", "a list of objects");
    else
      for (const auto& e : *v) {
        if (!e.is_object()) {
          r.Fail("reach_probes", "a list of objects");
          break;
        }
        ReachProbe p;
        std::string state;
        FieldReader in(e, what + ": reach_probes");
        in.Str("target_id", p.TargetID);
        in.Str("path", p.Path);
        in.Str("state", state);
        in.Str("detail", p.Detail);
        bool known = false;
        // Finds the state by comparing its word with the text of values 0 to 4. A state added
        // after 4 would be refused as unknown until this bound is raised.
        for (uint8_t s = 0; s <= 4; ++s)
          if (String(static_cast<ReachState>(s)) == state) {
            p.State = static_cast<ReachState>(s);
            known = true;
          }
        // An absent or empty state is allowed and keeps the probe's initial one; only a word that
        // matches nothing is an error.
        if (!known && !state.empty()) in.Fail("state", "a reach state word");
        r.SetErr(in.Err());
        f.ReachProbes.push_back(std::move(p));
      }
  }
  // All or nothing: one misfit in any field returns the error, so a partly filled record does not
  // reach the caller.
  if (!r.Err().ok()) return r.Err();
  return f;
}

// ---- classifiers ----

bool IsTunnelInterface(std::string_view name) {
  // Goes by the name alone, with surrounding spaces removed and upper and lower case kept apart.
  const std::string_view n = base::TrimSpace(name);
  if (n.empty()) return false;
  for (std::string_view p : kTunnelPrefixes)
    if (base::HasPrefix(n, p)) return true;
  return false;
}

namespace {
// The lookup is exact apart from surrounding spaces, so callers pass the name as observed and not
// a lower-cased copy.
InterfaceKind KindOf(const std::map<std::string, InterfaceKind>& kinds, std::string_view name) {
  auto it = kinds.find(std::string(base::TrimSpace(name)));
  return it == kinds.end() ? InterfaceKind::kUnknown : it->second;
}
}  // namespace

// The kind outranks the name where it settles the matter: a point-to-point en7 is a tunnel and a
// loopback tun0 is not.
bool interfaceLooksLikeTunnel(const std::map<std::string, InterfaceKind>& kinds, std::string_view name) {
  switch (KindOf(kinds, name)) {
    case InterfaceKind::kPointToPoint:
      return true;
    case InterfaceKind::kLoopback:
      return false;
    // Broadcast and unknown kinds prove nothing either way, so a broadcast tap0 still counts as a
    // tunnel by its name.
    default:
      return IsTunnelInterface(name);
  }
}

// Judges by the IPv4 default route alone. The checks run from the most specific to the weakest,
// and whatever none of them recognizes is reported as unknown rather than as no VPN.
TunnelOwner WhoOwnsTheRoute(const LocalFacts& f) {
  if (!f.DefaultRouteV4.Known()) return TunnelOwner::kUnknown;
  const std::string& raw = f.DefaultRouteV4.Name;
  const std::string name = base::ToLower(base::TrimSpace(raw));
  if (name.empty()) return TunnelOwner::kUnknown;
  const std::string tun = base::ToLower(base::TrimSpace(f.QVTunInterface));
  // Must come before the general tunnel check, which would also accept qv's own interface and
  // credit it to another VPN.
  if (!tun.empty() && tun == name) return TunnelOwner::kQVTun;
  if (interfaceLooksLikeTunnel(f.InterfaceKinds, raw)) return TunnelOwner::kOtherTunnel;
  const InterfaceKind kind = KindOf(f.InterfaceKinds, raw);
  // Reached only when the name does not look like a tunnel either, so a broadcast interface with
  // an unfamiliar name counts as an ordinary link.
  if (kind == InterfaceKind::kBroadcast || kind == InterfaceKind::kLoopback) return TunnelOwner::kNone;
  for (std::string_view p : kPhysicalPrefixes)
    if (base::HasPrefix(name, p)) return TunnelOwner::kNone;
  return TunnelOwner::kUnknown;
}

std::string DescribeInterface(std::string_view rawName, const std::vector<VPNService>& services,
                              std::string_view qvTun, bool qvStateKnown) {
  // With one connected service called Work, utun4 becomes "Work (utun4)"; with two it becomes
  // "Unidentified VPN (utun4)", since nothing tells which service owns it.
  const std::string name(base::TrimSpace(rawName));
  if (name.empty()) return "not observed";
  const std::string_view tun = base::TrimSpace(qvTun);
  if (qvStateKnown && !tun.empty() && name == tun) return "qv (" + name + ")";
  // Only utun names are matched to a service; others, such as en0 or ppp0, are returned as they
  // are.
  if (!base::HasPrefix(name, "utun")) return name;
  // While qv's state is unknown, a utun could be qv's own, so it is not put down to the connected
  // service.
  if (qvStateKnown) {
    const VPNService* only = nullptr;
    int connected = 0;
    for (const VPNService& s : services)
      if (s.Connected) {
        ++connected;
        only = &s;
      }
    // The count is tested first because only is null when no service is connected.
    if (connected == 1 && !base::TrimSpace(only->Name).empty()) return only->Name + " (" + name + ")";
  }
  return "Unidentified VPN (" + name + ")";
}

base::Result<base::IPPrefix> ParseRouteDestination(std::string_view input) {
  std::string text(base::TrimSpace(input));
  if (text.empty()) return base::New("empty destination");
  // Cuts out the zone but keeps a prefix length behind it: "fe80::%utun4/64" becomes "fe80::/64",
  // while "fe80::1%en0" loses the rest of the text.
  if (size_t pct = text.find('%'); pct != std::string::npos) {
    const size_t slash = text.find('/', pct);
    text.erase(pct, slash == std::string::npos ? std::string::npos : slash - pct);
  }
  if (text.find(':') != std::string::npos) {
    if (auto p = base::IPPrefix::Parse(text); p && p->IsValid()) return p->Masked();
    // An IPv6 address without a length is a single host, so it gets the full 128 bits.
    if (auto a = base::IPAddr::Parse(text)) return base::IPPrefix(*a, a->BitLen()).Masked();
    return base::New("not an address: " + text);
  }
  if (text.find('/') != std::string::npos && std::count(text.begin(), text.end(), '.') == 3)
    if (auto p = base::IPPrefix::Parse(text); p && p->IsValid()) return p->Masked();
  auto [addrPart, lenPart, hasLen] = base::Cut(text, "/");
  const std::vector<std::string> parts = base::Split(addrPart, ".");
  bool ok = parts.size() >= 1 && parts.size() <= 4;
  // The tests run left to right: std::stoi sees only one to three digits. An empty part, as in
  // "10..1", fails at AllDigits.
  for (const std::string& p : parts) ok = ok && AllDigits(p) && p.size() <= 3 && std::stoi(p) < 256;
  if (!ok) return base::New("not an IPv4 destination: " + text);
  std::vector<std::string> filled = parts;
  while (filled.size() < 4) filled.push_back("0");
  const std::string dotted = base::Join(filled, ".");
  auto addr = base::IPAddr::Parse(dotted);
  if (!addr) return base::New("bad IPv4 address " + base::Quote(dotted) + " in " + text);
  // Without an explicit length each written part counts for 8 bits: "192.168.1" is a /24 and four
  // parts are a single host.
  int bits = 8 * static_cast<int>(parts.size());
  if (hasLen) {
    // A slash with nothing behind it is refused too, because AllDigits rejects an empty text.
    if (!AllDigits(lenPart) || lenPart.size() > 3 || std::stoi(std::string(lenPart)) > 32)
      return base::New("bad prefix length in " + text);
    bits = std::stoi(std::string(lenPart));
  }
  return base::IPPrefix(*addr, bits).Masked();
}

bool isPublicPrefix(const base::IPPrefix& p) {
  if (!p.IsValid()) return false;
  if (p.Addr().Is4()) {
    for (const base::IPPrefix& s : special().V4)
      if (s.Bits() <= p.Bits() && s.Contains(p.Addr())) return false;
    return true;
  }
  if (p.Addr().Is4In6()) return false;
  // A prefix longer than /3 is either wholly inside 2000::/3 or wholly outside, so testing its
  // address is enough: fc00::/7 is not public. Wider ones such as ::/0 can only overlap the block,
  // which the last line tests.
  if (p.Bits() > 3) return special().GlobalUnicast6.Contains(p.Addr());
  return special().GlobalUnicast6.Overlaps(p);
}

// Gathers the routes of tunnels other than qv's own, one claim per interface.
std::vector<TunnelClaim> ClassifyTunnels(const LocalFacts& f) {
  const std::string tun = base::ToLower(base::TrimSpace(f.QVTunInterface));
  std::map<std::string, TunnelClaim> claims;
  for (const RouteEntry& r : f.Routes) {
    const std::string name = base::ToLower(base::TrimSpace(r.Interface));
    // The lower-cased name serves for comparing and grouping, but the kind lookup needs the name
    // as the route gave it.
    if (name.empty() || name == tun || !interfaceLooksLikeTunnel(f.InterfaceKinds, r.Interface)) continue;
    if (r.Blocking || r.Scoped) continue;
    auto p = ParseRouteDestination(r.Destination);
    if (!p.ok()) continue;
    // The claim is created only here, after the checks, so an interface whose routes were all
    // skipped does not appear in the result.
    TunnelClaim& c = claims[name];
    c.Interface = name;
    c.Prefixes.push_back(p->String());
    if (isPublicPrefix(*p)) c.ClaimsPublicSpace = true;
  }
  std::vector<TunnelClaim> out;
  for (auto& [name, c] : claims) {  // the map keeps the names in byte order
    std::sort(c.Prefixes.begin(), c.Prefixes.end());
    out.push_back(std::move(c));
  }
  return out;
}

// Runs of white space, line breaks included, become single spaces before the length is measured.
// The limit counts bytes, exactly 120 are kept whole, and the truncation mark stands outside the
// quotes so it cannot be taken for part of the text.
std::string abbreviate(std::string_view text) {
  const std::string collapsed = base::Join(base::Fields(text), " ");
  if (collapsed.size() > 120)
    return base::Quote(std::string_view(collapsed).substr(0, 120)) + "… (truncated)";
  return base::Quote(collapsed);
}

}  // namespace qv::leakcheck
