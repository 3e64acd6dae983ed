#pragma once
// What each part of the Guardian receives, and the small projections the daemon hands out
// as functions: the Core runtime section of the status, the live observation of the
// reconcile loop and the throughput recorder.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "core/status/status.h"
#include "guardian/corerunner/runner.h"
#include "guardian/daemon/daemon.h"
#include "guardian/guardianapi/types.h"
#include "guardian/localapi/localapi.h"
#include "guardian/manager/manager.h"
#include "guardian/reconcile/reconcile.h"
#include "guardian/reporter/reporter.h"
#include "guardian/state/store.h"
#include "model/config/config.h"

namespace qv::daemon {

// The parsed config.yaml; an empty configuration (every field zero, not the parser's
// defaults) when it cannot be read or parsed, so that wiring never stops on it.
config::Config loadGuardianConfigOrDefault(const std::string& path);

manager::ManagerOptions managerOptionsFor(const config::Config& cfg, const DaemonOptions& opts,
                                          std::shared_ptr<state::Store> store,
                                          std::shared_ptr<corerunner::ExecCoreRunner> runner);

// The servers of the configuration at configPath as the barrier's bypass, read afresh at
// each call: ok only when the file parses, every required server resolves and the list is
// not empty. A name is looked up for at most 3 s.
std::function<std::pair<std::vector<std::string>, bool>(const base::Context&)> configuredServerBypassFor(
    const std::string& configPath);
// The transport the configuration at configPath names, read afresh at each call: ok only
// with a server link and at most one transport listed.
std::function<std::pair<manager::ConfiguredTransportRecord, bool>()> configuredTransportFor(
    const std::string& configPath);

localapi::LocalAPIOptions localAPIOptionsFor(const DaemonOptions& opts, bool coreOutlivesGuardian);

// The Core's status report and runtime state as the status document shows them; fails only
// when the status report cannot be had.
base::Result<guardianapi::CoreRuntime> fetchCoreRuntime(const base::Context& ctx);
// The Core runtime section from the report's text (a report that cannot be decoded leaves
// only `reachable` set) and the runtime state (its fields stay empty when it failed).
guardianapi::CoreRuntime coreRuntimeFrom(const std::string& reportJSON,
                                         const base::Result<coreapi::RuntimeState>& runtime);
// The user's rules among the report's outcomes, one entry per kind and rule text in order of
// first sight: `attempts` from the current counters, `total` from a usable rule history.
std::vector<guardianapi::RuleHit> ruleHitsFrom(const status::Report& report);
// The report's failing rules that are the user's own, most failures first.
std::vector<guardianapi::FailingRule> failingRulesFrom(const status::Report& report);

// One observation of the host for a reconcile round.
reconcile::Observation liveReconcileObservation(const base::Context& ctx);

// The failure reporter from config.yaml (reports, reports_endpoint) and the Guardian's
// state folder; status is the Guardian's status, none while the Manager is not there.
std::shared_ptr<reporter::Reporter> failureReporterFor(
    const DaemonOptions& opts, std::function<std::optional<guardianapi::Status>()> status);

// The Manager's and path recovery's view of the reporter.
class ReporterBridge : public manager::Reporter {
 public:
  explicit ReporterBridge(std::shared_ptr<reporter::Reporter> r) : r_(std::move(r)) {}
  void Transition(const std::string& state, const std::string& code) override { r_->Transition(state, code); }
  // Gathered on the reporter's own task: the Manager and path recovery report while they
  // hold the mutation slot, and the doctor alone may take 10 s.
  void Record(const std::string& signature, const Failure& f) override {
    r_->RecordLater(signature, report::Failure{f.Code, f.Stage, f.ErrorCode});
  }

 private:
  std::shared_ptr<reporter::Reporter> r_;
};

// The recorder the reconcile loop calls once per round; none without a configuration.
std::function<void()> throughputRecorderFor(const std::string& configPath);

}  // namespace qv::daemon
