// fleet device add|rm|rename: spare device credentials put on every fleet server before a
// device is issued, a removed device's credential taken off every server, and on first use
// the fleet itself set up so that one command ends with a code to scan.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/cli/commands_internal.h"
#include "cli/cli/common.h"
#include "cli/cli/fleet_provision.h"
#include "cli/cli/guardian_requests.h"
#include "guardian/guardianapi/client.h"
#include "platform/security/security.h"

namespace qv::cli {

using guardianapi::FleetCredential;
using guardianapi::FleetRequest;
using guardianapi::FleetResponse;

namespace {

// The form in which names are compared here, so " Anna " and "anna" are the same person or server.
// It is for comparison only; requests and messages carry the name as given.
std::string folded(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

std::string trimmed(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

// Returns null for an error that is not an HTTPError. The pointer leads into the error itself, so
// it must not be kept longer than e.
const std::string* httpCode(const base::Error& e) {
  const auto* h = base::As<guardianapi::HTTPError>(e);
  return h ? &h->Code : nullptr;
}
bool hasCode(const base::Error& e, const char* code) {
  const std::string* c = httpCode(e);
  return c && *c == code;
}

// The Guardian's answer, bounded only by the client's own time-out; an old Guardian in words.
base::Result<FleetResponse> deviceCall(const base::Context& ctx, FleetClient& c, const FleetRequest& q) {
  // Only the unknown-action refusal is reworded. Other errors pass through untouched, so that
  // callers such as RunFleetDeviceAdd can still test their code with hasCode.
  auto r = c.Fleet(ctx, q);
  if (!r.ok() && hasCode(r.error(), "fleet_unknown_action"))
    return base::New("the running qv Guardian cannot set up devices yet; update qv first: qv update");
  return r;
}
// For callers that only report a failure: the error comes back as a sentence, and its code should
// no longer be relied on.
base::Result<FleetResponse> deviceCallSaid(const base::Context& ctx, FleetClient& c, const FleetRequest& q) {
  auto r = deviceCall(ctx, c, q);
  if (!r.ok()) return FleetRequestError(r.error());
  return r;
}

FleetRequest request(const std::string& action, const std::string& name = "") {
  FleetRequest q;
  q.Action = action;
  q.Name = name;
  return q;
}

// One line of standard input through one reader for the whole process.
base::Result<std::string> readLine() {
  static std::mutex mu;
  static std::string buf;
  static bool eof = false;
  std::lock_guard l(mu);
  for (;;) {
    // Text after the line feed stays in the static buffer, so when several servers need a login,
    // each question takes the next line even if one read delivered them all.
    auto nl = buf.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return trimmed(line);
    }
    // A final line without a line feed is still returned; the error comes only once nothing is
    // left.
    if (eof) {
      if (buf.empty()) return base::New("reading from stdin: EOF");
      std::string line;
      line.swap(buf);
      return trimmed(line);
    }
    char chunk[4096];
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("reading from stdin: %s", std::strerror(errno));
    if (n == 0)
      eof = true;
    else
      buf.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

// The base class is initialised before the members, so the message is joined from s while it is
// still intact, and only then is s moved into Servers.
FleetNeedsSSHRep::FleetNeedsSSHRep(std::vector<std::string> s)
    : base::ErrorRep("qv needs to log in to " + base::Join(s, ", ") +
                     " once over ssh to set up devices; run again with --ssh <server>=<user@host> for each"),
      Servers(std::move(s)) {}

// Gives the names of the configured servers, and is replaceable like the other function objects.
// An empty result is not an error here; RunFleetDeviceAdd meets that case when it asks for the
// device.
std::function<base::Result<std::vector<std::string>>(const base::Context&)> deviceServerNames =
    [](const base::Context& ctx) -> base::Result<std::vector<std::string>> {
  auto c = GuardianClient(std::chrono::seconds(30));
  auto list = c.ListServers(ctx);
  if (!list.ok()) return SettingsRequestError(list.error());
  const char* unnamed =
      "devices need a named server: add yours to the server list first (qv server add <link> --name <name>)";
  // A lone server kept outside the named list is given a name first, because the fleet refers to
  // servers by name. If that fails for whatever reason, the user is told to add a named server
  // instead of seeing the underlying error.
  if ((!list->Servers || list->Servers->empty()) && list->SingleServer) {
    list = c.NameSingleServer(ctx, "");
    if (!list.ok() || !list->Servers || list->Servers->empty()) return base::New(unnamed);
  }
  std::vector<std::string> names;
  if (list->Servers)
    for (const auto& s : *list->Servers) names.push_back(s.Name);
  return names;
};

// The sudo account, when there is one, replaces the process account entirely; the two are not
// mixed. A full name of blanks falls through to the account name, and an account with neither
// gives "me".
std::string AdminNameFrom(const FleetAccount& account, const FleetAccount* sudoAccount) {
  const FleetAccount& a = sudoAccount ? *sudoAccount : account;
  if (auto f = trimmed(a.FullName); !f.empty()) return f;
  if (!a.Name.empty()) return a.Name;
  return "me";
}

std::string LocalAdminName() {
  namespace sec = platform::security;
  auto me = sec::CurrentAccount();
  if (!me.ok()) return "me";
  FleetAccount self{me->name, me->full_name};
  const char* sudo = std::getenv("SUDO_USER");
  std::string sudoName = trimmed(sudo ? sudo : "");
  // Under sudo the process account is not the person at the keyboard, so that person's account is
  // looked up. If the lookup fails, the process account is used rather than stopping the command.
  if (!sudoName.empty() && sudoName != me->name) {
    auto other = sec::LookupAccountName(sudoName);
    if (other.ok()) {
      FleetAccount o{other->name, other->full_name};
      return AdminNameFrom(self, &o);
    }
  }
  return AdminNameFrom(self, nullptr);
}

// Asks the Guardian for spare credentials for the person, then puts on each server those it does
// not hold yet. A server that fails is printed and skipped, so an empty error means only that the
// Guardian's calls succeeded, not that each server is ready. Running it again is how skipped
// servers catch up.
base::Error ProvisionDeviceSlots(const base::Context& ctx, FleetAdminDeps& d, const std::string& person) {
  std::ostream& out = *d.Out;
  auto r = deviceCallSaid(ctx, *d.Client, request("slots_add", person));
  if (!r.ok()) return r.error();
  // Maps a device id to the ids of the servers that already hold its credential.
  std::map<std::string, std::vector<std::string>> ready;
  for (const auto& m : r->Members)
    if (folded(m.Name) == folded(person))
      for (const auto& s : m.Slots) ready[s.Device] = s.Ready;
  for (const auto& s : r->Servers) {
    std::vector<FleetCredential> todo;
    for (const auto& c : r->Creds) {
      const auto& on = ready[c.Device];
      if (std::find(on.begin(), on.end(), s.ID) == on.end()) todo.push_back(c);
    }
    if (todo.empty()) continue;
    base::Error e;
    auto remote = d.Connect(s);
    if (!remote.ok()) e = remote.error();
    if (!e) e = remote->Members(true, todo);
    if (e) {
      out << base::Sprintf("✗ %s: %v\n", s.Name, e) << std::flush;
      continue;
    }
    // Readiness is reported only after the server has taken the credentials; reported earlier, a
    // failed login could leave the Guardian counting on a credential that is not there. A refusal
    // here ends the whole run, unlike a server's failure.
    for (const auto& c : todo) {
      FleetRequest q = request("slot_ready", person);
      q.Device = c.Device;
      q.ServerID = s.ID;
      auto a = deviceCallSaid(ctx, *d.Client, q);
      if (!a.ok()) return a.error();
    }
    out << base::Sprintf("✓ %s is ready for %d more of %s's devices\n", s.Name,
                         static_cast<int64_t>(todo.size()), person)
        << std::flush;
  }
  return {};
}

// Works in a fixed order: collect ssh logins, create the fleet if needed, settle the person,
// provision spare credentials, add servers that are not in the fleet, issue the device, push the
// lists. Each step looks at what already exists, so after a failure the same command can be run
// again.
base::Result<FleetDeviceAdded> RunFleetDeviceAdd(const base::Context& ctx, FleetAdminDeps& d,
                                                 const std::vector<std::string>& serverNames,
                                                 const std::string& personArg, const std::string& deviceName,
                                                 const std::string& adminName,
                                                 const std::map<std::string, std::string>& logins,
                                                 const FleetPrompt& prompt) {
  std::ostream& out = *d.Out;
  // This snapshot is taken before any change and is not refreshed, so later uses of st describe
  // the fleet as it was at the start.
  auto st = FleetCall(ctx, *d.Client, request("status"));
  if (!st.ok()) return st.error();
  std::vector<std::pair<std::string, std::string>> toAdd;
  std::vector<std::string> missing;
  for (const auto& name : serverNames) {
    bool inFleet = false;
    for (const auto& s : st->Servers) inFleet = inFleet || folded(s.Name) == folded(name);
    if (inFleet) continue;
    std::string login;
    // A login given on the command line wins over the prompt. Without either, or with a blank
    // answer, the server is listed as missing.
    if (auto it = logins.find(name); it != logins.end()) {
      login = trimmed(it->second);
    } else if (prompt) {
      auto typed = prompt(name);
      if (!typed.ok()) return typed.error();
      login = trimmed(*typed);
    }
    if (login.empty())
      missing.push_back(name);
    else
      toAdd.emplace_back(name, login);
  }
  // Comes before the first changing request, so a missing login stops the command with the fleet
  // untouched and names every such server at once.
  if (!missing.empty()) return base::MakeError<FleetNeedsSSHRep>(missing);
  if (!st->Initialized) {
    FleetRequest q = request("init");
    q.Admin = adminName;
    auto r = FleetCall(ctx, *d.Client, q);
    if (!r.ok()) return r.error();
  }
  std::string person = trimmed(personArg);
  if (person.empty()) {
    person = st->Self;
    // In a fleet that has just been created the snapshot holds no own member, so the Guardian is
    // asked to settle one under the admin's name.
    if (person.empty()) {
      auto r = deviceCallSaid(ctx, *d.Client, request("self", adminName));
      if (!r.ok()) return r.error();
      person = r->Self;
    }
  } else {
    bool known = false;
    for (const auto& m : st->Members) known = known || folded(m.Name) == folded(person);
    if (!known) {
      auto r = FleetCall(ctx, *d.Client, request("member_add", person));
      if (!r.ok()) return r.error();
    }
  }
  if (auto e = ProvisionDeviceSlots(ctx, d, person)) return e;
  // A server that cannot be added does not stop the others. The failures are kept because they
  // explain a later refusal to issue the device.
  std::vector<std::string> failures;
  for (const auto& [name, login] : toAdd) {
    if (auto e = RunFleetServerAdd(ctx, d, name, login)) {
      out << base::Sprintf("✗ %s: %v\n", name, e) << std::flush;
      failures.push_back(name + ": " + e.Message());
    }
  }
  FleetRequest issue = request("device_issue", person);
  issue.DeviceName = deviceName;
  // Uses deviceCall, not deviceCallSaid, because the branches below need the refusal code.
  auto r = deviceCall(ctx, *d.Client, issue);
  // When no spare is ready, provisioning runs once more and the issue is tried a second time.
  // There is no further retry, so a server that stays down ends in the message below instead of a
  // loop.
  if (!r.ok() && hasCode(r.error(), "fleet_no_spare")) {
    if (auto e = ProvisionDeviceSlots(ctx, d, person)) return e;
    r = deviceCall(ctx, *d.Client, issue);
  }
  if (!r.ok()) {
    if (hasCode(r.error(), "fleet_no_spare")) {
      if (!failures.empty())
        return base::Errorf(
            "a new device needs every server, and these could not be set up: %s; fix them and run the same "
            "command again",
            base::Join(failures, "; "));
      return base::New(
          "no server accepts a new device yet (see the ✗ lines above); fix those servers and run the same "
          "command "
          "again");
    }
    if (hasCode(r.error(), "fleet_no_servers"))
      return base::New(
          "there is no server to put devices on yet: add one with qv server add or qv server deploy, then "
          "run this "
          "again");
    return FleetRequestError(r.error());
  }
  // The device already exists at this point, so a push that fails is only printed and the code is
  // still returned.
  FleetIssueAndSay(ctx, *d.Client, out);
  return FleetDeviceAdded{person, r->Device, r->Code};
}

// The first request removes the device in the Guardian and yields its credential and the servers
// to clean. Each server then drops the credential, and a second request carrying the server's id
// records that. Repeating the command is the way to finish servers that could not be reached.
base::Error RunFleetDeviceRm(const base::Context& ctx, FleetAdminDeps& d, const std::string& person,
                             const std::string& device) {
  std::ostream& out = *d.Out;
  FleetRequest q = request("device_rm", person);
  q.Device = device;
  auto r = deviceCallSaid(ctx, *d.Client, q);
  if (!r.ok()) return r.error();
  // Exactly one credential is expected; with none or several it would be unclear what to take off
  // the servers.
  if (r->Creds.size() != 1)
    return base::New(
        "the qv Guardian did not hand over that device's credential; update qv first: qv update");
  std::vector<std::string> kept;
  for (const auto& s : r->Servers) {
    base::Error e;
    auto remote = d.Connect(s);
    if (!remote.ok()) e = remote.error();
    // Each step runs only if the one before it succeeded, so the Guardian is told a server is done
    // only after that server dropped the credential.
    if (!e) e = remote->Members(false, r->Creds);
    if (!e) {
      FleetRequest gone = q;
      gone.ServerID = s.ID;
      auto a = deviceCallSaid(ctx, *d.Client, gone);
      if (!a.ok()) e = a.error();
    }
    if (e) {
      out << base::Sprintf("✗ %s: %v\n", s.Name, e);
      // A server also lands here when it dropped the credential but the Guardian could not record
      // it, hence the cautious "may still be on" in the final error.
      kept.push_back(s.Name);
    } else {
      out << base::Sprintf("✓ %s no longer accepts that device\n", s.Name);
    }
    out.flush();
  }
  // Pushed even when some servers failed, because the removal itself already stands.
  FleetIssueAndSay(ctx, *d.Client, out);
  if (!kept.empty())
    return base::Errorf(
        "the device is removed, but its credential may still be on %s; run the same command again once that "
        "is "
        "reachable",
        base::Join(kept, ", "));
  out << "✓ that device is cut off; the person's other devices keep working\n";
  return {};
}

// ---- the actions ----

base::Error fleetDeviceAddAction(Invocation& inv) {
  std::string person = inv.String("for"), deviceName = inv.String("name");
  std::string adminName = LocalAdminName();
  std::map<std::string, std::string> logins;
  for (const auto& v : inv.List("ssh")) {
    // Split at the first equals sign: "tokyo=root@host" gives the server "tokyo" and the login
    // "root@host", while "tokyo=" or a value without the sign is refused. If a server is given
    // twice, the last login counts.
    auto eq = v.find('=');
    std::string server = eq == std::string::npos ? "" : trimmed(v.substr(0, eq));
    std::string login = eq == std::string::npos ? "" : trimmed(v.substr(eq + 1));
    if (server.empty() || login.empty()) return base::New("--ssh takes <server>=<user@host>");
    logins[server] = login;
  }
  bool json = inv.Bool("json");
  FleetPrompt prompt;
  // With --json or without a terminal the prompt stays empty, so missing logins come back as
  // FleetNeedsSSHRep instead of a question nobody can answer.
  if (!json && FdIsTerminal(stdin)) {
    prompt = [&inv](const std::string& server) {
      inv.Err() << base::Sprintf("How do I log in to %s over ssh? ", server)
                << "(e.g. root@203.0.113.7): " << std::flush;
      return readLine();
    };
  }
  std::string format = trimmed(inv.String("format"));
  // Checked before any request, so that a typing error here cannot surface after a device has been
  // issued.
  if (!format.empty() && format != "link")
    return base::New("--format only accepts link (the code as text); leave it off for a QR code");
  bool invert = inv.Bool("qr-invert");
  auto names = deviceServerNames(inv.Ctx());
  if (!names.ok()) return names.error();
  // A placeholder that the lambda overwrites. It is read only when e is empty, that is, after the
  // lambda has stored a success.
  base::Result<FleetDeviceAdded> added = base::New("");
  base::Error e = WithFleetSSH(
      [&](FleetAdminDeps& d) {
        added = RunFleetDeviceAdd(inv.Ctx(), d, *names, person, deviceName, adminName, logins, prompt);
        return added.ok() ? base::Error() : added.error();
      },
      json ? &inv.Err() : &inv.Out());
  if (e) {
    // A script gets the server names as data and exit status 2, which lets it supply the logins
    // and call again. Other errors are returned as usual, even with --json.
    if (const auto* need = base::As<FleetNeedsSSHRep>(e); need && json) {
      base::Json j = base::Json::object();
      j["code"] = "fleet_server_needs_ssh";
      j["servers"] = need->Servers;
      inv.Out() << j.dump() << "\n" << std::flush;
      return ExitError("", 2);
    }
    return e;
  }
  if (json) {
    base::Json j = base::Json::object();
    j["member"] = added->Member;
    j["device"] = added->Device;
    j["code"] = added->Code;
    inv.Out() << j.dump() << "\n" << std::flush;
    return {};
  }
  // The dependencies used above exist only inside the callback, so a fresh set is filled with just
  // the output and the QR encoder for rendering.
  FleetAdminDeps shown;
  shown.Out = &inv.Out();
  shown.QR = srvshare::QREncode;
  if (auto re = RenderFleetCode(shown, added->Member, added->Code, format, invert)) return re;
  inv.Out() << "This code adds one device only. Do not show it while sharing your screen.\n";
  return {};
}

// The second argument is passed on unchanged, so the word "shared" goes to the Guardian just like
// a device id.
base::Error fleetDeviceRmAction(Invocation& inv) {
  if (inv.Args().size() != 2) return base::New("usage: qv fleet device rm <person> <device id|shared>");
  return WithFleetSSH(
      [&](FleetAdminDeps& d) { return RunFleetDeviceRm(inv.Ctx(), d, inv.Arg(0), inv.Arg(1)); }, &inv.Out());
}

base::Error fleetDeviceRenameAction(Invocation& inv) {
  if (inv.Args().size() != 3)
    return base::New("usage: qv fleet device rename <person> <device id> <new name>");
  // Renaming involves only the Guardian, so no ssh session is set up, and one limit of 60 s covers
  // the single request.
  auto [ctx, cancel] = base::WithTimeout(inv.Ctx(), std::chrono::seconds(60));
  auto client = newFleetClient();
  FleetRequest q = request("device_rename", inv.Arg(0));
  q.Device = inv.Arg(1);
  q.DeviceName = inv.Arg(2);
  auto r = deviceCallSaid(ctx, *client, q);
  cancel({});
  if (!r.ok()) return r.error();
  inv.Out() << "✓ renamed\n";
  return {};
}

}  // namespace qv::cli
