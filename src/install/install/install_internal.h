#pragma once
// The pieces of the install package that its tests and fuzz target reach directly.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace qv::install {

// What the stop-and-wait loop asks of a service: send the stop (answers whether it is
// stopped already) and whether it is stopped now.
class ServiceStopController {
 public:
  virtual ~ServiceStopController() = default;
  virtual base::Result<bool> Stop() = 0;
  virtual base::Result<bool> Stopped() = 0;
};
// Sends the stop, then polls every 300 ms for 10 s at most.
base::Error StopAndWaitWith(ServiceStopController& c,
                            const std::function<std::chrono::steady_clock::time_point()>& now,
                            const std::function<void(base::Duration)>& sleep);

base::Error ValidateWindowsServicePath(const std::string& label, const std::string& path);
base::Error ValidateServicePath(const std::string& label, const std::string& path);

// Creates each log file (append, mode 0600) and restricts it; the first failure.
base::Error SecureGuardianLogsAt(const std::vector<std::string>& paths,
                                 const std::function<base::Error(const std::string&)>& restrict);

// Moves a new file over a target that may be a running image (see ReplaceBinary).
base::Error RenameOverBinary(const std::string& fresh, const std::string& target);

}  // namespace qv::install

namespace qv::install {

// Runs a program found on PATH; its output and errors the caller's, or, with captured, both
// collected there. An exit status other than 0 is an error.
base::Error RunTool(const std::vector<std::string>& argv, std::string* captured);

}  // namespace qv::install
