// Opens a TUN device by name and runs the engine on it, sending every TCP connection
// through one SOCKS5 proxy (CONNECT, no authentication), until interrupted; so that a
// harness can drive the engine alone beside other tunnels on the same machine.
//   tun_relay <tun name> <socks5 host:port> [mtu]
#include <signal.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>

#include "test_conns.h"
#include "tun/engine.h"

namespace asio = boost::asio;
using namespace qv;

class Socks5Dialer : public tun::Dialer {
 public:
  explicit Socks5Dialer(std::string proxy) : proxy_(std::move(proxy)) {}
  asio::awaitable<base::Result<netconn::ConnPtr>> Dial(base::Context ctx, tun::Meta meta) override {
    if (meta.UDP) co_return base::New("tun_relay: UDP is not relayed");
    auto hp = base::SplitHostPort(proxy_);
    if (!hp.ok()) co_return hp.error();
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket s(ex);
    boost::system::error_code ec;
    asio::ip::tcp::endpoint ep(asio::ip::make_address(hp->first, ec), static_cast<uint16_t>(std::stoi(hp->second)));
    if (ec) co_return base::New("bad proxy address");
    auto [cec] = co_await s.async_connect(ep, testing::tuple_awaitable);
    if (cec) co_return base::New("dial proxy: " + cec.message());
    std::vector<uint8_t> req{5, 1, 0};
    auto [w1, n1] = co_await asio::async_write(s, asio::buffer(req), testing::tuple_awaitable);
    uint8_t rep[2];
    auto [r1, m1] = co_await asio::async_read(s, asio::buffer(rep), testing::tuple_awaitable);
    if (w1 || r1 || rep[0] != 5 || rep[1] != 0) co_return base::New("socks5 no-auth rejected");
    auto ip = meta.IP.Unmap();
    std::vector<uint8_t> c{5, 1, 0, static_cast<uint8_t>(ip.Is4() ? 1 : 4)};
    auto b = ip.bytes();
    c.insert(c.end(), b.begin(), b.end());
    c.push_back(meta.Port >> 8);
    c.push_back(meta.Port & 0xff);
    auto [w2, n2] = co_await asio::async_write(s, asio::buffer(c), testing::tuple_awaitable);
    uint8_t head[4];
    auto [r2, m2] = co_await asio::async_read(s, asio::buffer(head), testing::tuple_awaitable);
    if (w2 || r2 || head[1] != 0) co_return base::New("socks5 connect refused");
    size_t rest = head[3] == 1 ? 6 : head[3] == 4 ? 18 : 0;
    if (head[3] == 3) {
      uint8_t l;
      auto [r3, m3] = co_await asio::async_read(s, asio::buffer(&l, 1), testing::tuple_awaitable);
      if (r3) co_return base::New("socks5 reply cut");
      rest = l + 2;
    }
    std::vector<uint8_t> skip(rest);
    auto [r4, m4] = co_await asio::async_read(s, asio::buffer(skip), testing::tuple_awaitable);
    if (r4) co_return base::New("socks5 reply cut");
    co_return netconn::ConnPtr(std::make_unique<testing::TestTCPConn>(std::move(s)));
  }

 private:
  std::string proxy_;
};

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <tun name> <socks5 host:port> [mtu]\n", argv[0]);
    return 2;
  }
  // Blocked before any thread starts, so that every thread inherits the mask and the
  // signal reaches sigwait below.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  uint32_t mtu = argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 1500;
  auto dev = platform::wintun::CreateTUN(argv[1], mtu);
  if (!dev.ok()) {
    std::fprintf(stderr, "%s\n", dev.error().Message().c_str());
    return 1;
  }
  auto [link, closeLink] = tun::NewWGEndpoint(std::shared_ptr<platform::wintun::Device>(std::move(*dev)), mtu);
  auto eng = tun::Engine::New(link, std::make_shared<Socks5Dialer>(argv[2]));
  if (!eng.ok()) {
    std::fprintf(stderr, "starting the engine: %s\n", eng.error().Message().c_str());
    return 1;
  }
  std::fprintf(stderr, "tun_relay: %s -> socks5 %s (mtu %u)\n", argv[1], argv[2], mtu);
  int sig;
  sigwait(&set, &sig);
  (*eng)->Close();
  closeLink();
  return 0;
}
