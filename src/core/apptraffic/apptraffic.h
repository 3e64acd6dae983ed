#pragma once
// The Core's short memory of the connections it decided, kept only while somebody watches.
//
// The dialer reports every decided connection (Record, then ConnClosed once) and the TUN
// engine every relayed write (AddUp/AddDown), both naming a flow by its local source port
// and protocol. Nothing is buffered and no byte is counted unless a client subscribed in
// the last 30 s; the only cost per connection otherwise is one entry in the map of open
// connections. A subscription keeps a ring of the newest records (4096 slots, 40960 once
// the long 600 s window was asked for), per-port byte counters, byte rates sampled every
// 2 s, and a resolver task that asks the platform which application owns each port.
//
// Threading: every call may come from any thread. One mutex guards all state and is never
// held while the app source is asked; the byte hooks skip it entirely while nobody watches.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "core/appattr/appattr.h"
#include "outbound/dialer/dialer.h"
#include "outbound/tun/engine.h"

namespace qv::apptraffic {

inline constexpr size_t kRingSlots = 4096;
inline constexpr size_t kLongRingSlots = 40960;
inline constexpr base::Duration kSubscription = std::chrono::seconds(30);
inline constexpr base::Duration kShortWindow = std::chrono::seconds(60);
inline constexpr base::Duration kLongWindow = std::chrono::seconds(600);
inline constexpr base::Duration kRateEvery = std::chrono::seconds(2);

// Takes the destinations of new connections for a fan-out tally. Called before the
// buffer's lock is taken.
class FanoutCounter {
 public:
  virtual ~FanoutCounter() = default;
  virtual void Handle(uint16_t port, bool udp, std::string_view dest) = 0;
};

class AppTraffic final : public dialer::AppRecorder, public tun::ByteAttributor {
 public:
  struct Options {
    std::shared_ptr<appattr::AppSource> Source;  // this platform's unsupported source when null
    std::function<base::Time()> Now;             // the wall clock when empty
    std::shared_ptr<FanoutCounter> Fanout;       // none on this platform
    // The resolver task's period; zero or less starts no task.
    base::Duration ResolveInterval = std::chrono::milliseconds(250);
  };
  explicit AppTraffic(Options o);
  // Ends the resolver task.
  ~AppTraffic() override;
  AppTraffic(const AppTraffic&) = delete;
  AppTraffic& operator=(const AppTraffic&) = delete;

  // Never fails: the new connection's id (from 1, never repeated).
  uint64_t Record(uint16_t port, bool udp, std::string_view path, std::string_view source,
                  std::string_view rule, std::string_view dest) override;
  // An unknown id changes nothing; the record stays in the ring.
  void ConnClosed(uint64_t id) override;
  void AddUp(uint16_t port, bool udp, int64_t n) override { add(port, udp, n, true); }
  void AddDown(uint16_t port, bool udp, int64_t n) override { add(port, udp, n, false); }

  // Starts or prolongs the subscription for 30 s; exactly 600 s also holds the long window.
  void SubscribeWindow(base::Duration window);
  void Subscribe() { SubscribeWindow(kShortWindow); }

  struct Snapshot {
    appattr::Report Report;
    bool Subscribed = false;
    base::Error Err;  // the app source's error; the report is then empty
  };
  // Without a subscription: the three groups without rows, not subscribed.
  Snapshot SnapshotWindow(base::Duration window);

  // One step of the resolver task: trim, sample rates, resolve owners. False once the
  // subscription has ended. Tests with no task drive it by hand.
  bool ResolveOnce();

  // Open connections on a port (what the ring's trim keeps counters for).
  int LiveOn(uint16_t port, bool udp) const;
  // The byte counters of a port while subscribed (up, down).
  std::pair<int64_t, int64_t> BytesOf(uint16_t port, bool udp) const;
  // The records the ring holds, oldest first.
  std::vector<appattr::ConnRecord> Records() const;

 private:
  struct BufferedRecord {
    appattr::ConnRecord Rec;
    uint64_t Seq = 0;
    uint64_t Flow = 0;
  };
  struct LiveConn {
    appattr::PortKey Key;
    std::string Path, Source, Rule, Dest;
  };
  struct PendingResolve {
    uint64_t Seq;
    appattr::PortKey Key;
  };

  void add(uint16_t port, bool udp, int64_t n, bool up);
  bool liveLocked(base::Time now);
  void appendLocked(base::Time now, const LiveConn& c, uint64_t flow);
  std::vector<const BufferedRecord*> chronoLocked() const;
  base::Duration retentionLocked(base::Time t) const;
  std::vector<const BufferedRecord*> selectLocked(base::Duration w, base::Time t) const;
  void trimLocked(base::Time t);
  void sampleRatesLocked(base::Time t);
  // Rates start again from no sample.
  void resetRatesLocked();
  std::vector<PendingResolve> pendingLocked() const;
  void applyOwnersLocked(const std::vector<PendingResolve>& pending,
                         const std::map<appattr::PortKey, appattr::Owner>& owners);
  bool resolveStep(bool fromTask);
  void resolverLoop();

  const std::shared_ptr<appattr::AppSource> src_;
  const std::function<base::Time()> now_;
  const std::shared_ptr<FanoutCounter> fanout_;
  std::atomic<bool> active_{false};
  const base::Duration resolveInterval_;

  mutable std::mutex mu_;  // guards every field below
  base::Time expires_{};
  base::Time appsWindowUntil_{};
  std::vector<BufferedRecord> records_;
  uint64_t seq_ = 0;
  size_t next_ = 0;
  bool wrapped_ = false;
  bool resolverRunning_ = false;
  appattr::PortCounts bytesUp_, bytesDn_;
  std::map<uint64_t, LiveConn> live_;
  uint64_t flowSeq_ = 0;
  std::map<appattr::PortKey, int> liveByPort_;
  appattr::PortCounts rateBaseUp_, rateBaseDn_;
  base::Time rateBaseAt_{};
  appattr::PortRates rateUp_, rateDn_;
  bool rateReady_ = false;
  bool stopping_ = false;
  std::condition_variable tick_;
  std::thread resolver_;
};

}  // namespace qv::apptraffic
