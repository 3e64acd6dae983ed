/*
 * Answers the diagnostic requests: doctor report, log tails, route explanation, traffic by app and
 * open sockets by app. Each handler first checks that the peer is the owner or root, then its
 * method, inputs and wiring, and only then gathers data from the callbacks and sources in
 * DiagRoutes, the core's socket or the local socket audit. Failures of a data source are logged in
 * detail, while the caller gets a short fixed code or phrase. TailLines does the file reading for
 * the logs and does not depend on a request.
 */
#include "guardian/localapi/diag_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>

#include "base/duration.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "core/coreapi/coreapi.h"
#include "diag/sockaudit/sockaudit.h"
#include "guardian/guardianapi/codec.h"
#include "platform/paths/paths.h"

namespace qv::localapi {

namespace api = guardianapi;
using namespace std::chrono_literals;

namespace {

constexpr int kDefaultLines = 200;
constexpr int kMaxLines = 2000;
constexpr size_t kBlock = 64 * 1024;
constexpr size_t kMaxTarget = 256;
constexpr auto kDoctorBudget = 10s;

// One-pair JSON answer. The handlers use the key "error" for a sentence and "code" for a fixed
// word that a client can compare.
Response One(int status, const char* key, const std::string& value) {
  return JSONAnswer(status, base::Json{{key, value}});
}
Response MethodNotAllowed() {
  return One(405, "error", "method not allowed");
}

// Line feeds in buf, ignoring the run of them at its end.
size_t CountLinesAbove(const std::string& buf) {
  // Trailing line feeds end the last line rather than start new ones, so "a\nb\n\n" counts 1. A
  // buffer of nothing but line feeds counts 0, which makes TailLines read further back until it
  // finds text.
  size_t end = buf.find_last_not_of('\n');
  if (end == std::string::npos) return 0;
  return static_cast<size_t>(
      std::count(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(end) + 1, '\n'));
}

std::string BaseName(const std::string& path) {
  // Accepts both kinds of slash; a path without one is returned whole.
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Reads backwards from the end in blocks until enough lines are in hand, so the cost follows the
// lines wanted and not the size of the log. Blank lines inside the text are kept, those at the
// very end are dropped, and an empty file gives an empty list.
base::Result<std::vector<std::string>> TailLines(const std::string& path, int n) {
  if (n <= 0) return std::vector<std::string>{};
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::ErrnoError(errno, "open", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::ErrnoError(errno, "stat", path);
  // The size is taken once: lines appended while reading are not part of this answer.
  off_t offset = st.st_size;
  std::string buf;
  // n line feeds above the last text mean n + 1 pieces, of which the first may be cut at a block
  // edge. Going on until there are n of them ensures that the n lines kept are whole.
  while (offset > 0 && CountLinesAbove(buf) < static_cast<size_t>(n)) {
    size_t len = static_cast<size_t>(std::min<off_t>(offset, static_cast<off_t>(kBlock)));
    std::string block(len, '\0');
    size_t got = 0;
    while (got < len) {
      // pread may return less than asked, so the inner loop fills the block from where it stopped.
      // For a file of 150000 bytes the blocks start at 84464, 18928 and 0.
      ssize_t r = ::pread(fd.get(), block.data() + got, len - got,
                          offset - static_cast<off_t>(len) + static_cast<off_t>(got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::ErrnoError(errno, "read", path);
      }
      if (r == 0) break;  // the file shrank: what is there is the file
      got += static_cast<size_t>(r);
    }
    block.resize(got);
    // Blocks arrive last to first, so each goes in front of what is already there.
    buf.insert(0, block);
    offset -= static_cast<off_t>(len);
  }
  size_t end = buf.find_last_not_of('\n');
  if (end == std::string::npos) return std::vector<std::string>{};
  buf.resize(end + 1);
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t nl = buf.find('\n', start);
    if (nl == std::string::npos) {
      pieces.push_back(buf.substr(start));
      break;
    }
    pieces.push_back(buf.substr(start, nl - start));
    start = nl + 1;
  }
  // With n = 2, "a\nb\nc\n" splits into a, b, c and the last two are returned; a file with fewer
  // lines gives all it has.
  size_t keep = std::min(pieces.size(), static_cast<size_t>(n));
  return std::vector<std::string>(pieces.end() - static_cast<std::ptrdiff_t>(keep), pieces.end());
}

std::vector<LogSource> GuardianLogSources() {
  std::string dir = platform::ProgramDataDir();
  std::vector<LogSource> out;
  for (const char* f : {"/qv-guard.err.log", "/qv.log"}) out.push_back({LogSourceName(dir + f), dir + f});
  return out;
}

// Compares the whole path, so a file called qv.log in another directory is shown under its file
// name and not as "core".
std::string LogSourceName(const std::string& path) {
  std::string dir = platform::ProgramDataDir();
  if (path == dir + "/qv-guard.log") return "guardian";
  if (path == dir + "/qv-guard.err.log") return "guardian-errors";
  if (path == dir + "/qv.log") return "core";
  return BaseName(path);
}

Response ServeDoctor(Request& r, const DiagRoutes& d) {
  // Authorization comes before the wiring check, so other peers get the same 403 whether or not
  // the doctor is available.
  if (!AuthorizeOwnerPeer(r, d.OwnerUID)) return One(403, "error", "doctor requires owner or root peer");
  if (!d.DoctorFacts || d.ConfigPath.empty()) return One(501, "error", "doctor unavailable: not wired");
  if (r.Method != "GET") return MethodNotAllowed();
  uint32_t uid = PeerUIDFrom(r).first;
  base::Logf("guardian_doctor_requested uid=%d", uid);
  // The time limit is passed to the fact gathering through ctx, which also descends from the
  // request's own context. Judge works on the finished facts and takes no context.
  auto [ctx, cancel] = base::WithTimeout(r.Ctx, kDoctorBudget);
  auto start = std::chrono::steady_clock::now();
  // Without a Status callback the facts are gathered against a default status instead of refusing
  // the request.
  api::Status status = d.Status ? d.Status() : api::Status{};
  doctor::Facts facts = d.DoctorFacts(ctx, d.ConfigPath, status);
  doctor::Report report = doctor::Judge(facts);
  base::Logf("guardian_doctor_result uid=%d ok=%t checks=%d elapsed=%s", uid, report.OK,
             static_cast<int>(report.Checks.size()),
             base::FormatDuration(base::RoundDuration(std::chrono::steady_clock::now() - start, 1ms)));
  cancel({});
  // The conversion and the dump can both throw. Nothing has been sent by then, so a failure can
  // still become a clean 500 in plain text.
  try {
    base::Json j = report;
    return JSONText(200, j.dump());
  } catch (const std::exception& e) {
    base::Logf("guardian_json_marshal_failed err=%v", e.what());
    return PlainText(500, "guardian response could not be encoded");
  }
}

Response ServeLogs(Request& r, const DiagRoutes& d) {
  if (!AuthorizeOwnerPeer(r, d.OwnerUID)) return One(403, "error", "logs require owner or root peer");
  if (!d.LogSources) return One(501, "error", "logs unavailable on this platform");
  if (r.Method != "GET") return MethodNotAllowed();
  int n = kDefaultLines;
  if (std::string v = r.QueryValue("lines"); !v.empty()) {
    // At most six digits keeps stoi within range. Anything else, such as "-5" or "1e3", becomes 0
    // and falls to the range check below: "2000" passes, "2001" and "0" get a 400. An absent or
    // empty value keeps the default of 200.
    bool digits =
        v.size() <= 6 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    n = digits ? std::stoi(v) : 0;
    if (n < 1 || n > kMaxLines) return One(400, "code", "logs_bad_request");
  }
  api::LogsResponse resp;
  // The list must exist before the loop appends to it, and with no sources it stays present but
  // empty.
  resp.Logs.emplace();
  for (const auto& s : *d.LogSources) {
    api::LogTail t{s.Name, platform::WindowsPathOf(s.Path), std::vector<std::string>{}, ""};
    auto lines = TailLines(s.Path, n);
    if (lines.ok()) {
      // One unreadable log does not fail the request: its entry keeps an empty line list and a
      // fixed phrase, the other logs are still served, and the status remains 200. The real error
      // goes only to the guardian's log.
      t.Lines = std::move(*lines);
    } else {
      base::Logf("guardian_logs_read_failed name=%s path=%s err=%s", s.Name, t.Path,
                 platform::WindowsPathsIn(lines.error().Message()));
      t.Unavailable = "could not read this log";
    }
    resp.Logs->push_back(std::move(t));
  }
  return JSONText(200, api::Marshal(resp));
}

Response ServeExplain(Request& r, const DiagRoutes& d) {
  if (!AuthorizeOwnerPeer(r, d.OwnerUID)) return One(403, "error", "explain requires owner or root peer");
  if (r.Method != "GET") return MethodNotAllowed();
  std::string target(base::TrimSpace(r.QueryValue("target")));
  // The length is measured after trimming, in bytes: 1 to 255 are accepted, 256 is refused.
  if (target.empty() || target.size() >= kMaxTarget) return One(400, "code", "explain_target_invalid");
  if (d.CoreSocket.empty()) return One(501, "code", "explain_unsupported");
  auto ex = coreapi::FetchExplain(d.CoreSocket, target);
  if (!ex.ok()) {
    // A core that does not support the request gets 501, so a client can tell it from a failed
    // fetch, which gets 503.
    if (base::Is(ex.error(), coreapi::ErrExplainUnsupported)) return One(501, "code", "explain_unsupported");
    base::Logf("guardian_explain_failed err=%v", ex.error());
    return One(503, "code", "explain_core_unreachable");
  }
  return JSONText(200, ex->JSON);
}

Response ServeApps(Request& r, const DiagRoutes& d) {
  if (!AuthorizeOwnerPeer(r, d.OwnerUID)) return One(403, "error", "apps require owner or root peer");
  if (d.CoreSocket.empty()) return One(501, "error", "apps unavailable: no core socket");
  if (r.Method != "GET") return MethodNotAllowed();
  std::string window = r.QueryValue("window");
  // Only an absent or empty window and "long" are accepted; another word is refused rather than
  // treated as the default view.
  if (!window.empty() && window != "long") return One(400, "code", "apps_bad_window");
  bool longView = window == "long";
  auto got =
      longView ? coreapi::FetchAppTrafficAppsWindow(d.CoreSocket) : coreapi::FetchAppTraffic(d.CoreSocket);
  if (!got.ok()) {
    base::Logf("guardian_apps_fetch_failed err=%v", got.error());
    return One(503, "code", "apps_fetch_failed");
  }
  coreapi::AppTrafficResponse resp = std::move(*got);
  // Apps are recorded as seen only from a long view that the core answered without an error. The
  // default view never reaches Observe, so opening it does not use up the news of a new app.
  if (longView && resp.Subscribed && resp.Error.empty() && d.Seen) {
    std::vector<std::string> names;
    // An app that has rows in several groups appears in names more than once.
    for (const auto& g : resp.Report.Groups)
      for (const auto& row : g.Rows) names.push_back(row.App);
    auto fresh = d.Seen->Observe(names);
    if (fresh.ok()) {
      resp.NewApps = std::move(*fresh);
      // Set only after Observe succeeded, so that an empty NewApps can be told from a check that
      // did not work. A failure there is logged and the traffic is still returned.
      resp.SeenTracked = true;
    } else {
      base::Logf("guardian_seen_apps_failed err=%v", fresh.error());
    }
  }
  if (longView && d.Fanout) resp.HourlyFanout = d.Fanout->Summary();
  return JSONText(200, appattr::AppTrafficResponseJSON(resp));
}

Response ServeAppSockets(Request& r, const DiagRoutes& d) {
  if (!AuthorizeOwnerPeer(r, d.OwnerUID)) return One(403, "error", "apps require owner or root peer");
  if (r.Method != "GET") return MethodNotAllowed();
  // The audit runs in this process, so unlike ServeApps this route needs no core socket.
  auto audit = sockaudit::Collect();
  if (!audit.ok()) {
    if (base::Is(audit.error(), sockaudit::ErrUnsupported()))
      return One(501, "code", "apps_sockets_unsupported");
    base::Logf("guardian_apps_sockets_failed err=%v", audit.error());
    return One(503, "code", "apps_sockets_failed");
  }
  base::Json apps = base::Json::array();
  for (const auto& a : audit->Apps)
    apps.push_back({{"app", a.App}, {"connections", a.Connections}, {"remotes", a.Remotes}});
  base::Json j{{"apps", apps},
               {"unnamed", audit->Unnamed},
               {"fanout_threshold", audit->FanOutAt},
               {"sees_only_itself", audit->OwnOnly}};
  // Without a fan-out tracker the key hourly_fanout is left out altogether; with one that has no
  // flags it is present with an empty list.
  if (d.Fanout) {
    appattr::FanoutSummary s = d.Fanout->Summary();
    base::Json flags = base::Json::array();
    for (const auto& f : s.Flags) {
      base::Json o{{"app", f.App},     {"mode", f.Mode},     {"hour_unix", f.HourUnix},
                   {"count", f.Count}, {"reason", f.Reason}, {"threshold", f.Threshold}};
      // A zero baseline is omitted, so a reader must treat the field as optional.
      if (f.Baseline) o["baseline"] = f.Baseline;
      flags.push_back(std::move(o));
    }
    j["hourly_fanout"] = base::Json{{"tracked", s.Tracked},
                                    {"flags", flags},
                                    {"background_threshold", s.BackgroundThreshold},
                                    {"baseline_min_hours", s.BaselineMinHours}};
  }
  return JSONText(200, j.dump());
}

}  // namespace qv::localapi
