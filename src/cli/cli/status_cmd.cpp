/*
 * Runs the status command, either as a single merged report or as a watch that prints a line for
 * each new status generation. The watch first asks the Guardian once whether it can long poll and
 * refuses to start if that is not declared. It then polls with the last generation it printed, so
 * the Guardian can hold the request until something newer exists. Failed polls are retried after a
 * growing pause, and cancelling the context ends the loop without an error. The loop takes its
 * status, poll and backoff operations as arguments, and StatusWatchLoop binds them to a real
 * client.
 */
#include "cli/cli/status_cmd.h"
#include "cli/cli/commands_internal.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <ostream>

#include "base/format.h"
#include "cli/cli/common.h"
#include "cli/cli/fleet_views.h"
#include "cli/cli/status_render.h"
#include "cli/cli/status_report.h"
#include "guardian/guardianapi/client.h"
#include "guardian/guardianapi/codec.h"
#include "platform/paths/paths.h"

namespace qv::cli {

namespace {

// Formats local time with its offset. strftime's %z writes no colon, so the zone is built by hand:
// an offset of -12600 seconds gives a = 12600, then 3 hours and 30 minutes, so "-03:30".
std::string localRFC3339(std::chrono::system_clock::time_point t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char zone[32];
  long a = off < 0 ? -off : off;
  snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return std::string(buf) + zone;
}

}  // namespace

// Doubles from one second: failures 1 to 5 wait 1, 2, 4, 8 and 16 seconds, and from the sixth on
// the wait stays at 30. Zero failures means no wait, which lets the loop call this before every
// poll.
base::Duration WatchBackoff(int failures) {
  if (failures <= 0) return base::Duration::zero();
  if (failures > 5) return std::chrono::seconds(30);
  return std::chrono::seconds(1 << (failures - 1));
}

base::Error RequireStatusWatchCapability(const base::Context& ctx, const StatusOp& status) {
  auto st = status(ctx);
  if (!st.ok())
    return base::Errorf(
        "the watch could not determine whether this Guardian supports long polling (probing /v1/status "
        "failed): %w",
        st.error());
  std::string version = st->GuardianVersion.empty() ? "unknown" : st->GuardianVersion;
  // A missing list and a list without the entry are told apart, because the first says nothing
  // about support while the second denies it. Both stop the watch.
  if (!st->Capabilities)
    return base::Errorf(
        "this Guardian (guardian_version=%s) has never declared a capabilities field, so whether it supports "
        "long "
        "polling cannot be determined; rather than degrade into a full-speed busy poll, --watch refuses to "
        "start. "
        "Upgrade Guardian and try again, or just run qv status without --watch",
        version);
  const auto& caps = *st->Capabilities;
  if (std::find(caps.begin(), caps.end(), "status_watch") == caps.end())
    return base::Errorf(
        "the capabilities this Guardian (guardian_version=%s) declares do not include %s, so --watch is not "
        "supported; rather than degrade into a full-speed busy poll, the loop refuses to start. Upgrade "
        "Guardian and "
        "try again, or just run qv status without --watch",
        version, "status_watch");
  return {};
}

base::Error PrintWatchedStatus(std::ostream& out, bool json, const guardianapi::Status& st) {
  if (json) {
    // Parsing and dumping again puts the document on one line, and the replace handler keeps
    // invalid UTF-8 from throwing.
    auto j = base::ParseJson(guardianapi::Marshal(st));
    if (!j.ok()) return j.error();
    out << j->dump(-1, ' ', false, base::Json::error_handler_t::replace) << "\n";
  } else {
    out << base::Sprintf("[%s] generation=%d protection=%s desired=%s\n",
                         localRFC3339(std::chrono::system_clock::now()), st.StatusGeneration,
                         st.ProtectionState, st.Desired);
  }
  // Flushed per line so that a reader on a pipe sees a change at once. The stream is checked
  // afterwards, since a closed output would otherwise leave the watch running with nobody reading.
  out.flush();
  if (!out) return base::New("write: output stream failed");
  return {};
}

base::Error StatusWatchLoopWith(const base::Context& ctx, std::ostream& out, std::ostream& err, bool json,
                                const StatusOp& status, const WatchOp& watch, const BackoffOp& backoff,
                                base::Duration idlePause) {
  if (auto e = RequireStatusWatchCapability(ctx, status)) return e;
  // Generation 0 stands for nothing printed yet, so the first poll asks for whatever is newer than
  // 0.
  uint64_t last = 0;
  int failures = 0;
  // Programs read the JSON stream line by line; a note about a dropped poll would break it.
  std::ostream& notes = json ? err : out;
  for (;;) {
    base::Duration pause = backoff(failures);
    if (pause > base::Duration::zero() && !ctx.WaitFor(pause)) return {};
    // The limit applies to this one poll. Its context derives from ctx, so an interrupt also ends
    // a poll that is parked.
    auto [pollCtx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(40));
    auto st = watch(pollCtx, last);
    cancel({});
    if (!st.ok()) {
      // An interrupt makes the poll fail too; checking ctx first keeps it from being reported as a
      // dropped poll.
      if (ctx.Done()) return {};
      ++failures;
      notes << base::Sprintf("the watch dropped (attempt %d): %v\n", failures, st.error());
      notes.flush();
      continue;
    }
    // The poll came back with nothing new, for instance generation 7 again after 7 was printed.
    // The short pause stops a Guardian that answers at once from being asked in a tight loop.
    if (st->StatusGeneration == last) {
      if (!ctx.WaitFor(idlePause)) return {};
      failures = 0;
      continue;
    }
    if (auto e = PrintWatchedStatus(out, json, *st)) return e;
    failures = 0;
    // Moved forward after the print, and set to whatever generation arrived, even a lower one; the
    // test above is for equality, not order.
    last = st->StatusGeneration;
  }
}

base::Error StatusWatchLoop(const base::Context& ctx, std::ostream& out, std::ostream& err, bool json) {
  auto client = guardianapi::Client::WithTimeout(platform::MapWindowsPath(kGuardianSocketPath),
                                                 std::chrono::seconds(40));
  // The lambdas hold client by reference, which works because the loop runs to its end inside this
  // call.
  return StatusWatchLoopWith(
      ctx, out, err, json, [&](const base::Context& c) { return client.GetStatus(c); },
      [&](const base::Context& c, uint64_t g) { return client.StatusWatch(c, g); }, WatchBackoff,
      std::chrono::seconds(1));
}

base::Error statusAction(Invocation& inv) {
  bool json = inv.Bool("json");
  if (inv.Bool("watch")) return StatusWatchLoop(inv.Ctx(), inv.Out(), inv.Err(), json);
  auto report = ReadClientStatusReport();
  // A failed read is shown in text mode as qv not running, and the command still succeeds. JSON
  // callers get the error instead, so they never have to parse that hint.
  if (!report.ok()) {
    if (json) return report.error();
    inv.Out() << "qv is not running.\n  Start it: "
              << "qv up"
              << "(要在管理员 PowerShell 里跑)"
              << "        Check it: qv doctor\n";
    return {};
  }
  // Filled in before the output form is chosen, so text and JSON carry the same fleet summary.
  report->Fleet = StatusFleetSummary(inv.Ctx(), report->GuardianCapabilities);
  if (json) return WriteJSON(inv.Out(), ClientStatusJSON(*report));
  inv.Out() << RenderClientStatus(*report, std::chrono::system_clock::now());
  return {};
}

}  // namespace qv::cli
