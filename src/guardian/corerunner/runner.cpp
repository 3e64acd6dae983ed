/*
 * Starts the Core, keeps its durable record in step with each stage, and follows the child on a
 * background thread until it exits. StartWithCleanupContext first settles what an earlier record
 * or a scan shows, then spawns, inspects and verifies the child; a failure after the spawn goes to
 * cleanupFailedStart. A successful start hands the child to exitTask, which drops the record and
 * the handle and then announces the exit. Background threads end through stopCtx_ and are joined
 * by the destructor. mu_, startedMu_ and tasksMu_ are held for short sections, and no function
 * here takes one while holding another.
 */
#include "guardian/corerunner/runner.h"
#include "guardian/corerunner/corerunner_internal.h"

#include <signal.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/log.h"
#include "core/coreapi/coreapi.h"
#include "diag/corestartfailure/corestartfailure.h"
#include "platform/proc/process.h"
#include "platform/syserr/syserr.h"

extern char** environ;

namespace qv::corerunner {

using base::Error;
using base::Errorf;
using namespace std::chrono_literals;

ExecCoreRunner::ExecCoreRunner(Options opts) : opts_(std::move(opts)) {
  // Neither path is checked here; validate does that at each start. The lines below read opts_
  // because opts has been moved from.
  executablePath_ = opts_.ExecutablePath;
  configPath_ = opts_.ConfigPath;
  dnsListen_ = opts_.DNSListen;
  statePath_ = opts_.StatePath.empty() ? DefaultStatePath() : opts_.StatePath;
  startFailurePath_ = opts_.StartFailurePath.empty() ? DefaultStartFailurePath() : opts_.StartFailurePath;
  controlSocket_ = opts_.ControlSocket.empty() ? coreapi::DefaultSocketPath() : opts_.ControlSocket;
  ops_ = opts_.Operations ? opts_.Operations : osProcessOperations();
  clock_ = opts_.Clock ? opts_.Clock : timing::SystemClock();
  if (!opts_.ShutdownCore) opts_.ShutdownCore = coreapi::ShutdownControl;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  stopCtx_ = ctx;
  stopTasks_ = cancel;
}

// Cancelling comes first, since a task may be blocked waiting for a live Core. The threads use
// this object's members, so they must be joined before those are destroyed. The join happens
// outside tasksMu_: a task calling spawnTask at that moment would otherwise block on the lock and
// never finish.
ExecCoreRunner::~ExecCoreRunner() {
  stopTasks_({});
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    if (t.joinable()) t.join();
}

base::Duration ExecCoreRunner::stopTimeout() const {
  return opts_.StopTimeout > base::Duration::zero() ? opts_.StopTimeout : base::Duration(20s);
}
// One option feeds both polling intervals: an InspectInterval of 10 ms applies here and in
// watchInterval, while zero or a negative value leaves 50 ms here and 250 ms there.
base::Duration ExecCoreRunner::stopInterval() const {
  return opts_.InspectInterval > base::Duration::zero() ? opts_.InspectInterval : base::Duration(50ms);
}
base::Duration ExecCoreRunner::watchInterval() const {
  return opts_.InspectInterval > base::Duration::zero() ? opts_.InspectInterval : base::Duration(250ms);
}
base::Duration ExecCoreRunner::cleanupTimeout() const {
  return opts_.LaunchCleanupTimeout > base::Duration::zero() ? opts_.LaunchCleanupTimeout
                                                             : base::Duration(5s);
}

void ExecCoreRunner::spawnTask(std::function<void(const base::Context&)> body) {
  std::lock_guard lock(tasksMu_);
  tasks_.emplace_back([body = std::move(body), stop = stopCtx_] { body(stop); });
}

std::string ExecCoreRunner::Executable() {
  std::lock_guard lock(mu_);
  return executablePath_;
}

Error ExecCoreRunner::SetExecutable(const std::string& path) {
  // A rejected path leaves the previous executable in place.
  if (!procid::IsAbsolutePath(path)) return base::New("installed Core executable must be absolute");
  std::lock_guard lock(mu_);
  executablePath_ = path;
  return {};
}

// Executable() locks mu_, which is not recursive, so this must not be called with mu_ held. The
// same goes for validate.
Error ExecCoreRunner::Verify(const Process& p) {
  return procid::VerifyInstalledProcess(p, Executable());
}

base::Result<std::vector<Process>> ExecCoreRunner::ScanRunning() {
  if (opts_.ScanRunningCores) return opts_.ScanRunningCores();
  return procid::ScanRunningCores("lifecycle");
}

// Differs from ScanRunning only in the label given to the default scan; the hook, when set,
// replaces both.
base::Result<std::vector<Process>> ExecCoreRunner::ScanRunningObserved() {
  if (opts_.ScanRunningCores) return opts_.ScanRunningCores();
  return procid::ScanRunningCores("observe");
}

Error ExecCoreRunner::validate() {
  if (!procid::IsAbsolutePath(Executable())) return base::New("installed Core executable must be absolute");
  if (!procid::IsAbsolutePath(configPath_)) return base::New("Core config path must be absolute");
  return {};
}

Error ExecCoreRunner::saveRecord(const ProcessRecord& r) {
  if (opts_.SaveProcessRecord) return opts_.SaveProcessRecord(statePath_, r);
  return saveProcessRecord(statePath_, r);
}

// Does not lock mu_ itself, because clearLaunchMarker calls it with the lock already held.
Error ExecCoreRunner::removeRecordFile() {
  if (opts_.RemoveProcessRecord) return opts_.RemoveProcessRecord(statePath_);
  return removeProcessRecordFile(statePath_);
}

namespace {
Process RecordedProcess(const ProcessRecord& r) {
  Process p;
  p.PID = r.PID;
  p.Executable = r.Executable;
  p.Generation = r.Generation;
  return p;
}
// An empty state is shown as "owned", matching validRecord. The pointer may lead into s, so it is
// good only as long as s lives and is unchanged.
const char* ShownState(const std::string& s) {
  return s.empty() ? "owned" : s.c_str();
}
}  // namespace

// With no record, only a scan that succeeds and finds nothing lets the start go on. A failed scan
// refuses just like a hit, since it cannot rule out a running Core.
Error ExecCoreRunner::refuseUnrecordedRunningCore() {
  auto cores = ScanRunning();
  if (!cores.ok())
    return OwnershipUncertain(
        Process{}, Errorf("no Core process record on disk, and scanning for running Cores failed: %w; %s",
                          cores.error(), kRefusalAdvice));
  if (!cores->empty())
    return OwnershipUncertain(
        Process{}, Errorf("no Core process record on disk, but Core appears to be running (PID %s); %s",
                          procid::ScannedCorePIDs(*cores), kRefusalAdvice));
  base::Logf(
      "guardian_no_core_record hop=start state_path=%s cores_found=0 no_core_running=true (proceeding to "
      "fork)",
      statePath_);
  return {};
}

// A marker without a pid names no process to inspect, so the scan decides. On success the marker
// is left on disk, and the start then writes its own over it. hop only labels the log line.
Error ExecCoreRunner::resolveOrphanLaunchMarker(const ProcessRecord& r, const char* hop) {
  auto cores = ScanRunning();
  if (!cores.ok())
    return OwnershipUncertain(
        RecordedProcess(r),
        Errorf("durable launch marker with no PID, and scanning for running Cores failed: %w; %s",
               cores.error(), kRefusalAdvice));
  if (!cores->empty())
    return OwnershipUncertain(
        RecordedProcess(r),
        Errorf("durable launch marker with no PID, and Core appears to be running (PID %s); %s",
               procid::ScannedCorePIDs(*cores), kRefusalAdvice));
  base::Logf(
      "guardian_orphan_launch_marker hop=%s state_path=%s marker_state=%s marker_pid=%d cores_found=0 "
      "no_core_running=true (self-healing)",
      hop, statePath_, ShownState(r.State), r.PID);
  return {};
}

// Handles a record in whatever state, "owned" included. With pid 412 recorded, the start goes on
// only if Inspect reports ErrProcessNotRunning; a live process under that id, or an inspection
// that fails otherwise, refuses it.
Error ExecCoreRunner::refuseLiveLaunchMarker(const ProcessRecord& r) {
  if (r.PID <= 0) return resolveOrphanLaunchMarker(r, "start");
  auto seen = ops_->Inspect(r.PID);
  if (!seen.ok()) {
    if (base::Is(seen.error(), procid::ErrProcessNotRunning)) {
      base::Logf("guardian_stale_launch_marker pid=%d generation=%s", r.PID, r.Generation);
      return {};
    }
    return OwnershipUncertain(
        RecordedProcess(r),
        Errorf("durable launch marker already exists: inspect recorded Core PID %d: %w; %s", r.PID,
               seen.error(), kRefusalAdvice));
  }
  return OwnershipUncertain(RecordedProcess(r),
                            Errorf("durable launch marker already exists; %s", kRefusalAdvice));
}

Error ExecCoreRunner::clearLaunchMarker() {
  // Held from the load to the removal, so that no other compare-and-remove under mu_ can come in
  // between.
  std::lock_guard lock(mu_);
  auto r = loadProcessRecord(statePath_);
  if (!r.ok()) {
    if (base::Is(r.error(), base::ErrNotExist)) return {};
    return r.error();
  }
  if (r->State != "launching") return {};
  return removeRecordFile();
}

// Must run before the spawn: the new Core is given this same path, so a later discard could delete
// its report, and a leftover file could be taken for it. A failure is only logged and does not
// stop the start.
void ExecCoreRunner::discardStaleStartFailureRecord() {
  if (Error e = corestartfailure::Discard(startFailurePath_))
    base::Logf("guardian_core_start_failure_record_stale_remove_failed path=%s err=%v", startFailurePath_, e);
}

bool ExecCoreRunner::startedCoreHandle(const Process& p, StartedCore* out) {
  std::lock_guard lock(startedMu_);
  // The key joins pid and generation, so a reused pid does not lead to the handle of an earlier
  // child. out may be null when only presence matters.
  auto it = startedCores_.find({p.PID, p.Generation});
  if (it == startedCores_.end()) return false;
  if (out) *out = it->second;
  return true;
}

base::Result<Process> ExecCoreRunner::Start(const base::Context& ctx) {
  // Cleanup shares ctx here, so if ctx has ended the cleanup does not wait for the killed child
  // and will usually report uncertain ownership.
  return StartWithCleanupContext(ctx, ctx);
}

base::Result<Process> ExecCoreRunner::StartWithCleanupContext(const base::Context& ctx,
                                                              const base::Context& cleanupCtx) {
  if (Error e = ctx.Err()) return e;
  if (Error e = validate()) return e;
  auto existing = loadProcessRecord(statePath_);
  if (!existing.ok()) {
    // Only a missing file counts as "no record". A corrupt or unreadable one may describe a live
    // Core, so it refuses the start.
    if (!base::Is(existing.error(), base::ErrNotExist))
      return OwnershipUncertain(Process{}, Errorf("read durable launch marker: %w", existing.error()));
    if (Error e = refuseUnrecordedRunningCore()) return e;
  } else if (Error e = refuseLiveLaunchMarker(*existing)) {
    return e;
  }
  if (Error e = saveRecord(ProcessRecord{.PID = 0, .Executable = "", .Generation = "", .State = "launching"}))
    return Errorf("persist launch marker before starting Core: %w", e);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  // One copy serves both the spawn and the verification, so a SetExecutable in between cannot make
  // the child be checked against a different path.
  std::string exe = Executable();
  discardStaleStartFailureRecord();
  std::vector<std::string> args = {"run", "-c", configPath_};
  if (!dnsListen_.empty()) {
    args.push_back("--listen-dns");
    args.push_back(dnsListen_);
  }
  args.push_back("--start-failure-file");
  args.push_back(startFailurePath_);

  auto child = ops_->Start(exe, args, env);
  if (!child.ok()) {
    Error spawnErr = Errorf("start installed Core: %w", child.error());
    // No child exists, so the marker can go. If it cannot be cleared it would still speak of a
    // launch, hence the uncertain result carrying both errors.
    if (Error clear = clearLaunchMarker()) return OwnershipUncertain(Process{}, base::Join(spawnErr, clear));
    return spawnErr;
  }
  std::shared_ptr<StartedProcess> handle = *child;
  int pid = handle->PID();
  // From here a child exists, so each failure must go through cleanupFailedStart; a plain return
  // would leave the child running unwatched.
  if (Error e = saveRecord(ProcessRecord{.PID = pid, .Executable = "", .Generation = "", .State = "spawned"}))
    return cleanupFailedStart(cleanupCtx, Errorf("persist spawned Core PID %d: %w", pid, e), Process{},
                              handle);
  auto seen = ops_->Inspect(pid);
  if (!seen.ok())
    return cleanupFailedStart(cleanupCtx, Errorf("inspect started Core PID %d: %w", pid, seen.error()),
                              Process{}, handle);
  Process p = *seen;
  // From this check on the inspected identity goes along to the cleanup; the earlier failures had
  // none and pass an empty Process.
  if (p.PID != pid)
    return cleanupFailedStart(cleanupCtx, Errorf("started Core PID %d inspected as PID %d", pid, p.PID), p,
                              handle);
  if (Error e = procid::VerifyInstalledProcess(p, exe))
    return cleanupFailedStart(cleanupCtx, Errorf("verify started Core PID %d: %w", pid, e), p, handle);
  // Last look at ctx before the record turns "owned", so a start cancelled during the inspection
  // is undone instead of recorded as a success.
  if (Error e = ctx.Err()) return cleanupFailedStart(cleanupCtx, e, p, handle);
  if (Error e = saveRecord(ProcessRecord{
          .PID = p.PID, .Executable = p.Executable, .Generation = p.Generation, .State = "owned"}))
    return cleanupFailedStart(cleanupCtx, Errorf("persist Core process: %w", e), p, handle);
  // The handle is entered in the map before the task starts. In the other order, a Core that exits
  // at once could have its entry erased before it was inserted, leaving a dead handle behind.
  auto exited = std::make_shared<procid::ErrorChannel>();
  {
    std::lock_guard lock(startedMu_);
    startedCores_[{p.PID, p.Generation}] = StartedCore{handle, exited};
  }
  auto exit = std::make_shared<procid::ErrorChannel>();
  // Capturing this is sound because the destructor joins the thread. The shared handle and
  // channels stay alive for as long as the task needs them.
  spawnTask([this, handle, p, exited, exit](const base::Context& stop) {
    exitTask(stop, handle, p, exited, exit);
  });
  p.Exit = exit;
  return p;
}

void ExecCoreRunner::exitTask(const base::Context& stop, std::shared_ptr<StartedProcess> child, Process p,
                              std::shared_ptr<procid::ErrorChannel> exited,
                              std::shared_ptr<procid::ErrorChannel> exit) {
  Error result = child->Wait(stop);
  // When the runner stops, Wait returns the context's error while the Core still runs, so its
  // record must stay for the next Guardian. If the Core ended at the same moment, result is its
  // real status and the cleanup below still runs.
  if (stop.Done() && !exited->Closed() && base::Is(result, stop.Err())) return;  // the runner is going away
  if (Error e = removeRecordIfGeneration(p.PID, p.Generation))
    base::Logf("guardian_stale_core_record_after_exit pid=%d generation=%s clear_failed=%v", p.PID,
               p.Generation, e);
  {
    std::lock_guard lock(startedMu_);
    startedCores_.erase({p.PID, p.Generation});
  }
  // Both channels are sent to last, so whoever sees the exit finds the handle gone from the map
  // and the record removal already attempted. exited carries no status; exit carries what Wait
  // returned.
  exited->Send({});
  exit->Send(result);
}

Error ExecCoreRunner::cleanupFailedStart(const base::Context& cleanupCtx, Error cause, Process known,
                                         const std::shared_ptr<StartedProcess>& child) {
  (void)child->Terminate();
  auto result = std::make_shared<procid::ErrorChannel>();
  // Wait can outlast the cleanup budget, so it runs in a task that keeps its own reference to the
  // child and may finish after this call has returned.
  spawnTask([this, child, result](const base::Context& stop) {
    Error waited = child->Wait(stop);
    // The runner stopped before the child was reaped, so nothing is proven and no result is sent.
    if (stop.Done() && base::Is(waited, stop.Err())) return;
    result->Send(clearLaunchMarker());
  });
  // Waiting ends at the first of three events: a result, the end of cleanupCtx, or cleanupTimeout
  // (5 s by default).
  auto end = clock_->Now() + cleanupTimeout();
  while (!result->Closed() && !cleanupCtx.Done() && clock_->Now() < end) clock_->Sleep(cleanupCtx, 10ms);
  // The child was reaped and clearLaunchMarker gave no error, so the caller gets the plain cause
  // and ownership is not in doubt.
  if (result->Closed() && !result->Value()) return cause;
  Process p = known;
  p.Uncertain = true;
  // The task is still waiting for the child; Resolution lets the caller learn the outcome later
  // through the same channel.
  if (!result->Closed()) p.Resolution = result;
  return OwnershipUncertain(p, result->Closed() ? base::Join(cause, result->Value()) : cause);
}

}  // namespace qv::corerunner
