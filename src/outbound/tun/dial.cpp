/*
 * Adapts the connection path's dialer to the engine's two dialling interfaces, forwarding each
 * call and handing its result back unchanged.
 */
#include "outbound/tun/dial.h"

#include <string_view>

#include "outbound/dialer/dialer.h"

namespace qv::tun {
namespace {

class pathDialer final : public Dialer, public InitialDialer {
 public:
  explicit pathDialer(std::shared_ptr<dialer::Dialer> d) : d_(std::move(d)) {}

  asio::awaitable<base::Result<netconn::ConnPtr>> Dial(base::Context ctx, Meta meta) override {
    co_return co_await d_->Dial(std::move(ctx), std::move(meta));
  }

  asio::awaitable<base::Result<netconn::ConnPtr>> DialWithInitial(base::Context ctx, Meta meta,
                                                                  std::span<const uint8_t> initial) override {
    // A view of the caller's bytes, not a copy: they must stay alive until the awaited dial ends.
    std::string_view first(reinterpret_cast<const char*>(initial.data()), initial.size());
    co_return co_await d_->DialWithInitial(std::move(ctx), std::move(meta), first);
  }

 private:
  std::shared_ptr<dialer::Dialer> d_;
};

}  // namespace

std::shared_ptr<Dialer> FromDialer(std::shared_ptr<dialer::Dialer> d) {
  // Null passes through, so that Engine::New still notices a missing dialer.
  if (!d) return nullptr;
  return std::make_shared<pathDialer>(std::move(d));
}

}  // namespace qv::tun
