#pragma once
// The Guardian's only way to start, find, adopt, watch and stop the Core child process.
//
// Crash safety rests on the process record core-process.json, written before and after
// each step of a start:
//   "launching" (pid 0) before the spawn  → a Guardian that died here left no child,
//                                            or a Core that a scan will find;
//   "spawned"   (pid)   right after it     → a child runs whose identity was never proven;
//   "owned"     (pid, image, generation)   → the proven, installed Core, running as root.
// A later Guardian adopts only an "owned" record whose identity still holds, never a
// process on the strength of its id, and refuses to start while a Core may run that no
// record accounts for (ownership uncertain). Only a Core this process spawned, through
// its own handle, is ever killed.
//
// The Manager calls Start, Existing, Stop and ForceStop one at a time (its mutation slot);
// the exit and watcher tasks run beside them and remove records only through the
// generation rule, under mu_, so a record of a newer Core is never removed by a task
// that watched an older one.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "guardian/procid/process.h"
#include "guardian/timing/clock.h"

namespace qv::corestartfailure {
struct Record;
}

namespace qv::corerunner {

using procid::Process;

inline const base::Error ErrCoreOwnershipUncertain = base::New("Core process ownership is uncertain");

// A Core may run that the Guardian cannot account for, or the record of a Core known to
// be gone could not be cleared. Reaches both the sentinel and the cause.
struct OwnershipUncertainError : base::ErrorRep {
  procid::Process Process;
  base::Error Cause;
  OwnershipUncertainError(procid::Process p, base::Error c);
};
base::Error OwnershipUncertain(Process p, base::Error cause);
const OwnershipUncertainError* AsOwnershipUncertain(const base::Error& err);

// Appended (after "; ") to every refusal caused by a possibly running Core.
extern const char* const kRefusalAdvice;

// The durable record core-process.json.
struct ProcessRecord {
  int PID = 0;
  std::string Executable;
  std::string Generation;
  std::string State;  // "launching", "spawned", "owned"; empty reads as "owned"
};

// A child this process spawned.
class StartedProcess {
 public:
  virtual ~StartedProcess() = default;
  virtual int PID() const = 0;
  // Kills the child at once.
  virtual base::Error Terminate() = 0;
  // Waits for the child to end and reaps it: {} for exit status 0, else an error with the
  // status. Gives ctx's error, without reaping, when ctx ends first.
  virtual base::Error Wait(const base::Context& ctx) = 0;
};

class ProcessOperations {
 public:
  virtual ~ProcessOperations() = default;
  virtual base::Result<Process> Inspect(int pid) = 0;
  virtual base::Result<std::shared_ptr<StartedProcess>> Start(const std::string& executable,
                                                              const std::vector<std::string>& args,
                                                              const std::vector<std::string>& env) = 0;
};

inline constexpr long long kCoreLogLimit = 8388608;

// What the Manager holds.
class CoreRunner {
 public:
  virtual ~CoreRunner() = default;
  virtual std::string Executable() = 0;
  virtual base::Result<Process> Existing(const base::Context& ctx) = 0;
  virtual base::Error ForceStop(const base::Context& ctx, const Process& p) = 0;
  virtual base::Error SetExecutable(const std::string& path) = 0;
  virtual base::Result<Process> Start(const base::Context& ctx) = 0;
  // Start whose cleanup after a failure keeps cleanupCtx's budget after ctx has ended.
  virtual base::Result<Process> StartWithCleanupContext(const base::Context& ctx,
                                                        const base::Context& cleanupCtx) {
    (void)cleanupCtx;
    return Start(ctx);
  }
  virtual std::string StartFailureCode(const base::Context& ctx, const Process& p, base::Time started) = 0;
  virtual base::Error Stop(const base::Context& ctx, const Process& p) = 0;
  virtual base::Error Verify(const Process& p) = 0;
  virtual Process Watch(const Process& p) = 0;
};

// Finds the running Cores.
class CoreScanner {
 public:
  virtual ~CoreScanner() = default;
  virtual base::Result<std::vector<Process>> ScanRunning() = 0;
  virtual base::Result<std::vector<Process>> ScanRunningObserved() = 0;
};

struct Options {
  std::string ExecutablePath;
  std::string ConfigPath;
  std::string DNSListen;
  std::string StatePath;                   // default <state>/core-process.json
  std::string StartFailurePath;            // default <state>/core-start-failure.json
  std::string ControlSocket;               // default C:\ProgramData\qv\qv.sock
  base::Duration StopTimeout{0};           // default 20 s
  base::Duration InspectInterval{0};       // default 50 ms (stops), 250 ms (watcher)
  base::Duration LaunchCleanupTimeout{0};  // default 5 s
  std::shared_ptr<ProcessOperations> Operations;
  std::function<base::Error(const base::Context&, const std::string&, int)> ShutdownCore;
  // Delivers a signal by process id (the orphan stop's kill); default: open the process
  // and terminate it.
  std::function<base::Error(int pid, int signal)> SignalProcess;
  std::function<base::Error(const std::string&, const ProcessRecord&)> SaveProcessRecord;
  std::function<base::Error(const std::string&)> RemoveProcessRecord;
  std::function<base::Result<std::vector<Process>>()> ScanRunningCores;
  std::shared_ptr<timing::Clock> Clock;
};

class ExecCoreRunner : public CoreRunner, public CoreScanner {
 public:
  explicit ExecCoreRunner(Options opts);
  // Stops the exit and watcher tasks (without reaping: a Core outlives its Guardian).
  ~ExecCoreRunner() override;

  std::string Executable() override;
  base::Error SetExecutable(const std::string& path) override;
  base::Result<Process> Start(const base::Context& ctx) override;
  // Start whose cleanup after a failure keeps cleanupCtx's budget after ctx has ended.
  base::Result<Process> StartWithCleanupContext(const base::Context& ctx,
                                                const base::Context& cleanupCtx) override;
  base::Result<Process> Existing(const base::Context& ctx) override;
  Process Watch(const Process& p) override;
  base::Error Verify(const Process& p) override;
  base::Error Stop(const base::Context& ctx, const Process& p) override;
  base::Error ForceStop(const base::Context& ctx, const Process& p) override;
  std::string StartFailureCode(const base::Context& ctx, const Process& p, base::Time started) override;

  base::Result<std::vector<Process>> ScanRunning() override;
  base::Result<std::vector<Process>> ScanRunningObserved() override;

  // The command line's stop of a Core left by a dead Guardian: shutdown request, wait
  // StopTimeout, kill, wait 5 s. Stopped is true once the recorded Core was seen gone.
  struct OrphanStop {
    bool Stopped = false;
    base::Error Err;
  };
  OrphanStop StopOrphanedCore(const base::Context& ctx);

  const std::string& StatePath() const { return statePath_; }
  const std::string& StartFailurePath() const { return startFailurePath_; }

  // Test hook: runs in the start-failure wait after each liveness probe.
  void SetAfterLivenessProbeForTest(std::function<void()> f) { afterLivenessProbe_ = std::move(f); }

 private:
  struct StartedCore {
    std::shared_ptr<StartedProcess> Handle;
    std::shared_ptr<procid::ErrorChannel> Exited;
  };

  base::Error validate();
  base::Error saveRecord(const ProcessRecord& r);
  base::Error removeRecordFile();
  base::Error refuseUnrecordedRunningCore();
  base::Error refuseLiveLaunchMarker(const ProcessRecord& r);
  base::Error resolveOrphanLaunchMarker(const ProcessRecord& r, const char* hop);
  base::Error clearLaunchMarker();
  base::Error cleanupFailedStart(const base::Context& cleanupCtx, base::Error cause, Process known,
                                 const std::shared_ptr<StartedProcess>& child);
  void discardStaleStartFailureRecord();
  base::Error removeRecordIfGeneration(int pid, const std::string& generation);
  base::Error removeRecordIfGenerationLocked(int pid, const std::string& generation);
  base::Error removeStaleRecord(const ProcessRecord& observed);
  bool startedCoreHandle(const Process& p, StartedCore* out);
  void spawnTask(std::function<void(const base::Context&)> body);
  void exitTask(const base::Context& stop, std::shared_ptr<StartedProcess> child, Process p,
                std::shared_ptr<procid::ErrorChannel> exited, std::shared_ptr<procid::ErrorChannel> exit);
  void watchTask(const base::Context& stop, Process p, std::shared_ptr<procid::ErrorChannel> exit);
  bool awaitStartFailureRecord(const base::Context& ctx, const Process& p, corestartfailure::Record* out);

  // Orphan stop steps.
  base::Result<bool> orphanGone(const Process& p);
  base::Result<bool> waitOrphanGone(const base::Context& ctx, base::Duration wait, const Process& p);
  base::Error signalProcess(int pid, int signal);
  base::Error clearStoppedOrphanRecord(const Process& p);

  base::Duration stopTimeout() const;
  base::Duration stopInterval() const;
  base::Duration watchInterval() const;
  base::Duration cleanupTimeout() const;

  std::mutex mu_;  // guards executablePath_ and every read-compare-remove of the record
  std::string executablePath_;
  std::string configPath_;
  std::string dnsListen_;
  std::string statePath_;
  std::string startFailurePath_;
  std::string controlSocket_;
  Options opts_;
  std::shared_ptr<ProcessOperations> ops_;
  std::shared_ptr<timing::Clock> clock_;

  std::mutex startedMu_;  // guards startedCores_
  std::map<std::pair<int, std::string>, StartedCore> startedCores_;

  std::mutex tasksMu_;  // guards tasks_
  std::vector<std::thread> tasks_;
  base::Context stopCtx_;
  base::CancelFunc stopTasks_;

  std::function<void()> afterLivenessProbe_;
};

// The context for reading the start-failure record after a failed health gate: at most
// 8 s, less when the start context r has less left; already ended when nothing is left.
std::pair<base::Context, base::CancelFunc> StartFailureReadContext(const base::Context& c,
                                                                   const base::Context& r);

// Default locations on this machine.
std::string DefaultStatePath();
std::string DefaultStartFailurePath();

}  // namespace qv::corerunner
