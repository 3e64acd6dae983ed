#include "outbound/dns/server.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "base/format.h"
#include "base/log.h"
#include "model/config/config.h"
#include "outbound/dns/message.h"
#include "outbound/fakeip/fakeip.h"
#include "outbound/splitdns/splitdns.h"

namespace qv::dns {

namespace {

class poolView final : public FakePool {
 public:
  explicit poolView(std::shared_ptr<fakeip::Pool> p) : p_(std::move(p)) {}
  base::IPAddr Alloc(std::string_view name) override { return p_->Alloc(name); }

 private:
  std::shared_ptr<fakeip::Pool> p_;
};

class setView final : public DirectSet {
 public:
  explicit setView(std::shared_ptr<splitdns::Set> s) : s_(std::move(s)) {}
  void Add(const base::IPAddr& addr) override { s_->Add(addr); }

 private:
  std::shared_ptr<splitdns::Set> s_;
};

}  // namespace

std::shared_ptr<FakePool> FakePoolOf(std::shared_ptr<fakeip::Pool> pool) {
  if (!pool) return nullptr;
  return std::make_shared<poolView>(std::move(pool));
}

std::shared_ptr<DirectSet> DirectSetOf(std::shared_ptr<splitdns::Set> set) {
  if (!set) return nullptr;
  return std::make_shared<setView>(std::move(set));
}

namespace {

bool isLocalhostName(const std::string& n) {
  return n == "localhost" || n.ends_with(".localhost") || n.starts_with("localhost.");
}

Bytes servfail(const msg::Query& q) {
  return msg::BuildAnswer(q, 2, {}, 0);
}

// One forward outcome for the group race.
struct result {
  Bytes resp;
  base::Error err;
};

}  // namespace

Server::Server(std::shared_ptr<FakePool> pool) : pool_(std::move(pool)) {}

void Server::SetSplit(std::vector<SplitRoute> routes, std::shared_ptr<Forwarder> fwd,
                      std::shared_ptr<DirectSet> direct) {
  splits_ = std::move(routes);
  fwd_ = std::move(fwd);
  direct_ = std::move(direct);
}

void Server::SetFakeipFilter(const std::vector<std::string>& domains, std::string server,
                             std::shared_ptr<Forwarder> fwd, std::shared_ptr<DirectSet> direct) {
  if (domains.empty()) return;
  fakeipFilter_ = std::make_shared<route::DomainSet>(route::NewDomainSet(domains));
  fakeipServer_ = std::move(server);
  if (!fwd_) fwd_ = std::move(fwd);
  if (!direct_) direct_ = std::move(direct);
}

void Server::SetStaticA(const std::map<std::string, std::vector<std::string>>& entries,
                        const std::shared_ptr<DirectSet>& direct) {
  std::map<std::string, std::vector<base::IPAddr>> table;
  for (const auto& [name, addrs] : entries) {
    auto n = config::NormalizeHostName(name);
    if (n.empty()) continue;
    auto& list = table[n];
    for (const auto& a : addrs) {
      auto ip = base::IPAddr::Parse(a);
      if (!ip) continue;
      auto u = ip->Unmap();
      list.push_back(u);
      if (direct) direct->Add(u);
    }
  }
  std::unique_lock lk(staticMu_);
  staticA_ = std::move(table);
}

std::vector<base::IPAddr> Server::staticAddrs(const std::string& name) const {
  std::shared_lock lk(staticMu_);
  auto it = staticA_.find(name);
  return it == staticA_.end() ? std::vector<base::IPAddr>{} : it->second;
}

const SplitRoute* Server::matchSplit(const std::string& name) const {
  for (const auto& r : splits_)
    if (r.Match && r.Match->Match(name)) return &r;
  return nullptr;
}

void Server::registerA(std::span<const uint8_t> answer) const {
  if (!direct_) return;
  for (const auto& ip : msg::AnswerARecords(answer)) direct_->Add(ip);
}

asio::awaitable<base::Result<Bytes>> Server::forwardToAny(const std::vector<std::string>& servers,
                                                          Bytes query) {
  if (servers.empty()) co_return base::New("这条 split 路由一台内网 DNS 都没有");
  if (!fwd_) co_return base::New("没有配转发器,split 路由用不了");
  auto ex = co_await asio::this_coro::executor;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<result>)>;
  auto ch = std::make_shared<Channel>(ex, servers.size());
  auto q = std::make_shared<const Bytes>(std::move(query));
  for (const auto& s : servers) {
    asio::co_spawn(
        ex,
        [fwd = fwd_, ctx = ctx, s, q, ch]() -> asio::awaitable<void> {
          auto r = co_await fwd->Forward(ctx, s, *q);
          auto out = std::make_shared<result>();
          if (r.ok())
            out->resp = std::move(*r);
          else
            out->err = r.error();
          ch->try_send(boost::system::error_code{}, out);
        },
        asio::detached);
  }
  base::Error last;
  for (size_t i = 0; i < servers.size(); ++i) {
    boost::system::error_code ec;
    auto r = co_await ch->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !r) break;
    if (!r->err && !r->resp.empty()) {
      cancel({});
      co_return std::move(r->resp);
    }
    if (r->err) last = r->err;
  }
  cancel({});
  if (last) co_return last;
  co_return base::New("一组内网 DNS 都没给出应答");
}

std::optional<base::Result<Bytes>> Server::RespondNow(std::span<const uint8_t> query) {
  auto parsed = msg::ParseQuery(query);
  if (!parsed.ok()) return base::Result<Bytes>(parsed.error());
  const msg::Query& q = *parsed;
  std::string name = config::NormalizeHostName(q.Name);
  bool typeA = q.QType == msg::kTypeA && q.QClass == msg::kClassIN;

  if (typeA) {
    auto addrs = staticAddrs(name);
    if (!addrs.empty()) return msg::BuildAnswer(q, 0, addrs, ttl_);
  }
  if (isLocalhostName(name)) {
    if (typeA) return msg::BuildAnswer(q, 0, {base::IPAddr::FromV4(0x7f000001)}, ttl_);
    return msg::BuildAnswer(q, 0, {}, ttl_);
  }
  if (q.QType != msg::kTypeAAAA) {
    // Forwarded: the answer comes from elsewhere.
    if (matchSplit(name)) return std::nullopt;
    if (fakeipFilter_ && fakeipFilter_->Match(name) && fwd_ && !fakeipServer_.empty()) return std::nullopt;
  }
  if (typeA && pool_) {
    auto ip = pool_->Alloc(name);
    if (ip.IsValid()) {
      if (base::DebugEnabled()) base::Debugf("dns fake: %s -> %s", name, ip.String());
      return msg::BuildAnswer(q, 0, {ip}, ttl_);
    }
  }
  return msg::BuildAnswer(q, 0, {}, ttl_);
}

asio::awaitable<base::Result<Bytes>> Server::Respond(std::span<const uint8_t> query) {
  if (auto now = RespondNow(query)) co_return std::move(*now);
  auto parsed = msg::ParseQuery(query);
  const msg::Query& q = *parsed;
  std::string name = config::NormalizeHostName(q.Name);
  if (const SplitRoute* route = matchSplit(name)) {
    auto r = co_await forwardToAny(route->Servers, Bytes(query.begin(), query.end()));
    if (!r.ok()) co_return servfail(q);
    registerA(*r);
    co_return std::move(*r);
  }
  auto r = co_await fwd_->Forward(base::Context::Background(), fakeipServer_, query);
  if (!r.ok()) co_return servfail(q);
  registerA(*r);
  co_return std::move(*r);
}

}  // namespace qv::dns
