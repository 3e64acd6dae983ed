// The HTTP side of the control server: one I/O thread runs the connections, a small pool
// runs the handlers (a handler may wait on the control lock), and two sampler threads feed
// the rate meter and the delivery monitor. Close ends all of them.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "core/control/control_internal.h"
#include "model/secdir/secdir.h"
#include "platform/paths/paths.h"
#include "platform/proc/caller.h"
#include "platform/proc/proc.h"

namespace qv::control {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using local = asio::local::stream_protocol;
using namespace std::chrono_literals;

namespace {

constexpr auto kHeaderTimeout = 5s;
// From the end of the headers to the end of the body; a local caller sends the largest
// body in far less.
constexpr auto kBodyTimeout = 10s;
constexpr auto kIdleTimeout = 60s;
constexpr size_t kHeaderLimit = 64 * 1024;
// No route takes a body near this; it only keeps a caller from filling the Core's memory.
constexpr size_t kBodyLimit = 8u << 20;
// Connection slots. No user but root may take them all: each other user gets a share, the
// users other than root and the owner together at most half, so root and the owner always
// find slots free while others hold every one they may.
constexpr size_t kMaxConnections = 256;
constexpr size_t kUserConnections = 32;
constexpr size_t kOwnerConnections = 64;
constexpr size_t kOthersConnections = 128;

const char* const kBusyText =
    "the qv core is busy: every connection it allows your user is taken (by your other qv commands and "
    "windows, or by other users'); close those you do not need, or try again in a minute";

std::string DefaultSocketPath() {
  return platform::MapWindowsPath("C:\\ProgramData\\qv\\qv.sock");
}

}  // namespace

struct Server::State {
  std::string path;
  std::unique_ptr<internal::Routes> routes;
  base::Context ctx;
  base::CancelFunc cancel;
  asio::thread_pool handlers{4};
  std::optional<asio::io_context> io{std::in_place};
  std::optional<local::acceptor> acceptor;
  std::set<std::shared_ptr<local::socket>> open;  // touched only on the I/O thread
  std::map<uid_t, size_t> perUser;                // open connections by user (I/O thread)
  size_t others = 0;                              // those of users neither root nor the owner
  std::thread ioThread;
  std::vector<std::thread> samplers;
  std::mutex closeMu;  // guards closed
  bool closed = false;

  static asio::awaitable<internal::Response> Handle(internal::Routes* routes, internal::Request r) {
    co_return routes->Handle(r);
  }

  // Ends the connection's wait when the timer fires first.
  static void ArmTimer(asio::steady_timer& t, base::Duration d, std::shared_ptr<local::socket> sock) {
    t.expires_after(d);
    t.async_wait([sock](const boost::system::error_code& ec) {
      if (!ec) {
        boost::system::error_code ignored;
        sock->cancel(ignored);
      }
    });
  }

  enum class Slot { kRoot, kOwner, kOther };

  Slot SlotOf(const platform::ConnectedCaller& peer) const {
    if (!peer.Known()) return Slot::kOther;
    if (peer.Token().IsRoot()) return Slot::kRoot;
    uint32_t owner = routes->Opts().OwnerUID;
    if (owner != 0 && owner != 65533 && owner != 65534 && peer.UID() == owner) return Slot::kOwner;
    return Slot::kOther;
  }

  static uid_t UserKey(const platform::ConnectedCaller& peer) {
    return peer.Known() ? peer.UID() : static_cast<uid_t>(-1);
  }

  // Whether a new connection of this caller may take a slot.
  bool Admit(const platform::ConnectedCaller& peer, Slot slot) const {
    if (open.size() >= kMaxConnections) return false;
    if (slot == Slot::kRoot) return true;
    auto it = perUser.find(UserKey(peer));
    size_t mine = it == perUser.end() ? 0 : it->second;
    if (slot == Slot::kOwner) return mine < kOwnerConnections;
    return mine < kUserConnections && others < kOthersConnections;
  }

  // Answers a connection that finds no slot, without waiting for its request: the answer is
  // in its receive queue before the close, so a client that reads after a failed write
  // still learns why.
  static void Refuse(local::socket& sock) {
    std::string body = internal::Answer(503, "error", kBusyText, "").Body;
    std::string out =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    int fd = sock.native_handle();
    [[maybe_unused]] ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    char drain[4096];
    while (::recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
    boost::system::error_code ignored;
    sock.shutdown(local::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  asio::awaitable<void> Session(std::shared_ptr<local::socket> sock,
                                std::shared_ptr<const platform::ConnectedCaller> peer, Slot slot) {
    open.insert(sock);
    ++perUser[UserKey(*peer)];
    if (slot == Slot::kOther) ++others;
    beast::flat_buffer buf;
    asio::steady_timer timer(sock->get_executor());
    bool first = true;
    for (;;) {
      boost::system::error_code ec;
      if (!first && buf.size() == 0) {
        // An idle keep-alive connection waits at most a minute for its next request.
        ArmTimer(timer, kIdleTimeout, sock);
        co_await sock->async_wait(local::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        timer.cancel();
        if (ec) break;
      }
      first = false;
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      ArmTimer(timer, kHeaderTimeout, sock);
      co_await http::async_read_header(*sock, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      timer.cancel();
      internal::Response resp;
      bool answerAndClose = false;
      if (ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
        break;
      if (ec == http::error::body_limit) {
        // A declared length over the limit is refused as soon as the headers show it.
        resp = {413, "text/plain; charset=utf-8", "413 Request Entity Too Large", {}};
        answerAndClose = true;
      } else if (ec) {
        resp = {400, "text/plain; charset=utf-8", "400 Bad Request", {}};
        answerAndClose = true;
      } else if (!parser.is_done()) {
        ArmTimer(timer, kBodyTimeout, sock);
        co_await http::async_read(*sock, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
        timer.cancel();
        if (ec == http::error::body_limit) {
          resp = {413, "text/plain; charset=utf-8", "413 Request Entity Too Large", {}};
          answerAndClose = true;
        } else if (ec) {
          break;
        }
      }
      bool keep = false;
      unsigned version = 11;
      if (!answerAndClose) {
        auto& msg = parser.get();
        keep = msg.keep_alive();
        version = msg.version();
        internal::Request r;
        r.Method = std::string(msg.method_string());
        std::string target(msg.target());
        auto q = target.find('?');
        r.Path = target.substr(0, q);
        if (q != std::string::npos) r.Query = target.substr(q + 1);
        r.Body = std::move(msg.body());
        r.Peer = peer;
        resp = co_await asio::co_spawn(handlers, Handle(routes.get(), std::move(r)), asio::use_awaitable);
      }
      http::response<http::string_body> out{static_cast<http::status>(resp.Status), version};
      if (!resp.ContentType.empty()) out.set(http::field::content_type, resp.ContentType);
      out.body() = std::move(resp.Body);
      out.keep_alive(keep && !answerAndClose);
      out.prepare_payload();
      co_await http::async_write(*sock, out, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec && resp.AfterWrite) resp.AfterWrite();
      if (ec || !out.keep_alive()) break;
    }
    boost::system::error_code ignored;
    sock->shutdown(local::socket::shutdown_both, ignored);
    sock->close(ignored);
    open.erase(sock);
    if (auto it = perUser.find(UserKey(*peer)); it != perUser.end() && --it->second == 0) perUser.erase(it);
    if (slot == Slot::kOther) --others;
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto sock = std::make_shared<local::socket>(*io);
      boost::system::error_code ec;
      co_await acceptor->async_accept(*sock, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (ec) {
        // Out of descriptors: the pending connection stays queued; wait instead of spinning.
        if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space) {
          asio::steady_timer pause(*io, 100ms);
          co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        continue;
      }
      auto peer = std::make_shared<const platform::ConnectedCaller>(
          platform::ConnectedCaller::Capture(sock->native_handle()));
      Slot slot = SlotOf(*peer);
      if (!Admit(*peer, slot)) {
        Refuse(*sock);
        continue;
      }
      asio::co_spawn(*io, Session(std::move(sock), std::move(peer), slot), asio::detached);
    }
  }

  void CloseAll() {
    boost::system::error_code ignored;
    if (acceptor) acceptor->close(ignored);
    for (auto& s : open) s->close(ignored);
  }
};

base::Result<std::unique_ptr<Server>> Server::Serve(const base::Context& ctx, Options opts) {
  const int pid = static_cast<int>(::getpid());
  auto st = std::make_shared<State>();
  st->path = opts.SocketPath.empty() ? DefaultSocketPath() : opts.SocketPath;
  auto [sctx, cancel] = base::WithCancel(ctx);
  st->ctx = sctx;
  st->cancel = cancel;
  base::Duration throughputEvery = opts.ThroughputEvery, deliveryEvery = opts.DeliveryEvery;
  auto onReady = opts.OnControlReady;
  auto deliveryTick = opts.DeliveryTick;
  st->routes = std::make_unique<internal::Routes>(std::move(opts), pid);
  internal::Routes* routes = st->routes.get();
  std::unique_ptr<Server> server(new Server(st));  // from here Close stops whatever started

  // The first samples are taken before Serve returns, so the first window starts now.
  routes->SampleThroughput();
  routes->SampleDelivery(false);
  st->samplers.emplace_back([routes, c = st->ctx, throughputEvery] {
    while (c.WaitFor(throughputEvery)) routes->SampleThroughput();
  });
  st->samplers.emplace_back([routes, c = st->ctx, deliveryEvery, deliveryTick] {
    while (deliveryTick ? deliveryTick(c) : c.WaitFor(deliveryEvery)) routes->SampleDelivery(true);
  });

  std::string dir = std::filesystem::path(st->path).parent_path().string();
  if (auto err = secdir::Ensure(dir, 0, 0755)) {
    server->Close();
    return base::Errorf("preparing the control socket directory: %w", err);
  }
  ::unlink(st->path.c_str());  // a socket left by an earlier Core is replaced, never dialled
  boost::system::error_code ec;
  st->acceptor.emplace(*st->io);
  st->acceptor->open(local(), ec);
  if (!ec) st->acceptor->bind(local::endpoint(st->path), ec);
  if (!ec) st->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    server->Close();
    return base::Errorf("listen unix %s: %s", st->path, ec.message());
  }
  ::chmod(st->path.c_str(), 0666);
  if (auto err = secdir::AllowLocalUsersToConnect(st->path)) base::Logf("control socket: %v", err);

  if (onReady) onReady(routes->MakeHooks());

  asio::co_spawn(*st->io, st->Accept(), asio::detached);
  State* raw = st.get();
  st->ioThread = std::thread([raw] { raw->io->run(); });
  return server;
}

const std::string& Server::SocketPath() const {
  return s_->path;
}

void Server::Close() {
  {
    std::lock_guard lk(s_->closeMu);
    if (s_->closed) return;
    s_->closed = true;
  }
  s_->cancel({});
  State* raw = s_.get();
  asio::post(*s_->io, [raw] { raw->CloseAll(); });
  for (auto& t : s_->samplers) t.join();
  // Running handlers finish (their answers then find their sockets closed); the I/O thread
  // runs out of work once every session has seen its socket close.
  s_->handlers.join();
  if (s_->ioThread.joinable()) {
    s_->ioThread.join();
  } else {
    s_->io->run();  // never served: lets the posted close run before the context goes
  }
  s_->acceptor.reset();
  s_->open.clear();
  s_->io.reset();
}

Server::~Server() {
  Close();
}

}  // namespace qv::control
