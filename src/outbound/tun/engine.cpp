// The engine's lifecycle and each flow's handler on the runtime's loops; the stack thread is in
// stack_loop.cpp, the near sides in tcp_near.cpp and udp_near.cpp, the byte copying in
// relay.cpp.
#include "outbound/tun/engine.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "base/log.h"
#include "outbound/tun/engine_impl.h"
#include "outbound/tun/relay.h"
#include "outbound/userstack/stack.h"

namespace qv::tun {

using netconn::Conn;

namespace {

// Stands in for a counter the engine was not given.
struct Uncounted final : ConnCounter, ByteAttributor {
  void AddDown(int64_t) override {}
  void AddUp(int64_t) override {}
  void ConnClose() override {}
  void ConnOpen() override {}
  void AddDown(uint16_t, bool, int64_t) override {}
  void AddUp(uint16_t, bool, int64_t) override {}
};

}  // namespace

// Places flows on the loops in turn: with 4 loops, counter values 4 and 5 pick loops 0 and 1.
void Engine::Impl::StartFlow(std::shared_ptr<Conn> near, Meta meta, Initial initial) {
  size_t li = NextLoop.fetch_add(1, std::memory_order_relaxed) % Runtime->LoopCount();
  // The loop runs on one thread: its executor keeps the flow's work in order with no strand.
  auto ex = Runtime->Loop(li).get_executor();
  uint64_t id;
  {
    // Registered before the coroutine is spawned, so that Stop, which waits for Active to reach 0,
    // also counts a flow that has not run yet.
    std::lock_guard lk(RelayMu);
    id = ++NextRelay;
    Relays.emplace(id, RelayRef{ex, near, {}});
    ++Active;
  }
  asio::co_spawn(ex, HandleConn(shared_from_this(), std::move(near), std::move(meta), id, li, initial),
                 asio::detached);
}

// The unnamed first parameter keeps Impl alive in the coroutine's frame, even if the Engine goes
// away first.
asio::awaitable<void> Engine::Impl::HandleConn(std::shared_ptr<Impl>, std::shared_ptr<Conn> near, Meta meta,
                                               uint64_t id, size_t loop, Initial how) {
  // Declared first, so destroyed last: on every way out, the UDP slot and the reactor records are
  // given back before Active falls.
  struct done {
    Impl* impl;
    uint64_t id;
    ~done() {
      std::lock_guard lk(impl->RelayMu);
      impl->Relays.erase(id);
      --impl->Active;
      impl->RelayCv.notify_all();
    }
  } finished{this, id};

  // DNS flows are answered here and return before taking a UDP slot or a dialling place.
  if (meta.Port == 53 && Deps.DNS) {
    if (meta.UDP)
      co_await ServeDNS(near, *Deps.DNS);
    else
      co_await ServeDNSOverTCP(near, *Deps.DNS);
    co_return;
  }
  struct slot {
    Impl* impl;
    bool held;
    ~slot() {
      if (held) impl->UDPFlows.fetch_sub(1);
    }
  } udpSlot{this, false};
  if (meta.UDP) {
    if (!AcquireUDPFlow()) {
      (void)near->Close();
      co_return;
    }
    udpSlot.held = true;
  }
  // The far side's sockets (a UDP flow's association has two) take their reactor records
  // from a batch made ahead.
  struct records {
    ReactorRecords& r;
    size_t n;
    ~records() { r.Release(n); }
  } farRecords{*LoopRecords[loop], meta.UDP ? size_t{2} : size_t{1}};
  farRecords.r.Acquire(farRecords.n);
  std::vector<uint8_t> initial;
  // Read ahead of the gate, so that a client slow to speak holds no dialling place. UDP flows dial
  // with no initial bytes.
  if (!meta.UDP && how == Initial::kWait) initial = co_await ReadInitial(*near, InitialWait.load());
  if (!meta.UDP && how == Initial::kArrived) initial = co_await ReadArrived(*near);

  DialGate& gate = *DialGates[loop];
  // Wait gives false only when the gate opens, and then there is no place to return. An open gate
  // also lets TryEnter succeed, hence the separate look at Stopping.
  bool entered = gate.TryEnter() || co_await gate.Wait();
  if (!entered || Stopping.load()) {
    if (entered) gate.Leave();
    (void)near->Close();
    co_return;
  }
  auto dialed = co_await Deps.Dialer->Dial(Ctx, meta, initial);
  // Given back whether or not the dial worked, and before the relay starts: the gate bounds dials,
  // not open flows.
  gate.Leave();
  if (!dialed.ok()) {
    (void)near->Close();
    co_return;
  }
  std::shared_ptr<Conn> far = std::move(*dialed);
  {
    // Far is published before the look at Stopping, and Stop sets Stopping before it walks Relays:
    // either its walk finds Far or the check below sees the flag.
    std::lock_guard lk(RelayMu);
    if (auto it = Relays.find(id); it != Relays.end()) it->second.Far = far;
  }
  if (Stopping.load()) {
    (void)near->Close();
    (void)far->Close();
    co_return;
  }
  Meter meter{*Deps.Counter, *Deps.Bytes, meta.SrcPort, meta.UDP};
  meter.Conns.ConnOpen();
  co_await Relay(near, far, std::move(initial), meter, Idle.load(), UnrepliedIdle.load());
  meter.Conns.ConnClose();
}

// Adds first and checks afterwards, so two loops cannot both take the last slot. With a limit of
// 100, the 100th flow gets in; the 101st is refused and its increment undone.
bool Engine::Impl::AcquireUDPFlow() {
  int64_t limit = UDPFlowLimit.load();
  if (UDPFlows.fetch_add(1) + 1 <= limit) return true;
  UDPFlows.fetch_sub(1);
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  int64_t last = UDPLimitLogged.load();
  // Of several loops refusing at once, the exchange lets one write the log line.
  if (now - last >= std::chrono::nanoseconds(kCapLogInterval).count() &&
      UDPLimitLogged.compare_exchange_strong(last, now)) {
    base::Logf(
        "tun: %d UDP flows are open at once; new UDP flows are dropped until some end (this keeps the "
        "machine's own "
        "UDP ports from running out)",
        limit);
  }
  return false;
}

// ----------------------------------------------------------------------------------------
// The engine.

Engine::~Engine() {
  if (auto err = Stop(std::chrono::steady_clock::now() + kStopGrace)) base::Logf("%v", err);
}

base::Result<std::unique_ptr<Engine>> Engine::New(Deps deps) {
  if (!deps.Runtime || deps.Runtime->LoopCount() == 0)
    return base::New("tun: a runtime with I/O loops is required");
  if (!deps.Link) return base::New("create NIC: no link endpoint");
  if (!deps.Dialer) return base::New("tun: a dialer is required");
  // One object serves both interfaces, so HandleConn can use Counter and Bytes without null
  // checks.
  auto none = std::make_shared<Uncounted>();
  if (!deps.Counter) deps.Counter = none;
  if (!deps.Bytes) deps.Bytes = none;
  std::unique_ptr<Engine> e(new Engine());
  e->impl_ = std::make_shared<Impl>();
  Impl& im = *e->impl_;
  im.Runtime = deps.Runtime;
  for (size_t i = 0; i < im.Runtime->LoopCount(); ++i) {
    im.LoopRecords.push_back(std::make_unique<ReactorRecords>(im.Runtime->Loop(i)));
    im.DialGates.push_back(std::make_unique<DialGate>());
  }
  im.Link = deps.Link;
  im.Deps = std::move(deps);
  std::tie(im.Ctx, im.Cancel) = base::WithCancel(base::Context::Background());
  std::promise<base::Error> started;
  auto fut = started.get_future();
  im.StackThread =
      base::BoundedThread([&im, p = std::move(started)]() mutable { im.StackMain(std::move(p)); });
  if (auto err = fut.get()) {
    // The stack thread returns right after it reported the failure.
    (void)im.StackThread.JoinUntil(base::Deadline::max());
    // Dropped only after the join, as the thread uses Impl by reference. With impl_ null, the
    // destructor's Stop returns at once.
    e->impl_.reset();
    return err;
  }
  im.Link->Attach([w = im.Waker] { w->Wake(); });
  return e;
}

base::Error Engine::Stop(base::Deadline deadline) {
  if (!impl_) return {};
  Impl& im = *impl_;
  // Only the first call does the work; a later one returns no error at once, even while the first
  // is still waiting.
  if (im.Stopping.exchange(true)) return {};
  im.Cancel({});
  im.Waker->Wake();
  // A stack thread that overruns goes on with the engine's state held for it.
  const bool stackEnded = im.StackThread.JoinUntil(deadline, impl_);
  // Flows waiting for their turn to dial give up.
  for (size_t i = 0; i < im.DialGates.size(); ++i)
    asio::post(im.Runtime->Loop(i), [keep = impl_, g = im.DialGates[i].get()] { g->Open(); });
  // Every near connection has failed once the stack thread has ended; far sides that wait
  // on a silent peer are closed too, so that every relay ends.
  {
    std::lock_guard lk(im.RelayMu);
    // Each close is posted to the flow's own loop, where its connections are used. The references
    // are weak, so a connection already gone is skipped.
    for (auto& [id, r] : im.Relays) {
      asio::post(r.Ex, [near = r.Near, far = r.Far] {
        if (auto n = near.lock()) (void)n->Close();
        if (auto f = far.lock()) (void)f->Close();
      });
    }
  }
  std::unique_lock lk(im.RelayMu);
  // The deadline is one point in time shared with the join above, so a slow stack thread leaves
  // the relays less time.
  im.RelayCv.wait_until(lk, deadline, [&] { return im.Active == 0; });
  if (!stackEnded && im.Active > 0)
    return base::Errorf("tun: the stack thread and %d relays were still running at the deadline", im.Active);
  if (!stackEnded) return base::New("tun: the stack thread was still running at the deadline");
  if (im.Active > 0) return base::Errorf("tun: %d relays were still ending at the deadline", im.Active);
  return {};
}

int64_t Engine::UDPFlows() const {
  return impl_->UDPFlows.load();
}

// Also counts DNS flows and those still waiting to dial, since StartFlow raises Active.
int64_t Engine::ActiveFlows() const {
  std::lock_guard lk(impl_->RelayMu);
  return impl_->Active;
}

// Zero or less restores the default for the first three, but initialWait is kept as given.
void Engine::SetLimitsForTest(base::Duration idle, base::Duration unrepliedIdle, int64_t udpFlowLimit,
                              base::Duration initialWait) {
  impl_->Idle = idle.count() > 0 ? idle : base::Duration(kRelayIdle);
  impl_->UnrepliedIdle = unrepliedIdle.count() > 0 ? unrepliedIdle : base::Duration(kUDPUnrepliedIdle);
  impl_->UDPFlowLimit = udpFlowLimit > 0 ? udpFlowLimit : kUDPFlowLimit;
  impl_->InitialWait = initialWait;
}

}  // namespace qv::tun
