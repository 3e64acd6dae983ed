// reconnect (a safe reconnect asked of the Core directly) and uninstall (the service, the
// Core and the barrier go; the configuration and the state stay).
#include <chrono>
#include <ostream>

#include "base/format.h"
#include "base/syserr.h"
#include "cli/cli/commands_internal.h"
#include "cli/cli/common.h"
#include "cli/cli/lifecycle.h"
#include "cli/cli/logs_cmd.h"
#include "cli/cli/reconnect.h"
#include "cli/cli/status_report.h"
#include "core/coreapi/coreapi.h"
#include "guardian/state/store.h"
#include "host/winfw/winfw.h"
#include "install/elevate/elevate.h"
#include "install/install/install.h"
#include "platform/paths/paths.h"

namespace qv::cli {

namespace {

using namespace std::chrono_literals;

// Asks a running Core to reconnect, and takes the service apart on uninstall. reconnectAction
// fills a ReconnectDependencies with coreReconnectDefault, and the request then passes through
// ReconnectWithDependencies and ReconnectCoreDirectly to the Core's control socket.
// uninstallAction does the same with UninstallDependencies, whose steps UninstallServiceAction
// runs in a fixed order, collecting failures as it goes. Because the operations arrive as function
// values, the ordering and reporting code does not depend on how they are carried out.
base::Error coreReconnectDefault(const base::Context& ctx) {
  if (!install::UnitInstalled()) return base::New("not configured yet. First run: qv setup <client-link>");
  return CoreReconnectControl(ctx, platform::MapWindowsPath(StatusSocketPath()));
}

}  // namespace

base::Error CoreReconnectControl(const base::Context& ctx, const std::string& socketPath) {
  base::Error e = coreapi::ReconnectControlContext(ctx, socketPath).Err;
  // Only the case where nothing listens on the socket gets this wording; it is wrapped around the
  // original error, and other errors are returned as they came.
  if (coreapi::NoCoreListening(e))
    return base::WrapAs(e,
                        "qv is not running (no Core answers on its control socket), so there is nothing to "
                        "reconnect; turn protection on with qv up");
  return e;
}
base::Result<bool> CoreSupportsSafeReconnect(const std::string& socketPath) {
  return coreapi::SupportsSafeReconnect(socketPath);
}

base::Error ReconnectCoreDirectly(const base::Context& ctx, bool json, std::ostream& out,
                                  const std::function<base::Error(const base::Context&)>& coreReconnect) {
  if (!json) {
    out << "• Protection  Reconnecting\n";
    // Flushed so the line is visible while the call below blocks.
    out.flush();
  }
  // A failure returns before any JSON is written, so in JSON mode the output stays empty and the
  // caller has only the error.
  if (auto e = coreReconnect(ctx)) return e;
  if (json) {
    // Reached only after a successful call, which is why the state and the attempt number are
    // constants.
    base::Json j = base::Json::object();
    j["state"] = "succeeded";
    j["stage"] = "legacy_core";
    j["reason"] = "manual";
    j["attempt"] = 1;
    return WriteJSON(out, j);
  }
  out << "✓ Protection  Reconnected\n";
  return {};
}

// A missing CoreReconnect is reported as an error, but Out is dereferenced without a check, so
// callers must set it.
base::Error ReconnectWithDependencies(const base::Context& ctx, bool json, const ReconnectDependencies& d) {
  // This platform has no Guardian recovery path: the Core is asked directly.
  if (!d.CoreReconnect) return base::New("Guardian recovery client unavailable");
  return ReconnectCoreDirectly(ctx, json, *d.Out, d.CoreReconnect);
}

base::Error reconnectAction(Invocation& inv) {
  // The check only queries the Core and returns here; it neither reconnects nor reaches the
  // archive call below. Lack of support is returned as an error, so the command's result carries
  // the answer.
  if (inv.Bool("check")) {
    auto ok = CoreSupportsSafeReconnect(platform::MapWindowsPath(StatusSocketPath()));
    if (!ok.ok()) return ok.error();
    if (!*ok) return base::New("the running qv does not support a safe reconnect");
    return {};
  }
  ReconnectDependencies d;
  d.Out = &inv.Out();
  d.CoreReconnect = coreReconnectDefault;
  base::Error e = ReconnectWithDependencies(inv.Ctx(), inv.Bool("json"), d);
  // Called with the outcome after success and failure alike, so it has to stay between the
  // reconnect and the return.
  AutoArchiveAfterClientCommand("reconnect", e, true);
  return e;
}

// The barrier is removed only after both attempts to stop the Core, the regular shutdown and the
// one for an orphaned process. The 120 seconds are shared by the two steps that take ctx; the
// others receive no context and are not limited by it.
base::Error UninstallServiceAction(const base::Context& parent, std::ostream& out,
                                   const UninstallDependencies& d) {
  // The only early return: it comes before the first step, so a caller without the rights changes
  // nothing.
  if (!d.Privileged())
    return base::New("uninstalling needs administrator rights: qv uninstall(要在管理员 PowerShell 里跑)");
  auto [ctx, cancel] = base::WithTimeout(parent, 120s);
  std::vector<base::Error> failed;
  // ErrNotExist is not counted as a failure, so a missing state file does not make the uninstall
  // fail.
  if (auto e = d.RecordDesiredOff(); e && !base::Is(e, base::ErrNotExist))
    failed.push_back(base::Errorf("recording that protection is off: %w", e));
  if (auto e = d.ShutdownCore(ctx)) failed.push_back(e);
  if (auto e = d.RemoveService()) failed.push_back(base::Errorf("removing the Guardian service: %w", e));
  if (auto e = d.StopOrphanedCore(ctx))
    failed.push_back(base::Errorf("stopping the Core that was still running: %w", e));
  if (auto e = d.RemoveBarrier()) failed.push_back(base::Errorf("removing the barrier: %w", e));
  d.RemoveCrashFloor();
  cancel({});
  for (const auto& e : failed) out << base::Sprintf("! %v\n", e);
  out << "the qv service has been uninstalled. Kept (delete by hand if you want the configuration data gone "
         "as "
         "well):\n";
  for (const char* p : {"C:\\ProgramData\\qv", "C:\\ProgramData\\qv\\state", "C:\\Program Files\\qv\\qv.exe"})
    out << "  " << p << "\n";
  out.flush();
  if (failed.empty()) return {};
  return base::Join(failed);
}

// Five of the operations come from the service lifecycle defaults, so a change there also alters
// uninstall; only the privilege check and the service removal are supplied here.
UninstallDependencies DefaultUninstallDependencies(std::ostream& out) {
  LifecycleDeps l = DefaultServiceLifecycleDeps(out);
  UninstallDependencies d;
  d.Privileged = [] { return elevate::Privileged(); };
  d.RecordDesiredOff = l.RecordDesiredOff;
  d.ShutdownCore = l.ShutdownCore;
  d.RemoveService = [] { return install::UninstallService(); };
  d.StopOrphanedCore = l.StopOrphanedCore;
  d.RemoveBarrier = l.RemoveBarrier;
  d.RemoveCrashFloor = l.RemoveCrashFloor;
  return d;
}

base::Error uninstallAction(Invocation& inv) {
  return UninstallServiceAction(inv.Ctx(), inv.Out(), DefaultUninstallDependencies(inv.Out()));
}

}  // namespace qv::cli
