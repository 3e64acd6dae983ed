#pragma once
// The actions of the commands this package serves, named in the command table.
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cli/cli/app.h"

namespace qv::cli {

// No command: the tray; a word that is no command: the help and "unknown command".
base::Error rootAction(Invocation& inv);
base::Error trayAction(Invocation& inv);
base::Error debugTunAction(Invocation& inv);

base::Error setupAction(Invocation& inv);
base::Error probeAction(Invocation& inv);
base::Error linkAction(Invocation& inv);

base::Error serverAddAction(Invocation& inv);
base::Error serverDeployAction(Invocation& inv);
base::Error serverSyncStoreAction(Invocation& inv);
base::Error serverInstallAction(Invocation& inv);
base::Error serverUpAction(Invocation& inv);
base::Error serverStartAction(Invocation& inv);
base::Error serverStopAction(Invocation& inv);
base::Error serverDownAction(Invocation& inv);
base::Error serverStatusAction(Invocation& inv);
base::Error serverUninstallAction(Invocation& inv);
base::Error serverHardenAction(Invocation& inv);
base::Error serverLogsAction(Invocation& inv);
base::Error serveAction(Invocation& inv);
base::Error serverAutoSwitchAction(Invocation& inv);
base::Error serverListAction(Invocation& inv);
base::Error serverUseAction(Invocation& inv);
base::Error serverRemoveAction(Invocation& inv);
base::Error inviteAction(Invocation& inv);
base::Error userListAction(Invocation& inv);
base::Error userShowAction(Invocation& inv);
base::Error userRevokeAction(Invocation& inv);
base::Error serverRevokeAction(Invocation& inv);
base::Error serverSharesAction(Invocation& inv);
base::Error serverRotateAction(Invocation& inv);
base::Error serverLinkAction(Invocation& inv);
base::Error serverUIAction(Invocation& inv);
base::Error serverEnableSyncAction(Invocation& inv);
base::Error fleetServerAddAction(Invocation& inv);
base::Error fleetServerRepairAction(Invocation& inv);
base::Error fleetMemberAddAction(Invocation& inv);
base::Error fleetMemberRmAction(Invocation& inv);
base::Error fleetDeviceAddAction(Invocation& inv);
base::Error fleetDeviceRmAction(Invocation& inv);
base::Error fleetDeviceRenameAction(Invocation& inv);

// add: true for `server fleet-member add`, false for rm.
base::Error serverFleetMemberAction(Invocation& inv, bool add);

base::Error directListAction(Invocation& inv);
base::Error directAddAction(Invocation& inv);
base::Error directRemoveAction(Invocation& inv);
base::Error proxyListAction(Invocation& inv);
base::Error proxyAddAction(Invocation& inv);
base::Error proxyRemoveAction(Invocation& inv);
base::Error presetListAction(Invocation& inv);
base::Error presetShowAction(Invocation& inv);
base::Error presetApplyAction(Invocation& inv);
base::Error egressListAction(Invocation& inv);
base::Error egressAddAction(Invocation& inv);
base::Error egressRouteAction(Invocation& inv);
base::Error egressRemoveAction(Invocation& inv);

base::Error realtimeStatusAction(Invocation& inv);
base::Error realtimeOnAction(Invocation& inv);
base::Error realtimeOffAction(Invocation& inv);
base::Error dnsStatusAction(Invocation& inv);
base::Error dnsOffAction(Invocation& inv);
base::Error autostartAction(Invocation& inv);

base::Error panelAction(Invocation& inv);
base::Error phoneLinkAction(Invocation& inv);
base::Error routerPairAction(Invocation& inv);
base::Error reportsListAction(Invocation& inv);
base::Error reportsShowAction(Invocation& inv);
base::Error logsAction(Invocation& inv);
base::Error doctorAction(Invocation& inv);
base::Error leakCheckAction(Invocation& inv);
base::Error leakcheckAction(Invocation& inv);
base::Error explainAction(Invocation& inv);
base::Error observeAction(Invocation& inv);
base::Error appsAction(Invocation& inv);
base::Error darwinPlanAction(Invocation& inv);
base::Error routerPlanAction(Invocation& inv);
base::Error serverDoctorAction(Invocation& inv);

// The phone app's view of the configuration: the current server's link, and every server with
// what the phone needs to choose one.
base::Result<std::string> PhoneLinkFromConfig(std::string_view data);
base::Result<base::Json> PhoneServersFromConfig(std::string_view data);
// The link inside a qv:// link, or the text itself trimmed.
std::string BareLink(std::string_view link);

// The flag lists other parts build on.
std::vector<Flag> SetupFlagsFor(const std::string& platform);
std::vector<Flag> RunFlags();

// Their own headers hold what their tests drive.
base::Error runAction(Invocation& inv);
base::Error statusAction(Invocation& inv);
base::Error upAction(Invocation& inv);
base::Error downAction(Invocation& inv);
base::Error reconnectAction(Invocation& inv);
base::Error uninstallAction(Invocation& inv);

}  // namespace qv::cli
