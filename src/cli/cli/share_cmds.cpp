// The per-person links of a VPS (user, invite and the server subcommands kept for old
// scripts), the rotation and relocation of its links, the web admin page and the sync store's
// unit. The work is the server packages'; these read the flags.
#include <ostream>

#include "base/strings.h"
#include "cli/cli/commands_internal.h"
#include "cli/cli/common.h"
#include "server/srvshare/srvshare.h"
#include "server/srvui/srvui.h"

namespace qv::cli {

namespace {

// The command's flags, also those written after its name (which the parser leaves as
// arguments): "qv user invite guest --qr".
class Flags {
 public:
  // Collects the flags typed after the command's name, where values lists the ones that take a
  // value and bools the switches. A flag has to be listed here for the getters below to find it
  // among those arguments, so a new flag for a command goes into its list as well.
  static base::Result<Flags> Read(Invocation& inv, std::vector<std::string> values,
                                  std::vector<std::string> bools) {
    auto after = FlagsAfterArgs(inv.Args(), values, bools);
    if (!after.ok()) return after.error();
    return Flags(inv, std::move(*after));
  }
  // A value written after the name wins over what the parser read before it. With "qv user invite
  // guest --config a", the "a" is found in after_ and inv_ is not asked.
  std::string String(const std::string& name, const std::string& alias = "") const {
    if (auto it = after_.Values.find(name); it != after_.Values.end()) return it->second;
    // An alias is looked up among the late flags alone; the fallback asks the parser by the full
    // name. Both spellings therefore stand in the caller's list, as "config" and "c" do for
    // invite.
    if (auto it = after_.Values.find(alias); !alias.empty() && it != after_.Values.end()) return it->second;
    return inv_.String(name);
  }
  bool Bool(const std::string& name) const {
    // A late switch may also be turned off: any stored text other than "true" reads as false, and
    // the parser's value is then ignored.
    if (auto it = after_.Values.find(name); it != after_.Values.end()) return it->second == "true";
    return inv_.Bool(name);
  }
  // The person's name, trimmed. It is empty when none was given, and the commands pass that on to
  // srvshare without checking it here.
  std::string First() const {
    return after_.Positional.empty() ? "" : std::string(base::TrimSpace(after_.Positional[0]));
  }

 private:
  Flags(Invocation& inv, FlagsAfter after) : inv_(inv), after_(std::move(after)) {}
  // A reference, so a Flags must not outlive the Invocation it was read from.
  Invocation& inv_;
  FlagsAfter after_;
};

// Callers must list "qr", "qr-invert" and "format" in their own Read, or these are missed when
// written after the name.
srvshare::PhoneFlags phoneFlags(const Flags& f) {
  srvshare::PhoneFlags p;
  p.QR = f.Bool("qr");
  p.Invert = f.Bool("qr-invert");
  p.Format = f.String("format");
  return p;
}

}  // namespace

base::Error inviteAction(Invocation& inv) {
  auto fl = Flags::Read(inv, {"config", "c", "dir", "host", "listen", "password", "format"},
                        {"open-ufw", "qr", "qr-invert"});
  if (!fl.ok()) return fl.error();
  srvshare::InviteFlags f;
  f.Name = fl->First();
  f.Config = fl->String("config", "c");
  f.Dir = fl->String("dir");
  f.Host = fl->String("host");
  f.Listen = fl->String("listen");
  f.Password = fl->String("password");
  f.OpenUFW = fl->Bool("open-ufw");
  f.Phone = phoneFlags(*fl);
  return srvshare::Invite(f, inv.Out());
}

base::Error userListAction(Invocation& inv) {
  auto fl = Flags::Read(inv, {"dir"}, {"json"});
  if (!fl.ok()) return fl.error();
  return srvshare::UserList(fl->String("dir"), fl->Bool("json"), inv.Out());
}

base::Error userShowAction(Invocation& inv) {
  auto fl = Flags::Read(inv, {"dir"}, {"json"});
  if (!fl.ok()) return fl.error();
  return srvshare::UserShow(fl->First(), fl->String("dir"), fl->Bool("json"), inv.Out());
}

base::Error userRevokeAction(Invocation& inv) {
  auto fl = Flags::Read(inv, {"dir"}, {});
  if (!fl.ok()) return fl.error();
  // The word "user" or "share" is the one difference between this and the older server subcommand;
  // both revoke through the same call.
  return srvshare::Revoke(fl->First(), fl->String("dir"), "user", inv.Out());
}

base::Error serverRevokeAction(Invocation& inv) {
  auto fl = Flags::Read(inv, {"dir"}, {});
  if (!fl.ok()) return fl.error();
  return srvshare::Revoke(fl->First(), fl->String("dir"), "share", inv.Out());
}

base::Error serverSharesAction(Invocation& inv) {
  auto fl = Flags::Read(inv, {"dir", "format"}, {"json", "qr", "qr-invert"});
  if (!fl.ok()) return fl.error();
  srvshare::PhoneFlags f = phoneFlags(*fl);
  f.JSON = fl->Bool("json");
  f.Name = fl->First();
  return srvshare::ServerShares(fl->String("dir"), f, inv.Out());
}

// Takes no name, so it reads the parser's flags directly and does not go through Flags.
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
  // The note is printed before the error is returned, so it reaches the user even when enabling
  // failed.
  if (!note.empty()) inv.Out() << note << "\n" << std::flush;
  return e;
}

}  // namespace qv::cli
