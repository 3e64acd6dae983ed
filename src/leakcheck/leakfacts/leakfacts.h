#pragma once
// The machine half of the leak check: what this computer's own network state says about where
// traffic leaves (CollectFactsWithBudget), whether the AI services answer over the current path
// (CollectReach) and what the public exit looks like from here (RunExitProbe). None of it needs
// privileges or reads the configuration.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/netaddr.h"
#include "leakcheck/leakcheck/leakcheck.h"

namespace qv::leakfacts {

// The Core's runtime state as the facts need it.
struct CoreStateFacts {
  std::string TunInterface;
  std::string Protection;
  std::string UDPMode;
  std::string UDPTransport;
};

// The platform functions the collector reads through; each may be absent.
struct FactDeps {
  std::function<base::Result<std::string>(const base::Context&, const std::string& dest, bool ipv6)> RouteOf;
  std::function<base::Result<std::vector<std::string>>(const base::Context&)> Resolvers;
  std::function<base::Result<CoreStateFacts>(const base::Context&)> CoreState;
  std::function<base::Result<std::vector<leakcheck::RouteEntry>>(const base::Context&)> RouteTable;
  std::function<std::map<std::string, leakcheck::InterfaceKind>()> IfaceKinds;
  std::function<std::map<std::string, std::vector<std::string>>()> IfaceAddrs;
  std::function<std::vector<std::string>()> Overlays;
  std::function<base::Result<std::vector<leakcheck::VPNService>>(const base::Context&)> VPNServices;
};

// The error RouteOf gives when the system has no route to the destination.
extern const base::Error ErrNoRoute;

// Never fails: a fact that cannot be had stays empty or carries its error text. A budget of 0
// or less sets no deadline.
leakcheck::LocalFacts CollectFactsWithBudget(const base::Context& ctx, std::chrono::nanoseconds budget,
                                             const FactDeps& deps);
// The functions of this platform (over the IP Helper and the Core's control socket).
FactDeps LiveFactDeps();

// The local time zone's name when it is an Area/City name, else "".
std::string SystemTimezone();
// At most one language tag from LC_ALL, LC_MESSAGES or LANG.
std::vector<std::string> SystemLanguages();

// The Windows functions, exposed for their own tests.
base::Result<std::vector<std::string>> WindowsResolvers();
base::Result<std::vector<leakcheck::RouteEntry>> ListWindowsRoutes();
std::map<std::string, leakcheck::InterfaceKind> ListInterfaceKinds();
std::map<std::string, std::vector<std::string>> ListInterfaceAddrs();
std::vector<std::string> ListOverlayTenants();
base::Result<std::string> WindowsRouteOf(const std::string& dest);

// ---- Reach probes ----

// Dials a TCP connection ("host:port"); returns the connected socket's descriptor.
using DialFunc = std::function<base::Result<int>(const base::Context&, const std::string& network,
                                                 const std::string& address)>;

inline constexpr std::chrono::seconds kReachProbeLimit{8};
inline constexpr size_t kReachBodyLimit = 8192;

// The system's ordinary dial: follows the routing table, bounded only by the context.
DialFunc LiveReachDial();
// Targets x paths x 8 s + 5 s.
std::chrono::nanoseconds ReachBudgetFor(const DialFunc& current, const DialFunc& bypass);
// All targets over "current", then over "bypass"; nothing (and no contact) without either.
std::vector<leakcheck::ReachProbe> CollectReach(const base::Context& ctx, const DialFunc& current,
                                                const DialFunc& bypass);
std::vector<leakcheck::ReachProbe> ProbeReach(const base::Context& ctx, const DialFunc& dial,
                                              const std::string& path);
// Probing from the physical interface needs macOS: always an error here, the dials unchanged.
base::Error WithBypass(const base::Context& ctx, DialFunc& current, DialFunc& bypass);
// The reach targets with their URLs as in force ($QV_LEAKCHECK_REACH_<ID> overrides one).
std::vector<leakcheck::ReachTarget> ReachTargetsInForce();

// ---- A small HTTP(S) GET, shared by the probes ----
struct HTTPAnswer {
  int Status = 0;
  std::string Reason;
  std::string Body;  // at most the limit asked for
};
// GET url without redirects or proxies. "https" verifies the peer against the system's roots
// (and $SSL_CERT_FILE). A URL that cannot be used gives an error tagged "bad_url".
base::Result<HTTPAnswer> HTTPGet(const base::Context& ctx, const DialFunc& dial, const std::string& url,
                                 size_t bodyLimit);

}  // namespace qv::leakfacts

namespace qv::leakfacts {

// The outside endpoints in force: the built-in ones unless the environment points one elsewhere
// ($QV_LEAKCHECK_ECHO_V4, _ECHO_V6, _STUN, _TRACE, _EXIT_ECHO, _EXIT_DNS_NAME).
leakcheck::EndpointDisclosure PageEndpointsInForce();
std::string ExitEchoURLInForce();
std::string ExitDNSNameInForce();

// ---- Risk-folded reports (leak, webrtc, network) ----

// "low" < "medium" < "high". Raise makes risk at least level (an unknown word counts lowest).
void RaiseRisk(std::string& risk, std::string_view level);
// Appends s unless an equal string is already there.
void AddAction(std::vector<std::string>& actions, const std::string& s);

struct CheckRow {
  std::string Name;
  std::string Status;
  std::string Detail;
  std::string Hint;
};

// The raw outcome of the three exit requests; every field left out of JSON when empty.
struct NetworkProbeResult {
  std::string IPv4, IPv4Error, IPv6, IPv6Error, DNSName;
  std::vector<std::string> DNSIPs;
  std::string DNSError;
};

struct NetworkProbeReport {
  std::string Risk = "low";
  NetworkProbeResult Result;
  std::vector<CheckRow> Checks;
  std::vector<std::string> Evidence;
  std::vector<std::string> NextActions;
  bool OK() const { return Risk == "low"; }
};

using ResolveFunc =
    std::function<base::Result<std::vector<std::string>>(const base::Context&, const std::string& name)>;

// The three requests at once, bounded by ctx; dial and resolve are the system's when empty.
NetworkProbeResult CollectNetworkProbe(const base::Context& ctx, const DialFunc& dial = {},
                                       const ResolveFunc& resolve = {});
// GET url over "tcp4" or "tcp6": the first 128 bytes must be one IP address.
base::Result<std::string> FetchPublicIP(const base::Context& ctx, const DialFunc& dial,
                                        const std::string& network, const std::string& url);
// The running Core's fake-IP range, else 198.18.0.0/15.
base::IPPrefix RunningFakeIPPrefix();
NetworkProbeReport AssessNetworkProbe(const std::vector<std::string>& expected, const base::IPPrefix& fakeip,
                                      const NetworkProbeResult& r);
// The JSON object of the report, keys in their fixed order.
base::Json NetworkProbeJSON(const NetworkProbeReport& r);
base::Json CheckRowJSON(const CheckRow& c);

}  // namespace qv::leakfacts
