#pragma once
// The transport slots of a running Core: the main slot and, when a dedicated UDP transport
// was attached at start, the UDP slot. A slot's transport is replaced while traffic flows:
// a candidate for the new link is built, started and health-waited beside the old one;
// only a healthy candidate becomes live, is published to the dialer (and, for the main
// slot, becomes the auxiliary HTTP proxy's target), and only then is the old transport
// retired. A failed candidate is stopped and forgotten: no child, no configuration file,
// no prepared entry remains, and the slot keeps serving on what it had.
//
// Every swap of both slots and the final stop run under one lock, the transport
// generation, so a fail-over step, a live change and a reconnect that arrive together run
// one after the other, each preparing against what the one before it left. The connection
// path never takes that lock: the live tunnel, the current link and the dialer's
// transports are atomically replaced pointers.
//
// A retired transport that was still healthy and still carries connections made through
// it keeps running until the last of them ends (at most DrainLimit), so a connection open
// across a swap keeps working; new connections use the new transport from the moment of
// publication. A retired transport that was unhealthy is stopped at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "core/livechange/livechange.h"
#include "outbound/dialer/dialer.h"
#include "outbound/tunnel/tunnel.h"

namespace qv::slots {

// Every swap after the teardown stopped the transports.
inline const base::Error ErrGenerationStopped = base::New("transport generation stopped");
// The main slot serves an auxiliary HTTP proxy and the candidate has no listener for it.
inline const base::Error ErrNoPrivateAuxiliary =
    base::New("transport candidate has no private auxiliary endpoint");

// The holder of a slot's live tunnel, read by the status report, the runtime state and
// the fail-over without a lock. Only the slot's swapper stores into it.
class TunnelHolder {
 public:
  virtual ~TunnelHolder() = default;
  virtual std::shared_ptr<tunnel::Tunnel> Current() const = 0;
  virtual void Store(std::shared_ptr<tunnel::Tunnel> t) = 0;
};

// One per run, shared by both swappers and the transport set.
class TransportGeneration {
 public:
  // ErrGenerationStopped once stopped; otherwise fn's error, fn run under the lock.
  base::Error Run(const std::function<base::Error()>& fn);
  // The first call marks the generation stopped and runs fn under the lock (after any swap
  // in progress); later calls do nothing.
  void Stop(const std::function<void()>& fn);
  bool Stopped() const;

 private:
  mutable std::mutex mu_;  // held through a whole swap or the stop
  bool stopped_ = false;   // guarded by mu_
};

// (link, slot name, private HTTP listener wanted) -> a new tunnel, not yet started.
using BuildFunc = std::function<base::Result<std::shared_ptr<tunnel::Tunnel>>(
    const std::string& link, const std::string& slot, bool wantPrivate)>;
// Success once the tunnel is healthy; the timeout error or the context's own error.
using HealthWaitFunc = std::function<base::Error(const base::Context&, tunnel::Tunnel&, base::Duration)>;

struct SwapperDeps {
  std::shared_ptr<TransportGeneration> Generation;
  std::shared_ptr<TunnelHolder> Live;
  std::shared_ptr<dialer::Dialer> Dialer;  // where the slot publishes
  BuildFunc Build;
  HealthWaitFunc WaitHealthy;
  // Main slot with an auxiliary proxy only: moves the proxy to a new private listener.
  std::function<void(const std::string&)> SetAuxiliaryTarget;
  base::Duration HealthTimeout = std::chrono::seconds(20);
  base::Context Ctx;  // the run's: candidates are health-waited under it
  bool UDP = false;
  std::string Link;                  // the slot's link at start
  tunnel::ProbeEvery UDPProbeEvery;  // steady probe interval of UDP candidates
  base::Duration DrainLimit = std::chrono::minutes(5);
};

// One slot. As the live changes' LinkSwapper: CurrentLink is the link the slot runs on now
// (empty before any link is set) and takes no lock; SwapTo builds a fresh transport for the
// link (also for the current link: a reconnect), waits until it is healthy, publishes it
// and retires the old one, blocking for the build and the health wait (up to the health
// timeout) and behind any other swap of either slot. On error the slot is exactly as it
// was: the builder's error, the health wait's timeout (or the run context's) error,
// ErrNoPrivateAuxiliary or the SOCKS5 dialer's error; ErrGenerationStopped at once after
// the teardown.
class TransportSwapper : public livechange::LinkSwapper {
 public:
  explicit TransportSwapper(SwapperDeps deps);
  ~TransportSwapper() override;
  TransportSwapper(const TransportSwapper&) = delete;
  TransportSwapper& operator=(const TransportSwapper&) = delete;

  std::string CurrentLink() const override;
  base::Error SwapTo(const std::string& link) override;
  // Health of the tunnel the slot holds at this moment.
  bool Healthy() const;
  // Publishes the tunnel the slot holds at start once more, now through the slot's count of
  // open connections, so the first swap, too, lets that tunnel's connections finish.
  base::Error PublishCurrent();

  // How many candidates were numbered so far (swap-1 is the first).
  int Sequence() const { return sequence_.load(); }
  // Retired transports still running for their open connections.
  size_t Draining() const;

 private:
  friend class LiveTransportSet;

  // The parts of making a prepared candidate live.
  struct SlotCommit {
    std::shared_ptr<tunnel::Tunnel> Retired;
    dialer::Transport Transport;
    std::function<void()> AfterPublication;  // may be empty
  };
  struct Drainer;

  // The steps of a swap; they run under the generation lock.
  base::Result<std::shared_ptr<tunnel::Tunnel>> prepare(const base::Context& ctx, const std::string& link,
                                                        const std::string& name);
  void commit(const std::shared_ptr<tunnel::Tunnel>& candidate, const std::string& link);
  SlotCommit activate(const std::shared_ptr<tunnel::Tunnel>& candidate, const std::string& link);
  void abort(const std::shared_ptr<tunnel::Tunnel>& candidate);
  // Stops the current tunnel and every retired one still draining; inside the generation's stop.
  void stopLocked();

  void retire(const std::shared_ptr<tunnel::Tunnel>& old);
  dialer::Transport transportFor(const std::shared_ptr<tunnel::Tunnel>& t, netconn::DialerPtr socks);
  void publish(const dialer::Transport& t);

  const SwapperDeps deps_;
  std::atomic<int> sequence_{0};
  std::atomic<std::shared_ptr<const std::string>> curLink_;

  struct PreparedEntry {
    std::shared_ptr<tunnel::Tunnel> Tunnel;
    netconn::DialerPtr Socks;
  };
  mutable std::mutex preparedMu_;  // guards prepared_
  std::map<const tunnel::Tunnel*, PreparedEntry> prepared_;

  // Open connections per live or retired tunnel, so a retirement knows what still runs.
  std::mutex openMu_;  // guards open_
  std::map<const tunnel::Tunnel*, std::shared_ptr<std::atomic<int>>> open_;

  std::shared_ptr<Drainer> drain_;
};

// What the teardown stops: the UDP slot (when there is one), then the main slot.
class LiveTransportSet {
 public:
  LiveTransportSet(std::shared_ptr<TransportGeneration> generation, std::shared_ptr<TransportSwapper> main,
                   std::shared_ptr<TransportSwapper> udp);
  // After a swap in progress; every later swap is refused. Safe twice.
  void Stop();
  // "main", then "udp" when the set has that slot.
  std::vector<std::string> SlotNames() const;

 private:
  const std::shared_ptr<TransportGeneration> generation_;
  const std::shared_ptr<TransportSwapper> main_;
  const std::shared_ptr<TransportSwapper> udp_;
};

}  // namespace qv::slots
