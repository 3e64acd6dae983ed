#include "tunnel/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/context.h"
#include "base/format.h"
#include "base/netaddr.h"

namespace qv::tunnel {

namespace {

using std::chrono::steady_clock;

// errno texts in the lower-case form the rest of the system's messages use.
std::string errText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = char(s[0] - 'A' + 'a');
  return s;
}

std::string sockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &sa->sin_addr, host, sizeof host);
    port = ntohs(sa->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &sa->sin6_addr, host, sizeof host);
    port = ntohs(sa->sin6_port);
  }
  return base::JoinHostPort(host, std::to_string(port));
}

// Milliseconds poll may wait before the deadline (ns since epoch, 0 = none); -1 forever.
int pollTimeout(int64_t deadlineNs) {
  if (deadlineNs == 0) return -1;
  int64_t left = deadlineNs - UnixNanos(std::chrono::system_clock::now());
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, 1 << 30));
}

class tcpConn : public Conn, public HalfCloser {
 public:
  explicit tcpConn(int fd) : fd_(fd) {
    int fl = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
    local_ = sockName(fd_, false);
    remote_ = sockName(fd_, true);
  }
  ~tcpConn() override { ::close(fd_); }

  IOResult Read(char* buf, size_t len) override {
    for (;;) {
      if (closed_) return {0, ErrClosed};
      ssize_t n = ::recv(fd_, buf, len, 0);
      if (n > 0) return {static_cast<size_t>(n), {}};
      if (n == 0) return {0, len == 0 ? base::Error{} : ErrEOF};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return {0, base::Errorf("read tcp %s->%s: %s", local_, remote_, errText(errno))};
      if (auto err = waitFor(POLLIN, readDeadline_.load())) return {0, err};
    }
  }

  IOResult Write(const char* buf, size_t len) override {
    size_t done = 0;
    while (done < len) {
      if (closed_) return {done, ErrClosed};
      ssize_t n = ::send(fd_, buf + done, len - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return {done, base::Errorf("write tcp %s->%s: %s", local_, remote_, errText(errno))};
      if (auto err = waitFor(POLLOUT, writeDeadline_.load())) return {done, err};
    }
    return {done, {}};
  }

  base::Error Close() override {
    if (closed_.exchange(true)) return ErrClosed;
    // Shutting down wakes a reader or writer blocked in poll; the descriptor itself is
    // released with the object, so it is never reused under their feet.
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }
  base::Error CloseWrite() override {
    if (::shutdown(fd_, SHUT_WR) != 0) return base::Errorf("shutdown: %s", errText(errno));
    return {};
  }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  base::Error SetDeadline(Time t) override {
    SetReadDeadline(t);
    return SetWriteDeadline(t);
  }
  base::Error SetReadDeadline(Time t) override {
    readDeadline_ = t == Time{} ? 0 : UnixNanos(t);
    return {};
  }
  base::Error SetWriteDeadline(Time t) override {
    writeDeadline_ = t == Time{} ? 0 : UnixNanos(t);
    return {};
  }

 private:
  base::Error waitFor(short ev, int64_t deadline) {
    for (;;) {
      // Re-check the deadline at least every 100 ms so a deadline set while waiting applies.
      int t = pollTimeout(deadline);
      if (t == 0) return ErrDeadline;
      pollfd p{fd_, ev, 0};
      int rc = ::poll(&p, 1, t < 0 || t > 100 ? 100 : t);
      if (rc > 0 || closed_) return {};
      if (rc < 0 && errno != EINTR) return base::Errorf("poll: %s", errText(errno));
      if (deadline == 0) deadline = (ev == POLLIN ? readDeadline_ : writeDeadline_).load();
    }
  }

  int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> readDeadline_{0};
  std::atomic<int64_t> writeDeadline_{0};
  std::string local_, remote_;
};

}  // namespace

std::shared_ptr<Conn> NewTCPConn(int fd) {
  return std::make_shared<tcpConn>(fd);
}

base::Result<std::shared_ptr<Conn>> DialTCP(const base::Context& ctx, const std::string& address,
                                            std::chrono::nanoseconds timeout) {
  auto hp = base::SplitHostPort(address);
  if (!hp.ok()) return base::Errorf("dial tcp %s: %w", address, hp.error());
  auto [host, port] = *hp;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return base::Errorf("dial tcp %s: lookup %s: %s", address, host, gai_strerror(gai));
  auto limit = steady_clock::now() + (timeout.count() > 0 ? timeout : std::chrono::hours(24 * 365));
  if (auto d = ctx.Deadline(); d && *d < limit) limit = *d;

  base::Error last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = base::Errorf("dial tcp %s: socket: %s", address, errText(errno));
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = base::Errorf("dial tcp %s: connect: %s", address, errText(errno));
      ::close(fd);
      continue;
    }
    while (rc != 0) {
      if (ctx.Done()) {
        ::close(fd);
        ::freeaddrinfo(res);
        return base::Errorf("dial tcp %s: %w", address, ctx.Err());
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - steady_clock::now()).count();
      if (left <= 0) {
        ::close(fd);
        ::freeaddrinfo(res);
        return base::Errorf("dial tcp %s: %w", address, ErrDeadline);
      }
      pollfd p{fd, POLLOUT, 0};
      int pr = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 50)));
      if (pr < 0 && errno != EINTR) break;
      if (pr > 0) {
        int soerr = 0;
        socklen_t sl = sizeof soerr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
        if (soerr != 0) {
          last = base::Errorf("dial tcp %s: connect: %s", address, errText(soerr));
          ::close(fd);
          fd = -1;
        }
        rc = 0;
      }
    }
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::freeaddrinfo(res);
    return NewTCPConn(fd);
  }
  ::freeaddrinfo(res);
  if (!last) last = base::Errorf("dial tcp %s: no address", address);
  return last;
}

}  // namespace qv::tunnel
