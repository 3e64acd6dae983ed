// fleet server add|repair and fleet member add|rm: the Guardian's answers, then every fleet
// server over ssh, one line each, and the record of what is in place sent back after each.
#include <chrono>
#include <ostream>

#include "base/format.h"
#include "base/strings.h"
#include "cli/cli/commands_internal.h"
#include "cli/cli/fleet_provision.h"
#include "guardian/guardianapi/client.h"

namespace qv::cli {

using guardianapi::FleetCredential;
using guardianapi::FleetRequest;
using guardianapi::FleetResponse;
using guardianapi::FleetServer;

namespace {

// Member names compare without letter case (ASCII folding covers the names qv accepts
// in practice; other letters compare as they are).
std::string folded(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

// Names are trimmed and folded on both sides, so " Ann" finds "ann". The pointer refers into
// r.Members and is valid only while that response lives unchanged; nullptr means no such member.
const guardianapi::FleetMember* memberIn(const FleetResponse& r, const std::string& name) {
  for (const auto& m : r.Members)
    if (folded(m.Name) == folded(name)) return &m;
  return nullptr;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

FleetRequest request(const std::string& action) {
  FleetRequest q;
  q.Action = action;
  return q;
}

// Each request of a batch stays well inside the Guardian's 1 MiB body.
constexpr size_t kReadyBatchBytes = 256 << 10;

// The one-by-one record of a credential, for a Guardian that predates batches.
base::Error readyOne(const base::Context& ctx, FleetClient& client, const FleetCredential& c,
                     const std::string& serverID) {
  // An empty Device marks the member's own credential; otherwise the record is for one device slot
  // and uses the other action.
  FleetRequest ready = request(c.Device.empty() ? "member_ready" : "slot_ready");
  ready.Name = c.Member;
  ready.Device = c.Device;
  ready.ServerID = serverID;
  auto a = FleetCall(ctx, client, ready);
  return a.ok() ? base::Error() : a.error();
}

// Every credential recorded as on the server, in batches (one write of the Guardian's admin
// file each); the failed ones named on out. Gives how many failed.
int64_t recordReady(const base::Context& ctx, FleetClient& client, const std::vector<FleetCredential>& creds,
                    const FleetServer& server, std::ostream& out) {
  int64_t failed = 0;
  // Printing and counting happen together, so the returned number always equals the number of
  // failure lines shown.
  auto say = [&](const std::string& member, const base::Error& e) {
    out << base::Sprintf("✗ %s on %s: %v\n", member, server.Name, e);
    ++failed;
  };
  std::vector<FleetRequest> batches;
  size_t bytes = 0;
  for (const auto& c : creds) {
    // The size is an estimate: both names plus 32 bytes for the JSON around them. With a 10-byte
    // member and a 12-byte device an entry counts as 54 bytes, so 4854 fit in the 262144 of one
    // batch. An entry larger than the limit still gets a batch of its own, and an empty creds
    // makes no batch and no request.
    size_t size = c.Member.size() + c.Device.size() + 32;
    if (batches.empty() || bytes + size > kReadyBatchBytes) {
      batches.push_back(request("creds_ready"));
      batches.back().ServerID = server.ID;
      bytes = 0;
    }
    batches.back().Ready.push_back({c.Member, c.Device, ""});
    bytes += size;
  }
  size_t done = 0;
  for (const auto& q : batches) {
    // The 30 seconds apply to each batch separately, not to the whole list; cancel releases the
    // timer as soon as the call is back.
    auto [cctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(30));
    auto r = client.Fleet(cctx, q);
    cancel({});
    if (!r.ok()) {
      // The error is examined before FleetRequestError rewords it, because the fallback depends on
      // the code inside the HTTPError.
      const auto* h = base::As<guardianapi::HTTPError>(r.error());
      if (h && h->Code == "fleet_unknown_action") {
        // A Guardian that does not know the batch action gets the rest one by one, starting at the
        // first credential not yet covered by an earlier batch. This finishes the whole list, so
        // the function returns here instead of trying further batches.
        for (size_t i = done; i < creds.size(); ++i)
          if (auto e = readyOne(ctx, client, creds[i], server.ID)) say(creds[i].Member, e);
        return failed;
      }
      // When the request itself fails, none of its entries can be taken as recorded, so each is
      // reported with the same error. Later batches are still tried.
      base::Error e = FleetRequestError(r.error());
      for (const auto& item : q.Ready) say(item.Member, e);
    } else {
      // A successful reply can still refuse single entries. Their codes are wrapped in an
      // HTTPError so that they get the same wording as a refused request.
      for (const auto& item : r->NotReady) {
        guardianapi::FailureBody body;
        body.Code = item.Code;
        say(item.Member, FleetRequestError(base::MakeError<guardianapi::HTTPError>(item.Code, 409, body)));
      }
    }
    // Failed batches count too: done is an index into creds, and it stays in step because the
    // batches were filled in the order of creds.
    done += q.Ready.size();
  }
  return failed;
}

}  // namespace

// The steps are: register the server with the Guardian, put the credentials from its reply on the
// server, then record them as ready. Recording comes last so that a credential is never noted as
// in place before the server has taken it. A failure leaves the registration standing, and the
// messages ask for the same command again to continue; RunFleetServerRepair uses this function in
// just that way.
base::Error RunFleetServerAdd(const base::Context& ctx, FleetAdminDeps& d, const std::string& name,
                              const std::string& target) {
  std::ostream& out = *d.Out;
  FleetRequest q = request("server_add");
  q.Name = name;
  q.SSH = target;
  auto r = FleetCall(ctx, *d.Client, q);
  if (!r.ok()) return r.error();
  // A record built from the arguments is the fallback; if the reply lists the server under the
  // same ID, that entry replaces it, name and login included.
  FleetServer rec{r->ServerID, name, target, false, ""};
  for (const auto& s : r->Servers)
    if (s.ID == r->ServerID) rec = s;
  out << base::Sprintf("✓ %s is part of the fleet\n", rec.Name) << std::flush;
  auto remote = d.Connect(rec);
  if (!remote.ok())
    return base::Errorf("%v\nno member was put on it yet; run the same command again once it is fixed",
                        remote.error());
  // The true asks for the credentials to be put on; RunFleetMemberRm makes the same call with
  // false to take them off. On an error nothing is recorded for the whole set.
  if (auto e = remote->Members(true, r->Creds))
    return base::Errorf(
        "%s: %v\nno credential was recorded for it; run the same command again once it is fixed", rec.Name,
        e);
  int64_t failed = recordReady(ctx, *d.Client, r->Creds, rec, out);
  // With no credentials to place, neither this line nor an error appears, and the command still
  // succeeds.
  if (failed == 0 && !r->Creds.empty())
    out << base::Sprintf("✓ %s now accepts everyone's devices\n", rec.Name);
  FleetIssueAndSay(ctx, *d.Client, out);
  if (failed > 0)
    return base::Errorf("%d member(s) are not on %s yet; run the same command again", failed, rec.Name);
  return {};
}

// Repair is adding each known server again. One failing server does not stop the others: its error
// is printed at once and also kept in notes, which make up the final error.
base::Error RunFleetServerRepair(const base::Context& ctx, FleetAdminDeps& d) {
  auto r = FleetCall(ctx, *d.Client, request("status"));
  if (!r.ok()) return r.error();
  if (!r->Initialized || r->Servers.empty()) return base::New("this machine has no fleet servers to repair");
  std::vector<std::string> notes;
  for (const auto& s : r->Servers) {
    // Without a login there is nothing to connect to, so the server is noted as not repaired, with
    // the command that supplies the login, and the loop moves on.
    if (base::TrimSpace(s.SSH).empty()) {
      notes.push_back(s.Name + ": qv does not know how to log in to it (qv fleet server add " + s.Name +
                      " --ssh <user@host>)");
      continue;
    }
    if (auto e = RunFleetServerAdd(ctx, d, s.Name, s.SSH)) {
      *d.Out << base::Sprintf("✗ %s: %v\n", s.Name, e);
      notes.push_back(s.Name + ": " + e.Message());
    }
  }
  if (notes.empty()) {
    *d.Out << "✓ every fleet server has everyone's credentials and its store on\n";
    return {};
  }
  return base::Errorf("not repaired: %s", base::Join(notes, "; "));
}

// Returns a copy of the first credential whose member name matches after folding, so the result
// does not depend on the response staying alive. A reply without one is an error, since the
// callers cannot change any server without it.
base::Result<FleetCredential> FleetCredIn(const std::string& name, const FleetResponse& r) {
  for (const auto& c : r.Creds)
    if (folded(c.Member) == folded(name)) return c;
  return base::Errorf("the qv Guardian did not hand over %s's credential; update qv first: %sqv update", name,
                      "");
}

// Prints the code as text for "link" and as a QR code for other values; RunFleetMemberAdd has
// already refused unknown formats. The text form goes out with a warning because the code carries
// the member's key and credential.
base::Error RenderFleetCode(FleetAdminDeps& d, const std::string& name, const std::string& code,
                            const std::string& format, bool invert) {
  std::ostream& out = *d.Out;
  if (format == "link") {
    out << code << "\n"
        << base::Sprintf(
               "⚠ The above is %s's enrollment code: it carries their key and credential in clear text, and "
               "it "
               "is now in your scrollback; think about everywhere it passes through before sending it, or "
               "leave "
               "off --format link to get a QR code instead\n",
               name);
    return {};
  }
  auto qr = d.QR(code);
  if (!qr.ok())
    return base::Errorf("generating the QR code: %w (use --format link to get the code as text)", qr.error());
  out << base::Sprintf("\nScan this with qv on %s's device to join the fleet:\n", name);
  const srvshare::QRCode& q = *qr;
  out << srvshare::QRHalfBlocks(
      q.Size, [&](int x, int y) { return q.At(x, y); }, invert);
  // The hint is left out when the user already asked for inversion, as it would only repeat the
  // option in use.
  if (!invert)
    out << "If it will not scan, your terminal is probably on a dark theme — add --qr-invert and try "
           "again.\n";
  out << base::Sprintf("Every device of %s's uses this same code.\n", name);
  return {};
}

// Sends member_add twice. The first reply gives the credential and the servers; the second, after
// the servers have been handled, gives the code to show. Running the command again is the intended
// way to finish a partly failed add.
base::Error RunFleetMemberAdd(const base::Context& ctx, FleetAdminDeps& d, const std::string& name,
                              const std::string& format, bool invert) {
  std::ostream& out = *d.Out;
  // The format is checked before the first request, so a mistyped option does not leave a member
  // recorded.
  if (!format.empty() && format != "link")
    return base::New("--format only accepts link (the code as text); leave it off for a QR code");
  FleetRequest q = request("member_add");
  q.Name = name;
  auto r = FleetCall(ctx, *d.Client, q);
  if (!r.ok()) return r.error();
  auto cred = FleetCredIn(name, *r);
  if (!cred.ok()) return cred.error();
  if (r->Servers.empty())
    return base::Errorf(
        "%s is recorded, but the fleet has no servers yet: qv fleet server add <name> --ssh <user@host>, "
        "then run "
        "this again",
        name);
  guardianapi::FleetMember rec;
  rec.Name = name;
  // If the reply does not list the member, rec keeps an empty Ready list and every server is
  // tried.
  if (const auto* m = memberIn(*r, name)) rec = *m;
  int64_t failed = 0;
  for (const auto& s : r->Servers) {
    // Servers already recorded as ready are skipped without connecting. If a first run reached two
    // of three servers, a second one logs in only to the third.
    if (contains(rec.Ready, s.ID)) {
      out << base::Sprintf("✓ %s already has %s's credential\n", s.Name, name);
      continue;
    }
    // One error variable carries connecting, placing the credential and recording it; each step
    // runs only while it is still empty. A server whose credential was placed but not recorded
    // therefore counts as failed and is tried again next time.
    base::Error e;
    auto remote = d.Connect(s);
    if (!remote.ok()) e = remote.error();
    if (!e) e = remote->Member(true, cred->UUID, cred->HY2Password);
    if (!e) {
      FleetRequest ready = request("member_ready");
      ready.Name = name;
      ready.ServerID = s.ID;
      auto a = FleetCall(ctx, *d.Client, ready);
      if (!a.ok()) e = a.error();
    }
    if (e) {
      out << base::Sprintf("✗ %s: %v\n", s.Name, e);
      ++failed;
    } else {
      out << base::Sprintf("✓ %s now accepts %s\n", s.Name, name);
    }
    // Flushed after each server, since the next connection may take a while and the user should
    // see the progress.
    out.flush();
  }
  FleetIssueAndSay(ctx, *d.Client, out);
  // The same request is sent again because the first reply predates the records made in the loop.
  auto again = FleetCall(ctx, *d.Client, q);
  if (!again.ok()) return again.error();
  if (again->Code.empty())
    return base::Errorf(
        "%s's credential is not on any server yet, so there is no code to scan; fix the servers above and "
        "run the "
        "same command again",
        name);
  if (auto e = RenderFleetCode(d, name, again->Code, format, invert)) return e;
  // A partial failure is not returned as an error: once there is a code to show, it is shown, and
  // the count follows as a note. With three servers and one down, the user gets the code, "1
  // server(s) above" and a success result.
  if (failed > 0)
    out << base::Sprintf(
        "%d server(s) above do not accept %s yet; run the same command again once they are fixed (the code "
        "stays "
        "the same)\n",
        failed, name);
  return {};
}

// The first member_rm, without a server, comes before any connection and returns the credentials
// to take off; the later ones name a server and report that it is done there. Servers that cannot
// be reached do not stop the loop, and the command can be run again for them.
base::Error RunFleetMemberRm(const base::Context& ctx, FleetAdminDeps& d, const std::string& name) {
  std::ostream& out = *d.Out;
  FleetRequest q = request("member_rm");
  q.Name = name;
  auto r = FleetCall(ctx, *d.Client, q);
  if (!r.ok()) return r.error();
  auto cred = FleetCredIn(name, *r);
  if (!cred.ok()) return cred.error();
  // A member can have several credentials, such as one for each device, so all the matching ones
  // are collected and removed together in one call for each server.
  std::vector<FleetCredential> creds;
  for (const auto& c : r->Creds)
    if (folded(c.Member) == folded(name)) creds.push_back(c);
  guardianapi::FleetMember rec;
  if (const auto* m = memberIn(*r, name)) rec = *m;
  // The union, without duplicates, of the servers recorded for the member and for each device
  // slot: Ready {a, b} with a slot on {b, c} gives a, b, c. It is used only to judge failures
  // below.
  std::vector<std::string> recorded = rec.Ready;
  for (const auto& s : rec.Slots)
    for (const auto& id : s.Ready)
      if (!contains(recorded, id)) recorded.push_back(id);
  std::vector<std::string> kept;
  // All fleet servers are visited, not just the recorded ones, because a credential may have been
  // placed without the record being made.
  for (const auto& s : r->Servers) {
    base::Error e;
    auto remote = d.Connect(s);
    if (!remote.ok()) e = remote.error();
    if (!e) e = remote->Members(false, creds);
    if (!e) {
      FleetRequest gone = request("member_rm");
      gone.Name = name;
      gone.ServerID = s.ID;
      auto a = FleetCall(ctx, *d.Client, gone);
      if (!a.ok()) e = a.error();
    }
    if (!e) {
      out << base::Sprintf("✓ %s no longer accepts %s\n", s.Name, name);
    } else if (!contains(recorded, s.ID)) {
      // A failure on a server with no record is printed but not added to kept, so it does not make
      // the command fail by itself.
      out << base::Sprintf("✗ %s: %v\n  (qv never recorded %s's credential there)\n", s.Name, e, name);
    } else {
      out << base::Sprintf("✗ %s: %v\n  %s's credential is still on it; qv fleet status will remind you\n",
                           s.Name, e, name);
      kept.push_back(s.Name);
    }
    out.flush();
  }
  FleetIssueAndSay(ctx, *d.Client, out);
  // Only servers with a recorded credential and a failed removal turn the result into an error;
  // the success line is printed when there are none.
  if (!kept.empty())
    return base::Errorf(
        "%s is revoked, but their credential is still on %s; run qv fleet member rm %s again once that is "
        "reachable "
        "(qv fleet status will remind you)",
        name, base::Join(kept, ", "), name);
  out << base::Sprintf("✓ %s is revoked: every device of theirs is cut off\n", name);
  return {};
}

// ---- the actions ----

base::Error fleetServerAddAction(Invocation& inv) {
  const std::string usage = "qv fleet server add <name in qv server list> --ssh <user@host>";
  auto named = FleetNameArg(inv.Args(), usage, {"ssh"}, {});
  if (!named.ok()) return named.error();
  std::string target = named->Flags["ssh"];
  // The value found by FleetNameArg wins; one that is missing or empty falls back to what the
  // invocation parsed. A target of only spaces is refused below, before any ssh setup.
  if (target.empty()) target = inv.String("ssh");
  if (base::TrimSpace(target).empty()) return base::New("usage: " + usage);
  // The lambda borrows inv, named and target by reference, so it must be run before this function
  // returns.
  return WithFleetSSH([&](FleetAdminDeps& d) { return RunFleetServerAdd(inv.Ctx(), d, named->Name, target); },
                      &inv.Out());
}

base::Error fleetServerRepairAction(Invocation& inv) {
  return WithFleetSSH([&](FleetAdminDeps& d) { return RunFleetServerRepair(inv.Ctx(), d); }, &inv.Out());
}

base::Error fleetMemberAddAction(Invocation& inv) {
  auto named = FleetNameArg(inv.Args(), "qv fleet member add <name> [--format link] [--qr-invert]",
                            {"format"}, {"qr-invert"});
  if (!named.ok()) return named.error();
  std::string format = named->Flags["format"];
  if (format.empty()) format = inv.String("format");
  // Trimmed here because RunFleetMemberAdd compares the format exactly; " link " is accepted and
  // blanks alone mean a QR code.
  format = std::string(base::TrimSpace(format));
  auto it = named->Flags.find("qr-invert");
  // Either source can turn inversion on; a value other than "true" from FleetNameArg leaves the
  // decision to the invocation's own flag.
  bool invert = (it != named->Flags.end() && it->second == "true") || inv.Bool("qr-invert");
  return WithFleetSSH(
      [&](FleetAdminDeps& d) { return RunFleetMemberAdd(inv.Ctx(), d, named->Name, format, invert); },
      &inv.Out());
}

base::Error fleetMemberRmAction(Invocation& inv) {
  auto named = FleetNameArg(inv.Args(), "qv fleet member rm <name>", {}, {});
  if (!named.ok()) return named.error();
  return WithFleetSSH([&](FleetAdminDeps& d) { return RunFleetMemberRm(inv.Ctx(), d, named->Name); },
                      &inv.Out());
}

}  // namespace qv::cli
