#pragma once
// The TUN engine: terminates every TCP connection and UDP flow the host sends into the
// adapter on a user-space stack that impersonates the destination, and relays each one
// through the dialer. DNS to port 53 of any address is answered by the responder.
//
// Threads: one stack thread runs the stack and nothing else; the relays run as
// coroutines on the engine's I/O threads, one strand per flow.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "outbound/netconn/conn.h"
#include "outbound/tun/link.h"
#include "outbound/tun/meta.h"

namespace qv::tun {

namespace asio = boost::asio;

class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual asio::awaitable<base::Result<netconn::ConnPtr>> Dial(base::Context ctx, Meta meta) = 0;
};

// Preferred over Dial when the dialer has it: the initial bytes let it find the name.
class InitialDialer {
 public:
  virtual ~InitialDialer() = default;
  virtual asio::awaitable<base::Result<netconn::ConnPtr>> DialWithInitial(
      base::Context ctx, Meta meta, std::span<const uint8_t> initial) = 0;
};

class DNSResponder {
 public:
  virtual ~DNSResponder() = default;
  virtual asio::awaitable<base::Result<std::vector<uint8_t>>> Respond(std::span<const uint8_t> query) = 0;
};

class ByteAttributor {
 public:
  virtual ~ByteAttributor() = default;
  virtual void AddDown(uint16_t localPort, bool udp, int64_t n) = 0;
  virtual void AddUp(uint16_t localPort, bool udp, int64_t n) = 0;
};

class ConnCounter {
 public:
  virtual ~ConnCounter() = default;
  virtual void AddDown(int64_t n) = 0;
  virtual void AddUp(int64_t n) = 0;
  virtual void ConnClose() = 0;
  virtual void ConnOpen() = 0;
};

class Engine;
using Option = std::function<void(Engine&)>;
Option WithDNS(std::shared_ptr<DNSResponder> dns);
Option WithStats(std::shared_ptr<ConnCounter> stats);
Option WithByteAttribution(std::shared_ptr<ByteAttributor> bytes);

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
  // Starts the stack over the link endpoint. dialer is required.
  static base::Result<std::unique_ptr<Engine>> New(std::shared_ptr<LinkEndpoint> link,
                                                   std::shared_ptr<Dialer> dialer,
                                                   std::vector<Option> options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Closes the stack; every relay ends and closes its connections. Returns no error.
  base::Error Close();

  // UDP flows relayed now (DNS flows not counted).
  int64_t UDPFlows() const { return udpFlows_.load(); }
  // Flows whose handler is running (DNS included).
  int64_t ActiveFlows() const;

  // Tests shorten the limits that no option sets.
  void SetLimitsForTest(base::Duration idle, base::Duration unrepliedIdle, int64_t udpFlowLimit,
                        base::Duration initialWait = kInitialReadWait);

  struct Impl;

 private:
  Engine();
  friend Option WithDNS(std::shared_ptr<DNSResponder>);
  friend Option WithStats(std::shared_ptr<ConnCounter>);
  friend Option WithByteAttribution(std::shared_ptr<ByteAttributor>);
  friend struct Impl;

  bool acquireUDPFlow();
  base::Duration idle() const;
  base::Duration unrepliedIdle() const;

  std::shared_ptr<Dialer> dialer_;
  InitialDialer* initial_ = nullptr;
  std::shared_ptr<DNSResponder> dns_;
  std::shared_ptr<ConnCounter> stats_;
  std::shared_ptr<ByteAttributor> bytes_;
  // Atomic only so that a test may shorten them while the engine runs.
  std::atomic<base::Duration> idleTimeout_{base::Duration(0)};
  std::atomic<base::Duration> udpUnrepliedIdle_{base::Duration(0)};
  std::atomic<base::Duration> initialWait_{kInitialReadWait};
  std::atomic<int64_t> udpFlowLimit_{0};
  std::atomic<int64_t> udpFlows_{0};
  std::atomic<int64_t> udpLimitLogged_{0};
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::tun
