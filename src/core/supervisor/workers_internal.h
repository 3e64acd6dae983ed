#pragma once
// The Core's long-running background loops, started as named workers through one
// registry. A worker that throws is contained: the exception is logged with a trace, only
// that worker stops, and its name shows in the status report as "background_worker_stopped"
// so the user learns that turning protection off and on would restart it.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"

namespace qv::supervisor {

// One warning of the status report.
struct Warning {
  std::string Name;                  // name
  std::string Severity;              // severity
  std::string Detail;                // detail
  std::string Hint;                  // hint
  std::vector<std::string> Workers;  // workers (only for the stopped-worker warning)
};

// What stops working without each worker; empty for a name the table does not know.
std::string workerConsequence(const std::string& name);

// Nothing for an empty list, else the one warning that names every stopped worker.
std::optional<Warning> stoppedWorkersWarning(const std::vector<std::string>& names);

class workerRegistry {
 public:
  using Worker = std::function<void(const base::Context&)>;

  workerRegistry() = default;
  // Waits for every worker; their context must have ended by then.
  ~workerRegistry() { join(); }
  workerRegistry(const workerRegistry&) = delete;
  workerRegistry& operator=(const workerRegistry&) = delete;

  // Records the name and runs the worker in a thread of its own with ctx. Returns at once.
  void start(const base::Context& ctx, const std::string& name, Worker w);
  // The workers that threw, in the order they did.
  std::vector<std::string> stopped() const;
  std::vector<std::string> startedNames() const;
  void SetOnPanic(std::function<void(const std::string& name, const std::string& what)> f);

  // Waits until every started worker has returned.
  void join();

 private:
  mutable std::mutex mu_;  // guards started_, panicked_, onPanic_, threads_
  std::vector<std::string> started_;
  std::vector<std::string> panicked_;
  std::function<void(const std::string&, const std::string&)> onPanic_;
  std::vector<std::thread> threads_;
};

}  // namespace qv::supervisor
