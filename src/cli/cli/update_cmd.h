#pragma once
// qv update: the manual update, the automatic-update setting, and the detached updater the
// Guardian starts (its run, resumption, finish with rollback, and the recording of results).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "cli/cli/app.h"
#include "cli/cli/migration.h"
#include "guardian/autoupdater/autoupdater.h"
#include "guardian/guardianapi/types.h"

namespace qv::cli {

base::Error UpdateAction(Invocation& inv);

// The Guardian's update check.
base::Result<guardianapi::UpdateAvailability> CheckLatestReleaseAvailability(const base::Context& ctx);

// Starts the own program as "update --auto-run" plus the extra arguments, detached, its output
// appended to auto-update.log after a header line.
base::Error StartAutoUpdateProcess(const std::vector<std::string>& extra);
// The Guardian's scheduler with the hooks of this program: the update check, the auto_update
// setting, the updater's start and resumption, and QV_AUTO_UPDATE_INTERVAL when it holds a
// positive duration. The configuration path is not consulted.
std::shared_ptr<autoupdater::AutoUpdate> NewGuardianAutoUpdate(const std::string& configPath);

// What the updater works with; the tests give their own.
struct AutoRunDeps {
  std::string StatePath;
  std::function<base::Time()> Now;
  std::string OwnVersion;
  std::string OwnExecutable;
  // (newest version, its executable's bytes when it differs from the own version)
  std::function<base::Error(const base::Context&, std::string& version, std::string& bytes)> Fetch;
  std::function<base::Result<std::string>(const std::string&)> ReadFile;
  std::function<base::Error(const std::string&, const std::string&)> Replace;
  std::string RollbackPath;
  RestartOp Restart;
  GuardianStatusOp Status;
  // The service runs the Guardian.
  std::function<bool()> GuardianServiceRuns;
  // The hand-over of the new version when it does not.
  std::function<void(const base::Context&, const std::string& version)> HandOver;
  base::Duration RestartLimit;
  base::Duration RestartPoll;
  std::function<void(const std::string&)> Print;
};
base::Result<AutoRunDeps> DefaultAutoRunDeps();
base::Error AutoUpdateRun(const base::Context& ctx, const AutoRunDeps& d);
base::Error AutoUpdateResume(const base::Context& ctx, const AutoRunDeps& d);

}  // namespace qv::cli
