#pragma once
// The DNS responder: fake addresses for A queries, static hosts, localhost, split-DNS
// routes and fake-IP filter names forwarded to real resolvers.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "model/route/route.h"
#include "outbound/tun/engine.h"

namespace qv::fakeip {
class Pool;
}
namespace qv::splitdns {
class Set;
}

namespace qv::dns {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;

// Answers one DNS message. Safe for concurrent calls.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual asio::awaitable<base::Result<Bytes>> Respond(std::span<const uint8_t> query) = 0;
};

// Sends one query to one DNS server ("host:port") and returns its answer.
class Forwarder {
 public:
  virtual ~Forwarder() = default;
  virtual asio::awaitable<base::Result<Bytes>> Forward(base::Context ctx, std::string server,
                                                       std::span<const uint8_t> query) = 0;
};

// The fake-IP pool as the responder sees it: the same name keeps its address while it
// stays in the pool.
class FakePool {
 public:
  virtual ~FakePool() = default;
  virtual base::IPAddr Alloc(std::string_view name) = 0;
};

// The learned split-direct set: real addresses that the dialer sends direct.
class DirectSet {
 public:
  virtual ~DirectSet() = default;
  virtual void Add(const base::IPAddr& addr) = 0;
};

// The fake-IP pool and the split-direct set of the connection path, as the responder sees
// them.
std::shared_ptr<FakePool> FakePoolOf(std::shared_ptr<fakeip::Pool> pool);
std::shared_ptr<DirectSet> DirectSetOf(std::shared_ptr<splitdns::Set> set);

struct SplitRoute {
  std::shared_ptr<const route::DomainSet> Match;  // the name and every name under it
  std::vector<std::string> Servers;               // "host:port", reached over UDP
};

// Answers the DNS listener and the TUN engine alike.
class Server final : public Responder, public tun::DNSResponder {
 public:
  explicit Server(std::shared_ptr<FakePool> pool);

  // Set before the first query is answered.
  void SetSplit(std::vector<SplitRoute> routes, std::shared_ptr<Forwarder> fwd,
                std::shared_ptr<DirectSet> direct);
  void SetFakeipFilter(const std::vector<std::string>& domains, std::string server,
                       std::shared_ptr<Forwarder> fwd, std::shared_ptr<DirectSet> direct);
  // May be called at any time; swaps the whole table.
  void SetStaticA(const std::map<std::string, std::vector<std::string>>& entries,
                  const std::shared_ptr<DirectSet>& direct);

  asio::awaitable<base::Result<Bytes>> Respond(std::span<const uint8_t> query) override;
  // The answer when it needs no forwarding (fake, static and localhost answers, refusals),
  // at once; nothing when the query goes to another server.
  std::optional<base::Result<Bytes>> RespondNow(std::span<const uint8_t> query) override;

 private:
  std::vector<base::IPAddr> staticAddrs(const std::string& name) const;
  const SplitRoute* matchSplit(const std::string& name) const;
  asio::awaitable<base::Result<Bytes>> forwardToAny(const std::vector<std::string>& servers, Bytes query);
  void registerA(std::span<const uint8_t> answer) const;

  std::shared_ptr<FakePool> pool_;
  uint32_t ttl_ = 1;
  mutable std::shared_mutex staticMu_;  // guards staticA_
  std::map<std::string, std::vector<base::IPAddr>> staticA_;
  std::vector<SplitRoute> splits_;
  std::shared_ptr<Forwarder> fwd_;
  std::shared_ptr<DirectSet> direct_;
  std::shared_ptr<const route::DomainSet> fakeipFilter_;
  std::string fakeipServer_;
};

}  // namespace qv::dns
