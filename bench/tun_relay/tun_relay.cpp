// Opens a TUN device by name and runs the engine on it, sending every TCP connection
// and UDP flow through one SOCKS5 proxy (no authentication) and answering DNS to port 53
// with the responder's fake addresses (198.18.0.0/15), until interrupted; so that a
// harness can drive the engine alone beside other tunnels on the same machine.
//   tun_relay <tun name> <socks5 host:port> [mtu]
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "outbound/dns/server.h"
#include "outbound/fakeip/fakeip.h"
#include "outbound/socks5/socks5.h"
#include "outbound/tun/engine.h"

namespace asio = boost::asio;
using namespace qv;

// TCP flows as CONNECTs, UDP flows as UDP associations, all at the one proxy.
class Socks5Dialer : public tun::Dialer {
 public:
  explicit Socks5Dialer(std::shared_ptr<socks5::Dialer> proxy) : proxy_(std::move(proxy)) {}
  asio::awaitable<base::Result<netconn::ConnPtr>> Dial(base::Context ctx, tun::Meta meta,
                                                       std::span<const uint8_t>) override {
    std::string target = base::JoinHostPort(meta.IP.Unmap().String(), std::to_string(meta.Port));
    co_return co_await proxy_->DialContext(std::move(ctx), meta.UDP ? "udp" : "tcp", std::move(target));
  }

 private:
  std::shared_ptr<socks5::Dialer> proxy_;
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
  auto [link, closeLink] =
      tun::NewWGEndpoint(std::shared_ptr<platform::wintun::Device>(std::move(*dev)), mtu);
  auto proxy = socks5::NewDialer(argv[2]);
  if (!proxy.ok()) {
    std::fprintf(stderr, "%s\n", proxy.error().Message().c_str());
    return 1;
  }
  (*proxy)->PipelineWhenProven();
  auto pool = fakeip::New("198.18.0.0/15");
  base::Runtime runtime({.Threads = 1, .Loops = base::Runtime::LoopsPerMachine()});
  (void)runtime.Start();
  auto eng = tun::Engine::New({.Runtime = &runtime,
                               .Link = link,
                               .Dialer = std::make_shared<Socks5Dialer>(*proxy),
                               .DNS = std::make_shared<dns::Server>(dns::FakePoolOf(*pool))});
  if (!eng.ok()) {
    std::fprintf(stderr, "starting the engine: %s\n", eng.error().Message().c_str());
    return 1;
  }
  std::fprintf(stderr, "tun_relay: %s -> socks5 %s (mtu %u)\n", argv[1], argv[2], mtu);
  int sig;
  sigwait(&set, &sig);
  (void)(*eng)->Stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  closeLink();
  (void)runtime.Stop(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  return 0;
}
