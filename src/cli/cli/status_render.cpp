/*
 * Turns a client status report into the text that the status command prints, and the answer after
 * turning on into a short summary. RenderClientStatus picks one of three layouts: a brief one when
 * everything is off, a full one when the Core answered, and a partial one when it did not. The
 * full and partial layouts share writeCommon, whose helpers each append their own line or nothing
 * at all. The caller passes the current time in, so ages and remaining times within one report
 * agree with each other. The Core's own part is decoded from its JSON and rendered by the status
 * package.
 */
#include "cli/cli/status_render.h"

#include <time.h>

#include <algorithm>
#include <chrono>

#include "base/duration.h"
#include "base/format.h"
#include "base/strings.h"
#include "cli/cli/fleet_views.h"
#include "core/status/status.h"

namespace qv::cli {

namespace {

constexpr const char* kGuardianLog = "C:\\ProgramData\\qv\\qv-guard.err.log";
constexpr const char* kStateDir = "C:\\ProgramData\\qv\\state";
// Twenty minutes. A reconcile report older than this is no longer taken as describing the present.
constexpr auto kStaleRound = std::chrono::seconds(1200);

// Rounds to whole seconds and lifts negative spans to zero, so a timestamp slightly ahead of this
// clock does not show as a negative age.
std::string compact(base::Duration d) {
  if (d < base::Duration::zero()) d = base::Duration::zero();
  return base::FormatDuration(base::RoundDuration(d, std::chrono::seconds(1)));
}

// The phases in which the network may pause. Any other phase, the empty one included, prints no
// updating line.
bool updatingPhase(const std::string& p) {
  return p == "prepared" || p == "barrier_active" || p == "activating" || p == "rolling_back";
}

// An unknown or empty state falls through to the unavailable text, so a new state needs its own
// branch here to be shown.
std::string dnsText(const std::string& state, const std::string& service) {
  if (state == "managed") return service.empty() ? "Handled by qv" : "Handled by qv (" + service + ")";
  if (state == "unmanaged") return "Not managed";
  if (state == "not_needed") return "Handled by qv (data plane)";
  return "Status unavailable";
}

bool hasCapability(const ClientStatusReport& r, const std::string& c) {
  return std::find(r.GuardianCapabilities.begin(), r.GuardianCapabilities.end(), c) !=
         r.GuardianCapabilities.end();
}

std::string localHourMinute(base::Time t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[8];
  strftime(buf, sizeof buf, "%H:%M", &tm);
  return buf;
}

// Reads a field leniently: a missing key or a value that is not a string gives an empty string,
// where a plain get would throw on the wrong type.
std::string jsonText(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void writeRecovery(std::string& out, const guardianapi::RecoverySnapshot& s) {
  // With no recovery under way there is no line; any other state, including one not known here, is
  // printed with its stage and attempt.
  if (s.State.empty() || s.State == "idle" || s.State == "ignored") return;
  out += base::Sprintf("  Recovery %s stage=%s attempt=%d", s.RecoveryID, s.Stage, s.Attempt);
  if (!s.LastErrorCode.empty()) out += base::Sprintf(" error_code=%s", s.LastErrorCode);
  out += "\n";
}

// Writes up to two lines under the same label: the present outage, and a recent automatic switch.
// They are independent, so a switch is still told once the tunnel is back.
void writeTunnelDown(std::string& out, base::Time now, const ClientStatusReport& r) {
  const std::string label = "  Tunnel  ";
  if (r.TunnelDown) {
    const auto& td = *r.TunnelDown;
    std::string s = TunnelDownSentence(td.Cause, td.Server);
    // When somebody else administers the fleet, a refused device may simply have been removed, so
    // this sentence names whom to ask in place of the general one.
    if (td.Cause == "server_tunnel_failed" && !td.FleetAdmin.empty())
      s = base::Sprintf(
          "down: %s answers, but does not accept this device. %s may have removed this device from their qv: "
          "ask "
          "%s to add it again. Otherwise the server's keys changed (was it reinstalled?)",
          td.Server, td.FleetAdmin, td.FleetAdmin);
    // If the start time does not parse, the sentence stands without its duration.
    if (auto since = base::ParseRFC3339(td.Since); since.ok())
      s = base::Sprintf("%s (for %s)", s, compact(now - *since));
    out += base::Sprintf("%s%s\n", label, s);
  }
  if (r.LastAutoSwitch) {
    const auto& sw = *r.LastAutoSwitch;
    auto at = base::ParseRFC3339(sw.At);
    // A switch is shown for one hour: one made 3600 seconds ago still appears, at 3601 it is gone.
    // The sentence about the cause names sw.From, the server that was left.
    if (at.ok() && now - *at <= std::chrono::seconds(3600))
      out +=
          base::Sprintf("%sswitched from %s to %s automatically at %s (%s); your public IP changed\n", label,
                        sw.From, sw.To, localHourMinute(*at), TunnelDownSentence(sw.Cause, sw.From));
  }
}

void writeHold(std::string& out, base::Time now, const ClientStatusReport& r) {
  if (!r.MaintenanceHold) return;
  const auto& h = *r.MaintenanceHold;
  std::string reason = h.Reason;
  if (reason == "upgrade")
    reason = "upgrading, " + h.Reason;
  else if (reason == "legacy_upgrade")
    reason = "upgrading, migrated from an older version's upgrade record, " + h.Reason;
  // What follows the hold depends on the stored intent. With desired "on" nothing more is needed,
  // while any other value means that protection stays off after expiry, so the line says how to
  // turn it on.
  std::string tail =
      r.Desired == "on"
          ? "; desired is still on"
          : "; but desired on disk is " + r.Desired +
                " — when the hold expires protection will not come back on its own (nor on the next "
                "boot). If you want protection, run qv up";
  out += base::Sprintf("%sMaintenance hold (%s), %s — protection is deliberately suppressed right now%s\n",
                       "  Hold    ", reason, MaintenanceHoldRemaining(h.ExpiresAt - now), tail);
}

void writeVersionDrift(std::string& out, const ClientStatusReport& r) {
  std::string g(base::TrimSpace(r.GuardianVersion)), rt(base::TrimSpace(r.RuntimeVersion));
  // Both versions must be known and differ after trimming. An empty one proves nothing, so no line
  // is written.
  if (!g.empty() && !rt.empty() && g != rt)
    out += base::Sprintf(
        "  Update  %s is installed, but Guardian is still running %s (the switch has not finished)\n", rt, g);
}

void writeReconcile(std::string& out, base::Time now, const ClientStatusReport& r) {
  auto [text, show] = ClientReconcileLine(now, r);
  if (show) out += "  Loop    " + text + "\n";
}

// The order of the calls is the order of the lines on screen.
void writeCommon(std::string& out, base::Time now, const ClientStatusReport& r) {
  writeRecovery(out, r.Recovery);
  writeTunnelDown(out, now, r);
  WriteClientFleet(out, now, r.Fleet);
  writeHold(out, now, r);
  writeVersionDrift(out, r);
  writeReconcile(out, now, r);
}

// Decides whether the loop line can be left out. Everything must hold at once: a fresh report,
// nothing held, proposed, executed or unobservable, exactly one Core counted, and at least one
// unchanged round. Zero or two Cores, for example, bring the line back even when the rest is calm.
bool roundIsQuiet(base::Time now, const guardianapi::ReconcileReport& rr) {
  return now - rr.At <= kStaleRound && rr.Held.empty() && rr.Actions.empty() && !rr.Executed &&
         rr.Unobservable.empty() && rr.CoreScan.Measured && rr.CoreScan.Cores == 1 && rr.UnchangedRounds > 0;
}

std::string roundVerdict(const guardianapi::ReconcileReport& rr) {
  // A hold outranks proposed actions, and those outrank the count of quiet rounds, so one verdict
  // is given even if several apply. A hold without a note of its own is still named by its code.
  if (!rr.Held.empty()) {
    std::string note;
    if (rr.Held == "recovery_blocked")
      note = " (startup recovery did not finish. qv down still works)";
    else if (rr.Held == "intent_unreadable")
      note = std::string(" (the intent or maintenance hold under ") + kStateDir + " could not be read. See " +
             kGuardianLog + ")";
    else if (rr.Held == "ownership_uncertain")
      note =
          " (Guardian is refusing to start another Core. qv up re-checks every time; if it is still refused, "
          "look "
          "for guardian_core_scan in C:\\ProgramData\\qv\\qv-guard.err.log)";
    return "held back by " + rr.Held + note;
  }
  if (!rr.Actions.empty()) return "would have proposed " + base::Join(rr.Actions, ", ");
  if (rr.UnchangedRounds == 0) return "no divergence (it just became so this round)";
  return base::Sprintf("no divergence (unchanged for %d rounds)", rr.UnchangedRounds);
}

// Says how much the verdict rests on: what could not be observed, and the Core count or the reason
// there is none. A failed count is worded apart from a count of zero, because zero is a real
// finding.
std::string roundEvidence(const guardianapi::ReconcileReport& rr) {
  std::string s;
  if (!rr.Unobservable.empty())
    s += base::Sprintf(" · %d item(s) could not be observed (%s)",
                       static_cast<int64_t>(rr.Unobservable.size()), base::Join(rr.Unobservable, ", "));
  if (!rr.CoreScan.Measured)
    s += " · could not count Core processes (" +
         (rr.CoreScan.Reason.empty() ? "unknown" : rr.CoreScan.Reason) + ")";
  else
    s += base::Sprintf(" · scanned %d Core process(es)", rr.CoreScan.Cores);
  return s;
}

std::string roundExecution(const guardianapi::ReconcileExecution& e) {
  std::string s = " · last round executed " + e.Action;
  if (e.Outcome == "ok") return s + " (ok)";
  // Skipped means that the action was not carried out, and Error then carries the reason. Three
  // reasons have their own explanation; others are shown by code. Any outcome besides ok and
  // skipped is reported as a failure.
  if (e.Outcome == "skipped") {
    if (e.Error == "core_scan_failed")
      return s + " (could not find out whether a Core is running, so none was started)";
    if (e.Error == "core_process_present")
      return s +
             " (a Core process is running but its control socket does not answer, so no second one was "
             "started)";
    if (e.Error == "start_core_exhausted")
      return s +
             " (it failed to start 5 times in a row; qv now tries again every few minutes, or run qv up to "
             "try now; "
             "the reason is in " +
             kGuardianLog + ")";
    return s + " (stood aside: " + e.Error + ")";
  }
  return s + " (failed: " + e.Error + ", details in " + kGuardianLog + ")";
}

std::string roundSummary(base::Time now, const guardianapi::ReconcileReport& rr) {
  std::string s = "last observed " + compact(now - rr.At) + " ago · ";
  // A stale report stops here. Its verdict and counts describe a past state, and printing them
  // would make them look current.
  if (now - rr.At > kStaleRound)
    return s + "the report has gone stale — the reconcile loop may have stopped (see " + kGuardianLog + ")";
  s += roundVerdict(rr) + roundEvidence(rr);
  // Executed is optional, and roundExecution takes the value itself, so this test must come before
  // the dereference.
  if (rr.Executed) s += roundExecution(*rr.Executed);
  return s;
}

std::string warningText(const base::Json& w) {
  std::string detail(base::TrimSpace(jsonText(w, "detail")));
  // The name stands in when the detail is missing or blank.
  std::string s = detail.empty() ? jsonText(w, "name") : detail;
  std::string hint = jsonText(w, "hint");
  if (!hint.empty()) s += " (" + hint + ")";
  return s;
}

// Returns a reference into core, or to the shared empty array if there is no usable list, so
// callers can loop without a check. The result must not be kept longer than core.
const base::Json& warningsOf(const base::Json& core) {
  static const base::Json none = base::Json::array();
  auto it = core.find("warnings");
  return it != core.end() && it->is_array() ? *it : none;
}

}  // namespace

std::string ProtectionLabel(const std::string& s) {
  if (s == "off") return "Off";
  if (s == "blocked") return "Blocked";
  if (s == "starting") return "Starting";
  if (s == "recovering") return "Reconnecting";
  if (s == "needs_attention") return "Repair Required";
  return "Protected";
}

// Gives an empty string for an unknown key, which RenderClientStatus takes as the sign to fall
// back to the label of the protection state.
std::string DisplayLabel(const std::string& k) {
  static const std::pair<const char*, const char*> table[] = {
      {"off", "Off"},
      {"blocked", "Blocked"},
      {"starting", "Starting"},
      {"protected", "Protected"},
      {"tunnel_down", "Tunnel not responding"},
      {"reconnecting", "Reconnecting"},
      {"dns_not_managed", "DNS not managed"},
      {"repair_required", "Repair Required"},
      {"core_unavailable", "Core unavailable"},
      {"core_status_unavailable", "Core status unavailable"},
  };
  for (const auto& [key, label] : table)
    if (k == key) return label;
  return "";
}

std::string MaintenanceHoldRemaining(base::Duration d) {
  // Exactly zero already counts as expired.
  if (d <= base::Duration::zero())
    return "just expired (protection should come back right away; if it does not, see Get-Content -Tail 50 "
           "C:\\ProgramData\\qv\\qv-guard.err.log (in an administrator PowerShell))";
  return "expires in " + compact(d);
}

// Gives the text and whether to show it. A quiet round hides the line, and a report with an unset
// time is treated as no report.
std::pair<std::string, bool> ClientReconcileLine(base::Time now, const ClientStatusReport& r) {
  if (r.Reconcile && !base::IsZero(r.Reconcile->At)) {
    if (roundIsQuiet(now, *r.Reconcile)) return {"", false};
    return {roundSummary(now, *r.Reconcile), true};
  }
  // With no round to show, the declared capability decides: a Guardian that offers reports has
  // simply not finished one yet, while one without the capability gets no line.
  if (hasCapability(r, "reconcile_report"))
    return {"has not finished its first round of observation yet", true};
  return {"", false};
}

// The wording separates qv, the server and the local network as the source of the fault. An empty
// server name becomes "your server", so the sentences that name it still read well.
std::string TunnelDownSentence(const std::string& cause, const std::string& serverIn) {
  const std::string server = serverIn.empty() ? "your server" : serverIn;
  // No cause yet is its own case, meaning the verdict is pending, and differs from "undetermined",
  // where the attempt was made and gave no answer.
  if (cause.empty())
    return "down; qv is waiting a minute before deciding whose problem it is (short drops usually fix "
           "themselves)";
  if (cause == "qv")
    return "down because qv's own core is not answering; this is qv's problem, and its Guardian is "
           "restarting it";
  if (cause == "undetermined")
    return "down, and qv could not tell this time whether it is the server or this network";
  if (cause == "local_network")
    return "down because this device's network is not getting out (not the server, not qv); check Wi-Fi or "
           "other "
           "devices on this network";
  if (cause == "server_name_fails")
    return base::Sprintf(
        "down because the name of %s does not resolve; check its DNS record or use a link with its IP "
        "address",
        server);
  if (cause == "server_unreachable")
    return base::Sprintf(
        "down because %s does not answer from this network: it is down, or this network blocks it. This is "
        "not a "
        "fault in qv; switching to another server should help",
        server);
  if (cause == "no_server_reachable")
    return "down: none of your servers answer from this network. Most likely this network is offline or "
           "blocks them, "
           "not the servers themselves";
  if (cause == "server_tunnel_failed")
    return base::Sprintf(
        "down: %s answers, but the tunnel cannot be set up. Its link or keys may have changed (was it "
        "reinstalled?), "
        "or something on the path interferes",
        server);
  // A cause not listed above is shown as its raw code, so nothing is lost when the Guardian sends
  // a newer one.
  return "down (" + cause + ")";
}

std::string RenderClientStatus(const ClientStatusReport& r, base::Time now) {
  std::string out;
  // The brief layout needs all four conditions. A maintenance hold or a desired state other than
  // off leads to the longer layouts, which explain it. Version drift and the loop are still told
  // here, since both can matter while protection is off.
  if (!r.Core && r.Desired == "off" && r.ProtectionState == "off" && !r.MaintenanceHold) {
    out += "qv protection\n";
    out += "  Status  Off\n";
    out += base::Sprintf("  Turn it on: %sqv up\n", "");
    writeVersionDrift(out, r);
    writeReconcile(out, now, r);
    return out;
  }
  // These pieces are built once and stay empty when they do not apply, so the two layouts below
  // can join them in their own order.
  std::string updating;
  if (updatingPhase(r.Phase))
    updating =
        base::Sprintf("  Updating (%s): the network may pause briefly and comes back on its own\n", r.Phase);
  std::string network =
      r.NetworkGeneration.empty() ? "" : base::Sprintf("  Network %s\n", r.NetworkGeneration);
  std::string dns = base::Sprintf("  DNS     %s\n", dnsText(r.DNSState, r.DNSService));
  if (r.Core) {
    std::string label = DisplayLabel(r.Display);
    if (label.empty()) label = ProtectionLabel(r.ProtectionState);
    out += "qv protection\n";
    out += base::Sprintf("  Status  %s\n", label);
    out += updating + network + dns;
    writeCommon(out, now, r);
    out += CoreReportText(*r.Core);
    return out;
  }
  // Without an answer from the Core, the Guardian's state is labelled as the Guardian's alone, and
  // the text says that protection could not be verified.
  out += "qv protection (partial)\n";
  out += base::Sprintf("  Guardian %s\n", ProtectionLabel(r.ProtectionState));
  out += updating;
  out += "  Core     Unavailable\n";
  out += "  Protection Core status/protection cannot be verified\n";
  out += dns + network;
  writeCommon(out, now, r);
  return out;
}

bool HasBlockingWarning(const base::Json& core) {
  // Severity is compared without regard to case or surrounding spaces, so " Error " blocks as
  // well. Entries that are not objects are passed over.
  for (const auto& w : warningsOf(core))
    if (w.is_object() && base::EqualFold(base::TrimSpace(jsonText(w, "severity")), "error")) return true;
  return false;
}

std::string UpSummaryDisplay(const guardianapi::Status& st, const base::Json& core) {
  std::optional<guardianapi::CoreRuntime> section = st.Core;
  // The Guardian's status may lack its Core section although the Core has just answered. A section
  // is then built from that answer, with the tunnel healthy only if the field is present, boolean
  // and true.
  if (!section) {
    guardianapi::CoreRuntime c;
    c.Reachable = true;
    auto it = core.find("tunnel_healthy");
    c.TunnelHealthy = it != core.end() && it->is_boolean() && it->get<bool>();
    section = c;
  }
  return DeriveDisplayKey(st.ProtectionState, section);
}

std::string RenderUpSummary(const guardianapi::Status& st, bool known, const base::Json& core) {
  auto healthy = core.find("tunnel_healthy");
  // A missing or non-boolean health field counts as unhealthy, so Protected needs a positive
  // answer and no warning of severity error.
  bool protectedNow =
      healthy != core.end() && healthy->is_boolean() && healthy->get<bool>() && !HasBlockingWarning(core);
  // The Guardian's view can withdraw Protected but not grant it. When its status is not known, st
  // is left unused and the Core's answer decides alone.
  if (protectedNow && known) protectedNow = UpSummaryDisplay(st, core) == "protected";
  int64_t latency = 0;
  // A missing or non-numeric latency is shown as 0, and a fractional one loses its fraction: 12.7
  // prints as 12ms.
  if (auto it = core.find("latency_ms"); it != core.end() && it->is_number()) latency = it->get<int64_t>();

  std::string out = "\n";
  out += "qv is on\n";
  out += base::Sprintf("  Status     %s\n", protectedNow ? "Protected" : "Needs Attention");
  out += base::Sprintf("  Tunnel     %dms\n", latency);
  out += base::Sprintf("  UDP Relay  %s\n", jsonText(core, "udp_mode") == "proxy" ? "On" : "Off");
  if (known) out += base::Sprintf("  DNS        %s\n", dnsText(st.DNSState, st.DNSService));
  bool first = true;
  for (const auto& w : warningsOf(core)) {
    if (!w.is_object()) continue;
    // The column is padded to 11 characters to line up with the values above. The label appears on
    // the first warning, and later ones leave the column blank; first changes after an object
    // entry is printed, so a skipped entry does not use up the label.
    out += base::Sprintf("  %-11s%s\n", first ? "Warning" : "", warningText(w));
    first = false;
  }
  return out;
}

std::string CoreReportText(const base::Json& core) {
  // The Core renders its own report; the JSON it answered decodes back into that report.
  auto r = status::DecodeReport(core.dump(-1, ' ', false, base::Json::error_handler_t::replace));
  // If the JSON does not decode, the Core's part is left out and the rest of the status is still
  // printed.
  return r.ok() ? status::Render(*r) : std::string();
}

}  // namespace qv::cli
