// The command table: every command of the program, in help order, with its category,
// visibility, help text, flags and the action that serves it. A command whose subsystem
// this build does not have yet is listed with all its flags and answers with one sentence.
#include "cli/cli/cli.h"

#include <set>

#include "cli/cli/commands_internal.h"
#include "cli/cli/agent_cmds.h"
#include "cli/cli/common.h"
#include "base/strings.h"
#include "cli/cli/fleet_cmds.h"
#include "cli/cli/fleet_report_cmd.h"
#include "cli/cli/fleet_views.h"
#include "cli/cli/guardian_cmd.h"
#include "cli/cli/guardian_requests.h"
#include "cli/cli/leakcheck_cmd.h"
#include "cli/cli/lifecycle.h"
#include "cli/cli/status_cmd.h"
#include "cli/cli/update_cmd.h"
#include "cli/cli/version.h"
#include "server/srvgen/srvgen.h"

namespace qv::cli {

namespace {

// These strings are the category values handed to cmd, so commands belong together when they carry
// the same text. Sharing the constants keeps the spelling equal across the table; a literal typed
// by hand could split a group. Four visible commands, up, down, update and status, carry an empty
// category instead, as do the hidden ones apart from invite, which keeps "Server side".
constexpr const char* kFirstRun = "First run";
constexpr const char* kServerSide = "Server side";
constexpr const char* kRouting = "Routing rules";
constexpr const char* kDiagnose = "Diagnose";
constexpr const char* kAgents = "For agents";
constexpr const char* kLinuxDesktop = "Linux desktop";
constexpr const char* kWindowsOnly = "Windows only";

// The builder's parameter order differs from the order in which Flag is filled: here it is name,
// default, usage, alias, while Flag takes the alias second. So text("config",
// "/etc/qv/server.yaml", "server config path", "c") makes a flag named config with alias c. With
// just a name, as in text("socket"), the default, usage and alias stay empty.
Flag text(std::string name, std::string def = "", std::string usage = "", std::string alias = "") {
  return Flag{std::move(name), std::move(alias), FlagKind::kText, std::move(def), std::move(usage), false};
}
// The second argument is the usage text, not a default as in text. A boolean starts as the string
// "false", so a flag built here is an opt-in, and a behaviour that is on by default needs a
// negative name, as with no-restart, no-reach and no-hijack.
Flag boolean(std::string name, std::string usage = "", std::string alias = "") {
  return Flag{std::move(name), std::move(alias), FlagKind::kBool, "false", std::move(usage), false};
}
// The default is required and written as duration text, such as "8s" or "2m0s", because a Flag
// stores its default as a string whatever its kind. There is no parameter for an alias; a duration
// that needs one must have Alias set afterwards, as SetupFlagsFor does for its target flag.
Flag duration(std::string name, std::string def, std::string usage = "") {
  return Flag{std::move(name), "", FlagKind::kDuration, std::move(def), std::move(usage), false};
}
// For values that can't be negative, such as an MTU. A flag that needs a negative marker has to
// use integer instead, as owner-uid does with its default of -1.
Flag uinteger(std::string name, std::string def, std::string usage = "") {
  return Flag{std::move(name), "", FlagKind::kUint, std::move(def), std::move(usage), false};
}
// Unlike uinteger, this one accepts an alias and a negative default. Several callers pass "0" to
// mean that no value was chosen, while the number that really applies is named in the usage text,
// as with the port flags and their 443.
Flag integer(std::string name, std::string def, std::string usage = "", std::string alias = "") {
  return Flag{std::move(name), std::move(alias), FlagKind::kInt, std::move(def), std::move(usage), false};
}
// A list starts empty and collects one entry for each time the flag is given, which is why the
// usage texts of these flags say repeatable. There is no way to give it a default entry here.
Flag list(std::string name, std::string usage = "") {
  return Flag{std::move(name), "", FlagKind::kTextList, "", std::move(usage), false};
}
// Takes the flag by value and hands back the changed copy, so it can wrap any of the builders
// above inside a braced list, as in hidden(text("owner-sid")). Name, kind and default stay as
// built, so the flag is still declared for the command.
Flag hidden(Flag f) {
  f.Hidden = true;
  return f;
}

// Builds a top-level command. The hide argument comes before the usage text, and flags, arguments
// usage, description and subcommands are left for the caller to fill in. Passing {} as the action
// makes a pure group: its action tests false, which markTakesNoArgs relies on to tell groups from
// commands that run something.
Command cmd(std::string name, std::string category, bool hide, std::string usage, Action action) {
  Command c;
  c.Name = std::move(name);
  c.Category = std::move(category);
  c.Hidden = hide;
  c.Usage = std::move(usage);
  c.Action = std::move(action);
  return c;
}

// Builds a command that sits below another one, so it sets neither a category nor the hidden mark.
// The args text is for the help alone: it doesn't make the command accept arguments. For that its
// full path must also be in the takesArgs set of markTakesNoArgs.
Command sub(std::string name, std::string usage, Action action, std::string args = "") {
  Command c;
  c.Name = std::move(name);
  c.Usage = std::move(usage);
  c.Action = std::move(action);
  c.ArgsUsage = std::move(args);
  return c;
}

// Keeps the name, default path and -c alias of the client config flag equal wherever it is used,
// while a command may replace the usage text, as router-plan does. Commands that write their own
// config flag, such as setup and run, don't pick up a change made here.
Flag clientConfig(std::string usage = "client config path") {
  return text("config", kDefaultConfigPath, std::move(usage), "c");
}

// The install and up flags: each command gets its own copy.
std::vector<Flag> serverInstallFlags() {
  // Both server install and server up use this list, so a flag added here must make sense to both
  // actions. The port default is 0 although the help names 443, so the table itself never supplies
  // 443. The site names in the sni help come from srvgen's constants, which keeps the help in step
  // with the generator when those change.
  return {text("config", "/etc/qv/server.yaml", "where to write the server config", "c"),
          text("protocol", "reality",
               "protocol: reality (default, the choice under heavy blocking) | hysteria2 (the fast lane) | brook "
               "(the simple fallback)"),
          text("sni", "",
               std::string("the real site whose TLS handshake reality and hysteria2 borrow (default ") +
                   srvgen::kDefaultSNI + "; avoid " + srvgen::kOversizedChainSite +
                   ": its certificate chain is too large for reality)"),
          integer("port", "0",
                  "reality/hysteria2 listen port (default 443, the most natural one; change it only if that port "
                  "is taken or restricted)"),
          boolean("tcp-only",
                  "reality over TCP only, without the hysteria2 UDP fast lane (it is included by default: safe and "
                  "fast)"),
          text("listen", ":9999", "brook listen address"),
          text("password", "", "brook password (generated when empty)"),
          text("host", "", "public address or domain (the public IP is auto-detected when empty)"),
          text("prefer-host", "",
               "use this domain in the links if it points to this server (otherwise the detected public IP)"),
          boolean("force", "overwrite an existing server config"),
          boolean("open-ufw", "run ufw allow after installing (reality+hysteria2 opens both tcp and udp)")};
}

// Shared by server link, share, rotate and doctor. The same path is also written out in
// serverInstallFlags, inviteFlags and the serve command, so moving the default server config means
// changing those places too, or install would write one file while the others look for another.
Flag serverConfigFlag() { return text("config", "/etc/qv/server.yaml", "server config path", "c"); }

// Builds the children of qv server. The order of the push_back calls is the order in the help, so
// a new command goes where a reader should meet it. Old names such as share, shares, revoke and
// stop stay in the table as hidden entries, which keeps scripts that call them working.
std::vector<Command> serverCommands() {
  // Takes and returns the command by value so that it can be wrapped around with and sub in a
  // single expression, for example hide(with(sub(...), {...})). Hiding affects just the mark; the
  // name, action and flags remain as they were.
  auto hide = [](Command c) {
    c.Hidden = true;
    return c;
  };
  // Replaces the command's flag list instead of adding to it, so applying it twice keeps just the
  // second list. It is the usual way here to attach flags without naming a local variable;
  // commands that also need a description or subcommands are built as locals instead.
  auto with = [](Command c, std::vector<Flag> flags) {
    c.Flags = std::move(flags);
    return c;
  };
  std::vector<Command> s;
  // Listing sends nothing by itself; the measurement is behind --test because those packets leave
  // outside the tunnel. Anything added to the plain listing should keep to that split.
  s.push_back(with(sub("list", "list the configured servers and mark the one in use", serverListAction),
                   {clientConfig(), boolean("test", "also measure latency and reachability (sends packets outside "
                                                    "the tunnel)")}));
  s.push_back(sub(
      "use", "switch to another server in the list (hot-switch first; only a failed switch needs a restart)",
      serverUseAction, "<name>"));
  // The link is the argument and both flags are optional. The path "server add" is in two lists
  // further down: in takesArgs, so the link is accepted, and in the list of commands that read
  // flags after their arguments, so that `qv server add '<link>' --name home` works.
  s.push_back(with(sub("add",
                       "add a server to the list from its link (a new link for a server you already have replaces "
                       "its address)",
                       serverAddAction, "'<qv:// link>'"),
                   {text("name", "", "name for it in the list (derived from the link when empty)"),
                    text("udp", "", "its UDP (hysteria2) link, if it has one")}));
  // One argument carries the switch, on, off or status, and --yes exists because turning it on
  // changes the public IP and otherwise asks first. The confirmation belongs to the action; the
  // table merely declares the flag that skips it.
  s.push_back(with(sub("auto-switch",
                       "let qv switch to another server in the list when the current one stops working (off by "
                       "default; changes your public IP)",
                       serverAutoSwitchAction, "on|off|status"),
                   {boolean("yes", "turn it on without asking (you have read that your public IP will change)",
                            "y")}));
  s.push_back(sub("rm", "remove a server from the list (not the one in use)", serverRemoveAction, "<name>"));
  // The port and ssh-port defaults of 0 mean not given; the help names what applies then, 443 and
  // 22. The password is announced as a stdin flag and not as a value on the command line, where it
  // would land in the shell history and the process list. Its flags are a separate list, so a new
  // flag in serverInstallFlags doesn't reach deploy by itself.
  s.push_back(with(
      sub("deploy",
          "install a qv server onto a VPS from this machine (over ssh; a password given with --password-stdin is "
          "used once and never stored)",
          serverDeployAction, "<user@host>"),
      {text("protocol", "reality", "protocol: reality (default) | hysteria2 | brook"),
       text("sni", "",
            std::string("the real site whose TLS handshake reality and hysteria2 borrow (default ") +
                srvgen::kDefaultSNI + ")"),
       integer("port", "0", "listen port (default 443)"),
       boolean("force", "overwrite an existing server config on the remote host"),
       text("name", "",
            "add it to this machine's server list under this name once installed (your current exit does not "
            "change)"),
       integer("ssh-port", "0", "the server's SSH port, if it is not 22"),
       boolean("password-stdin",
               "read the SSH password from the first line of stdin (used by the menu's Set Up a New Server "
               "window; never stored)"),
       boolean("json", "print progress as JSON lines (used by the menu)"),
       boolean("forget-host-key", "forget the fingerprint qv recorded for this server (after you reinstalled it)")}));
  s.push_back(with(sub("install", "install the qv server service", serverInstallAction), serverInstallFlags()));
  s.push_back(with(
      sub("link", "generate a client qv:// link", serverLinkAction),
      {serverConfigFlag(),
       text("host", "",
            "public address or domain (for a reality/hysteria2 server: move its links to this address, keeping "
            "their keys)"),
       text("dir", "/etc/qv/shares", "share config directory (its links move with --host too)"),
       boolean("keep-domain", "with --host: leave links that already use a domain as they are")}));
  // Runs the same inviteAction as user invite and the top-level invite, so it must declare what
  // that action reads. The nine flags are spelled out here and not taken from inviteFlags; a flag
  // added there has to be added here as well if the old name is to keep behaving the same.
  s.push_back(hide(with(
      sub("share", "same as qv user invite (kept for old scripts)", inviteAction, "<name>"),
      {serverConfigFlag(), text("dir", "/etc/qv/shares", "share config directory"),
       text("host", "", "public address or domain (needed by a brook server; a reality link usually already carries it)"),
       boolean("open-ufw", "run ufw allow <port>/tcp after creating a brook share"),
       text("listen", "", "brook only: listen address for a new user (a port is allocated when empty)"),
       text("password", "", "brook only: password for a new user (generated when empty)"),
       text("format", "", "link: print the bare link a phone client can read instead of the invite"),
       boolean("qr",
               "draw the link as a QR code to scan with a phone client (keeps the credential out of your shell "
               "history)"),
       boolean("qr-invert", "invert for a dark terminal (drawn with the polarity a light terminal needs by default)")})));
  // Though the usage calls it the same as user list, it has its own action and a wider flag set:
  // user list declares just dir and json, while this one can also print a single share as a link
  // or QR code. That is why its path is in takesArgs: format and qr need a name.
  s.push_back(hide(with(sub("shares", "same as qv user list (kept for old scripts)", serverSharesAction),
                        {text("dir", "/etc/qv/shares", "share config directory"),
                         boolean("json", "print machine-readable JSON (credentials redacted)"),
                         text("format", "", "link: print one share's bare link (a name is required)"),
                         boolean("qr", "draw one share's link as a QR code (a name is required)"),
                         boolean("qr-invert", "invert for a dark terminal")})));
  Command harden = sub("harden",
                       "stop people who have your link from reaching this server's own local services and network",
                       serverHardenAction);
  // The description is set on a named local because sub has no parameter for it. It promises that
  // keys and users stay as they are, so a change to the harden action that touches either must
  // also change this text.
  harden.Description =
      "Adds a rule to the server's sing-box config: connections through the tunnel may not go to this\n"
      "server's loopback address, its private network, or the cloud metadata address (169.254.169.254).\n"
      "Anyone holding a link to this server (including links made with `qv server share`) could reach those\n"
      "before. Keys and users are not changed. Servers installed after this version already have the rule.";
  s.push_back(std::move(harden));
  // Both fleet-member children use this one usage text, so the help for the expected JSON line
  // stays the same for add and rm. It is a raw string so that the quotes in the JSON need no
  // escaping.
  const std::string memberUsage = R"(read one line of JSON {"uuid":...,"hy2_password":...} from stdin (required))";
  Command fleetMember = sub("fleet-member",
                            "add or remove one fleet member's credentials on this server (run by the fleet admin "
                            "over ssh)",
                            {});
  // Only the parent is marked hidden; the children keep the default. The command is meant to be
  // called over ssh by the fleet admin's qv and not typed by a person, so its name, its children's
  // names and the --stdin flag form an interface between two machines that may run different
  // versions. Renaming one breaks calls from the other side.
  fleetMember.Hidden = true;
  // Both children go to one action, and the boolean tells it the direction: true for add, false
  // for rm. They are also exempt in markTakesNoArgs, so a caller that sends an extra word is not
  // turned away for that reason.
  fleetMember.Subcommands = {
      with(sub("add", "", [](Invocation& inv) { return serverFleetMemberAction(inv, true); }),
           {boolean("stdin", memberUsage)}),
      with(sub("rm", "", [](Invocation& inv) { return serverFleetMemberAction(inv, false); }),
           {boolean("stdin", memberUsage)})};
  s.push_back(std::move(fleetMember));
  Command enableSync =
      sub("enable-sync",
          "let your Mac and iPhone sync their rules through this server (encrypted; nothing new is opened to the "
          "Internet)",
          serverEnableSyncAction);
  // The text states the promises that the sync store must keep: it listens on loopback alone and
  // holds encrypted blobs that the server can't read. The hidden sync-store command just below is
  // the process that enable-sync starts, so its name is part of the installed service and can't be
  // changed freely.
  enableSync.Description =
      "Installs a small store that listens on this server's loopback address only and keeps one encrypted\n"
      "blob per link. Devices reach it through their own tunnel; the server cannot read what it keeps.\n"
      "Also refreshes the server's routing so that store is the only loopback destination the tunnel may reach.";
  s.push_back(std::move(enableSync));
  s.push_back(
      hide(sub("sync-store",
               "run the loopback-only store that keeps your encrypted rules for your other devices (started by qv "
               "server enable-sync)",
               serverSyncStoreAction)));
  // This old name calls serverRevokeAction, while user revoke calls userRevokeAction. Both declare
  // the same dir flag and take one name, so a change to how revoking works must be checked against
  // the two functions.
  s.push_back(hide(with(sub("revoke", "same as qv user revoke (kept for old scripts)", serverRevokeAction, "<name>"),
                        {text("dir", "/etc/qv/shares", "share config directory")})));
  // Rotating gives the server a new password, so links made before stop matching it and a new one
  // is printed. With --no-restart the file and the running server differ until the next restart:
  // the server goes on with the old password although the new link is already out.
  s.push_back(with(sub("rotate", "rotate the server password and generate a new link", serverRotateAction),
                   {serverConfigFlag(), text("host", "", "the public address or domain to put in the new link"),
                    text("password", "", "the new password (generated when empty)"),
                    boolean("no-restart", "write the config only, do not restart a running server")}));
  s.push_back(with(sub("up", "install and start in one step (reality+hysteria2 by default, public IP auto-detected)",
                       serverUpAction),
                   serverInstallFlags()));
  s.push_back(sub("down", "stop it and disable start-at-boot", serverDownAction));
  s.push_back(sub("start", "start it and enable start-at-boot", serverStartAction));
  // The alias has a separate action function from down, so the two names share a usage text and
  // not a code path visible here. A change to what down does should be compared with
  // serverStopAction.
  s.push_back(hide(sub("stop", "same as qv server down", serverStopAction)));
  s.push_back(sub("status", "show the service state", serverStatusAction));
  // The directory flag has the alias shares-dir here and in ui, so either spelling works for these
  // two. In link, share, shares and revoke the same directory is known as dir alone.
  s.push_back(with(sub("doctor", "diagnose the qv server's configuration and runtime state", serverDoctorAction),
                   {serverConfigFlag(), text("dir", "/etc/qv/shares", "user / share config directory", "shares-dir"),
                    boolean("json", "print machine-readable JSON")}));
  s.push_back(with(sub("logs", "show the qv server log", serverLogsAction),
                   {integer("lines", "100", "show the last N log lines", "n"),
                    boolean("json", "print JSON an agent can read"), boolean("follow", "follow the log", "f"),
                    boolean("archive", "save the raw log and a diagnostic snapshot to a local directory"),
                    text("dir", ".qv-log-archives", "log archive directory")}));
  // The default address is on loopback, so out of the box the admin page can be opened just from
  // the server itself or through a forwarded port. Changing this default to a wildcard address
  // would put the page on the network.
  s.push_back(with(sub("ui", "start the local web admin UI", serverUIAction),
                   {text("listen", "127.0.0.1:8787", "web UI listen address"),
                    text("host", "", "the public address or domain to put in the link"),
                    text("dir", "/etc/qv/shares", "user / share config directory", "shares-dir")}));
  s.push_back(sub("uninstall", "uninstall the qv server service", serverUninstallAction));
  return s;
}

// The nine flags of an invite; each command gets its own copy.
std::vector<Flag> inviteFlags() {
  // Used by user invite and by the old top-level invite, which both run inviteAction. The hidden
  // server share repeats the list by hand, so the two have to be edited together. The three
  // brook-only flags have no effect to offer for a reality server, hence the prefix in their help.
  return {text("config", "/etc/qv/server.yaml", "server config path", "c"),
          text("dir", "/etc/qv/shares", "share config directory"),
          text("host", "", "public address or domain (needed by a brook server; a reality link usually already carries it)"),
          boolean("open-ufw", "run ufw allow <port>/tcp after creating a brook share"),
          text("listen", "", "brook only: listen address for a new user (a port is allocated when empty)"),
          text("password", "", "brook only: password for a new user (generated when empty)"),
          text("format", "", "link: print the bare link a phone client can read instead of the invite"),
          boolean("qr",
                  "draw the link as a QR code to scan with a phone client (keeps the credential out of your shell "
                  "history)"),
          boolean("qr-invert", "invert for a dark terminal (drawn with the polarity a light terminal needs by default)")};
}

// The dir and json flags are built once as locals and copied into each list that needs them, which
// keeps their defaults and wording the same. The with helper is a second copy of the one in
// serverCommands because a lambda is local to its function.
std::vector<Command> userCommands() {
  auto with = [](Command c, std::vector<Flag> flags) {
    c.Flags = std::move(flags);
    return c;
  };
  Flag dir = text("dir", "/etc/qv/shares", "user / share config directory");
  Flag json = boolean("json", "print machine-readable JSON");
  return {
      with(sub("list", "list qv users", userListAction), {dir, json}),
      with(sub("show", "show one user", userShowAction, "<name>"), {dir, json}),
      with(sub("invite", "create a user, or show an existing user's link again (--qr for a phone)", inviteAction,
               "<name>"),
           inviteFlags()),
      with(sub("revoke", "revoke one user", userRevokeAction, "<name>"), {dir}),
  };
}

// The one argument of backup and restore, as given.
base::Result<std::string> fleetFileArg(Invocation& inv, const std::string& name) {
  if (inv.Args().size() != 1 || base::TrimSpace(inv.Arg(0)).empty())
    return base::New("usage: qv fleet " + name + " <file>");
  return inv.Arg(0);
}

// The command's Guardian client, with 60 s for the whole command.
base::Error withFleetClient(Invocation& inv, const std::function<base::Error(const base::Context&, FleetClient&)>& f) {
  // The clock starts before f is called, so whatever f does counts against the 60 s, including any
  // wait for a person. The client lives until this function returns; f gets a reference and must
  // not keep it. The callers capture inv by reference, which works because f has finished by then.
  auto [ctx, cancel] = base::WithTimeout(inv.Ctx(), std::chrono::seconds(60));
  auto client = newFleetClient();
  // The result is kept in a variable so that cancel can run after f and before the return, on
  // success and on failure alike. Returning f's result directly would skip the cancel and leave
  // the timeout's resources waiting for the 60 s to pass.
  base::Error e = f(ctx, *client);
  cancel({});
  return e;
}

// report show|rm <id>: the one id, checked before the Guardian is asked.
Action fleetReportIDAction(base::Error (*run)(const base::Context&, FleetClient&, const std::string&, std::ostream&)) {
  // A factory: show and rm differ just in the function they call, so both get the same checks from
  // here. The function pointer is captured by value because the returned action outlives this
  // call; a reference to the parameter would dangle by the time the command runs. A bad id returns
  // before any client is made.
  return [run](Invocation& inv) -> base::Error {
    auto id = FleetReportIDArg(inv.Args());
    if (!id.ok()) return id.error();
    auto client = newFleetClient();
    return run(inv.Ctx(), *client, *id, inv.Out());
  };
}

// `qv fleet report`: no overall limit, since a recording takes up to two minutes and the send
// three; every Guardian call has its own.
base::Error fleetReportAction(Invocation& inv) {
  // Two clients are in use. The fleet client carries the report itself, while the second one, with
  // a 5 s limit, fetches the per-app traffic that --record includes. Keeping them apart lets the
  // short limit apply to the fetches without cutting off a slow send.
  auto client = newFleetClient();
  auto apps = GuardianClient(std::chrono::seconds(5));
  // Each call makes its own 5 s context from the command's context, so a recording that fetches
  // many times doesn't use up one shared budget: the tenth fetch gets 5 s just like the first.
  // Cancelling the command still ends a fetch early, since the context is derived from inv.Ctx().
  // The lambda refers to locals by reference and must not be kept beyond this function.
  AppTrafficFetch fetch = [&]() -> base::Result<appattr::AppTrafficResponse> {
    auto [c, cancel] = base::WithTimeout(inv.Ctx(), std::chrono::seconds(5));
    auto raw = apps.AppTraffic(c);
    // The cancel comes before the result is examined, so the error return below can't skip it.
    // Decoding needs just the bytes already received and no longer depends on the context.
    cancel({});
    if (!raw.ok()) return raw.error();
    return appattr::DecodeAppTrafficResponse(*raw);
  };
  // Waiting, asking and fetching are passed in as functions, so RunFleetReport holds the order of
  // steps without touching the clock or the terminal itself. The wait goes through the command's
  // context, which lets an interrupt end a recording. The record value is handed over as typed;
  // the limit of 120 seconds named in the help is not applied at this point.
  return RunFleetReport(
      inv.Ctx(), *client, fetch, [&](base::Duration d) { return inv.Ctx().WaitFor(d); },
      [&](const std::string& q) { return ConfirmOnTTY(inv.Out(), q); }, inv.Out(), inv.String("site"),
      inv.String("note"), inv.Int("record"), inv.Bool("yes"));
}

std::vector<Command> fleetCommands() {
  // Children with flags, descriptions or subcommands are built first as locals and moved into the
  // result at the end, where their order decides the help. A local must be complete before its
  // push_back, since a later change would reach just the moved-from object and not the table.
  Command init = sub("init", "create a fleet on this machine (you become its admin; the signing key stays here)",
                     [](Invocation& inv) -> base::Error {
                       // A Flag as built here has no required mark, so the action checks by
                       // itself, before a client is made. It asks whether the flag was given and
                       // not what it holds, because the default is an empty string and would
                       // otherwise look like an answer.
                       if (!inv.IsSet("admin")) return base::New("Required flag \"admin\" not set");
                       return withFleetClient(inv, [&](const base::Context& c, FleetClient& fc) {
                         return RunFleetInit(c, fc, inv.String("admin"), inv.Out());
                       });
                     });
  init.Flags = {text("admin", "", "your display name, shown to fleet members")};
  // The file argument is checked outside withFleetClient, so a wrong command line gets its usage
  // sentence without contacting the Guardian and without starting the 60 s clock. The passphrase
  // reader is passed in as a function, which leaves it to RunFleetBackup when to ask.
  Command backup =
      sub("backup", "write a passphrase-encrypted backup of the fleet's admin state (signing key included)",
          [](Invocation& inv) -> base::Error {
            auto file = fleetFileArg(inv, "backup");
            if (!file.ok()) return file.error();
            return withFleetClient(inv, [&](const base::Context& c, FleetClient& fc) {
              return RunFleetBackup(c, fc, *file, readPassphrase, inv.Out());
            });
          },
          "<file>");
  // Follows the same path as backup, with the force flag added. Without --force a machine that
  // already has a fleet should keep it, because a restore replaces the admin state, signing key
  // included; the flag is passed through for RunFleetRestore to decide on.
  Command restore = sub("restore", "restore the fleet's admin state from a backup",
                        [](Invocation& inv) -> base::Error {
                          auto file = fleetFileArg(inv, "restore");
                          if (!file.ok()) return file.error();
                          return withFleetClient(inv, [&](const base::Context& c, FleetClient& fc) {
                            return RunFleetRestore(c, fc, *file, inv.Bool("force"), readPassphrase, inv.Out());
                          });
                        },
                        "<file>");
  restore.Flags = {boolean("force", "replace the fleet this machine already has")};

  Command server = sub("server", "the servers your fleet's members use", {});
  // The usage shows --ssh after the server name, and the path "fleet server add" is in the list
  // near the end of New for commands that read flags after their arguments. Removing it there
  // would make the documented form stop matching how the command line is read.
  Command serverAdd = sub("add",
                          "make a server from your server list part of the fleet (puts every member on it over ssh)",
                          fleetServerAddAction, "<name in qv server list> --ssh <user@host>");
  serverAdd.Flags = {
      text("ssh", "", "how to reach it over ssh: user@host or an ssh_config alias (root, or passwordless sudo)")};
  // Moving into a braced list saves one copy, but a vector filled from such a list still copies
  // each element out of it. Command therefore has to stay copyable: a move-only member in it or in
  // Flag would stop these assignments from compiling.
  server.Subcommands = {
      std::move(serverAdd),
      sub("repair",
          "put everyone's credentials on every fleet server again and turn their stores on (over the ssh logins qv "
          "remembers); safe to run any time",
          fleetServerRepairAction)};
  Command member = sub("member", "the people in your fleet", {});
  Command memberAdd =
      sub("add",
          "add a person: puts their credential on every fleet server over ssh, then shows their enrollment QR code",
          fleetMemberAddAction, "<name>");
  // The default output is a QR code, because the enrollment code holds the person's credential and
  // printed text would linger in terminal scrollback and logs. --format link is the deliberate way
  // to get it as text.
  memberAdd.Flags = {
      text("format", "", "link: print the enrollment code as text instead of a QR code (it carries their credential)"),
      boolean("qr-invert", "invert the QR code for a dark terminal")};
  member.Subcommands = {std::move(memberAdd),
                        sub("rm", "revoke a person: removes their credential from every fleet server over ssh",
                            fleetMemberRmAction, "<name>")};
  Command join = sub("join",
                     "join someone's fleet with the enrollment code they gave you (their servers join your server "
                     "list)",
                     FleetJoinAction, "'<enrollment code>' [--yes]");
  // The usage prints --yes after the code, which is why "fleet join" is in the list of commands
  // that read their flags after the arguments. The code itself is quoted in the usage so that the
  // shell passes it on unchanged.
  join.Flags = {boolean("yes", "do not ask before joining")};
  // Status, members and reports use the command's own context directly and not withFleetClient, so
  // the 60 s limit doesn't apply to them; how long a refresh may take is decided further down the
  // call.
  Command status = sub("status",
                       "show the fleet's servers and members (which servers still wait for the current list, who is "
                       "on which server)",
                       [](Invocation& inv) -> base::Error {
                         auto client = newFleetClient();
                         return RunFleetStatusWith(inv.Ctx(), *client, inv.Bool("refresh"), inv.Out());
                       });
  status.Flags = {boolean("refresh",
                          "on a member device: fetch the latest servers and rules from the admin now instead of "
                          "within 15 minutes")};
  // The current time is read here and passed in, so the function that judges whether a device is
  // offline or a view is older than a minute works with one fixed moment for the whole listing,
  // and can be tried with any time.
  Command members =
      sub("members", "show each member's devices as they last reported (up to date, behind, offline, old qv)",
          [](Invocation& inv) -> base::Error {
            auto client = newFleetClient();
            return RunFleetMembers(inv.Ctx(), *client, inv.Bool("refresh"), std::chrono::system_clock::now(),
                                   inv.Out());
          });
  members.Flags = {boolean("refresh", "ask every fleet server now instead of using a view from the last minute")};
  Command device = sub("device",
                       "the devices of the people in your fleet (each device has its own credential and can be "
                       "removed on its own)",
                       {});
  // No argument is declared and the path "fleet device add" is missing from takesArgs, so
  // markTakesNoArgs marks it as taking none. The person is named with --for, and leaving it out
  // means your own device; rm and rename, in contrast, take the person as their first argument.
  Command deviceAdd =
      sub("add", "show a code that adds one device (yours unless --for); sets things up on first use",
          fleetDeviceAddAction);
  // The ssh flag is a list because several servers may need setting up in one run, each as its own
  // pair, for example --ssh home=root@host once per server. With --json the command never asks,
  // since the menu that reads the output has no terminal to answer on.
  deviceAdd.Flags = {
      text("for", "", "whose device it is (a person in your fleet, or a new one)"),
      text("name", "", "a name for the device, e.g. \"Kitchen laptop\""),
      list("ssh", "how to log in to a server that is not set up yet: <server>=<user@host> (repeatable)"),
      text("format", "", "link: print the code as text instead of a QR code (it carries the device's credential)"),
      boolean("qr-invert", "invert the QR code for a dark terminal"),
      boolean("json", "print {member, device, code} as JSON (for the qv menu); never asks")};
  device.Subcommands = {
      std::move(deviceAdd),
      sub("rm", "remove one device: deletes its credential from every server over ssh", fleetDeviceRmAction,
          "<person> <device id|shared>"),
      sub("rename", "rename a device", fleetDeviceRenameAction, "<person> <device id> <new name>")};
  // Unlike the server, member and device groups, report has an action as well as children: plain
  // `qv fleet report` sends a report, while show and rm are for the admin. The action takes no
  // arguments but its children do, so takesArgs holds "fleet report show" and "fleet report rm"
  // and not "fleet report".
  Command report = sub("report",
                       "send your fleet's admin a report about a problem (you see all of it before it is sent); "
                       "admins: report show|rm <id>",
                       fleetReportAction);
  // With record at 0 nothing about apps is recorded; a person has to ask for it with a number of
  // seconds. --yes skips the question that otherwise follows the display of the full report.
  report.Flags = {text("site", "", "the website or address that is not working"),
                  text("note", "", "one sentence about what is wrong"),
                  integer("record", "0",
                          "also record which apps connect where for this many seconds (at most 120) and include it"),
                  boolean("yes", "do not ask before sending")};
  report.Subcommands = {
      sub("show", "admin: show a report a member sent you (marks it read)", fleetReportIDAction(RunFleetReportShow),
          "<id>"),
      sub("rm", "admin: delete a report a member sent you (here and on every fleet server)",
          fleetReportIDAction(RunFleetReportRm), "<id>")};
  // Filled one by one with push_back so that the finished locals are moved in and not copied, as a
  // braced list would do. The order here is the help order: setting up first, then servers, people
  // and devices, with the reports last.
  std::vector<Command> out;
  out.push_back(std::move(init));
  out.push_back(std::move(backup));
  out.push_back(std::move(restore));
  out.push_back(std::move(server));
  out.push_back(std::move(member));
  out.push_back(std::move(join));
  out.push_back(sub("leave",
                    "leave the fleet this machine is in (your servers stay in your list; the fleet's shared rules go)",
                    FleetLeaveAction));
  out.push_back(std::move(status));
  out.push_back(std::move(members));
  out.push_back(std::move(device));
  out.push_back(std::move(report));
  out.push_back(sub("reports", "list the reports your fleet's members sent you (newest first)",
                    [](Invocation& inv) -> base::Error {
                      auto client = newFleetClient();
                      return RunFleetReports(inv.Ctx(), *client, std::chrono::system_clock::now(), inv.Out());
                    }));
  return out;
}

// Shared by doctor and inspect, so both accept the same command line and a flag added here shows
// up in each. The probe goes to an IP address and port, which lets it test the link without
// needing a name lookup first.
std::vector<Flag> doctorFlags() {
  return {clientConfig(), duration("timeout", "8s", "link probe timeout"),
          text("target", "1.1.1.1:443", "link probe target"),
          boolean("skip-probe", "skip the qv:// link probe"), boolean("json", "print machine-readable JSON")};
}

// The action answers with one sentence whatever the flags say, yet the full flag list is declared
// so that the help and the parsing of a wrapper's command line work. The path is also in
// takesArgs: the words after -- would otherwise be refused as arguments before that sentence could
// be given.
Command leakAuditCommand() {
  Command c = cmd("leak-audit", kDiagnose, false,
                  "watch physical-interface traffic during local maintenance on macOS",
                  [](Invocation&) { return base::New("leak-audit requires macOS"); });
  c.ArgsUsage = "[-- command [arguments...]]";
  c.Flags = {text("operation", "test", "label the capture as test, install, upgrade, or reset"),
             text("interface", "", "physical interface to watch (defaults to the Wi-Fi interface)"),
             list("target", "literal IP address of a controlled test receiver (repeatable)"),
             text("probe-url", "", "opt in to probing your own source-IP echo receiver during the command"),
             text("probe-ip", "", "receiver IP to dial when --probe-url uses a hostname"),
             text("expected-ip", "", "source IP your receiver should see from the protected exit"),
             duration("duration", "2m0s", "capture window, at most 10 minutes (wrapper default: 10 minutes)"),
             boolean("json", "write the summary as JSON"),
             hidden(text("stop-file"))};
  return c;
}

// Built by a function because the reports directory comes from kReportsDir, so the help follows
// the constant. The chain starts from a std::string, since two plain character pointers can't be
// joined with +. The text promises that addresses, links and bypass ranges stay out of a report;
// code that adds fields to reports has to keep to it.
std::string reportsDescription() {
  return std::string(
             "When qv fails (protection needs attention, the core cannot start, a recovery gives up, an "
             "update rolls "
             "back),\nGuardian writes a redacted report to ") +
         kReportsDir + " and sends it to the qv maintainer through the tunnel.\n" +
         "Server addresses, links and bypass ranges never enter a report. This lists those files; `qv "
         "reports show "
         "<name>` prints one.\n" +
         "Turn reporting off with `reports: off` in the config.";
}

}  // namespace

// Sits outside the unnamed namespace, so other source files can ask for the flags of a given
// platform by name. The first five flags are common to all platforms and the tail depends on the
// string, which is compared exactly: "Windows" with a capital would take the other branch.
std::vector<Flag> SetupFlagsFor(const std::string& platform) {
  std::vector<Flag> f = {
      text("config", kDefaultConfigPath, "where to write the config", "c"),
      text("target", "1.1.1.1:443", "connectivity check target"),
      boolean("force", "overwrite an existing config"),
      boolean("strict", "abort if the connectivity check fails (it only warns by default)"),
      text("udp", "",
           "split by kind: the dedicated transport link UDP uses (hysteria2, say — qv server install hands "
           "you one by "
           "default)"),
  };
  // The alias is set by position: index 1 is the target flag, so --probe means the same as
  // --target. Putting a new flag before target would silently move the alias to the wrong one, so
  // additions belong after it.
  f[1].Alias = "probe";
  // Windows gets two hidden flags, which gives 5 + 2 = 7 in total; any other platform gets router
  // and lan, also 7, but visible. Hidden flags are still declared, so a command line containing
  // them parses although the help doesn't show them.
  if (platform == "windows") {
    f.push_back(hidden(boolean("service-autostart-only")));
    f.push_back(hidden(text("owner-sid")));
  } else {
    f.push_back(boolean("router"));
    f.push_back(text("lan"));
  }
  return f;
}

std::vector<Flag> RunFlags() {
  return {
      text("config", kDefaultConfigPath,
           "config file path (default /etc/qv/config.yaml; falls back to ~/.config/qv/config.yaml when not "
           "root)",
           "c"),
      text("tun", "qv0", "TUN device name"),
      text("tun-addr", "198.51.100.1/30",
           "TUN interface address (TEST-NET-2, deliberately clear of docker's default 172.16/12 pool)"),
      uinteger("mtu", "1500"),
      hidden(text("brook", "", "path to the internal transport binary")),
      text("china-domain", "", "china domain list (empty = use the embedded / auto-refreshed snapshot)"),
      text("china-cidr", "", "china IP ranges (empty = use the embedded / auto-refreshed snapshot)"),
      text("probe", "1.1.1.1:443", "tunnel health check target"),
      duration("health-timeout", "20s", "how long startup waits for the tunnel to become healthy"),
      duration(
          "test-timeout", "0s",
          "dead-man timer: restore everything automatically when it fires (what saves you during a remote "
          "test)"),
      boolean(
          "global",
          "global mode: everything (China included) is proxied except private networks (bypass) and your own "
          "direct rules",
          "g"),
      text("listen-dns", "",
           "local DNS listen address (off by default; 127.0.0.1:53 works for macOS testing)"),
      boolean("no-hijack",
              "step-by-step verification: bring up the tunnel, TUN and engine but hijack no routes, set no "
              "DNS and "
              "install no WFP filters (zero change to the system network; for bring-up on real hardware)"),
      text("pf-reset", "on",
           "macOS: after the routes are hijacked, reset connections opened while protection was off so their "
           "apps "
           "reconnect through qv: on, off, or dry-run (print what would be reset; touch nothing)"),
      hidden(text("start-failure-file", "",
                  "write the failure code here when startup fails (used by Guardian only)")),
  };
}

namespace {

// Marks the command at a path of names ("fleet member add").
void markReadsFlagsAfterArgs(std::vector<Command>& commands, std::string_view path) {
  // level is the list being searched and found the command matched by the last word read. Both
  // point into the table's own vectors, so this works on the real entries and not on copies, and
  // no command may be added while it runs, since a growing vector would move them.
  std::vector<Command>* level = &commands;
  Command* found = nullptr;
  // For "fleet member add" the first round finds fleet among the top commands, the second finds
  // member in fleet's children, and the third finds add in member's children. found is cleared at
  // the start of each round; without that, "fleet nosuch" would keep pointing at fleet and mark
  // the group by mistake.
  for (std::string_view name : base::Split(path, " ")) {
    found = nullptr;
    for (auto& c : *level)
      if (c.Name == name) found = &c;
    // An unknown word ends the walk with found empty, so nothing is marked and nothing is
    // reported. After renaming a command, its path in the list at the end of New has to be renamed
    // as well, because a stale entry there goes unnoticed.
    if (!found) break;
    level = &found->Subcommands;
  }
  // Just the command at the end of the path is marked; the groups passed on the way keep their
  // setting. An empty found means that the path didn't match.
  if (found) found->ReadsFlagsAfterArgs = true;
}

// Every command with an action takes no arguments, except the ones that read their own and
// the ones qv itself starts with a command line it wrote (an extra word from an older
// definition must not keep a service from starting).
void markTakesNoArgs(std::vector<Command>& commands, const std::string& parent) {
  // The keys are full paths joined by one space, so "server add" and "proxy add" are separate
  // entries, and the top-level "invite" says nothing about "user invite". A new command that reads
  // arguments must be added here: leaving it out marks it as taking none, whatever its ArgsUsage
  // says. The set is static, so it is built once and reused through the recursion.
  static const std::set<std::string, std::less<>> takesArgs = {
      "setup", "probe", "qvlink", "explain", "panel", "autostart", "invite", "leak-audit", "app-install",
      "server use", "server rm", "server add", "server auto-switch", "server deploy", "server share",
      "server shares", "server revoke", "user show", "user invite", "user revoke", "fleet backup",
      "fleet restore", "fleet server add", "fleet member add", "fleet member rm", "fleet join",
      "fleet device rm", "fleet device rename", "fleet report show", "fleet report rm", "reports show",
      "direct add", "direct rm", "proxy add", "proxy rm", "preset show", "preset apply", "egress add",
      "egress route", "egress rm",
      // Started by qv itself.
      "guardian", "run", "serve", "leakcheck-helper", "server sync-store", "server fleet-member add",
      "server fleet-member rm"};
  // The loop takes references, since it writes into the table; a copy would lose the marks.
  // Children are handled first, but the order has no effect, because each command's mark depends
  // on its own fields and path alone.
  for (auto& c : commands) {
    // The top level is called with an empty parent, so its paths have no leading space. One level
    // down, parent "fleet" and name "report" give "fleet report", and the next call gives "fleet
    // report show", the form in which the set above holds it.
    std::string path = parent.empty() ? c.Name : parent + " " + c.Name;
    markTakesNoArgs(c.Subcommands, path);
    // Three conditions must hold. A group such as fleet has no action, so it stays false. `dns on`
    // has one but skips flag parsing, so it also stays false and can answer whatever follows it.
    // "fleet report" has an action and isn't in the set, so it becomes true, while its child
    // "fleet report show" is in the set and stays false. The value is assigned, so a setting made
    // earlier is overwritten.
    c.TakesNoArgs = c.Action && !c.SkipFlagParsing && !takesArgs.contains(path);
  }
}

}  // namespace

// Builds the whole table anew on each call and returns it by value. Each top-level command is made
// as a local, completed, and then moved into the list, whose order is the help order. Work written
// as a call in an action's place happens here and not when the command runs: GuardianAction and
// its dependencies are made even if the user typed another command. The two marking passes come
// last because they need the finished tree.
Application New() {
  Application app;
  app.Name = "qv";
  app.Usage = "a transparent, whole-machine proxy";
  app.Version = VersionText();
  // The root action belongs to the application and not to an entry in the list, so neither marking
  // pass reaches it; its handling of stray words is its own affair.
  app.RootAction = rootAction;

  // A reference, so the push_back calls fill app.Commands directly. A copy in its place would
  // leave the returned application without commands.
  std::vector<Command>& t = app.Commands;

  // 1
  Command guardian =
      cmd("guardian", "", true,
          "run the Guardian lifecycle daemon (the service macOS launchd / linux systemd or procd runs)",
          GuardianAction(DefaultGuardianCommandDeps()));
  // The command is hidden because a service manager starts it, with a command line that qv wrote
  // into the service definition at install time. Those definitions outlive an update, so flags
  // here can be added but not lightly renamed or removed. early-boot-firewall turns the daemon
  // into a one-off step that exits once the kill switch is back.
  guardian.Flags = {text("config", kDefaultConfigPath), text("listen-dns"),
                    text("log-file", "", "append the Guardian's own stdout and stderr to this file (0600)"),
                    boolean("early-boot-firewall",
                            "restore the firewall kill switch before any network comes up, then exit")};
  t.push_back(std::move(guardian));
  // 2
  Command setup =
      cmd("setup", kFirstRun, false,
          "first-time setup: write the config, install the service, check connectivity (does not start it)",
          setupAction);
  setup.ArgsUsage = "qv://...";
  setup.ArgName = "link";
  setup.Flags = SetupFlagsFor("windows");
  t.push_back(std::move(setup));
  // 3
  Command probe = cmd("probe", kFirstRun, false,
                      "check that a qv:// link connects (writes no config, touches no routes)", probeAction);
  probe.ArgsUsage = "qv://...";
  probe.ArgName = "link";
  probe.Flags = {text("target", "1.1.1.1:443", "connectivity check target"),
                 duration("timeout", "15s", "check timeout")};
  t.push_back(std::move(probe));
  // 4
  Command server = cmd("server", kServerSide, false, "manage a qv server", {});
  // The server command is a group: its action is empty, so all the work sits in the children,
  // which are attached before the command is moved into the list.
  server.Subcommands = serverCommands();
  t.push_back(std::move(server));
  // 5
  Command invite = cmd("invite", kServerSide, true, "same as qv user invite (kept for old scripts)", inviteAction);
  // A third name for inviteAction, after user invite and server share. Its path "invite" is in
  // both lists, the one for commands with arguments and the one for flags after arguments, so old
  // calls such as `qv invite guest --qr` keep working.
  invite.ArgsUsage = "[name]";
  invite.Flags = inviteFlags();
  t.push_back(std::move(invite));
  // 6
  Command router =
      cmd("router", kFirstRun, false, "this qv router: pair your iPhone when the router has no screen", {});
  Command pair = sub(
      "pair", "pair your iPhone with this router when the router has no screen (prints a one-time code here)",
      routerPairAction);
  // Pairing grants control of the router by default, and --viewer narrows it to looking. The
  // one-time code is printed in this terminal, which makes access to the router's shell the proof
  // that the person may pair a device.
  pair.Flags = {boolean("viewer", "the iPhone may only see this router's state, not change it")};
  router.Subcommands = {std::move(pair)};
  t.push_back(std::move(router));
  // 7
  Command fleet = cmd("fleet", kServerSide, false,
                      "run a fleet: sign server lists and shared rules for the people you invite", {});
  fleet.Subcommands = fleetCommands();
  t.push_back(std::move(fleet));
  // 8
  Command user = cmd("user", kServerSide, false, "manage qv users", {});
  user.Subcommands = userCommands();
  t.push_back(std::move(user));
  // 9
  Command preset = cmd("preset", kRouting, false, "apply the built-in app-reachability rules", {});
  // Just show and apply take a preset name, and both paths are in takesArgs. ls and show change
  // nothing, while apply writes to the direct rules and reloads them.
  preset.Subcommands = {
      sub("ls", "list the built-in app-reachability presets", presetListAction),
      sub("show", "show one preset", presetShowAction, "<name>"),
      sub("apply", "apply one preset to the direct rules and hot-reload", presetApplyAction, "<name>")};
  t.push_back(std::move(preset));
  // 10
  Command doctor =
      cmd("doctor", kDiagnose, false, "diagnose the client's configuration and runtime state", doctorAction);
  doctor.Flags = doctorFlags();
  t.push_back(std::move(doctor));
  // 11
  Command explain =
      cmd("explain", kDiagnose, false,
          "how this target travels on this machine, how qv would decide, and why (read-only, sends no "
          "packets; answers the machine half even when qv is not running)",
          explainAction);
  explain.ArgsUsage = "<domain|IP[:port]>";
  explain.Flags = {boolean("json", "machine-readable output")};
  t.push_back(std::move(explain));
  // 12
  Command inspect =
      cmd("inspect", kAgents, false, "print a diagnostic bundle an agent can read", InspectAction);
  inspect.Flags = doctorFlags();
  t.push_back(std::move(inspect));
  // 13
  Command leakCheck =
      cmd("leak-check", kDiagnose, false,
          "the same check as leakcheck, non-interactive (text, or JSON with --json) — for scripts and "
          "MCP, opens no page",
          leakCheckAction);
  // Two commands differ by one hyphen, and their local variables by one capital letter: leakCheck
  // here is the scripted `leak-check`, leakcheck below is the interactive one. Check which
  // variable is being set when editing either block, since the compiler accepts a mix-up without a
  // word.
  leakCheck.Description =
      "Non-interactive, machine-readable leak check: this machine's leak surface, coexisting VPNs (Tailscale "
      "/ "
      "ZeroTier / WARP) and an optional active exit probe.\n\nIf you are a human, type `qv leakcheck` (no "
      "hyphen) "
      "instead: it opens a local page and lines the browser half up against the machine half, and only both "
      "halves "
      "together can decide whether you are leaking.";
  // Without --network the check stays on the machine; the public exit and DNS are asked just when
  // that flag is given, and network-timeout then limits the wait. expected-ip is a list because a
  // proxy may leave through more than one public address.
  leakCheck.Flags = {boolean("json", "print JSON an agent can read"),
                     boolean("network", "run a read-only probe of the public exit and DNS"),
                     duration("network-timeout", "8s", "how long to wait for the public-exit / DNS probe"),
                     list("expected-ip", "a proxy/VPS public IP that is allowed to appear (repeatable)"),
                     text("config", kDefaultConfigPath, "client config path", "c"),
                     text("service", "", "macOS network service name (auto-detected when empty)", "dns-service")};
  t.push_back(std::move(leakCheck));
  // 14
  Command leakcheck = cmd("leakcheck", kDiagnose, false,
                          "leak check (this is the one to type): opens a browser page and checks both halves",
                          leakcheckAction);
  leakcheck.Description =
      "Opens a one-off local page and lines the browser half (WebRTC, public exit IP) up against the machine "
      "half "
      "(routes, DNS). Only both halves together can decide whether you are leaking — either one alone can "
      "look fine "
      "while the other does not.\n\nIt works with protection off and with another VPN running, needs no root "
      "and "
      "reads no config.";
  // The defaults run the full check apart from compare-direct. That one has to be asked for,
  // because probing the sites past the tunnel shows them the user's real IP address, so it must
  // not become part of the default run.
  leakcheck.Flags = {
      boolean("json", "print machine-readable results"),
      text("lang", "",
           "language for the browser page: en or zh-Hans (default: the browser's own language; the terminal output "
           "stays English)"),
      boolean("no-reach",
              "skip the AI-site reachability probes (those four conclusions then honestly say they were not checked)"),
      boolean("compare-direct",
              "also probe the AI sites directly from your physical network interface, bypassing any tunnel, to tell "
              "whether a failure is the tunnel's (those sites will see your real IP address; macOS only)")};
  t.push_back(std::move(leakcheck));
  // 15
  t.push_back(leakAuditCommand());
  // 16
  Command observe = cmd("observe", kDiagnose, false,
                        "watch runtime state change over a short window (read-only)", observeAction);
  // With the defaults, a 30 s window sampled at 2 s intervals gives about 15 samples. An interval
  // longer than the window leaves nothing to compare, so the two should be changed with each other
  // in mind.
  observe.Flags = {boolean("json", "print JSON an agent can read"), duration("duration", "30s", "observation window"),
                   duration("interval", "2s", "sampling interval"),
                   text("scenario", "general", "observation scenario: general|video|realtime")};
  t.push_back(std::move(observe));
  // 17
  Command apps = cmd("apps", kDiagnose, false,
                     "traffic by app: which app goes through the tunnel, which goes direct, which is blocked "
                     "(read-only, samples a short window)",
                     appsAction);
  // There are two sources behind one command. By default it subscribes to the Core and waits for
  // the sampling window, so traffic outside those 6 s is missing from the result; with --sockets
  // it reads the system's socket table at once and works without the Core.
  apps.Flags = {
      boolean("json", "print machine-readable results"),
      boolean("sockets",
              "look at the system's socket table right now instead (no Core needed, nothing sent or saved): how many "
              "different addresses each app is connected to, and which are background processes"),
      duration("for", "6s",
               "sampling window (how long to wait after subscribing before reading; anything that did not happen "
               "inside the window is not in this report)")};
  t.push_back(std::move(apps));
  // 18
  t.push_back(cmd("capabilities", kAgents, false, "print a machine-readable capability list", CapabilitiesAction));
  // 19, 20
  t.push_back(cmd("up", "", false, "turn protection on (it stays on across reboots)", upAction));
  t.push_back(cmd("down", "", false, "turn protection off (it stays off across reboots)", downAction));
  // 21
  Command reconnect =
      cmd("reconnect", kDiagnose, false,
          "troubleshooting: trigger a safe recovery by hand (ordinary network changes recover on "
          "their own)",
          reconnectAction);
  reconnect.Flags = {boolean("check"), boolean("json")};
  t.push_back(std::move(reconnect));
  // 22
  Command update = cmd("update", "", false,
                       "update qv to the latest release (SHA256-verified, atomic replace, protection is not "
                       "interrupted)",
                       UpdateAction);
  // auto is a text flag and not a boolean because it has three values, on, off and status, with an
  // empty string for not given. auto-run and resume are internal and belong together: resume picks
  // up an automatic update that stopped after the binary was swapped. An older qv may start a
  // newer one with these names, so they are part of the update protocol.
  update.Flags = {
      boolean("check", "only check whether a new version exists, do not download or install"),
      boolean("json", "print machine-readable update state"),
      hidden(boolean("package", "deprecated (an error under the legacy layout; ignored under the unified layout, "
                                "which behaves as if the default path were given)")),
      hidden(text("package-file", "",
                  "unified layout: path to an already-downloaded package file, skipping the download and the "
                  "manifest query (for rehearsals on real hardware)")),
      boolean("force", "download and install the latest version even if this is already it (or a dev build)"),
      text("auto", "", "automatic updates on Linux and Windows: on, off, or status"),
      hidden(boolean("auto-run", "internal: the update the qv Guardian starts on its own (rolls back if the new "
                                 "version does not come up)")),
      hidden(boolean("resume", "internal: with --auto-run, finish an update whose updater was interrupted after "
                               "swapping the binary")),
      hidden(text("owner-sid", "", "Windows: the account that owns qv (the tray passes the signed-in user)"))};
  t.push_back(std::move(update));
  // 23
  Command direct =
      cmd("direct", kRouting, false,
          "manage the direct allowlist (in global mode only allowlisted domains go direct, everything "
          "else is tunnelled)",
          {});
  Command directAdd =
      sub("add", "add a domain to the direct allowlist (you are warned if it matches a public cloud)",
          directAddAction);
  directAdd.Flags = {boolean("force", "add it even if it matches the public-cloud / CDN risk list")};
  // add is built separately because it has a flag, then moved into the middle so that the help
  // still reads ls, add, rm. add and rm take a domain and are listed in takesArgs; their ArgsUsage
  // is left empty.
  direct.Subcommands = {sub("ls", "list the current direct allowlist", directListAction),
                        std::move(directAdd),
                        sub("rm", "remove a domain from the direct allowlist", directRemoveAction)};
  t.push_back(std::move(direct));
  // 24
  Command proxy = cmd("proxy", kRouting, false, "manage the domains forced through the tunnel", {});
  proxy.Subcommands = {sub("ls", "list the domains forced through the tunnel", proxyListAction),
                       sub("add", "add a domain to the forced-tunnel list", proxyAddAction),
                       sub("rm", "remove a domain from the forced-tunnel list", proxyRemoveAction)};
  t.push_back(std::move(proxy));
  // 25
  Command dns =
      cmd("dns", kRouting, false,
          "show or clear qv's macOS DNS takeover (qv manages DNS itself while protection is on)", {});
  // One flag copied into both status and off, so the two always accept the same service name and
  // describe it alike. Left empty, the service is detected from the current default exit.
  Flag service =
      text("service", "", "macOS network service name (the current default exit is detected automatically)");
  Command dnsStatus = sub("status", "show the macOS system DNS takeover state", dnsStatusAction);
  dnsStatus.Flags = {service};
  Command dnsOff =
      sub("off", "restore the DNS qv saved, when qv itself is no longer running (leftover cleanup)",
          dnsOffAction);
  dnsOff.Flags = {service};
  Command dnsOn = sub("on", "retired: qv up takes over DNS", [](Invocation&) {
    return base::New(
        "qv dns on is retired: qv takes over system DNS itself while protection is on. Turn protection on "
        "with qv up");
  });
  // The old command stays in the table so that a script calling it gets the sentence about qv up
  // and not an unknown-command error. It is hidden, since nobody should start using it.
  dnsOn.Hidden = true;
  // The command declares no flags, so an old call with one, such as `qv dns on --service Wi-Fi`,
  // would fail in parsing. Skipping the parsing lets it reach the action and its explanation.
  // markTakesNoArgs also looks at this field and leaves the command free to receive any words.
  dnsOn.SkipFlagParsing = true;
  dns.Subcommands = {std::move(dnsStatus), std::move(dnsOff), std::move(dnsOn)};
  t.push_back(std::move(dns));
  // 26
  Command realtime =
      cmd("realtime", kRouting, false, "show or change how non-DNS UDP (calls, games) is handled", {});
  Command rtStatus = sub("status", "show the UDP / realtime-app policy", realtimeStatusAction);
  rtStatus.Flags = {clientConfig()};
  // on and off select relay or block mode for UDP that isn't DNS. Since the config default is
  // proxy, off is not a way back to the default, and neither child declares a config flag as
  // status does.
  realtime.Subcommands = {
      std::move(rtStatus), sub("on", "send non-DNS UDP through the tunnel (relay mode)", realtimeOnAction),
      sub("off",
          "switch non-DNS UDP to block mode (note: the config default is proxy, so this is NOT \"restore "
          "defaults\")",
          realtimeOffAction)};
  t.push_back(std::move(realtime));
  // 27: the Core's entry.
  Command run = cmd("run", "", true,
                    "run in the foreground (for debugging, and used internally by the service)", runAction);
  // The Core runs with these flags when the service starts it, so the same care applies as for
  // guardian: its path is in takesArgs, and an extra word left in an older service definition
  // doesn't keep it from starting.
  run.Flags = RunFlags();
  t.push_back(std::move(run));
  // 28
  Command panel =
      cmd("panel", kLinuxDesktop, false,
          "open the qv panel window on a Linux desktop (for GNOME without the AppIndicator extension, "
          "where the tray icon does not show)",
          panelAction);
  panel.ArgsUsage = "[rules|servers|apps|checks|devices]";
  panel.Description =
      "Opens the same card panel the tray icon opens, or one window: rules, servers, apps, checks or "
      "devices.\nThe "
      "window comes from qv-tray, which ships in the qv-tray package for Linux desktops; run this as "
      "yourself, not "
      "with sudo.";
  t.push_back(std::move(panel));
  // 29
  t.push_back(
      cmd("tray", kWindowsOnly, false,
          "start the system tray (Windows; click the icon to connect, disconnect, configure, or see status)",
          trayAction));
  // 30
  Command autostart =
      cmd("autostart", kWindowsOnly, false, "start-at-boot switch (Windows; on|off|status)", autostartAction);
  // The switch is an argument and not a flag, so "autostart" has to be in takesArgs. The two
  // hidden flags limit a call to the service half or the tray half; without either, the command
  // concerns both.
  autostart.ArgsUsage = "on|off|status";
  autostart.Flags = {hidden(boolean("service-only")), hidden(boolean("tray-only"))};
  t.push_back(std::move(autostart));
  // 31
  Command debugTun =
      cmd("debug-tun", "", true,
          "create only the TUN adapter (no tunnel, no routes) to verify wintun+redidozu on real hardware",
          debugTunAction);
  // Mirrors the names and defaults of run so that a test on real hardware looks like the real
  // start, but the address is just recorded. The timer is a convenience here, whereas in run it is
  // what brings the network back after a failed remote test.
  debugTun.Flags = {
      text("tun", "qv0", "TUN device name"),
      text("tun-addr", "198.51.100.1/30",
           "TUN interface address (recorded only; debug-tun assigns no address)"),
      uinteger("mtu", "1500"),
      duration("test-timeout", "0s",
               "dead man: exit and remove the TUN when it fires (optional; debug-tun changes no routes, "
               "so the risk is low)")};
  t.push_back(std::move(debugTun));
  // 32
  Command helper =
      cmd("leakcheck-helper", "", true,
          "the deep leak test's short-lived root helper (started by qv leakcheck through the password "
          "prompt)",
          LeakcheckHelperAction);
  // owner-uid defaults to -1 because 0 is a valid user id, that of root; a default of 0 couldn't
  // be told apart from a real value. The negative number is also why this is an integer flag and
  // not a uinteger. No usage texts are given, as qv leakcheck writes this command line itself.
  helper.Flags = {text("socket"), text("nonce"), integer("owner-uid", "-1"), boolean("watchdog")};
  t.push_back(std::move(helper));
  // 33
  Command serve = cmd("serve", "", true, "run a qv server", serveAction);
  serve.Flags = {text("config", "/etc/qv/server.yaml", "server config path", "c")};
  t.push_back(std::move(serve));
  // 34
  Command mcp =
      cmd("mcp", kAgents, false, "start the agent control-plane MCP server (stdio)", MCPAction);
  mcp.Flags = {clientConfig()};
  // mcp itself starts the server on stdio, and install is a child that just prints instructions.
  // Because stdio carries the protocol, anything else written to standard output by the parent
  // command would disturb the agent reading it.
  mcp.Subcommands = {
      sub("install",
          "print the MCP pairing instructions for wiring qv into your agent (prints only, runs nothing)",
          MCPInstallAction)};
  t.push_back(std::move(mcp));
  // 35
  Command status = cmd("status", "", false, "show the status panel", statusAction);
  status.Flags = {
      boolean("json", "print machine-readable JSON"),
      boolean("watch",
              "park and wait for state changes, printing once per change (Ctrl-C to quit; read-only, "
              "changes nothing)")};
  t.push_back(std::move(status));
  // 36
  Command logs = cmd("logs", kDiagnose, false, "show the client log", logsAction);
  // The same five flags, with the same defaults and aliases, as in server logs, written out twice.
  // A change to one list should be made in the other, so that client and server logs are read the
  // same way.
  logs.Flags = {integer("lines", "100", "show the last N log lines", "n"),
                boolean("json", "print JSON an agent can read"), boolean("follow", "follow the log", "f"),
                boolean("archive", "save the raw log and a diagnostic snapshot to a local directory"),
                text("dir", ".qv-log-archives", "log archive directory")};
  t.push_back(std::move(logs));
  // 37
  Command reports =
      cmd("reports", kDiagnose, false,
          "list the problem reports qv kept locally (what was sent to the maintainer, and what is still "
          "queued)",
          reportsListAction);
  // reports lists by itself and has show as a child, so the parent takes no arguments while
  // "reports show" is in takesArgs for the report's name. The description is computed on each call
  // of New, because it contains the directory.
  reports.Description = reportsDescription();
  reports.Subcommands = {sub("show", "print one report", reportsShowAction, "<name>")};
  t.push_back(std::move(reports));
  // 38
  Command phoneLink =
      cmd("phone-link", "", true,
          "print the current server's link for the iPhone app (used by the menu's Add to iPhone)",
          phoneLinkAction);
  phoneLink.Flags = {boolean("json", "list every server, for the menu to choose from and encode")};
  t.push_back(std::move(phoneLink));
  // 39
  Command qvlink =
      cmd("qvlink", kFirstRun, false,
          "pack one or more links into one qv:// link (several = automatic failover, main one first)",
          linkAction);
  // The order of the links matters: the first is the main one and the rest are fallbacks in the
  // order given. With a single link the command simply packs that one. "qvlink" is in takesArgs
  // because the links are arguments.
  qvlink.ArgsUsage = "<link> [link2 ...]";
  t.push_back(std::move(qvlink));
  // 40
  Command darwinPlan = cmd("darwin-plan", "", true, "print the macOS routing dry-run plan (changes nothing)",
                           darwinPlanAction);
  // The plan is printed from these values and nothing is looked up for the gateway, which is empty
  // unless given. The two bypass lists are separate because one holds the servers' addresses,
  // which must stay outside the tunnel for the tunnel itself to work, and the other the user's own
  // ranges.
  darwinPlan.Flags = {text("tun", "utunX", "the utun device name in the plan"),
                      text("tun-addr", "198.51.100.1/30", "the TUN interface address in the plan"),
                      text("gateway", "", "the current physical default gateway, e.g. 192.168.1.1"),
                      list("server-bypass", "server bypass CIDR (repeatable)"),
                      list("bypass", "user bypass CIDR (repeatable)"),
                      boolean("block-v6", "include the macOS IPv6 reject routes in the plan")};
  t.push_back(std::move(darwinPlan));
  // 41
  Command routerPlan =
      cmd("router-plan", "", true, "print the router-mode dry-run plan (ip + nft, changes nothing)",
          routerPlanAction);
  // Uses the shared config flag with its own usage text, since this command takes router.lan_cidrs
  // from that file. br-lan stands in for detection: a real router finds the interfaces from those
  // ranges, but a dry run has to be told.
  routerPlan.Flags = {clientConfig("client config path (router.lan_cidrs is read from it)"),
                      text("tun", "qv0", "the TUN device name in the plan"),
                      text("lan-ifaces", "br-lan",
                           "LAN interface names (comma-separated; on real hardware they are detected from lan_cidrs)")};
  t.push_back(std::move(routerPlan));
  // 42
  Command appInstall = cmd("app-install", "", true,
                           "install the unified runtime / CLI bridge / Guardian from Zu.zav (macOS, root)",
                           [](Invocation&) { return base::New("app-install is only supported on macOS"); });
  // The action answers with one sentence and reads none of these flags. They are declared so that
  // a full command line parses and reaches that sentence, and the path is in takesArgs for the
  // same reason.
  appInstall.Flags = {text("app-source"), text("config", kDefaultConfigPath, "Guardian config path"),
                      boolean("yes")};
  t.push_back(std::move(appInstall));
  // 43
  t.push_back(cmd("uninstall", kFirstRun, false, "uninstall the client service", uninstallAction));
  // 44
  Command egress =
      cmd("egress", kRouting, false,
          "named egress: hand named prefixes to a tunnel you already have (the fallback for when a mesh "
          "will not work)",
          {});
  // add doubles as the way to change an egress, since an existing name gets the new address. rm
  // takes the prefixes with it, so after removing and adding a name again its prefixes have to be
  // handed over anew with route.
  egress.Subcommands = {
      sub("ls", "list the named egresses and the prefixes handed to them", egressListAction),
      sub("add", "add a named egress (an existing name has its address updated)", egressAddAction,
          "<name> <socks5>"),
      sub("route", "hand a prefix to an egress (allowlist)", egressRouteAction, "<name> <cidr>"),
      sub("rm", "delete an egress along with every prefix handed to it", egressRemoveAction, "<name>")};
  t.push_back(std::move(egress));
  // These read the flags written after their arguments themselves ("qv user invite guest --qr").
  for (const char* path : {"server add", "server auto-switch", "server share", "server shares",
                           "server revoke", "user list", "user show", "user invite", "user revoke", "invite",
                           "fleet server add", "fleet member add", "fleet member rm", "fleet join"})
    markReadsFlagsAfterArgs(t, path);
  // Runs after the last push_back with an empty parent, so the paths start at the top-level names.
  // A command added below this line would keep its default mark and not be checked against
  // takesArgs. The pass above sets a different field, so the order of the two passes doesn't
  // matter.
  markTakesNoArgs(t, "");
  return app;
}

}  // namespace qv::cli
