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
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Set by the stack thread just before it sleeps: a wake-up costs a system call only then,
  // since an awake stack thread looks at its queues again before it sleeps.
  std::atomic<bool> sleeping{false};
  ~Waker() {
    if (fd >= 0) close(fd);
  }
  void Wake() {
    if (!sleeping.exchange(false)) return;
    uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  }
};

struct Engine::Impl final : FlowHost, std::enable_shared_from_this<Engine::Impl> {
  Deps deps;
  std::shared_ptr<LinkEndpoint> link;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();

  // Limits; atomic only so that a test may shorten them while the engine runs.
  std::atomic<base::Duration> idle{base::Duration(kRelayIdle)};
  std::atomic<base::Duration> unrepliedIdle{base::Duration(kUDPUnrepliedIdle)};
  std::atomic<base::Duration> initialWait{base::Duration(kInitialReadWait)};
  std::atomic<int64_t> udpFlowLimit{kUDPFlowLimit};
  std::atomic<int64_t> udpFlows{0};
  std::atomic<int64_t> udpLimitLogged{0};

  // Each flow on one of the runtime's single-threaded loops, in turn: a flow's hand-overs
  // between its reader, writer and timers stay on one thread and wake no other.
  base::Runtime* runtime = nullptr;
  std::atomic<size_t> nextLoop{0};
  std::vector<std::unique_ptr<ReactorRecords>> loopRecords;  // one per loop, used on it only

  base::BoundedThread stackThread;
  std::atomic<bool> stopping{false};
  // Every dial runs under this context; Stop cancels it, so no dial outlives the engine.
  base::Context ctx;
  base::CancelFunc cancel;

  // How a TCP flow's handler gets the first bytes: it waits for them (up to initialWait), or
  // they (or the end, or a reset) have arrived already, or the wait is over without any.
  enum class Initial { kWait, kArrived, kNone };

  // ---- the stack thread's (stack_loop.cpp)
  std::unique_ptr<userstack::Stack> stack;
  std::mutex reqMu;  // guards services
  std::vector<std::shared_ptr<FlowState>> services;
  std::unordered_map<FlowState*, std::shared_ptr<FlowState>> tcpLive;
  std::unordered_map<UdpKey, std::shared_ptr<UdpFlow>, UdpKeyHash> udpLive;
  // Packets the stack sent while the adapter's queue was full, oldest first: they go out
  // before anything newer, and the stack takes no new work until they have.
  struct Held {
    std::vector<uint8_t> b;
    uint16_t segment = 0;  // the MSS of a segment larger than the MTU
  };
  std::deque<Held> backlog;
  std::vector<std::vector<uint8_t>> backlogSpare;

  void stackMain(std::promise<base::Error> started);
  void output(const struct pbuf* p, uint16_t segment);
  bool drainBacklog();
  void onTCP(tcp_pcb* pcb);
  // TCP flows accepted whose handlers wait for the host's first bytes, so that a handler
  // starts with them at hand instead of being woken a second time when they come: started
  // when something arrives, or with nothing once initialWait has passed. Stack thread only.
  struct PendingFlow {
    std::shared_ptr<netconn::Conn> near;
    Meta meta;
  };
  std::unordered_map<uint64_t, PendingFlow> pending;
  std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>> pendingBy;  // in order of accept
  uint64_t nextPending = 0;
  void startPending(uint64_t id, Initial initial);
  // Starts the flows whose wait is over; returns how long until the next one's is.
  std::chrono::milliseconds startDuePending(std::chrono::steady_clock::time_point now);
  void onUDP(pbuf* p, const ip_addr_t* src, uint16_t sport, const ip_addr_t* dst, uint16_t dport);
  bool answerNow(pbuf* p, const ip_addr_t* src, uint16_t sport, const ip_addr_t* dst, uint16_t dport);
  void trimAfterBursts();
  void releaseIdleSegments(std::chrono::steady_clock::time_point now);
  size_t livePeak = 0, lastLive = 0;
  std::chrono::steady_clock::time_point lastTrim{}, lastFall{};
  int followUps = 0;  // trims still to come after the last burst's
  std::chrono::steady_clock::duration followUpGap{};
  std::chrono::steady_clock::time_point nextFollowUp{};
  uint64_t largeSeen = 0;  // the link's count of large segments when last looked at
  std::chrono::steady_clock::time_point largeAt{};
  bool segmentsHeld = false;  // their buffers have been used since their memory last went back

  // FlowHost
  void Request(const std::shared_ptr<FlowState>& s) override;
  void RequestLater(const std::shared_ptr<FlowState>& s) override;
  void enqueue(const std::shared_ptr<FlowState>& s);
  void ForgetTCP(FlowState* s) override;
  void ForgetUDP(const UdpKey& key, const FlowState* s) override;
  bool SendUdp(pbuf* datagram, const ip_addr_t* from, uint16_t fromPort, const ip_addr_t* to,
               uint16_t toPort) override;

  // ---- the loops' (engine.cpp)
  // Relays, so that Stop can end them.
  struct RelayRef {
    asio::io_context::executor_type ex;
    std::weak_ptr<netconn::Conn> near, far;
  };
  std::mutex relayMu;  // guards relays, active
  std::condition_variable relayCv;
  std::unordered_map<uint64_t, RelayRef> relays;
  uint64_t nextRelay = 0;
  int64_t active = 0;

  // From the stack thread: the flow's handler starts on one of the loops.
  void startFlow(std::shared_ptr<netconn::Conn> near, Meta meta, Initial initial = Initial::kWait);
  // keep holds the engine's state for a handler that is still ending after Stop.
  asio::awaitable<void> handleConn(std::shared_ptr<Impl> keep, std::shared_ptr<netconn::Conn> near, Meta meta,
                                   uint64_t id, size_t loop, Initial initial);
  bool acquireUDPFlow();
};

}  // namespace qv::tun
