/*
 * Keeps a ring of recent connection records, per-port byte counters and sampled rates while a
 * subscription lasts, and turns them into per-application reports. Open connections are tracked at
 * all times, so that a new subscription can start from them. Expiry has no timer: each entry point
 * that depends on the subscription calls liveLocked, and the first one to come too late clears the
 * buffers. Owner lookups run without the lock, between a phase that copies what is needed and one
 * that writes the names back. Methods ending in Locked expect mu_ to be held by the caller.
 */
#include "core/apptraffic/apptraffic.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/log.h"

namespace qv::apptraffic {

namespace {

// Brings a duration to the clock's own tick, so that adding it to a base::Time yields a base::Time
// again; a finer remainder is cut off.
base::Time::duration toClock(base::Duration d) {
  return std::chrono::duration_cast<base::Time::duration>(d);
}

}  // namespace

AppTraffic::AppTraffic(Options o)
    : src_(o.Source ? std::move(o.Source) : std::make_shared<appattr::UnsupportedAppSource>()),
      now_(o.Now ? std::move(o.Now) : [] { return std::chrono::system_clock::now(); }),
      fanout_(std::move(o.Fanout)),
      resolveInterval_(o.ResolveInterval) {}

AppTraffic::~AppTraffic() {
  std::thread t;
  {
    // The thread is moved out under the lock but joined after it: the resolver must take mu_ to
    // see stopping_, so joining while holding it would deadlock.
    std::lock_guard lk(mu_);
    stopping_ = true;
    tick_.notify_all();
    t = std::move(resolver_);
  }
  if (t.joinable()) t.join();
}

// Tells whether the subscription still runs, and ends it if its time is up; the instant expires_
// itself already counts as over. The exchange makes the clearing happen once per subscription.
// live_ and liveByPort_ are left alone, because connections outlive subscriptions, and seq_ goes
// on counting, so that an owner lookup begun earlier cannot match a later record.
bool AppTraffic::liveLocked(base::Time now) {
  if (active_.load() && now < expires_) return true;
  if (active_.exchange(false)) {
    records_ = {};
    next_ = 0;
    wrapped_ = false;
    bytesUp_.clear();
    bytesDn_.clear();
    appsWindowUntil_ = {};
    resetRatesLocked();
  }
  return false;
}

void AppTraffic::appendLocked(base::Time now, const LiveConn& c, uint64_t flow) {
  // Once the ring has wrapped, next_ is the oldest slot, and this overwrites it. records_ must
  // have slots, which holds from the first step of a subscription on.
  BufferedRecord& slot = records_[next_];
  slot.Rec = appattr::ConnRecord{c.Key.Port, c.Key.UDP, c.Path, c.Source, c.Rule, c.Dest, now, {}};
  slot.Seq = ++seq_;
  slot.Flow = flow;
  if (++next_ == records_.size()) {
    next_ = 0;
    wrapped_ = true;
  }
}

// Lists the used slots from oldest to newest. With 4 slots, next_ = 1 and wrapped_ set, the order
// is 1, 2, 3, 0. The pointers lead into records_ and are void as soon as it is reassigned.
std::vector<const AppTraffic::BufferedRecord*> AppTraffic::chronoLocked() const {
  std::vector<const BufferedRecord*> out;
  if (wrapped_)
    for (size_t i = next_; i < records_.size(); i++) out.push_back(&records_[i]);
  for (size_t i = 0; i < next_; i++) out.push_back(&records_[i]);
  return out;
}

base::Duration AppTraffic::retentionLocked(base::Time t) const {
  return t < appsWindowUntil_ ? kLongWindow : kShortWindow;
}

uint64_t AppTraffic::Record(uint16_t port, bool udp, std::string_view path, std::string_view source,
                            std::string_view rule, std::string_view dest) {
  if (fanout_) fanout_->Handle(port, udp, dest);
  const base::Time now = now_();
  std::lock_guard lk(mu_);
  const uint64_t id = ++flowSeq_;
  const appattr::PortKey key{port, udp};
  LiveConn c{key, std::string(path), std::string(source), std::string(rule), std::string(dest)};
  // Counted even when nobody watches, so that LiveOn and the seeding of a later subscription are
  // right.
  liveByPort_[key]++;
  if (!liveLocked(now)) {
    live_.emplace(id, std::move(c));
    return id;
  }
  if (!udp) {
    // A new TCP connection on a local port starts that port's counts afresh; the UDP flows
    // of one port are one socket and keep accumulating.
    bytesUp_.erase(key);
    bytesDn_.erase(key);
  }
  appendLocked(now, c, id);
  live_.emplace(id, std::move(c));
  return id;
}

void AppTraffic::ConnClosed(uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) return;
  // Reached once per id, since the entry in live_ goes too; a second close therefore cannot lower
  // the port's count again.
  auto c = liveByPort_.find(it->second.Key);
  if (c != liveByPort_.end() && --c->second <= 0) liveByPort_.erase(c);
  live_.erase(it);
}

void AppTraffic::add(uint16_t port, bool udp, int64_t n, bool up) {
  // Cheap way out before the clock and the lock are touched. The answer may be slightly stale,
  // which is why liveLocked decides again under the lock.
  if (!active_.load(std::memory_order_relaxed) || n <= 0) return;
  const base::Time now = now_();
  std::lock_guard lk(mu_);
  if (!liveLocked(now)) return;
  (up ? bytesUp_ : bytesDn_)[appattr::PortKey{port, udp}] += n;
}

void AppTraffic::SubscribeWindow(base::Duration window) {
  const base::Time now = now_();
  std::lock_guard lk(mu_);
  // Called for its effect: a lapsed subscription is cleared here, so the test below sees it as
  // inactive and builds a fresh one.
  liveLocked(now);
  if (!active_.load()) {
    records_.assign(kRingSlots, {});
    next_ = 0;
    wrapped_ = false;
    bytesUp_.clear();
    bytesDn_.clear();
    // Connections already open show from the start: TCP before UDP, then by port, then by id.
    std::vector<std::pair<uint64_t, const LiveConn*>> open;
    for (const auto& [id, c] : live_) open.emplace_back(id, &c);
    std::sort(open.begin(), open.end(), [](const auto& a, const auto& b) {
      if (a.second->Key.UDP != b.second->Key.UDP) return !a.second->Key.UDP;
      if (a.second->Key.Port != b.second->Key.Port) return a.second->Key.Port < b.second->Key.Port;
      return a.first < b.first;
    });
    // Seeded records carry the time of subscribing, not the time the connection opened.
    for (const auto& [id, c] : open) appendLocked(now, *c, id);
    resetRatesLocked();
  }
  expires_ = now + toClock(kSubscription);
  if (window == kLongWindow) {
    // Set before the trim below, which would otherwise still apply the 60 s retention and drop
    // records the long window wants.
    appsWindowUntil_ = expires_;
    if (records_.size() < kLongRingSlots) {
      auto chrono = chronoLocked();
      std::vector<BufferedRecord> grown(kLongRingSlots);
      // Laid out oldest first from slot 0. At most 4096 records move into 40960 slots, so the new
      // ring has room and is not wrapped.
      for (size_t i = 0; i < chrono.size(); i++) grown[i] = *chrono[i];
      records_ = std::move(grown);
      next_ = chrono.size();
      wrapped_ = false;
    }
  }
  active_.store(true);
  trimLocked(now);
  if (!resolverRunning_ && resolveInterval_ > base::Duration::zero() && !stopping_) {
    // Assigning to a std::thread that is still joinable would terminate the process, so the ended
    // one is joined first.
    if (resolver_.joinable()) resolver_.join();  // a task that has ended takes the lock no more
    resolverRunning_ = true;
    resolver_ = std::thread([this] { resolverLoop(); });
  }
}

// Picks the records inside window w, plus older ones whose connection is still open. It walks from
// newest to oldest, so if a flow had several old records the newest would stay, and then restores
// the time order.
std::vector<const AppTraffic::BufferedRecord*> AppTraffic::selectLocked(base::Duration w,
                                                                        base::Time t) const {
  auto chrono = chronoLocked();
  std::vector<const BufferedRecord*> kept;
  std::set<uint64_t> oldFlows;
  for (auto it = chrono.rbegin(); it != chrono.rend(); ++it) {
    const BufferedRecord* r = *it;
    if (appattr::InWindow(t, w, r->Rec)) {
      kept.push_back(r);
    } else if (live_.count(r->Flow) && oldFlows.insert(r->Flow).second) {
      kept.push_back(r);  // a connection still open stays, once, however long ago it began
    }
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

void AppTraffic::trimLocked(base::Time t) {
  if (records_.empty() || (next_ == 0 && !wrapped_)) return;
  const base::Duration retention = retentionLocked(t);
  auto chrono = chronoLocked();
  // Records are appended in time order, so if the oldest is inside the window there is nothing to
  // drop.
  if (appattr::InWindow(t, retention, chrono.front()->Rec)) return;
  auto keptPtrs = selectLocked(retention, t);
  if (keptPtrs.size() == chrono.size()) return;
  std::vector<BufferedRecord> kept;
  std::set<appattr::PortKey> keys;
  // Copied out before records_ is overwritten, because keptPtrs points into it.
  for (const auto* r : keptPtrs) {
    kept.push_back(*r);
    keys.insert({r->Rec.SrcPort, r->Rec.UDP});
  }
  const size_t slots = records_.size();
  records_.assign(slots, {});
  std::copy(kept.begin(), kept.end(), records_.begin());
  next_ = kept.size();
  wrapped_ = false;
  if (next_ == slots) {
    next_ = 0;
    wrapped_ = true;
  }
  // A counter goes when no kept record names its port and no connection is open on it. Without the
  // second test, a connection whose record the ring has overwritten would lose its bytes.
  auto unused = [&](const appattr::PortKey& k) {
    if (keys.count(k)) return false;
    auto c = liveByPort_.find(k);
    return c == liveByPort_.end() || c->second <= 0;
  };
  std::erase_if(bytesUp_, [&](const auto& e) { return unused(e.first); });
  std::erase_if(bytesDn_, [&](const auto& e) { return unused(e.first); });
}

void AppTraffic::resetRatesLocked() {
  rateBaseUp_.clear();
  rateBaseDn_.clear();
  rateBaseAt_ = {};
  rateUp_.clear();
  rateDn_.clear();
  rateReady_ = false;
}

// Compares the counters with those of the previous sample. The first call has no base and just
// stores one; a call less than 2 s later changes nothing, so the last rates stay visible. For
// example, 1000 new bytes over 2 s give 500 bytes per second.
void AppTraffic::sampleRatesLocked(base::Time t) {
  const bool based = rateBaseAt_ != base::Time{};
  if (based && t - rateBaseAt_ < toClock(kRateEvery)) return;
  if (based) {
    auto elapsed = std::chrono::duration_cast<base::Duration>(t - rateBaseAt_);
    rateUp_ = appattr::DiffPortRates(rateBaseUp_, bytesUp_, elapsed).value_or(appattr::PortRates{});
    rateDn_ = appattr::DiffPortRates(rateBaseDn_, bytesDn_, elapsed).value_or(appattr::PortRates{});
    rateReady_ = true;
  }
  rateBaseUp_ = bytesUp_;
  rateBaseDn_ = bytesDn_;
  rateBaseAt_ = t;
}

std::vector<AppTraffic::PendingResolve> AppTraffic::pendingLocked() const {
  std::vector<PendingResolve> out;
  for (const auto* r : chronoLocked())
    if (r->Rec.Owner.Name.empty()) out.push_back({r->Seq, {r->Rec.SrcPort, r->Rec.UDP}});
  return out;
}

void AppTraffic::applyOwnersLocked(const std::vector<PendingResolve>& pending,
                                   const std::map<appattr::PortKey, appattr::Owner>& owners) {
  // Matched by Seq rather than by slot or port: while the lock was free, slots may have moved or
  // been reused, and a newer connection may have taken the same port.
  std::map<uint64_t, appattr::Owner> bySeq;
  for (const auto& p : pending) {
    auto o = owners.find(p.Key);
    if (o != owners.end() && !o->second.Name.empty()) bySeq.emplace(p.Seq, o->second);
  }
  if (bySeq.empty()) return;
  const size_t used = wrapped_ ? records_.size() : next_;
  for (size_t i = 0; i < used; i++) {
    auto& r = records_[i];
    if (!r.Rec.Owner.Name.empty()) continue;
    if (auto it = bySeq.find(r.Seq); it != bySeq.end()) r.Rec.Owner = it->second;
  }
}

bool AppTraffic::ResolveOnce() {
  return resolveStep(false);
}

bool AppTraffic::resolveStep(bool fromTask) {
  std::vector<PendingResolve> pending;
  {
    const base::Time now = now_();
    std::lock_guard lk(mu_);
    if (!liveLocked(now)) {
      // Said under the lock that found the end, so that a subscribe right after starts a new task.
      if (fromTask) resolverRunning_ = false;
      return false;
    }
    trimLocked(now);
    // After the trim, so that counters just dropped do not enter the new base.
    sampleRatesLocked(now);
    pending = pendingLocked();
  }
  if (pending.empty()) return true;
  auto owners = src_->OwnersByPort();
  if (!owners.ok() || owners->empty()) return true;  // the next tick tries again
  // The lookup may have taken long, so the time is read anew. If the subscription ended meanwhile,
  // the step still returns true: resolverRunning_ is cleared by the next step, in the branch above
  // that also stops the task.
  const base::Time now = now_();
  std::lock_guard lk(mu_);
  if (liveLocked(now)) applyOwnersLocked(pending, *owners);
  return true;
}

void AppTraffic::resolverLoop() {
  for (;;) {
    {
      std::unique_lock lk(mu_);
      // The predicate lets the destructor's notification end the wait at once, and a stop set
      // before the wait is not missed. The lock is released before resolveStep, which takes the
      // same non-recursive mutex.
      tick_.wait_for(lk, resolveInterval_, [this] { return stopping_; });
      if (stopping_) {
        resolverRunning_ = false;
        return;
      }
    }
    // An exception leaving a thread's function would terminate the process.
    try {
      if (!resolveStep(true)) return;
    } catch (const std::exception& e) {
      base::Logf(
          "apptraffic: the background attributor panicked (contained; it resumes on the next tick): %v",
          std::string(e.what()));
    } catch (...) {
      base::Logf(
          "apptraffic: the background attributor panicked (contained; it resumes on the next tick): %v",
          std::string("unknown exception"));
    }
  }
}

// Copies records, counters and rates under one hold of the lock, so they belong to the same
// moment, then asks the source with the lock free. The names found are also written back to the
// ring for later calls; this report gets them through the owners map instead, since recs was
// copied earlier.
AppTraffic::Snapshot AppTraffic::SnapshotWindow(base::Duration w) {
  std::vector<appattr::ConnRecord> recs;
  std::vector<PendingResolve> pending;
  appattr::PortCounts up, dn;
  appattr::PortRates upRate, dnRate;
  bool ready = false;
  {
    const base::Time now = now_();
    std::lock_guard lk(mu_);
    if (!liveLocked(now)) return {appattr::Aggregate({}, {}, {}, {}, {}, {}, false), false, {}};
    trimLocked(now);
    // The ring may hold more than was asked for: with the long window active, a request for 60 s
    // must pick its part out of 600 s of records.
    auto chosen = w < retentionLocked(now) ? selectLocked(w, now) : chronoLocked();
    for (const auto* r : chosen) recs.push_back(r->Rec);
    pending = pendingLocked();
    up = bytesUp_;
    dn = bytesDn_;
    upRate = rateUp_;
    dnRate = rateDn_;
    ready = rateReady_;
  }
  auto owners = src_->OwnersByPort();
  if (!owners.ok()) return {appattr::Report{}, true, owners.error()};
  if (!pending.empty() && !owners->empty()) {
    const base::Time now = now_();
    std::lock_guard lk(mu_);
    if (liveLocked(now)) applyOwnersLocked(pending, *owners);
  }
  return {appattr::Aggregate(recs, *owners, up, dn, upRate, dnRate, ready), true, {}};
}

int AppTraffic::LiveOn(uint16_t port, bool udp) const {
  std::lock_guard lk(mu_);
  auto it = liveByPort_.find({port, udp});
  return it == liveByPort_.end() ? 0 : it->second;
}

std::pair<int64_t, int64_t> AppTraffic::BytesOf(uint16_t port, bool udp) const {
  std::lock_guard lk(mu_);
  appattr::PortKey k{port, udp};
  auto u = bytesUp_.find(k);
  auto d = bytesDn_.find(k);
  return {u == bytesUp_.end() ? 0 : u->second, d == bytesDn_.end() ? 0 : d->second};
}

std::vector<appattr::ConnRecord> AppTraffic::Records() const {
  std::lock_guard lk(mu_);
  std::vector<appattr::ConnRecord> out;
  for (const auto* r : chronoLocked()) out.push_back(r->Rec);
  return out;
}

}  // namespace qv::apptraffic
