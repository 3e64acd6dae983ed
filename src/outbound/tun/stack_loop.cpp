// The stack thread: feeds the host's packets to the stack, services the flows' requests,
// runs the stack's timers and writes what the stack sends to the adapter.
#include <malloc.h>
#include <poll.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstring>

#include "base/format.h"
#include "outbound/tun/engine_impl.h"
#include "outbound/tun/tcp_near.h"
#include "outbound/userstack/stack.h"

// lwIP's headers after the system's: they define the byte-order macros.
#include "lwip/ip_addr.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"

namespace qv::tun {

namespace {

// Whether this thread runs the stack now: the stack thread, or a loop inside Push.
thread_local bool tRunsStack = false;

// A loop in Push holds the stack for a few microseconds: the stack thread waits that out
// awake rather than sleeping on the mutex and being woken by its unlock.
void TakeCore(std::unique_lock<std::mutex>& core) {
  for (int i = 0; i < 1024; ++i) {  // some tens of microseconds
    if (core.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  core.lock();
}

// Inbound packets taken per round.
constexpr size_t kInboundPerRound = 256;
constexpr int64_t kMaxSleepMs = kMaxSleep.count();
// After a round that had work the loop keeps looking, without sleeping, for this long: while
// packets come closer together than this (a busy host, a resolver's queries) each finds the
// thread awake, instead of paying for a sleep and a wake-up on both sides. The adapter's own
// ring is read the same way. An idle engine never spins.
constexpr auto kSpinAfterWork = std::chrono::microseconds(50);
// The trims after a burst's: the first this long after it, each next one kFollowUpGrowth
// times as long after the one before (gaps of 2, 4, 8, ... 256 s: some eight minutes in all,
// past TIME-WAIT's two minutes and the retransmissions of a close the host is slow to answer).
constexpr int kFollowUpTrims = 8;
constexpr auto kFirstFollowUp = std::chrono::seconds(2);
constexpr int kFollowUpGrowth = 2;
// How long the link carries no segment above the MTU before their buffers' memory goes back.
constexpr auto kSegmentsQuiet = std::chrono::seconds(1);

}  // namespace

void Engine::Impl::Enqueue(const std::shared_ptr<FlowState>& s) {
  if (s->Queued.exchange(true)) return;
  std::lock_guard lk(ReqMu);
  Services.push_back(s);
}

// Every request wakes a sleeping stack thread, even one that finds its flow queued already
// or the queue not empty: what is queued may be waiting for a later round. Wake is an atomic
// exchange unless the thread sleeps.
void Engine::Impl::Request(const std::shared_ptr<FlowState>& s) {
  Enqueue(s);
  Waker->Wake();
}

void Engine::Impl::RequestLater(const std::shared_ptr<FlowState>& s) {
  Enqueue(s);
}

// A stack thread that sleeps would be woken only to run this one service: the caller runs it
// in its place, sparing both threads a switch and the host the wait for the wake-up. One that
// is awake (it holds CoreMu) takes the request in its round.
void Engine::Impl::Push(const std::shared_ptr<FlowState>& s) {
  // The stack thread, or a service this runs, asks as ever: CoreMu is its own already (a
  // near side that ends there, say).
  if (tRunsStack) {
    Request(s);
    return;
  }
  std::unique_lock core(CoreMu, std::try_to_lock);
  if (!core.owns_lock() || !Stack || Stopping.load() || !Backlog.empty()) {
    if (core.owns_lock()) core.unlock();
    Request(s);
    return;
  }
  {
    userstack::Stack::Lease lease;
    tRunsStack = true;
    Link->BeginOutboundBatch();
    s->Service();
    Link->FlushOutbound();
    tRunsStack = false;
  }
  // What the adapter had no room for waits for the stack thread, which drains it.
  bool held = !Backlog.empty();
  core.unlock();
  if (held) Waker->Wake();
}

void Engine::Impl::ForgetTCP(FlowState* s) {
  TCPLive.erase(s);
}

void Engine::Impl::ForgetUDP(const UdpKey& key, const FlowState* s) {
  auto it = UDPLive.find(key);
  if (it != UDPLive.end() && it->second.get() == s) UDPLive.erase(it);
}

bool Engine::Impl::SendUdp(pbuf* datagram, const ip_addr_t* from, uint16_t fromPort, const ip_addr_t* to,
                           uint16_t toPort) {
  if (!Stack) return false;
  return Stack->SendUdp(datagram, from, fromPort, to, toPort) == ERR_OK;
}

// A busy adapter holds the stack back instead of losing what it sends: a packet that finds
// the queue full waits in the backlog, and the loop takes no new packets or flow work until
// the backlog is out, so the stack's own windows and buffers bound it.
void Engine::Impl::Output(const pbuf* p, uint16_t segment) {
  const size_t len = p->tot_len;
  auto copy = [p, len](uint8_t* dst) { pbuf_copy_partial(p, dst, static_cast<u16_t>(len), 0); };
  if (Backlog.empty() && Link->TryWriteOutbound(len, copy, segment) != LinkEndpoint::Put::kFull) return;
  Held h;
  if (len <= Link->MTU() && !BacklogSpare.empty()) {
    h.Packet = std::move(BacklogSpare.back());
    BacklogSpare.pop_back();
  }
  h.Packet.resize(len);
  h.Segment = segment;
  copy(h.Packet.data());
  Backlog.push_back(std::move(h));
}

bool Engine::Impl::DrainBacklog() {
  while (!Backlog.empty()) {
    auto& h = Backlog.front();
    auto& b = h.Packet;
    auto r = Link->TryWriteOutbound(
        b.size(), [&b](uint8_t* dst) { std::memcpy(dst, b.data(), b.size()); }, h.Segment);
    if (r == LinkEndpoint::Put::kFull) return false;
    // Only buffers of the MTU are kept for reuse: a burst of segments leaves nothing large behind.
    if (BacklogSpare.size() < 64 && b.size() <= Link->MTU()) BacklogSpare.push_back(std::move(b));
    Backlog.pop_front();
  }
  return true;
}

void Engine::Impl::StackMain(std::promise<base::Error> started) {
  std::unique_lock core(CoreMu);
  tRunsStack = true;
  userstack::Stack::Options opt;
  opt.MTU = static_cast<uint16_t>(Link->MTU());
  opt.Output = [this](pbuf* p) { Output(p, 0); };
  // Segments as large as the link takes: one copy and one hand-over for dozens of packets.
  opt.MaxSegment = static_cast<uint16_t>(kMaxSegment);
  opt.OutputSegment = [this](pbuf* p, uint16_t mss) { Output(p, mss); };
  opt.Accept = [this](tcp_pcb* pcb) -> err_t {
    OnTCP(pcb);
    return ERR_OK;
  };
  opt.UDP = [this](pbuf* p, const ip_addr_t* src, uint16_t sport, const ip_addr_t* dst, uint16_t dport) {
    OnUDP(p, src, sport, dst, dport);
  };
  auto s = userstack::Stack::New(std::move(opt));
  if (!s.ok()) {
    started.set_value(base::Errorf("create NIC: %v", s.error()));
    return;
  }
  Stack = std::move(*s);
  started.set_value({});

  std::vector<std::shared_ptr<FlowState>> work;
  auto lastWork = std::chrono::steady_clock::time_point{};
  auto input = [this](std::span<const uint8_t> p) { (void)Stack->Input(p); };
  auto ahead = [this](LinkEndpoint::Batch b) { Stack->BringForward(b); };
  while (!Stopping.load()) {
    // What the stack sends while it works through this round goes to the adapter together.
    Link->BeginOutboundBatch();
    if (!DrainBacklog()) {
      // The adapter is behind: only the timers run until it has room again.
      Link->FlushOutbound();
      auto next = Stack->Poll();
      auto need = Backlog.front().Packet.size();
      // Flows find the stack busy meanwhile (the backlog is not empty) and queue their requests.
      core.unlock();
      Link->WaitOutboundSpace(std::chrono::milliseconds(std::clamp<int64_t>(next.count(), 1, 10)), need);
      TakeCore(core);
      continue;
    }
    size_t n = Link->DrainInbound(input, kInboundPerRound, ahead);
    {
      std::lock_guard lk(ReqMu);
      work.swap(Services);
    }
    for (auto& f : work) {
      f->Queued.store(false);
      f->Service();
    }
    bool more = n == kInboundPerRound || !work.empty() || !Backlog.empty();
    auto now = std::chrono::steady_clock::now();
    if (n > 0 || !work.empty()) lastWork = now;
    work.clear();
    TrimAfterBursts();
    auto next = Stack->Poll();
    next = std::min(next, StartDuePending(std::chrono::steady_clock::now()));
    Link->FlushOutbound();
    if (more || now - lastWork < kSpinAfterWork) continue;
    // Announce the sleep, then look once more: whatever arrives after this look wakes us
    // (a packet from the host through the adapter's own event, which stays set while one
    // waits).
    Waker->Sleeping.store(true);
    bool requested;
    {
      std::lock_guard lk(ReqMu);
      requested = !Services.empty();
    }
    if (requested || Stopping.load()) {
      Waker->Sleeping.store(false);
      continue;
    }
    pollfd pf[2] = {{Waker->Fd, POLLIN, 0}, {Link->InboundWaitFd(), POLLIN, 0}};
    core.unlock();
    poll(pf, pf[1].fd >= 0 ? 2 : 1, static_cast<int>(std::clamp<int64_t>(next.count(), 1, kMaxSleepMs)));
    TakeCore(core);
    Waker->Sleeping.store(false);
    if (pf[0].revents & POLLIN) {
      uint64_t v;
      (void)!read(Waker->Fd, &v, sizeof v);
    }
  }

  // Stopping: the stack resets what is left, and every flow's next operation fails.
  {
    std::lock_guard lk(ReqMu);
    work.swap(Services);
  }
  for (auto& f : work) f->Service();
  work.clear();
  Stack.reset();
  Backlog.clear();
  for (auto& [k, u] : UDPLive) u->ShutDown();
  UDPLive.clear();
  auto tcp = std::move(TCPLive);
  TCPLive.clear();
  for (auto& [k, t] : tcp) t->ShutDown();
  PendingBy.clear();
  Pending.clear();
}

void Engine::Impl::OnTCP(tcp_pcb* pcb) {
  Meta meta;
  meta.IP = ToIPAddr(&pcb->local_ip);
  meta.Port = pcb->local_port;
  meta.SrcPort = pcb->remote_port;
  meta.UDP = false;
  auto wait = InitialWait.load();
  if ((meta.Port == 53 && Deps.DNS) || wait <= base::Duration::zero()) {
    auto [st, near] = AdoptTCP(this, pcb);
    TCPLive.emplace(st.get(), std::move(st));
    StartFlow(std::move(near), std::move(meta));
    return;
  }
  // Most applications speak first, a moment after the handshake: the handler then starts
  // once, with their bytes at hand.
  uint64_t id = ++NextPending;
  auto [st, near] = AdoptTCP(this, pcb, [this, id] { StartPending(id, Initial::kArrived); });
  TCPLive.emplace(st.get(), std::move(st));
  Pending.emplace(id, PendingFlow{std::move(near), std::move(meta)});
  auto by = std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
  PendingBy.emplace_back(by, id);
}

void Engine::Impl::StartPending(uint64_t id, Initial initial) {
  auto it = Pending.find(id);
  if (it == Pending.end()) return;
  PendingFlow f = std::move(it->second);
  Pending.erase(it);
  // A stopping engine's stack resets what is left; nothing is dialled for it any more.
  if (Stopping.load()) return;
  StartFlow(std::move(f.Near), std::move(f.Meta), initial);
}

std::chrono::milliseconds Engine::Impl::StartDuePending(std::chrono::steady_clock::time_point now) {
  // Flows started on arrival leave their entry behind; it goes when it comes to the front.
  while (!PendingBy.empty() && (PendingBy.front().first <= now || !Pending.count(PendingBy.front().second))) {
    uint64_t id = PendingBy.front().second;
    PendingBy.pop_front();
    StartPending(id, Initial::kNone);
  }
  if (PendingBy.empty()) return std::chrono::milliseconds(kMaxSleepMs);
  return std::chrono::ceil<std::chrono::milliseconds>(PendingBy.front().first - now);
}

// A query the responder answers without waiting is answered here and now: no flow, no
// hand-over to an I/O thread and back.
bool Engine::Impl::AnswerNow(pbuf* p, const ip_addr_t* src, uint16_t sport, const ip_addr_t* dst,
                             uint16_t dport) {
  uint8_t q[4096];  // as a DNS flow reads: a longer datagram is cut
  size_t n = CopyFromChain(p, 0, q, std::min<size_t>(p->tot_len, sizeof q));
  auto ans = Deps.DNS->RespondNow(std::span<const uint8_t>(q, n));
  if (!ans) return false;
  pbuf_free(p);
  if (!ans->ok() || (*ans)->size() > 0xffff - 8) return true;  // unanswerable: no answer, as in a flow
  const auto& a = **ans;
  pbuf* r = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(a.size()), PBUF_RAM);
  if (!r) return true;  // out of memory: lost, as on any full link
  pbuf_take(r, a.data(), static_cast<u16_t>(a.size()));
  SendUdp(r, dst, dport, src, sport);
  pbuf_free(r);
  return true;
}

// After a burst of flows has ended, the freed memory goes back to the system, off the stack
// thread. Only once the closing has settled: a flow's relay (its coroutine frames, its far
// socket) is freed on the I/O threads a little after the stack has let the flow go, and a trim
// in the middle of the burst would leave that behind. Some of a burst is freed later still
// (connections that wait for the host's last acknowledgement, those in TIME-WAIT), so more
// trims follow, further and further apart, while no new burst has begun.
void Engine::Impl::TrimAfterBursts() {
  size_t live = TCPLive.size() + UDPLive.size();
  auto now = std::chrono::steady_clock::now();
  ReleaseIdleSegments(now);
  if (live > LivePeak) LivePeak = live;
  if (live < LastLive) LastFall = now;
  LastLive = live;
  if (FollowUps > 0 && now >= NextFollowUp) {
    --FollowUps;
    FollowUpGap *= kFollowUpGrowth;
    NextFollowUp = now + FollowUpGap;
    asio::post(Runtime->Loop(0), [] { malloc_trim(0); });
  }
  if (LivePeak - live < 512 || live > LivePeak / 2) return;
  if (now - LastFall < std::chrono::milliseconds(500) || now - LastTrim < std::chrono::seconds(1)) return;
  LastTrim = now;
  LivePeak = live;
  FollowUps = kFollowUpTrims;
  FollowUpGap = kFirstFollowUp;
  NextFollowUp = now + FollowUpGap;
  asio::post(Runtime->Loop(0), [] { malloc_trim(0); });
}

// The buffers for segments above the MTU (some 4 MiB once a bulk transfer has used them all)
// give their memory back once no such segment has passed for a while; the next transfer takes
// it again, a page fault per page, which only a transfer that starts and stops every second
// or so would notice. What the transfers' flows freed (their send rings and relay buffers, up
// to a MiB or more each) goes back with it.
void Engine::Impl::ReleaseIdleSegments(std::chrono::steady_clock::time_point now) {
  uint64_t large = Link->LargeSegments();
  if (large != LargeSeen) {
    LargeSeen = large;
    LargeAt = now;
    SegmentsHeld = true;
    return;
  }
  if (!SegmentsHeld || now - LargeAt < kSegmentsQuiet) return;
  SegmentsHeld = false;
  Link->ReleaseSegmentBuffers();
  Stack->ReleaseSpareBuffers();
  asio::post(Runtime->Loop(0), [] { malloc_trim(0); });
}

void Engine::Impl::OnUDP(pbuf* p, const ip_addr_t* src, uint16_t sport, const ip_addr_t* dst,
                         uint16_t dport) {
  UdpKey key;
  key.Type = static_cast<uint8_t>(IP_GET_TYPE(src));
  auto srcIP = ToIPAddr(src), dstIP = ToIPAddr(dst);
  key.Src = srcIP.As16();
  key.Dst = dstIP.As16();
  key.SrcPort = sport;
  key.DstPort = dport;
  if (dport == 53 && Deps.DNS && AnswerNow(p, src, sport, dst, dport)) return;
  if (auto it = UDPLive.find(key); it != UDPLive.end() && it->second->Deliver(p)) return;
  auto [st, near] = NewUDPFlow(this, key, src, sport, dst, dport, p);
  UDPLive[key] = std::move(st);
  Meta meta;
  meta.IP = dstIP;
  meta.Port = dport;
  meta.SrcPort = sport;
  meta.UDP = true;
  StartFlow(std::move(near), std::move(meta));
}

}  // namespace qv::tun
