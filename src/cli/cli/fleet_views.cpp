/*
 * Turns what the Guardian answers about a fleet into terminal text: the fleet's status, its
 * members and devices, the reports members send, and the short summary in qv status. The commands
 * build a request, send it through a client with a time limit, map refusals to sentences, and
 * write lines that often end in the next command to run. Text from members, devices and reports
 * goes through one flattening helper before it is printed, so a new field from there needs it too.
 * Parsing of embedded JSON is lenient: text that does not decode yields an empty result, which the
 * renderers leave out.
 */
#include "cli/cli/fleet_views.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <ostream>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "cli/cli/guardian_requests.h"
#include "cli/cli/observe_cmd.h"
#include "diag/doctor/doctor.h"
#include "guardian/guardianapi/client.h"

namespace qv::cli {

using base::Error;
using base::Sprintf;
using guardianapi::FleetRequest;
using guardianapi::FleetResponse;

namespace {

constexpr const char* kNoFleet =
    "This machine has no fleet: qv fleet init --admin <your name>, or qv fleet restore <file>\n";
constexpr const char* kCoreTooOld =
    "This Mac's qv needs restarting or updating (qv update) before it can reach these servers";
// Bounds for reading a list version as Unix seconds. A value in this window is shown as a time;
// one outside it is a plain counter.
constexpr int64_t kTimeFrom = 1'600'000'000;
constexpr int64_t kTimeUntil = 4'102'444'800;

// Remote text on one line.
std::string flat(const std::string& s) {
  return FleetTerminalText(s, false);
}

std::string localMinute(int64_t unixSeconds) {
  time_t tt = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  // Gives the time in the zone of the machine that prints it, not of the device that sent it. The
  // _r form fills the caller's struct instead of a shared one.
  localtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

int64_t unix(base::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string joined(const std::vector<std::string>& v) {
  return base::Join(v, ", ");
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The first n characters of s, and whether it was longer.
std::pair<std::string, bool> firstChars(const std::string& s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    i += base::DecodeRune(s, i).second;
    ++count;
  }
  return {s.substr(0, i), i < s.size()};
}

// Decides whether a destination from a report may appear in a command the admin will copy into a
// shell. Only letters, digits and _ . : - pass, which shuts out spaces, quotes and shell
// operators, and the stricter first character keeps it from looking like an option. So
// a.example:443 passes, while a bracketed IPv6 address does not.
bool offerable(const std::string& d) {
  if (d.empty()) return false;
  auto word = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!word(d[0]) && d[0] != '_') return false;
  for (char c : d)
    if (!word(c) && c != '_' && c != '.' && c != ':' && c != '-') return false;
  return true;
}

// The explain answer's tcp object, when the text decodes.
std::optional<base::Json> explainTCP(const std::string& explain) {
  if (explain.empty()) return std::nullopt;
  auto j = base::ParseJson(explain);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  auto it = j->find("tcp");
  if (it == j->end() || !it->is_object()) return std::nullopt;
  return *it;
}

// A missing key and a value that is not a string both read as empty. Reports come from other
// machines, and a direct get would throw on an unexpected type.
std::string field(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A code without a sentence gives an empty string, and the renderer then prints no warning line.
std::string gapWarning(const std::string& gap) {
  if (gap == "core_unreachable")
    return "part of the recording is missing: qv was not running or did not answer (the report is sent "
           "without it)";
  if (gap == "record_interrupted")
    return "part of the recording is missing: recording stopped partway (qv restarted or stopped answering); "
           "what "
           "was recorded is below";
  return "";
}

}  // namespace

// An unknown code comes back as itself with a hint about the logs, so a newer device can report a
// problem this qv has no words for. That text may be remote, so callers flatten the result. Most
// sentences carry no final stop because callers continue the line; WriteClientFleet strips one if
// present.
std::string FleetProblemSentence(const std::string& code) {
  static const std::map<std::string, std::string> m = {
      {"arm_failed",
       "switching to the admin's new server did not start; this device stayed on the server it was using"},
      {"rolled_back",
       "the admin's new server did not come up on this device, so it went back to the server it was using"},
      {"commit_failed",
       "this device switched to the admin's new server but could not confirm it, so qv may switch it back on "
       "its "
       "own"},
      {"rollback_failed",
       "the admin's new server did not come up on this device, and going back failed too; it may be offline "
       "until "
       "qv reconnects"},
      {"fleet_apply_failed", "qv could not apply the admin's latest update. It will retry"},
      {"fleet_not_a_member", "this machine is no longer a member"},
      {"fleet_manifest_stale",
       "the last update was skipped on this device (it was not newer than what is applied, or switching to "
       "its "
       "server did not work); the admin's next change will be tried"},
      {"fleet_core_unreachable",
       "qv could not reach its core to apply the admin's last update; it retries on its own"},
      {"fleet_manifest_unusable",
       "the admin's last list carries a server qv cannot use and was ignored (both of you may need qv "
       "update)"},
      {"settings_restart_failed",
       "a setting from the admin could not be applied (qv could not restart); see qv logs"},
      {"fleet_manifest_untrusted",
       "the admin's last list was not trusted (it did not verify) and was ignored; ask the admin to send it "
       "again"},
      {"servers_hot_switch_failed",
       "switching to the admin's new server did not work, and qv could not tell which server this device is "
       "on now"},
      {"settings_restart_deferred",
       "a setting from the admin waits for qv to restart safely; it retries on its own"},
  };
  auto it = m.find(code);
  if (it != m.end()) return it->second;
  return code +
         " (details are in that device's qv logs; a report from it with qv fleet report includes them)";
}

// Three readings of one number: 0 is nothing applied, 1700000000 lies in the time window and
// prints as a local date and minute, and 7 prints as version 7.
std::string FleetAppliedText(int64_t applied) {
  if (applied == 0) return "none yet";
  if (applied >= kTimeFrom && applied < kTimeUntil) return "the update sent " + localMinute(applied);
  return Sprintf("version %d", applied);
}

// Builds the line from the fields that are filled, so a device that reported little gets a short
// line and no blank columns. The device id stands in for a missing name.
std::string FleetDeviceLine(base::Time now, const guardianapi::FleetDevice& d) {
  std::vector<std::string> parts;
  std::string name = flat(d.Name);
  parts.push_back(name.empty() ? flat(d.Device) : name);
  if (std::string p = flat(d.Platform); !p.empty()) parts.push_back(p);
  if (std::string v = flat(d.Version); !v.empty())
    parts.push_back("qv " + v + (d.Outdated ? " (old qv)" : ""));
  if (d.State == "up_to_date")
    parts.push_back("up to date");
  else if (d.State == "behind")
    parts.push_back("behind (has not applied the current list yet)");
  else if (d.State.empty())
    parts.push_back("unknown");
  else
    parts.push_back(flat(d.State));
  if (std::string s = flat(d.Server); !s.empty()) parts.push_back("on " + s);
  if (d.LastSeen != 0) {
    // HumanAge returns an empty string when the age is too small to name, and each caller supplies
    // its own wording for that. A LastSeen of 0 means no time is known, so the part is skipped;
    // otherwise it would print as an age counted from 1970.
    std::string age = HumanAge(unix(now) - d.LastSeen);
    parts.push_back("seen " + (age.empty() ? std::string("just now") : age));
  }
  if (!d.LastCode.empty()) parts.push_back("last problem: " + flat(FleetProblemSentence(d.LastCode)));
  return base::Join(parts, "  ");
}

std::string FleetPendingReasonText(const std::string& name, const std::string& ssh, const std::string& code) {
  // The reason and the remedy come from the doctor code, so both places give the same advice.
  // Without a reason nothing is printed, even if there is a remedy.
  auto [what, todo] = doctor::FleetPendingReason(name, ssh, code);
  std::string a = what.String(), b = todo.String();
  if (a.empty()) return "";
  return b.empty() ? a : a + ": " + b;
}

void PrintFleetMemberStatus(std::ostream& out, const FleetResponse& r) {
  // Both names came from the admin's code: one line each, nothing that steers the terminal.
  std::string of = flat(r.MemberOf.empty() ? r.Admin : r.MemberOf);
  out << "Member of " << of << "'s qv as " << flat(r.Member) << "\n";
  if (r.MemberRevoked)
    out << "Your admin removed you; this Mac no longer follows their servers. To stop being listed as a "
           "member "
           "here: qv fleet leave\n";
  out << "Last update applied: " << FleetAppliedText(r.Applied) << "\n";
  if (!r.LastCode.empty()) out << "Last problem: " << flat(FleetProblemSentence(r.LastCode)) << "\n";
  // The order of the three cases matters: a list that could not be read may also leave
  // OtherServers empty, and must not be reported as having no other server.
  if (r.CurrentRemoved) {
    out << "The admin removed the server you are using; qv keeps it running so you are not cut off.\n";
    if (r.ServersUnreadable)
      out << "qv could not read this device's server list; check it with qv server list, then qv server use "
             "<name>\n";
    else if (!r.OtherServers.empty())
      out << "Servers you can switch to: " << flat(joined(r.OtherServers)) << " (qv server use <name>)\n";
    else
      out << "No other server is configured yet; ask the admin for a new enrollment code.\n";
  }
}

// Prints one member whose credentials are kept per device. Spare slots are only counted; issued
// ones are also checked against every server; removed ones matter only while some server still
// accepts them.
void PrintFleetDeviceMemberStatus(std::ostream& out, const std::vector<guardianapi::FleetServer>& servers,
                                  const std::string& member,
                                  const std::vector<guardianapi::FleetSlot>& slots) {
  int spare = 0, issued = 0;
  std::vector<std::string> blocked;
  for (const auto& s : slots) {
    if (s.State == "spare") ++spare;
    if (s.State != "issued") continue;
    ++issued;
    // Ready holds server ids while blocked collects names. The second test names a server once
    // even if several devices of the member are missing on it.
    for (const auto& srv : servers)
      if (!contains(s.Ready, srv.ID) && !contains(blocked, srv.Name)) blocked.push_back(srv.Name);
  }
  out << Sprintf("  %s  %d devices, %d spare\n", member, issued, spare);
  for (const auto& name : blocked) {
    // The placeholder stays in the printed command when the server has no ssh target on record, so
    // the admin sees what to fill in.
    std::string ssh = "<user@host>";
    for (const auto& srv : servers)
      if (srv.Name == name) ssh = srv.SSH.empty() ? "<user@host>" : srv.SSH;
    out << Sprintf("    a device of theirs cannot use %s yet: qv fleet server add %s --ssh %s\n", name, name,
                   ssh);
  }
  for (const auto& s : slots) {
    // A removed slot with an empty Ready list is finished. Otherwise the line repeats the removal
    // command, which is how the admin tries again on the servers named.
    if (s.State != "removed" || s.Ready.empty()) continue;
    std::vector<std::string> on;
    for (const auto& srv : servers)
      if (contains(s.Ready, srv.ID)) on.push_back(srv.Name);
    out << Sprintf("    removed device %s is still accepted by %s: qv fleet device rm %s %s\n", s.Device,
                   joined(on), member, s.Device);
  }
}

// Prints the view that fits the machine: the member's view if it only follows a fleet, a hint if
// it has none, or the full list if it runs one. An admin who is also a member gets the member part
// after the list.
Error RunFleetStatusWith(const base::Context& ctx, FleetClient& c, bool refresh, std::ostream& out) {
  FleetRequest req;
  req.Action = "status";
  req.Refresh = refresh;
  auto r = FleetCall(ctx, c, req);
  if (!r.ok()) return r.error();
  if (!r->Initialized) {
    if (!r->Member.empty())
      PrintFleetMemberStatus(out, *r);
    else
      out << kNoFleet;
    return {};
  }
  out << Sprintf("Fleet %s (admin: %s), list version %d\n", r->FleetID, flat(r->Admin), r->Version);
  out << "Servers:\n";
  if (r->Servers.empty()) out << "  (none yet: qv fleet server add <name> --ssh <user@host>)\n";
  for (const auto& s : r->Servers) {
    out << Sprintf("  %s  (ssh %s)", s.Name, s.SSH);
    if (s.Pending) {
      out << "  pending: the current list has not reached it yet; qv retries every 10 minutes";
      if (std::string why = FleetPendingReasonText(s.Name, s.SSH, s.PendingCode); !why.empty())
        out << "\n    " << why;
    }
    out << "\n";
  }
  out << "Members:\n";
  if (r->Members.empty()) out << "  (none yet: qv fleet member add <name>)\n";
  // Falls back to the raw id, so a credential left on a server that is no longer listed is still
  // reported.
  auto serverName = [&](const std::string& id) {
    for (const auto& s : r->Servers)
      if (s.ID == id) return s.Name;
    return id;
  };
  for (const auto& m : r->Members) {
    std::vector<std::string> ids;
    // Collects server ids without duplicates. Credentials can sit on the member itself or on its
    // device slots, so both are gathered before deciding whether a revoked member is really gone
    // everywhere: Ready of a and b plus a slot on b gives a and b.
    auto add = [&](const std::vector<std::string>& ready) {
      for (const auto& id : ready)
        if (!contains(ids, id)) ids.push_back(id);
    };
    add(m.Ready);
    for (const auto& s : m.Slots) add(s.Ready);
    // Checked first, so a revoked member's slots do not appear as active devices. The warning
    // remains until no server holds a credential of theirs.
    if (m.Revoked) {
      std::vector<std::string> names;
      for (const auto& id : ids) names.push_back(serverName(id));
      if (!names.empty())
        out << Sprintf("  %s  revoked, but the credential is still on %s: qv fleet member rm %s\n", m.Name,
                       joined(names), m.Name);
      else
        out << Sprintf("  %s  revoked\n", m.Name);
    } else if (!m.Slots.empty()) {
      PrintFleetDeviceMemberStatus(out, r->Servers, m.Name, m.Slots);
    } else {
      // Reached by members without device slots, whose single credential is tracked in Ready. With
      // a ready out of a, b and c the line reads "on 1 of 3 servers" and names b and c in the
      // command to run.
      out << Sprintf("  %s  on %d of %d servers", m.Name, static_cast<int64_t>(m.Ready.size()),
                     static_cast<int64_t>(r->Servers.size()));
      std::vector<std::string> missing;
      for (const auto& s : r->Servers)
        if (!contains(m.Ready, s.ID)) missing.push_back(s.Name);
      if (m.Ready.size() < r->Servers.size())
        out << Sprintf(" (not on %s: qv fleet member add %s)", joined(missing), m.Name);
      out << "\n";
    }
  }
  if (!r->Member.empty()) {
    out << "\n";
    PrintFleetMemberStatus(out, *r);
  }
  return {};
}

// Shows the members' devices as last collected; refresh asks for a new collection. The limit of
// 180 seconds leaves room for servers that answer slowly.
Error RunFleetMembers(const base::Context& ctx, FleetClient& c, bool refresh, base::Time now,
                      std::ostream& out) {
  FleetRequest req;
  req.Action = "members";
  req.Refresh = refresh;
  auto [cctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(180));
  auto r = c.Fleet(cctx, req);
  // Called on success and failure alike, before the result is looked at, so the timeout context
  // does not outlive the request.
  cancel({});
  if (!r.ok()) {
    // The collector answers a machine without a fleet with its refusal code.
    const auto* h = base::As<guardianapi::HTTPError>(r.error());
    if (h && h->Code == "fleet_not_initialized") {
      out << kNoFleet;
      return {};
    }
    return FleetRequestError(r.error());
  }
  // An answer that succeeds but says there is no fleet leads to the same hint as the refusal
  // above.
  if (!r->Initialized) {
    out << kNoFleet;
    return {};
  }
  // A time of 0 means no collection has run. The three headings keep that apart from one that ran
  // just now, for which HumanAge has no words.
  if (r->CollectedAt == 0) {
    out << "Not checked yet: qv reads the members' status only while protection is on (qv up).\n";
  } else if (std::string age = HumanAge(unix(now) - r->CollectedAt); !age.empty()) {
    out << "Members (checked " << age << "; qv fleet members --refresh to ask again):\n";
  } else {
    out << "Members:\n";
  }
  if (r->MemberViews.empty()) out << "  (none yet: qv fleet member add <name>)\n";
  for (const auto& v : r->MemberViews) {
    // Stands in for an absent device list, so the reference below binds to something that outlives
    // the loop without copying the list.
    static const std::vector<guardianapi::FleetDevice> none;
    const auto& devices = v.Devices ? *v.Devices : none;
    std::string name = flat(v.Name);
    // Before the first collection only the name is printed, because saying that no device has
    // reported would claim something that was not checked.
    if (v.Revoked)
      out << "  " << name << "  revoked\n";
    else if (r->CollectedAt == 0)
      out << "  " << name << "\n";
    else if (devices.empty())
      out << "  " << name << "  no device has reported yet\n";
    else if (devices.size() == 1)
      out << "  " << name << "  1 device\n";
    else
      out << Sprintf("  %s  %d devices\n", name, static_cast<int64_t>(devices.size()));
    for (const auto& d : devices) out << "    " << FleetDeviceLine(now, d) << "\n";
  }
  // The three lists have different remedies: waiting for a server, updating this machine, or
  // updating the server. That is why they are not merged.
  if (!r->UnreachableServers.empty())
    out << "qv could not reach these servers this time; their devices are shown as last seen: "
        << joined(r->UnreachableServers) << "\n";
  if (!r->CoreTooOldServers.empty()) out << kCoreTooOld << ": " << joined(r->CoreTooOldServers) << "\n";
  if (!r->StaleServers.empty())
    out << "These servers run a qv too old to show status: " << joined(r->StaleServers)
        << " (on each: qv update)\n";
  return {};
}

// ---- reports ----

namespace {

// Accepts exactly 32 lowercase hex digits. Uppercase is refused, not converted.
bool validReportID(const std::string& id) {
  if (id.size() != 32) return false;
  for (char ch : id)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  return true;
}

}  // namespace

// The shared way to the Guardian for report actions. A malformed id is refused before anything is
// sent, while listing carries no id and skips that check. Refusals that need their own wording are
// mapped here, and the rest go to FleetRequestError.
base::Result<FleetResponse> FleetReportsCall(const base::Context& ctx, FleetClient& c,
                                             const FleetRequest& req) {
  if (req.Action != "reports" && !validReportID(req.Name))
    return base::Errorf("%q is not a report id (qv fleet reports lists them)", req.Name);
  // Deleting gets 180 seconds because its answer also covers the fleet's servers; listing and
  // reading get 30.
  auto budget = req.Action == "report_delete" ? std::chrono::seconds(180) : std::chrono::seconds(30);
  auto [cctx, cancel] = base::WithTimeout(ctx, budget);
  auto r = c.Fleet(cctx, req);
  cancel({});
  if (r.ok()) return r;
  if (const auto* h = base::As<guardianapi::HTTPError>(r.error())) {
    if (h->Code == "fleet_report_unknown")
      return base::New(
          "there is no report with that id (it may have been deleted); qv fleet reports lists them");
    if (h->Code == "fleet_unknown_action" || h->Code == "fleet_action_unavailable")
      return base::New(
          "this machine's qv is too old to show reports from members; update it first: qv update");
  }
  return FleetRequestError(r.error());
}

base::Result<std::string> FleetReportIDArg(const std::vector<std::string>& args) {
  if (args.size() != 1) return base::New("give one report id (qv fleet reports lists them)");
  return std::string(base::TrimSpace(args[0]));
}

// Prints the reports in the order received and does not sort them, so the heading relies on the
// Guardian answering newest first.
Error RunFleetReports(const base::Context& ctx, FleetClient& c, base::Time now, std::ostream& out) {
  FleetRequest req;
  req.Action = "reports";
  auto r = FleetReportsCall(ctx, c, req);
  if (!r.ok()) return r.error();
  if (r->Reports.empty()) {
    out << "No reports from members yet. qv collects them while protection is on (qv up).\n";
    return {};
  }
  out << "Reports from members (newest first):\n";
  for (const auto& s : r->Reports) {
    std::vector<std::string> parts;
    // Three blanks match the width of "new", which keeps the ids of read and unread reports in one
    // column.
    parts.push_back(s.Read ? "   " : "new");
    parts.push_back(flat(s.ID));
    parts.push_back(flat(s.Member));
    if (std::string dev = flat(s.DeviceName); !dev.empty()) parts.push_back("on " + dev);
    std::string age = HumanAge(unix(now) - s.At);
    parts.push_back(age.empty() ? "just now" : age);
    if (std::string site = flat(s.Site); !site.empty()) parts.push_back("site " + site);
    if (s.HasRecord) parts.push_back("with a recording");
    out << "  " << base::Join(parts, "  ") << "\n";
    // Flattened before it is trimmed and cut, so the 80 characters are counted on the text as it
    // will be shown, and a note of several lines still takes one.
    std::string note(base::TrimSpace(flat(s.Note)));
    if (!note.empty()) {
      auto [cut, longer] = firstChars(note, 80);
      out << "       \"" << cut << (longer ? "…" : "") << "\"\n";
    }
  }
  out << "See one: qv fleet report show <id>   Delete one: qv fleet report rm <id>\n";
  return {};
}

Error RunFleetReportShow(const base::Context& ctx, FleetClient& c, const std::string& id, std::ostream& out) {
  FleetRequest req;
  req.Action = "report_get";
  req.Name = id;
  auto r = FleetReportsCall(ctx, c, req);
  if (!r.ok()) return r.error();
  // A missing report, text that is not JSON and JSON that is no report give the same message,
  // since the user can do nothing different about them.
  if (r->ReportJSON.empty()) return base::New("the qv Guardian answered without the report");
  auto j = base::ParseJson(r->ReportJSON);
  fleet::Diagnostic d;
  if (!j.ok() || fleet::FromJSON(*j, &d)) return base::New("the qv Guardian answered without the report");
  out << RenderFleetReport(d);
  return {};
}

// Once the Guardian has answered, the report counts as deleted here and the command succeeds, even
// if copies remain on servers. Those are listed by cause, and only when all three lists are empty
// does it claim the deletion is complete.
Error RunFleetReportRm(const base::Context& ctx, FleetClient& c, const std::string& id, std::ostream& out) {
  FleetRequest req;
  req.Action = "report_delete";
  req.Name = id;
  auto r = FleetReportsCall(ctx, c, req);
  if (!r.ok()) return r.error();
  if (r->UnreachableServers.empty() && r->StaleServers.empty() && r->CoreTooOldServers.empty()) {
    out << "✓ deleted (here and on every fleet server)\n";
    return {};
  }
  out << "✓ deleted here.\n";
  if (!r->UnreachableServers.empty())
    out << "Still on: " << joined(r->UnreachableServers)
        << " — qv removes it there once protection is on and they are reachable.\n";
  if (!r->StaleServers.empty())
    out << "Still on: " << joined(r->StaleServers)
        << " — that server's qv is too old to delete it; run qv update on that server (qv then removes it on "
           "its "
           "own).\n";
  if (!r->CoreTooOldServers.empty())
    out << "Still on: " << joined(r->CoreTooOldServers) << " — " << kCoreTooOld
        << " (qv then removes it on its own).\n";
  return {};
}

// For a tcp object with effective "tunnel" and rule "geo:cn" this gives "on their device it goes:
// tunnel (rule geo:cn)". Without an effective route there is no sentence, even if a rule is given.
std::string FleetExplainSentence(const std::string& explain) {
  auto tcp = explainTCP(explain);
  if (!tcp) return "";
  std::string eff = field(*tcp, "effective");
  if (eff.empty()) return "";
  std::string s = "on their device it goes: " + flat(eff);
  if (std::string rule = field(*tcp, "rule"); !rule.empty()) s += " (rule " + flat(rule) + ")";
  if (std::string by = field(*tcp, "blocked_by"); !by.empty()) s += ", blocked by " + flat(by);
  return s;
}

// Picks the checks whose status is not "ok", including those where it is missing. An empty result
// can also mean the text did not decode, so RenderFleetReport looks at the checks again before it
// says there are none. The strings are returned as received, and the caller flattens them.
std::vector<FleetDoctorProblem> FleetDoctorProblems(const std::string& doctor) {
  std::vector<FleetDoctorProblem> out;
  if (doctor.empty()) return out;
  auto j = base::ParseJson(doctor);
  if (!j.ok() || !j->is_object()) return out;
  auto checks = j->find("checks");
  if (checks == j->end() || !checks->is_array()) return out;
  for (const auto& c : *checks) {
    if (!c.is_object()) continue;
    std::string status = field(c, "status");
    if (status == "ok") continue;
    out.push_back({field(c, "name"), status, field(c, "detail")});
  }
  return out;
}

// Collects what the admin might want to route directly, the reported site first and then recorded
// destinations in report order, each once. The site counts only if the member's device sent it
// through the tunnel. Ports stay on, so host:443 and host are two entries.
std::vector<std::string> FleetReportTunnelDests(const fleet::Diagnostic& d) {
  std::vector<std::string> out;
  auto add = [&](const std::string& raw) {
    std::string s(base::TrimSpace(raw));
    if (offerable(s) && !contains(out, s)) out.push_back(s);
  };
  if (!d.Site.empty()) {
    auto tcp = explainTCP(d.Explain);
    if (tcp && field(*tcp, "effective") == "tunnel") add(d.Site);
  }
  for (const auto& row : d.Record)
    if (row.Path == "tunnel")
      for (const auto& dest : row.Dests) add(dest);
  return out;
}

// Builds the whole report as one string. Sections without data are left out, and values that came
// from the member's machine are flattened on the way in.
std::string RenderFleetReport(const fleet::Diagnostic& d) {
  std::string out = "Report " + flat(d.ID) + "\n";
  out += "  From: " + flat(d.Member);
  if (std::string dev = flat(d.DeviceName); !dev.empty()) out += " on " + dev;
  if (std::string v = flat(d.Version); !v.empty()) out += " (qv " + v + ")";
  out += "\n";
  if (d.At != 0) out += "  Sent: " + localMinute(d.At) + "\n";
  // Line breaks are kept here so the note reads as written. Splitting it and indenting each line
  // stops it from imitating the headings of the report.
  std::string note(base::TrimSpace(FleetTerminalText(d.Note, true)));
  if (!note.empty()) {
    out += "  Note:\n";
    for (const auto& line : base::Split(note, "\n")) out += "    " + line + "\n";
  }
  if (std::string site = flat(d.Site); !site.empty()) {
    out += "  Site: " + site + "\n";
    if (std::string s = FleetExplainSentence(d.Explain); !s.empty()) out += "    " + s + "\n";
  }
  // Either sign is enough: seconds without rows still deserve a heading and the remark that
  // nothing connected, and rows are shown even if the length is missing.
  if (d.RecordSeconds > 0 || !d.Record.empty()) {
    out += Sprintf("  Recording: %d seconds of which apps connected where\n", d.RecordSeconds);
    if (std::string w = gapWarning(d.RecordGap); !w.empty()) out += "    ⚠ " + w + "\n";
    if (d.Record.empty()) out += "    (no connections recorded)\n";
    for (const auto& row : d.Record) {
      std::string app = flat(row.App);
      if (app.empty()) app = "unknown app";
      out += Sprintf("    %s  %s  ↑ %s ↓ %s", app, base::ToUpper(flat(row.Path)), ObserveBytes(row.BytesUp),
                     ObserveBytes(row.BytesDown));
      if (!row.Rules.empty()) out += "  rules " + flat(base::Join(row.Rules, ","));
      out += "\n";
      for (const auto& dest : row.Dests) out += "      " + flat(dest) + "\n";
      if (row.DestsMore > 0) out += Sprintf("      (and %d more not listed)\n", row.DestsMore);
    }
  }
  if (d.Truncated > 0) out += Sprintf("  (%d rows were left out to keep the report small)\n", d.Truncated);
  if (!d.Doctor.empty()) {
    auto problems = FleetDoctorProblems(d.Doctor);
    auto j = base::ParseJson(d.Doctor);
    // Tells a check list in which all was well from one that is absent or empty. The contains test
    // must come first, because indexing a missing key on a JSON object that is not const would
    // insert it.
    bool hasChecks = j.ok() && j->is_object() && j->contains("checks") && (*j)["checks"].is_array() &&
                     !(*j)["checks"].empty();
    if (!problems.empty()) {
      out += "  Their qv doctor (problems only):\n";
      for (const auto& p : problems) {
        out += "    " + flat(p.Status) + " " + flat(p.Name);
        if (std::string detail = flat(p.Detail); !detail.empty()) out += ": " + detail;
        out += "\n";
      }
    } else if (hasChecks) {
      out += "  Their qv doctor: no problems\n";
    } else if (j.ok() && j->is_object() && field(*j, "omitted") == "too_large") {
      out += "  Their qv doctor: left out (it was too large to send)\n";
    }
  }
  auto dests = FleetReportTunnelDests(d);
  if (!dests.empty()) {
    out +=
        "\nTo let everyone in the fleet reach one of these directly (not through the tunnel), run on this "
        "machine:\n";
    // The destination goes into the command unquoted, which relies on the character check in
    // offerable.
    for (const auto& dest : dests) out += "  qv direct add " + dest + "  # make it a shared direct rule\n";
  }
  return out;
}

// ---- qv status ----

std::optional<base::Json> StatusFleetSummary(const base::Context& ctx, const std::vector<std::string>& caps) {
  if (!contains(caps, "fleet")) return std::nullopt;
  auto client = newFleetClient();
  if (!client) return std::nullopt;
  FleetRequest req;
  req.Action = "status";
  // Kept to 3 seconds because the rest of qv status waits for it.
  auto [sctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(3));
  auto r = client->Fleet(sctx, req);
  cancel({});
  if (!r.ok()) return std::nullopt;
  base::Json j = base::Json::object();
  // Membership is tested before the admin role, so a machine that is both is summarised as a
  // member. Empty values are left out of the object, and WriteClientFleet reads a missing key as
  // empty or 0.
  if (!r->MemberOf.empty()) {
    j["member_of"] = r->MemberOf;
    if (!r->Member.empty()) j["member"] = r->Member;
    if (r->Applied != 0) j["applied"] = r->Applied;
    if (!r->LastCode.empty()) j["last_code"] = r->LastCode;
    return j;
  }
  if (!r->Initialized) return std::nullopt;
  int64_t people = 0, devices = 0;
  for (const auto& m : r->Members) {
    if (m.Revoked) continue;
    ++people;
    // Adds 1 for an issued slot and 0 for a spare or removed one. Revoked members were skipped
    // above, so their slots do not count either.
    for (const auto& s : m.Slots) devices += s.State == "issued";
  }
  j["admin"] = true;
  if (people) j["people"] = people;
  if (devices) j["devices"] = devices;
  return j;
}

// Appends the summary to the status text, or nothing if there is none. The admin form is one line;
// the member form adds a second line with the last problem or with how to fetch again.
void WriteClientFleet(std::string& out, base::Time now, const std::optional<base::Json>& summary) {
  if (!summary || !summary->is_object()) return;
  const base::Json& s = *summary;
  // A missing key or a value that is not an integer counts as 0, which is also how the summary
  // expresses no people or no devices.
  auto num = [&](const char* key) -> int64_t {
    auto it = s.find(key);
    return it != s.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  };
  if (s.value("admin", false)) {
    out += Sprintf("  Fleet   your qv: %d people, %d devices (qv fleet members)\n", num("people"),
                   num("devices"));
    return;
  }
  std::string text = "member of " + flat(field(s, "member_of")) + "'s qv as " + flat(field(s, "member"));
  int64_t applied = num("applied");
  // Only a version that is a time can have an age. For a plain counter such as 7 the line ends
  // after the member's name.
  if (applied >= kTimeFrom && applied < kTimeUntil) {
    std::string age = HumanAge(unix(now) - applied);
    text += age.empty() ? " · updated just now" : " · last update " + age;
  }
  out += "  Fleet   " + text + "\n";
  if (std::string code = field(s, "last_code"); !code.empty()) {
    std::string sentence = flat(FleetProblemSentence(code));
    // The sentence continues with a semicolon and the command to run, so a closing stop is dropped
    // first.
    if (!sentence.empty() && sentence.back() == '.') sentence.pop_back();
    out += "  Fleet   " + sentence + "; to fetch again now: qv fleet status --refresh\n";
  } else {
    out += "          to fetch the latest from the admin now: qv fleet status --refresh\n";
  }
}

}  // namespace qv::cli
