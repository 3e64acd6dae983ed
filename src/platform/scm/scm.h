#pragma once
// The service control manager's database of services. Each service is one definition
// (command line, start type, account, recovery actions) and its last known state, kept in
// a file under the platform root so that every process sees the same services. Changes
// need an administrator, as connecting to the manager for write access does on Windows;
// anyone may read. Starting and stopping services are the manager's business, not this
// database's.
#include <cstdint>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace qv::platform::scm {

// Refusals carry the manager's system error codes (platform/syserr): access denied,
// ERROR_SERVICE_DOES_NOT_EXIST, ERROR_SERVICE_EXISTS, ERROR_SERVICE_MARKED_FOR_DELETE.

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

struct Config {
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
// Removes the service. One that still runs is only marked and goes once it stops.
base::Error DeleteService(const std::string& name);
base::Result<Status> QueryServiceStatus(const std::string& name);
// Records the state the service reports (the service itself, or the manager for it).
base::Error SetServiceStatus(const std::string& name, const Status& status);

// The command line split by the rules Windows programs use for their arguments.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

}  // namespace qv::platform::scm
