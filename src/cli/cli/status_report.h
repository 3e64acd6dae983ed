#pragma once
// The client status report: one picture of protection made from the Core's status report
// (GET /v0/status on the Core's socket) and the Guardian's status (GET /v1/status on
// guardian.sock). Either half may be missing; the merge keeps what is known, corrects the
// Guardian's word where the Core cannot confirm it, and says which half is missing.
//
// The JSON form is read by programs (the agent server passes it on unchanged): the Core
// report's keys first, at the top level and in the Core's order, then the keys below.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "guardian/guardianapi/types.h"

namespace qv::cli {

struct ClientStatusReport {
  // The Core's report as it answered, without its transport_digest; absent when the Core
  // could not be read.
  std::optional<base::Json> Core;
  bool CoreAvailable = false;
  std::string CoreEvidence;  // "local_status_socket" or "unavailable"
  std::string Desired;
  std::string ProtectionState;
  std::string Display;
  std::string NetworkGeneration;
  guardianapi::RecoverySnapshot Recovery;
  std::string DNSState;
  bool DNSManaged = false;
  std::string DNSService;
  std::string Phase;
  std::string CoreVersion;
  std::string GuardianVersion;
  std::string RuntimeVersion;
  std::optional<guardianapi::ReconcileReport> Reconcile;
  std::vector<std::string> GuardianCapabilities;
  std::optional<guardianapi::MaintenanceHoldStatus> MaintenanceHold;
  std::optional<guardianapi::TunnelDown> TunnelDown;
  std::optional<guardianapi::AutoSwitchEvent> LastAutoSwitch;
  std::optional<base::Json> Fleet;
};

base::Json ClientStatusJSON(const ClientStatusReport& r);

// The merge of one Core report (or none) and one Guardian status.
ClientStatusReport AssembleClientStatusReport(const std::optional<base::Json>& core,
                                              const std::string& evidence, const std::string& platform,
                                              const guardianapi::Status& st);

using CoreReader = std::function<base::Result<base::Json>()>;
using GuardianReader = std::function<base::Result<guardianapi::Status>()>;
// Reads the Core first, then the Guardian. Fails only when neither answered (with the Core
// reader's error).
base::Result<ClientStatusReport> ReadClientStatusReportWith(const CoreReader& core,
                                                            const GuardianReader& guardian,
                                                            const std::string& platform);
base::Result<ClientStatusReport> ReadClientStatusReport();

// $QV_STATUS_SOCKET without surrounding blanks when that is not empty, else
// C:\ProgramData\qv\qv.sock (as written, not yet mapped to this machine).
std::string StatusSocketPath();
// The Core's report (a JSON object) from StatusSocketPath(); "could not reach qv (is it
// running?): %w" on any failure.
base::Result<base::Json> ReadStatusReport();
// The Guardian's status, 2 s in all.
base::Result<guardianapi::Status> ReadGuardianStatus();

// The display key the Guardian would give, derived from its protection state; core stands
// for the Guardian's Core section (nothing when it sent none and no Core report fills in).
std::string DeriveDisplayKey(const std::string& protectionState,
                             const std::optional<guardianapi::CoreRuntime>& core);

}  // namespace qv::cli
