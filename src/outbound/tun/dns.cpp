/*
 * Wraps a DNS responder in the engine's hook interface, passing each query and its result through
 * unchanged.
 */
#include "outbound/tun/dns.h"

#include "outbound/dns/server.h"

namespace qv::tun {
namespace {

class responderHook final : public DNSResponder {
 public:
  explicit responderHook(std::shared_ptr<dns::Responder> r) : r_(std::move(r)) {}

  asio::awaitable<base::Result<std::vector<uint8_t>>> Respond(std::span<const uint8_t> query) override {
    co_return co_await r_->Respond(query);
  }

 private:
  std::shared_ptr<dns::Responder> r_;
};

}  // namespace

std::shared_ptr<DNSResponder> FromResponder(std::shared_ptr<dns::Responder> r) {
  // Null stays null, which HandleConn takes to mean that port 53 is dialled normally.
  if (!r) return nullptr;
  return std::make_shared<responderHook>(std::move(r));
}

}  // namespace qv::tun
