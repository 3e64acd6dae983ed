// A Core run whose restore never finishes: five undo steps that never return, so only the
// shutdown watchdog can end the process. argv: config path, probe target.
#include <thread>

#include "base/atomic_file.h"
#include "core/supervisor/run_testing.h"

int main(int argc, char** argv) {
  using namespace qv;
  if (argc != 3) return 2;
  auto data = base::ReadFile(argv[1]);
  if (!data.ok()) return 2;
  auto cfg = config::Parse(*data);
  if (!cfg.ok()) return 2;
  supervisor::Options opts;
  opts.Probe = argv[2];
  opts.Deadman = std::chrono::milliseconds(200);
  supervisor::Watchdog watchdog;
  supervisor::runHooks hooks;
  hooks.watchdog = &watchdog;
  hooks.afterLedger = [](const base::Context&, supervisor::TeardownLedger& l, supervisor::workerRegistry&) {
    for (int i = 0; i < 5; ++i)
      l.Push("stuck " + std::to_string(i), [] {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      });
    return base::Error();
  };
  (void)supervisor::runWith({}, *cfg, opts, hooks);
  // The unwind gave up on the stuck steps; the process stays until the watchdog ends it.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
