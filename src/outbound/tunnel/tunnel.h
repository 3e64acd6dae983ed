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
// flight, so it returns once the supervision has seen the stop.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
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
    Duration interval = std::chrono::seconds(5);  // legacy steady interval
    Duration probe = std::chrono::milliseconds(200);
    Duration startup = std::chrono::seconds(10);
    Duration base = std::chrono::seconds(1);
    Duration max = std::chrono::seconds(30);
    int maxFails = 3;
    Duration retry = std::chrono::seconds(1);
    Duration minGap = std::chrono::seconds(2);
    Duration stallAfter = std::chrono::seconds(5);
    Duration suspectHold = std::chrono::seconds(10);
    Duration wakeAfter = std::chrono::seconds(30);
    Duration excuse = std::chrono::seconds(1);
    Duration fallback = std::chrono::hours(24);
  };
  static constexpr size_t kHistory = 60;

  Tunnel(std::string socksAddr, std::string httpAddr, RunnerFactory factory, HealthCheck health);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  const std::string& SocksAddr() const { return socksAddr_; }
  const std::string& HTTPAddr() const { return httpAddr_; }

  void SetProbeEvery(ProbeEvery f);
  void SetLegacyProbing();
  Duration ProbeInterval() const;
  void CleanupFileOnStop(const std::string& path);

  void Start();
  void Stop();
  void Discard();

  bool Healthy() const;
  qv::tunnel::Stats Stats() const;
  std::vector<std::string> RecentStderr() const;

  // Wraps a dialer to the SOCKS port so that real traffic tells the supervisor how the
  // tunnel fares. A missing dialer gives a missing result.
  netconn::DialerPtr Observe(netconn::DialerPtr dialer);

  // Evidence from real traffic (also used by the observed connections).
  void noteAlive();
  void noteFailure(Time at);
  void noteDialing(Time at);

  // Before Start only.
  void SetClockForTest(std::shared_ptr<Clock> c) { clock_ = std::move(c); }
  Params& ParamsForTest() { return p_; }
  Clock& clock() const { return *clock_; }
  bool legacy() const { return legacy_; }
  const Params& params() const { return p_; }

 private:
  struct RunSignal {
    bool exited = false;  // guarded by sigMu_
  };
  struct RunEnd {
    bool wasUp = false;
    base::Error err;
  };

  void supervise();
  RunEnd runOnce();
  RunEnd steady(int64_t latency, const std::shared_ptr<RunSignal>& rs);
  Duration backoff(int n) const;
  Duration nextProbeDelay(int fails) const;
  Duration every() const;
  void setUp(int64_t latency);
  void setDown(const base::Error& err);
  void recordProbe(int64_t v);
  void incRestart();
  void removeCleanupFiles();
  void poke();
  bool stopping() const;
  int64_t liveness() const;

  const std::string socksAddr_;
  const std::string httpAddr_;
  const RunnerFactory factory_;
  const HealthCheck health_;
  Params p_;
  std::shared_ptr<Clock> clock_;
  std::atomic<std::shared_ptr<ProbeEvery>> everyP_;
  bool legacy_ = false;

  std::atomic<bool> nudge_{false};
  std::atomic<int64_t> lastAlive_{0};
  std::atomic<int64_t> lastProbeOK_{0};
  std::atomic<int64_t> lastFail_{0};

  mutable std::mutex mu_;  // guards the state below up to everUp_
  bool up_ = false;
  int64_t lat_ = 0;
  int restarts_ = 0;
  std::string lastErr_;
  std::vector<int64_t> recent_;
  std::vector<Time> recentAt_;
  std::shared_ptr<Runner> runner_;
  bool everUp_ = false;

  // Wakes the supervision task: stop, child exit, nudge.
  mutable std::mutex sigMu_;  // guards stopping_ and every RunSignal
  std::condition_variable sigCv_;
  bool stopping_ = false;

  std::atomic<bool> started_{false};
  std::atomic<bool> stopCalled_{false};
  std::thread task_;

  std::mutex cleanupMu_;  // guards cleanupFiles_
  std::vector<std::string> cleanupFiles_;
  std::once_flag cleanupOnce_;
};

std::shared_ptr<Tunnel> New(const std::string& socksAddr, RunnerFactory factory, HealthCheck health);
std::shared_ptr<Tunnel> newWithHTTP(const std::string& socksAddr, const std::string& httpAddr,
                                    RunnerFactory factory, HealthCheck health);
// A loopback TCP port that was free a moment ago (not held: the child binds it later).
base::Result<int> pickFreePort();

}  // namespace qv::tunnel
