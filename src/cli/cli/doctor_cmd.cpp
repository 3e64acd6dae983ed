/*
 * Gathers facts about the client from its settings file, the Core's control socket, the Guardian
 * and the service manager, then hands them to doctor::Judge for a verdict. A source that fails is
 * recorded as a fact or left unset, so the collection runs on to its end. When the settings file
 * cannot be read, the rule review is asked of the Guardian instead of being worked out here. The
 * command prints the finished report as JSON or as lines; next actions are drawn from the same
 * report.
 */
#include "cli/cli/doctor_cmd.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>

#include "base/atomic_file.h"
#include "base/context.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "cli/cli/commands_internal.h"
#include "cli/cli/common.h"
#include "cli/cli/first_run.h"
#include "cli/cli/logs_cmd.h"
#include "cli/cli/status_report.h"
#include "cli/cli/version.h"
#include "core/coreapi/coreapi.h"
#include "core/setup/probe.h"
#include "diag/platformcheck/platformcheck.h"
#include "diag/rulereviewsrc/rulereviewsrc.h"
#include "guardian/doctorfacts/doctorfacts.h"
#include "guardian/guardianapi/client.h"
#include "install/install/install.h"
#include "model/config/config.h"
#include "model/qvlink/qvlink.h"
#include "outbound/embedded/embedded.h"
#include "platform/paths/paths.h"

namespace qv::cli {

namespace {

using namespace std::chrono_literals;

std::string statusSocket() {
  return platform::MapWindowsPath(StatusSocketPath());
}

guardianapi::Client guardianClient(base::Duration limit) {
  return guardianapi::Client::WithTimeout(platform::MapWindowsPath(kGuardianSocketPath), limit);
}

// One stream connection to the Core's control socket within 500 ms, closed at once.
base::Error checkStatusSocket() {
  std::string path = statusSocket();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating zero, so a path exactly as long as the array is
  // already too long. The copy below takes size() + 1 bytes for that reason.
  if (path.size() >= sizeof(addr.sun_path)) return base::New("dial unix " + path + ": socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking, so that connect returns at once and the poll below sets the time limit.
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return base::ErrnoError(errno, "dial unix", path);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return {};
  if (errno != EINPROGRESS && errno != EAGAIN) return base::ErrnoError(errno, "dial unix", path);
  pollfd p{fd.get(), POLLOUT, 0};
  int n = ::poll(&p, 1, 500);
  if (n == 0) return base::New("dial unix " + path + ": i/o timeout");
  // A writable socket says that the attempt has ended, not that it succeeded; the outcome is read
  // from SO_ERROR. errno is used just when poll or getsockopt itself failed.
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (n < 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0)
    return base::ErrnoError(errno, "dial unix", path);
  if (soErr != 0) return base::ErrnoError(soErr, "dial unix", path);
  return {};
}

base::Result<status::Report> coreStatus(const base::Context& ctx) {
  return coreapi::FetchStatusReportContext(ctx, statusSocket());
}

// Health and probe run under one shared context, so the 12 s cover both together and a slow health
// answer leaves less for the probe.
doctor::TunnelFact tunnelFact(const std::vector<std::string>& links, bool skipProbe) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 12s);
  doctorfacts::TunnelHealthFunc health = [](const base::Context& c) -> base::Result<bool> {
    auto rt = coreapi::FetchRuntimeStateContext(c, statusSocket());
    if (!rt.ok()) return rt.error();
    return rt->TunnelHealthy;
  };
  // Stays an empty function when probing is skipped; DoctorTunnelFact receives it either way.
  doctorfacts::ProbeFunc probe;
  if (!skipProbe)
    probe = [](const base::Context& c, const std::string& host, int port) {
      return coreapi::ProbeControlContext(c, statusSocket(), host, port);
    };
  auto f = doctorfacts::DoctorTunnelFact(ctx, links, health, probe);
  cancel({});
  return f;
}

// With no observation hook on this platform, direct egress is never known here.
tristate::Tristate directEgress() {
  return tristate::Tristate::Unknown();
}

// Fills either Report or Err, so a Core that does not answer becomes a fact of its own.
doctor::TrafficFact trafficFact() {
  doctor::TrafficFact t;
  auto r = coreStatus(base::Context::Background());
  if (r.ok())
    t.Report = std::move(*r);
  else
    t.Err = r.error().Message();
  t.DirectEgress = directEgress();
  return t;
}

std::vector<doctor::Check> serviceChecks() {
  return doctor::InitServiceChecks(install::UnitInstalled(), "qv",
                                   install::WindowsServiceStateWord("is-active"),
                                   install::WindowsServiceStateWord("is-enabled"));
}

// Tells "may not read" from other failures such as a missing file. An error that carries no errno
// counts as not a permission problem.
bool permissionError(const base::Error& e) {
  auto n = base::ErrnoOf(e);
  return n && (*n == EACCES || *n == EPERM);
}

}  // namespace

base::Result<GuardianRuleReview> ReadGuardianRuleReviewLive() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 3s);
  auto list = guardianClient(3s).Rules(ctx);
  cancel({});
  if (!list.ok()) return list.error();
  GuardianRuleReview out;
  out.ConfigPath = list->ConfigPath;
  // An empty review is no error: Review stays unset and the path is still returned. Text that is
  // present but does not parse fails the whole call.
  if (!list->ReviewJSON.empty()) {
    auto j = base::ParseJson(list->ReviewJSON);
    if (!j.ok()) return j.error();
    auto review = rulereview::ReportFromJSON(*j);
    if (!review.ok()) return review.error();
    out.Review = std::move(*review);
  }
  return out;
}

// Starts as the live reader. CollectDoctorFacts tests it before calling, so an emptied reader
// gives the error "no reader" instead of an exception.
GuardianRuleReviewReader ReadGuardianRuleReview = ReadGuardianRuleReviewLive;

doctor::Check ProbeCheck(const std::string& serverLink, const std::string& target, base::Duration timeout) {
  doctor::Check c;
  c.Name = "probe";
  std::string link = serverLink;
  // One string may decode to several links; the first is probed. If nothing decodes, the text goes
  // on as it stands and ProbeServer gives the reason in its error.
  if (auto all = qvlink::DecodeAll(serverLink); all.ok() && !all->empty()) link = all->front();
  auto dir = UserRuntimeDir();
  if (!dir.ok()) {
    // A warning, not a failure: without a runtime directory the server has not been tried at all.
    c.Status = "warn";
    c.Detail = dir.error().Message();
    return c;
  }
  platform::MakeDirs(*dir, 0700);
  auto ms = setup::ProbeServer(*dir, link, target, timeout);
  if (!ms.ok()) {
    c.Status = "fail";
    c.Detail = ms.error().Message();
    return c;
  }
  c.Status = "ok";
  c.Detail = base::Sprintf("%s %dms", target, *ms);
  return c;
}

// The settings file leads to one of three branches: unreadable, unparsable or parsed. The service,
// socket, Guardian and traffic facts after them are collected in every case.
doctor::Facts CollectDoctorFacts(const DoctorOptions& o) {
  doctor::Facts f;
  f.Version = VersionText();
  f.ConfigPath = ResolveConfigPath(o.ConfigPath);

  auto bytes = base::ReadFile(LocalPath(f.ConfigPath));
  if (!bytes.ok()) {
    f.Config.ReadErr = bytes.error().Message();
    f.Config.PermissionDenied = permissionError(bytes.error());
    // Asked just when the file could not be read, as for a user without rights to it. A file that
    // was read but does not parse takes the next branch, which records ParseErr alone.
    auto g = ReadGuardianRuleReview ? ReadGuardianRuleReview()
                                    : base::Result<GuardianRuleReview>(base::New("no reader"));
    if (g.ok()) {
      f.GuardianRules.Review = std::move(g->Review);
      // The Guardian names its file by its Windows path (older ones by the local one): both
      // sides are compared as this machine opens them, and the same file is written in this
      // report's own form.
      f.GuardianRules.ConfigPath =
          LocalPath(g->ConfigPath) == LocalPath(f.ConfigPath) ? f.ConfigPath : g->ConfigPath;
    } else {
      f.GuardianRules.Err = g.error().Message();
    }
    // Without the settings there are no links to name, but the tunnel's health can still be asked
    // of the Core.
    f.Tunnel = tunnelFact({}, o.SkipProbe);
  } else if (auto cfg = config::Parse(*bytes); !cfg.ok()) {
    f.ParseErr = cfg.error().Message();
  } else {
    f.Parsed = std::move(*cfg);
    // With no server set, the probe, the tunnel and the rule review all stay unset.
    if (!f.Parsed->Server.empty()) {
      if (!o.SkipProbe) f.Probe = ProbeCheck(f.Parsed->Server, o.Target, o.Timeout);
      f.Tunnel = tunnelFact(f.Parsed->Transports, o.SkipProbe);
      f.RuleReview = rulereview::Review(rulereviewsrc::Assemble(
          *f.Parsed, embedded::ChinaDomainList(), [] { return coreStatus(base::Context::Background()); }));
    }
  }

  f.Service = serviceChecks();
  if (auto e = checkStatusSocket()) f.StatusSocketErr = e.Message();

  auto st = ReadGuardianStatus();
  // A Guardian that does not answer leaves this fact unset, and its missing status also rules out
  // the fleet request further down.
  if (st.ok()) {
    doctor::GuardianFact g;
    g.DNS = {st->DNSState, st->DNSManaged, st->DNSService};
    g.Recovery = {st->Recovery.State, st->Recovery.Stage, static_cast<int>(st->Recovery.Attempt),
                  st->Recovery.LastErrorCode};
    g.Desired = st->Desired;
    f.Guardian = std::move(g);
  }
  if (o.TerminalChecks) f.Platform = platformcheck::TerminalProxyChecks();
  f.Traffic = trafficFact();

  // The fleet request is sent just to a Guardian that lists "fleet" among its capabilities;
  // otherwise the fact stays unset. Once sent, both an answer and an error make a fact.
  if (st.ok() && st->Capabilities &&
      std::find(st->Capabilities->begin(), st->Capabilities->end(), "fleet") != st->Capabilities->end()) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    guardianapi::FleetRequest req;
    req.Action = "status";
    auto answer = guardianClient(5s).Fleet(ctx, req);
    cancel({});
    f.Fleet = answer.ok() ? doctorfacts::DoctorFleetFact({}, *answer)
                          : doctorfacts::DoctorFleetFact(answer.error(), guardianapi::FleetResponse{});
  }
  return f;
}

doctor::Report CollectClientDoctorWith(const DoctorOptions& o) {
  return doctor::Judge(CollectDoctorFacts(o));
}

std::vector<std::string> DoctorNextActions(const doctor::Report& r) {
  std::vector<std::string> out;
  for (const auto& c : r.Checks) {
    // "not_checked" gets past this test, so what could not be checked still yields actions.
    if (c.Hint.empty() || c.Status == "ok" || c.Status == "info") continue;
    // " a ; b;; c ;" splits into five pieces, two of them empty once trimmed, and yields a, b, c.
    for (const auto& piece : base::Split(c.Hint, ";")) {
      auto t = base::TrimSpace(piece);
      if (!t.empty()) out.emplace_back(t);
    }
  }
  return out;
}

// Prints whatever hint the report holds, whatever the status, so an "info" check shows its hint
// here although DoctorNextActions passes it over.
std::vector<DoctorLineSpec> RenderDoctorReport(const doctor::Report& r) {
  std::vector<DoctorLineSpec> out;
  for (const auto& c : r.Checks) {
    std::string key = c.Name;
    std::replace(key.begin(), key.end(), '_', ' ');
    out.push_back({c.Status, key, c.Detail});
    if (!c.Hint.empty()) out.push_back({"hint", key, c.Hint});
  }
  return out;
}

void DoctorLine(std::ostream& out, const std::string& status, const std::string& key,
                const std::string& value) {
  out << "[" << base::ToUpper(status) << "] " << key << ": " << value << "\n";
}

base::Error doctorAction(Invocation& inv) {
  // A malformed target is refused before any file is read or socket dialled.
  if (auto e = CheckTarget(inv.String("target"))) return e;
  DoctorOptions o;
  o.ConfigPath = inv.String("config");
  o.Target = inv.String("target");
  o.Timeout = inv.Dur("timeout");
  o.SkipProbe = inv.Bool("skip-probe");
  o.TerminalChecks = true;
  // Returns ahead of the heading, so standard output holds nothing but the JSON; the archive step
  // at the end is left out as well.
  if (inv.Bool("json")) return WriteJSON(inv.Out(), base::Json(CollectClientDoctorWith(o)));

  inv.Out() << "qv doctor\n";
  DoctorLine(inv.Out(), "ok", "version", VersionText());
  // The collection may wait on several deadlines, so the heading is pushed out first.
  inv.Out().flush();
  doctor::Report r = CollectClientDoctorWith(o);
  for (const auto& l : RenderDoctorReport(r)) DoctorLine(inv.Out(), l.Status, l.Key, l.Value);
  inv.Out().flush();
  AutoArchiveAfterClientCommand("doctor", {}, true);
  // A report with failed checks is still a completed command: the verdict is in the text, not in
  // the returned error.
  return {};
}

}  // namespace qv::cli
