// The per-person links of a VPS (user, invite and the server subcommands kept for old
// scripts), the rotation and relocation of its links, the web admin page and the sync store's
// unit. The work is the server packages'; these read the flags.
#include <ostream>

#include "base/strings.h"
#include "cli/cli/commands_internal.h"
#include "server/srvshare/srvshare.h"
#include "server/srvui/srvui.h"

namespace qv::cli {

namespace {

std::string firstArg(Invocation& inv) {
  return inv.Args().empty() ? "" : std::string(base::TrimSpace(inv.Arg(0)));
}

srvshare::PhoneFlags phoneFlags(Invocation& inv) {
  srvshare::PhoneFlags f;
  f.QR = inv.Bool("qr");
  f.Invert = inv.Bool("qr-invert");
  f.Format = inv.String("format");
  return f;
}

}  // namespace

base::Error inviteAction(Invocation& inv) {
  srvshare::InviteFlags f;
  f.Name = firstArg(inv);
  f.Config = inv.String("config");
  f.Dir = inv.String("dir");
  f.Host = inv.String("host");
  f.Listen = inv.String("listen");
  f.Password = inv.String("password");
  f.OpenUFW = inv.Bool("open-ufw");
  f.Phone = phoneFlags(inv);
  return srvshare::Invite(f, inv.Out());
}

base::Error userListAction(Invocation& inv) {
  return srvshare::UserList(inv.String("dir"), inv.Bool("json"), inv.Out());
}

base::Error userShowAction(Invocation& inv) {
  return srvshare::UserShow(firstArg(inv), inv.String("dir"), inv.Bool("json"), inv.Out());
}

base::Error userRevokeAction(Invocation& inv) {
  return srvshare::Revoke(firstArg(inv), inv.String("dir"), "user", inv.Out());
}

base::Error serverRevokeAction(Invocation& inv) {
  return srvshare::Revoke(firstArg(inv), inv.String("dir"), "share", inv.Out());
}

base::Error serverSharesAction(Invocation& inv) {
  srvshare::PhoneFlags f = phoneFlags(inv);
  f.JSON = inv.Bool("json");
  f.Name = firstArg(inv);
  return srvshare::ServerShares(inv.String("dir"), f, inv.Out());
}

base::Error serverRotateAction(Invocation& inv) {
  srvshare::RotateFlags f;
  f.Config = inv.String("config");
  f.Host = inv.String("host");
  f.Password = inv.String("password");
  f.NoRestart = inv.Bool("no-restart");
  return srvshare::ServerRotate(f, inv.Out());
}

base::Error serverLinkAction(Invocation& inv) {
  srvshare::LinkFlags f;
  f.Config = inv.String("config");
  f.Host = inv.String("host");
  f.Dir = inv.String("dir");
  f.KeepDomain = inv.Bool("keep-domain");
  return srvshare::ServerLink(f, inv.Out(), inv.Err());
}

base::Error serverUIAction(Invocation& inv) {
  return srvui::ServeUI(inv.String("listen"), inv.String("host"), inv.String("dir"), inv.Out());
}

base::Error serverEnableSyncAction(Invocation& inv) {
  auto [note, e] = srvshare::EnableSyncLive();
  if (!note.empty()) inv.Out() << note << "\n" << std::flush;
  return e;
}

}  // namespace qv::cli
