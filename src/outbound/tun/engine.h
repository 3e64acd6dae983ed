#pragma once
// The TUN engine: terminates every TCP connection and UDP flow the host sends into the
// adapter on a user-space stack that impersonates the destination, and relays each one
// through the dialer. DNS to port 53 of any address is answered by the responder.
//
// Threads: one stack thread, the engine's own (started by New, joined by Stop), runs the
// stack and nothing else; the relays run as coroutines on the loops of the runtime the
// engine is given, each flow on one loop, so that its hand-overs stay on one thread.
//
// The interfaces below are what the engine needs of its collaborators; the connection
// path's dialer, the DNS responder and the Core's counters implement them.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/runtime.h"
#include "outbound/netconn/conn.h"
#include "outbound/tun/link.h"
#include "outbound/tun/meta.h"

namespace qv::tun {

namespace asio = boost::asio;

// Opens the far side of each flow. initial: the bytes the application sent first (empty for
// UDP and for a client that waits for the server), so that the dialer can find the name in
// them; read before the dial first suspends, they need not outlive the call's start.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual asio::awaitable<base::Result<netconn::ConnPtr>> Dial(base::Context ctx, Meta meta,
                                                               std::span<const uint8_t> initial) = 0;
};

// Answers one DNS message. Safe for concurrent calls.
class DNSResponder {
 public:
  virtual ~DNSResponder() = default;
  virtual asio::awaitable<base::Result<std::vector<uint8_t>>> Respond(std::span<const uint8_t> query) = 0;
  // The answer (or the refusal) when it is known without waiting, else nothing: the engine
  // then answers a datagram on the spot, with no flow and no hand-over to another thread.
  // Must not block.
  virtual std::optional<base::Result<std::vector<uint8_t>>> RespondNow(std::span<const uint8_t>) {
    return std::nullopt;
  }
};

// Bytes relayed, by the host application's port. Called from the I/O threads.
class ByteAttributor {
 public:
  virtual ~ByteAttributor() = default;
  virtual void AddDown(uint16_t localPort, bool udp, int64_t n) = 0;
  virtual void AddUp(uint16_t localPort, bool udp, int64_t n) = 0;
};

// Relayed flows and their bytes. Called from the I/O threads.
class ConnCounter {
 public:
  virtual ~ConnCounter() = default;
  virtual void AddDown(int64_t n) = 0;
  virtual void AddUp(int64_t n) = 0;
  virtual void ConnClose() = 0;
  virtual void ConnOpen() = 0;
};

// Limits of the engine.
constexpr auto kInitialReadWait = std::chrono::milliseconds(500);
constexpr size_t kInitialReadMax = 4096;
constexpr auto kDNSSilence = std::chrono::seconds(10);
constexpr auto kRelayIdle = std::chrono::seconds(300);
constexpr auto kUDPUnrepliedIdle = std::chrono::seconds(30);
constexpr int64_t kUDPFlowLimit = 1024;
constexpr auto kCapLogInterval = std::chrono::seconds(60);
constexpr size_t kTCPBufferSize = 32768;
constexpr size_t kUDPBufferSize = 9216;

class Engine {
 public:
  struct Deps {
    // Required, with at least one loop; it outlives the engine's Stop.
    base::Runtime* Runtime = nullptr;
    std::shared_ptr<LinkEndpoint> Link;   // required
    std::shared_ptr<tun::Dialer> Dialer;  // required
    // Optional: without it, port 53 is relayed like any other.
    std::shared_ptr<DNSResponder> DNS;
    // Optional: uncounted without them.
    std::shared_ptr<ConnCounter> Counter;
    std::shared_ptr<ByteAttributor> Bytes;
  };

  // Starts the stack over the link endpoint. "tun: a runtime with I/O loops is required"
  // without one.
  static base::Result<std::unique_ptr<Engine>> New(Deps deps);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Closes the stack and joins its thread; every relay ends and closes its connections.
  // Both are waited for until the deadline; an error says what was still running then,
  // and that goes on to its end keeping what it uses alive (a relay on its loop, the stack
  // thread with the keeper of overrun threads). The runtime's loops go on running. A
  // second call does nothing.
  base::Error Stop(base::Deadline deadline);
  // What the destructor gives Stop when the owner did not call it.
  static constexpr auto kStopGrace = std::chrono::seconds(5);

  // UDP flows relayed now (DNS flows not counted).
  int64_t UDPFlows() const;
  // Flows whose handler is running (DNS included).
  int64_t ActiveFlows() const;

  // Tests shorten the limits (0 keeps the default); they apply to flows that start later.
  void SetLimitsForTest(base::Duration idle, base::Duration unrepliedIdle, int64_t udpFlowLimit,
                        base::Duration initialWait = kInitialReadWait);

  struct Impl;

 private:
  Engine() = default;
  // Shared with every flow's handler, so that one still ending after Stop finds it.
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::tun
