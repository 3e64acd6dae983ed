/*
 * Decides for a TCP connection or UDP flow whether it leaves directly, through a transport,
 * through a named egress or not at all, and then carries that out. A dial loads the replaceable
 * settings once into a Snapshot, Decide turns that and the connection's metadata into a Plan, and
 * follow executes the Plan. Explain runs the same Decide but stops at the Plan, so explanations
 * and dials share one set of rules. The setters swap whole shared objects, so a dial under way
 * keeps the router, transports and egresses it started with.
 */
#include "outbound/dialer/dialer.h"

#include <boost/asio/awaitable.hpp>
#include <tuple>

#include "base/format.h"
#include "base/log.h"
#include "outbound/dialer/sniff.h"
#include "outbound/dialfail/dialfail.h"
#include "outbound/fakeip/fakeip.h"
#include "outbound/splitdns/splitdns.h"

namespace qv::dialer {

using route::Decision;
using route::Reason;
using route::Source;

namespace {

std::string SourceText(Source s) {
  return std::string(route::String(s));
}

// An appTrackedConn reports its close to the recorder exactly once, also when it is
// dropped without Close.
class appTrackedConn : public netconn::WrappedConn {
 public:
  appTrackedConn(ConnPtr inner, std::function<void()> release)
      : WrappedConn(std::move(inner)), release_(std::move(release)) {}
  // The inner connection is destroyed before the release runs, so the recorder hears of the close
  // once the connection is gone. After an earlier Close the release has already run and this call
  // does nothing.
  ~appTrackedConn() override {
    inner_.reset();
    runRelease();
  }
  // The release runs even when the inner Close returns an error, which is still handed to the
  // caller.
  base::Error Close() override {
    auto err = inner_->Close();
    runRelease();
    return err;
  }

 private:
  // exchange returns the previous value, so when Close and another caller race, one of them sees
  // false and runs the release. An empty release_ is skipped.
  void runRelease() {
    if (!once_.exchange(true) && release_) release_();
  }
  std::function<void()> release_;
  std::atomic<bool> once_{false};
};

// A single shared value, because dial() recognises it with SameAs: a missing direct dialer counts
// as an attempt but not as a failed direct dial.
const base::Error ErrNoDirect = base::New("no direct dialer");

// Stands in for the counter and the recorder the Dialer was not given: a recorder that
// records nothing answers 0, so no connection is wrapped for it.
struct Unrecorded final : DecisionCounter, AppRecorder {
  void Blocked() override {}
  void Direct() override {}
  void DirectFailed() override {}
  void Proxy() override {}
  void ProxyFailed() override {}
  void RuleAttempt(std::string_view, std::string_view) override {}
  void RuleFailure(std::string_view, std::string_view, std::string_view) override {}
  void UDPBlocked() override {}
  void ConnClosed(uint64_t) override {}
  uint64_t Record(uint16_t, bool, std::string_view, std::string_view, std::string_view,
                  std::string_view) override {
    return 0;
  }
};

// Lets the rest of the code dereference Stats and AppRecorder without a check. The other
// dependencies (Direct, Resolver, Fake, SplitDirect) may stay null and are tested where they are
// used.
Dialer::Deps WithDefaults(Dialer::Deps d) {
  static const auto none = std::make_shared<Unrecorded>();
  if (!d.Stats) d.Stats = none;
  if (!d.AppRecorder) d.AppRecorder = none;
  return d;
}

// What Snapshot::Main points to when no main transport is installed, so Main can be dereferenced
// without a null check. It has no Proxy, so Through() refuses it.
const Transport kNoTransport;

}  // namespace

std::string_view String(Effective e) {
  switch (e) {
    case Effective::Tunnel:
      return "tunnel";
    case Effective::Direct:
      return "direct";
    case Effective::Blocked:
      return "blocked";
    case Effective::Via:
      return "via";
    default:
      return "unknown";
  }
}

std::string_view String(TunnelHealth h) {
  switch (h) {
    case TunnelHealth::Healthy:
      return "healthy";
    case TunnelHealth::Unhealthy:
      return "unhealthy";
    default:
      return "unknown";
  }
}

namespace {

// "host:port", the host in brackets when it holds a colon.
std::string targetText(std::string_view host, uint16_t port) {
  return base::JoinHostPort(host, std::to_string(port));
}

// Explicit sources decide a UDP flow themselves; the others leave it to the UDP mode.
bool isExplicitSource(Source s) {
  // A source that is not listed, such as ChinaDomain, ChinaCIDR or Default, falls to false and
  // leaves the flow to the UDP mode. A source added to the router does the same until it is listed
  // here.
  switch (s) {
    case Source::UserProxy:
    case Source::UserDirect:
    case Source::UserProxyIP:
    case Source::UserDirectIP:
    case Source::Private:
    case Source::UserEgress:
    case Source::SharedProxy:
    case Source::SharedDirect:
    case Source::SharedProxyIP:
    case Source::SharedDirectIP:
      return true;
    default:
      return false;
  }
}

// The counterfactual bucket of a UDP flow that no explicit rule decides.
std::string udpCounterfactualBucket(const route::Meta& meta, Source source, const fakeip::Pool* fake) {
  // The name is looked at first: a named flow matched by ChinaCIDR is "udp_no_change", while the
  // same match without a name is "udp_would_flip_cidr". An address from the fake pool with no name
  // says nothing about the real destination, hence undecidable.
  if (!meta.Domain.empty()) return source == Source::ChinaDomain ? "udp_would_flip_domain" : "udp_no_change";
  if (fake && meta.IP.IsValid() && fake->Contains(meta.IP)) return "udp_undecidable";
  if (source == Source::ChinaCIDR) return "udp_would_flip_cidr";
  return "udp_no_change";
}

}  // namespace

// ---- setters

Dialer::Dialer(Deps deps, Options options)
    : deps_(WithDefaults(std::move(deps))), options_(std::move(options)) {}

void Dialer::SetRouter(std::shared_ptr<const route::Router> r) {
  router_.store(std::move(r));
}

// Both halves go in with one store, so a dial cannot pair the new main transport with the old UDP
// one. An empty optional removes that half.
void Dialer::SetTransportGeneration(std::optional<Transport> main, std::optional<Transport> udp) {
  transports_.store(
      std::make_shared<const TransportGeneration>(TransportGeneration{std::move(main), std::move(udp)}));
}

void Dialer::SetTransport(Transport main) {
  auto cur = transports_.load();
  // A failed exchange reloads cur, so the next turn rebuilds the pair from whatever another setter
  // has just stored. A plain load and store could lose a UDP transport installed in between.
  while (true) {
    auto next = std::make_shared<const TransportGeneration>(
        TransportGeneration{main, cur ? cur->UDP : std::optional<Transport>()});
    if (transports_.compare_exchange_weak(cur, next)) return;
  }
}

// The counterpart of SetTransport: replaces the UDP half and carries over the current Main, with
// the same retry.
void Dialer::SetUDPTransport(Transport udp) {
  auto cur = transports_.load();
  while (true) {
    auto next = std::make_shared<const TransportGeneration>(
        TransportGeneration{cur ? cur->Main : std::optional<Transport>(), udp});
    if (transports_.compare_exchange_weak(cur, next)) return;
  }
}

// An empty predicate is stored as null, which the readers take to mean that no address is a
// server's.
void Dialer::SetServerAddresses(ServerPredicate pred) {
  serverAddress_.store(pred ? std::make_shared<const ServerPredicate>(std::move(pred)) : nullptr);
}

void Dialer::SetEgresses(const EgressMap& egresses) {
  egresses_.store(std::make_shared<const EgressMap>(egresses));
}

bool Dialer::isServerAddress(const base::IPAddr& addr) const {
  auto pred = serverAddress_.load();
  if (!pred || !*pred || !addr.IsValid()) return false;
  return (*pred)(addr.Unmap());
}

// ---- the decision

namespace {

// The kill switch refuses a transport that is down, or has no health function.
bool KillswitchBlocks(const Snapshot& s, const Transport& t) {
  if (!s.Killswitch) return false;
  return !t.Healthy || !t.Healthy();
}

// A missing transport or health function counts as unhealthy, whatever the kill switch says.
// DecideUDP relies on this to fall back to the main transport.
bool Healthy(const Transport* t) {
  return t && t->Healthy && t->Healthy();
}

// The host of the target: the name when there is one (and it was not sniffed, on the TCP
// path), else the address text.
std::string TargetHost(const ConnMeta& c, bool nameUsable) {
  return nameUsable && !c.Domain.empty() ? c.Domain : c.Meta.IP.String();
}

// A direct dial: the address as received, or the name's address once resolved.
void DirectTo(Plan& p, const ConnMeta& c, bool nameUsable) {
  p.Way = Plan::Step::Direct;
  p.Effective = Effective::Direct;
  if (nameUsable && !c.Domain.empty()) {
    p.Host = c.Domain;
    // follow() looks the name up just before dialling. An address needs no lookup, so the flag
    // stays unset in the other branch.
    p.ResolveHost = true;
  } else {
    p.Host = c.Meta.IP.String();
  }
}

// Through a transport, unless the kill switch refuses it.
void Through(Plan& p, const Snapshot& s, const Transport& t, const ConnMeta& c, bool nameUsable, bool udp) {
  // A transport without a Proxy is refused here even with the kill switch off, so follow() can use
  // Through->Proxy unchecked for a Transport step.
  if (KillswitchBlocks(s, t) || !t.Proxy) {
    p.Way = Plan::Step::Refuse;
    p.Effective = Effective::Blocked;
    p.BlockedBy = "killswitch";
    p.UDPBlocked = udp;
    return;
  }
  p.Way = Plan::Step::Transport;
  p.Effective = Effective::Tunnel;
  // Points into the snapshot's transport generation, so the Snapshot must outlive the Plan. dial()
  // holds both until follow() has finished.
  p.Through = &t;
  p.Host = TargetHost(c, nameUsable);
}

// Through a named egress: explained as via whether or not it is wired; dialled only when it is.
void Via(Plan& p, const Snapshot& s, const ConnMeta& c, bool nameUsable) {
  p.Effective = Effective::Via;
  // The rule's text is the egress name, so the caller must have set p.Rule before calling Via.
  p.Egress = p.Rule;
  p.Host = TargetHost(c, nameUsable);
  if (s.Egresses) {
    if (auto it = s.Egresses->find(p.Rule); it != s.Egresses->end()) p.ViaDialer = it->second;
  }
  // A name that is absent from the map and one mapped to a null dialer are treated alike: refused
  // and marked unwired.
  p.Way = p.ViaDialer ? Plan::Step::Via : Plan::Step::Refuse;
  p.EgressUnwired = !p.ViaDialer;
}

// May run twice for one connection. The first plan can ask for Resolve; dial() then fills in
// c.Resolved or c.ResolveFailed and decides again, and the checks ahead of the router are repeated
// on the same snapshot.
Plan DecideTCP(const Snapshot& s, const ConnMeta& c) {
  Plan p;
  const auto& m = c.Meta;
  bool decided = false;
  // An egress bound to the address is looked up before split DNS and the router's other rules, so
  // it wins over a rule for the name. An empty egress name counts as no match.
  if (m.IP.IsValid() && s.Router && s.Router->UserEgress) {
    if (auto name = s.Router->UserEgress->Lookup(m.IP); name && !name->empty()) {
      p.Decision = route::Decision::Via;
      p.Reason = {Source::UserEgress, *name};
      decided = true;
    }
  }
  // Applies just to connections known by address alone. A name from the caller, the fake pool or
  // sniffing skips this step and leaves the choice to the router.
  if (!decided && c.Domain.empty() && s.SplitDirect && s.SplitDirect->Contains(m.IP)) {
    p.Decision = route::Decision::Direct;
    p.Reason = {Source::SplitDNS, ""};
    decided = true;
  }
  // Without a router (the Core sets one before traffic flows) the connection goes to the
  // transport, where the kill switch still applies.
  if (!decided && !s.Router) {
    p.Decision = route::Decision::Proxy;
    decided = true;
  }
  if (!decided) {
    // After a failed lookup the connection goes to the transport by name instead of being refused,
    // subject to the kill switch.
    if (c.ResolveFailed) {
      p.Decision = route::Decision::Proxy;
    } else if (c.Resolved) {
      // Asks by address this time. Asking by name could yield NeedResolve again, and dial() makes
      // just one lookup before the second decision.
      std::tie(p.Decision, p.Reason) = s.Router->ExplainIP(*c.Resolved);
    } else {
      // m.Domain is empty when the name came from the fake pool or from sniffing, so the router is
      // asked with a copy that carries c.Domain.
      route::Meta q = m;
      q.Domain = c.Domain;
      std::tie(p.Decision, p.Reason) = s.Router->Explain(q);
      // A sniffed name only decides through a domain rule; otherwise the address does.
      if (c.Sniffed && p.Reason.Source == Source::Default && m.IP.IsValid())
        std::tie(p.Decision, p.Reason) = s.Router->ExplainIP(m.IP);
    }
  }
  p.Source = SourceText(p.Reason.Source);
  p.Rule = p.Reason.Rule;
  // A sniffed name decides but is never dialled: the address is.
  const bool nameUsable = !c.Sniffed;
  switch (p.Decision) {
    case route::Decision::Direct:
      p.Kind = Plan::Branch::TCPDirect;
      DirectTo(p, c, nameUsable);
      // Reuses the address the rules were applied to. A second lookup in follow() could return a
      // different address from the one judged direct.
      if (p.ResolveHost && c.Resolved) {
        p.Host = c.Resolved->String();
        p.ResolveHost = false;
      }
      break;
    case route::Decision::Proxy:
      p.Kind = Plan::Branch::TCPProxy;
      Through(p, s, *s.Main, c, nameUsable, false);
      break;
    case route::Decision::Via:
      p.Kind = Plan::Branch::TCPVia;
      Via(p, s, c, nameUsable);
      break;
    case route::Decision::NeedResolve:
      p.Kind = Plan::Branch::TCPResolve;
      p.Way = Plan::Step::Resolve;
      // Stands when the caller goes no further: Explain makes no lookup, so it reports such a
      // connection as NeedResolve with Effective::Blocked.
      p.Effective = Effective::Blocked;
      break;
    default:
      p.Kind = Plan::Branch::TCPBlock;
      p.Way = Plan::Step::Refuse;
      p.Effective = Effective::Blocked;
      break;
  }
  return p;
}

// An explicit rule comes first, then the UDP mode. Unlike the TCP path, this one passes nameUsable
// as true throughout, so a sniffed name can also become the dial target.
Plan DecideUDP(const Snapshot& s, const ConnMeta& c) {
  Plan p;
  const auto& m = c.Meta;
  const bool dedicated = Healthy(s.UDP);
  if (s.Router) {
    route::Meta q = m;
    q.Domain = c.Domain;
    std::tie(p.Decision, p.Reason) = s.Router->Explain(q);
    if (isExplicitSource(p.Reason.Source)) {
      // An explicit rule decides whatever the UDP mode says.
      p.Source = SourceText(p.Reason.Source);
      p.Rule = p.Reason.Rule;
      if (p.Decision == route::Decision::Via) {
        p.Kind = Plan::Branch::UDPRuleVia;
        Via(p, s, c, true);
      } else if (p.Decision == route::Decision::Direct) {
        p.Kind = Plan::Branch::UDPRuleDirect;
        DirectTo(p, c, true);
      } else {
        // Takes what is neither Via nor Direct. The dedicated UDP transport is used when healthy,
        // otherwise the main one, and the kill switch is then applied to whichever was picked.
        p.Kind = Plan::Branch::UDPRuleProxy;
        Through(p, s, dedicated ? *s.UDP : *s.Main, c, true, true);
      }
      return p;
    }
    q.Domain = c.Domain;
    // For statistics alone: it does not influence the plan. Decision and Reason keep the router's
    // answer from here on, while Source and Effective describe what the UDP mode does.
    p.Counterfactual = udpCounterfactualBucket(q, p.Reason.Source, s.Fake);
  }
  if (s.UDPMode == "direct-realtime") {
    p.Kind = Plan::Branch::UDPRealtime;
    p.Source = "udp_direct_realtime";
    // The flow would go direct, yet the main transport's health is what counts: with the kill
    // switch on and the tunnel down, direct UDP stops too.
    if (KillswitchBlocks(s, *s.Main)) {
      p.Way = Plan::Step::Refuse;
      p.Effective = Effective::Blocked;
      p.BlockedBy = "killswitch";
      p.UDPBlocked = true;
    } else {
      DirectTo(p, c, true);
    }
    return p;
  }
  if (s.UDPMode == "proxy") {
    p.Kind = Plan::Branch::UDPProxy;
    const Transport& t = dedicated ? *s.UDP : *s.Main;
    // The same transport installed in both places is the main one: counted as the fallback.
    bool isMain = !dedicated || (t.Proxy && t.Proxy == s.Main->Proxy);
    // With a healthy UDP transport whose Proxy differs from the main one the source is
    // "udp_proxy". If it is missing, unhealthy or shares the main Proxy, the source is
    // "udp_proxy_fallback".
    p.Source = isMain ? "udp_proxy_fallback" : "udp_proxy";
    Through(p, s, t, c, true, true);
    return p;
  }
  // Reached by every mode text other than "direct-realtime" and "proxy", so an unknown mode blocks
  // instead of letting traffic out.
  p.Kind = Plan::Branch::UDPBlock;
  p.Source = "udp_block";
  p.Way = Plan::Step::Refuse;
  p.Effective = Effective::Blocked;
  p.BlockedBy = "udp_mode_block";
  p.UDPBlocked = true;
  return p;
}

}  // namespace

Plan Decide(const Snapshot& s, const ConnMeta& c) {
  const auto& m = c.Meta;
  // Must come before both paths: a transport's own connection to its server, if it passes through
  // here, could otherwise be routed back into that transport.
  if (s.Server && *s.Server && m.IP.IsValid() && (*s.Server)(m.IP.Unmap())) {
    // A transport's own server goes direct whatever the rules or the kill switch say,
    // addressed as received.
    Plan p;
    p.Kind = Plan::Branch::Server;
    p.Decision = route::Decision::Direct;
    p.Reason = {Source::Server, ""};
    p.Source = "server";
    DirectTo(p, c, false);
    return p;
  }
  return m.UDP ? DecideUDP(s, c) : DecideTCP(s, c);
}

Snapshot Dialer::snapshot() const {
  Snapshot s;
  s.Router = router_.load();
  s.Transports = transports_.load();
  // Main and UDP are raw pointers into the generation that s.Transports keeps alive. A setter
  // called during a dial therefore does not invalidate them.
  s.Main = s.Transports && s.Transports->Main ? &*s.Transports->Main : &kNoTransport;
  s.UDP = s.Transports && s.Transports->UDP ? &*s.Transports->UDP : nullptr;
  s.Egresses = egresses_.load();
  s.Server = serverAddress_.load();
  // Borrowed from deps_ rather than shared, so the Dialer must outlive the snapshots it hands out.
  s.SplitDirect = deps_.SplitDirect.get();
  s.Fake = deps_.Fake.get();
  s.Killswitch = options_.Killswitch;
  s.UDPMode = options_.UDPMode;
  return s;
}

// ---- the dial

asio::awaitable<base::Result<ConnPtr>> Dialer::Dial(base::Context ctx, route::Meta meta) {
  co_return co_await DialWithInitial(std::move(ctx), std::move(meta), {});
}

asio::awaitable<base::Result<ConnPtr>> Dialer::Dial(base::Context ctx, route::Meta meta,
                                                    std::span<const uint8_t> initial) {
  // The bytes are viewed, not copied, so the caller's buffer must stay valid until the awaited
  // dial has sniffed them.
  std::string_view first(reinterpret_cast<const char*>(initial.data()), initial.size());
  co_return co_await DialWithInitial(std::move(ctx), std::move(meta), first);
}

asio::awaitable<base::Result<ConnPtr>> Dialer::DialWithInitial(base::Context ctx, route::Meta meta,
                                                               std::string_view initial) {
  uint64_t id = 0;
  auto r = co_await dial(std::move(ctx), std::move(meta), initial, &id);
  if (id == 0) co_return r;
  // The attempt was recorded but there is no connection to wrap, so the close is reported at once
  // and the recorder's entry does not stay open.
  if (!r.ok() || !*r) {
    deps_.AppRecorder->ConnClosed(id);
    co_return r;
  }
  // The lambda holds its own reference to the recorder, so the connection may outlive the Dialer
  // and still report its close.
  auto rec = deps_.AppRecorder;
  co_return ConnPtr(std::make_unique<appTrackedConn>(std::move(*r), [rec, id] { rec->ConnClosed(id); }));
}

asio::awaitable<base::Result<base::IPAddr>> Dialer::resolve(base::Context ctx, std::string host) {
  // The outcome depends on the caller: in dial() this error sends the connection to the transport
  // by name, in follow() it fails the direct dial.
  if (!deps_.Resolver) co_return base::Errorf("no resolver for %s", host);
  co_return co_await deps_.Resolver->Resolve(ctx, std::move(host));
}

asio::awaitable<base::Result<ConnPtr>> Dialer::dial(base::Context ctx, route::Meta meta,
                                                    std::string_view initial, uint64_t* id) {
  // Taken once and used for both decisions, so a setter that runs during the lookup cannot make
  // them disagree about the rules.
  const Snapshot snap = snapshot();
  ConnMeta c;
  // Copied before meta is moved from on the next line; swapping the two would lose the name.
  c.Domain = meta.Domain;
  c.Meta = std::move(meta);
  const auto& m = c.Meta;
  if (c.Domain.empty() && deps_.Fake) {
    // A name from the pool is not marked as sniffed, so it may be dialled. Sniffing is tried when
    // the pool knows no name for the address, and not at all without a pool.
    if (auto name = deps_.Fake->Domain(m.IP)) {
      c.Domain = *name;
    } else if (auto sniffed = SniffDomain(initial); !sniffed.empty()) {
      c.Domain = std::move(sniffed);
      c.Sniffed = true;
      base::Debugf("domain sniffed: ip=%s domain=%q port=%d udp=%v", m.IP.String(), c.Domain, m.Port, m.UDP);
    } else if (m.IP.Is4()) {
      base::Debugf("fake-ip miss: ip=%s port=%d udp=%v", m.IP.String(), m.Port, m.UDP);
    }
  }
  Plan plan = Decide(snap, c);
  if (plan.Way == Plan::Step::Resolve) {
    // The router decides by the name's address: look it up, then decide again.
    auto ip = co_await resolve(ctx, c.Domain);
    if (ip.ok())
      c.Resolved = *ip;
    else
      c.ResolveFailed = true;
    plan = Decide(snap, c);
  }
  *id = countAttempt(plan, c);
  auto r = co_await follow(std::move(ctx), plan, c);
  if (!r.ok() && plan.Way != Plan::Step::Refuse && !r.error().SameAs(ErrNoDirect))
    countFailure(plan, r.error());
  co_return r;
}

// Runs before the dial, so attempts include those that fail afterwards. The returned id ties the
// later ConnClosed to this record; 0 means nothing was recorded.
uint64_t Dialer::countAttempt(const Plan& plan, const ConnMeta& c) {
  DecisionCounter& stats = *deps_.Stats;
  if (!plan.Counterfactual.empty()) stats.RuleAttempt(plan.Counterfactual, "");
  std::string_view path;
  switch (plan.Way) {
    case Plan::Step::Direct:
      stats.Direct();
      stats.RuleAttempt(plan.Source, plan.Rule);
      path = "direct";
      break;
    case Plan::Step::Transport:
    case Plan::Step::Via:
      // A named egress is counted with the proxied connections and recorded under the path
      // "tunnel" as well.
      stats.Proxy();
      stats.RuleAttempt(plan.Source, plan.Rule);
      path = "tunnel";
      break;
    default:
      stats.Blocked();
      if (plan.UDPBlocked) stats.UDPBlocked();
      // dial() does not call countFailure for refusals, so an unwired egress gets both its attempt
      // and its failure here. Other refusals raise just the blocked counters.
      if (plan.EgressUnwired) {
        stats.RuleAttempt(plan.Source, plan.Rule);
        stats.RuleFailure(plan.Source, plan.Rule, "egress_unwired");
      }
      path = "blocked";
      break;
  }
  // The name is preferred, including a sniffed one that is not what gets dialled. With neither a
  // name nor a valid address the destination is left empty.
  std::string dest = c.Domain;
  if (dest.empty() && c.Meta.IP.IsValid()) dest = c.Meta.IP.String();
  return deps_.AppRecorder->Record(c.Meta.SrcPort, c.Meta.UDP, path, plan.Source, plan.Rule, dest);
}

// dial() keeps refusals away from here, so ErrBlocked does not show up as a failed direct or proxy
// dial.
void Dialer::countFailure(const Plan& plan, const base::Error& err) {
  DecisionCounter& stats = *deps_.Stats;
  if (plan.Way == Plan::Step::Direct)
    stats.DirectFailed();
  else
    stats.ProxyFailed();
  stats.RuleFailure(plan.Source, plan.Rule, dialfail::Classify(err));
}

// Takes plan and c by reference across suspension points. That holds because dial() awaits it and
// keeps both in its own frame.
asio::awaitable<base::Result<ConnPtr>> Dialer::follow(base::Context ctx, const Plan& plan,
                                                      const ConnMeta& c) {
  const auto& m = c.Meta;
  const char* network = m.UDP ? "udp" : "tcp";
  using K = Plan::Branch;
  // Returns before the host is used, since a refused plan may have none.
  if (plan.Way == Plan::Step::Refuse) {
    if (plan.EgressUnwired)
      base::Debugf("dial via blocked: egress=%q 未接线", plan.Rule);
    else if (plan.Kind == K::UDPBlock)
      base::Debugf("udp blocked: ip=%s domain=%q port=%d", m.IP.String(), c.Domain, m.Port);
    else if (plan.Kind == K::UDPRealtime)
      base::Debugf("udp direct-realtime blocked (killswitch, tunnel down): ip=%s port=%d", m.IP.String(),
                   m.Port);
    co_return ErrBlocked;
  }
  std::string host = plan.Host;
  // With Host "example.com", port 443 and a lookup that gives 2001:db8::1, the target becomes
  // "[2001:db8::1]:443". A failed lookup ends the dial, and dial() counts it as a direct failure.
  if (plan.ResolveHost) {
    auto ip = co_await resolve(ctx, host);
    if (!ip.ok()) co_return ip.error();
    host = ip->String();
  }
  std::string target = targetText(host, m.Port);
  netconn::DialerPtr via;
  switch (plan.Kind) {
    case K::Server:
      break;
    case K::TCPDirect:
      base::Debugf("dial direct: domain=%q ip=%s target=%s udp=%v", c.Domain, m.IP.String(), target, m.UDP);
      break;
    case K::TCPProxy:
      base::Debugf("dial proxy: domain=%q ip=%s target=%s udp=%v", c.Domain, m.IP.String(), target, m.UDP);
      break;
    case K::UDPRealtime:
      // The exchange succeeds just for the first flow to flip leakWarned_, so the warning is
      // logged once per Dialer and not for each flow.
      if (bool expected = false; leakWarned_.compare_exchange_strong(expected, true))
        base::Logf("⚠ direct-realtime: 所有 UDP(含境外 QUIC/HTTP3)以真实 IP 直连,牺牲匿名换低延迟");
      base::Debugf("udp direct-realtime: ip=%s target=%s", m.IP.String(), target);
      break;
    case K::UDPProxy:
      base::Debugf("udp proxy: ip=%s domain=%q target=%s", m.IP.String(), c.Domain, target);
      break;
    case K::UDPRuleDirect:
      base::Debugf("udp direct by rule: source=%s rule=%q target=%s", plan.Source, plan.Rule, target);
      break;
    case K::UDPRuleProxy:
      base::Debugf("udp proxy by rule: source=%s rule=%q target=%s", plan.Source, plan.Rule, target);
      break;
    default:
      break;
  }
  netconn::ContextDialer* d = nullptr;
  if (plan.Way == Plan::Step::Direct) {
    if (!deps_.Direct) co_return ErrNoDirect;
    d = deps_.Direct.get();
  } else if (plan.Way == Plan::Step::Via) {
    base::Debugf("dial via: egress=%q target=%s udp=%v", plan.Rule, target, m.UDP);
    d = plan.ViaDialer.get();
  } else {
    d = plan.Through->Proxy.get();
  }
  auto conn = co_await d->DialContext(ctx, network, target);
  if (!conn.ok()) {
    switch (plan.Kind) {
      case K::Server:
        base::Debugf("dial server direct failed: target=%s udp=%v err=%v", target, m.UDP, conn.error());
        break;
      case K::TCPDirect:
        base::Debugf("dial direct failed: target=%s err=%v", target, conn.error());
        break;
      case K::TCPProxy:
        base::Debugf("dial proxy failed: target=%s err=%v", target, conn.error());
        break;
      case K::TCPVia:
      case K::UDPRuleVia:
        base::Debugf("dial via failed: egress=%q target=%s err=%v", plan.Rule, target, conn.error());
        break;
      default:
        break;
    }
  }
  co_return conn;
}

// ---- explanation

Outcome Dialer::Explain(const route::Meta& meta) const {
  Outcome out;
  const Snapshot snap = snapshot();
  // Without a health function the field keeps its initial value, which tells "not known" apart
  // from "unhealthy".
  if (snap.Main->Healthy)
    out.TunnelHealth = snap.Main->Healthy() ? TunnelHealth::Healthy : TunnelHealth::Unhealthy;
  if (snap.UDP && snap.UDP->Healthy)
    out.UDPTransportHealth = snap.UDP->Healthy() ? TunnelHealth::Healthy : TunnelHealth::Unhealthy;

  ConnMeta c;
  c.Meta = meta;
  c.Domain = meta.Domain;
  if (c.Domain.empty() && deps_.Fake) {
    if (auto name = deps_.Fake->Domain(meta.IP)) {
      c.Domain = *name;
      out.FakeIPResolved = true;
    }
  }
  out.Domain = c.Domain;
  out.IP = meta.IP;
  out.UDP = meta.UDP;

  Plan plan = Decide(snap, c);
  // A dial without a router goes to a transport or follows the UDP mode. Here the missing router
  // is reported instead and the decision fields stay unset, except for a server address, which
  // needs no router.
  if (plan.Kind != Plan::Branch::Server && !snap.Router) {
    out.RouterMissing = true;
    return out;
  }
  out.Decision = plan.Decision;
  out.Reason = plan.Reason;
  out.Effective = plan.Effective;
  out.BlockedBy = plan.BlockedBy;
  out.Source = plan.Source;
  out.Egress = plan.Egress;
  return out;
}

}  // namespace qv::dialer
