// The commands that act on the VPS they run on: install, up, start, stop, status, logs,
// uninstall, harden and the hidden serve. The work is the server packages'; these read the
// flags and choose the writers.
#include <ostream>

#include "base/format.h"
#include "cli/cli/commands_internal.h"
#include "cli/cli/common.h"
#include "cli/cli/logs_cmd.h"
#include "install/install/install.h"
#include "install/install/logs.h"
#include "server/srvops/srvops.h"

namespace qv::cli {

namespace {

// Both install and up build their options here, so a flag read or left out at this point changes
// the two commands alike. The values are handed on as given; no range or combination is checked
// here.
srvconf::InstallFlags installFlags(Invocation& inv) {
  srvconf::InstallFlags f;
  f.Config = inv.String("config");
  f.Protocol = inv.String("protocol");
  f.SNI = inv.String("sni");
  f.Port = inv.Int("port");
  f.TCPOnly = inv.Bool("tcp-only");
  f.Listen = inv.String("listen");
  f.Password = inv.String("password");
  f.Host = inv.String("host");
  f.PreferHost = inv.String("prefer-host");
  f.Force = inv.Bool("force");
  f.OpenUFW = inv.Bool("open-ufw");
  return f;
}

}  // namespace

base::Error serverInstallAction(Invocation& inv) {
  return srvops::ServerInstall(installFlags(inv), inv.Out(), inv.Err());
}
base::Error serverUpAction(Invocation& inv) {
  return srvops::ServerUp(installFlags(inv), inv.Out(), inv.Err());
}
base::Error serverStartAction(Invocation& inv) {
  return srvops::ServerStart(inv.Out());
}
base::Error serverStopAction(Invocation& inv) {
  return srvops::ServerStop(inv.Out());
}
// Takes the same route as serverStopAction, so down and stop cannot differ in what they do, only
// in name.
base::Error serverDownAction(Invocation& inv) {
  return srvops::ServerStop(inv.Out());
}
base::Error serverStatusAction(Invocation& inv) {
  return srvops::ServerStatus(inv.Out());
}
base::Error serverUninstallAction(Invocation& inv) {
  return srvops::ServerUninstall(inv.Out(), inv.Err());
}
base::Error serverHardenAction(Invocation& inv) {
  return srvops::ServerHarden(inv.Out());
}
// Serve is given only the error writer, so this action sends nothing to standard output.
base::Error serveAction(Invocation& inv) {
  return srvops::Serve(inv.String("config"), inv.Err());
}

base::Error serverLogsAction(Invocation& inv) {
  bool json = inv.Bool("json"), follow = inv.Bool("follow");
  // A JSON answer is one document built from a finished tail, while following has no end at which
  // it could be written.
  if (json && follow) return base::New("--json and --follow cannot be used together");
  int lines = static_cast<int>(inv.Int("lines"));
  // Zero and negative counts fall back to 100, and the JSON report carries the corrected number:
  // --lines -5 is reported as 100.
  if (lines < 1) lines = 100;
  if (json) {
    // A failed read does not end the command here. The report is built with an empty tail and the
    // error inside it, so a JSON consumer still gets a document, and the action's own result is
    // that of WriteJSON.
    auto tail = install::TailLogs(srvconf::kServerUnit, lines);
    return WriteJSON(inv.Out(), LogsReportFromTail("server", lines, tail.ok() ? *tail : "",
                                                   tail.ok() ? base::Error() : tail.error()));
  }
  return install::ShowLogs(srvconf::kServerUnit, lines, follow, inv.Out());
}

}  // namespace qv::cli
