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
#include <span>
#include <string>
#include <string_view>

#include "base/netaddr.h"
#include "model/route/route.h"
#include "outbound/netconn/conn.h"
#include "outbound/tun/engine.h"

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
struct TransportGeneration {
  std::optional<Transport> Main;
  std::optional<Transport> UDP;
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

// What one decision reads, loaded once per dial or explanation. Every part is immutable
// while the snapshot holds it.
struct Snapshot {
  std::shared_ptr<const route::Router> Router;            // may be null
  std::shared_ptr<const TransportGeneration> Transports;  // keeps Main and UDP alive
  const Transport* Main = nullptr;                        // never null: an empty transport when none
  const Transport* UDP = nullptr;                         // the dedicated UDP transport, or null
  std::shared_ptr<const EgressMap> Egresses;              // null before SetEgresses
  std::shared_ptr<const ServerPredicate> Server;
  const splitdns::Set* SplitDirect = nullptr;
  const fakeip::Pool* Fake = nullptr;
  bool Killswitch = false;
  std::string_view UDPMode;
};

// One connection as the decision sees it.
struct ConnMeta {
  route::Meta Meta;
  std::string Domain;  // meta's own, the pool's, or sniffed
  bool Sniffed = false;
  // The router asked for the name's address (NeedResolve): it was looked up, or it failed.
  std::optional<base::IPAddr> Resolved;
  bool ResolveFailed = false;
};

// How a connection goes: the one decision both the dial and Explain follow.
struct Plan {
  enum class Step { Direct, Transport, Via, Refuse, Resolve };
  // Which rule of the connection path made it (also picks the debug lines).
  enum class Branch {
    Server,
    TCPDirect,
    TCPProxy,
    TCPVia,
    TCPBlock,
    TCPResolve,
    UDPRuleDirect,
    UDPRuleProxy,
    UDPRuleVia,
    UDPRealtime,
    UDPProxy,
    UDPBlock,
  };
  Step Way = Step::Refuse;
  Branch Kind = Branch::TCPBlock;
  route::Decision Decision = route::Decision::Direct;
  route::Reason Reason;
  dialer::Effective Effective = dialer::Effective::Unknown;
  std::string Source;     // counted under: the source text or the UDP label
  std::string Rule;       // counted under: the rule (the egress name for via)
  std::string BlockedBy;  // "killswitch", "udp_mode_block" or empty
  std::string Egress;     // via: the egress name
  // UDP flows that no explicit rule decides: the bucket counted before the UDP mode.
  std::string Counterfactual;
  // Where a dial goes: Host (a name to resolve first when ResolveHost), Through for the
  // transport, ViaDialer for a wired egress (Way::Refuse with EgressUnwired when not).
  std::string Host;
  bool ResolveHost = false;
  const Transport* Through = nullptr;
  netconn::DialerPtr ViaDialer;
  bool EgressUnwired = false;
  bool UDPBlocked = false;  // a refusal that counts UDPBlocked too
};

// The decision for one connection: no side effect but the transports' health functions.
Plan Decide(const Snapshot& s, const ConnMeta& c);

struct DialerDeps {
  std::shared_ptr<fakeip::Pool> Fake;
  std::shared_ptr<dialer::Resolver> Resolver;
  netconn::DialerPtr Direct;
  std::shared_ptr<DecisionCounter> Stats;            // uncounted when null
  std::shared_ptr<dialer::AppRecorder> AppRecorder;  // unrecorded when null
  std::shared_ptr<splitdns::Set> SplitDirect;
};
struct DialerOptions {
  bool Killswitch = false;
  std::string UDPMode;  // "proxy", "direct-realtime"; anything else blocks UDP without an explicit rule
};

class Dialer final : public tun::Dialer {
 public:
  using Deps = DialerDeps;
  using Options = DialerOptions;
  explicit Dialer(Deps deps = {}, Options options = {});
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  asio::awaitable<base::Result<ConnPtr>> Dial(base::Context ctx, route::Meta meta);
  // initial: the first bytes the application sent, used only to sniff a name (they are
  // read before the dial first waits, so they need not outlive the call's start).
  asio::awaitable<base::Result<ConnPtr>> DialWithInitial(base::Context ctx, route::Meta meta,
                                                         std::string_view initial);
  // The TUN engine's dial: the same.
  asio::awaitable<base::Result<ConnPtr>> Dial(base::Context ctx, route::Meta meta,
                                              std::span<const uint8_t> initial) override;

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

  const std::shared_ptr<fakeip::Pool>& Fake() const { return deps_.Fake; }

 private:
  bool isServerAddress(const base::IPAddr& addr) const;
  Snapshot snapshot() const;
  asio::awaitable<base::Result<ConnPtr>> dial(base::Context ctx, route::Meta meta, std::string_view initial,
                                              uint64_t* id);
  asio::awaitable<base::Result<ConnPtr>> follow(base::Context ctx, const Plan& plan, const ConnMeta& c);
  asio::awaitable<base::Result<base::IPAddr>> resolve(base::Context ctx, std::string host);
  // Accounting: the attempt before the dial, its failure after; nothing else counts.
  uint64_t countAttempt(const Plan& plan, const ConnMeta& c);
  void countFailure(const Plan& plan, const base::Error& err);

  const Deps deps_;
  const Options options_;
  std::atomic<std::shared_ptr<const route::Router>> router_;
  std::atomic<std::shared_ptr<const TransportGeneration>> transports_;
  std::atomic<std::shared_ptr<const EgressMap>> egresses_;
  std::atomic<bool> leakWarned_{false};
  std::atomic<std::shared_ptr<const ServerPredicate>> serverAddress_;
};

}  // namespace qv::dialer
