#include "outbound/tunnel/tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/syserr.h"

namespace qv::tunnel {

namespace {
const base::Error ErrTunnelStopped = base::New("context canceled");
}

class Tunnel::Supervision {
 public:
  Supervision(std::string socksAddr, std::string httpAddr, RunnerFactory factory, HealthCheck health)
      : socksAddr_(std::move(socksAddr)),
        httpAddr_(std::move(httpAddr)),
        factory_(std::move(factory)),
        health_(std::move(health)),
        clock_(SystemClock()) {
    everyP_.store(std::make_shared<ProbeEvery>([] { return Duration(std::chrono::seconds(60)); }));
  }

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
  void requestStop();
  void removeCleanupFiles();
  void poke();
  bool stopping() const;
  int64_t liveness() const;
  bool healthy() const;
  qv::tunnel::Stats stats() const;
  std::vector<std::string> recentStderr() const;
  void noteAlive();
  void noteFailure(Time at);
  void noteDialing(Time at);

  const std::string socksAddr_;
  const std::string httpAddr_;
  const RunnerFactory factory_;
  const HealthCheck health_;
  Params p_;
  std::shared_ptr<qv::tunnel::Clock> clock_;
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

  std::mutex cleanupMu_;  // guards cleanupFiles_
  std::vector<std::string> cleanupFiles_;
  std::once_flag cleanupOnce_;
};

Tunnel::Tunnel(std::string socksAddr, std::string httpAddr, RunnerFactory factory, HealthCheck health)
    : s_(std::make_shared<Supervision>(std::move(socksAddr), std::move(httpAddr), std::move(factory),
                                       std::move(health))) {}

Tunnel::~Tunnel() {
  // A tunnel dropped while running must not leave its child or its task behind.
  if (started_ && !stopCalled_)
    if (auto err = Stop(std::chrono::steady_clock::now() + kStopGrace)) base::Logf("%v", err);
}

std::shared_ptr<Tunnel> New(const std::string& socksAddr, RunnerFactory factory, HealthCheck health) {
  return std::make_shared<Tunnel>(socksAddr, "", std::move(factory), std::move(health));
}

std::shared_ptr<Tunnel> NewWithHTTP(const std::string& socksAddr, const std::string& httpAddr,
                                    RunnerFactory factory, HealthCheck health) {
  return std::make_shared<Tunnel>(socksAddr, httpAddr, std::move(factory), std::move(health));
}

base::Result<int> PickFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::ErrnoError(errno, "listen tcp 127.0.0.1:0: socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0) {
    int e = errno;
    ::close(fd);
    return base::ErrnoError(e, "listen tcp 127.0.0.1:0: bind");
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return static_cast<int>(ntohs(sa.sin_port));
}

const std::string& Tunnel::SocksAddr() const {
  return s_->socksAddr_;
}

const std::string& Tunnel::HTTPAddr() const {
  return s_->httpAddr_;
}

void Tunnel::SetProbeEvery(ProbeEvery f) {
  if (!f) return;
  s_->everyP_.store(std::make_shared<ProbeEvery>(std::move(f)));
}

void Tunnel::SetLegacyProbing() {
  s_->legacy_ = true;
  s_->p_.Interval = std::chrono::seconds(5);
}

Duration Tunnel::Supervision::every() const {
  auto f = everyP_.load();
  return (*f)();
}

Duration Tunnel::ProbeInterval() const {
  return s_->legacy_ ? s_->p_.Interval : s_->every();
}

void Tunnel::CleanupFileOnStop(const std::string& path) {
  if (path.empty()) return;
  std::lock_guard<std::mutex> lk(s_->cleanupMu_);
  s_->cleanupFiles_.push_back(path);
}

void Tunnel::SetClockForTest(std::shared_ptr<qv::tunnel::Clock> c) {
  s_->clock_ = std::move(c);
}

Tunnel::Params& Tunnel::ParamsForTest() {
  return s_->p_;
}

Clock& Tunnel::Clock() const {
  return *s_->clock_;
}

bool Tunnel::Legacy() const {
  return s_->legacy_;
}

const Tunnel::Params& Tunnel::Timing() const {
  return s_->p_;
}

void Tunnel::Start() {
  if (started_.exchange(true)) return;
  task_ = base::BoundedThread([s = s_] {
    s->supervise();
    s->removeCleanupFiles();
  });
}

base::Error Tunnel::Stop(base::Deadline deadline) {
  if (!started_) return {};
  if (stopCalled_.exchange(true)) return {};
  s_->requestStop();
  if (task_.JoinUntil(deadline)) return {};
  return base::Errorf(
      "tunnel (socks %s): the supervision was still running at the deadline; it ends in the background",
      s_->socksAddr_);
}

void Tunnel::Discard() {
  s_->removeCleanupFiles();
}

bool Tunnel::Healthy() const {
  return s_->healthy();
}

Stats Tunnel::Stats() const {
  return s_->stats();
}

std::vector<std::string> Tunnel::RecentStderr() const {
  return s_->recentStderr();
}

void Tunnel::NoteAlive() {
  s_->noteAlive();
}

void Tunnel::NoteFailure(Time at) {
  s_->noteFailure(at);
}

void Tunnel::NoteDialing(Time at) {
  s_->noteDialing(at);
}

// --- the supervision ---

void Tunnel::Supervision::requestStop() {
  {
    std::lock_guard<std::mutex> lk(sigMu_);
    stopping_ = true;
  }
  sigCv_.notify_all();
  std::shared_ptr<Runner> r;
  {
    std::lock_guard<std::mutex> lk(mu_);
    r = runner_;
  }
  if (r) (void)r->Kill();
}

void Tunnel::Supervision::removeCleanupFiles() {
  std::call_once(cleanupOnce_, [this] {
    std::vector<std::string> files;
    {
      std::lock_guard<std::mutex> lk(cleanupMu_);
      files = cleanupFiles_;
    }
    for (const auto& f : files) std::remove(f.c_str());
  });
}

bool Tunnel::Supervision::healthy() const {
  std::lock_guard<std::mutex> lk(mu_);
  return up_;
}

Stats Tunnel::Supervision::stats() const {
  auto now = clock_->Now();
  std::lock_guard<std::mutex> lk(mu_);
  qv::tunnel::Stats s;
  s.Up = up_;
  s.LatencyMS = lat_;
  s.Restarts = restarts_;
  s.LastError = lastErr_;
  s.RecentLatencyMS = recent_;
  if (!recentAt_.empty()) s.RecentLatencySpan = now - recentAt_.front();
  return s;
}

std::vector<std::string> Tunnel::Supervision::recentStderr() const {
  std::shared_ptr<Runner> r;
  {
    std::lock_guard<std::mutex> lk(mu_);
    r = runner_;
  }
  return r ? r->RecentStderr() : std::vector<std::string>{};
}

bool Tunnel::Supervision::stopping() const {
  std::lock_guard<std::mutex> lk(sigMu_);
  return stopping_;
}

Duration Tunnel::Supervision::backoff(int n) const {
  if (n <= 62) {
    // base × 2^n, unless it overflows or passes the cap.
    int64_t b = p_.Base.count();
    if (b > 0 && n < 63 && b <= (INT64_MAX >> n)) {
      int64_t d = b << n;
      if (d > 0 && d <= p_.Max.count()) return Duration(d);
    }
  }
  return p_.Max;
}

Duration Tunnel::Supervision::nextProbeDelay(int fails) const {
  if (legacy_) return p_.Interval;
  if (fails > 0) return p_.Retry;
  auto e = every();
  if (e <= Duration(0)) return p_.Fallback;
  return e;
}

void Tunnel::Supervision::setUp(int64_t latency) {
  bool back;
  {
    std::lock_guard<std::mutex> lk(mu_);
    back = everUp_ && !up_;
    up_ = true;
    lat_ = latency;
    lastErr_.clear();
    everUp_ = true;
  }
  if (back) base::Logf("qv tunnel (socks %s) is healthy again: latency=%dms", socksAddr_, latency);
}

void Tunnel::Supervision::setDown(const base::Error& err) {
  bool wasUp;
  {
    std::lock_guard<std::mutex> lk(mu_);
    wasUp = up_;
    up_ = false;
    if (err) lastErr_ = err.Message();
  }
  if (wasUp)
    base::Logf(
        "qv tunnel (socks %s) went unhealthy: %v; reconnecting. With the kill-switch on, connections that "
        "need "
        "the tunnel are cut until it is back (they open and close at once: ssh says "
        "kex_exchange_identification: "
        "Connection closed). qv status says which server; qv doctor looks for a cause",
        socksAddr_, err);
}

void Tunnel::Supervision::recordProbe(int64_t v) {
  auto now = clock_->Now();
  std::lock_guard<std::mutex> lk(mu_);
  recent_.push_back(v);
  recentAt_.push_back(now);
  if (recent_.size() > kHistory) {
    recent_.erase(recent_.begin(), recent_.end() - kHistory);
    recentAt_.erase(recentAt_.begin(), recentAt_.end() - kHistory);
  }
}

void Tunnel::Supervision::incRestart() {
  std::lock_guard<std::mutex> lk(mu_);
  restarts_++;
}

void Tunnel::Supervision::supervise() {
  int n = 0;
  while (!stopping()) {
    auto end = runOnce();
    if (stopping()) return;
    if (end.err) incRestart();
    if (end.wasUp) n = 0;
    auto deadline = clock_->Now() + backoff(n);
    {
      std::unique_lock<std::mutex> lk(sigMu_);
      if (clock_->WaitUntil(lk, sigCv_, deadline, [this] { return stopping_; })) return;
    }
    n++;
  }
}

Tunnel::Supervision::RunEnd Tunnel::Supervision::runOnce() {
  auto made = factory_(socksAddr_);
  if (!made.ok()) {
    setDown(made.error());
    return {false, made.error()};
  }
  std::shared_ptr<Runner> runner = std::move(made).value();
  // The last run's runner is released outside mu_: its release waits for its error-stream
  // reader, and Healthy and Stats must never wait on that.
  std::shared_ptr<Runner> previous;
  {
    std::lock_guard<std::mutex> lk(mu_);
    previous = std::exchange(runner_, runner);
  }
  previous.reset();
  auto rs = std::make_shared<RunSignal>();
  std::thread waiter([this, runner, rs] {
    (void)runner->Wait();
    {
      std::lock_guard<std::mutex> lk(sigMu_);
      rs->exited = true;
    }
    sigCv_.notify_all();
  });
  // No run ends with its child alive: kill it, then wait for the waiter to reap it.
  struct reaper {
    std::shared_ptr<Runner> r;
    std::thread* w;
    ~reaper() {
      (void)r->Kill();
      if (w->joinable()) w->join();
    }
  } reap{runner, &waiter};

  // A stop that came while the factory ran must still kill this child.
  if (stopping()) return {false, ErrTunnelStopped};

  auto start = clock_->Now();
  auto deadline = start + p_.Startup;
  auto nextTick = start + p_.Probe;
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(sigMu_);
      auto until = std::min(nextTick, deadline);
      clock_->WaitUntil(lk, sigCv_, until, [&] { return stopping_ || rs->exited; });
      if (stopping_) return {false, ErrTunnelStopped};
      if (rs->exited) {
        lk.unlock();
        auto err = base::New(kMsgProcessExited);
        setDown(err);
        return {false, err};
      }
    }
    auto now = clock_->Now();
    if (now >= deadline) {
      auto err = base::New(kMsgHealthFailed);
      setDown(err);
      return {false, err};
    }
    if (now < nextTick) continue;
    auto res = health_(socksAddr_);
    // A probe that Stop cut short (it killed the child) says nothing about the tunnel.
    if (stopping()) return {false, ErrTunnelStopped};
    if (res.ok()) return steady(*res, rs);
    setDown(res.error());
    // Like a ticker that drops ticks it could not deliver: at most one is pending.
    auto after = clock_->Now();
    nextTick += p_.Probe;
    if (nextTick < after) nextTick = after;
  }
}

Tunnel::Supervision::RunEnd Tunnel::Supervision::steady(int64_t latency,
                                                        const std::shared_ptr<RunSignal>& rs) {
  setUp(latency);
  recordProbe(latency);
  auto last = clock_->Now();
  lastProbeOK_.store(UnixNanos(last));
  int fails = 0;
  auto timerAt = last + nextProbeDelay(0);
  for (;;) {
    bool nudged = false;
    {
      std::unique_lock<std::mutex> lk(sigMu_);
      clock_->WaitUntil(lk, sigCv_, timerAt,
                        [&] { return stopping_ || rs->exited || nudge_.load(std::memory_order_acquire); });
      if (stopping_) return {true, ErrTunnelStopped};
      if (rs->exited) {
        lk.unlock();
        auto err = base::New(kMsgProcessExited);
        setDown(err);
        return {true, err};
      }
      nudged = nudge_.exchange(false);
    }
    auto now = clock_->Now();
    if (nudged) {
      if (legacy_) continue;
      if (last + p_.MinGap > now) {
        timerAt = last + p_.MinGap;
        continue;
      }
    } else if (now < timerAt) {
      continue;
    }
    auto start = clock_->Now();
    auto res = health_(socksAddr_);
    last = clock_->Now();
    if (stopping()) return {true, ErrTunnelStopped};
    if (res.ok()) {
      lastProbeOK_.store(UnixNanos(last));
      setUp(*res);
      recordProbe(*res);
      fails = 0;
      timerAt = last + nextProbeDelay(0);
      continue;
    }
    recordProbe(-1);
    if (!legacy_ && lastAlive_.load() >= UnixNanos(start - p_.Excuse)) {
      // Real traffic proved the tunnel alive while this probe ran: the probe is at fault.
      fails = 0;
      timerAt = last + nextProbeDelay(0);
      continue;
    }
    fails++;
    int64_t lf = lastFail_.load();
    if (fails >= p_.MaxFails || (!legacy_ && lf > lastAlive_.load() && lf > lastProbeOK_.load())) {
      setDown(res.error());
      return {true, base::New(kMsgHealthFailed)};
    }
    timerAt = last + nextProbeDelay(fails);
  }
}

// --- liveness evidence ---

int64_t Tunnel::Supervision::liveness() const {
  return std::max(lastAlive_.load(), lastProbeOK_.load());
}

void Tunnel::Supervision::poke() {
  if (!nudge_.exchange(true, std::memory_order_acq_rel)) {
    // Taken only when a nudge is actually queued, which is rare; it closes the gap in
    // which the supervisor has tested the flag but not yet begun to wait.
    std::lock_guard<std::mutex> lk(sigMu_);
    sigCv_.notify_all();
  }
}

void Tunnel::Supervision::noteAlive() {
  if (legacy_) return;
  int64_t now = UnixNanos(clock_->Now());
  if (now - lastAlive_.load(std::memory_order_relaxed) >= int64_t(1'000'000'000)) lastAlive_.store(now);
}

void Tunnel::Supervision::noteFailure(Time at) {
  if (legacy_) return;
  if (liveness() >= UnixNanos(at)) return;
  auto now = clock_->Now();
  lastFail_.store(UnixNanos(now));
  if (UnixNanos(now) - lastProbeOK_.load() >= p_.SuspectHold.count()) poke();
}

void Tunnel::Supervision::noteDialing(Time at) {
  if (legacy_) return;
  auto threshold = std::max(every(), p_.WakeAfter);
  if (UnixNanos(at) - liveness() >= threshold.count()) poke();
}

}  // namespace qv::tunnel
