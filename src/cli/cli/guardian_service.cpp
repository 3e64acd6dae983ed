// The service host: one function run under the service manager. The control loop runs on
// the dispatcher's side, the function in a task of its own; a stop or shutdown cancels the
// function's context and waits for it, however long it takes (the Guardian bounds its own
// shutdown). Nothing here stops anything the function started: the Core outlives a
// Guardian that stops.
#include <future>
#include <thread>

#include "base/log.h"
#include "cli/cli/guardian_cmd.h"
#include "platform/scm/scm.h"

namespace qv::cli {

namespace scm = platform::scm;
using namespace std::chrono_literals;

bool IsWindowsService() {
  return !scm::StartedServiceName().empty();
}

uint32_t qvServiceExecute(const std::function<base::Error(const base::Context&)>& run,
                          scm::ServiceControls& c) {
  c.Report({scm::State::kStartPending, 0, 0, 0, 0});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::promise<base::Error> result;
  auto done = result.get_future();
  std::thread task([&result, &c, run, ctx = ctx] {
    result.set_value(run(ctx));
    c.Interrupt();
  });
  c.Report({scm::State::kRunning, scm::kAcceptStop | scm::kAcceptShutdown, 0, 0, 0});
  uint32_t code = 0;
  for (;;) {
    if (done.wait_for(0ms) == std::future_status::ready) {
      base::Error e = done.get();
      if (e) {
        base::Logf("qv service: run exited with an error: %v", e);
        code = 1;
      } else {
        base::Logf("qv service: run exited normally");
      }
      break;
    }
    // Controls and the function's own end both wake this wait; the bound is only a floor
    // under a lost wake-up.
    auto req = c.Next(30s);
    if (!req) continue;
    if (req->cmd == scm::Control::kStop || req->cmd == scm::Control::kShutdown) {
      c.Report({scm::State::kStopPending, 0, 0, 20000, 0});
      cancel({});
      done.wait();
      break;
    }
    if (req->cmd == scm::Control::kInterrogate) c.Report(req->current);
  }
  cancel({});
  task.join();
  c.Report({scm::State::kStopped, 0, 0, 0, code});
  return code;
}

base::Error ServeWindowsService(std::function<base::Error(const base::Context&)> fn) {
  base::Logf("qv service: started by the SCM, now running");
  return scm::RunServiceDispatcher("qv", [&fn](scm::ServiceControls& c) { return qvServiceExecute(fn, c); });
}

}  // namespace qv::cli
