#pragma once
// The records that travel over the Guardian's local API (guardian.sock, routes under /v1/).
// Both the Guardian's handlers and the client use them; codec.h turns them into JSON and back.
//
// JSON conventions every record follows:
//   - keys come out in the order the fields are declared here;
//   - a field commented "omitted when empty" is left out when it holds "", 0, false, an empty
//     list or an absent object; every other field is always written;
//   - a list that is always written is a std::optional<std::vector<...>>: absent (never
//     filled) is written as null, an empty vector as [];
//   - a std::optional<bool> marked "absent" is left out when it has no value;
//   - time fields (base::Time) are RFC 3339 with the fraction as needed, the zero time as
//     0001-01-01T00:00:00Z; "text times" are plain strings (RFC 3339 UTC, whole seconds);
//   - byte strings are standard Base64 with padding.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"

namespace qv::guardianapi {

// ---- enumerations (carried as text) ----

inline constexpr const char* kDesiredOn = "on";
inline constexpr const char* kDesiredOff = "off";
bool DesiredStateValid(const std::string& s);

// "idle", "prepared", "barrier_active", "activating", "committed", "rolling_back",
// "rolled_back", "needs_attention".
bool PhaseValid(const std::string& s);
// "committed", "rolled_back" and "needs_attention".
bool PhaseTerminal(const std::string& s);

// ---- the Status document and its parts ----

struct RecoverySnapshot {
  std::string RecoveryID;     // recovery_id
  std::string State;          // "idle", "accepted", "running", "succeeded", "failed", "ignored"
  std::string Stage;          // "idle", "queued", "off", "core_recovery", or a stage the Core reported
  std::string Reason;         // "manual" or "underlay_changed"
  std::string Generation;     // omitted when empty
  std::string LastErrorCode;  // omitted when empty
  std::string Detail;         // omitted when empty; never leaves the Guardian (redaction drops it)
  int64_t Attempt = 0;
  base::Time StartedAt = base::ZeroTime();
  base::Time UpdatedAt = base::ZeroTime();
};

// The snapshot when there has been no recovery: state and stage "idle", all else empty.
RecoverySnapshot IdleRecoverySnapshot();

struct RuleHit {
  std::string Kind;  // "proxy" or "direct"
  std::string Rule;
  int64_t Attempts = 0;
  int64_t Total = 0;  // omitted when 0
};

struct FailingRule {
  std::string Kind;
  std::string Rule;
  int64_t Attempts = 0;
  int64_t Failures = 0;
};

struct BypassingApp {
  std::string Name;
  std::string Bundle;  // omitted when empty
  int64_t Connections = 0;
  int64_t OutsideSince = 0;    // Unix seconds, omitted when 0
  std::optional<int64_t> UID;  // omitted when absent
};

struct CoreRuntime {
  bool Reachable = false;
  bool TunnelHealthy = false;
  bool RoutesInstalled = false;
  bool DNSListening = false;
  bool UDPRequired = false;
  bool UDPReady = false;
  int64_t LatencyMS = 0;
  // Everything below is omitted when empty.
  std::vector<int64_t> LatencyRecentMS;
  int64_t ProxyConns = 0;
  int64_t DirectConns = 0;
  std::vector<RuleHit> RuleHits;
  bool RuleHistoryUsable = false;
  int64_t BytesUp = 0;
  int64_t BytesDown = 0;
  std::string Server;
  std::string Transport;
  std::string UDPMode;
  std::string UDPTransport;
  std::string DNSUpstream;
  std::vector<FailingRule> FailingRules;
  std::vector<std::string> BypassingApps;
  int64_t SettlingConnections = 0;
  std::vector<BypassingApp> BypassingAppDetails;
};

struct ReconcileCoreScan {
  bool Measured = false;
  int64_t Cores = 0;
  std::string Reason;  // omitted when empty
};

struct ReconcileExecution {
  std::string Action;
  std::string Outcome;  // "ok", "failed", "skipped", ...
  std::string Error;    // omitted when empty
};

struct ReconcileReport {
  base::Time At = base::ZeroTime();
  std::vector<std::string> Actions;  // omitted when empty
  std::string Held;                  // omitted when empty
  int64_t UnchangedRounds = 0;
  std::vector<std::string> Unobservable;  // omitted when empty
  ReconcileCoreScan CoreScan;
  std::optional<ReconcileExecution> Executed;  // omitted when absent
};
// An independent copy (the lists copied); nothing gives nothing.
std::optional<ReconcileReport> Clone(const std::optional<ReconcileReport>& r);

struct MaintenanceHoldStatus {
  std::string Reason;
  base::Time ExpiresAt = base::ZeroTime();
};

struct TunnelDown {
  std::string Since;       // text time
  std::string Server;      // omitted when empty
  std::string Cause;       // omitted when empty
  std::string FleetAdmin;  // omitted when empty
};

struct AutoSwitchEvent {
  std::string At;  // text time
  std::string From;
  std::string To;
  std::string Cause;
};

struct Status {
  int64_t SchemaVersion = 1;
  uint64_t StatusGeneration = 0;
  std::string Desired = kDesiredOff;
  std::string DesiredChangedBy;  // omitted when empty
  std::string DesiredChangedAt;  // omitted when empty (text time)
  std::string Phase = "idle";
  int64_t CorePID = 0;      // omitted when empty
  std::string CoreVersion;  // omitted when empty
  std::string ProtectionState = "off";
  std::string Display;  // omitted when empty
  std::string NetworkGeneration;
  RecoverySnapshot Recovery = IdleRecoverySnapshot();
  std::string LastError;        // omitted when empty
  std::string GuardianVersion;  // omitted when empty
  std::string RuntimeVersion;   // omitted when empty
  std::string DNSState;         // written as "unknown" unless one of the four values
  bool DNSManaged = false;
  std::string DNSService;               // omitted when empty
  std::vector<std::string> DNSServers;  // omitted when empty
  std::optional<CoreRuntime> Core;      // omitted when absent
  std::optional<std::vector<std::string>> Capabilities;
  std::optional<ReconcileReport> Reconcile;                 // omitted when absent
  std::optional<MaintenanceHoldStatus> MaintenanceHold;     // omitted when absent
  std::optional<::qv::guardianapi::TunnelDown> TunnelDown;  // omitted when absent
  std::optional<AutoSwitchEvent> LastAutoSwitch;            // omitted when absent

  // Never encoded: the generation at which LastError was recorded.
  uint64_t LastErrorGeneration = 0;
};

// ---- lifecycle, recovery and update bodies ----

struct MigrationRequest {
  std::string Gateway;
  std::optional<std::vector<std::string>> ServerBypass;
};

struct RecoveryRequest {
  std::string Reason;
  std::string Generation;  // omitted when empty
};

struct UpdateRequest {
  std::string TransactionID;
  std::string FromVersion;
  std::string ToVersion;
  std::string AssetSHA256;
  std::string PackagePath;
  std::string AppPath;  // omitted when empty
  int64_t AppUID = 0;   // omitted when empty
  int64_t AppGID = 0;   // omitted when empty
};

struct UpdateResult {
  std::string FromVersion;
  std::string ToVersion;
  std::string Phase;
  bool CoreActivated = false;
  bool RolledBack = false;
  std::string ProtectionState;
  std::string CoreStartFailure;  // omitted when empty
};

// The answer of /v1/update-check; every field always written.
struct UpdateAvailability {
  std::string Current;
  std::string Latest;
  bool Available = false;
  bool Verified = false;
};

// ---- rules ----

struct RuleChange {
  std::string Action;  // always written
  std::string Kind;
  std::vector<std::string> Patterns;
  std::vector<std::string> Add;
  std::vector<std::string> Remove;
  std::string Group;
  bool Force = false;
};

struct RuleList {
  std::optional<std::vector<std::string>> Direct;
  std::optional<std::vector<std::string>> Proxy;
  std::string ConfigPath;
  std::optional<bool> Global;  // absent when not reported
  std::string ReviewJSON;      // the rule review as raw JSON; empty when none
  bool RequiresRestart = false;
  std::optional<bool> Changed;  // absent when not reported
};

// ---- servers ----

struct ServersRequest {
  std::string Action;  // omitted when empty (a switch)
  std::string Name;    // always written
  std::string Link;
  std::string UDP;
  bool ClearUDP = false;
  std::string NewName;
  std::optional<bool> Enabled;
};

struct ProbeReport {
  bool Measured = false;
  bool Reachable = false;
  int64_t RTTMS = 0;      // omitted when 0
  std::string Error;      // omitted when empty
  std::string ErrorCode;  // omitted when empty
};

struct ServerEntry {
  std::string Name;
  std::string Host;
  int64_t Port = 0;     // omitted when empty
  std::string UDPHost;  // omitted when empty
  bool Current = false;
  std::optional<ProbeReport> Probe;  // omitted when absent
  int64_t PeakBPS = 0;
  int64_t PeakAgeSeconds = 0;
  std::string Fleet;
};

struct ServerListResponse {
  std::optional<std::vector<ServerEntry>> Servers;
  std::string Current;
  std::string Running;  // omitted when empty
  std::string ConfigPath;
  bool SingleServer = false;
  std::optional<ServerEntry> CurrentServer;  // omitted when absent
  std::optional<bool> CurrentServerRunning;  // absent when unknown
  std::string Added;
  bool Moved = false;
  bool MoveRecovery = false;
  std::string RenamedFrom;
  std::optional<bool> AutoSwitch;  // absent when unreadable
  std::string FleetAdmin;
  std::optional<int64_t> FleetMembers;  // absent unless administering
};

struct ServerSwitchResponse {
  std::string Name;
  std::string Host;
  bool Applied = false;
  std::string Outcome;  // omitted when empty
};

// ---- settings ----

struct SettingsChange {
  std::string Action;  // always written
  std::string UDPMode;
  std::string Name;
  std::string SOCKS5;
  std::string CIDR;
  std::optional<bool> AutoUpdate;
};

struct Egress {
  std::string Name;
  std::string SOCKS5;
  std::vector<std::string> Routes;  // omitted when empty
};

struct Settings {
  std::string UDPMode;
  std::optional<std::vector<Egress>> Egresses;
  bool AutoUpdate = false;
  std::optional<bool> Changed;  // absent unless a change was made
  std::string Applied;          // omitted when empty
};

// ---- logs ----

struct LogTail {
  std::string Name;
  std::string Path;
  std::optional<std::vector<std::string>> Lines;
  std::string Unavailable;  // omitted when empty
};

struct LogsResponse {
  std::optional<std::vector<LogTail>> Logs;
};

// ---- router pairing ----

struct RouterConsolePairRequest {
  std::string Role;
};

struct RouterConsolePair {
  std::string Code;
  int64_t ExpiresIn = 0;
  std::string RouterID;
};

// ---- fleet ----
// Times in Unix seconds; fields omitted when empty unless marked always.

struct FleetReportDraft {
  std::string Note;
  std::string Site;
  std::string RecordJSON;  // the record rows as raw JSON; empty when none
  int64_t RecordSeconds = 0;
  std::string RecordGap;
  int64_t Truncated = 0;
};

// One credential of a batch to be recorded as on a server (action "creds_ready"): the member's
// shared one when Device is empty, else that device slot's. In an answer, Code says why it was
// not recorded.
struct FleetReady {
  std::string Member;  // always
  std::string Device;
  std::string Code;
};

struct FleetRequest {
  std::string Action;  // always
  std::string Admin;
  std::string Name;
  std::string SSH;
  std::string ServerID;
  std::string Code;
  std::string Blob;  // bytes
  std::string Passphrase;
  bool Force = false;
  bool Refresh = false;
  std::optional<FleetReportDraft> Report;
  std::string Device;
  std::string DeviceName;
  std::vector<FleetReady> Ready;
};

struct FleetServer {
  std::string ID;    // always
  std::string Name;  // always
  std::string SSH;
  bool Pending = false;
  std::string PendingCode;
};

struct FleetSlot {
  std::string Device;  // always
  std::string State;   // always
  std::string Name;
  std::vector<std::string> Ready;
  int64_t IssuedAt = 0;
};

struct FleetMember {
  std::string Name;  // always
  std::vector<std::string> Ready;
  bool Revoked = false;
  std::vector<FleetSlot> Slots;
};

struct FleetPendingDevice {
  std::string Device;  // always
  std::string Name;
  int64_t IssuedAt = 0;
};

struct FleetDevice {
  std::string Device, Name, Platform, Version;  // always
  bool Outdated = false;                        // always
  std::string State, Server;                    // always
  bool Healthy = false;                         // always
  int64_t LastSeen = 0;                         // always
  std::string LastCode;
  std::string CredID;
  bool Removed = false;
};

struct FleetMemberView {
  std::string Name;  // always
  bool Revoked = false;
  std::optional<std::vector<FleetDevice>> Devices;  // always
  bool Self = false;
  std::vector<FleetPendingDevice> Pending;
  bool SharedOnServers = false;
  bool SharedInUse = false;
  std::vector<std::string> StillOn;
  std::vector<std::string> UnfinishedDevices;
};

struct FleetPush {
  std::string ServerID;  // always
  std::string Name;
  int64_t Pushed = 0;  // always
  std::string Code;
  std::vector<std::string> Missing;
};

struct FleetCredential {
  std::string Member;  // always
  std::string Device;
  std::string UUID;  // always
  std::string HY2Password;
};

struct FleetReportSummary {
  std::string ID, Member, DeviceName;    // always
  int64_t At = 0;                        // always
  bool HasRecord = false, Read = false;  // always
  std::string Note;
  std::string Site;
};

struct FleetResponse {
  bool Initialized = false;  // always
  std::string FleetID;
  std::string Admin;
  std::string PublicKey;  // bytes
  int64_t Version = 0;
  std::vector<FleetServer> Servers;
  std::vector<FleetMember> Members;
  std::string Blob;  // bytes
  std::vector<FleetPush> Pushes;
  std::string ServerID;
  std::vector<FleetCredential> Creds;
  std::string Member;
  std::string MemberOf;
  int64_t Applied = 0;
  std::string LastCode;
  bool CurrentRemoved = false;
  std::string Device;
  std::vector<std::string> OtherServers;
  bool ServersUnreadable = false;
  bool MemberRevoked = false;
  std::vector<std::string> MemberServers;
  std::string SwitchOutcome;
  std::string Code;
  std::vector<FleetMemberView> MemberViews;
  std::vector<std::string> StaleServers;
  std::vector<std::string> CoreTooOldServers;
  std::vector<std::string> UnreachableServers;
  int64_t CollectedAt = 0;
  std::string ReportID;
  std::string Delivered;
  std::vector<FleetReportSummary> Reports;
  std::string ReportJSON;  // the fleet diagnostic record as raw JSON; empty when none
  std::string Self;
  std::vector<FleetReady> NotReady;
};

// ---- the failure body ----

// What a failed route answers; a missing key reads as empty.
struct FailureBody {
  std::string Error;
  std::string Code;
  std::string CoreStartFailure;
  std::string BlockedBy;
};

}  // namespace qv::guardianapi
