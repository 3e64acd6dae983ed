#pragma once
// Test-only settings of the daemon: a stand-in Core and a probe target the test serves, so
// that a Guardian can run in a test process without the real Core's network.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "guardian/timing/clock.h"
#include "host/gateway/gateway.h"

namespace qv::daemon {

struct DaemonTestHooks {
  std::string CoreExecutable;   // in place of the running executable
  std::string HealthProbeAddr;  // in place of the health gate's default target
  // The reconcile loop's clock (its waits and the start budget); the system clock when empty.
  std::shared_ptr<timing::Clock> ReconcileClock;
  // The health gate's clock, so that a Core that never gets healthy fails at once.
  std::shared_ptr<timing::Clock> HealthClock;
  // The interfaces the LAN API listens on in router mode, in place of the host's.
  std::function<std::vector<gateway::IfaceCIDR>()> LANIfaceAddrs;
  // Authorities the report uploads trust besides the system's, and a shorter wait for a
  // report's after picture (zero: the usual two minutes).
  std::string ReportsCAFile;
  base::Duration ReportAfterDelay{0};
  // Runs before each after picture is taken, so that a test can hold it until the failure's
  // handling is over (the picture is then of the state that handling left).
  std::function<void()> BeforeReportAfterPicture;
  // The tunnel watch's clock and tick period, so that a minute of outage passes quickly
  // (empty, zero: the system clock and 10 s).
  std::function<std::chrono::system_clock::time_point()> WatchNow;
  base::Duration WatchInterval{0};
};

}  // namespace qv::daemon
