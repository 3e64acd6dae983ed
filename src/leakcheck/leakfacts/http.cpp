// A one-shot HTTP/1.1 GET over a dialed socket, blocking, ended by the context: when the
// context ends the socket is shut down, which wakes any read or write in progress.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "base/syserr.h"
#include "base/url.h"
#include "leakcheck/leakfacts/leakfacts.h"

namespace qv::leakfacts {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// A template so that the plain socket and the TLS stream share one exchange. A failure up to the
// end of the headers is an error; after that an answer is returned, perhaps with a shortened body.
template <class Stream>
base::Result<HTTPAnswer> exchange(Stream& stream, const std::string& host, const std::string& target,
                                  size_t limit) {
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host);
  // Asking the server to close lets a body without a stated length end with the connection.
  req.set(http::field::connection, "close");
  beast::error_code ec;
  http::write(stream, req, ec);
  if (ec) return base::New("write: " + ec.message());
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  // The parser's own limit would turn a long body into an error. It is switched off because the
  // loop below stops reading at the limit.
  p.body_limit(boost::none);
  http::read_header(stream, buf, p, ec);
  if (ec) return base::New("read: " + ec.message());
  HTTPAnswer a;
  a.Status = static_cast<int>(p.get().result_int());
  a.Reason = std::string(p.get().reason());
  // Read the body until the limit: a read error keeps what was read.
  while (!p.is_done() && p.get().body().size() < limit) {
    http::read_some(stream, buf, p, ec);
    if (ec) break;
  }
  // One read can carry the body past the limit, so the excess is cut here.
  a.Body = p.get().body().substr(0, limit);
  return a;
}

}  // namespace

// Dials, sends one request and returns at most limit bytes of body. The HTTP status is not judged
// here: a 429 is a successful result, and the caller must look at Status.
base::Result<HTTPAnswer> HTTPGet(const base::Context& ctx, const DialFunc& dial, const std::string& raw,
                                 size_t limit) {
  auto u = base::ParseURL(raw);
  if (!u.ok() || (u->Scheme != "http" && u->Scheme != "https") || u->Hostname().empty())
    return base::NewCoded("bad_url", "this URL could not be used: " + raw);
  bool tls = u->Scheme == "https";
  std::string port = u->Port().empty() ? (tls ? "443" : "80") : u->Port();
  std::string hostname = u->Hostname();
  // An IPv6 literal needs brackets to keep its colons apart from the port: ::1 with scheme http
  // becomes [::1]:80.
  std::string addr = (hostname.find(':') != std::string::npos ? "[" + hostname + "]" : hostname) + ":" + port;
  std::string target = u->EscapedPath().empty() ? "/" : u->EscapedPath();
  if (!u->RawQuery.empty()) target += "?" + u->RawQuery;
  if (ctx.Done()) return ctx.Err();
  auto fd = dial(ctx, "tcp", addr);
  if (!fd.ok()) return fd.error();
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  beast::error_code ec;
  sock.assign(asio::ip::tcp::v6(), *fd, ec);  // the protocol is not consulted for a connected socket
  // The socket object owns the descriptor only once assign succeeds, so on failure it has to be
  // closed by hand.
  if (ec) {
    ::close(*fd);
    return base::New("socket: " + ec.message());
  }
  int raw_fd = *fd;
  // The hook shuts the connection down but does not close it, so the descriptor number stays
  // reserved until sock is destroyed.
  uint64_t id = ctx.OnDone([raw_fd] { ::shutdown(raw_fd, SHUT_RDWR); });
  // The guard is declared after sock and therefore destroyed first. The hook must be gone before
  // the descriptor closes, or a late call could shut down an unrelated connection that reused the
  // number.
  struct unhook {
    const base::Context& c;
    uint64_t id;
    ~unhook() {
      if (id) c.RemoveOnDone(id);
    }
  } guard{ctx, id};
  std::string hostHeader = u->Host;
  base::Result<HTTPAnswer> out = base::New("no answer");
  if (!tls) {
    out = exchange(sock, hostHeader, target, limit);
  } else {
    asio::ssl::context sc(asio::ssl::context::tls_client);
    sc.set_default_verify_paths();
    if (const char* f = std::getenv("SSL_CERT_FILE")) sc.load_verify_file(f, ec);
    sc.set_verify_mode(asio::ssl::verify_peer);
    // The stream only refers to sock, which keeps ownership and must outlive it.
    beast::ssl_stream<asio::ip::tcp::socket&> s(sock, sc);
    // Both the server name and the certificate name check use the bare hostname, and both must be
    // set before the handshake.
    SSL_set_tlsext_host_name(s.native_handle(), hostname.c_str());
    s.set_verify_callback(asio::ssl::host_name_verification(hostname));
    s.handshake(asio::ssl::stream_base::client, ec);
    if (ec) {
      out = base::New("tls: " + ec.message());
    } else {
      out = exchange(s, hostHeader, target, limit);
    }
  }
  // Once the context has ended, the I/O error is usually just the effect of the shutdown. The
  // context's error is returned as the cause, with the I/O message kept as detail.
  if (!out.ok() && ctx.Done()) return base::Wrap(ctx.Err(), out.error().Message());
  return out;
}

// Tries the resolved addresses in order and returns the first connected descriptor, which the
// caller then owns. If none connects, the error from the last attempt is returned.
DialFunc LiveReachDial() {
  return [](const base::Context& ctx, const std::string& network,
            const std::string& address) -> base::Result<int> {
    // The last colon separates the port, so [::1]:80 splits into host ::1, once the brackets are
    // stripped, and port 80.
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return base::New("dial: missing port in " + address);
    std::string host(base::Trim(address.substr(0, colon), "[]"));
    std::string port = address.substr(colon + 1);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Any other network name, such as the "tcp" that HTTPGet passes, leaves the family open to
    // IPv4 and IPv6.
    if (network == "tcp4") hints.ai_family = AF_INET;
    if (network == "tcp6") hints.ai_family = AF_INET6;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) return base::New("dial " + address + ": lookup " + host + ": " + gai_strerror(rc));
    base::Error last = base::New("dial " + address + ": no address");
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      // The socket starts non-blocking so that a slow connect can be waited for in short steps
      // while the context is watched.
      int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
      if (fd < 0) {
        last = base::ErrnoError(errno, "dial " + address);
        continue;
      }
      int c = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
      if (c != 0 && errno == EINPROGRESS) {
        for (;;) {
          if (ctx.Done()) break;
          pollfd p{fd, POLLOUT, 0};
          // Waits 100 ms at a time, so an ended context is noticed within about that long.
          int pr = ::poll(&p, 1, 100);
          if (pr > 0) break;
        }
        // A writable socket only means that the connect has finished; SO_ERROR tells whether it
        // succeeded.
        int soerr = 0;
        socklen_t len = sizeof soerr;
        if (ctx.Done()) {
          // This value only marks the attempt as failed, because the context's own error is what
          // gets reported below.
          soerr = ETIMEDOUT;
        } else {
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        }
        c = soerr == 0 ? 0 : -1;
        // The result is put back into errno, where the error built below expects it.
        errno = soerr;
      }
      if (c == 0) {
        int fl = fcntl(fd, F_GETFL);
        // Blocking mode is restored because the caller reads and writes with blocking calls.
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        freeaddrinfo(res);
        return fd;
      }
      // The error is built before close, which may overwrite errno.
      last =
          ctx.Done() ? base::Wrap(ctx.Err(), "dial " + address) : base::ErrnoError(errno, "dial " + address);
      ::close(fd);
      // No further address is tried once the context has ended.
      if (ctx.Done()) break;
    }
    freeaddrinfo(res);
    return last;
  };
}

}  // namespace qv::leakfacts
