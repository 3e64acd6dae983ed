/*
 * Gathers the facts from which the doctor makes its judgement: configuration, server probe,
 * tunnel, rules, fleet, service, control socket, Guardian state and traffic.
 * CollectDoctorFactsWith takes them in turn, and a step that fails leaves its error in the facts
 * while the later steps still run. Contact with the host goes largely through the functions in
 * DoctorCollectorDeps, which LiveDoctorDeps fills with the real ones, bound to one socket path.
 * Probes of the server pass through a memo that lives for one collection.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "base/atomic_file.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/syserr.h"
#include "base/version.h"
#include "core/setup/identity.h"
#include "diag/observe/observe.h"
#include "diag/platformcheck/platformcheck.h"
#include "guardian/doctorfacts/doctorfacts.h"
#include "guardian/fleetadmin/fleetadmin.h"
#include "guardian/fleetstate/fleet_state.h"
#include "guardian/localapi/rules_route.h"
#include "install/install/install.h"
#include "model/config/config.h"

namespace qv::doctorfacts {

namespace {

using ProbeFn = std::function<base::Result<ProbeOutcome>(const base::Context&, const std::string&, int)>;

// One probe per address for one collection: the probe line and the tunnel fact that test
// the same server cost one dial.
class ProbeMemo {
 public:
  explicit ProbeMemo(ProbeFn probe) : probe_(std::move(probe)) {}
  base::Result<ProbeOutcome> Probe(const base::Context& ctx, const std::string& host, int port) {
    // Brackets keep a host that contains colons apart from its port: host "a:b" with port 1
    // becomes "[a:b]:1", host "c" becomes "c:1".
    std::string key =
        (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    {
      std::lock_guard lock(mu_);
      if (auto it = done_.find(key); it != done_.end()) return it->second;
    }
    // Dials without the lock, so a slow probe does not hold up other addresses. Two callers that
    // miss the same key at once may both dial; emplace then keeps the first result and both return
    // it. Failures are stored too, so they are not tried again.
    auto r = probe_(ctx, host, port);
    std::lock_guard lock(mu_);
    return done_.emplace(key, r).first->second;
  }

 private:
  ProbeFn probe_;
  std::mutex mu_;  // guards done_
  std::map<std::string, base::Result<ProbeOutcome>> done_;
};

}  // namespace

std::string DoctorCollectorDeps::SockPath() const {
  return Sock.empty() ? coreapi::DefaultSocketPath() : Sock;
}

doctor::Check DoctorProbeCheck(const base::Context& ctx, const std::string& serverLink,
                               const ProbeFn& probe) {
  auto host = setup::FindLinkHost(serverLink);
  int port = setup::LinkPort(serverLink);
  // Port 0 is taken as a link without a readable port. The line is a warning, since nothing has
  // been learnt about the server itself.
  if (!host || host->empty() || port == 0)
    return doctor::Line("probe", "warn", doctor::Say("could not read the server address from the link"));
  std::string target = "tcp " + *host + ":" + std::to_string(port);
  auto r = probe(ctx, *host, port);
  // An error means the probe gave no verdict, hence a warning; only an outcome that says the
  // server is unreachable becomes a failure below.
  if (!r.ok())
    return doctor::Line("probe", "warn", doctor::Say("{0} not probed: {1}", target, r.error().Message()));
  if (r->Reachable)
    return doctor::Line("probe", "ok", doctor::Say("{0} {1}ms", target, static_cast<long>(r->RTTMS)));
  return doctor::Line("probe", "fail", doctor::Say("{0}", target + " " + r->Error));
}

std::vector<doctor::Check> LiveServiceChecks(const base::Context& ctx) {
  install::WindowsServiceExecOps ops;
  auto def = ops.Read(base::Context::Background());
  // A service that runs another subcommand counts as not installed, and so does a definition that
  // cannot be read. In the same way, a failed query of the loaded state counts as not loaded.
  bool installed = def.ok() && def->Subcommand == "guardian";
  (void)ctx;
  auto loaded = install::GuardianLoaded();
  return doctor::DarwinServiceChecks(installed, loaded.ok() && *loaded);
}

base::Error DialControlSocket(const base::Context& ctx, const std::string& path) {
  (void)ctx;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Refusing an equal length leaves room for the final NUL, which the zeroed struct supplies: with
  // a sun_path of 108 bytes the longest path is 107.
  if (path.size() >= sizeof(addr.sun_path)) return base::Errorf("dial unix %s: socket path too long", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  // Non-blocking, so that a listener that does not answer is bounded by the poll below and not by
  // connect. Nothing is sent; reaching the listener is the whole test.
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::ErrnoError(errno, "dial unix", path);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return base::ErrnoError(errno, "dial unix", path);
    pollfd p{fd.get(), POLLOUT, 0};
    int n = ::poll(&p, 1, 500);
    if (n == 0) return base::Errorf("dial unix %s: i/o timeout", path);
    // poll tells only that the connect has ended, not how; SO_ERROR holds the outcome, 0 for
    // success.
    int soerr = 0;
    socklen_t len = sizeof(soerr);
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (n < 0 || soerr != 0) return base::ErrnoError(n < 0 ? errno : soerr, "dial unix", path);
  }
  if (!fd.close()) return base::ErrnoError(errno, "close", path);
  return {};
}

doctor::TrafficFact GuardianTrafficFact(
    const base::Context& ctx, const std::string& sock,
    const std::function<tristate::Tristate(const base::Context&)>& directEgress) {
  doctor::TrafficFact f;
  auto rep = coreapi::FetchStatusReportContext(ctx, sock);
  if (rep.ok())
    f.Report = std::move(*rep);
  else
    f.Err = rep.error().Message();
  // Asked even when the report failed, as it does not depend on it. Without a function the field
  // keeps its default.
  if (directEgress) f.DirectEgress = directEgress(ctx);
  return f;
}

std::optional<doctor::BypassRoutesFact> DoctorBypassRoutesFact(const base::Context&) {
  return std::nullopt;
}

doctor::Facts CollectDoctorFactsWith(const base::Context& ctx, const std::string& configPath,
                                     const guardianapi::Status& status, const DoctorCollectorDeps& deps) {
  doctor::Facts f;
  f.Version = base::kVersion;
  f.ConfigPath = configPath;
  const std::string sock = deps.SockPath();
  auto data = base::ReadFile(configPath);
  if (!data.ok()) {
    f.Config.ReadErr = data.error().Message();
    auto no = base::ErrnoOf(data.error());
    // The error may carry no errno; the file is then unreadable but not marked as denied.
    f.Config.PermissionDenied = no && (*no == EACCES || *no == EPERM);
    f.GuardianRules.ConfigPath = configPath;
    f.GuardianRules.Err = "guardian cannot read this config either: " + data.error().Message();
  } else if (auto cfg = config::Parse(*data); !cfg.ok()) {
    // Probe, tunnel and rule review need a parsed configuration and are left out; the checks after
    // this block still run.
    f.ParseErr = cfg.error().Message();
  } else {
    f.Parsed = *cfg;
    if (!cfg->Server.empty()) {
      // Shared by the two lambdas below. The probe line goes first, and the tunnel check gets its
      // stored result for the same host and port.
      std::shared_ptr<ProbeMemo> memo;
      if (deps.Probe) {
        memo = std::make_shared<ProbeMemo>(deps.Probe);
        f.Probe = DoctorProbeCheck(
            ctx, cfg->Server,
            [memo](const base::Context& c, const std::string& h, int p) { return memo->Probe(c, h, p); });
      }
      if (deps.TunnelHealthy) {
        // Stays empty when there is no Probe, so DoctorTunnelFact has to accept an empty function.
        ProbeFunc p;
        if (memo)
          p = [memo](const base::Context& c, const std::string& h,
                     int port) -> base::Result<coreapi::ProbeResult> {
            auto o = memo->Probe(c, h, port);
            if (!o.ok()) return o.error();
            return coreapi::ProbeResult{h, port, o->Reachable, o->RTTMS, o->Error, o->ErrorCode};
          };
        f.Tunnel = DoctorTunnelFact(ctx, cfg->Transports, deps.TunnelHealthy, p);
      }
      f.RuleReview = localapi::ReviewRulesAt(
          configPath, [ctx, sock]() { return coreapi::FetchStatusReportContext(ctx, sock); });
    }
  }
  if (deps.BypassRoutes) f.BypassRoutes = deps.BypassRoutes(ctx);
  if (!configPath.empty()) {
    auto fleet = fleetadmin::FleetStatusResponse(fleetstate::AdminStatePath(configPath), configPath);
    f.Fleet = DoctorFleetFact(fleet.ok() ? base::Error{} : fleet.error(),
                              fleet.ok() ? *fleet : guardianapi::FleetResponse{});
  }
  // Service and Dial fall back on the live checks when unset, whereas the other functions are
  // simply skipped. A caller that wants to stay off the real host must set both.
  f.Service = deps.Service ? deps.Service(ctx) : LiveServiceChecks(ctx);
  if (base::Error e = deps.Dial ? deps.Dial(ctx, sock) : DialControlSocket(ctx, sock))
    f.StatusSocketErr = e.Message();
  // Copied from the status passed in and not fetched, so it shows the moment at which the caller
  // took that status.
  doctor::GuardianFact g;
  g.DNS = {status.DNSState, status.DNSManaged, status.DNSService};
  g.Recovery = {status.Recovery.State, status.Recovery.Stage, static_cast<int>(status.Recovery.Attempt),
                status.Recovery.LastErrorCode};
  g.Desired = status.Desired;
  f.Guardian = g;
  if (deps.Platform) f.Platform = deps.Platform(ctx);
  f.Traffic = GuardianTrafficFact(ctx, sock, deps.DirectEgress);
  return f;
}

DoctorCollectorDeps LiveDoctorDeps(const std::string& sock) {
  DoctorCollectorDeps d;
  d.Sock = sock;
  // Must follow the assignment to d.Sock. The path is settled once, so the callbacks that capture
  // it all ask the same socket.
  const std::string path = d.SockPath();
  d.Probe = [path](const base::Context& ctx, const std::string& host,
                   int port) -> base::Result<ProbeOutcome> {
    auto r = coreapi::ProbeControlContext(ctx, path, host, port);
    if (!r.ok()) return r.error();
    // Drops the host and port of the answer; the tunnel check's lambda puts them back from its own
    // arguments.
    return ProbeOutcome{r->Reachable, r->RTTMS, r->Error, r->ErrorCode};
  };
  d.Platform = [](const base::Context& ctx) { return platformcheck::Collect(ctx); };
  d.Service = LiveServiceChecks;
  d.Dial = DialControlSocket;
  d.DirectEgress = [path](const base::Context& ctx) {
    return observe::DirectEgress(ctx, observe::LiveDeps(path));
  };
  d.TunnelHealthy = [path](const base::Context& ctx) -> base::Result<bool> {
    auto rt = coreapi::FetchRuntimeStateContext(ctx, path);
    // An error means the Core could not be asked, which is kept apart from a Core that answers
    // false.
    if (!rt.ok()) return rt.error();
    return rt->TunnelHealthy;
  };
  d.BypassRoutes = DoctorBypassRoutesFact;
  return d;
}

doctor::Facts CollectDoctorFacts(const base::Context& ctx, const std::string& configPath,
                                 const guardianapi::Status& status) {
  return CollectDoctorFactsWith(ctx, configPath, status, LiveDoctorDeps(coreapi::DefaultSocketPath()));
}

}  // namespace qv::doctorfacts
