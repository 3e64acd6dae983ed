#pragma once
// The service control manager's database of services. Each service is one definition
// (command line, start type, account, recovery actions) and its last known state, kept in
// a file under the platform root so that every process sees the same services. Changes
// need an administrator, as connecting to the manager for write access does on Windows;
// anyone may read.
//
// Starting and controlling: StartService runs the command line as a process of its own
// (its own session, no terminal, the environment telling it which service it is, and the
// command line's first word, the Windows path, as its argv[0]); the
// service's dispatcher in that process reports its states to the database and takes the
// controls (stop, shutdown, interrogate) that ControlService sends over a control socket
// beside the database. A stop is only a request: the service ends itself, and nothing it
// started is killed with it. A service process that vanished without reporting "stopped"
// reads as stopped with ERROR_PROCESS_ABORTED.
//
// Recovery: each start leaves a small watcher process (a copy of the starting program, in a
// session of its own, so it outlives the starter) that waits for the service's process. When
// that process ends without having reported "stopped", the watcher records the failure and
// takes the service's recovery action for it: a restart runs the command line again after the
// action's delay, unless someone started or deleted the service meanwhile or disabled it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace qv::platform::scm {

// Refusals carry the manager's system error codes (platform/syserr): access denied,
// ERROR_SERVICE_DOES_NOT_EXIST, ERROR_SERVICE_EXISTS, ERROR_SERVICE_MARKED_FOR_DELETE.

// The fields keep the names of the service manager's own structures (QUERY_SERVICE_CONFIG,
// SERVICE_STATUS), so that callers read as they would against the platform's API.
enum class StartType : uint32_t { kBoot = 0, kSystem = 1, kAuto = 2, kDemand = 3, kDisabled = 4 };
enum class State : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7
};

struct RecoveryAction {
  enum class Type : uint32_t { kNone = 0, kRestart = 1, kReboot = 2, kRunCommand = 3 };
  Type type = Type::kNone;
  base::Duration delay{0};
  bool operator==(const RecoveryAction&) const = default;
};

inline constexpr uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr uint32_t kServiceErrorIgnore = 0;
inline constexpr uint32_t kServiceErrorNormal = 1;

struct Config {
  uint32_t serviceType = kServiceWin32OwnProcess;
  uint32_t errorControl = kServiceErrorNormal;
  std::string binaryPathName;  // the whole command line, as the manager starts it
  StartType startType = StartType::kDemand;
  bool delayedAutoStart = false;
  std::string serviceStartName = "LocalSystem";
  std::string displayName;
  std::string description;
  std::vector<RecoveryAction> failureActions;
  base::Duration resetPeriod{0};  // failures are counted again after this long without one
  bool operator==(const Config&) const = default;
};

struct Status {
  State state = State::kStopped;
  int pid = 0;
  uint32_t win32ExitCode = 0;
};

// A new service; fails with ERROR_SERVICE_EXISTS when one has the name.
base::Error CreateService(const std::string& name, const Config& config);
// The definition; ERROR_SERVICE_DOES_NOT_EXIST for an unknown name.
base::Result<Config> QueryServiceConfig(const std::string& name);
// Replaces the definition of an existing service.
base::Error ChangeServiceConfig(const std::string& name, const Config& config);
// Sets the recovery actions and their reset period alone, as the manager's second
// configuration call does.
base::Error ChangeServiceFailureActions(const std::string& name, const std::vector<RecoveryAction>& actions,
                                        base::Duration resetPeriod);
// Removes the service. One that still runs is only marked and goes once it stops.
base::Error DeleteService(const std::string& name);
base::Result<Status> QueryServiceStatus(const std::string& name);
// Records the state the service reports (the service itself, or the manager for it).
base::Error SetServiceStatus(const std::string& name, const Status& status);

enum class Control : uint32_t { kStop = 1, kPause = 2, kContinue = 3, kInterrogate = 4, kShutdown = 5 };
// Accepted-controls bits of a status report.
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;

// Starts a stopped service and returns once its dispatcher listens (at most 30 s). Errors:
// access denied, ERROR_SERVICE_DOES_NOT_EXIST, ERROR_SERVICE_ALREADY_RUNNING,
// ERROR_SERVICE_DISABLED, ERROR_SERVICE_REQUEST_TIMEOUT, or the spawn's error.
base::Error StartService(const std::string& name);
// Sends a control to a running service; gives the status it had when the control arrived.
// ERROR_SERVICE_NOT_ACTIVE when it does not run; ERROR_SERVICE_CANNOT_ACCEPT_CTRL when it
// does not accept the control now. Needs an administrator, except interrogate.
base::Result<Status> ControlService(const std::string& name, Control control);

// ---- the service's side ----

// The service this process was started as by the manager; empty when it was not.
std::string StartedServiceName();

struct StatusReport {
  State state = State::kStopped;
  uint32_t controlsAccepted = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHintMs = 0;
  uint32_t win32ExitCode = 0;
};

struct ControlRequest {
  Control cmd = Control::kInterrogate;
  StatusReport current;  // the last status the service reported
};

// What the dispatcher gives the service's main function.
class ServiceControls {
 public:
  virtual ~ServiceControls() = default;
  // The next control, waiting at most `wait`; none when nothing came.
  virtual std::optional<ControlRequest> Next(base::Duration wait) = 0;
  virtual void Report(const StatusReport& s) = 0;
  // Makes a Next that is waiting (or the next one) return at once with nothing, so a
  // service's own end needs no polling to be seen.
  virtual void Interrupt() = 0;
};

// Connects the process to the manager as the service `name` and runs main, which returns
// the service's exit code; returns when main has returned. Fails when this process was not
// started as that service.
base::Error RunServiceDispatcher(const std::string& name,
                                 const std::function<uint32_t(ServiceControls&)>& main);

// The command line split by the rules Windows programs use for their arguments.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

}  // namespace qv::platform::scm
