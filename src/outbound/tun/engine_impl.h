#pragma once
// The engine's parts and how they meet (internal to the package): the stack thread with
// its registry of live flows (stack_loop.cpp), the runtime's loops where each flow's
// handler runs (engine.cpp), and the flows' near sides (tcp_near, udp_near), which reach the
// registry only through FlowHost.
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/bounded_thread.h"
#include "outbound/tun/dial_gate.h"
#include "outbound/tun/engine.h"
#include "outbound/tun/flow.h"
#include "outbound/tun/reactor_records.h"
#include "outbound/tun/udp_near.h"

struct tcp_pcb;

namespace qv::userstack {
class Stack;
}

namespace qv::tun {

struct Waker {
  int Fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Set by the stack thread just before it sleeps: a wake-up costs a system call only then,
  // since an awake stack thread looks at its queues again before it sleeps.
  std::atomic<bool> Sleeping{false};
  ~Waker() {
    if (Fd >= 0) close(Fd);
  }
  void Wake() {
    if (!Sleeping.exchange(false)) return;
    uint64_t one = 1;
    (void)!write(Fd, &one, sizeof one);
  }
};

struct Engine::Impl final : FlowHost, std::enable_shared_from_this<Engine::Impl> {
  Engine::Deps Deps;
  std::shared_ptr<LinkEndpoint> Link;
  std::shared_ptr<tun::Waker> Waker = std::make_shared<tun::Waker>();

  // Limits; atomic only so that a test may shorten them while the engine runs.
  std::atomic<base::Duration> Idle{base::Duration(kRelayIdle)};
  std::atomic<base::Duration> UnrepliedIdle{base::Duration(kUDPUnrepliedIdle)};
  std::atomic<base::Duration> InitialWait{base::Duration(kInitialReadWait)};
  std::atomic<int64_t> UDPFlowLimit{kUDPFlowLimit};
  std::atomic<int64_t> UDPFlows{0};
  std::atomic<int64_t> UDPLimitLogged{0};

  // Each flow on one of the runtime's single-threaded loops, in turn: a flow's hand-overs
  // between its reader, writer and timers stay on one thread and wake no other.
  base::Runtime* Runtime = nullptr;
  std::atomic<size_t> NextLoop{0};
  std::vector<std::unique_ptr<ReactorRecords>> LoopRecords;  // one per loop, used on it only
  std::vector<std::unique_ptr<DialGate>> DialGates;          // one per loop, used on it only

  base::BoundedThread StackThread;
  std::atomic<bool> Stopping{false};
  // Every dial runs under this context; Stop cancels it, so no dial outlives the engine.
  base::Context Ctx;
  base::CancelFunc Cancel;

  // How a TCP flow's handler gets the first bytes: it waits for them (up to InitialWait), or
  // they (or the end, or a reset) have arrived already, or the wait is over without any.
  enum class Initial { kWait, kArrived, kNone };

  // ---- the stack thread's (stack_loop.cpp)
  // Held by whoever runs the stack: the stack thread whenever it is awake, or a loop that
  // found it asleep and services a flow itself (Push). Everything below is the holder's.
  std::mutex CoreMu;
  std::unique_ptr<userstack::Stack> Stack;
  std::mutex ReqMu;  // guards Services
  std::vector<std::shared_ptr<FlowState>> Services;
  std::unordered_map<FlowState*, std::shared_ptr<FlowState>> TCPLive;
  std::unordered_map<UdpKey, std::shared_ptr<UdpFlow>, UdpKeyHash> UDPLive;
  // Packets the stack sent while the adapter's queue was full, oldest first: they go out
  // before anything newer, and the stack takes no new work until they have.
  struct Held {
    std::vector<uint8_t> Packet;
    uint16_t Segment = 0;  // the MSS of a segment larger than the MTU
  };
  std::deque<Held> Backlog;
  std::vector<std::vector<uint8_t>> BacklogSpare;

  void StackMain(std::promise<base::Error> started);
  void Output(const struct pbuf* p, uint16_t segment);
  bool DrainBacklog();
  void OnTCP(tcp_pcb* pcb);
  // TCP flows accepted whose handlers wait for the host's first bytes, so that a handler
  // starts with them at hand instead of being woken a second time when they come: started
  // when something arrives, or with nothing once InitialWait has passed. Stack thread only.
  struct PendingFlow {
    std::shared_ptr<netconn::Conn> Near;
    tun::Meta Meta;
  };
  std::unordered_map<uint64_t, PendingFlow> Pending;
  std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>> PendingBy;  // in order of accept
  uint64_t NextPending = 0;
  void StartPending(uint64_t id, Initial initial);
  // Starts the flows whose wait is over; returns how long until the next one's is.
  std::chrono::milliseconds StartDuePending(std::chrono::steady_clock::time_point now);
  void OnUDP(pbuf* p, const ip_addr_t* src, uint16_t sport, const ip_addr_t* dst, uint16_t dport);
  bool AnswerNow(pbuf* p, const ip_addr_t* src, uint16_t sport, const ip_addr_t* dst, uint16_t dport);
  void TrimAfterBursts();
  void ReleaseIdleSegments(std::chrono::steady_clock::time_point now);
  size_t LivePeak = 0, LastLive = 0;
  std::chrono::steady_clock::time_point LastTrim{}, LastFall{};
  int FollowUps = 0;  // trims still to come after the last burst's
  std::chrono::steady_clock::duration FollowUpGap{};
  std::chrono::steady_clock::time_point NextFollowUp{};
  uint64_t LargeSeen = 0;  // the link's count of large segments when last looked at
  std::chrono::steady_clock::time_point LargeAt{};
  bool SegmentsHeld = false;  // their buffers have been used since their memory last went back

  // FlowHost
  void Request(const std::shared_ptr<FlowState>& s) override;
  void RequestLater(const std::shared_ptr<FlowState>& s) override;
  void Push(const std::shared_ptr<FlowState>& s) override;
  void Enqueue(const std::shared_ptr<FlowState>& s);
  void ForgetTCP(FlowState* s) override;
  void ForgetUDP(const UdpKey& key, const FlowState* s) override;
  bool SendUdp(pbuf* datagram, const ip_addr_t* from, uint16_t fromPort, const ip_addr_t* to,
               uint16_t toPort) override;

  // ---- the loops' (engine.cpp)
  // Relays, so that Stop can end them.
  struct RelayRef {
    asio::io_context::executor_type Ex;
    std::weak_ptr<netconn::Conn> Near, Far;
  };
  std::mutex RelayMu;  // guards Relays, Active
  std::condition_variable RelayCv;
  std::unordered_map<uint64_t, RelayRef> Relays;
  uint64_t NextRelay = 0;
  int64_t Active = 0;

  // From the stack thread: the flow's handler starts on one of the loops.
  void StartFlow(std::shared_ptr<netconn::Conn> near, Meta meta, Initial initial = Initial::kWait);
  // keep holds the engine's state for a handler that is still ending after Stop.
  asio::awaitable<void> HandleConn(std::shared_ptr<Impl> keep, std::shared_ptr<netconn::Conn> near, Meta meta,
                                   uint64_t id, size_t loop, Initial initial);
  bool AcquireUDPFlow();
};

}  // namespace qv::tun
