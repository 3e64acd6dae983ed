#pragma once
// The two read-only diagnostics of the control API: explain (how a TCP connection and a
// UDP flow to a target would go right now, opening nothing) and the probe (does a direct
// TCP connection from this machine, outside the tunnel, reach a host and port).
//
// Explain only parses the target and shapes the answer; the connection decision engine's
// own Explain does the deciding. The probe reports every dial failure inside its answer
// as one of a fixed set of codes, each with a fixed text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/coreapi/coreapi.h"
#include "core/stats/stats.h"
#include "core/status/status.h"
#include "model/route/route.h"
#include "outbound/dialer/dialer.h"
#include "outbound/netconn/conn.h"

namespace qv::explain {

// The only error of ExplainTarget.
extern const base::Error ErrTargetRequired;  // "explain target is required"

// Splits "host:port", "[v6]:port" and "[v6]". A valid port is 1 to 5 ASCII digits with a
// value from 1 to 65535. A bracketed host splits always (port 443 without a valid port);
// otherwise exactly one ':', not first, followed by a valid port splits; anything else
// gives (s, 0, false).
struct HostPort {
  std::string Host;
  uint16_t Port = 0;
  bool Split = false;
};
HostPort SplitHostPort(std::string_view s);

// The target, trimmed, as the routing model's connection description: an address gives
// IP, anything else Domain (one trailing '.' dropped, lower-cased); the port is 443 when
// the text does not split. Blank text is ErrTargetRequired.
base::Result<route::Meta> ExplainTarget(std::string_view target);

// One protocol's path in an explain answer.
struct ExplainPath {
  std::string Effective;                      // effective
  std::string Decision;                       // decision
  std::string Source;                         // source
  std::string Rule;                           // rule, omitted when empty
  std::string BlockedBy;                      // blocked_by, omitted when empty
  std::string Egress;                         // egress, omitted when empty
  std::optional<stats::RuleOutcome> Run;      // run: this run's counts for the same source and rule
  std::optional<stats::RuleOutcome> History;  // history: the rule history's counts
};

// The body of GET /v0/explain.
struct ExplainResponse {
  std::string Target;  // exactly as received
  std::string Domain;  // omitted when empty
  std::string IP;      // omitted when empty
  bool FakeIPResolved = false;
  ExplainPath TCP;
  ExplainPath UDP;
  std::string TunnelHealth;
  std::string UDPTransportHealth;
  bool RouterMissing = false;
  int64_t HistoryWindowSeconds = 0;          // omitted when 0
  std::vector<std::string> HistoryVersions;  // omitted when empty
  bool HistoryOverflowed = false;
};

// Run and History are the first entries whose source and rule text both equal the
// outcome's (report may be absent).
ExplainPath ExplainPathOf(const dialer::Outcome& o, const status::Report* report);
ExplainResponse BuildExplainResponse(const std::string& target, const dialer::Outcome& tcp,
                                     const dialer::Outcome& udp, const status::Report* report);
// The JSON text of the answer, keys in their fixed order.
std::string ExplainResponseJSON(const ExplainResponse& r);

// The probe's texts by code ("no_host", "bad_port", "dns", "refused", "timeout",
// "canceled", "no_route", "network_unreachable", "link_unparsed", "core_unreachable");
// any other code reads "unreachable".
std::string_view ProbeMessage(std::string_view code);
// The code of a failed probe dial: the context's deadline "timeout", its cancellation
// "canceled", a failed lookup "dns", a failed network operation by its cause, else "unknown".
std::string ClassifyProbeError(const base::Error& err);

// How long one probe may try.
inline constexpr auto kProbeTimeout = std::chrono::seconds(8);

// Trims host and takes a port of 0 or less as 443; a blank host ("no_host") and a port
// above 65535 ("bad_port") answer without dialling. Otherwise dials TCP within
// kProbeTimeout and closes at once; rtt_ms is whole milliseconds, at least 1.
boost::asio::awaitable<coreapi::ProbeResult> ProbeServer(base::Context ctx, netconn::DialerPtr dialer,
                                                         std::string host, int64_t port);
std::string ProbeResultJSON(const coreapi::ProbeResult& r);
// Decodes a POST /v0/probe body ({"host","port"}); anything that is not such an object is
// an error.
base::Result<std::pair<std::string, int64_t>> ParseProbeRequest(std::string_view body);

}  // namespace qv::explain
