#include "fleet/syncstore/syncstore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"

namespace qv::syncstore {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool validChars(const std::string& s, size_t lo, size_t hi) {
  return s.size() >= lo && s.size() <= hi && std::all_of(s.begin(), s.end(), isHex);
}

bool validID(const std::string& s) {
  return validChars(s, 32, 32);
}
bool validPrefix(const std::string& s) {
  return validChars(s, 8, 32);
}

Response refuse(int status, const char* msg) {
  return Response{status, "text/plain; charset=utf-8", std::string(msg) + "\n"};
}

bool writeAtomic(const std::string& dir, const std::string& id, const std::string& data) {
  // Missing parents too, each 0700.
  std::string path;
  for (const auto& part : base::Split(dir, "/")) {
    path += part.empty() && path.empty() ? "/" : part + "/";
    if (part.empty()) continue;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // No flush before the rename: a blob is cheap to write again, and the rename alone keeps
  // readers from a mix of old and new.
  return !base::WriteFileAtomic(dir + "/" + id, data, base::AtomicWriteOptions{.Mode = 0600, .Sync = false});
}

struct found {
  std::string id;
  struct timespec mod;
};

}  // namespace

Response Handler::Serve(const Request& r) const {
  auto [rawPath, query, hasQuery] = base::Cut(r.Target, "?");
  (void)hasQuery;
  auto path = base::PathUnescape(rawPath);
  if (!path.ok()) return refuse(404, "404 page not found");
  if (base::HasPrefix(*path, "/v1/blob/")) return blob(r, path->substr(9));
  if (*path == "/v1/list") return list(r);
  return refuse(404, "404 page not found");
}

Response Handler::blob(const Request& r, const std::string& id) const {
  if (!validID(id)) return refuse(400, "bad id");
  const std::string file = dir_ + "/" + id;
  if (r.Method == "GET") {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? refuse(404, "not found") : refuse(500, "read failed");
    std::string data;
    char buf[65536];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return refuse(500, "read failed");
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return Response{200, "application/octet-stream", std::move(data)};
  }
  if (r.Method == "PUT") {
    if (r.BodyReadFailed) return refuse(400, "read failed");
    if (r.BodyTooLarge || r.Body.size() > kMaxBlob) return refuse(413, "too large");
    if (r.Body.empty()) return refuse(400, "empty");
    if (!writeAtomic(dir_, id, r.Body)) return refuse(500, "write failed");
    return Response{204, "", ""};
  }
  if (r.Method == "DELETE") {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return refuse(500, "delete failed");
    return Response{204, "", ""};
  }
  return refuse(405, "method not allowed");
}

Response Handler::list(const Request& r) const {
  if (r.Method != "GET") return refuse(405, "method not allowed");
  auto [rawPath, query, hasQuery] = base::Cut(r.Target, "?");
  (void)rawPath;
  (void)hasQuery;
  base::URL u;
  u.RawQuery = std::string(query);
  const std::string prefix = u.Query().Get("prefix");
  if (!validPrefix(prefix)) return refuse(400, "bad prefix");
  std::vector<found> all;
  DIR* d = ::opendir(dir_.c_str());
  if (!d) {
    if (errno != ENOENT) return refuse(500, "list failed");
  } else {
    int dfd = ::dirfd(d);
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (!validID(name) || !base::HasPrefix(name, prefix)) continue;
      struct stat st;
      if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      all.push_back({std::move(name), st.st_mtim});
    }
    ::closedir(d);
  }
  std::sort(all.begin(), all.end(), [](const found& a, const found& b) {
    if (a.mod.tv_sec != b.mod.tv_sec) return a.mod.tv_sec > b.mod.tv_sec;
    if (a.mod.tv_nsec != b.mod.tv_nsec) return a.mod.tv_nsec > b.mod.tv_nsec;
    return a.id < b.id;
  });
  if (all.size() > kMaxListed) all.resize(kMaxListed);
  base::Json ids = base::Json::array();
  for (auto& f : all) ids.push_back(std::move(f.id));
  base::Json body = base::Json::object();
  body["ids"] = std::move(ids);
  return Response{200, "application/json", base::DumpHTMLSafe(body) + "\n"};
}

// ---- serving ----

struct Server::State {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  Handler handler;
  ServerOptions opts;
  std::string addr;
  std::thread thread;
  std::mutex mu;  // guards done and failure
  bool done = false;
  base::Error failure;
  std::condition_variable cv;
  explicit State(const ServerOptions& o) : handler(o.Dir), opts(o) {}

  void finish(base::Error e) {
    std::lock_guard<std::mutex> l(mu);
    if (!done) failure = e;
    done = true;
    cv.notify_all();
  }
};

namespace {

asio::awaitable<void> serveConn(Server::State* s, asio::ip::tcp::socket sock) {
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  while (true) {
    http::request_parser<http::string_body> p;
    p.body_limit(kMaxBlob + 1);
    stream.expires_after(s->opts.HeaderTimeout);
    auto [ec, hn] = co_await http::async_read_header(stream, buf, p, kTuple);
    (void)hn;
    const auto deadline = std::chrono::steady_clock::now() + s->opts.RequestTimeout;
    Request req;
    bool closeAfter = false;
    if (ec == http::error::body_limit) {
      req.BodyTooLarge = true;
      closeAfter = true;
    } else if (ec) {
      co_return;
    }
    const auto& h = p.get();
    req.Method = std::string(h.method_string());
    req.Target = std::string(h.target());
    if (!req.BodyTooLarge && !p.is_done()) {
      if (beast::iequals(h[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, h.version()};
        stream.expires_at(deadline);
        auto [wec, wn] = co_await http::async_write(stream, cont, kTuple);
        (void)wn;
        if (wec) co_return;
      }
      stream.expires_at(deadline);
      auto [bec, bn] = co_await http::async_read(stream, buf, p, kTuple);
      (void)bn;
      if (bec == http::error::body_limit) {
        req.BodyTooLarge = true;
        closeAfter = true;
      } else if (bec) {
        req.BodyReadFailed = true;
        closeAfter = true;
      }
    }
    if (!req.BodyTooLarge && !req.BodyReadFailed) req.Body = std::move(p.get().body());
    const bool keep = !closeAfter && p.get().keep_alive();
    const unsigned version = p.get().version();
    Response r = s->handler.Serve(req);
    http::response<http::string_body> out{static_cast<http::status>(r.Status), version};
    if (!r.ContentType.empty()) out.set(http::field::content_type, r.ContentType);
    if (r.ContentType.rfind("text/plain", 0) == 0) out.set("X-Content-Type-Options", "nosniff");
    out.body() = std::move(r.Body);
    out.keep_alive(keep);
    out.prepare_payload();
    stream.expires_at(deadline);
    boost::system::error_code wec;
    if (req.Method == "HEAD") {  // the header alone: a HEAD answer carries no body
      http::response_serializer<http::string_body> sr{out};
      auto [hec, hn] = co_await http::async_write_header(stream, sr, kTuple);
      (void)hn;
      wec = hec;
    } else {
      auto [bec, wn] = co_await http::async_write(stream, out, kTuple);
      (void)wn;
      wec = bec;
    }
    if (wec || !keep) {
      beast::error_code ignored;
      stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

asio::awaitable<void> acceptLoop(Server::State* s) {
  while (true) {
    auto [ec, sock] = co_await s->acceptor.async_accept(kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted) {
        asio::steady_timer t(s->io, std::chrono::milliseconds(100));
        co_await t.async_wait(kTuple);
        continue;
      }
      s->finish(base::New("accept: " + ec.message()));
      co_return;
    }
    asio::co_spawn(s->io, serveConn(s, std::move(sock)), asio::detached);
  }
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start(const ServerOptions& o) {
  auto s = std::make_unique<State>(o);
  auto [host, port, ok] = base::Cut(o.Addr, ":");
  if (!ok) return base::New("listen tcp " + o.Addr + ": missing port in address");
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  if (ec) return base::New("listen tcp " + o.Addr + ": " + ec.message());
  asio::ip::tcp::endpoint ep(ip, static_cast<uint16_t>(std::atoi(std::string(port).c_str())));
  s->acceptor.open(ep.protocol(), ec);
  if (!ec) s->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s->acceptor.bind(ep, ec);
  if (!ec) s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::New("listen tcp " + o.Addr + ": " + ec.message());
  auto local = s->acceptor.local_endpoint();
  s->addr = local.address().to_string() + ":" + std::to_string(local.port());
  asio::co_spawn(s->io, acceptLoop(s.get()), asio::detached);
  s->thread = std::thread([st = s.get()] {
    st->io.run();
    st->finish({});
  });
  return std::unique_ptr<Server>(new Server(std::move(s)));
}

Server::Server(std::unique_ptr<State> s) : s_(std::move(s)) {}

Server::~Server() {
  Close();
}

const std::string& Server::Addr() const {
  return s_->addr;
}

base::Error Server::Wait(const base::Context& ctx) {
  uint64_t id = ctx.OnDone([s = s_.get()] { s->finish({}); });
  std::unique_lock<std::mutex> l(s_->mu);
  s_->cv.wait(l, [&] { return s_->done; });
  base::Error e = s_->failure;
  l.unlock();
  ctx.RemoveOnDone(id);
  return e;
}

void Server::Close() {
  if (!s_) return;
  asio::post(s_->io, [s = s_.get()] {
    boost::system::error_code ec;
    s->acceptor.close(ec);
    s->io.stop();
  });
  if (s_->thread.joinable()) s_->thread.join();
  s_->finish({});
  s_.reset();
}

}  // namespace qv::syncstore
