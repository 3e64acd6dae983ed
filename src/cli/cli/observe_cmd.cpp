/*
 * Turns repeated readings of the Core's counters into the reports of two commands. For observe,
 * CollectObserve calls a sampler over a window and hands the samples to AssessObserveWindow, which
 * judges the change from the first sample to the last and the tunnel state of the last; a failed
 * first read goes to ObserveErrorReport instead. For apps, SampleAppTraffic fetches twice around a
 * wait and uses the second answer. Each command builds a plain value first and only then passes it
 * to a JSON or a text writer. The sampler, fetch and wait are passed in as functions, so the
 * collecting code itself opens no socket.
 */
#include "cli/cli/observe_cmd.h"

#include <algorithm>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "cli/cli/commands_internal.h"
#include "cli/cli/common.h"
#include "cli/cli/doctor_cmd.h"
#include "cli/cli/status_report.h"
#include "cli/cli/version.h"
#include "diag/sockaudit/sockaudit.h"
#include "guardian/guardianapi/client.h"
#include "platform/paths/paths.h"

namespace qv::cli {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Gives the risk words an order that raise can compare. Any other text ranks 0, so as a new level
// it raises nothing, and as a current risk it gives way to each of the three words.
int rank(const std::string& r) {
  if (r == "low") return 1;
  if (r == "medium") return 2;
  if (r == "high") return 3;
  return 0;
}

// Moves the risk up and never down, so the order of the checks does not matter to it: the "high"
// of an unhealthy tunnel stays when a later blocked count asks for "medium".
void raise(ObserveReport& r, const std::string& level) {
  if (rank(r.Risk) < rank(level)) r.Risk = level;
}

// Appends, so the order of the calls is the order in which both the JSON and the text list the
// checks.
void check(ObserveReport& r, std::string name, std::string status, std::string detail,
           std::string hint = "") {
  doctor::Check c;
  c.Name = std::move(name);
  c.Status = std::move(status);
  c.Detail = std::move(detail);
  // The hint is dropped for "ok" alone; an "info" check given a hint would keep it.
  if (c.Status != "ok") c.Hint = std::move(hint);
  r.Checks.push_back(std::move(c));
}

// The sample as the Core wrote it, without its transport digest, which no report carries out
// of the machine (the status command leaves it out too).
base::Json reportJSON(status::Report r) {
  // The parameter is a copy, so clearing the digest here leaves the caller's report as it was.
  r.TransportDigest.clear();
  auto j = base::ParseJson(status::ReportJSON(r));
  // Text that does not parse becomes an empty object, so the key it is stored under still holds an
  // object.
  return j.ok() ? *j : base::Json::object();
}

base::Json snapshotJSON(const stats::Snapshot& s) {
  auto j = base::ParseJson(stats::SnapshotJSON(s));
  return j.ok() ? *j : base::Json::object();
}

// The status read of the command line: the status client's own limits, on QV_STATUS_SOCKET
// or the default socket.
base::Result<status::Report> readStatus() {
  // The read runs on the background context, so an ended command context does not interrupt it;
  // CollectObserve looks at that context between reads.
  auto r = coreapi::FetchStatusReportContext(base::Context::Background(),
                                             platform::MapWindowsPath(StatusSocketPath()));
  // When the first read fails, this wording ends up both as the report's Error and as the detail
  // of its status_socket check. CollectObserve drops the text of later failures.
  if (!r.ok()) return base::Errorf("could not reach qv (is it running?): %w", r.error());
  return r;
}

}  // namespace

std::string NormalizeObserveScenario(const std::string& text) {
  std::string s = base::ToLower(base::TrimSpace(text));
  // The conditional binds more loosely than the two comparisons and the "or", so s is returned for
  // either word; empty text falls through to "general".
  return s == "video" || s == "realtime" ? s : "general";
}

// Compares the scenario exactly, so it has to be normalized first, as both report builders do; a
// raw " Video " would get the general steps.
std::vector<std::string> ObserveTestSteps(const std::string& scenario, base::Duration window) {
  int64_t n = std::chrono::duration_cast<std::chrono::seconds>(window).count();
  // The text speaks of whole seconds, and a count of zero or less reads as 30, the same default as
  // in ObserveTiming.
  if (n <= 0) n = 30;
  if (scenario == "video")
    return {
        "Start qv observe before reproducing the video issue.",
        base::Sprintf(
            "Within the next %d seconds, open the affected app and try to play the problematic video.", n),
        "Keep the app on the failing screen until observe finishes.",
        "Review activity, udp_blocks, blocked, and split_shape checks."};
  if (scenario == "realtime")
    return {
        "Start qv observe before joining or testing the call.",
        base::Sprintf(
            "Within the next %d seconds, speak or send realtime media so UDP/QUIC paths are exercised.", n),
        "Keep the call active until observe finishes.", "Review udp_blocks, blocked, and traffic deltas."};
  return {"Start qv observe, then reproduce the problem during the observation window.",
          "Keep the affected app active until observe finishes.",
          "Review activity, blocked, udp_blocks, and split_shape checks."};
}

stats::Snapshot SnapshotDelta(const stats::Snapshot& a, const stats::Snapshot& b) {
  // A counter that went back counts as no change: 9 then 3 gives 0, not -6. The sums and the ratio
  // in AssessObserveWindow therefore never see a negative delta.
  auto d = [](int64_t first, int64_t last) { return std::max<int64_t>(0, last - first); };
  stats::Snapshot s;
  // Active is copied from the last snapshot and not subtracted, so it is the level at the end of
  // the window, not a change.
  s.Active = b.Active;
  s.Proxy = d(a.Proxy, b.Proxy);
  s.Direct = d(a.Direct, b.Direct);
  s.Blocked = d(a.Blocked, b.Blocked);
  s.UDPBlocked = d(a.UDPBlocked, b.UDPBlocked);
  s.BytesUp = d(a.BytesUp, b.BytesUp);
  s.BytesDown = d(a.BytesDown, b.BytesDown);
  return s;
}

std::string ObserveBytes(int64_t n) {
  if (n < 1024) return base::Sprintf("%d B", n);
  // Each pass divides before it compares, so the unit name always fits the value: 1536 becomes 1.5
  // and stops at KB. 1125899906842624 is still 1024 after the TB pass, leaves the loop and is
  // divided once more to give 1.0 PB. Negative counts have already returned as plain bytes.
  double x = static_cast<double>(n);
  for (const char* unit : {"KB", "MB", "GB", "TB"}) {
    x /= 1024;
    if (x < 1024) return base::Sprintf("%.1f %s", x, unit);
  }
  return base::Sprintf("%.1f PB", x / 1024);
}

// Both results are positive whatever comes in, and CollectObserve relies on that: with a period of
// zero its catch-up loop over nextTick would never end.
std::pair<base::Duration, base::Duration> ObserveTiming(base::Duration duration, base::Duration interval) {
  base::Duration window = duration > base::Duration::zero() ? duration : base::Duration(30s);
  base::Duration every = interval > base::Duration::zero() ? interval : base::Duration(2s);
  // A 3 s window with a 10 s interval gets a 3 s period, so no tick is planned beyond the end of
  // the window.
  return {window, std::min(window, every)};
}

// Builds the report for a window that never began: no samples, no start or end, and a delta of
// zeros. OK keeps its default of false. The window must already be resolved by ObserveTiming, or
// DurationMS would show the raw value.
ObserveReport ObserveErrorReport(base::Duration window, const std::string& scenario, const std::string& err) {
  ObserveReport r;
  r.Version = VersionText();
  r.Risk = "high";
  r.Scenario = NormalizeObserveScenario(scenario);
  r.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
  r.Error = err;
  r.TestSteps = ObserveTestSteps(r.Scenario, window);
  r.Hint = "qv up; qv logs --json";
  check(r, "status_socket", "fail", err, "qv up");
  r.Recommendations.push_back("Start qv, then reproduce the app issue while qv observe is running.");
  return r;
}

// Judges the samples in a fixed order of checks: tunnel, activity, udp_blocks, blocked,
// split_shape. Only the first and last sample count; those between add to the number of samples
// and nothing else. DurationMS is the planned window, even when collection was cut short.
ObserveReport AssessObserveWindow(const std::vector<status::Report>& samples, base::Duration window,
                                  const std::string& scenario) {
  ObserveReport r;
  r.Version = VersionText();
  r.Scenario = NormalizeObserveScenario(scenario);
  r.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
  r.Samples = static_cast<int>(samples.size());
  r.TestSteps = ObserveTestSteps(r.Scenario, window);
  // front() and back() below need at least one element. CollectObserve always passes its first
  // sample, so this branch serves other callers.
  if (samples.empty()) {
    r.Risk = "high";
    check(r, "samples", "fail", "no status samples", "qv up");
    r.Recommendations.push_back("Start qv and run observe while reproducing the problem.");
    return r;
  }
  r.Start = samples.front();
  r.End = samples.back();
  r.Delta = SnapshotDelta(r.Start->Counters, r.End->Counters);
  const stats::Snapshot& d = r.Delta;

  // Only the last sample decides, so a tunnel that failed in the middle and recovered by the end
  // is reported as ok.
  if (r.End->TunnelHealthy) {
    check(r, "tunnel", "ok", base::Sprintf("healthy latency %dms", r.End->LatencyMS));
  } else {
    raise(r, "high");
    check(r, "tunnel", "fail", "tunnel unhealthy", "qv logs --json");
    r.Recommendations.push_back("Inspect qv logs before changing routing or app rules.");
  }

  // UDPBlocked stays out of this sum, so a window with UDP blocks but no connections or bytes
  // still gets the activity warning.
  const int64_t conns = d.Direct + d.Proxy + d.Blocked;
  if (conns != 0 || d.BytesUp != 0 || d.BytesDown != 0) {
    check(r, "activity", "ok",
          base::Sprintf("connections +%d, traffic up +%s down +%s", conns, ObserveBytes(d.BytesUp),
                        ObserveBytes(d.BytesDown)));
    r.Evidence.push_back(base::Sprintf("delta proxy=%d direct=%d blocked=%d udp_blocked=%d", d.Proxy,
                                       d.Direct, d.Blocked, d.UDPBlocked));
  } else {
    raise(r, "medium");
    check(r, "activity", "warn", "no new connections or traffic observed",
          "reproduce the app issue while observe is running");
    r.Recommendations.push_back(
        "Start the video/app action first, then run qv observe for 30 seconds during the failure.");
  }

  if (d.UDPBlocked > 0) {
    raise(r, "medium");
    check(r, "udp_blocks", "warn", base::Sprintf("%d UDP packets/connections blocked", d.UDPBlocked),
          "qv realtime status; qv logs --json");
    r.Recommendations.push_back(
        "If video or meeting media is affected, check UDP relay health and qv logs before changing split "
        "rules.");
  } else {
    check(r, "udp_blocks", "ok", "0 new UDP blocks");
  }

  if (d.Blocked > 0) {
    raise(r, "medium");
    check(r, "blocked", "warn", base::Sprintf("%d new blocked connections", d.Blocked), "qv logs --json");
    r.Recommendations.push_back(
        "Blocked connections during reproduction usually mean fail-closed protection or an unsupported path; "
        "inspect logs.");
  } else {
    check(r, "blocked", "ok", "0 new blocked connections");
  }

  const int64_t p = d.Proxy, dr = d.Direct;
  // Leaves before the division below when nothing was routed, since p + dr would be zero there.
  if (p + dr < 1) {
    check(r, "split_shape", "info", "no routed proxy/direct decisions observed");
  } else if (static_cast<double>(p) / static_cast<double>(p + dr) > 0.9 && dr == 0) {
    // Reached only when no direct connection was seen: 12 proxy and 0 direct gives a ratio of 1.0.
    // With 19 and 1 the ratio is 0.95, yet the single direct one leads to the "ok" branch. This
    // finding adds advice by scenario but does not raise the risk.
    check(r, "split_shape", "info", "all observed routed connections went through proxy");
    if (r.Scenario == "video")
      r.Recommendations.push_back(
          "For China app/CDN video, all-proxy traffic often means the CDN may be exiting overseas; verify "
          "whether "
          "those domains should be direct in router/client rules.");
    else if (r.Scenario == "realtime")
      r.Recommendations.push_back(
          "For realtime apps, all-proxy traffic is expected only when UDP relay is healthy; if media "
          "stutters, "
          "inspect UDP transport health and logs.");
    else
      r.Recommendations.push_back(
          "For China-only apps or CDN video, verify whether their domains should be direct in router/client "
          "rules.");
  } else {
    check(r, "split_shape", "ok", base::Sprintf("proxy %d direct %d", p, dr));
  }
  // Has to come after the last raise, because it freezes the verdict: "medium" is already not OK.
  r.OK = r.Risk == "low";
  return r;
}

ObserveReport CollectObserve(const base::Context& ctx, base::Duration duration, base::Duration interval,
                             const std::string& scenario, const StatusSampler& read) {
  auto [window, period] = ObserveTiming(duration, interval);
  auto first = read();
  // Without a first sample there is no baseline for a delta, so the function returns at once
  // instead of waiting out the window.
  if (!first.ok()) return ObserveErrorReport(window, scenario, first.error().Message());
  std::vector<status::Report> samples{std::move(*first)};
  // The window is timed from after the first read, so a slow first answer does not shorten it.
  const auto start = Clock::now();
  const auto end = start + window;
  auto nextTick = start + period;
  for (;;) {
    // Sleep until the sooner of the next tick and the window's end, waking early when ctx ends.
    const auto wake = std::min(nextTick, end);
    // Sleeps in slices of at most 50 ms, so an ended context is noticed soon even when the next
    // tick is far off.
    while (Clock::now() < wake && !ctx.Done())
      std::this_thread::sleep_for(std::min<Clock::duration>(wake - Clock::now(), 50ms));
    // Checked before the end of the window, so a context that ended in the last slice still marks
    // the report as cut short.
    if (ctx.Done()) {
      ObserveReport r = AssessObserveWindow(samples, window, scenario);
      r.Error = ctx.Err() ? ctx.Err().Message() : "context ended";
      r.Hint = "retry qv observe with a shorter duration";
      // AssessObserveWindow may have set OK from a low risk, so it is cleared by hand here; raise
      // changes only the risk, and leaves a "high" in place.
      r.OK = false;
      raise(r, "medium");
      return r;
    }
    // A tick that falls on the end is covered by this last read and not taken twice: with 200 ms
    // and 40 ms the reads are planned at 0, 40, 80, 120, 160 and 200.
    if (Clock::now() >= end) {
      if (auto s = read(); s.ok()) samples.push_back(std::move(*s));
      return AssessObserveWindow(samples, window, scenario);
    }
    // After a slow read the loop below skips the missed ticks instead of firing them in a burst:
    // with a 2 s period, a read begun at 2 s and done at 7 s is followed by the tick at 8 s.
    if (auto s = read(); s.ok()) samples.push_back(std::move(*s));
    while (nextTick <= Clock::now()) nextTick += period;
  }
}

// Keys come out in the order they are set here, and the test compares that order. Empty optional
// parts are left out, whereas delta and checks are always present.
base::Json ObserveReportJSON(const ObserveReport& r) {
  base::Json j = base::Json::object();
  j["ok"] = r.OK;
  j["kind"] = r.Kind;
  j["version"] = r.Version;
  j["secrets_redacted"] = r.SecretsRedacted;
  j["changes_system"] = r.ChangesSystem;
  j["changes_network"] = r.ChangesNetwork;
  j["requires_root"] = r.RequiresRoot;
  j["risk"] = r.Risk;
  if (!r.Scenario.empty()) j["scenario"] = r.Scenario;
  j["duration_ms"] = r.DurationMS;
  j["samples"] = r.Samples;
  if (r.Start) j["start"] = reportJSON(*r.Start);
  if (r.End) j["end"] = reportJSON(*r.End);
  j["delta"] = snapshotJSON(r.Delta);
  base::Json checks = base::Json::array();
  for (const auto& c : r.Checks) checks.push_back(c);
  j["checks"] = std::move(checks);
  if (!r.TestSteps.empty()) j["test_steps"] = r.TestSteps;
  if (!r.Evidence.empty()) j["evidence"] = r.Evidence;
  if (!r.Recommendations.empty()) j["recommendations"] = r.Recommendations;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (!r.Hint.empty()) j["hint"] = r.Hint;
  return j;
}

// The text form is shorter than the JSON: test steps, evidence and hints are not printed.
std::string RenderObserve(const ObserveReport& r) {
  std::ostringstream out;
  out << "qv observe\n";
  out << "  Risk    " << r.Risk << "\n";
  for (const auto& c : r.Checks) DoctorLine(out, c.Status, c.Name, c.Detail);
  for (const auto& a : r.Recommendations) out << "  Advice  " << a << "\n";
  if (!r.Error.empty()) out << "  Error   " << r.Error << "\n";
  return out.str();
}

// A high risk or an unreachable Core is told in the report and not as an error, so the text form
// returns success for them as well.
base::Error observeAction(Invocation& inv) {
  ObserveReport r =
      CollectObserve(inv.Ctx(), inv.Dur("duration"), inv.Dur("interval"), inv.String("scenario"), readStatus);
  if (inv.Bool("json")) return WriteJSON(inv.Out(), ObserveReportJSON(r));
  inv.Out() << RenderObserve(r);
  return {};
}

// ---- apps ----

base::Result<std::optional<std::vector<AppsGroup>>> SampleAppTraffic(const AppTrafficFetch& fetch,
                                                                     const std::function<void()>& wait) {
  auto first = fetch();
  if (!first.ok()) return first.error();
  // The first answer serves only to show that collection is on; its groups are not read. A refusal
  // ends here, before the wait, so the user does not sit through a window that could yield
  // nothing.
  if (!first->Subscribed)
    return base::New("per-app collection never started: " +
                     (first->Error.empty()
                          ? std::string("Core did not accept the subscription, and gave no reason")
                          : first->Error));
  // An empty function means no wait; calling it unchecked would throw.
  if (wait) wait();
  auto second = fetch();
  if (!second.ok()) return second.error();
  if (!second->Subscribed)
    return base::New(
        "per-app collection was interrupted: " +
        (second->Error.empty()
             ? std::string("the subscription expired inside the sampling window, with no reason given")
             : second->Error));
  // A subscribed answer without groups is a success with no value, kept apart from an error. Any
  // error text that comes with it is ignored.
  if (second->Report.Groups.empty()) return std::optional<std::vector<AppsGroup>>();
  std::vector<AppsGroup> groups;
  for (const auto& g : second->Report.Groups) {
    AppsGroup out{g.Path, {}};
    for (const auto& row : g.Rows)
      out.Rows.push_back({row.App, row.Conns, row.BytesUp, row.BytesDown, row.Rules});
    groups.push_back(std::move(out));
  }
  return std::optional<std::vector<AppsGroup>>(std::move(groups));
}

// Keeps "no groups given" visible as a null, distinct from a list. An unnamed app stays an empty
// string here, while RenderApps prints a label for it.
base::Json AppsReportJSON(const std::optional<std::vector<AppsGroup>>& groups) {
  base::Json j = base::Json::object();
  if (!groups) {
    j["groups"] = nullptr;
  } else {
    base::Json gs = base::Json::array();
    for (const auto& g : *groups) {
      base::Json rows = base::Json::array();
      for (const auto& r : g.Rows) {
        base::Json o = base::Json::object();
        o["app"] = r.App;
        o["conns"] = r.Conns;
        o["bytes_up"] = r.BytesUp;
        o["bytes_down"] = r.BytesDown;
        if (!r.Rules.empty()) o["rules"] = r.Rules;
        rows.push_back(std::move(o));
      }
      base::Json o = base::Json::object();
      o["path"] = g.Path;
      // A group without rows is written as null, not as an empty array.
      o["rows"] = g.Rows.empty() ? base::Json(nullptr) : std::move(rows);
      gs.push_back(std::move(o));
    }
    j["groups"] = std::move(gs);
  }
  j["bytes_caveat"] = kAppsBytesCaveat;
  return j;
}

std::string RenderApps(const std::optional<std::vector<AppsGroup>>& groups, base::Duration window) {
  std::ostringstream out;
  out << "qv apps (last " << base::FormatDuration(window) << ")\n";
  if (groups)
    for (const auto& g : *groups) {
      // Skips the heading too, so a path without traffic leaves no trace in the text, though the
      // JSON still lists it.
      if (g.Rows.empty()) continue;
      out << "  " << base::ToUpper(g.Path) << "\n";
      for (const auto& r : g.Rows) {
        out << base::Sprintf("    %-28s conns %-4d \u2191 %-9s \u2193 %s",
                             r.App.empty() ? "unknown app" : r.App, r.Conns, ObserveBytes(r.BytesUp),
                             ObserveBytes(r.BytesDown));
        if (!r.Rules.empty()) out << "  rules " << base::Join(r.Rules, ",");
        out << "\n";
      }
    }
  out << "  " << kAppsBytesCaveat << "\n";
  return out.str();
}

namespace {

// Asks the Guardian first and falls back to a local read of the table. Each path ends in an error
// with exit code 1; only the message differs.
base::Error appsSockets() {
  auto client = guardianapi::Client::WithTimeout(platform::MapWindowsPath(kGuardianSocketPath), 15s);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 15s);
  auto answer = client.AppSockets(ctx);
  cancel({});
  if (answer.ok()) {
    // This platform's Guardian refuses the route (501), so no socket answer is ever printed here.
    return ExitError("could not look at the socket table: " + sockaudit::ErrUnsupported().Message(), 1);
  }
  // No Guardian, a refusal or a platform that cannot answer: read the table here.
  auto local = sockaudit::Collect();
  // Even a local read that succeeds is reported as unsupported; one that fails gives its own
  // reason.
  return ExitError("could not look at the socket table: " +
                       (local.ok() ? sockaudit::ErrUnsupported() : local.error()).Message(),
                   1);
}

}  // namespace

// The sockets flag takes over the whole command, so the window and the JSON flag have no effect
// with it.
base::Error appsAction(Invocation& inv) {
  if (inv.Bool("sockets")) return appsSockets();
  base::Duration window = inv.Dur("for");
  if (window <= base::Duration::zero()) window = 6s;
  const std::string sock = platform::MapWindowsPath(StatusSocketPath());
  const base::Context& ctx = inv.Ctx();
  // Both lambdas hold references to locals of this function, which works because SampleAppTraffic
  // calls them before it returns and stores neither.
  auto groups =
      SampleAppTraffic([&sock] { return coreapi::FetchAppTraffic(sock); },
                       [&ctx, window] {
                         // An ended context only shortens the wait; the second fetch still
                         // follows.
                         auto end = Clock::now() + window;
                         while (Clock::now() < end && !ctx.Done())
                           std::this_thread::sleep_for(std::min<Clock::duration>(end - Clock::now(), 50ms));
                       });
  if (!groups.ok()) return ExitError(groups.error().Message(), 1);
  if (inv.Bool("json")) return WriteJSON(inv.Out(), AppsReportJSON(*groups));
  inv.Out() << RenderApps(*groups, window);
  return {};
}

}  // namespace qv::cli
