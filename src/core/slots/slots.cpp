#include "core/slots/slots.h"

#include <cstdlib>

#include "base/format.h"
#include "base/log.h"
#include "outbound/netconn/asio_conn.h"
#include "outbound/socks5/socks5.h"

namespace qv::slots {

namespace {

namespace asio = boost::asio;

constexpr auto kSocksConnectTimeout = std::chrono::seconds(10);

// A connection counted while it exists (the count was taken when its dial began); the
// last one to go tells the drainer.
class countedConn : public netconn::WrappedConn {
 public:
  countedConn(netconn::ConnPtr c, std::shared_ptr<std::atomic<int>> n, std::function<void()> onLast)
      : WrappedConn(std::move(c)), n_(std::move(n)), onLast_(std::move(onLast)) {}
  ~countedConn() override {
    inner_.reset();
    if (n_->fetch_sub(1) == 1 && onLast_) onLast_();
  }

 private:
  std::shared_ptr<std::atomic<int>> n_;
  std::function<void()> onLast_;
};

class countingDialer : public netconn::ContextDialer {
 public:
  countingDialer(netconn::DialerPtr inner, std::shared_ptr<std::atomic<int>> n, std::function<void()> onLast)
      : inner_(std::move(inner)), n_(std::move(n)), onLast_(std::move(onLast)) {}
  asio::awaitable<base::Result<netconn::ConnPtr>> DialContext(base::Context ctx, std::string network,
                                                              std::string address) override {
    // Counted from the start of the dial: a retirement while the handshake runs must not
    // take the child away under it.
    n_->fetch_add(1);
    auto c = co_await inner_->DialContext(std::move(ctx), std::move(network), std::move(address));
    if (!c.ok()) {
      if (n_->fetch_sub(1) == 1 && onLast_) onLast_();
      co_return c.error();
    }
    co_return netconn::ConnPtr(std::make_unique<countedConn>(std::move(*c), n_, onLast_));
  }

 private:
  netconn::DialerPtr inner_;
  std::shared_ptr<std::atomic<int>> n_;
  std::function<void()> onLast_;
};

// A transport this swapper lets go of: one whose supervision does not end in time goes on
// in the background, and the log says so.
void stopTunnel(tunnel::Tunnel& t) {
  if (auto err = t.Stop(std::chrono::steady_clock::now() + tunnel::Tunnel::kStopGrace)) base::Logf("%v", err);
}

}  // namespace

// Retired transports that still carry connections: each is stopped when its last
// connection ends or its deadline passes, on this one thread, so a closing connection
// never waits for a child to be reaped.
struct TransportSwapper::Drainer {
  struct entry {
    std::shared_ptr<tunnel::Tunnel> t;
    std::shared_ptr<std::atomic<int>> open;
    std::chrono::steady_clock::time_point deadline;
  };

  ~Drainer() { stopAll(); }

  void add(entry e) {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (!closing) {
        entries.push_back(std::move(e));
        if (!thread.joinable()) thread = std::thread([this] { loop(); });
        cv.notify_all();
        return;
      }
    }
    // Too late to drain: the teardown already ran.
    stopTunnel(*e.t);
  }
  void poke() { cv.notify_all(); }
  size_t size() const {
    std::lock_guard<std::mutex> lk(mu);
    return entries.size();
  }

  void stopAll() {
    std::vector<std::shared_ptr<tunnel::Tunnel>> rest;
    {
      std::lock_guard<std::mutex> lk(mu);
      closing = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
    {
      std::lock_guard<std::mutex> lk(mu);
      for (auto& e : entries) rest.push_back(e.t);
      entries.clear();
    }
    for (auto& t : rest) stopTunnel(*t);
  }

  void loop() {
    std::unique_lock<std::mutex> lk(mu);
    while (!closing) {
      auto now = std::chrono::steady_clock::now();
      std::vector<std::shared_ptr<tunnel::Tunnel>> due;
      auto next = std::chrono::steady_clock::time_point::max();
      for (auto it = entries.begin(); it != entries.end();) {
        if (it->open->load() <= 0 || now >= it->deadline) {
          due.push_back(it->t);
          it = entries.erase(it);
        } else {
          next = std::min(next, it->deadline);
          ++it;
        }
      }
      if (!due.empty()) {
        lk.unlock();
        for (auto& t : due) stopTunnel(*t);
        lk.lock();
        continue;
      }
      if (entries.empty()) {
        cv.wait(lk);
      } else {
        // Bounded so a count that reached zero between the scan and the wait is seen soon.
        cv.wait_until(lk, std::min(next, now + std::chrono::seconds(1)));
      }
    }
  }

  mutable std::mutex mu;  // guards entries, closing and thread
  std::condition_variable cv;
  std::vector<entry> entries;
  bool closing = false;
  std::thread thread;
};

base::Error TransportGeneration::Run(const std::function<base::Error()>& fn) {
  std::lock_guard<std::mutex> lk(mu_);
  if (stopped_) return ErrGenerationStopped;
  return fn();
}

void TransportGeneration::Stop(const std::function<void()>& fn) {
  std::lock_guard<std::mutex> lk(mu_);
  if (stopped_) return;
  stopped_ = true;
  if (fn) fn();
}

bool TransportGeneration::Stopped() const {
  std::lock_guard<std::mutex> lk(mu_);
  return stopped_;
}

TransportSwapper::TransportSwapper(SwapperDeps deps)
    : deps_(std::move(deps)), drain_(std::make_shared<Drainer>()) {
  curLink_.store(std::make_shared<const std::string>(deps_.Link));
}

TransportSwapper::~TransportSwapper() {
  drain_->stopAll();
}

std::string TransportSwapper::CurrentLink() const {
  auto l = curLink_.load();
  return l ? *l : std::string();
}

bool TransportSwapper::Healthy() const {
  auto t = deps_.Live ? deps_.Live->Current() : nullptr;
  return t && t->Healthy();
}

size_t TransportSwapper::Draining() const {
  return drain_->size();
}

dialer::Transport TransportSwapper::transportFor(const std::shared_ptr<tunnel::Tunnel>& t,
                                                 netconn::DialerPtr socks) {
  auto n = std::make_shared<std::atomic<int>>(0);
  {
    std::lock_guard<std::mutex> lk(openMu_);
    open_[t.get()] = n;
  }
  std::weak_ptr<Drainer> weak = drain_;
  auto counted = std::make_shared<countingDialer>(t->Observe(std::move(socks)), n, [weak] {
    if (auto d = weak.lock()) d->poke();
  });
  return dialer::Transport{counted, [t] { return t->Healthy(); }};
}

void TransportSwapper::publish(const dialer::Transport& t) {
  if (!deps_.Dialer) return;
  if (deps_.UDP) {
    deps_.Dialer->SetUDPTransport(t);
  } else {
    deps_.Dialer->SetTransport(t);
  }
}

base::Error TransportSwapper::PublishCurrent() {
  return deps_.Generation->Run([this]() -> base::Error {
    auto cur = deps_.Live ? deps_.Live->Current() : nullptr;
    if (!cur) return {};
    auto socks =
        socks5::NewDialer(cur->SocksAddr(), std::make_shared<netconn::NetDialer>(kSocksConnectTimeout));
    if (!socks.ok()) return socks.error();
    publish(transportFor(cur, *socks));
    return {};
  });
}

base::Error TransportSwapper::SwapTo(const std::string& link) {
  return deps_.Generation->Run([&]() -> base::Error {
    int n = sequence_.fetch_add(1) + 1;
    auto cand = prepare(deps_.Ctx, link, base::Sprintf("swap-%d", n));
    if (!cand.ok()) return cand.error();
    commit(*cand, link);
    return {};
  });
}

base::Result<std::shared_ptr<tunnel::Tunnel>> TransportSwapper::prepare(const base::Context& ctx,
                                                                        const std::string& link,
                                                                        const std::string& name) {
  auto built = deps_.Build(link, name, !deps_.UDP);
  if (!built.ok()) return built.error();
  std::shared_ptr<tunnel::Tunnel> cand = *built;
  if (deps_.UDP && deps_.UDPProbeEvery) cand->SetProbeEvery(deps_.UDPProbeEvery);
  cand->Start();
  if (auto err = deps_.WaitHealthy(ctx, *cand, deps_.HealthTimeout)) {
    stopTunnel(*cand);
    return err;
  }
  if (deps_.SetAuxiliaryTarget && cand->HTTPAddr().empty()) {
    stopTunnel(*cand);
    return ErrNoPrivateAuxiliary;
  }
  auto socks =
      socks5::NewDialer(cand->SocksAddr(), std::make_shared<netconn::NetDialer>(kSocksConnectTimeout));
  if (!socks.ok()) {
    stopTunnel(*cand);
    return socks.error();
  }
  std::lock_guard<std::mutex> lk(preparedMu_);
  prepared_[cand.get()] = PreparedEntry{cand, *socks};
  return cand;
}

TransportSwapper::SlotCommit TransportSwapper::activate(const std::shared_ptr<tunnel::Tunnel>& candidate,
                                                        const std::string& link) {
  netconn::DialerPtr socks;
  {
    std::lock_guard<std::mutex> lk(preparedMu_);
    auto it = prepared_.find(candidate.get());
    if (it != prepared_.end()) {
      socks = it->second.Socks;
      prepared_.erase(it);
    }
  }
  if (!socks) {
    base::LogLine("transport candidate committed without successful prepare");
    std::abort();
  }
  SlotCommit c;
  c.Retired = deps_.Live->Current();
  deps_.Live->Store(candidate);
  c.Transport = transportFor(candidate, std::move(socks));
  curLink_.store(std::make_shared<const std::string>(link));
  if (!deps_.UDP && deps_.SetAuxiliaryTarget) {
    c.AfterPublication = [set = deps_.SetAuxiliaryTarget, addr = candidate->HTTPAddr()] { set(addr); };
  }
  return c;
}

void TransportSwapper::commit(const std::shared_ptr<tunnel::Tunnel>& candidate, const std::string& link) {
  auto c = activate(candidate, link);
  publish(c.Transport);
  if (c.AfterPublication) c.AfterPublication();
  retire(c.Retired);
}

void TransportSwapper::abort(const std::shared_ptr<tunnel::Tunnel>& candidate) {
  {
    std::lock_guard<std::mutex> lk(preparedMu_);
    prepared_.erase(candidate.get());
  }
  stopTunnel(*candidate);
}

void TransportSwapper::retire(const std::shared_ptr<tunnel::Tunnel>& old) {
  if (!old) return;
  std::shared_ptr<std::atomic<int>> n;
  {
    std::lock_guard<std::mutex> lk(openMu_);
    auto it = open_.find(old.get());
    if (it != open_.end()) {
      n = it->second;
      open_.erase(it);
    }
  }
  // A transport that no longer works has nothing worth keeping open.
  if (!n || n->load() <= 0 || !old->Healthy() || deps_.DrainLimit <= base::Duration::zero()) {
    stopTunnel(*old);
    return;
  }
  drain_->add({old, n,
               std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(deps_.DrainLimit)});
}

void TransportSwapper::stopLocked() {
  drain_->stopAll();
  if (auto t = deps_.Live ? deps_.Live->Current() : nullptr) stopTunnel(*t);
}

LiveTransportSet::LiveTransportSet(std::shared_ptr<TransportGeneration> generation,
                                   std::shared_ptr<TransportSwapper> main,
                                   std::shared_ptr<TransportSwapper> udp)
    : generation_(std::move(generation)), main_(std::move(main)), udp_(std::move(udp)) {}

void LiveTransportSet::Stop() {
  generation_->Stop([this] {
    if (udp_) udp_->stopLocked();
    if (main_) main_->stopLocked();
  });
}

std::vector<std::string> LiveTransportSet::SlotNames() const {
  std::vector<std::string> names{"main"};
  if (udp_) names.push_back("udp");
  return names;
}

}  // namespace qv::slots
