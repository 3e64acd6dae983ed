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
class appTrackedConn : public netconn::Conn {
 public:
  appTrackedConn(ConnPtr inner, std::function<void()> release)
      : inner_(std::move(inner)), release_(std::move(release)) {}
  ~appTrackedConn() override {
    inner_.reset();
    runRelease();
  }
  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> buf) override {
    return inner_->Write(buf);
  }
  base::Error CloseWrite() override { return inner_->CloseWrite(); }
  base::Error Close() override {
    auto err = inner_->Close();
    runRelease();
    return err;
  }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  void runRelease() {
    if (!once_.exchange(true) && release_) release_();
  }
  ConnPtr inner_;
  std::function<void()> release_;
  std::atomic<bool> once_{false};
};

const base::Error ErrNoDirect = base::New("no direct dialer");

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

std::string targetText(std::string_view host, uint16_t port) {
  return base::JoinHostPort(host, std::to_string(port));
}

bool isExplicitSource(Source s) {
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

// The router's answer for a UDP flow (meta carrying the name found for it), and whether
// it comes from an explicit rule and so overrides the UDP mode.
std::tuple<Decision, Reason, bool> udpRuleOverrideDecision(const route::Router& router,
                                                           const route::Meta& meta) {
  auto [decision, reason] = router.Explain(meta);
  bool overrides = isExplicitSource(reason.Source);
  return {decision, std::move(reason), overrides};
}

std::string udpCounterfactualBucket(const route::Meta& meta, Source source, const fakeip::Pool* fake) {
  if (!meta.Domain.empty()) return source == Source::ChinaDomain ? "udp_would_flip_domain" : "udp_no_change";
  if (fake && meta.IP.IsValid() && fake->Contains(meta.IP)) return "udp_undecidable";
  if (source == Source::ChinaCIDR) return "udp_would_flip_cidr";
  return "udp_no_change";
}

// What one dial carries from step to step: the snapshot and what was learnt so far.
struct Dialer::dialState {
  route::Meta meta;
  std::string domain;  // meta's own, the pool's, or sniffed
  bool sniffed = false;
  std::shared_ptr<const route::Router> router;
  std::shared_ptr<const transportGeneration> gen;  // keeps main and udp alive
  Transport main;
  const Transport* udp = nullptr;
  uint64_t* id = nullptr;
};

// ---- setters

void Dialer::SetRouter(std::shared_ptr<const route::Router> r) {
  router_.store(std::move(r));
}

void Dialer::SetTransportGeneration(std::optional<Transport> main, std::optional<Transport> udp) {
  transports_.store(
      std::make_shared<const transportGeneration>(transportGeneration{std::move(main), std::move(udp)}));
}

void Dialer::SetTransport(Transport main) {
  auto cur = transports_.load();
  while (true) {
    auto next = std::make_shared<const transportGeneration>(
        transportGeneration{main, cur ? cur->udp : std::optional<Transport>()});
    if (transports_.compare_exchange_weak(cur, next)) return;
  }
}

void Dialer::SetUDPTransport(Transport udp) {
  auto cur = transports_.load();
  while (true) {
    auto next = std::make_shared<const transportGeneration>(
        transportGeneration{cur ? cur->main : std::optional<Transport>(), udp});
    if (transports_.compare_exchange_weak(cur, next)) return;
  }
}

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

// ---- helpers

bool Dialer::blockedByKillswitch(const Transport& t) const {
  if (!Killswitch) return false;
  return !t.Healthy || !t.Healthy();
}

void Dialer::recordApp(const dialState& st, std::string_view path, std::string_view source,
                       std::string_view rule) {
  if (!AppRecorder) return;
  std::string dest = st.domain;
  if (dest.empty() && st.meta.IP.IsValid()) dest = st.meta.IP.String();
  *st.id = AppRecorder->Record(st.meta.SrcPort, st.meta.UDP, path, source, rule, dest);
}

void Dialer::recordFailure(bool direct, std::string_view source, std::string_view rule,
                           const base::Error& err) {
  if (!Stats) return;
  if (direct) {
    Stats->DirectFailed();
  } else {
    Stats->ProxyFailed();
  }
  Stats->RuleFailure(source, rule, dialfail::Classify(err));
}

asio::awaitable<base::Result<base::IPAddr>> Dialer::resolve(base::Context ctx, std::string host) {
  if (!Resolver) co_return base::Errorf("no resolver for %s", host);
  co_return co_await Resolver->Resolve(ctx, std::move(host));
}

void Dialer::recordUDPFailure(bool direct, std::string_view source, std::string_view rule,
                              const base::Error& err) {
  recordFailure(direct, source, rule, err);
}

Dialer::udpRule Dialer::udpRuleOverride(const dialState& st) {
  if (!st.router) return {};
  route::Meta q = st.meta;
  q.Domain = st.domain;
  auto [decision, reason, overrides] = udpRuleOverrideDecision(*st.router, q);
  if (overrides) return {decision, std::move(reason), true};
  countUDPCounterfactual(st, reason.Source);
  return {};
}

void Dialer::countUDPCounterfactual(const dialState& st, Source source) {
  if (!Stats) return;
  route::Meta m = st.meta;
  m.Domain = st.domain;
  Stats->RuleAttempt(udpCounterfactualBucket(m, source, Fake.get()), "");
}

// ---- the dial

asio::awaitable<base::Result<ConnPtr>> Dialer::Dial(base::Context ctx, route::Meta meta) {
  co_return co_await DialWithInitial(std::move(ctx), std::move(meta), {});
}

asio::awaitable<base::Result<ConnPtr>> Dialer::DialWithInitial(base::Context ctx, route::Meta meta,
                                                               std::string_view initial) {
  uint64_t id = 0;
  auto r = co_await dial(std::move(ctx), std::move(meta), initial, &id);
  if (!AppRecorder || id == 0) co_return r;
  if (!r.ok() || !*r) {
    AppRecorder->ConnClosed(id);
    co_return r;
  }
  auto rec = AppRecorder;
  co_return ConnPtr(std::make_unique<appTrackedConn>(std::move(*r), [rec, id] { rec->ConnClosed(id); }));
}

asio::awaitable<base::Result<ConnPtr>> Dialer::dial(base::Context ctx, route::Meta meta,
                                                    std::string_view initial, uint64_t* id) {
  dialState st;
  st.router = router_.load();
  st.gen = transports_.load();
  if (st.gen && st.gen->main) st.main = *st.gen->main;
  if (st.gen && st.gen->udp) st.udp = &*st.gen->udp;
  st.id = id;
  st.domain = meta.Domain;
  st.meta = std::move(meta);
  const auto& m = st.meta;

  if (st.domain.empty() && Fake) {
    if (auto name = Fake->Domain(m.IP)) {
      st.domain = *name;
    } else if (auto sniffed = sniffDomain(initial); !sniffed.empty()) {
      st.domain = std::move(sniffed);
      st.sniffed = true;
      base::Debugf("domain sniffed: ip=%s domain=%q port=%d udp=%v", m.IP.String(), st.domain, m.Port, m.UDP);
    } else if (m.IP.Is4()) {
      base::Debugf("fake-ip miss: ip=%s port=%d udp=%v", m.IP.String(), m.Port, m.UDP);
    }
  }

  if (isServerAddress(m.IP)) co_return co_await dialServerDirect(std::move(ctx), std::move(st));
  if (m.UDP) co_return co_await dialUDP(std::move(ctx), std::move(st));
  co_return co_await dialTCP(std::move(ctx), std::move(st));
}

asio::awaitable<base::Result<ConnPtr>> Dialer::dialServerDirect(base::Context ctx, dialState st) {
  if (Stats) {
    Stats->Direct();
    Stats->RuleAttempt("server", "");
  }
  recordApp(st, "direct", "server", "");
  std::string target = targetText(st.meta.IP.String(), st.meta.Port);
  if (!Direct) co_return ErrNoDirect;
  auto c = co_await Direct->DialContext(ctx, st.meta.UDP ? "udp" : "tcp", target);
  if (!c.ok()) {
    base::Debugf("dial server direct failed: target=%s udp=%v err=%v", target, st.meta.UDP, c.error());
    recordFailure(true, "server", "", c.error());
  }
  co_return c;
}

asio::awaitable<base::Result<ConnPtr>> Dialer::dialTCP(base::Context ctx, dialState st) {
  const auto& m = st.meta;
  Decision decision = Decision::Proxy;
  Reason reason;
  std::optional<base::IPAddr> resolved;
  bool decided = false;

  if (m.IP.IsValid() && st.router && st.router->UserEgress) {
    if (auto name = st.router->UserEgress->Lookup(m.IP); name && !name->empty()) {
      decision = Decision::Via;
      reason = {Source::UserEgress, *name};
      decided = true;
    }
  }
  if (!decided && st.domain.empty() && SplitDirect && SplitDirect->Contains(m.IP)) {
    decision = Decision::Direct;
    reason = {Source::SplitDNS, ""};
    decided = true;
  }
  // Without a router (the Core sets one before traffic flows) the connection goes to the
  // transport, where the kill switch still applies.
  if (!decided && st.router) {
    route::Meta q = m;
    q.Domain = st.domain;
    std::tie(decision, reason) = st.router->Explain(q);
    if (st.sniffed && reason.Source == Source::Default && m.IP.IsValid())
      std::tie(decision, reason) = st.router->ExplainIP(m.IP);
    if (decision == Decision::NeedResolve) {
      auto ip = co_await resolve(ctx, st.domain);
      if (!ip.ok()) {
        decision = Decision::Proxy;
        reason = {Source::Default, ""};
      } else {
        std::tie(decision, reason) = st.router->ExplainIP(*ip);
        resolved = *ip;
      }
    }
  }
  std::string src = SourceText(reason.Source);
  const std::string& rule = reason.Rule;

  switch (decision) {
    case Decision::Direct: {
      if (Stats) {
        Stats->Direct();
        Stats->RuleAttempt(src, rule);
      }
      recordApp(st, "direct", src, rule);
      std::string host;
      if (st.domain.empty() || st.sniffed) {
        host = m.IP.String();
      } else if (resolved) {
        host = resolved->String();
      } else {
        auto ip = co_await resolve(ctx, st.domain);
        if (!ip.ok()) {
          recordFailure(true, src, rule, ip.error());
          co_return ip.error();
        }
        host = ip->String();
      }
      std::string target = targetText(host, m.Port);
      base::Debugf("dial direct: domain=%q ip=%s target=%s udp=%v", st.domain, m.IP.String(), target, m.UDP);
      if (!Direct) co_return ErrNoDirect;
      auto c = co_await Direct->DialContext(ctx, "tcp", target);
      if (!c.ok()) {
        base::Debugf("dial direct failed: target=%s err=%v", target, c.error());
        recordFailure(true, src, rule, c.error());
      }
      co_return c;
    }
    case Decision::Proxy: {
      // No transport at all is refused like a down one: nothing leaves outside the tunnel.
      if (blockedByKillswitch(st.main) || !st.main.Proxy) {
        if (Stats) Stats->Blocked();
        recordApp(st, "blocked", src, rule);
        co_return ErrBlocked;
      }
      if (Stats) {
        Stats->Proxy();
        Stats->RuleAttempt(src, rule);
      }
      recordApp(st, "tunnel", src, rule);
      std::string host = (!st.domain.empty() && !st.sniffed) ? st.domain : m.IP.String();
      std::string target = targetText(host, m.Port);
      base::Debugf("dial proxy: domain=%q ip=%s target=%s udp=%v", st.domain, m.IP.String(), target, m.UDP);
      auto c = co_await st.main.Proxy->DialContext(ctx, "tcp", target);
      if (!c.ok()) {
        base::Debugf("dial proxy failed: target=%s err=%v", target, c.error());
        recordFailure(false, src, rule, c.error());
      }
      co_return c;
    }
    case Decision::Via: {
      std::string host = (!st.domain.empty() && !st.sniffed) ? st.domain : m.IP.String();
      std::string target = targetText(host, m.Port);
      std::string egress = rule;
      co_return co_await dialVia(std::move(ctx), std::move(st), std::move(src), std::move(egress),
                                 std::move(target));
    }
    default:
      if (Stats) Stats->Blocked();
      recordApp(st, "blocked", src, rule);
      co_return ErrBlocked;
  }
}

asio::awaitable<base::Result<ConnPtr>> Dialer::dialUDP(base::Context ctx, dialState st) {
  const auto& m = st.meta;
  if (auto rule = udpRuleOverride(st); rule.overrides)
    co_return co_await dialUDPByRule(std::move(ctx), std::move(st), rule.decision, std::move(rule.reason));

  if (UDPMode == "direct-realtime") {
    const std::string label = "udp_direct_realtime";
    if (blockedByKillswitch(st.main)) {
      if (Stats) {
        Stats->Blocked();
        Stats->UDPBlocked();
      }
      recordApp(st, "blocked", label, "");
      base::Debugf("udp direct-realtime blocked (killswitch, tunnel down): ip=%s port=%d", m.IP.String(),
                   m.Port);
      co_return ErrBlocked;
    }
    if (Stats) {
      Stats->Direct();
      Stats->RuleAttempt(label, "");
    }
    recordApp(st, "direct", label, "");
    base::IPAddr dst = m.IP;
    if (!st.domain.empty()) {
      auto ip = co_await resolve(ctx, st.domain);
      if (!ip.ok()) {
        recordUDPFailure(true, label, "", ip.error());
        co_return ip.error();
      }
      dst = *ip;
    }
    bool expected = false;
    if (leakWarned_.compare_exchange_strong(expected, true))
      base::Logf("⚠ direct-realtime: 所有 UDP(含境外 QUIC/HTTP3)以真实 IP 直连,牺牲匿名换低延迟");
    std::string target = targetText(dst.String(), m.Port);
    base::Debugf("udp direct-realtime: ip=%s target=%s", m.IP.String(), target);
    if (!Direct) co_return ErrNoDirect;
    auto c = co_await Direct->DialContext(ctx, "udp", target);
    if (!c.ok()) recordUDPFailure(true, label, "", c.error());
    co_return c;
  }

  if (UDPMode == "proxy") {
    bool dedicated = st.udp && st.udp->Healthy && st.udp->Healthy();
    const Transport& t = dedicated ? *st.udp : st.main;
    // The same transport installed in both places is the main one: counted as the fallback,
    // as the explanation reports it.
    bool isMain = !dedicated || (t.Proxy && t.Proxy == st.main.Proxy);
    const std::string label = isMain ? "udp_proxy_fallback" : "udp_proxy";
    if (blockedByKillswitch(t) || !t.Proxy) {
      if (Stats) {
        Stats->Blocked();
        Stats->UDPBlocked();
      }
      recordApp(st, "blocked", label, "");
      co_return ErrBlocked;
    }
    if (Stats) {
      Stats->Proxy();
      Stats->RuleAttempt(label, "");
    }
    recordApp(st, "tunnel", label, "");
    std::string target = targetText(st.domain.empty() ? m.IP.String() : st.domain, m.Port);
    base::Debugf("udp proxy: ip=%s domain=%q target=%s", m.IP.String(), st.domain, target);
    auto c = co_await t.Proxy->DialContext(ctx, "udp", target);
    if (!c.ok()) recordUDPFailure(false, label, "", c.error());
    co_return c;
  }

  if (Stats) {
    Stats->Blocked();
    Stats->UDPBlocked();
  }
  recordApp(st, "blocked", "udp_block", "");
  base::Debugf("udp blocked: ip=%s domain=%q port=%d", m.IP.String(), st.domain, m.Port);
  co_return ErrBlocked;
}

asio::awaitable<base::Result<ConnPtr>> Dialer::dialUDPByRule(base::Context ctx, dialState st,
                                                             Decision decision, Reason reason) {
  const auto& m = st.meta;
  std::string src = SourceText(reason.Source);
  const std::string& rule = reason.Rule;
  if (decision == Decision::Via) {
    std::string target = targetText(st.domain.empty() ? m.IP.String() : st.domain, m.Port);
    std::string egress = rule;
    co_return co_await dialVia(std::move(ctx), std::move(st), std::move(src), std::move(egress),
                               std::move(target));
  }
  if (decision == Decision::Direct) {
    if (Stats) {
      Stats->Direct();
      Stats->RuleAttempt(src, rule);
    }
    recordApp(st, "direct", src, rule);
    base::IPAddr dst = m.IP;
    if (!st.domain.empty()) {
      auto ip = co_await resolve(ctx, st.domain);
      if (!ip.ok()) {
        recordUDPFailure(true, src, rule, ip.error());
        co_return ip.error();
      }
      dst = *ip;
    }
    std::string target = targetText(dst.String(), m.Port);
    base::Debugf("udp direct by rule: source=%s rule=%q target=%s", src, rule, target);
    if (!Direct) co_return ErrNoDirect;
    auto c = co_await Direct->DialContext(ctx, "udp", target);
    if (!c.ok()) recordUDPFailure(true, src, rule, c.error());
    co_return c;
  }
  const Transport& t = (st.udp && st.udp->Healthy && st.udp->Healthy()) ? *st.udp : st.main;
  if (blockedByKillswitch(t) || !t.Proxy) {
    if (Stats) {
      Stats->Blocked();
      Stats->UDPBlocked();
    }
    recordApp(st, "blocked", src, rule);
    co_return ErrBlocked;
  }
  if (Stats) {
    Stats->Proxy();
    Stats->RuleAttempt(src, rule);
  }
  recordApp(st, "tunnel", src, rule);
  std::string target = targetText(st.domain.empty() ? m.IP.String() : st.domain, m.Port);
  base::Debugf("udp proxy by rule: source=%s rule=%q target=%s", src, rule, target);
  auto c = co_await t.Proxy->DialContext(ctx, "udp", target);
  if (!c.ok()) recordUDPFailure(false, src, rule, c.error());
  co_return c;
}

asio::awaitable<base::Result<ConnPtr>> Dialer::dialVia(base::Context ctx, dialState st, std::string source,
                                                       std::string rule, std::string target) {
  auto map = egresses_.load();
  netconn::DialerPtr egress;
  if (map) {
    if (auto it = map->find(rule); it != map->end()) egress = it->second;
  }
  if (!egress) {
    if (Stats) {
      Stats->Blocked();
      Stats->RuleAttempt(source, rule);
      Stats->RuleFailure(source, rule, "egress_unwired");
    }
    recordApp(st, "blocked", source, rule);
    base::Debugf("dial via blocked: egress=%q 未接线", rule);
    co_return ErrBlocked;
  }
  if (Stats) {
    Stats->Proxy();
    Stats->RuleAttempt(source, rule);
  }
  recordApp(st, "tunnel", source, rule);
  base::Debugf("dial via: egress=%q target=%s udp=%v", rule, target, st.meta.UDP);
  auto c = co_await egress->DialContext(ctx, st.meta.UDP ? "udp" : "tcp", target);
  if (!c.ok()) {
    base::Debugf("dial via failed: egress=%q target=%s err=%v", rule, target, c.error());
    if (Stats) {
      Stats->ProxyFailed();
      Stats->RuleFailure(source, rule, dialfail::Classify(c.error()));
    }
  }
  co_return c;
}

// ---- explanation

Outcome Dialer::Explain(const route::Meta& meta) const {
  Outcome out;
  auto router = router_.load();
  auto gen = transports_.load();
  Transport main = gen && gen->main ? *gen->main : Transport{};
  const Transport* udp = gen && gen->udp ? &*gen->udp : nullptr;
  if (main.Healthy) out.TunnelHealth = main.Healthy() ? TunnelHealth::Healthy : TunnelHealth::Unhealthy;
  if (udp && udp->Healthy)
    out.UDPTransportHealth = udp->Healthy() ? TunnelHealth::Healthy : TunnelHealth::Unhealthy;

  std::string domain = meta.Domain;
  if (domain.empty() && Fake) {
    if (auto name = Fake->Domain(meta.IP)) {
      domain = *name;
      out.FakeIPResolved = true;
    }
  }
  out.Domain = domain;
  out.IP = meta.IP;
  out.UDP = meta.UDP;

  if (isServerAddress(meta.IP)) {
    out.Decision = Decision::Direct;
    out.Reason = {Source::Server, ""};
    out.Effective = Effective::Direct;
    out.Source = "server";
    return out;
  }
  if (!router) {
    out.RouterMissing = true;
    return out;
  }
  route::Meta q = meta;
  q.Domain = domain;
  if (meta.UDP) {
    out.Effective = explainUDP(*router, gen.get(), main, q, &out);
    return out;
  }

  out.Effective = explainTCP(*router, main, q, &out);
  return out;
}

Effective Dialer::explainTCP(const route::Router& router, const Transport& main, const route::Meta& meta,
                             Outcome* out) const {
  bool decided = false;
  if (meta.IP.IsValid() && router.UserEgress) {
    if (auto name = router.UserEgress->Lookup(meta.IP); name && !name->empty()) {
      out->Decision = Decision::Via;
      out->Reason = {Source::UserEgress, *name};
      decided = true;
    }
  }
  if (!decided && meta.Domain.empty() && SplitDirect && SplitDirect->Contains(meta.IP)) {
    out->Decision = Decision::Direct;
    out->Reason = {Source::SplitDNS, ""};
    decided = true;
  }
  if (!decided) std::tie(out->Decision, out->Reason) = router.Explain(meta);
  out->Source = SourceText(out->Reason.Source);
  switch (out->Decision) {
    case Decision::Direct:
      return Effective::Direct;
    case Decision::Proxy:
      if (blockedByKillswitch(main) || !main.Proxy) {
        out->BlockedBy = "killswitch";
        return Effective::Blocked;
      }
      return Effective::Tunnel;
    case Decision::Via:
      out->Egress = out->Reason.Rule;
      return Effective::Via;
    default:
      return Effective::Blocked;
  }
}

Effective Dialer::explainUDP(const route::Router& router, const transportGeneration* gen,
                             const Transport& main, const route::Meta& meta, Outcome* out) const {
  const Transport* udp = gen && gen->udp ? &*gen->udp : nullptr;
  bool dedicated = udp && udp->Healthy && udp->Healthy();
  auto [decision, reason, overrides] = udpRuleOverrideDecision(router, meta);
  out->Decision = decision;
  out->Reason = reason;
  auto viaTransport = [&](const Transport& t) {
    if (blockedByKillswitch(t) || !t.Proxy) {
      out->BlockedBy = "killswitch";
      return Effective::Blocked;
    }
    return Effective::Tunnel;
  };
  if (overrides) {
    out->Source = SourceText(reason.Source);
    if (decision == Decision::Direct) return Effective::Direct;
    if (decision == Decision::Via) {
      out->Egress = reason.Rule;
      return Effective::Via;
    }
    return viaTransport(dedicated ? *udp : main);
  }
  if (UDPMode == "proxy") {
    const Transport& t = dedicated ? *udp : main;
    bool isMain = !dedicated || (t.Proxy && t.Proxy == main.Proxy);
    out->Source = isMain ? "udp_proxy_fallback" : "udp_proxy";
    return viaTransport(t);
  }
  if (UDPMode == "direct-realtime") {
    out->Source = "udp_direct_realtime";
    if (blockedByKillswitch(main)) {
      out->BlockedBy = "killswitch";
      return Effective::Blocked;
    }
    return Effective::Direct;
  }
  out->Source = "udp_block";
  out->BlockedBy = "udp_mode_block";
  return Effective::Blocked;
}

}  // namespace qv::dialer
