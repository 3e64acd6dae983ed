#pragma once
// The leak check's judging half: the two halves of evidence (what a browser on this machine
// revealed, what the machine's own tables say), the judges that turn them into one Report of
// Finding rows, and the report's English and Simplified Chinese texts.
//
// Everything here is a pure function of its arguments: no I/O, no clock, no locks. The tables
// (catalogue, country lists, special address ranges) are built once before main and only read,
// so any number of threads may judge, render and localise at the same time.
//
// Sentences carry their English text as the translation key, with "%s" for each argument; a
// row keeps its sentences so that Localize can render them again in another language.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "base/timefmt.h"
#include "model/tristate/tristate.h"

namespace qv::leakcheck {

// ---- verdict model ----

// Values outside the tables read and write as the first word ("not checked", "path",
// "undetermined").
enum class Verdict : uint8_t { kNotChecked = 0, kOK = 1, kBad = 2, kInfo = 3 };
enum class Section : uint8_t { kPath = 0, kIdentity = 1, kSurface = 2, kReach = 3 };
enum class ReachState : uint8_t {
  kUndetermined = 0,
  kReachable = 1,
  kRefused = 2,
  kUnreachable = 3,
  kChallenged = 4,
};

std::string_view String(Verdict v);
std::string_view String(Section s);
std::string_view String(ReachState r);
// The JSON forms: the word in double quotes.
std::string MarshalJSON(Verdict v);
std::string MarshalJSON(Section s);
std::string MarshalJSON(ReachState r);
void to_json(base::Json& j, Verdict v);
void to_json(base::Json& j, Section s);
void to_json(base::Json& j, ReachState r);

// A language of the page and the report: "en" or "zh-Hans".
using Lang = std::string;
inline constexpr std::string_view kLangEnglish = "en";
inline constexpr std::string_view kLangSimplifiedChinese = "zh-Hans";

// One sentence of a summary: the English text with one "%s" per argument (also its key in
// the catalogue), and the arguments in order. Never written to JSON.
struct Sentence {
  std::string Key;
  std::vector<std::string> Args;
};

// One row of a report.
struct Finding {
  std::string ID;
  std::string Title;
  leakcheck::Section Section = leakcheck::Section::kPath;
  leakcheck::Verdict Verdict = leakcheck::Verdict::kNotChecked;
  std::string Summary;  // the rendered Sentences
  ReachState Reach = ReachState::kUndetermined;
  std::vector<std::string> Evidence;  // English observation lines, never translated
  std::vector<Sentence> Sentences;    // not written; Summary is rendered from them

  // The row's main sentence: replaces what was said before and renders Summary in English.
  void Say(std::string key, std::vector<std::string> args = {});
  // One more sentence after the others; Summary is rendered again in English.
  void Also(std::string key, std::vector<std::string> args = {});
};

// The four outside endpoints the browser half contacts, disclosed in every report.
struct EndpointDisclosure {
  std::string EchoV4;
  std::string EchoV6;
  std::string STUN;
  std::string Trace;

  // IPv4 echo, IPv6 echo, STUN, trace.
  std::vector<std::string> All() const { return {EchoV4, EchoV6, STUN, Trace}; }
};

struct ReachSummary {
  int Reachable = 0;
  int Refused = 0;
  int Undetermined = 0;
  int Unreachable = 0;
  int Challenged = 0;
};

// A point in time with the UTC offset of the clock that read it, so the report shows the
// user's own local time.
struct ZonedTime {
  base::Time At = base::ZeroTime();
  int OffsetSeconds = 0;  // east of UTC

  // The local offset of this machine's time zone at t (the one call here that reads the
  // zone's rules; callers pass the result to Judge).
  static ZonedTime Local(base::Time t);
  // RFC 3339 with up to nine fractional digits (trailing zeros dropped) and the offset,
  // "Z" for UTC: "2026-09-13T10:04:05.5+08:00".
  std::string String() const;
};

struct Report {
  ZonedTime GeneratedAt;
  EndpointDisclosure Endpoints;
  std::vector<Finding> Findings;
  std::vector<std::string> Evidence;
  // Rows outside the reach section, not of the identity section, judged "bad".
  int AnomalyCount = 0;
  // Rows of the identity section judged "bad".
  int IdentityCount = 0;
  ReachSummary Reach;
};

// The counts are computed in one pass; the findings are kept as given.
Report NewReport(ZonedTime generatedAt, std::vector<Finding> findings, std::vector<std::string> evidence,
                 std::string echoV4, std::string echoV6, std::string stun, std::string trace);

// One row of the page's skeleton. Inputs names the browser probes the row waits for
// ("srflx", "exit_v4", "exit_v6", "trace", "surface"); empty is written as null.
struct CheckOutline {
  std::string ID;
  std::string Title;
  leakcheck::Section Section = leakcheck::Section::kPath;
  std::vector<std::string> Inputs;
};

// The ten fixed rows, then one per reach target: fourteen rows.
std::vector<CheckOutline> Outline();

void to_json(base::Json& j, const Finding& f);
void to_json(base::Json& j, const EndpointDisclosure& e);
void to_json(base::Json& j, const ReachSummary& r);
void to_json(base::Json& j, const Report& r);
void to_json(base::Json& j, const CheckOutline& c);

// ---- inputs ----

// What the page posts from inside the browser.
struct BrowserReport {
  std::string UserAgent;
  std::string ExitV4;     // the IPv4 echo's answer body
  std::string ExitV4Err;  // why it failed
  std::string ExitV6;
  std::string ExitV6Err;
  std::vector<std::string> SRFLX;           // server-reflexive candidate addresses
  std::vector<std::string> HostCandidates;  // host candidates: addresses or random *.local names
  std::string ExitCountry;                  // two letters, from the trace endpoint
  std::string TraceExitV4;
  std::string TraceErr;
  std::string Timezone;
  std::string CanvasA;
  std::string CanvasB;
  std::vector<std::string> Languages;
  std::string Screen;
  std::string HardwareConcurrency;
  std::string DeviceMemory;
  std::string WebGLRenderer;
  std::string STUNErr;

  // Nothing the probes gather: no exit, candidate, country or time zone.
  bool Empty() const;
  // Empty and no probe reported an error either: the browser half never arrived.
  bool Silent() const;
};

// The largest browser report the decoder takes.
inline constexpr size_t kMaxBrowserReportBytes = 1 << 20;

// Decodes one JSON object (unknown keys ignored, null as empty). A document that is not an
// object, has a value of the wrong type or is larger than kMaxBrowserReportBytes is an
// error beginning "browser report: "; nothing half-filled is returned.
base::Result<BrowserReport> DecodeBrowserReport(std::string_view text);
void to_json(base::Json& j, const BrowserReport& b);

// The answer of one route lookup.
struct InterfaceRef {
  std::string Name;
  std::string Display;  // from DescribeInterface
  std::string Err;

  bool Known() const { return !Name.empty() && Err.empty(); }
  // Display, else Name, else "not observed (" + Err + ")", else "not observed".
  std::string Label() const;
};

struct RouteEntry {
  std::string Destination;  // as routing tables print it (see ParseRouteDestination)
  std::string Interface;
  std::string Flags;      // raw flag letters; no judge reads them
  bool Blocking = false;  // reject or black-hole: carries nothing
  bool Scoped = false;    // bound to its interface: only traffic already bound there
  bool OnLink = false;    // directly connected, no gateway
};

// Written to JSON as a number.
enum class InterfaceKind : uint8_t { kUnknown = 0, kPointToPoint = 1, kBroadcast = 2, kLoopback = 3 };

// Who carries the public IPv4 traffic.
enum class TunnelOwner : uint8_t { kUnknown = 0, kNone = 1, kQVTun = 2, kOtherTunnel = 3 };

// One reach target probed over one path ("current", or "bypass" from the physical interface).
struct ReachProbe {
  std::string TargetID;
  std::string Path;
  ReachState State = ReachState::kUndetermined;
  std::string Detail;
};

// The machine half.
struct LocalFacts {
  InterfaceRef DefaultRouteV4;
  InterfaceRef DefaultRouteV6;
  tristate::Tristate IPv6DefaultPresent;
  std::vector<std::string> DNSServers;
  std::map<std::string, std::string> DNSServerEgress;  // resolver -> interface name
  std::string DNSErr;
  std::string SystemTimezone;
  std::vector<std::string> SystemLanguages;
  std::string QVTunInterface;  // the Core's TUN while it runs
  std::string QVProtection;    // "protected", "blocked", "needs_attention", "off", ...
  std::string QVUDPMode;
  std::string QVUDPTransport;
  std::vector<std::string> OverlayTenants;
  std::map<std::string, InterfaceKind> InterfaceKinds;
  std::map<std::string, std::vector<std::string>> InterfaceAddrs;
  std::vector<RouteEntry> Routes;
  std::string RoutesErr;
  std::vector<ReachProbe> ReachProbes;  // current path first, then bypass, each in target order
};

// Every key but the first three is left out when empty.
void to_json(base::Json& j, const InterfaceRef& r);
void to_json(base::Json& j, const RouteEntry& r);
void to_json(base::Json& j, const ReachProbe& p);
void to_json(base::Json& j, const LocalFacts& f);
// The inverse of to_json, for tools and tests that replay saved facts; errors begin
// "local facts: ".
base::Result<LocalFacts> DecodeLocalFacts(std::string_view text);

// A tunnel interface that is not qv's own and the prefixes routed to it.
struct TunnelClaim {
  std::string Interface;  // trimmed, lower case
  bool ClaimsPublicSpace = false;
  std::vector<std::string> Prefixes;  // canonical, sorted as text
};

// A VPN service as the platform lists it.
struct VPNService {
  std::string Name;
  bool Connected = false;
};

// The trimmed name begins with utun, ipsec, ppp, tun, tap, wg or qv (case matters).
bool IsTunnelInterface(std::string_view name);
TunnelOwner WhoOwnsTheRoute(const LocalFacts& f);
// The people's text for a route lookup's interface: "not observed", "qv (utun5)", the name
// itself, "<the one connected VPN service> (utun3)" or "Unidentified VPN (utun3)".
std::string DescribeInterface(std::string_view name, const std::vector<VPNService>& services,
                              std::string_view qvTun, bool qvStateKnown);
// Reads a destination as routing tables print it, the abbreviated IPv4 forms included
// ("10/8", "172.16", "default" is an error); a zone is dropped and the host bits cleared.
base::Result<base::IPPrefix> ParseRouteDestination(std::string_view text);
std::vector<TunnelClaim> ClassifyTunnels(const LocalFacts& f);

// ---- judging ----

Report Judge(ZonedTime now, const BrowserReport& browser, const LocalFacts& facts);

struct ReachTarget {
  std::string ID;
  std::string Title;
  std::string URL;
  std::string ExpectedSignal;  // what the service answered when last measured; not read
  std::optional<bool> OnChinaDirectList;
};

// The four AI-service targets in their fixed order; a new list on every call.
std::vector<ReachTarget> ReachTargets();
// Classifies one probe's answer: the error of a failed request, else the status and the first
// bytes of the body (only the first 4096 are looked at).
ReachState JudgeReach(int status, std::string_view body, const base::Error& err);

// ---- languages ----

// "zh-Hans" for a Simplified Chinese tag ("zh", "zh-CN", "zh-Hans"), "en" for the rest
// (Traditional Chinese tags included).
Lang ParseLang(std::string_view tag);
// For "zh-Hans" a copy with titles and summaries in Simplified Chinese (evidence stays
// English); any other language gives the report unchanged.
Report Localize(const Lang& lang, const Report& r);
// For "zh-Hans" each skeleton title with its translation; empty for any other language.
std::map<std::string, std::string> TitleTranslations(const Lang& lang);

}  // namespace qv::leakcheck
