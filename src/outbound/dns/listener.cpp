#include "outbound/dns/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/format.h"

namespace qv::dns {
namespace {

using asio::ip::udp;

class listener final : public UDPListener, public std::enable_shared_from_this<listener> {
 public:
  listener(asio::strand<asio::any_io_executor> strand, udp::socket sock, std::shared_ptr<Responder> r, int max)
      : strand_(strand), sock_(std::move(sock)), responder_(std::move(r)), max_(max) {
    auto ep = sock_.local_endpoint();
    local_ = base::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
  }
  std::string LocalAddr() const override { return local_; }
  uint64_t Dropped() const override { return dropped_.load(); }
  void Close() override {
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->sock_.close(ec);
    });
  }

  asio::awaitable<void> serveUDP() {
    auto self = shared_from_this();
    std::vector<uint8_t> buf(4096);
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      size_t n = co_await sock_.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;  // closing the socket ends the listener here
      if (inFlight_ >= max_) {
        dropped_.fetch_add(1);
        continue;
      }
      ++inFlight_;
      asio::co_spawn(strand_, answer(Bytes(buf.begin(), buf.begin() + n), from), asio::detached);
    }
  }

 private:
  asio::awaitable<void> answer(Bytes query, udp::endpoint to) {
    auto self = shared_from_this();
    auto r = co_await responder_->Respond(query);
    if (r.ok()) {
      boost::system::error_code ec;
      co_await sock_.async_send_to(asio::buffer(*r), to, asio::redirect_error(asio::use_awaitable, ec));
    }
    --inFlight_;  // on the strand, as is every other use
  }

  asio::strand<asio::any_io_executor> strand_;
  udp::socket sock_;
  std::shared_ptr<Responder> responder_;
  int max_;
  int inFlight_ = 0;  // on the strand
  std::atomic<uint64_t> dropped_{0};
  std::string local_;
};

class udpForwarder final : public Forwarder {
 public:
  explicit udpForwarder(std::shared_ptr<netconn::ContextDialer> d) : d_(std::move(d)) {}

  asio::awaitable<base::Result<Bytes>> Forward(base::Context ctx, std::string server,
                                               std::span<const uint8_t> query) override {
    using namespace asio::experimental::awaitable_operators;
    auto dialed = co_await d_->DialContext(ctx, "udp", server);
    if (!dialed.ok()) co_return base::Errorf("拨内网 DNS %s: %w", server, dialed.error());
    std::shared_ptr<netconn::Conn> conn = std::move(*dialed);
    auto ex = co_await asio::this_coro::executor;
    // The end of the context closes the connection, so a pending read ends at once.
    uint64_t hook = ctx.OnDone([ex, conn] { asio::post(ex, [conn] { (void)conn->Close(); }); });
    struct cleanup {
      base::Context ctx;
      uint64_t hook;
      std::shared_ptr<netconn::Conn> conn;
      ~cleanup() {
        ctx.RemoveOnDone(hook);
        (void)conn->Close();
      }
    } done{ctx, hook, conn};

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    asio::steady_timer timer(ex, deadline);

    auto w = co_await (conn->Write(query) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (w.index() == 1) co_return base::Errorf("发查询: %w", base::New("i/o timeout"));
    if (!std::get<0>(w).ok()) co_return base::Errorf("发查询: %w", std::get<0>(w).error());

    Bytes buf(1500);
    auto r = co_await (conn->Read(buf) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) co_return base::Errorf("读应答: %w", base::New("i/o timeout"));
    auto& got = std::get<0>(r);
    if (!got.ok()) co_return base::Errorf("读应答: %w", got.error());
    buf.resize(*got);
    co_return buf;
  }

 private:
  std::shared_ptr<netconn::ContextDialer> d_;
};

}  // namespace

base::Result<std::shared_ptr<UDPListener>> ListenUDP(asio::any_io_executor ex, const std::string& address,
                                                      std::shared_ptr<Responder> responder, int maxInFlight) {
  auto hp = base::SplitHostPort(address);
  if (!hp.ok()) return base::Errorf("监听 DNS %s: %w", address, hp.error());
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hp->first.empty() ? "0.0.0.0" : hp->first, ec);
  if (ec) return base::Errorf("监听 DNS %s: %w", address, base::New("invalid IP address " + hp->first));
  char* end = nullptr;
  unsigned long port = std::strtoul(hp->second.c_str(), &end, 10);
  if (hp->second.empty() || *end || port > 65535)
    return base::Errorf("监听 DNS %s: %w", address, base::Errorf("invalid port %q", hp->second));
  auto strand = asio::make_strand(ex);
  udp::socket sock(strand);
  udp::endpoint ep(ip, static_cast<uint16_t>(port));
  sock.open(ep.protocol(), ec);
  if (!ec) sock.bind(ep, ec);
  if (ec) return base::Errorf("监听 DNS %s: %w", address, base::New(ec.message()));
  auto l = std::make_shared<listener>(strand, std::move(sock), std::move(responder), maxInFlight);
  asio::co_spawn(strand, l->serveUDP(), asio::detached);
  return std::shared_ptr<UDPListener>(l);
}

std::shared_ptr<Forwarder> NewUDPForwarder(std::shared_ptr<netconn::ContextDialer> d) {
  return std::make_shared<udpForwarder>(std::move(d));
}

}  // namespace qv::dns
