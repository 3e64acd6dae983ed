#pragma once
// The records that travel on the Core's control socket, shared by the server (the Core)
// and its one client (coreapi): the status Report with its warnings, the runtime state
// the Guardian's health gate reads, and the small answer record of most routes.
//
// Their JSON text is a contract other processes read: keys come out in the order below,
// "omitted" keys are left out when empty or zero, and times are RFC 3339 in UTC with up
// to nine fractional digits (the zero time is "0001-01-01T00:00:00Z"). Decoding is
// lenient about missing keys (a Report of another Core version reads with fields empty)
// and strict about types.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "core/stats/stats.h"

namespace qv::status {

struct BypassingApp {
  std::string Name;            // name
  std::string Bundle;          // bundle, omitted when empty
  int64_t Connections = 0;     // connections
  int64_t OutsideSince = 0;    // outside_since, omitted when 0
  std::optional<int64_t> UID;  // uid, omitted when unknown
};

struct Warning {
  std::string Name;                      // name: a lower_snake_case code
  std::string Severity;                  // severity: "warn" for every warning of the Core
  std::string Detail;                    // detail
  std::string Hint;                      // hint, omitted when empty
  std::vector<std::string> Apps;         // apps, omitted when empty
  int64_t Count = 0;                     // count, omitted when 0
  std::vector<BypassingApp> AppDetails;  // app_details, omitted when empty
  std::vector<std::string> Workers;      // workers, omitted when empty
};

// Rule usage across Core runs. Its rules carry no failure kinds.
struct RuleHistorySnapshot {
  std::vector<stats::RuleOutcome> Rules;    // rules, omitted when empty
  int64_t UptimeSeconds = 0;                // uptime_seconds
  int64_t Decisions = 0;                    // decisions
  std::vector<std::string> Versions;        // versions, omitted when empty
  bool Overflowed = false;                  // overflowed
  base::Time UpdatedAt = base::ZeroTime();  // updated_at
  std::string SkipReason;                   // skip_reason, omitted when empty
};

// GET /v0/status. The counters come first, at the top level.
struct Report {
  stats::Snapshot Counters;                        // active ... bytes_down
  std::optional<RuleHistorySnapshot> RuleHistory;  // rule_history, omitted when absent
  std::string Server;                              // server
  std::string TransportDigest;                     // transport_digest, omitted when empty
  std::string SocksAddr;                           // socks_addr
  bool TunnelHealthy = false;                      // tunnel_healthy
  int64_t LatencyMS = 0;                           // latency_ms
  std::vector<int64_t> LatencyRecentMS;            // latency_recent_ms, omitted when empty
  int64_t LatencyRecentSpanS = 0;                  // latency_recent_span_s, omitted when 0
  int64_t PeakBPS = 0;                             // peak_bps, omitted when 0
  base::Time PeakAt = base::ZeroTime();            // peak_at, always present
  int64_t Restarts = 0;                            // restarts
  std::string Mode;                                // mode, omitted when empty
  std::string UDPMode;                             // udp_mode (may be empty)
  std::string UDPNote;                             // udp_note, omitted when empty
  std::string MutationState;                       // mutation_state, omitted when empty
  std::string Transport;                           // transport, omitted when empty
  std::vector<std::string> Transports;             // transports, omitted when empty
  std::string UDPTransport;                        // udp_transport, omitted when empty
  std::vector<Warning> Warnings;                   // warnings, omitted when empty
  std::string ConfigPath;                          // config_path, omitted when empty
};

// GET /v0/runtime. Each field's JSON key is its name in lower snake case (TunName: "tun_name").
struct RuntimeState {
  std::string Version;
  int PID = 0;
  std::string TunName;
  std::string SocksAddr;
  std::string ServerHost;                 // omitted when empty
  std::string TransportDigest;            // omitted when empty
  std::string ConfigPath;                 // omitted when empty
  std::vector<std::string> ServerBypass;  // always present: null when there is no list
  bool TunnelHealthy = false;
  bool DNSListening = false;
  bool RoutesInstalled = false;
  bool UDPRequired = false;
  bool UDPReady = false;
  std::string FakeipCIDR;   // omitted when empty
  std::string DNSUpstream;  // omitted when empty
};

// The answer of every route without a record of its own, and of every refusal.
struct ControlResponse {
  std::string Status;  // "ok", "error", "armed", "committed" or "reverted"
  std::string Error;   // omitted when empty
  std::string State;   // omitted when empty
};

// One JSON document each, without a trailing line end.
std::string ReportJSON(const Report& r);
std::string RuntimeStateJSON(const RuntimeState& s);
std::string ControlResponseJSON(const ControlResponse& c);

base::Result<Report> DecodeReport(std::string_view text);
base::Result<RuntimeState> DecodeRuntimeState(std::string_view text);
base::Result<ControlResponse> DecodeControlResponse(std::string_view text);

// What the UDP mode means, in one sentence.
std::string UDPNote(std::string_view udpMode);

// The delivery verdict of the tunnel: only "not delivering" gives a warning.
enum class DeliveryVerdict { kNotJudged = 0, kDelivering = 1, kNotDelivering = 2 };
std::optional<Warning> DeliveryWarning(DeliveryVerdict v, int64_t attempts, int64_t failures);

// The detail trimmed (the name when there is none), then " (hint)" when there is a hint.
std::string WarningText(const Warning& w);

// The report as the command line prints it. Never fails, whatever fields are missing.
std::string Render(const Report& r);

}  // namespace qv::status
