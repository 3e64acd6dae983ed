#pragma once
// A Tunnel turns one server link into a loopback SOCKS5 port by running an outside proxy
// program as a supervised child: started through the kind's factory, declared usable by
// its health check, restarted with exponential back-off, its probe latencies kept.
//
// Threads: the supervision is a thread of the tunnel's own, started by Start and joined by
// Stop. It must be one thread for the tunnel's whole life: a child is killed when the
// thread that started it ends (see ChildProcess), and the health check and the clock's
// waits block. While a child runs, a waiter thread reaps it and wakes the supervision; the
// run joins it after killing the child. Stop kills the child first, which ends a probe in
// flight, so the supervision sees the stop at once unless a factory or a health check does
// not return; Stop waits for it only until its deadline. The supervision holds the state
// it shares with the tunnel, so one that outlives Stop, or the tunnel, touches nothing
// freed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/bounded_thread.h"
#include "base/error.h"
#include "base/runtime.h"
#include "outbound/netconn/conn.h"
#include "outbound/tunnel/clock.h"
#include "outbound/tunnel/runner.h"

namespace qv::tunnel {

// The one dialer shape of the connection path: the Core hands Observe its SOCKS5 client
// for the tunnel's port and gives the dialer what comes back.
using netconn::ContextDialer;

struct Stats {
  bool Up = false;
  int64_t LatencyMS = 0;
  int Restarts = 0;
  std::string LastError;
  std::vector<int64_t> RecentLatencyMS;
  Duration RecentLatencySpan{0};
};

inline constexpr const char* kMsgHealthFailed = "健康检查失败";
inline constexpr const char* kMsgProcessExited = "传输进程退出";

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  // The timing of supervision. Production uses the defaults; tests shorten some.
  struct Params {
    Duration Interval = std::chrono::seconds(5);  // legacy steady interval
    Duration Probe = std::chrono::milliseconds(200);
    Duration Startup = std::chrono::seconds(10);
    Duration Base = std::chrono::seconds(1);
    Duration Max = std::chrono::seconds(30);
    int MaxFails = 3;
    Duration Retry = std::chrono::seconds(1);
    Duration MinGap = std::chrono::seconds(2);
    Duration StallAfter = std::chrono::seconds(5);
    Duration SuspectHold = std::chrono::seconds(10);
    Duration WakeAfter = std::chrono::seconds(30);
    Duration Excuse = std::chrono::seconds(1);
    Duration Fallback = std::chrono::hours(24);
  };
  static constexpr size_t kHistory = 60;
  // Long enough for a killed child's end and its error stream's grace (500 ms); what the
  // destructor gives Stop when the owner did not call it.
  static constexpr auto kStopGrace = std::chrono::seconds(2);

  Tunnel(std::string socksAddr, std::string httpAddr, RunnerFactory factory, HealthCheck health);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  const std::string& SocksAddr() const;
  const std::string& HTTPAddr() const;

  void SetProbeEvery(ProbeEvery f);
  void SetLegacyProbing();
  Duration ProbeInterval() const;
  void CleanupFileOnStop(const std::string& path);

  void Start();
  // Kills the child and ends the supervision, waiting for it until the deadline; the files
  // of CleanupFileOnStop go once it has ended. An error when it was still running then (a
  // factory or a health check that does not return): it ends in the background as soon as
  // that returns, kills any child it still holds, and removes the files. Safe before Start
  // and a second time.
  base::Error Stop(base::Deadline deadline);
  void Discard();

  bool Healthy() const;
  qv::tunnel::Stats Stats() const;
  std::vector<std::string> RecentStderr() const;

  // Wraps a dialer to the SOCKS port so that real traffic tells the supervisor how the
  // tunnel fares. A missing dialer gives a missing result.
  netconn::DialerPtr Observe(netconn::DialerPtr dialer);

  // Evidence from real traffic (also used by the observed connections).
  void NoteAlive();
  void NoteFailure(Time at);
  void NoteDialing(Time at);

  // Before Start only.
  void SetClockForTest(std::shared_ptr<qv::tunnel::Clock> c);
  Params& ParamsForTest();
  qv::tunnel::Clock& Clock() const;
  bool Legacy() const;
  const Params& Timing() const;

 private:
  // What the supervision and its owner share.
  class Supervision;
  const std::shared_ptr<Supervision> s_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopCalled_{false};
  base::BoundedThread task_;
};

std::shared_ptr<Tunnel> New(const std::string& socksAddr, RunnerFactory factory, HealthCheck health);
std::shared_ptr<Tunnel> NewWithHTTP(const std::string& socksAddr, const std::string& httpAddr,
                                    RunnerFactory factory, HealthCheck health);
// A loopback TCP port that was free a moment ago (not held: the child binds it later).
base::Result<int> PickFreePort();

}  // namespace qv::tunnel
