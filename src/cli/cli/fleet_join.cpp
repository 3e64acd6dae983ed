// qv fleet join and qv fleet leave: thin clients of the Guardian's join and leave, and the
// one case handled here, a machine not set up yet, which is set up with the code's own
// server under the member's credential, turned on, and only then joined.
#include <sys/stat.h>

#include <iostream>

#include "base/format.h"
#include "base/strings.h"
#include "cli/cli/app.h"
#include "cli/cli/cli.h"
#include "cli/cli/common.h"
#include "cli/cli/fleet_cmds.h"
#include "cli/cli/guardian_requests.h"
#include "fleet/fleet/fleet.h"
#include "model/qvlink/qvlink.h"

namespace qv::cli {

using base::Error;

namespace {

// Texts from a pasted code are printed on one line, without control or format characters.
std::string plain(const std::string& s) {
  return FleetTerminalText(s, false);
}

// Each name goes through plain() before it is appended, so the list stays on one line. The comma
// depends on what is already in out, not on the index: an empty list gives an empty string, and
// {"", "b"} gives "b" without a leading comma.
std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += plain(n);
  }
  return out;
}

}  // namespace

// The code is decoded here only to reject a malformed one early and to get the two names for the
// question; the request carries the original text, not the decoded fields. Nothing is sent until
// the question is answered, so an error or a no up to that point leaves the machine as it was.
Error RunFleetJoin(const base::Context& ctx, FleetClient& c, const std::string& code, bool yes,
                   const FleetQuestion& ask, std::ostream& out) {
  auto e = qvlink::DecodeEnrollment(code);
  if (!e.ok())
    return base::New(
        "that is not a qv fleet enrollment code (it starts with qv:// and comes from qv fleet member add)");
  // With yes set, ask is never called and may be null; FleetJoinAction relies on this when it
  // joins after a fresh setup.
  if (!yes) {
    auto ok = ask("Join " + plain(e->Admin) + "'s qv as " + plain(e->Member) +
                  "? Their servers join your server list and their shared rules apply on this machine.");
    // Two outcomes are kept apart: an error means the question could not be put or read, and the
    // message points to --yes; a false value means the user declined.
    if (!ok.ok())
      return base::Errorf("%w; to join without being asked: qv fleet join '<code>' --yes", ok.error());
    if (!*ok) return base::New("not joined; nothing was changed");
  }
  guardianapi::FleetRequest req;
  req.Action = "join";
  req.Code = code;
  auto r = FleetCall(ctx, c, req);
  if (!r.ok()) return r.error();
  out << "✓ joined " << plain(r->Admin) << "'s qv as " << plain(r->Member) << "\n";
  if (!r->MemberServers.empty())
    out << "  servers in your list from the fleet: " << joinNames(r->MemberServers) << "\n";
  // A non-empty SwitchOutcome is a warning, not a failure: the join itself went through, so the
  // function still returns success and the exit result does not suggest joining again.
  if (!r->SwitchOutcome.empty())
    out << "⚠ the server you are using now got your own fleet credential, but switching the running tunnel "
           "to it "
           "did not take effect ("
        << plain(r->SwitchOutcome)
        << ");\n  qv keeps using your old credential for it until the next fleet update\n";
  return {};
}

// Leaving asks no confirmation and names no fleet in the request; the admin's name in the message
// comes from the reply.
Error RunFleetLeave(const base::Context& ctx, FleetClient& c, std::ostream& out) {
  guardianapi::FleetRequest req;
  req.Action = "leave";
  auto r = FleetCall(ctx, c, req);
  if (!r.ok()) return r.error();
  out << "✓ left " << plain(r->Admin) << "'s qv\n"
      << "  Your servers stay in your server list (qv server list); the fleet's shared rules no longer "
         "apply.\n";
  return {};
}

// Only a missing config file (or a missing directory on its path) counts as not set up. Another
// stat failure, such as EACCES, gives false, so a machine with an unreadable config goes down the
// ordinary join path instead of being set up again. errno is read in the same expression, right
// after stat, before another call can overwrite it.
bool MachineNeedsSetup() {
  struct stat st;
  return ::stat(LocalPath(ResolveConfigPath(kDefaultConfigPath)).c_str(), &st) != 0 && errno == ENOENT;
}

// Turns an enrollment code into the links of one server without asking the Guardian. The checks
// run from cheap to costly: decoding, key sizes, opening the manifest, matching the fleet ID, and
// only then choosing a server.
base::Result<FleetCodeServer> FleetCodeLinks(const std::string& code) {
  auto e = qvlink::DecodeEnrollment(code);
  if (!e.ok()) return base::New("that is not a qv fleet enrollment code");
  // Both lengths are checked before the keys are handed to fleet::Open, so a truncated code gets
  // its own message instead of the one about signing.
  if (e->MemberKey.size() != fleet::kMemberKeySize || e->SignPub.size() != fleet::kSignPubSize)
    return base::New("the enrollment code is damaged");
  auto m = fleet::Open(e->SignPub, e->Manifest, e->MemberKey);
  // The order of the test matters: FleetID is read only when Open succeeded. The comparison
  // refuses a manifest that opens but belongs to a different fleet than the code states.
  if (!m.ok() || m->FleetID != e->FleetID)
    return base::New("the servers in the enrollment code are not signed by its admin");
  // A credential for this particular device wins over the member's general one. The reference
  // points into e, which lives until the function returns.
  const qvlink::EnrollCredential& c = e->DeviceCred ? *e->DeviceCred : e->Cred;
  const fleet::Server* server = nullptr;
  // The default server is used, or the first one when no default is set. With servers a and b, a
  // Default of "b" picks b and an empty Default picks a, while "z" matches nothing and ends in the
  // error below even though the list is not empty. The pointer refers into m->Servers, so m must
  // stay alive and unchanged until the links are built.
  for (const auto& s : m->Servers)
    if (m->Default.empty() ? true : s.ID == m->Default) {
      server = &s;
      break;
    }
  if (!server) return base::New("the enrollment code has no server in it");
  auto links = fleet::MemberLinks(*server, fleet::Credential{c.UUID, c.HY2Password});
  if (!links.ok()) return base::New("the enrollment code's server cannot be used on this machine");
  return FleetCodeServer{links->Main, links->UDP, server->Name};
}

// Runs setup, turning on and joining in that order, each only if the one before succeeded. No step
// is rolled back on failure, so each error says how far the machine got. The steps come in through
// deps, which keeps this function free of the real commands.
Error JoinFreshMachine(const base::Context& ctx, const std::string& code, bool yes, const FleetQuestion& ask,
                       std::ostream& out, const FreshJoinDeps& deps) {
  auto e = qvlink::DecodeEnrollment(code);
  if (!e.ok())
    return base::New(
        "that is not a qv fleet enrollment code (it starts with qv:// and comes from the admin's Devices "
        "page)");
  // The links are worked out before the question, so a code that cannot be used is refused without
  // asking the user to agree to anything.
  auto server = FleetCodeLinks(code);
  if (!server.ok()) return server.error();
  const std::string admin = plain(e->Admin);
  if (!yes) {
    auto ok = ask("Join " + admin + "'s qv as " + plain(e->Member) +
                  "? qv is not set up on this machine yet: this sets it up with " + admin +
                  "'s servers and turns protection on.");
    if (!ok.ok()) return base::Errorf("%w; to join without being asked: add --yes", ok.error());
    if (!*ok) return base::New("not joined; nothing was changed");
  }
  out << "Setting up qv with " << admin << "'s server " << plain(server->Name) << "…\n";
  // With a UDP link the arguments are setup, --udp, the UDP link, then the main link; without one
  // they are just setup and the main link. The main link goes last, after the option and its
  // value.
  std::vector<std::string> args = {"setup"};
  if (!server->UDP.empty()) {
    args.push_back("--udp");
    args.push_back(qvlink::Encode(server->UDP));
  }
  args.push_back(qvlink::Encode(server->Link));
  if (Error err = deps.RunCommand(args)) return base::Errorf("setting up qv did not finish: %w", err);
  // From here on the config may exist. Once it does, running the command again no longer comes
  // here: MachineNeedsSetup is false and FleetJoinAction goes straight to RunFleetJoin, which is
  // why protection has to be turned on by hand first.
  if (Error err = deps.TurnOn(ctx))
    return base::Errorf(
        "qv is set up, but protection did not turn on: %w; turn it on with qv up, then run this command "
        "again",
        err);
  if (Error err = deps.Join(ctx))
    return base::Errorf(
        "qv is set up and protecting this machine, but joining did not finish: %w; run this command again",
        err);
  out << "✓ this device shows up on the admin's Devices page within a few minutes\n";
  return {};
}

Error FleetJoinAction(Invocation& inv) {
  const std::string usage = "qv fleet join '<enrollment code>' [--yes]";
  auto named = FleetNameArg(inv.Args(), usage, {}, {"yes"});
  if (!named.ok()) return named.error();
  auto it = named->Flags.find("yes");
  // The flag counts whether FleetNameArg found it among the arguments or the invocation parsed it
  // itself.
  bool yes = (it != named->Flags.end() && it->second == "true") || inv.Bool("yes");
  FleetQuestion ask = [&inv](const std::string& q) { return ConfirmOnTTY(inv.Out(), q); };
  if (MachineNeedsSetup()) {
    // The steps of a fresh join are wired to the program's own commands, run in this process on a
    // new app with the same output streams. The lambdas hold inv by reference, so deps must not
    // outlive this call.
    FreshJoinDeps deps;
    deps.RunCommand = [&inv](const std::vector<std::string>& args) {
      return Run(New(), args, inv.Ctx(), inv.Out(), inv.Err());
    };
    deps.TurnOn = [&inv](const base::Context& c) { return Run(New(), {"up"}, c, inv.Out(), inv.Err()); };
    // The user has already agreed in JoinFreshMachine, or gave --yes, so the join runs with yes
    // true and no question. The client is created inside the lambda, that is, only after setup and
    // turning on have succeeded.
    deps.Join = [&inv, code = named->Name](const base::Context& c) {
      auto client = newFleetClient();
      return RunFleetJoin(c, *client, code, true, nullptr, inv.Out());
    };
    return JoinFreshMachine(inv.Ctx(), named->Name, yes, ask, inv.Out(), deps);
  }
  auto client = newFleetClient();
  return RunFleetJoin(inv.Ctx(), *client, named->Name, yes, ask, inv.Out());
}

Error FleetLeaveAction(Invocation& inv) {
  auto client = newFleetClient();
  return RunFleetLeave(inv.Ctx(), *client, inv.Out());
}

}  // namespace qv::cli
