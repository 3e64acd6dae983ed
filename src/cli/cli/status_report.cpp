/*
 * Combines the Core's JSON report and the Guardian's status into one ClientStatusReport and writes
 * that report out as JSON. ReadClientStatusReport passes the two socket readers to
 * ReadClientStatusReportWith, which picks a path by which of them answered and adjusts the
 * Guardian status before AssembleClientStatusReport sees it. That order matters, because the
 * assembly derives the display key from the state it is handed. ClientStatusJSON then lays the
 * Core's keys down first and the merged ones after them. No state is kept between calls.
 */
#include "cli/cli/status_report.h"

#include <chrono>
#include <cstdlib>

#include "base/context.h"
#include "base/format.h"
#include "base/strings.h"
#include "cli/cli/common.h"
#include "core/coreapi/coreapi.h"
#include "core/status/status.h"
#include "guardian/guardianapi/client.h"
#include "guardian/guardianapi/codec.h"
#include "platform/paths/paths.h"

namespace qv::cli {

namespace {

// Goes through the Guardian's codec and back, so nested records keep its key names. Text that does
// not parse becomes an empty object, not an error.
template <class T>
base::Json wire(const T& v) {
  auto j = base::ParseJson(guardianapi::Marshal(v));
  return j.ok() ? *j : base::Json::object();
}

// A word outside the four known ones, the empty string included, becomes "unknown", so the
// renderers and JSON readers meet a closed set.
std::string normalDNSState(const std::string& s) {
  if (s == "managed" || s == "unmanaged" || s == "not_needed" || s == "unknown") return s;
  return "unknown";
}

// Fails closed: a report whose tunnel_healthy is missing or not a boolean counts as unhealthy. The
// type is checked before the value is read.
bool coreTunnelHealthy(const base::Json& core) {
  auto it = core.find("tunnel_healthy");
  return it != core.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Only "protected" is checked against the Core; the other states map on their own, so
// "needs_attention" gives "repair_required" even with a healthy tunnel. The tests run from least
// known to most: no section, unreachable, tunnel down, then "protected".
std::string DeriveDisplayKey(const std::string& p, const std::optional<guardianapi::CoreRuntime>& core) {
  if (p == "off") return "off";
  if (p == "blocked") return "blocked";
  if (p == "starting") return "starting";
  if (p == "recovering") return "reconnecting";
  if (p == "needs_attention") return "repair_required";
  if (p != "protected") return "unknown";
  if (!core) return "core_status_unavailable";
  if (!core->Reachable) return "core_unavailable";
  if (!core->TunnelHealthy) return "tunnel_down";
  return "protected";
}

ClientStatusReport AssembleClientStatusReport(const std::optional<base::Json>& core,
                                              const std::string& evidence, const std::string& platform,
                                              const guardianapi::Status& st) {
  (void)platform;  // the extra DNS condition of other platforms is not part of this edition
  ClientStatusReport r;
  if (core) {
    base::Json copy = *core;  // the caller's report keeps its digest
    copy.erase("transport_digest");
    r.Core = std::move(copy);
  }

  // A display key sent by the Guardian wins unchanged, even where the states below disagree with
  // it.
  if (!st.Display.empty()) {
    r.Display = st.Display;
  } else {
    std::optional<guardianapi::CoreRuntime> section = st.Core;
    // A Core report in hand proves the Core reachable, so it can replace a section the Guardian
    // left out. With "protected" and tunnel_healthy false the key becomes "tunnel_down", not
    // "core_status_unavailable".
    if (!section && core) {
      guardianapi::CoreRuntime c;
      c.Reachable = true;
      c.TunnelHealthy = coreTunnelHealthy(*core);
      section = c;
    }
    // Uses the Guardian's state before the recovery correction below. A "protected" status with
    // recovery "running" therefore ends as display "protected" and protection_state "recovering".
    r.Display = DeriveDisplayKey(st.ProtectionState, section);
  }

  std::string protection = st.ProtectionState;
  const std::string& rec = st.Recovery.State;
  // Recovery overrides the stated protection, except that "needs_attention" stands whatever the
  // recovery says.
  if (rec == "failed" && protection != "needs_attention")
    protection = "blocked";
  else if ((rec == "running" || rec == "accepted") && protection != "needs_attention")
    protection = "recovering";

  r.CoreAvailable = r.Core.has_value();
  r.CoreEvidence = evidence;
  r.Desired = st.Desired;
  r.ProtectionState = protection;
  r.NetworkGeneration = st.NetworkGeneration;
  r.Recovery = st.Recovery;
  r.DNSState = normalDNSState(st.DNSState);
  r.DNSManaged = st.DNSManaged;
  r.DNSService = st.DNSService;
  r.Phase = st.Phase;
  r.CoreVersion = st.CoreVersion;
  r.GuardianVersion = st.GuardianVersion;
  r.RuntimeVersion = st.RuntimeVersion;
  r.Reconcile = guardianapi::Clone(st.Reconcile);
  // An undeclared list and an empty one look the same from here on: both leave
  // GuardianCapabilities empty.
  if (st.Capabilities) r.GuardianCapabilities = *st.Capabilities;
  r.MaintenanceHold = st.MaintenanceHold;
  r.TunnelDown = st.TunnelDown;
  r.LastAutoSwitch = st.LastAutoSwitch;
  return r;
}

// Insertion order is the output order. A merged key that shares a name with a Core key replaces
// its value, because the Core's keys are copied first.
base::Json ClientStatusJSON(const ClientStatusReport& r) {
  // The Guardian's records keep the Guardian's own JSON form: one Status carries them
  // through its codec.
  guardianapi::Status carrier;
  carrier.MaintenanceHold = r.MaintenanceHold;
  carrier.TunnelDown = r.TunnelDown;
  carrier.LastAutoSwitch = r.LastAutoSwitch;
  base::Json g = wire(carrier);
  base::Json j = base::Json::object();
  if (r.Core)
    for (auto it = r.Core->begin(); it != r.Core->end(); ++it) j[it.key()] = it.value();
  j["core_available"] = r.CoreAvailable;
  j["core_evidence"] = r.CoreEvidence;
  if (!r.Desired.empty()) j["desired"] = r.Desired;
  j["protection_state"] = r.ProtectionState;
  if (!r.Display.empty()) j["display"] = r.Display;
  // This key, recovery, dns_state and dns_managed are written even when empty or false, while the
  // optional texts around them are left out when empty.
  j["network_generation"] = r.NetworkGeneration;
  j["recovery"] = wire(r.Recovery);
  j["dns_state"] = r.DNSState;
  j["dns_managed"] = r.DNSManaged;
  if (!r.DNSService.empty()) j["dns_service"] = r.DNSService;
  if (!r.Phase.empty()) j["phase"] = r.Phase;
  if (!r.CoreVersion.empty()) j["core_version"] = r.CoreVersion;
  if (!r.GuardianVersion.empty()) j["guardian_version"] = r.GuardianVersion;
  if (!r.RuntimeVersion.empty()) j["runtime_version"] = r.RuntimeVersion;
  if (r.Reconcile) j["reconcile"] = wire(*r.Reconcile);
  if (!r.GuardianCapabilities.empty()) j["guardian_capabilities"] = r.GuardianCapabilities;
  if (r.MaintenanceHold) j["maintenance_hold"] = g["maintenance_hold"];
  if (r.TunnelDown) j["tunnel_down"] = g["tunnel_down"];
  if (r.LastAutoSwitch) j["last_auto_switch"] = g["last_auto_switch"];
  if (r.Fleet && !r.Fleet->empty()) j["fleet"] = *r.Fleet;
  return j;
}

// Both readers run even if the first fails, since either half is enough for a report.
base::Result<ClientStatusReport> ReadClientStatusReportWith(const CoreReader& coreRead,
                                                            const GuardianReader& guardianRead,
                                                            const std::string& platform) {
  auto core = coreRead();
  auto guardian = guardianRead();
  if (core.ok() && guardian.ok())
    return AssembleClientStatusReport(*core, "local_status_socket", platform, *guardian);
  if (core.ok()) {
    // Without the Guardian, the Core's own tunnel health is the only word on protection.
    guardianapi::Status own;
    own.Desired.clear();
    own.Phase.clear();
    own.ProtectionState = coreTunnelHealthy(*core) ? "protected" : "blocked";
    own.Recovery = guardianapi::RecoverySnapshot{};
    own.Recovery.State = "idle";
    own.Recovery.Stage = "idle";
    own.DNSState = "not_needed";
    return AssembleClientStatusReport(*core, "local_status_socket", platform, own);
  }
  if (guardian.ok()) {
    if (platform != "windows" && platform != "linux" && platform != "darwin") return core.error();
    // Works on a copy and rewrites the state before the merge, so "protected" or "starting" yields
    // both "needs_attention" and the display key "repair_required", unless the Guardian sent its
    // own key.
    guardianapi::Status st = *guardian;
    const std::string& p = st.ProtectionState;
    // Without the Core, protection cannot be confirmed: only the states that already say
    // so stand.
    if (p != "off" && p != "blocked" && p != "recovering" && p != "needs_attention")
      st.ProtectionState = "needs_attention";
    return AssembleClientStatusReport(std::nullopt, "unavailable", platform, st);
  }
  return core.error();
}

std::string StatusSocketPath() {
  if (const char* v = std::getenv("QV_STATUS_SOCKET")) {
    std::string t(base::TrimSpace(v));
    if (!t.empty()) return t;
  }
  return "C:\\ProgramData\\qv\\qv.sock";
}

// Three checks come before the report is accepted: it parses, it is an object, and the Core's
// decoder takes it. The parsed JSON is returned, not the decoded form, so the keys stay as the
// Core sent them.
base::Result<base::Json> ReadStatusReport() {
  auto fail = [](const base::Error& e) -> base::Result<base::Json> {
    return base::Errorf("could not reach qv (is it running?): %w", e);
  };
  auto text = coreapi::FetchStatusReportJSON(base::Context::Background(),
                                             platform::MapWindowsPath(StatusSocketPath()));
  if (!text.ok()) return fail(text.error());
  auto j = base::ParseJson(*text);
  if (!j.ok()) return fail(j.error());
  if (!j->is_object())
    return fail(base::New("the control plane /v0/status answered something other than an object"));
  // A report the Core's own reader refuses counts as no report at all.
  if (auto r = status::DecodeReport(*text); !r.ok()) return fail(r.error());
  return *j;
}

base::Result<guardianapi::Status> ReadGuardianStatus() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
  auto st = guardianapi::Client(platform::MapWindowsPath(kGuardianSocketPath)).GetStatus(ctx);
  // The answer is already in st, so this only releases the timeout.
  cancel({});
  return st;
}

base::Result<ClientStatusReport> ReadClientStatusReport() {
  return ReadClientStatusReportWith(ReadStatusReport, ReadGuardianStatus, "windows");
}

}  // namespace qv::cli
