#pragma once
// The Core's connection decision engine: for every TCP connection and UDP flow that the
// TUN engine accepts it finds a name, applies the server bypass, asks the router,
// applies the kill switch and opens the connection directly, through the current
// transport's loopback SOCKS5 port, or through a named egress; it counts and records
// each decision.
//
// The dial path takes no mutex of the Dialer: the router, the transport pair, the egress
// map and the server predicate are immutable values behind atomically swapped
// references, read once at the start of each dial.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/netaddr.h"
#include "outbound/netconn/conn.h"
#include "model/route/route.h"

namespace qv::fakeip {
class Pool;
}
namespace qv::splitdns {
class Set;
}

namespace qv::dialer {

namespace asio = boost::asio;
using netconn::ConnPtr;
using netconn::ContextDialer;

// Every refusal of the Dialer is this one error (compare with base::Is).
inline const base::Error ErrBlocked = base::New("blocked by killswitch");

class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual asio::awaitable<base::Result<base::IPAddr>> Resolve(base::Context ctx, std::string host) = 0;
};

class AppRecorder {
 public:
  virtual ~AppRecorder() = default;
  virtual void ConnClosed(uint64_t id) = 0;
  // port: the application's own port; path "direct", "tunnel" or "blocked". 0 means not recorded.
  virtual uint64_t Record(uint16_t port, bool udp, std::string_view path, std::string_view source,
                          std::string_view rule, std::string_view destination) = 0;
};

class DecisionCounter {
 public:
  virtual ~DecisionCounter() = default;
  virtual void Blocked() = 0;
  virtual void Direct() = 0;
  virtual void DirectFailed() = 0;
  virtual void Proxy() = 0;
  virtual void ProxyFailed() = 0;
  virtual void RuleAttempt(std::string_view source, std::string_view rule) = 0;
  virtual void RuleFailure(std::string_view source, std::string_view rule, std::string_view kind) = 0;
  virtual void UDPBlocked() = 0;
};

// A way out through a transport's loopback SOCKS5 port.
struct Transport {
  netconn::DialerPtr Proxy;
  std::function<bool()> Healthy;  // may be empty
};

// The pair of transports in force; replaced whole, never changed in place.
struct transportGeneration {
  std::optional<Transport> main;
  std::optional<Transport> udp;
};

using EgressMap = std::map<std::string, netconn::DialerPtr>;
using ServerPredicate = std::function<bool(const base::IPAddr&)>;

enum class Effective : int { Unknown = 0, Tunnel = 1, Direct = 2, Blocked = 3, Via = 4 };
enum class TunnelHealth : int { Unknown = 0, Healthy = 1, Unhealthy = 2 };
std::string_view String(Effective e);
std::string_view String(TunnelHealth h);

// How a destination would be routed right now.
struct Outcome {
  std::string Domain;
  base::IPAddr IP;
  bool UDP = false;
  bool FakeIPResolved = false;
  route::Decision Decision = route::Decision::Direct;
  route::Reason Reason;
  dialer::Effective Effective = dialer::Effective::Unknown;
  std::string BlockedBy;  // "killswitch", "udp_mode_block" or empty
  std::string Source;     // the source text (or UDP label) a dial would be counted under
  std::string Egress;
  dialer::TunnelHealth TunnelHealth = dialer::TunnelHealth::Unknown;
  dialer::TunnelHealth UDPTransportHealth = dialer::TunnelHealth::Unknown;
  bool RouterMissing = false;
};

class Dialer {
 public:
  Dialer() = default;
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // Plain fields: filled once by the Core before the first dial, never changed afterwards.
  std::shared_ptr<fakeip::Pool> Fake;
  std::shared_ptr<dialer::Resolver> Resolver;
  netconn::DialerPtr Direct;
  bool Killswitch = false;
  std::shared_ptr<DecisionCounter> Stats;
  std::shared_ptr<dialer::AppRecorder> AppRecorder;
  std::string UDPMode;
  std::shared_ptr<splitdns::Set> SplitDirect;

  asio::awaitable<base::Result<ConnPtr>> Dial(base::Context ctx, route::Meta meta);
  // initial: the first bytes the application sent, used only to sniff a name (they are
  // read before the dial first waits, so they need not outlive the call's start).
  asio::awaitable<base::Result<ConnPtr>> DialWithInitial(base::Context ctx, route::Meta meta,
                                                         std::string_view initial);

  // Setters: any time, any thread; none blocks a dial.
  void SetRouter(std::shared_ptr<const route::Router> r);
  void SetTransportGeneration(std::optional<Transport> main, std::optional<Transport> udp);
  void SetTransport(Transport main);
  void SetUDPTransport(Transport udp);
  void SetServerAddresses(ServerPredicate pred);
  // Copies the map; an empty map installs an empty map.
  void SetEgresses(const EgressMap& egresses);

  // What a connection to meta's destination would do now, with no side effect.
  Outcome Explain(const route::Meta& meta) const;

  bool isServerAddress(const base::IPAddr& addr) const;

 private:
  struct dialState;
  asio::awaitable<base::Result<ConnPtr>> dial(base::Context ctx, route::Meta meta, std::string_view initial,
                                              uint64_t* id);
  asio::awaitable<base::Result<ConnPtr>> dialServerDirect(base::Context ctx, dialState st);
  asio::awaitable<base::Result<ConnPtr>> dialTCP(base::Context ctx, dialState st);
  asio::awaitable<base::Result<ConnPtr>> dialUDP(base::Context ctx, dialState st);
  asio::awaitable<base::Result<ConnPtr>> dialUDPByRule(base::Context ctx, dialState st, route::Decision d,
                                                       route::Reason reason);
  asio::awaitable<base::Result<ConnPtr>> dialVia(base::Context ctx, dialState st, std::string source,
                                                 std::string rule, std::string target);
  asio::awaitable<base::Result<base::IPAddr>> resolve(base::Context ctx, std::string host);

  bool blockedByKillswitch(const Transport& t) const;
  void recordApp(const dialState& st, std::string_view path, std::string_view source, std::string_view rule);
  void recordFailure(bool direct, std::string_view source, std::string_view rule, const base::Error& err);
  void recordUDPFailure(bool direct, std::string_view source, std::string_view rule, const base::Error& err);
  // An explicit rule's decision for a UDP flow, which the UDP mode does not override.
  struct udpRule {
    route::Decision decision = route::Decision::Direct;
    route::Reason reason;
    bool overrides = false;
  };
  udpRule udpRuleOverride(const dialState& st);
  void countUDPCounterfactual(const dialState& st, route::Source source);
  Effective explainTCP(const route::Router& router, const Transport& main, const route::Meta& meta,
                       Outcome* out) const;
  Effective explainUDP(const route::Router& router, const transportGeneration* gen, const Transport& main,
                       const route::Meta& meta, Outcome* out) const;

  std::atomic<std::shared_ptr<const route::Router>> router_;
  std::atomic<std::shared_ptr<const transportGeneration>> transports_;
  std::atomic<std::shared_ptr<const EgressMap>> egresses_;
  std::atomic<bool> leakWarned_{false};
  std::atomic<std::shared_ptr<const ServerPredicate>> serverAddress_;
};

// Explicit sources decide a UDP flow themselves; the others leave it to the UDP mode.
bool isExplicitSource(route::Source s);
// The counterfactual bucket of a UDP flow that no explicit rule decides.
std::string udpCounterfactualBucket(const route::Meta& meta, route::Source source, const fakeip::Pool* fake);
// "host:port", the host in brackets when it holds a colon.
std::string targetText(std::string_view host, uint16_t port);

}  // namespace qv::dialer
