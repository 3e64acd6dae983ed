/*
 * Accepts clients on a fixed address and pipes their bytes to a target address that can change
 * while it runs. Start binds the listener and hands it to one thread running the io_context; there
 * acceptLoop spawns a relay per client, and a relay that connects upstream runs two copy
 * coroutines, one per direction. Callers steer it through the atomic target, the closing flag and
 * the work that Close posts to that thread. The free functions ahead of the class find a private
 * loopback port that differs from the fixed one and warn when the fixed address is not loopback.
 */
#include "core/supervisor/auxproxy_internal.h"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/netaddr.h"
#include "base/strings.h"

namespace qv::supervisor {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

bool privateAuxiliaryAddrAllowed(const std::string& fixed, const std::string& candidate) {
  auto f = base::SplitHostPort(base::TrimSpace(fixed));
  auto c = base::SplitHostPort(base::TrimSpace(candidate));
  if (!f.ok() || !c.ok()) return true;
  if (f->second == "0") return true;
  return f->second != c->second;
}

base::Result<std::string> privateAuxiliaryAddrWithListen(
    const std::string& fixed, bool carriesTCP, const std::function<base::Result<std::string>()>& listen) {
  if (base::TrimSpace(fixed).empty() || !carriesTCP) return std::string();
  // A failed listen and a colliding port each use up one of the 16 tries. The listen error itself
  // is dropped, so callers see only the general message below.
  for (int i = 0; i < 16; ++i) {
    auto a = listen();
    if (!a.ok()) continue;
    if (privateAuxiliaryAddrAllowed(fixed, *a)) return *a;
  }
  return base::New("private auxiliary endpoint unavailable");
}

base::Result<std::string> privateAuxiliaryAddr(const std::string& fixed, bool carriesTCP) {
  return privateAuxiliaryAddrWithListen(fixed, carriesTCP, []() -> base::Result<std::string> {
    asio::io_context ioc;
    boost::system::error_code ec;
    tcp::acceptor a(ioc);
    a.open(tcp::v4(), ec);
    // Port 0 makes the system pick a free one. The acceptor closes when the lambda returns,
    // leaving the port for the real listener to bind.
    if (!ec) a.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
    if (!ec) a.listen(1, ec);
    if (ec) return base::New(ec.message());
    auto ep = a.local_endpoint(ec);
    if (ec) return base::New(ec.message());
    return "127.0.0.1:" + std::to_string(ep.port());
  });
}

void warnIfAuxiliaryProxyIsOpen(const std::string& fixed) {
  auto hp = base::SplitHostPort(base::TrimSpace(fixed));
  if (!hp.ok()) return;
  std::string host = hp->first;
  if (host == "localhost") return;
  // A host that does not parse as an address goes on to the warning too; only localhost and
  // loopback addresses stay quiet.
  auto ip = base::IPAddr::Parse(host);
  if (ip && ip->IsLoopback()) return;
  base::Logf(
      "⚠ http_proxy listens on %s, which is not a loopback address: every host that can reach it may use it "
      "as an "
      "unauthenticated proxy into your tunnel",
      fixed);
}

struct auxiliaryProxy::Impl {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  // Replaced whole and read as one snapshot, so a relay sees either the old address or the new
  // one, never a mix.
  std::atomic<std::shared_ptr<const std::string>> target;
  std::atomic<bool> closing{false};
  std::once_flag closeOnce;
  std::mutex connMu;  // guards conns
  // Holds client and upstream sockets alike, so that Close can end a relay waiting on either.
  std::set<std::shared_ptr<tcp::socket>> conns;
  std::thread thread;

  void track(const std::shared_ptr<tcp::socket>& s) {
    std::lock_guard<std::mutex> l(connMu);
    conns.insert(s);
  }
  void forget(const std::shared_ptr<tcp::socket>& s) {
    std::lock_guard<std::mutex> l(connMu);
    conns.erase(s);
    boost::system::error_code ec;
    s->close(ec);
  }

  // Moves one direction until a read or write fails or the stream ends, then closes both sockets
  // so that the opposite direction's pending operation ends as well. The next read waits for the
  // write, so a slow receiver slows the sender.
  static asio::awaitable<void> copy(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                                    std::shared_ptr<int> left, std::shared_ptr<asio::steady_timer> done) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (n > 0) {
        auto [wec, w] =
            co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
        (void)w;
        if (wec) break;
      }
      if (ec) break;
    }
    boost::system::error_code ig;
    from->close(ig);
    to->close(ig);
    // The count starts at 2 and needs no lock, because both directions run on the one io_context
    // thread. The last to finish wakes relay.
    if (--*left == 0) done->cancel();
  }

  asio::awaitable<void> relay(std::shared_ptr<tcp::socket> client) {
    auto t = target.load();
    // A client accepted just as Close ran was not yet in conns when the sockets were closed, so
    // the flag is checked here.
    if (!t || t->empty() || closing.load()) {
      forget(client);
      co_return;
    }
    auto hp = base::SplitHostPort(*t);
    auto upstream = std::make_shared<tcp::socket>(ioc);
    // Tracked before the connect, so Close can cut off an attempt that is still pending.
    track(upstream);
    bool ok = hp.ok();
    if (ok) {
      boost::system::error_code ec;
      // No name lookup is done: a target whose host is not a literal address gets the client
      // closed.
      auto addr = asio::ip::make_address(hp->first, ec);
      int port = std::atoi(hp->second.c_str());
      ok = !ec && port > 0 && port < 65536;
      if (ok) {
        auto [cec] = co_await upstream->async_connect(tcp::endpoint(addr, static_cast<uint16_t>(port)),
                                                      asio::as_tuple(asio::use_awaitable));
        ok = !cec && !closing.load();
      }
    }
    if (!ok) {
      forget(upstream);
      forget(client);
      co_return;
    }
    auto left = std::make_shared<int>(2);
    // Used as a signal, not a clock: it does not expire by itself, and cancel() from the last copy
    // ends the wait. That cannot come too early, since the copies' reads complete only after this
    // coroutine has suspended.
    auto done = std::make_shared<asio::steady_timer>(ioc, asio::steady_timer::time_point::max());
    asio::co_spawn(ioc, copy(client, upstream, left, done), asio::detached);
    asio::co_spawn(ioc, copy(upstream, client, left, done), asio::detached);
    co_await done->async_wait(asio::as_tuple(asio::use_awaitable));
    forget(upstream);
    forget(client);
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto s = std::make_shared<tcp::socket>(ioc);
      auto [ec] = co_await acceptor.async_accept(*s, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // Close sets closing before it closes the acceptor, so the aborted accept ends the loop
        // here.
        if (closing.load() || !acceptor.is_open()) co_return;
        // Accept errors while open (out of descriptors, a reset in the queue) are not fatal;
        // a short pause keeps a persistent one from spinning.
        asio::steady_timer pause(ioc, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      track(s);
      asio::co_spawn(ioc, relay(s), asio::detached);
    }
  }
};

auxiliaryProxy::auxiliaryProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Has to finish before Impl goes away: the thread uses Impl, and destroying a joinable std::thread
// ends the process.
auxiliaryProxy::~auxiliaryProxy() {
  (void)Close();
}

base::Result<std::unique_ptr<auxiliaryProxy>> auxiliaryProxy::Start(const std::string& fixed,
                                                                    const std::string& target) {
  auto impl = std::make_unique<Impl>();
  auto hp = base::SplitHostPort(base::TrimSpace(fixed));
  if (!hp.ok()) return hp.error();
  boost::system::error_code ec;
  // ":8080" listens on every IPv4 interface. The name localhost is mapped by hand below because
  // make_address takes only literal addresses.
  std::string host = hp->first.empty() ? "0.0.0.0" : hp->first;
  if (host == "localhost") host = "127.0.0.1";
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return base::Errorf("listen tcp %s: %s", fixed, ec.message());
  int port = std::atoi(hp->second.c_str());
  tcp::endpoint ep(addr, static_cast<uint16_t>(port));
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Errorf("listen tcp %s: %s", fixed, ec.message());
  impl->target.store(std::make_shared<const std::string>(target));
  auto* raw = impl.get();
  // Spawned before run() starts, because run() returns at once when it has no work. The raw
  // pointer stays valid when the unique_ptr moves into the result.
  asio::co_spawn(raw->ioc, raw->acceptLoop(), asio::detached);
  raw->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<auxiliaryProxy>(new auxiliaryProxy(std::move(impl)));
}

// An empty target is allowed: new clients are then accepted and closed at once.
void auxiliaryProxy::SetTarget(const std::string& target) {
  impl_->target.store(std::make_shared<const std::string>(target));
}

std::string auxiliaryProxy::Addr() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  if (ec) return "";
  return base::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

base::Error auxiliaryProxy::Close() {
  base::Error out;
  std::call_once(impl_->closeOnce, [&] {
    impl_->closing.store(true);
    std::promise<boost::system::error_code> closed;
    auto fut = closed.get_future();
    // Closes the sockets on the thread that uses them, since a single asio socket is not made for
    // concurrent use. The captured references hold because the caller waits for the promise and
    // joins before leaving.
    asio::post(impl_->ioc, [this, &closed] {
      boost::system::error_code ec;
      impl_->acceptor.close(ec);
      std::lock_guard<std::mutex> l(impl_->connMu);
      // Entries stay in the set: each relay wakes with an error and removes its own through
      // forget, which gets the lock only after this handler returns.
      for (auto& c : impl_->conns) {
        boost::system::error_code ig;
        c->close(ig);
      }
      closed.set_value(ec);
    });
    auto ec = fut.get();
    // run() returns once the accept loop and all relays have finished, so the join waits for them.
    // Close must therefore not be called from this thread itself.
    if (impl_->thread.joinable()) impl_->thread.join();
    if (ec) out = base::New(ec.message());
  });
  return out;
}

}  // namespace qv::supervisor
