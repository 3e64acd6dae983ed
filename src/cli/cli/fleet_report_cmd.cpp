/*
 * Builds a member's problem report, shows it to the person and hands it to the local Guardian.
 * RunFleetReport drives it: it checks the input, asks for the fleet status, records if asked to,
 * caps the result, previews it, asks for consent and sends. RecordAppTraffic polls the traffic
 * source and folds each sample into a RecordMerge, which keeps one row per path and app. The
 * preview and the request are both made from the same capped rows, so capping has to come before
 * either.
 */
#include "cli/cli/fleet_report_cmd.h"

#include <algorithm>
#include <ostream>
#include <sstream>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/cli/observe_cmd.h"
#include "guardian/guardianapi/client.h"

namespace qv::cli {

using base::Error;

namespace {

// A recording of 25 seconds is sampled after 10, 20 and 25 seconds.
constexpr auto kSampleEvery = std::chrono::seconds(10);
constexpr auto kSendBudget = std::chrono::seconds(180);

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so "é", two bytes long,
// counts as one.
size_t codePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Keeps the order of first sight and also drops repeats within from itself. The search is linear,
// which suits short lists.
void appendNew(std::vector<std::string>& to, const std::vector<std::string>& from) {
  for (const auto& v : from)
    if (std::find(to.begin(), to.end(), v) == to.end()) to.push_back(v);
}

// An answer that arrives can still carry no data: not being subscribed counts the same as an
// error.
bool usable(const appattr::AppTrafficResponse& r) {
  return r.Subscribed && r.Error.empty();
}

// Flattens the groups into rows, taking the path from the group. Fields are copied by name, so a
// new field in the source stays out of the report until it is added here.
std::vector<fleet::RecordRow> rowsOf(const appattr::AppTrafficResponse& r) {
  std::vector<fleet::RecordRow> out;
  for (const auto& g : r.Report.Groups)
    for (const auto& a : g.Rows) {
      fleet::RecordRow row;
      row.App = a.App;
      row.Path = g.Path;
      row.Dests = a.Dests;
      row.DestsMore = a.DestsMore;
      row.BytesUp = a.BytesUp;
      row.BytesDown = a.BytesDown;
      row.Rules = a.Rules;
      out.push_back(std::move(row));
    }
  return out;
}

// Changes ASCII letters only, whatever the locale, and leaves the bytes of other characters alone.
std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string joined(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

// An empty or unknown gap prints nothing.
void gapWarning(std::ostream& o, const std::string& gap) {
  if (gap == "core_unreachable")
    o << "    ⚠ part of the recording is missing: qv was not running or did not answer (the report is sent "
         "without it)\n";
  else if (gap == "record_interrupted")
    o << "    ⚠ part of the recording is missing: recording stopped partway (qv restarted or stopped "
         "answering); "
         "what was recorded is below\n";
}

}  // namespace

void RecordMerge::Add(const std::vector<fleet::RecordRow>& rows) {
  for (const auto& in : rows) {
    auto key = std::make_pair(in.Path, in.App);
    auto it = rows_.find(key);
    if (it == rows_.end()) {
      fleet::RecordRow fresh = in;
      // Emptied so that the first row's lists also pass through appendNew below and lose their
      // repeats.
      fresh.Dests.clear();
      fresh.Rules.clear();
      it = rows_.emplace(key, std::move(fresh)).first;
      // Done only when the row is created, so order_ and rows_ hold the same keys; Rows() relies
      // on that when it calls at().
      order_.push_back(key);
    }
    fleet::RecordRow& m = it->second;
    appendNew(m.Dests, in.Dests);
    appendNew(m.Rules, in.Rules);
    // The largest value and not the sum, because samples are running totals: 100 bytes and then
    // 250 means 250, not 350.
    m.DestsMore = std::max(m.DestsMore, in.DestsMore);
    m.BytesUp = std::max(m.BytesUp, in.BytesUp);
    m.BytesDown = std::max(m.BytesDown, in.BytesDown);
  }
}

std::vector<fleet::RecordRow> RecordMerge::Rows() const {
  std::vector<fleet::RecordRow> out;
  for (const auto& k : order_) out.push_back(rows_.at(k));
  std::stable_sort(out.begin(), out.end(), [](const fleet::RecordRow& a, const fleet::RecordRow& b) {
    return a.BytesUp + a.BytesDown > b.BytesUp + b.BytesDown;
  });
  return out;
}

Recording RecordAppTraffic(const AppTrafficFetch& fetch, const ReportSleep& sleep, int64_t seconds) {
  Recording rec;
  if (seconds < 1) return rec;
  // Only tests whether recording can start; its rows are not merged. No answer at all gives
  // "core_unreachable", an unusable one "record_interrupted", both with zero seconds.
  auto first = fetch();
  if (!first.ok()) {
    rec.Gap = "core_unreachable";
    return rec;
  }
  if (!usable(*first)) {
    rec.Gap = "record_interrupted";
    return rec;
  }
  RecordMerge merge;
  const base::Duration total = std::chrono::seconds(seconds);
  base::Duration recorded{0};
  while (recorded < total) {
    base::Duration step = std::min<base::Duration>(total - recorded, kSampleEvery);
    bool slept = sleep(step);
    // Adds the planned step, not measured time, so slow fetches do not count and a wait that was
    // cut short counts in full.
    recorded += step;
    // When the wait was cut short nothing is fetched; the error made here only leads into the
    // branch below and its text is not shown.
    auto sample = slept ? fetch() : base::Result<appattr::AppTrafficResponse>(base::New("the command ended"));
    if (!sample.ok() || !usable(*sample)) {
      // Keeps what earlier samples gave. If the second sample of a 25-second recording fails, the
      // rows of the first are returned with 20 seconds.
      rec.Rows = merge.Rows();
      rec.Gap = "record_interrupted";
      rec.Seconds = std::chrono::duration_cast<std::chrono::seconds>(recorded).count();
      return rec;
    }
    merge.Add(rowsOf(*sample));
  }
  rec.Rows = merge.Rows();
  rec.Seconds = seconds;
  return rec;
}

std::string RenderReportPreview(const std::string& note, const std::string& site,
                                const std::vector<fleet::RecordRow>& rows, int64_t recordSeconds,
                                const std::string& gap, int64_t truncated) {
  std::ostringstream o;
  o << "This is what will be sent to your admin:\n";
  if (note.empty()) {
    o << "  Note: (none)\n";
  } else {
    o << "  Note:\n";
    // Split by line so that every line of the note is indented and cannot pass for one of the
    // preview's own headings.
    std::istringstream lines(note);
    for (std::string line; std::getline(lines, line);) o << "    " << line << "\n";
  }
  if (!site.empty())
    o << "  Site: " << site << "\n"
      << "    qv adds how it routes this site: the domain and IP it decided on, which of your rules matched "
         "(if "
         "any),\n"
      << "    and whether it goes through the tunnel, direct, or is blocked, with that rule's success "
         "counts.\n";
  if (recordSeconds > 0 || !rows.empty()) {
    o << "  Recording: " << recordSeconds << " seconds of which apps connected where\n";
    gapWarning(o, gap);
    if (rows.empty()) o << "    (no connections recorded)\n";
    for (const auto& r : rows) {
      o << "    " << (r.App.empty() ? "unknown app" : r.App) << "  " << upper(r.Path) << "  ↑ "
        << ObserveBytes(r.BytesUp) << " ↓ " << ObserveBytes(r.BytesDown);
      if (!r.Rules.empty()) o << "  rules " << joined(r.Rules, ",");
      o << "\n";
      for (const auto& d : r.Dests) o << "      " << d << "\n";
      if (r.DestsMore > 0) o << "      (and " << r.DestsMore << " more not listed)\n";
    }
    if (truncated > 0)
      o << "    (" << truncated
        << " more apps were recorded but left out to keep the report small; your admin is told how many)\n";
  } else {
    o << "  Recording: none\n";
    // Reached with a gap when the first probe failed: no seconds and no rows, but the person did
    // ask for a recording and is told why there is none.
    gapWarning(o, gap);
  }
  o << "  qv also adds its own check of this machine (qv doctor), with addresses and links removed.\n"
    << "  Nothing else is sent: no server links or passwords, and not where programs are installed.\n";
  return o.str();
}

Error FleetReportSendError(const Error& err) {
  // Null for an error that is not an HTTPError, such as a lost connection; those go to the general
  // wording at the end.
  const auto* h = base::As<guardianapi::HTTPError>(err);
  if (h && h->Code == "fleet_member_revoked")
    return base::New(
        "Your admin removed you; this Mac no longer follows their servers. The report was not sent.");
  if (h && (h->Code == "fleet_unknown_action" || h->Code == "fleet_action_unavailable"))
    return base::New("this device's qv is too old to send reports to your admin; update it first: qv update");
  return FleetRequestError(err);
}

Error RunFleetReport(const base::Context& ctx, FleetClient& c, const AppTrafficFetch& fetch,
                     const ReportSleep& sleep, const ReportConfirm& confirm, std::ostream& out,
                     const std::string& site, const std::string& note, int64_t recordSeconds, bool yes) {
  if (recordSeconds < 0 || recordSeconds > kMaxReportRecordSeconds)
    return base::Errorf("--record is at most %d seconds", kMaxReportRecordSeconds);
  std::string n(base::TrimSpace(note)), s(base::TrimSpace(site));
  // Measured in characters after trimming, so blanks at the ends do not use up the limit.
  if (codePoints(n) > fleet::kMaxNoteChars)
    return base::Errorf("the note is %d characters; at most %d", static_cast<int64_t>(codePoints(n)),
                        static_cast<int64_t>(fleet::kMaxNoteChars));
  guardianapi::FleetRequest status;
  status.Action = "status";
  auto st = FleetCall(ctx, c, status);
  if (!st.ok()) return st.error();
  // The administrator's name came in the enrollment code someone pasted.
  std::string admin = FleetTerminalText(st->MemberOf, false);
  if (st->MemberOf.empty())
    return base::New("this machine is not in a fleet, so there is no admin to send a report to");
  if (st->MemberRevoked)
    return base::New(
        "Your admin removed you; this Mac no longer follows their servers. There is no admin to send a "
        "report "
        "to; qv fleet leave clears this.");
  Recording rec;
  if (recordSeconds > 0) {
    // Flushed before the wait, or the prompt to use the app might appear only after the recording
    // is over.
    out << "Recording which apps connect where for " << recordSeconds
        << " seconds; use the app that has the problem now…\n"
        << std::flush;
    rec = RecordAppTraffic(fetch, sleep, recordSeconds);
  }
  fleet::Diagnostic capped;
  capped.Note = n;
  // rec.Rows is used up here; only rec.Seconds and rec.Gap are read from now on.
  capped.Record = std::move(rec.Rows);
  fleet::CapDiagnostic(capped);
  out << RenderReportPreview(n, s, capped.Record, rec.Seconds, rec.Gap, capped.Truncated) << std::flush;
  if (!yes) {
    auto ok = confirm("Send this to " + admin + "?");
    // An error means the question could not be answered, so the hint names --yes; a plain no ends
    // with "not sent" below.
    if (!ok.ok()) return base::Errorf("%w; to send without being asked: qv fleet report … --yes", ok.error());
    if (!*ok) return base::New("not sent");
  }
  guardianapi::FleetRequest send;
  send.Action = "report_send";
  guardianapi::FleetReportDraft d;
  d.Note = n;
  d.Site = s;
  // With no rows RecordJSON stays unset, but the seconds and the gap are still sent, so the admin
  // can tell a failed recording from none.
  if (!capped.Record.empty()) {
    auto j = fleet::ToJSON(capped);
    if (!j.ok()) return j.error();
    // Only the "record" part is taken, since the note travels in its own field.
    d.RecordJSON = base::DumpHTMLSafe((*j)["record"]);
  }
  d.RecordSeconds = rec.Seconds;
  d.RecordGap = rec.Gap;
  d.Truncated = capped.Truncated;
  send.Report = d;
  // Calls the client directly with its own limit on top of the command's context, and cancel ends
  // that limit once the answer is in.
  auto [sctx, cancel] = base::WithTimeout(ctx, kSendBudget);
  auto r = c.Fleet(sctx, send);
  cancel({});
  if (!r.ok()) return FleetReportSendError(r.error());
  // A queued report is a success too, and a Delivered value other than these two reads as plainly
  // sent.
  if (r->Delivered == "other")
    out << "✓ sent to " << admin
        << " (through another of their servers: the one you use is not reachable right now)\n";
  else if (r->Delivered == "queued")
    out << "Saved on this machine: qv sends it to " << admin
        << " once protection is on and the server is reachable again.\n";
  else
    out << "✓ sent to " << admin << "\n";
  return {};
}

}  // namespace qv::cli
