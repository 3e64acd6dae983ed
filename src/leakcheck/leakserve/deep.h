#pragma once
// The deep test's session inside the page server: the phases the page polls, the run with
// its three captured stages and the helper's steps, and the canary fired meanwhile.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bounded_thread.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "leakcheck/leakcheck/deep.h"
#include "leakcheck/leakhelper/leakhelper.h"

namespace qv::leakserve {

inline const base::Error ErrDeepRunning = base::New("a deep test is already running");

struct DeepState {
  std::string Phase;  // "idle", "authorizing", "running", "not_authorized", "done"
  std::string Step;
  double Progress = 0;
  std::vector<leakcheck::DeepFinding> Findings;
  std::optional<leakcheck::DeepClosing> Closing;
  std::optional<leakhelper::RestoreReport> Restore;
};
void to_json(base::Json& j, const DeepState& s);

using TimePoint = std::chrono::system_clock::time_point;

class Canary {
 public:
  virtual ~Canary() = default;
  virtual void Fire(const base::Context& ctx) = 0;
};
class CanaryMarker {
 public:
  virtual ~CanaryMarker() = default;
  virtual leakcheck::CanaryMarks Marks() = 0;
  virtual std::vector<TimePoint> Reached() = 0;
};

using HelperLauncher =
    std::function<base::Result<std::shared_ptr<leakhelper::Helper>>(const base::Context&, const leakcheck::Lang&)>;
// The captured device and a text naming the network it is joined to.
using NetworkIdentity = std::function<base::Result<std::pair<std::string, std::string>>(const base::Context&)>;
using CanaryMaker = std::function<std::pair<std::shared_ptr<Canary>, std::shared_ptr<CanaryMarker>>()>;

struct DeepDeps {
  HelperLauncher Launch;
  CanaryMaker NewCanary;
  NetworkIdentity Network;
  std::function<std::string(const base::Context&)> WifiDevice;
  leakcheck::TunnelOwner Carrier = leakcheck::TunnelOwner::kUnknown;
  std::function<TimePoint()> Clock;
  std::function<base::Error(const base::Context&, std::chrono::nanoseconds)> Sleep;
};

// Waits d, or returns the context's error as soon as it ends.
base::Error SleepContext(const base::Context& ctx, std::chrono::nanoseconds d);
// This edition has no physical interface to name the network by.
base::Result<std::pair<std::string, std::string>> LiveNetworkIdentity(const base::Context& ctx);

class DeepSession : public std::enable_shared_from_this<DeepSession> {
 public:
  static std::shared_ptr<DeepSession> New(DeepDeps deps);

  void Touch();
  TimePoint LastTouch();
  base::Error Start(const leakcheck::Lang& lang);
  void Stop();
  // Stops a run, joins its thread (an hour at most) and quits a live helper.
  void Shutdown();
  DeepState State(const leakcheck::Lang& lang);

  struct RunState;

 private:
  explicit DeepSession(DeepDeps deps);
  void run(base::Context ctx, leakcheck::Lang lang);
  friend struct RunState;

  DeepDeps deps_;
  std::mutex mu_;  // guards everything below
  std::string phase_ = "idle";
  leakcheck::DeepTest step_;
  TimePoint startedAt_{};
  std::vector<leakcheck::DeepFinding> findings_;
  std::optional<leakcheck::DeepClosing> closing_;
  std::optional<leakhelper::RestoreReport> restore_;
  std::shared_ptr<leakhelper::Helper> helper_;
  base::CancelFunc cancel_;
  TimePoint lastTouch_{};
  base::BoundedThread runner_;  // the latest run
};

// --- The canary -------------------------------------------------------------------------

struct CanaryTargets {
  std::string HTTPSAddr;  // host:443 of the page's trace endpoint
  std::string ServerName;
  std::string UDPAddr;    // host:port of the page's STUN endpoint
  std::string DNSSuffix;  // "." and the parent domain both hosts share
};
CanaryTargets CanaryTargetsFor(const leakcheck::EndpointDisclosure& endpoints);

using LookupFunc = std::function<std::vector<base::IPAddr>(const base::Context&, const std::string&)>;
// The system resolver, given up on when the context ends.
std::vector<base::IPAddr> SystemLookup(const base::Context& ctx, const std::string& host);

// A fresh canary with empty marks; `lookup` empty means the system resolver.
std::pair<std::shared_ptr<Canary>, std::shared_ptr<CanaryMarker>> NewLiveCanary(CanaryTargets targets,
                                                                                LookupFunc lookup = {});
// One STUN binding request of 1200 bytes with a fresh transaction id.
std::string STUNProbe();

}  // namespace qv::leakserve
