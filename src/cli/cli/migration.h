#pragma once
// What the setup, the hand-over of an older service start and the update flow tell people
// about the service: the verdict of switching an older Core service to the Guardian, and the
// outcome of restarting the Guardian on a newly installed version.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "guardian/guardianapi/types.h"
#include "install/install/install.h"

namespace qv::cli {

// An error's text on one line: every run of white space one blank, none at the ends;
// "no reason given" for no error.
std::string OneLine(const base::Error& err);

// The Guardian's part of switching the service: its configuration check, the desired state
// saved in its store, and the wait (10 s, every 200 ms) for guardian.sock to answer.
install::MigrationSteps GuardianMigrationSteps();
// Switches an older service "qv" that runs the Core directly to the Guardian; the verdict
// and its error, unchanged.
std::pair<std::string, base::Error> MigrateServiceToGuardian(const base::Context& ctx,
                                                             const std::string& executable,
                                                             const std::string& configPath);

// The lines for a migration verdict ("running", "at_next_start", "rolled_back",
// "unrecognized", "preflight_failed", ...) and whether the service now runs the Guardian.
std::pair<std::vector<std::string>, bool> ServiceMigrationReport(const std::string& verdict,
                                                                 const base::Error& err);
bool PrintServiceMigrationReport(const std::string& verdict, const base::Error& err);

// The restart after an update: 0 the new version is in place (protecting, or protection is
// off), 1 failed or not seen, 2 the new Guardian runs but protection waits on the tunnel.
struct RestartOutcome {
  std::vector<std::string> Lines;
  int Verdict = 1;
};
using RestartOp = std::function<base::Error()>;
using GuardianStatusOp = std::function<base::Result<guardianapi::Status>(const base::Context&)>;
RestartOutcome RestartGuardianAfterUpdateVerdict(const base::Context& ctx, const RestartOp& restart,
                                                 const GuardianStatusOp& status, base::Duration limit,
                                                 base::Duration interval, const std::string& installed);
std::vector<std::string> RestartGuardianAfterUpdate(const base::Context& ctx, const RestartOp& restart,
                                                    const GuardianStatusOp& status, base::Duration limit,
                                                    base::Duration interval, const std::string& installed);

// The label of a protection state in the restart lines.
std::string RestartProtectionLabel(const std::string& state);

}  // namespace qv::cli
