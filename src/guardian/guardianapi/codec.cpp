/*
 * Converts the guardian API structs to and from JSON through one field list per struct. Each
 * Fields function hands its keys and members to a visitor: EncVisitor builds an object from them,
 * DecVisitor fills the members from one. Enc and Dec overloads handle scalars, wrappers, lists and
 * optionals, and call back into Fields for nested structs, so both directions share the same keys.
 * Marshal, UnmarshalValue and UnmarshalFirst are the entry points, instantiated at the end for the
 * listed types. No state outlives a call, and failures come back as Error values carrying the path
 * of the field.
 */
#include "guardian/guardianapi/codec.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace qv::guardianapi {
namespace {

using base::Error;
using base::Json;

// Matters only when encoding; DecVisitor ignores it, so a key marked kAlways may still be absent
// from the input. With kAlways an empty list goes out as [] and an unset optional as null, while
// kOmitEmpty drops the key in both cases.
enum Omit { kAlways, kOmitEmpty };

// Field wrappers for the few values whose JSON form is not their C++ type's.
struct BytesRef {  // standard Base64 text
  // A reference, so that decoding through a temporary wrapper writes into the struct's own member.
  // It is non-const for that reason, which is also why Fields takes a non-const struct even when
  // encoding.
  std::string& s;
};
struct RawRef {  // a JSON value kept as its text
  std::string& s;
};
struct DNSStateRef {  // normalised on the way out
  std::string& s;
};

// ---- the field lists: key, member, omission, in wire order ----

#define QV_FIELDS(T) \
  template <class V> \
  void Fields(T& s, V& v)

// To add a field, add one line to its list: encoding, decoding and the unknown-key check all
// follow from it. A member missing from the list is silently neither written nor read, and under
// kRefuse its key is rejected.
QV_FIELDS(RecoverySnapshot) {
  v("recovery_id", s.RecoveryID, kAlways);
  v("state", s.State, kAlways);
  v("stage", s.Stage, kAlways);
  v("reason", s.Reason, kAlways);
  v("generation", s.Generation, kOmitEmpty);
  v("last_error_code", s.LastErrorCode, kOmitEmpty);
  v("detail", s.Detail, kOmitEmpty);
  // Being kAlways, this key is written even at its default value, so a reader can tell a zero from
  // a field the sender left out.
  v("attempt", s.Attempt, kAlways);
  v("started_at", s.StartedAt, kAlways);
  v("updated_at", s.UpdatedAt, kAlways);
}
QV_FIELDS(RuleHit) {
  v("kind", s.Kind, kAlways);
  v("rule", s.Rule, kAlways);
  v("attempts", s.Attempts, kAlways);
  v("total", s.Total, kOmitEmpty);
}
QV_FIELDS(FailingRule) {
  v("kind", s.Kind, kAlways);
  v("rule", s.Rule, kAlways);
  v("attempts", s.Attempts, kAlways);
  v("failures", s.Failures, kAlways);
}
QV_FIELDS(BypassingApp) {
  v("name", s.Name, kAlways);
  v("bundle", s.Bundle, kOmitEmpty);
  v("connections", s.Connections, kAlways);
  v("outside_since", s.OutsideSince, kOmitEmpty);
  v("uid", s.UID, kOmitEmpty);
}
QV_FIELDS(CoreRuntime) {
  v("reachable", s.Reachable, kAlways);
  v("tunnel_healthy", s.TunnelHealthy, kAlways);
  v("routes_installed", s.RoutesInstalled, kAlways);
  v("dns_listening", s.DNSListening, kAlways);
  v("udp_required", s.UDPRequired, kAlways);
  v("udp_ready", s.UDPReady, kAlways);
  v("latency_ms", s.LatencyMS, kAlways);
  v("latency_recent_ms", s.LatencyRecentMS, kOmitEmpty);
  v("proxy_conns", s.ProxyConns, kOmitEmpty);
  v("direct_conns", s.DirectConns, kOmitEmpty);
  v("rule_hits", s.RuleHits, kOmitEmpty);
  v("rule_history_usable", s.RuleHistoryUsable, kOmitEmpty);
  v("bytes_up", s.BytesUp, kOmitEmpty);
  v("bytes_down", s.BytesDown, kOmitEmpty);
  v("server", s.Server, kOmitEmpty);
  v("transport", s.Transport, kOmitEmpty);
  v("udp_mode", s.UDPMode, kOmitEmpty);
  v("udp_transport", s.UDPTransport, kOmitEmpty);
  v("dns_upstream", s.DNSUpstream, kOmitEmpty);
  v("failing_rules", s.FailingRules, kOmitEmpty);
  v("bypassing_apps", s.BypassingApps, kOmitEmpty);
  v("settling_connections", s.SettlingConnections, kOmitEmpty);
  v("bypassing_app_details", s.BypassingAppDetails, kOmitEmpty);
}
QV_FIELDS(ReconcileCoreScan) {
  v("measured", s.Measured, kAlways);
  v("cores", s.Cores, kAlways);
  v("reason", s.Reason, kOmitEmpty);
}
QV_FIELDS(ReconcileExecution) {
  v("action", s.Action, kAlways);
  v("outcome", s.Outcome, kAlways);
  v("error", s.Error, kOmitEmpty);
}
QV_FIELDS(ReconcileReport) {
  v("at", s.At, kAlways);
  v("actions", s.Actions, kOmitEmpty);
  v("held", s.Held, kOmitEmpty);
  v("unchanged_rounds", s.UnchangedRounds, kAlways);
  v("unobservable", s.Unobservable, kOmitEmpty);
  v("core_scan", s.CoreScan, kAlways);
  v("executed", s.Executed, kOmitEmpty);
}
QV_FIELDS(MaintenanceHoldStatus) {
  v("reason", s.Reason, kAlways);
  v("expires_at", s.ExpiresAt, kAlways);
}
QV_FIELDS(TunnelDown) {
  v("since", s.Since, kAlways);
  v("server", s.Server, kOmitEmpty);
  v("cause", s.Cause, kOmitEmpty);
  v("fleet_admin", s.FleetAdmin, kOmitEmpty);
}
QV_FIELDS(AutoSwitchEvent) {
  v("at", s.At, kAlways);
  v("from", s.From, kAlways);
  v("to", s.To, kAlways);
  v("cause", s.Cause, kAlways);
}
QV_FIELDS(Status) {
  v("schema_version", s.SchemaVersion, kAlways);
  v("status_generation", s.StatusGeneration, kAlways);
  v("desired", s.Desired, kAlways);
  v("desired_changed_by", s.DesiredChangedBy, kOmitEmpty);
  v("desired_changed_at", s.DesiredChangedAt, kOmitEmpty);
  v("phase", s.Phase, kAlways);
  v("core_pid", s.CorePID, kOmitEmpty);
  v("core_version", s.CoreVersion, kOmitEmpty);
  v("protection_state", s.ProtectionState, kAlways);
  v("display", s.Display, kOmitEmpty);
  v("network_generation", s.NetworkGeneration, kAlways);
  v("recovery", s.Recovery, kAlways);
  v("last_error", s.LastError, kOmitEmpty);
  v("guardian_version", s.GuardianVersion, kOmitEmpty);
  v("runtime_version", s.RuntimeVersion, kOmitEmpty);
  // Wrapped so that the encoder emits one of four fixed words. An empty DNSState goes out as
  // "unknown", so this key always carries text.
  v("dns_state", DNSStateRef{s.DNSState}, kAlways);
  v("dns_managed", s.DNSManaged, kAlways);
  v("dns_service", s.DNSService, kOmitEmpty);
  v("dns_servers", s.DNSServers, kOmitEmpty);
  v("core", s.Core, kOmitEmpty);
  v("capabilities", s.Capabilities, kAlways);
  v("reconcile", s.Reconcile, kOmitEmpty);
  v("maintenance_hold", s.MaintenanceHold, kOmitEmpty);
  v("tunnel_down", s.TunnelDown, kOmitEmpty);
  v("last_auto_switch", s.LastAutoSwitch, kOmitEmpty);
}
QV_FIELDS(MigrationRequest) {
  v("gateway", s.Gateway, kAlways);
  v("server_bypass", s.ServerBypass, kAlways);
}
QV_FIELDS(RecoveryRequest) {
  v("reason", s.Reason, kAlways);
  v("generation", s.Generation, kOmitEmpty);
}
QV_FIELDS(UpdateRequest) {
  v("transaction_id", s.TransactionID, kAlways);
  v("from_version", s.FromVersion, kAlways);
  v("to_version", s.ToVersion, kAlways);
  v("asset_sha256", s.AssetSHA256, kAlways);
  v("package_path", s.PackagePath, kAlways);
  v("app_path", s.AppPath, kOmitEmpty);
  v("app_uid", s.AppUID, kOmitEmpty);
  v("app_gid", s.AppGID, kOmitEmpty);
}
QV_FIELDS(UpdateResult) {
  v("from_version", s.FromVersion, kAlways);
  v("to_version", s.ToVersion, kAlways);
  v("phase", s.Phase, kAlways);
  v("core_activated", s.CoreActivated, kAlways);
  v("rolled_back", s.RolledBack, kAlways);
  v("protection_state", s.ProtectionState, kAlways);
  v("core_start_failure", s.CoreStartFailure, kOmitEmpty);
}
QV_FIELDS(UpdateAvailability) {
  v("current", s.Current, kAlways);
  v("latest", s.Latest, kAlways);
  v("available", s.Available, kAlways);
  v("verified", s.Verified, kAlways);
}
QV_FIELDS(RuleChange) {
  v("action", s.Action, kAlways);
  v("kind", s.Kind, kOmitEmpty);
  v("patterns", s.Patterns, kOmitEmpty);
  v("add", s.Add, kOmitEmpty);
  v("remove", s.Remove, kOmitEmpty);
  v("group", s.Group, kOmitEmpty);
  v("force", s.Force, kOmitEmpty);
}
QV_FIELDS(RuleList) {
  v("direct", s.Direct, kAlways);
  v("proxy", s.Proxy, kAlways);
  v("config_path", s.ConfigPath, kAlways);
  v("global", s.Global, kOmitEmpty);
  // The member holds JSON text, and RawRef embeds it as a nested value. A plain string here would
  // be written as quoted, escaped text instead. An empty ReviewJSON drops the key.
  v("review", RawRef{s.ReviewJSON}, kOmitEmpty);
  v("requires_restart", s.RequiresRestart, kAlways);
  v("changed", s.Changed, kOmitEmpty);
}
QV_FIELDS(ServersRequest) {
  v("action", s.Action, kOmitEmpty);
  v("name", s.Name, kAlways);
  v("link", s.Link, kOmitEmpty);
  v("udp", s.UDP, kOmitEmpty);
  v("clear_udp", s.ClearUDP, kOmitEmpty);
  v("new_name", s.NewName, kOmitEmpty);
  v("enabled", s.Enabled, kOmitEmpty);
}
QV_FIELDS(ProbeReport) {
  v("measured", s.Measured, kAlways);
  v("reachable", s.Reachable, kAlways);
  v("rtt_ms", s.RTTMS, kOmitEmpty);
  v("error", s.Error, kOmitEmpty);
  v("error_code", s.ErrorCode, kOmitEmpty);
}
QV_FIELDS(ServerEntry) {
  v("name", s.Name, kAlways);
  v("host", s.Host, kAlways);
  v("port", s.Port, kOmitEmpty);
  v("udp_host", s.UDPHost, kOmitEmpty);
  v("current", s.Current, kAlways);
  v("probe", s.Probe, kOmitEmpty);
  v("peak_bps", s.PeakBPS, kOmitEmpty);
  v("peak_age_seconds", s.PeakAgeSeconds, kOmitEmpty);
  v("fleet", s.Fleet, kOmitEmpty);
}
QV_FIELDS(ServerListResponse) {
  v("servers", s.Servers, kAlways);
  v("current", s.Current, kAlways);
  v("running", s.Running, kOmitEmpty);
  v("config_path", s.ConfigPath, kAlways);
  v("single_server", s.SingleServer, kAlways);
  v("current_server", s.CurrentServer, kOmitEmpty);
  v("current_server_running", s.CurrentServerRunning, kOmitEmpty);
  v("added", s.Added, kOmitEmpty);
  v("moved", s.Moved, kOmitEmpty);
  v("move_recovery", s.MoveRecovery, kOmitEmpty);
  v("renamed_from", s.RenamedFrom, kOmitEmpty);
  v("auto_switch", s.AutoSwitch, kOmitEmpty);
  v("fleet_admin", s.FleetAdmin, kOmitEmpty);
  v("fleet_members", s.FleetMembers, kOmitEmpty);
}
QV_FIELDS(ServerSwitchResponse) {
  v("name", s.Name, kAlways);
  v("host", s.Host, kAlways);
  v("applied", s.Applied, kAlways);
  v("outcome", s.Outcome, kOmitEmpty);
}
QV_FIELDS(SettingsChange) {
  v("action", s.Action, kAlways);
  v("udp_mode", s.UDPMode, kOmitEmpty);
  v("name", s.Name, kOmitEmpty);
  v("socks5", s.SOCKS5, kOmitEmpty);
  v("cidr", s.CIDR, kOmitEmpty);
  v("auto_update", s.AutoUpdate, kOmitEmpty);
}
QV_FIELDS(Egress) {
  v("name", s.Name, kAlways);
  v("socks5", s.SOCKS5, kAlways);
  v("routes", s.Routes, kOmitEmpty);
}
QV_FIELDS(Settings) {
  v("udp_mode", s.UDPMode, kAlways);
  v("egresses", s.Egresses, kAlways);
  v("auto_update", s.AutoUpdate, kAlways);
  v("changed", s.Changed, kOmitEmpty);
  v("applied", s.Applied, kOmitEmpty);
}
QV_FIELDS(LogTail) {
  v("name", s.Name, kAlways);
  v("path", s.Path, kAlways);
  v("lines", s.Lines, kAlways);
  v("unavailable", s.Unavailable, kOmitEmpty);
}
QV_FIELDS(LogsResponse) {
  v("logs", s.Logs, kAlways);
}
QV_FIELDS(RouterConsolePairRequest) {
  v("role", s.Role, kAlways);
}
QV_FIELDS(RouterConsolePair) {
  v("code", s.Code, kAlways);
  v("expires_in", s.ExpiresIn, kAlways);
  v("router_id", s.RouterID, kAlways);
}
QV_FIELDS(FleetReportDraft) {
  v("note", s.Note, kOmitEmpty);
  v("site", s.Site, kOmitEmpty);
  // Passed through without a field list, so the unknown-key check under kRefuse stops here:
  // whatever keys sit inside the record are accepted.
  v("record", RawRef{s.RecordJSON}, kOmitEmpty);
  v("record_seconds", s.RecordSeconds, kOmitEmpty);
  v("record_gap", s.RecordGap, kOmitEmpty);
  v("truncated", s.Truncated, kOmitEmpty);
}
QV_FIELDS(FleetReady) {
  v("member", s.Member, kAlways);
  v("device", s.Device, kOmitEmpty);
  v("code", s.Code, kOmitEmpty);
}
QV_FIELDS(FleetRequest) {
  v("action", s.Action, kAlways);
  v("admin", s.Admin, kOmitEmpty);
  v("name", s.Name, kOmitEmpty);
  v("ssh", s.SSH, kOmitEmpty);
  v("server_id", s.ServerID, kOmitEmpty);
  v("code", s.Code, kOmitEmpty);
  // Raw bytes need not be valid UTF-8, and the final dump replaces invalid sequences, so sending
  // them as a plain string could corrupt them. Base64 keeps them intact at the cost of size: 3
  // bytes become 4 characters.
  v("blob", BytesRef{s.Blob}, kOmitEmpty);
  v("passphrase", s.Passphrase, kOmitEmpty);
  v("force", s.Force, kOmitEmpty);
  v("refresh", s.Refresh, kOmitEmpty);
  v("report", s.Report, kOmitEmpty);
  v("device", s.Device, kOmitEmpty);
  v("device_name", s.DeviceName, kOmitEmpty);
  v("ready", s.Ready, kOmitEmpty);
}
QV_FIELDS(FleetServer) {
  v("id", s.ID, kAlways);
  v("name", s.Name, kAlways);
  v("ssh", s.SSH, kOmitEmpty);
  v("pending", s.Pending, kOmitEmpty);
  v("pending_code", s.PendingCode, kOmitEmpty);
}
QV_FIELDS(FleetSlot) {
  v("device", s.Device, kAlways);
  v("state", s.State, kAlways);
  v("name", s.Name, kOmitEmpty);
  v("ready", s.Ready, kOmitEmpty);
  v("issued_at", s.IssuedAt, kOmitEmpty);
}
QV_FIELDS(FleetMember) {
  v("name", s.Name, kAlways);
  v("ready", s.Ready, kOmitEmpty);
  v("revoked", s.Revoked, kOmitEmpty);
  v("slots", s.Slots, kOmitEmpty);
}
QV_FIELDS(FleetPendingDevice) {
  v("device", s.Device, kAlways);
  v("name", s.Name, kOmitEmpty);
  v("issued_at", s.IssuedAt, kOmitEmpty);
}
QV_FIELDS(FleetDevice) {
  v("device", s.Device, kAlways);
  v("name", s.Name, kAlways);
  v("platform", s.Platform, kAlways);
  v("version", s.Version, kAlways);
  v("outdated", s.Outdated, kAlways);
  v("state", s.State, kAlways);
  v("server", s.Server, kAlways);
  v("healthy", s.Healthy, kAlways);
  v("last_seen", s.LastSeen, kAlways);
  v("last_code", s.LastCode, kOmitEmpty);
  v("cred_id", s.CredID, kOmitEmpty);
  v("removed", s.Removed, kOmitEmpty);
}
QV_FIELDS(FleetMemberView) {
  v("name", s.Name, kAlways);
  v("revoked", s.Revoked, kOmitEmpty);
  v("devices", s.Devices, kAlways);
  v("self", s.Self, kOmitEmpty);
  v("pending", s.Pending, kOmitEmpty);
  v("shared_on_servers", s.SharedOnServers, kOmitEmpty);
  v("shared_in_use", s.SharedInUse, kOmitEmpty);
  v("still_on", s.StillOn, kOmitEmpty);
  v("unfinished_devices", s.UnfinishedDevices, kOmitEmpty);
}
QV_FIELDS(FleetPush) {
  v("server_id", s.ServerID, kAlways);
  v("name", s.Name, kOmitEmpty);
  v("pushed", s.Pushed, kAlways);
  v("code", s.Code, kOmitEmpty);
  v("missing", s.Missing, kOmitEmpty);
}
QV_FIELDS(FleetCredential) {
  v("member", s.Member, kAlways);
  v("device", s.Device, kOmitEmpty);
  v("uuid", s.UUID, kAlways);
  v("hy2_password", s.HY2Password, kOmitEmpty);
}
QV_FIELDS(FleetReportSummary) {
  v("id", s.ID, kAlways);
  v("member", s.Member, kAlways);
  v("device_name", s.DeviceName, kAlways);
  v("at", s.At, kAlways);
  v("note", s.Note, kOmitEmpty);
  v("site", s.Site, kOmitEmpty);
  v("has_record", s.HasRecord, kAlways);
  v("read", s.Read, kAlways);
}
QV_FIELDS(FleetResponse) {
  v("initialized", s.Initialized, kAlways);
  v("fleet_id", s.FleetID, kOmitEmpty);
  v("admin", s.Admin, kOmitEmpty);
  // Empty looks at the raw bytes and not at the encoded text, so a key of zero length is left out
  // altogether.
  v("public_key", BytesRef{s.PublicKey}, kOmitEmpty);
  v("version", s.Version, kOmitEmpty);
  v("servers", s.Servers, kOmitEmpty);
  v("members", s.Members, kOmitEmpty);
  v("blob", BytesRef{s.Blob}, kOmitEmpty);
  v("pushes", s.Pushes, kOmitEmpty);
  v("server_id", s.ServerID, kOmitEmpty);
  v("creds", s.Creds, kOmitEmpty);
  v("member", s.Member, kOmitEmpty);
  v("member_of", s.MemberOf, kOmitEmpty);
  v("applied", s.Applied, kOmitEmpty);
  v("last_code", s.LastCode, kOmitEmpty);
  v("current_removed", s.CurrentRemoved, kOmitEmpty);
  v("device", s.Device, kOmitEmpty);
  v("other_servers", s.OtherServers, kOmitEmpty);
  v("servers_unreadable", s.ServersUnreadable, kOmitEmpty);
  v("member_revoked", s.MemberRevoked, kOmitEmpty);
  v("member_servers", s.MemberServers, kOmitEmpty);
  v("switch_outcome", s.SwitchOutcome, kOmitEmpty);
  v("code", s.Code, kOmitEmpty);
  v("member_views", s.MemberViews, kOmitEmpty);
  v("stale_servers", s.StaleServers, kOmitEmpty);
  v("core_too_old_servers", s.CoreTooOldServers, kOmitEmpty);
  v("unreachable_servers", s.UnreachableServers, kOmitEmpty);
  v("collected_at", s.CollectedAt, kOmitEmpty);
  v("report_id", s.ReportID, kOmitEmpty);
  v("delivered", s.Delivered, kOmitEmpty);
  v("reports", s.Reports, kOmitEmpty);
  v("report", RawRef{s.ReportJSON}, kOmitEmpty);
  v("self", s.Self, kOmitEmpty);
  v("not_ready", s.NotReady, kOmitEmpty);
}
// The failure body is only ever built by hand on the server and read here.
QV_FIELDS(FailureBody) {
  // Since absent keys are not errors, even {} decodes into a FailureBody with its members at their
  // defaults. Callers must therefore allow for an empty error or code.
  v("error", s.Error, kOmitEmpty);
  v("code", s.Code, kOmitEmpty);
  v("core_start_failure", s.CoreStartFailure, kOmitEmpty);
  v("blocked_by", s.BlockedBy, kOmitEmpty);
}
#undef QV_FIELDS

// A visitor that accepts whatever a field list passes. It exists so that Described can name a call
// to Fields; that call is checked for validity and never run.
struct NoVisit {
  template <class T>
  void operator()(const char*, T&&, Omit) {}
};
// True for a type that has a field list, which is how the struct overloads of Enc and Dec are kept
// away from strings, wrappers, lists and optionals. It has to follow the lists so that lookup here
// finds them. Only the call's signature is tested; a mistake in a list's body shows up when the
// list is instantiated.
template <class T>
concept Described = requires(T& t, NoVisit& v) {
  Fields(t, v);
};

// ---- encoding ----

template <class T>
bool Empty(const T&) {
  // The fallback for types with no overload of their own. An exact template match beats an integer
  // conversion, so a plain int would land here and never count as empty; integer members need to
  // be int64_t or uint64_t. To make a time or a nested struct omissible, hold it in a
  // std::optional.
  return false;  // objects, times and the normalised DNS state are never left out
}
bool Empty(const std::string& s) {
  return s.empty();
}
bool Empty(bool b) {
  return !b;
}
bool Empty(int64_t i) {
  return i == 0;
}
bool Empty(uint64_t i) {
  return i == 0;
}
bool Empty(const BytesRef& b) {
  return b.s.empty();
}
bool Empty(const RawRef& r) {
  return r.s.empty();
}
template <class T>
bool Empty(const std::vector<T>& v) {
  return v.empty();
}
// Looks only at presence, never at the value inside: an optional holding false or 0 is still
// written under kOmitEmpty. This is how a field can tell "not given" from "given as zero".
template <class T>
bool Empty(const std::optional<T>& o) {
  return !o.has_value();
}

Json Enc(const std::string& s) {
  return s;
}
Json Enc(bool b) {
  return b;
}
Json Enc(int64_t i) {
  return i;
}
// Kept apart from the signed overload so that values above the int64_t maximum survive:
// 18446744073709551615 is written as that number and not as -1.
Json Enc(uint64_t i) {
  return i;
}
Json Enc(const base::Time& t) {
  return base::FormatRFC3339Nano(t);
}
Json Enc(const BytesRef& b) {
  return base::Base64Encode(b.s);
}
// Parses the kept text again so that it nests as a real JSON value. Text that does not parse
// becomes null under the same key, because Marshal has no way to report an error.
Json Enc(const RawRef& r) {
  auto parsed = base::ParseJson(r.s);
  return parsed.ok() ? *parsed : Json(nullptr);
}
// Limits what is sent to the four known words; any other text, including the empty string, becomes
// "unknown". Decoding does not do this, so a received value outside the set stays in the member
// until it is encoded again.
Json Enc(const DNSStateRef& d) {
  const std::string& s = d.s;
  if (s == "managed" || s == "unmanaged" || s == "not_needed" || s == "unknown") return s;
  return "unknown";
}
// Declared ahead of EncVisitor because its call to Enc has to find them. For a type such as
// std::vector<std::string>, argument-dependent lookup searches only std, so an overload declared
// later would not be seen.
template <class T>
Json Enc(const std::vector<T>& v);
template <class T>
Json Enc(const std::optional<T>& o);
template <Described T>
Json Enc(const T& v);

// Adds one key to the object being built for each field visited. It holds a reference to that
// object, which must outlive the visit.
struct EncVisitor {
  Json& j;
  template <class T>
  void operator()(const char* key, const T& value, Omit omit) {
    // Tested before encoding, so an omitted field leaves no trace in the object, not even a null.
    if (omit == kOmitEmpty && Empty(value)) return;
    j[key] = Enc(value);
  }
};

// Keeps element order and starts from an explicit array, so an empty vector gives [] and not null.
template <class T>
Json Enc(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& e : v) a.push_back(Enc(e));
  return a;
}
template <class T>
Json Enc(const std::optional<T>& o) {
  // The null branch is reached for an unset optional under kAlways or inside a list; under
  // kOmitEmpty the visitor has already skipped it.
  return o ? Enc(*o) : Json(nullptr);
}
template <Described T>
Json Enc(const T& v) {
  Json j = Json::object();
  EncVisitor ev{j};
  // Fields needs a non-const struct because the wrappers hold non-const references. The cast
  // relies on EncVisitor taking each value as const and only reading it; a visitor that wrote here
  // would change the caller's const object.
  Fields(const_cast<T&>(v), ev);
  return j;
}

// ---- decoding ----

std::string TypeName(const Json& j) {
  return j.type_name();
}

// Builds text such as "json: cannot decode number udp_mode into text". It names the JSON type and
// the path but never the value, so field contents such as a passphrase do not end up in the
// message.
Error Mismatch(const std::string& where, const Json& j, const char* want) {
  return base::Errorf("json: cannot decode %s %s into %s", TypeName(j), where, want);
}

Error Dec(const Json& j, std::string& out, const std::string& where, UnknownFields) {
  if (!j.is_string()) return Mismatch(where, j, "text");
  out = j.get<std::string>();
  return {};
}
Error Dec(const Json& j, bool& out, const std::string& where, UnknownFields) {
  if (!j.is_boolean()) return Mismatch(where, j, "a boolean");
  out = j.get<bool>();
  return {};
}
// The parser stores non-negative integers as unsigned and negative ones as signed, so both forms
// need handling. Fractions and exponents such as 1.0 or 1e3 are floating-point numbers and are
// refused, not rounded.
Error Dec(const Json& j, int64_t& out, const std::string& where, UnknownFields) {
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    // Checked before the cast, which would otherwise wrap: 9223372036854775807 is accepted, while
    // 9223372036854775808 would turn negative and is refused.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return Mismatch(where, j, "a 64-bit integer");
    out = static_cast<int64_t>(u);
    return {};
  }
  if (!j.is_number_integer()) return Mismatch(where, j, "an integer");
  out = j.get<int64_t>();
  return {};
}
Error Dec(const Json& j, uint64_t& out, const std::string& where, UnknownFields) {
  if (j.is_number_unsigned()) {
    out = j.get<uint64_t>();
    return {};
  }
  // The short-circuit matters: get<int64_t> throws on a non-number such as a string, so the type
  // is tested first. Negative values are refused here, so -1 cannot become a huge unsigned number.
  if (!j.is_number_integer() || j.get<int64_t>() < 0) return Mismatch(where, j, "an unsigned integer");
  out = static_cast<uint64_t>(j.get<int64_t>());
  return {};
}
Error Dec(const Json& j, base::Time& out, const std::string& where, UnknownFields) {
  if (!j.is_string()) return Mismatch(where, j, "a time");
  auto t = base::ParseRFC3339(j.get<std::string>());
  if (!t.ok()) return base::Errorf("json: %s: %w", where, t.error());
  out = *t;
  return {};
}
// The wrapper is passed by value, but the reference inside it still points at the struct's member,
// which is assigned only once the Base64 has decoded.
Error Dec(const Json& j, BytesRef out, const std::string& where, UnknownFields) {
  if (!j.is_string()) return Mismatch(where, j, "Base64 text");
  auto b = base::Base64Decode(j.get<std::string>());
  if (!b.ok()) return base::Errorf("json: %s: %w", where, b.error());
  out.s = *b;
  return {};
}
Error Dec(const Json& j, RawRef out, const std::string&, UnknownFields) {
  // Stores compact text made from the parsed value, not the sender's bytes: whitespace is gone and
  // a number like 1.50 may be spelled 1.5. Invalid UTF-8 is replaced, where the default handler
  // would throw.
  out.s = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (out.s == "null") out.s.clear();  // a number too large for a double dumps as null
  return {};
}
// Stores the text as received; normalising happens only in Enc.
Error Dec(const Json& j, DNSStateRef out, const std::string& where, UnknownFields u) {
  return Dec(j, out.s, where, u);
}
// Declared early for the same reason as the Enc templates: DecVisitor calls Dec on lists,
// optionals and structs before their definitions appear.
template <class T>
Error Dec(const Json& j, std::vector<T>& out, const std::string& where, UnknownFields u);
template <class T>
Error Dec(const Json& j, std::optional<T>& out, const std::string& where, UnknownFields u);
template <Described T>
Error Dec(const Json& j, T& out, const std::string& where, UnknownFields u);

// Fills a struct's members from one JSON object. The first failure stays in err and turns later
// visits into bookkeeping, while known collects the field list's keys for the check that follows.
// The views in known point at string literals, so they stay valid.
struct DecVisitor {
  const Json& j;
  std::string where;
  UnknownFields unknown;
  Error err;
  std::vector<std::string_view> known;

  template <class T>
  void operator()(const char* key, T&& field, Omit) {
    // Recorded before either early return, so known covers the whole list, including keys that are
    // absent or null.
    known.push_back(key);
    if (err) return;
    auto it = j.find(key);
    // A missing key and an explicit null mean the same: the member keeps the value it had, and an
    // optional stays unset. Required fields therefore have to be checked by the caller.
    if (it == j.end() || it->is_null()) return;
    // Extends the path one level at a time. At the top, where is empty and the key stands alone,
    // as in "core"; below it, "rule_hits" gives "core.rule_hits", and the third list element adds
    // "[2]".
    err = Dec(*it, field, where.empty() ? std::string(key) : where + "." + key, unknown);
  }
};

template <class T>
Error Dec(const Json& j, std::vector<T>& out, const std::string& where, UnknownFields u) {
  if (!j.is_array()) return Mismatch(where, j, "a list");
  // Collected in a local vector and moved out at the end, so a bad element leaves out unchanged,
  // and success replaces the old contents instead of appending.
  std::vector<T> v;
  v.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    // A null element keeps its place as a default value, so for integers [1,null,3] gives 1, 0, 3
    // and later indexes do not shift.
    T e{};
    if (!j[i].is_null())
      if (auto err = Dec(j[i], e, base::Sprintf("%s[%d]", where, i), u)) return err;
    v.push_back(std::move(e));
  }
  out = std::move(v);
  return {};
}
// DecVisitor has already skipped nulls, so a field that gets here ends up set or fails. The value
// is decoded into a fresh T, not merged into one already held.
template <class T>
Error Dec(const Json& j, std::optional<T>& out, const std::string& where, UnknownFields u) {
  T v{};
  if (auto err = Dec(j, v, where, u)) return err;
  out = std::move(v);
  return {};
}
// Members are assigned as they are visited, so a failure can leave out partly filled;
// UnmarshalValue discards the struct in that case. The unknown-field setting is passed down, so
// nested structs are held to the same rule.
template <Described T>
Error Dec(const Json& j, T& out, const std::string& where, UnknownFields u) {
  if (!j.is_object()) return Mismatch(where.empty() ? std::string("value") : where, j, "an object");
  DecVisitor dv{j, where, u, {}, {}};
  Fields(out, dv);
  // Comes before the unknown-key check, so a field with a bad value is reported in preference to
  // an unexpected key.
  if (dv.err) return dv.err;
  if (u == UnknownFields::kRefuse) {
    // Keys are compared exactly, case included, and an unexpected key is refused even when its
    // value is null. The message names the key alone, without the path of a nested object.
    for (auto it = j.begin(); it != j.end(); ++it)
      if (std::find(dv.known.begin(), dv.known.end(), it.key()) == dv.known.end())
        return base::Errorf("json: unknown field %q", it.key());
  }
  return {};
}

}  // namespace

// Finds where the first JSON value ends, as an offset from the start of s that includes leading
// whitespace: {"a":1} followed by anything gives 7. It returns nullopt when the input is blank or
// the value is cut short. It only scans: bracket kinds are not matched against each other and
// literals are not checked, which is left to the parser.
std::optional<size_t> FirstValueEnd(std::string_view s) {
  size_t i = 0;
  auto ws = [&](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < s.size() && ws(s[i])) ++i;
  if (i >= s.size()) return std::nullopt;
  char c = s[i];
  if (c != '{' && c != '[' && c != '"') {
    // A number or literal: it runs until a delimiter or the end.
    size_t start = i;
    while (i < s.size() && !ws(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}' && s[i] != '{' &&
           s[i] != '[' && s[i] != '"' && s[i] != ':')
      ++i;
    // Nothing was consumed, so the text starts with a delimiter such as a comma and holds no
    // value. For "  12,3" the scan starts at 2, stops at the comma and returns 4.
    if (i == start) return std::nullopt;
    return i;
  }
  int depth = 0;
  bool in_string = false;
  for (; i < s.size(); ++i) {
    char ch = s[i];
    if (in_string) {
      if (ch == '\\') {
        // Skips the escaped character so that \" does not end the string. If the backslash is the
        // last character, i passes the end, the loop stops and the value counts as incomplete.
        ++i;
      } else if (ch == '"') {
        in_string = false;
        // At depth 0 the string is itself the whole value. Deeper down it is a key or member, and
        // the scan goes on. Brackets inside strings never reach the depth count.
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (ch == '"') {
      in_string = true;
    } else if (ch == '{' || ch == '[') {
      ++depth;
    } else if (ch == '}' || ch == ']') {
      if (--depth == 0) return i + 1;
      if (depth < 0) return std::nullopt;
    }
  }
  return std::nullopt;
}

// Produces compact JSON on one line and leaves non-ASCII text unescaped. The replace handler swaps
// invalid UTF-8 for the replacement character; the default would throw on a stray byte in a name
// or log line.
template <class T>
std::string Marshal(const T& value) {
  return Enc(value).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

template <class T>
base::Result<T> UnmarshalValue(std::string_view text, UnknownFields unknown) {
  auto parsed = base::ParseJson(text);
  if (!parsed.ok()) return parsed.error();
  T out{};
  // The empty path marks the top level, where a mismatch is reported as "value". A top-level null
  // is refused like any other non-object, since only fields and list elements may be null.
  if (auto err = Dec(*parsed, out, "", unknown)) return err;
  return out;
}

// Reads one value from the front of the text and ignores whatever follows, where UnmarshalValue
// hands the whole text to the parser. Unknown keys are ignored too, so a sender may add fields
// without breaking this reader.
template <class T>
base::Result<T> UnmarshalFirst(std::string_view text) {
  auto end = FirstValueEnd(text);
  if (!end) return base::New("unexpected end of JSON input");
  return UnmarshalValue<T>(text.substr(0, *end), UnknownFields::kIgnore);
}

#define QV_WIRE_TYPE(T)                                                        \
  template std::string Marshal<T>(const T&);                                   \
  template base::Result<T> UnmarshalValue<T>(std::string_view, UnknownFields); \
  template base::Result<T> UnmarshalFirst<T>(std::string_view);
// The templates are defined in this source file, so other sources can link only against the types
// instantiated here. A new top-level message needs a line in this list. Structs used only inside
// others, such as RuleHit, need just a field list.
QV_WIRE_TYPE(RecoverySnapshot)
QV_WIRE_TYPE(CoreRuntime)
QV_WIRE_TYPE(ReconcileReport)
QV_WIRE_TYPE(Status)
QV_WIRE_TYPE(MigrationRequest)
QV_WIRE_TYPE(RecoveryRequest)
QV_WIRE_TYPE(UpdateRequest)
QV_WIRE_TYPE(UpdateResult)
QV_WIRE_TYPE(UpdateAvailability)
QV_WIRE_TYPE(RuleChange)
QV_WIRE_TYPE(RuleList)
QV_WIRE_TYPE(ServersRequest)
QV_WIRE_TYPE(ServerListResponse)
QV_WIRE_TYPE(ServerSwitchResponse)
QV_WIRE_TYPE(SettingsChange)
QV_WIRE_TYPE(Settings)
QV_WIRE_TYPE(LogsResponse)
QV_WIRE_TYPE(RouterConsolePairRequest)
QV_WIRE_TYPE(RouterConsolePair)
QV_WIRE_TYPE(FleetRequest)
QV_WIRE_TYPE(FleetReportDraft)
QV_WIRE_TYPE(FleetResponse)
QV_WIRE_TYPE(FailureBody)
#undef QV_WIRE_TYPE

}  // namespace qv::guardianapi
