// RunDaemon: the start-up order, the startup-recovery supervision and the wait for the end.
#include "guardian/daemon/daemon.h"
#include "guardian/daemon/daemon_internal.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <thread>

#include "base/atomic_file.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/log.h"
#include "base/version.h"
#include "core/coreapi/coreapi.h"
#include "diag/doctor/doctor.h"
#include "guardian/barrier/barrier.h"
#include "guardian/corerunner/runner.h"
#include "guardian/daemon/bridge.h"
#include "guardian/daemon/daemon_testing.h"
#include "guardian/daemon/wiring_internal.h"
#include "guardian/doctorfacts/doctorfacts.h"
#include "guardian/fleetadmin/fleetadmin.h"
#include "guardian/fleetblob/fleet_blob.h"
#include "guardian/fleetcollect/fleet_collect.h"
#include "guardian/fleetmember/fleetmember.h"
#include "guardian/fleetreport/fleetreport.h"
#include "guardian/health/health.h"
#include "guardian/hooks/hooks.h"
#include "guardian/lanapi/lanapi.h"
#include "guardian/localapi/localapi.h"
#include "guardian/localapi/rules_route.h"
#include "guardian/manager/manager.h"
#include "guardian/pathrecovery/pathrecovery.h"
#include "guardian/policypush/policysync_push.h"
#include "guardian/reconcile/reconcile.h"
#include "guardian/state/store.h"
#include "guardian/tunnelwatch/tunnelwatch.h"
#include "host/winfw/winfw.h"
#include "model/config/config.h"
#include "model/secdir/secdir.h"
#include "platform/paths/paths.h"
#include "platform/proc/process.h"

namespace qv::daemon {

using base::Error;
using base::Errorf;
using namespace std::chrono_literals;

namespace {

// Without a recorded SID, uid stays 0 and sid stays empty.
struct GuardianOwner {
  uint32_t uid = 0;
  std::string sid;
};

// The numeric OwnerUID is only checked for its range: -1 and 4294967296 are refused, and an
// accepted value is not copied into the result. What decides the result is OwnerSID: when it is
// present, uid becomes localapi::kOwnerUID and the SID travels beside it for the peer check.
base::Result<GuardianOwner> loadGuardianOwner(const std::string& path) {
  auto data = base::ReadFileAtMost(path, yamldoc::kMaxBytes);
  if (!data.ok()) return Errorf("read Guardian configuration: %w", data.error());
  auto cfg = config::Parse(*data);
  if (!cfg.ok()) return Errorf("parse Guardian configuration: %w", cfg.error());
  if (cfg->OwnerUID < 0 || cfg->OwnerUID > static_cast<int64_t>(UINT32_MAX))
    return base::New("Guardian owner UID is out of range");
  GuardianOwner o;
  if (!cfg->OwnerSID.empty()) {
    o.uid = localapi::kOwnerUID;
    o.sid = cfg->OwnerSID;
  }
  return o;
}

// Falls back to the Program Files path when the path of the started executable comes back empty.
std::string RunningExecutable() {
  std::string self = platform::StartedExecutable();
  return self.empty() ? platform::ProgramFilesExe() : self;
}

// Runs body on a thread of its own; a throw is logged as "<event> recovered=..." and ends it.
std::thread GuardedTask(const char* event, std::function<void()> body) {
  // An exception that leaves the function of a std::thread ends the whole process through
  // std::terminate, hence the two catches. The event is captured as a pointer, not as a copy of
  // its text, so it must outlive the thread; the callers here pass literals.
  return std::thread([event, body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      base::Logf("%s recovered=%v\n%s", event, e.what(),
                 "(no stack: the exception was caught at the task's root)");
    } catch (...) {
      base::Logf("%s recovered=%v\n%s", event, "unknown exception",
                 "(no stack: the exception was caught at the task's root)");
    }
  });
}

// A signal closed once, that any number of threads can wait for within a context.
class DoneSignal {
 public:
  // done_ is never set back, so a Wait that begins after Close returns at once.
  void Close() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  Error Wait(const base::Context& ctx) {
    // The end of the context is not guarded by mu_, so the callback takes the lock before it
    // notifies; otherwise the wake-up could fall between the waiter's check and its sleep and be
    // lost. It is registered before this thread locks mu_, so it could not deadlock here even if
    // it ran at once.
    uint64_t id = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_ || ctx.Done(); });
    // When both have happened, the finished signal wins over the ended context, and the caller
    // gets no error.
    bool done = done_;
    // The lock is given up before the callback is removed, because a callback still running needs
    // mu_ to finish.
    lock.unlock();
    if (id) ctx.RemoveOnDone(id);
    if (done) return {};
    return Errorf("wait for startup recovery: %w", ctx.Err());
  }

 private:
  std::mutex mu_;  // guards done_
  std::condition_variable cv_;
  bool done_ = false;
};

// Tries RunStartupRecovery once, then Recover again and again until one succeeds or ctx ends. Each
// attempt has a 60 s bound of its own, so a slow one does not use up the time of the next. The
// pauses between attempts are 100 ms, 200 ms, 400 ms and so on, up to 5 s.
void runStartupRecovery(const base::Context& ctx, manager::Manager& m) {
  StartupRecoveryLog log;
  {
    auto [c, cancel] = base::WithTimeout(ctx, 60s);
    Error e = m.RunStartupRecovery(c);
    cancel({});
    log.Observe(e);
    if (!e) return;
  }
  base::Duration delay = 100ms;
  for (;;) {
    // False means that ctx ended during the pause: the loop leaves without another attempt and
    // without a log line.
    if (!ctx.WaitFor(delay)) return;
    auto [c, cancel] = base::WithTimeout(ctx, 60s);
    Error e = m.Recover(c);
    cancel({});
    log.Observe(e);
    if (!e) return;
    delay = nextRecoveryDelay(delay);
  }
}

}  // namespace

// Doubles the pause up to a ceiling of 5 s. The test at 2500 ms keeps the doubling from passing
// the ceiling: 1600 ms gives 3200 ms, and 3200 ms gives 5 s instead of 6400 ms.
base::Duration nextRecoveryDelay(base::Duration current) {
  if (current >= 2500ms) return 5s;
  return current * 2;
}

// Counts each failure but compares its text only with the last one logged. Failures A, A, B, A
// give lines for attempts 1, 3 and 4; a success after them reports after_failures=4. A success
// with no failure before it logs nothing.
void StartupRecoveryLog::Observe(const Error& err) {
  if (err) {
    ++failures_;
    // anyLogged_ lets a first failure with an empty message through, which would otherwise equal
    // the initial lastLogged_.
    if (anyLogged_ && err.Message() == lastLogged_) return;
    anyLogged_ = true;
    lastLogged_ = err.Message();
    base::Logf(
        "guardian_startup_recovery_failed attempt=%d err=%v (retried every few seconds; the same error is "
        "not "
        "logged again)",
        failures_, err);
    return;
  }
  if (failures_ > 0) base::Logf("guardian_startup_recovery_recovered after_failures=%d", failures_);
}

// The first match decides, so the sentinels are tested before the general manager::UpdateError. No
// error, or one that matches nothing here, is returned as it came.
Error ManagerBridge::Translate(const Error& e) {
  if (!e) return e;
  Error also;
  if (base::Is(e, manager::ErrStartupRecoveryIncomplete))
    also = localapi::ErrStartupRecoveryIncomplete;
  else if (base::Is(e, manager::ErrGuardianBusy))
    also = localapi::ErrGuardianBusy;
  else if (base::Is(e, manager::ErrUpdateNeedsAttention))
    also = Error(
        std::make_shared<localapi::UpdateError>("update_needs_attention", "update_needs_attention", ""));
  else if (const auto* u = base::As<manager::UpdateError>(e))
    also = Error(std::make_shared<localapi::UpdateError>(u->Code, u->Code, u->StartFailure));
  if (!also) return e;
  auto rep = std::make_shared<base::ErrorRep>(e.Message(), e.Code());
  // Both errors become causes, so base::Is finds the Manager's sentinel as well as the local
  // API's, while the message and code stay those of e.
  rep->Causes = {e, also};
  return Error(rep);
}

// A snapshot that cannot be loaded gives nullopt, which is different from an intent without a
// hold: there the result is present and only Hold is left empty.
std::optional<localapi::PublishedIntent> ManagerBridge::PublishedIntent() {
  auto snap = m_.LoadIntentSnapshot(std::chrono::system_clock::now());
  if (!snap.ok()) return std::nullopt;
  localapi::PublishedIntent out;
  out.Desired = snap->Desired;
  if (snap->HoldArmed) out.Hold = guardianapi::MaintenanceHoldStatus{snap->Hold.Reason, snap->Hold.ExpiresAt};
  return out;
}

DaemonOptions PlatformDaemonOptions(const std::string& configPath) {
  DaemonOptions o;
  o.ConfigPath = configPath;
  o.SocketPath = platform::MapWindowsPath("C:\\ProgramData\\qv\\guardian.sock");
  return o;
}

// Uses the same loader as RunDaemon, so the check and the start-up judge a given file by the same
// rules.
Error CheckDaemonConfig(const std::string& configPath) {
  return loadGuardianOwner(configPath).error();
}


// The fleet issuer: protected only while a Manager protects the host; the current server's
// store through the tunnel, every other through the Core's relay.
static std::shared_ptr<fleetadmin::Issuer> fleetIssuerFor(const std::string& configPath, manager::Manager* mp) {
  auto is = std::make_shared<fleetadmin::Issuer>();
  is->ConfigPath = configPath;
  // A null Manager counts as not protected. The pointer is not owned, so the issuer's task has to
  // be joined before the Manager is destroyed.
  is->Protected = [mp] { return mp && mp->Status().ProtectionState == "protected"; };
  is->Now = [] { return std::chrono::system_clock::now(); };
  // The dial is made once, here, and shared by the later calls through the captured pointer.
  is->PutCurrent = [dial = fleetblob::DialThroughTunnel()](const base::Context& c, const std::string& id,
                                                           const std::string& body) {
    return fleetblob::PutBlob(c, *dial, id, body);
  };
  is->BlobVia = [](const base::Context& c, const coreapi::BlobViaRequest& r) {
    return coreapi::BlobVia(c, coreapi::DefaultSocketPath(), r);
  };
  is->RunningState = [](const base::Context& c) {
    auto rt = coreapi::FetchRuntimeStateContext(c, coreapi::DefaultSocketPath());
    // A failed fetch becomes a default RuntimeState, so the issuer sees no error from this call.
    return rt.ok() ? *rt : coreapi::RuntimeState{};
  };
  return is;
}

// The collector of the members' statuses and reports, with the same two roads to the stores.
static std::shared_ptr<fleetcollect::Collector> fleetCollectorFor(const std::string& configPath,
                                                                  manager::Manager* mp) {
  auto c = std::make_shared<fleetcollect::Collector>();
  c->ConfigPath = configPath;
  c->Protected = [mp] { return mp && mp->Status().ProtectionState == "protected"; };
  c->Now = [] { return std::chrono::system_clock::now(); };
  // Builds a new source on each call from the configuration passed in, so the collector is not
  // tied to the configuration of the start-up.
  c->Source = [](const base::Context& ctx, const config::Config& cfg) {
    return std::unique_ptr<fleetblob::BlobSource>(fleetblob::NewLiveBlobSource(ctx, cfg));
  };
  c->AdminVersion = base::kVersion;
  return c;
}

// Builds the parts from the Manager outwards and takes them down after the tasks have been joined,
// because many closures below hold plain pointers to the Manager, the watch, the LAN API and path
// recovery. Up to the first task a failure can simply return; from then on an early return has to
// go through joinAll, since destroying a joinable std::thread terminates the process.
Error RunDaemon(const base::Context& parent, DaemonOptions opts) {
  // 1-2: platform and rights.
  if (Error e = hooks::RequireDaemonPlatform()) return e;
  if (!platform::CurrentProcessElevated())
    return base::New("Guardian daemon requires root (an elevated administrator or LocalSystem on Windows)");
  // 3: the owner.
  auto owner = loadGuardianOwner(opts.ConfigPath);
  if (!owner.ok()) return owner.error();
  opts.LocalAPIOwnerUID = owner->uid;
  // A caller's own identification is kept. Otherwise the SID is copied into the closure, which
  // does not depend on owner.
  if (!opts.PeerCredentials) {
    std::string sid = owner->sid;
    opts.PeerCredentials = [sid](int fd) { return localapi::IdentifyPeer(fd, sid); };
  }
  // 4: config.yaml is the Guardian's to read, nobody else's to change.
  if (Error e = secdir::RestrictToAdministrators(opts.ConfigPath))
    base::Logf("guardian_config_acl_not_restricted path=%s err=%v", opts.ConfigPath, e);
  const DaemonTestHooks* th = opts.TestHooks.get();
  // 5-6: the Core runner.
  corerunner::Options ro;
  ro.ExecutablePath = th && !th->CoreExecutable.empty() ? th->CoreExecutable : RunningExecutable();
  ro.ConfigPath = opts.ConfigPath;
  ro.DNSListen = opts.DNSListen;
  ro.StatePath = corerunner::DefaultStatePath();
  ro.StartFailurePath = corerunner::DefaultStartFailurePath();
  auto runner = std::make_shared<corerunner::ExecCoreRunner>(ro);
  // 8: the store.
  auto store = std::make_shared<state::Store>(state::DefaultPaths());
  if (Error e = store->EnsureDirectories()) return Errorf("prepare Guardian state directory: %w", e);
  // 9: the Manager.
  config::Config cfg = loadGuardianConfigOrDefault(opts.ConfigPath);
  manager::ManagerOptions mo = managerOptionsFor(cfg, opts, store, runner);
  // The failure reporter reads the status of the Manager made after it, until it is gone.
  auto statusSource = std::make_shared<std::atomic<manager::Manager*>>(nullptr);
  auto reports = failureReporterFor(opts, [statusSource]() -> std::optional<guardianapi::Status> {
    manager::Manager* mp = statusSource->load();
    if (!mp) return std::nullopt;
    return mp->Status();
  });
  // One bridge serves both the Manager and the path recovery below, so their records reach the
  // same reporter.
  auto reportBridge = std::make_shared<ReporterBridge>(reports);
  mo.Reporter = reportBridge;
  if (th && !th->HealthProbeAddr.empty()) {
    auto h = std::make_shared<health::HealthChecker>();
    h->DNSInsideTUN = opts.DNSListen.empty();
    h->ProbeAddr = th->HealthProbeAddr;
    h->Clock = th->HealthClock;
    mo.Health = h;
  }
  auto made = manager::Manager::NewManager(std::move(mo));
  if (!made.ok()) return made.error();
  std::unique_ptr<manager::Manager> m = std::move(*made);
  // From here on the closures that hold statusSource see a live Manager.
  statusSource->store(m.get());
  ManagerBridge bridge(*m);
  // 10.
  const char* outlives = std::getenv("QV_CORE_OUTLIVES_GUARDIAN");
  // Only the exact value "1" turns this on; "true" or an empty value does not.
  bool coreOutlivesGuardian = outlives && std::string(outlives) == "1";
  // 11: every task below ends with this context.
  auto [ctx, cancel] = base::WithCancel(parent);
  std::vector<std::thread> tasks;
  // Cancels before it joins: tasks that run until their context ends would otherwise keep join
  // waiting. Clearing the list makes a second call harmless.
  auto joinAll = [&] {
    cancel({});
    for (auto& t : tasks)
      if (t.joinable()) t.join();
    tasks.clear();
  };

  // 12: the one-shot retirement of an older menu helper, then the LAN API (router mode only).
  tasks.push_back(
      std::thread([c = ctx] { hooks::RetireMenuHelperAtStart(c, hooks::WindowsRetireMenuHelper); }));
  lanapi::Deps ld;
  ld.Version = base::kVersion;
  if (th && th->LANIfaceAddrs) ld.IfaceAddrs = th->LANIfaceAddrs;
  ld.Status = [mp = m.get()] {
    auto s = mp->Status();
    return lanapi::StatusView{s.Desired, s.ProtectionState};
  };
  ld.Core = [](const base::Context& c) -> base::Result<lanapi::CoreView> {
    auto rt = fetchCoreRuntime(c);
    if (!rt.ok()) return rt.error();
    return lanapi::CoreView{rt->Reachable, rt->TunnelHealthy, rt->Server};
  };
  config::Config lanCfg = loadGuardianConfigOrDefault(opts.ConfigPath);
  // One server-switch lock for the local API's server routes and the LAN API's server
  // action, so that each refuses while the other switches. The LAN's switch is the local
  // API's; it is set before the LAN API starts serving.
  auto switchLock = std::make_shared<std::mutex>();
  ld.ServerSwitchLock = switchLock;
  // One lock over every edit of config.yaml: the local API's routes and the tunnel watch.
  auto configEdit = std::make_shared<std::mutex>();
  tunnelwatch::Deps wd = tunnelwatch::LiveWatchDeps(
      opts.ConfigPath, [mp = m.get()] { return mp->Status().Desired; }, switchLock, configEdit);
  if (th && th->WatchNow) wd.Now = th->WatchNow;
  // Zero or a negative interval leaves the live default in place.
  if (th && th->WatchInterval > base::Duration::zero()) wd.Interval = th->WatchInterval;
  auto watch = std::make_shared<tunnelwatch::TunnelWatch>(std::move(wd));
  // The LAN API is built before the local API but has to call it, so it gets an empty slot that is
  // filled once the local API exists. The weak pointer does not keep that API alive; when it is
  // empty or expired, a switch is answered with 503.
  auto apiRef = std::make_shared<std::weak_ptr<localapi::LocalAPI>>();
  ld.SwitchServer = [apiRef](const base::Context&, const std::string& name,
                             const std::string& actor) -> lanapi::SwitchAnswer {
    auto api = apiRef->lock();
    if (!api) return {503, "{\"error\":\"the Guardian is shutting down\"}"};
    auto [status, body] = api->SwitchServer(name, actor);
    return {status, std::move(body)};
  };
  // May be null, so the uses below test it first.
  std::unique_ptr<lanapi::LANAPI> lan = lanapi::LANAPIFor(&lanCfg, opts.ConfigPath, std::move(ld), &bridge);

  // Network path recovery: the Core's rebinding through its control socket, behind the
  // fence of every Manager transition, holding the mutation slot while it asks the Core.
  pathrecovery::Deps pd;
  pd.Status = [mp = m.get()] { return mp->Status(); };
  pd.AcquireMutation = [mp = m.get()](const base::Context& c) { return mp->AcquireMutation(c); };
  pd.ReleaseMutation = [mp = m.get()] { mp->ReleaseMutation(); };
  pd.Core = std::make_shared<pathrecovery::ControlSocketPath>(coreapi::DefaultSocketPath());
  pd.Report = [reportBridge](const std::string& signature, const std::string& code, const std::string& stage,
                             const std::string& errorCode) {
    reportBridge->Record(signature, {code, stage, errorCode});
  };
  // After a rebinding the DNS hand-over is checked again (run while the transaction holds
  // the slot, so the Manager's runtime state is its own to read).
  pd.Reprotect = [mp = m.get()](const base::Context& c) {
    return mp->EnsureDNSManaged(c, mp->CoreRuntime());
  };
  auto paths = std::make_unique<pathrecovery::PathRecovery>(std::move(pd));
  // The Manager calls these around its transitions, through plain pointers into paths. That is why
  // the fence is cleared before paths is destroyed at the end.
  m->SetPathRecoveryFence([p = paths.get()](bool requeueAny) { p->BeginTransition(requeueAny); },
                          [p = paths.get()] { p->EndTransition(); },
                          [p = paths.get()] { p->RetireCompleted(); });

  // 14: serving and recovering.
  auto loop = std::make_shared<reconcile::Loop>(*m, reconcile::LoopOptions{
                                                        liveReconcileObservation,
                                                        th ? th->ReconcileClock : nullptr,
                                                        throughputRecorderFor(opts.ConfigPath),
                                                        [p = paths.get()] { return p->InFlight(); },
                                                    });
  localapi::LocalAPIOptions lo = localAPIOptionsFor(opts, coreOutlivesGuardian);
  auto issuer = fleetIssuerFor(opts.ConfigPath, m.get());
  m->SetFleet(issuer);
  lo.FleetIssueSoon = [mp = m.get()] { mp->FleetIssueSoon(); };
  auto collector = fleetCollectorFor(opts.ConfigPath, m.get());
  // The member's report sender: the Guardian's own doctor verdict, the watch's outage.
  auto reportSender = fleetreport::NewFleetReportSender(
      opts.ConfigPath, [mp = m.get()] { return mp && mp->Status().ProtectionState == "protected"; },
      [w = watch.get()] { return w->CurrentDown(); },
      [statusSource, cfgPath = opts.ConfigPath](const base::Context& c) -> base::Result<doctor::Report> {
        // Goes through statusSource rather than the Manager's pointer, so a call without a Manager
        // gives an empty report.
        manager::Manager* mp = statusSource->load();
        if (!mp) return doctor::Report{};
        return doctor::Judge(doctorfacts::CollectDoctorFacts(c, cfgPath, mp->Status()));
      });
  // The member's puller, in every Guardian: it does nothing until member.json appears. After
  // each pull the device status goes out, followed by the outbox.
  auto puller = fleetmember::NewLivePuller(
      opts.ConfigPath, [mp = m.get()] { return mp->Status().ProtectionState == "protected"; },
      [mp = m.get()](const base::Context& c) { return mp->RestartCoreForSettings(c); },
      [watch] { return watch->CurrentDown(); }, switchLock, configEdit);
  auto statusWriter = std::make_shared<fleetreport::StatusWriter>();
  statusWriter->ConfigPath = opts.ConfigPath;
  statusWriter->Protected = [mp = m.get()] { return mp->Status().ProtectionState == "protected"; };
  statusWriter->Status = fleetreport::LiveStatusDeps();
  // Set before the puller's task starts, so the thread does not race with this assignment.
  puller->Status = [statusWriter](const base::Context& c) { statusWriter->ReportAfterPull(c); };
  // A copy of the puller's own dependencies; EraseStatus is added to the copy alone, which the
  // join and leave actions use.
  fleetmember::Deps memberDeps = puller->Apply;
  memberDeps.EraseStatus = [reportSender](const base::Context& c, const std::string& id) {
    return reportSender->EraseStatus(c, id);
  };
  // The closure keeps the collector, the sender and the puller alive by shared ownership, but
  // holds the Manager by a plain pointer. The dependencies are put together anew for each request.
  lo.Fleet = [mp = m.get(), owner = lo.OwnerUID, cfg = opts.ConfigPath, collector, reportSender, puller,
              memberDeps](localapi::Request& r) {
    fleetadmin::HandlerDeps d;
    d.OwnerUID = owner;
    d.ConfigPath = cfg;
    d.Issue = [mp](const base::Context& ic) { return mp->IssueFleet(ic); };
    d.Members = [collector](const base::Context& c, bool refresh) { return collector->Members(c, refresh); };
    d.Reports = collector;
    d.ReportSend = [reportSender](localapi::Request& req, const guardianapi::FleetRequest& fr) {
      return fleetreport::FleetReportAction(
          req,
          [reportSender](const base::Context& c, const fleetreport::ReportDraft& dr) {
            return reportSender->Send(c, dr);
          },
          fr);
    };
    // Join and Leave borrow cfg and memberDeps from the enclosing closure instead of copying them,
    // so they must not be kept longer than that closure.
    d.Join = [&cfg, &memberDeps](const guardianapi::FleetRequest& req) {
      return fleetmember::Join(cfg, memberDeps, req);
    };
    d.Leave = [&cfg, &memberDeps] { return fleetmember::Leave(cfg, memberDeps); };
    d.PullNow = [puller](const base::Context& c) { return puller->PullNow(c); };
    return fleetadmin::ServeFleet(r, d);
  };
  tasks.push_back(GuardedTask("guardian_fleet_pull_panicked", [puller, c = ctx] { puller->Run(c); }));
  tasks.push_back(GuardedTask("guardian_fleet_issuer_panicked", [issuer, c = ctx] { issuer->Run(c); }));
  tasks.push_back(GuardedTask("guardian_fleet_collector_panicked", [collector, c = ctx] { collector->Run(c); }));
  lo.ServerSwitchLock = switchLock;
  lo.ConfigEditLock = configEdit;
  lo.Watch = watch.get();
  tasks.push_back(GuardedTask("guardian_tunnel_watch_panicked", [watch, c = ctx] { watch->Run(c); }));
  lo.UserToggled = [reports] { reports->UserToggled(); };
  // Wakes both the Manager and the loop, since each has a wake-up of its own.
  lo.WakeReconcile = [mp = m.get(), l = loop.get()] {
    mp->WakeReconcile();
    l->Wake();
  };
  // Without a LAN API RouterPair stays empty, so the local API has no pairing to call.
  if (lan) {
    lo.RouterPair = [l = lan.get()](const std::string& role) -> base::Result<guardianapi::RouterConsolePair> {
      auto p = l->StartConsolePairing(role);
      if (!p.ok()) return p.error();
      return guardianapi::RouterConsolePair{p->Code, p->ExpiresIn, p->RouterID};
    };
  }
  // The bridge supplies the Manager's roles; the one PathRecovery object then fills the four
  // recovery roles, so they share its state.
  localapi::Controllers controllers = localapi::ControllersOf(bridge);
  controllers.PathRecovery = paths.get();
  controllers.PathRecoveryGeneration = paths.get();
  controllers.RecoveryRetirer = paths.get();
  controllers.PathRecoveries = paths.get();
  auto api = std::make_shared<localapi::LocalAPI>(controllers, std::move(lo));
  *apiRef = api;
  if (lan) {
    // Started only after apiRef has been filled: the slot is not locked, and creating the thread
    // makes the earlier write visible to it.
    tasks.push_back(GuardedTask("guardian_lan_api_panicked", [l = lan.get(), c = ctx] { l->Run(c); }));
  }
  opts.Handler = [api](localapi::Request& r) { return api->Serve(r); };
  // This is the owner expected of the socket file, not the user allowed to use the API; that one
  // was put in LocalAPIOwnerUID above.
  opts.OwnerUID = 0;

  // Comes before the socket opens, so that the Manager is already in startup recovery when the
  // first request can arrive. The failure path below takes it back with AbortStartupRecovery.
  m->BeginStartupRecovery();
  // The closures share ownership of the local API, so the shutdown steps can still call it
  // whenever the daemon runs them.
  HandlerLifecycle life;
  life.BeginRecoveryShutdown = [api] { api->BeginRecoveryShutdown(); };
  life.BeginShutdown = [api] { api->BeginShutdown(); };
  life.WaitForMutations = [api](const base::Context& c) { return api->WaitForMutations(c); };
  life.WaitForRecoveries = [api](const base::Context& c) { return api->WaitForRecoveries(c); };
  auto d = StartDaemon(ctx, opts, std::move(life));
  if (!d.ok()) {
    m->AbortStartupRecovery();
    joinAll();
    return d.error();
  }
  std::unique_ptr<Daemon> daemon = std::move(*d);
  base::Logf("guardian_listening socket=%s pid=%d", daemon->Path(), static_cast<int>(::getpid()));

  auto recoveryDone = std::make_shared<DoneSignal>();
  // The wait is installed before the recovery thread starts, so a shutdown that comes early still
  // knows what to wait for.
  daemon->SetStartupRecoveryDone([recoveryDone](const base::Context& c) { return recoveryDone->Wait(c); });
  tasks.push_back(std::thread([recoveryDone, c = ctx, mp = m.get()] {
    try {
      runStartupRecovery(c, *mp);
    } catch (const std::exception& e) {
      base::Logf("guardian_startup_recovery_panicked recovered=%v\n%s", e.what(),
                 "(no stack: the exception was caught at the task's root)");
    }
    // Placed after the catch, so that a recovery ended by a std::exception also releases the
    // shutdown waiting in DoneSignal::Wait.
    recoveryDone->Close();
  }));
  // A context of its own below ctx lets the daemon's shutdown cancel the reconcile loop separately
  // from the other tasks.
  auto [loopCtx, loopCancel] = base::WithCancel(ctx);
  daemon->SetReconcileLoopCancel(loopCancel);
  tasks.push_back(GuardedTask("guardian_reconcile_loop_panicked", [loop, c = loopCtx] { loop->Run(c); }));
  if (opts.AutoUpdate)
    tasks.push_back(GuardedTask("guardian_auto_update_panicked", [au = opts.AutoUpdate, c = ctx] { au->Run(c); }));

  // The policy pusher: the user's own rules, sealed, on the store of their server.
  auto pusher = std::make_shared<policypush::PolicyPusher>();
  pusher->ConfigPath = opts.ConfigPath;
  pusher->StatePath = policypush::DefaultStatePath();
  pusher->Protected = [mp = m.get()] { return mp->Status().ProtectionState == "protected"; };
  pusher->Dial = fleetblob::DialThroughTunnel();
  pusher->Now = [] { return std::chrono::system_clock::now(); };
  pusher->Runtime = [](const base::Context& c) {
    return coreapi::FetchRuntimeStateContext(c, coreapi::DefaultSocketPath());
  };
  // Runs of the real service under test need not sit out whole minutes between checks; the
  // setting can only shorten the tick.
  if (const char* v = std::getenv("QV_POLICY_SYNC_EVERY"); v && *v) {
    // Text that does not parse, zero, a negative value, or one not below the current Tick changes
    // nothing. With a Tick of 60 s, for example, "5s" would be taken and "2m" ignored.
    auto d = base::ParseDuration(v);
    if (d.ok() && d->count() > 0 && *d < pusher->Tick) pusher->Tick = *d;
  }
  tasks.push_back(GuardedTask("guardian_policy_sync_panicked", [pusher, c = ctx] { pusher->Run(c); }));
  tasks.push_back(GuardedTask("guardian_reporter_panicked", [reports, c = ctx] { reports->Run(c); }));

  // 15-16.
  while (!ctx.Done()) ctx.WaitFor(std::chrono::hours(24));
  // The server is closed before the tasks are joined and before the parts its handler uses are
  // taken down. Its result is kept and returned after the teardown.
  Error closed = daemon->Close();
  // After this no task thread is left that could use the plain pointers to the watch, the LAN API,
  // path recovery or the Manager.
  joinAll();
  daemon.reset();
  api.reset();
  loop.reset();
  lan.reset();
  // Path recovery goes (joining its transaction) while the Manager it asks still exists,
  // and the Manager forgets the fence first.
  m->SetPathRecoveryFence(nullptr, nullptr, nullptr);
  paths.reset();
  // Cleared before the Manager is destroyed, so that a remaining holder of statusSource finds null
  // instead of a dangling pointer.
  statusSource->store(nullptr);
  m.reset();
  return closed;
}

}  // namespace qv::daemon
