#pragma once
// The judges and helpers behind the package's contract, shared by its sources and tests.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "leakcheck/leakcheck/deep.h"
#include "leakcheck/leakcheck/leakcheck.h"

namespace qv::leakcheck {

// ---- sentences and languages ----

// The key itself when there are no arguments (a "%" stays); else each "%s" replaced in turn.
std::string render(std::string_view key, const std::vector<std::string>& args);
// Each sentence translated (for "zh-Hans" only) and rendered, joined by one blank.
std::string renderSentences(const std::vector<Sentence>& sentences, const Lang& lang);
// English text -> Simplified Chinese text, and the one translated argument.
const std::map<std::string, std::string>& catalogue();
const std::map<std::string, std::string>& argumentTable();

// ---- classifiers ----

bool interfaceLooksLikeTunnel(const std::map<std::string, InterfaceKind>& kinds, std::string_view name);
bool isPublicPrefix(const base::IPPrefix& p);
// White space collapsed, cut at 120 bytes with "… (truncated)", quoted with escapes.
std::string abbreviate(std::string_view text);

// ---- judges, one row each ----

Finding judgeCarrier(const LocalFacts& f);
Finding judgeWebRTC(const BrowserReport& b, const LocalFacts& f);
Finding judgeIPv6(const BrowserReport& b, const LocalFacts& f);
Finding judgeDNS(const BrowserReport& b, const LocalFacts& f);
Finding judgeRouteEscape(const LocalFacts& f);
Finding judgeLocalAddresses(const BrowserReport& b);
Finding judgeTimezone(const BrowserReport& b, const LocalFacts& f);
Finding judgeLanguage(const BrowserReport& b, const LocalFacts& f);
Finding judgeFingerprint(const BrowserReport& b);
Finding judgeSurface(const BrowserReport& b);
std::vector<Finding> judgeReach(const LocalFacts& f);

Verdict qvRunningVerdict(const LocalFacts& f);
std::string describeOwner(TunnelOwner owner, const LocalFacts& f);
std::vector<std::string> tenantSuspicion(const LocalFacts& f);
std::vector<std::string> collectEvidence(const BrowserReport& b, const LocalFacts& f);
bool isLoopbackResolver(std::string_view text);
std::string primaryLanguage(const std::vector<std::string>& tags);

bool looksLikeServiceJSON(std::string_view body);
std::string reachHost(std::string_view url);
Finding judgeReachTarget(const ReachTarget& t, const std::vector<ReachProbe>& probes);
std::string reachComparison(ReachState current, ReachState bypass);

// The public range a route sends around the tunnel, if it does.
std::pair<base::IPPrefix, bool> routeEscapesTunnel(
    const RouteEntry& r, const std::map<std::string, InterfaceKind>& kinds,
    const std::map<std::string, std::vector<std::string>>& addrs);
bool interfaceOwnsAddressIn(const std::vector<std::string>& addrs, const base::IPPrefix& p);

// ---- country tables ----

// Keyed by upper-case ISO 3166-1 alpha-2 codes.
const std::map<std::string, std::vector<std::string>>& countryLanguages();
const std::map<std::string, std::vector<std::string>>& countryRegions();
// The list for an exit country as the trace endpoint reported it (trimmed, upper-cased);
// nullptr when the table does not carry the country.
const std::vector<std::string>* languagesFor(std::string_view exitCountry);
const std::vector<std::string>* regionsFor(std::string_view exitCountry);

// ---- deep test ----

bool isPublicAddr(const base::IPAddr& a);
bool isCanary(const CanaryMarks& marks, const OutPacket& p);

}  // namespace qv::leakcheck
