#include "base/httpserve/httpserve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "base/syserr.h"

namespace qv::httpserve {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::optional<std::string> Request::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers)
    if (base::EqualFold(k, name)) return v;
  return std::nullopt;
}

std::string SerializeHead(const Response& r) {
  std::string reason(http::obsolete_reason(static_cast<http::status>(r.Status)));
  std::string out = "HTTP/1.1 " + std::to_string(r.Status) + " " + reason + "\r\n";
  for (const auto& [k, v] : r.Headers) out += k + ": " + v + "\r\n";
  // A 1xx, 204 or 304 answer has no body, and may not say how long it is.
  if (r.Status >= 200 && r.Status != 204 && r.Status != 304)
    out += "Content-Length: " + std::to_string(r.Body.size()) + "\r\n";
  if (!r.KeepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

namespace {

// Waits for the events on fd until the deadline; false when it passed or poll failed.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n < 0 && errno != EINTR) return false;
    if (n > 0) return true;  // readiness, a hang-up or an error: the next call tells which
  }
}

// Sends head then body in as few segments as the socket allows. blocked(true) is called when
// the peer leaves no room, blocked(false) once a send moves on again.
bool SendAll(int fd, std::string_view head, std::string_view body, base::Duration timeout,
             const std::function<void(bool)>& blocked,
             const std::function<bool(Clock::time_point)>& waitRoom = nullptr) {
  auto deadline = Clock::now() + timeout;
  bool waiting = false;
  while (!head.empty() || !body.empty()) {
    iovec v[2];
    int parts = 0;
    for (std::string_view* d : {&head, &body})
      if (!d->empty()) v[parts++] = {const_cast<char*>(d->data()), d->size()};
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = static_cast<size_t>(parts);
    ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      if (waiting && blocked) blocked(false);
      waiting = false;
      size_t sent = static_cast<size_t>(n), fromHead = std::min(sent, head.size());
      head.remove_prefix(fromHead);
      body.remove_prefix(sent - fromHead);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waiting && blocked) blocked(true);
      waiting = true;
      if (!(waitRoom ? waitRoom(deadline) : WaitReady(fd, POLLOUT, deadline))) return false;
      continue;
    }
    return false;
  }
  return true;
}

// How many callers wait in the listener's queue: the kernel tells a listening TCP socket's
// queue length as its unacknowledged count. Elsewhere, one when any waits.
size_t CallersWaiting(int listenFd) {
  pollfd caller{listenFd, POLLIN, 0};
  if (::poll(&caller, 1, 0) <= 0) return 0;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(listenFd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
      len >= offsetof(tcp_info, tcpi_sacked))
    return std::max<size_t>(1, info.tcpi_unacked);
  return 1;
}

}  // namespace

bool WriteAll(int fd, std::string_view data, base::Duration timeout) {
  return SendAll(fd, data, {}, timeout, nullptr);
}

base::Result<int> ListenTCP(const std::string& addr, int backlog, int* port) {
  auto hp = base::SplitHostPort(addr);
  if (!hp.ok()) return hp.error();
  std::string host = hp->first == "localhost" ? "127.0.0.1" : hp->first;
  char* end = nullptr;
  long wanted = std::strtol(hp->second.c_str(), &end, 10);
  if (hp->second.empty() || *end != '\0' || wanted < 0 || wanted > 65535)
    return base::Errorf("listen tcp %s: invalid port", addr);
  auto ip = base::IPAddr::Parse(host);
  if (!ip) return base::Errorf("listen tcp %s: not an address", addr);
  sockaddr_storage a{};
  socklen_t alen;
  if (ip->Is4()) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(wanted));
    ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr);
    alen = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(wanted));
    auto b = ip->As16();
    std::memcpy(&v6->sin6_addr, b.data(), 16);
    alen = sizeof *v6;
  }
  int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::ErrnoError(errno, "listen tcp " + addr);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (a.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), alen);
  if (rc != 0 || ::listen(fd, backlog) != 0) {
    int e = errno;
    ::close(fd);
    return base::ErrnoError(e, "listen tcp " + addr);
  }
  if (port) {
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }
  return fd;
}

struct Entry {
  std::unique_ptr<Conn> conn;
  std::thread thread;
};

struct Conn::Shared {
  AcceptOptions opts;
  int stopFd = -1;
  std::mutex mu;  // guards everything below and every Conn's state
  std::condition_variable changed;
  std::list<Entry> conns;  // oldest first
  bool stopped = false;

  void ReapLocked() {
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->conn->done_) {
        if (it->thread.joinable()) it->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }
  static void ShutLocked(Conn& c) {
    if (c.fd_ >= 0 && !c.done_) ::shutdown(c.fd_, SHUT_RDWR);
    c.shut_ = true;
  }
  // For the callers waiting to be accepted: closes as many connections as wait, beyond those
  // closed for room and still ending, those that have waited on their peer longest first. A
  // connection accepted within the grace is spared: its request may be on its way, or not yet
  // read by its thread. Returns how long until one now spared could be closed, when none could
  // be now.
  std::optional<Clock::duration> MakeRoomLocked(size_t callers) {
    const auto now = Clock::now();
    std::vector<std::pair<Clock::time_point, Conn*>> closable;
    std::optional<Clock::duration> untilOne;
    size_t ending = 0;
    for (auto& e : conns) {
      Conn& c = *e.conn;
      if (c.done_) continue;
      if (c.shut_) {
        ++ending;
        continue;
      }
      auto since = c.WaitingSinceLocked();
      if (!since || !c.WaitsOnPeerLocked()) continue;
      if (auto left = c.accepted_ + opts.RoomGrace - now; left > Clock::duration::zero()) {
        untilOne = std::min(untilOne.value_or(left), left);
        continue;
      }
      closable.emplace_back(*since, &c);
    }
    if (ending >= callers) return std::nullopt;
    if (closable.empty()) return untilOne;
    size_t n = std::min(callers - ending, closable.size());
    std::partial_sort(closable.begin(), closable.begin() + static_cast<std::ptrdiff_t>(n), closable.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < n; ++i) ShutLocked(*closable[i].second);
    return std::nullopt;
  }
};

void Conn::Shut() {
  std::lock_guard l(shared_->mu);
  Shared::ShutLocked(*this);
}

void Conn::Lingering() {
  std::lock_guard l(shared_->mu);
  phase_ = Phase::kBody;
  lingering_ = true;
}

bool Conn::WaitPeer(short events, Clock::time_point deadline) {
  {
    std::lock_guard l(shared_->mu);
    waitingFor_ = events;
  }
  bool ready = WaitReady(fd_, events, deadline);
  std::lock_guard l(shared_->mu);
  waitingFor_ = 0;
  return ready;
}

bool Conn::WaitsOnPeerLocked() const {
  // What a lingering thread still reads is only drained, never answered.
  if (lingering_) return true;
  if (waitingFor_ == 0 || fd_ < 0) return false;
  // Woken but not yet run: what it waited for has come.
  pollfd p{fd_, waitingFor_, 0};
  return ::poll(&p, 1, 0) == 0;
}

void Conn::SetPhase(Phase p, bool restart) {
  std::lock_guard l(shared_->mu);
  phase_ = p;
  if (restart) incompleteSince_ = Clock::now();
}

std::optional<Clock::time_point> Conn::WaitingSinceLocked() const {
  switch (phase_) {
    case Phase::kHeader:
    case Phase::kBody:
      return incompleteSince_;
    case Phase::kSending:
      return sendingSince_;
    case Phase::kAnswer:
      break;
  }
  return std::nullopt;
}

bool Conn::Write(std::string_view head, std::string_view body, base::Duration timeout) {
  Phase before = Phase::kAnswer;
  bool ok = SendAll(
      fd_, head, body, timeout,
      [&](bool blocked) {
        std::lock_guard l(shared_->mu);
        if (blocked) {
          before = phase_;
          phase_ = Phase::kSending;
          sendingSince_ = Clock::now();
        } else {
          phase_ = before;
        }
      },
      [this](Clock::time_point deadline) { return WaitPeer(POLLOUT, deadline); });
  std::lock_guard l(shared_->mu);
  if (phase_ == Phase::kSending) phase_ = before;
  if (!ok) unsent_ = true;
  return ok;
}

bool Conn::Write(const Response& r, base::Duration timeout) {
  return Write(SerializeHead(r), r.Body, timeout);
}

Reader::Reader(Conn& c, Limits l) : c_(c), l_(l) {}

Reader::Status Reader::Next(Request* out) {
  // Until it returns the request is incomplete; a later one counts from its own start.
  c_.SetPhase(Conn::Phase::kHeader, !first_);
  struct Answering {
    Conn& c;
    ~Answering() { c.SetPhase(Conn::Phase::kAnswer); }
  } answering{c_};
  const int fd = c_.Fd();
  char buf[16384];
  bool ended = false;  // the peer ended its side
  auto recvSome = [&](Clock::time_point deadline) {
    for (;;) {
      if (!c_.WaitPeer(POLLIN, deadline)) return false;
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      ended = n == 0;
      if (n <= 0) return false;
      pending_.append(buf, static_cast<size_t>(n));
      return true;
    }
  };
  // The first request's header must be whole within the header limit of the accept; a later
  // one must begin within the idle limit, and its header is then bounded as the first's.
  auto deadline = Clock::now() + (first_ ? l_.HeaderTimeout : l_.IdleTimeout);
  if (!first_ || pending_.empty()) {
    if (pending_.empty() && !recvSome(deadline)) return Status::kClosed;
    if (!first_) deadline = Clock::now() + l_.HeaderTimeout;
  }
  first_ = false;

  http::request_parser<http::string_body> p;
  p.header_limit(static_cast<uint32_t>(l_.HeaderLimit));
  p.body_limit(l_.BodyLimit);
  p.eager(true);
  bool headerDone = false;
  bool continued = false;
  auto fill = [&](bool tooLarge) {
    const auto& m = p.get();
    *out = Request{};
    out->Method = std::string(m.method_string());
    out->Target = std::string(m.target());
    for (const auto& f : m) out->Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out->BodyTooLarge = tooLarge;
    out->KeepAlive = m.keep_alive() && !tooLarge;
    if (!tooLarge) out->Body = std::move(p.get().body());
  };
  for (;;) {
    boost::system::error_code ec;
    size_t used = 0;
    if (!pending_.empty()) {
      used = p.put(boost::asio::buffer(pending_.data(), pending_.size()), ec);
      pending_.erase(0, used);
    }
    if (!ec && !p.is_done() && (used == 0 || pending_.empty())) ec = http::error::need_more;
    if (!headerDone && p.is_header_done()) {
      headerDone = true;
      c_.SetPhase(Conn::Phase::kBody);
      deadline = Clock::now() + l_.BodyTimeout;
    }
    if (ec == http::error::body_limit) {  // at the header already when its length says so
      fill(true);
      return Status::kRequest;
    }
    if (p.is_done()) {
      fill(false);
      return Status::kRequest;
    }
    if (ec != http::error::need_more) return Status::kBad;
    if (headerDone && !continued && l_.Continue && p.get().version() >= 11 &&
        base::EqualFold(std::string_view(p.get()[http::field::expect]), "100-continue")) {
      continued = true;
      auto left = std::chrono::duration_cast<base::Duration>(deadline - Clock::now());
      if (!c_.Write("HTTP/1.1 100 Continue\r\n\r\n", {}, left)) return Status::kClosed;
    }
    if (!recvSome(deadline)) {
      if (!headerDone || !ended) return Status::kClosed;
      fill(false);
      out->Body.clear();
      out->KeepAlive = false;
      return Status::kBodyCut;
    }
  }
}

Acceptor::Acceptor(AcceptOptions o) : s_(std::make_shared<Conn::Shared>()) {
  s_->opts = std::move(o);
  if (s_->opts.MaxConnections == 0) s_->opts.MaxConnections = 1;
  s_->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Acceptor::~Acceptor() {
  Stop();
  ShutAll();
  std::list<Entry> conns;
  {
    std::lock_guard l(s_->mu);
    conns.swap(s_->conns);
  }
  for (auto& e : conns)
    if (e.thread.joinable()) e.thread.join();
  if (s_->stopFd >= 0) ::close(s_->stopFd);
}

base::Error Acceptor::Run(int listenFd) {
  auto& s = *s_;
  if (s.stopFd < 0) return base::ErrnoError(EMFILE, "accept: wake-up descriptor");
  auto backoff = 0ms;
  for (;;) {
    {
      std::unique_lock l(s.mu);
      s.ReapLocked();
      // At the bound a caller waiting to be accepted gets the place of the connection whose
      // request has been incomplete longest, or waits in the listen queue until one ends.
      while (!s.stopped && s.conns.size() >= s.opts.MaxConnections) {
        Clock::duration wait = 50ms;
        if (size_t callers = CallersWaiting(listenFd))
          if (auto until = s.MakeRoomLocked(callers)) wait = std::clamp<Clock::duration>(*until, 1ms, 50ms);
        s.changed.wait_for(l, wait);
        s.ReapLocked();
      }
      if (s.stopped) return {};
    }
    pollfd p[2] = {{s.stopFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
    // Out of descriptors the listener stays readable: sleep before the next try.
    int n =
        ::poll(p, backoff.count() > 0 ? 1 : 2, backoff.count() > 0 ? static_cast<int>(backoff.count()) : -1);
    if (n < 0 && errno != EINTR) return base::ErrnoError(errno, "accept: poll");
    if (p[0].revents & POLLIN) return {};
    if (backoff.count() == 0 && (n <= 0 || !(p[1].revents & (POLLIN | POLLERR | POLLHUP)))) continue;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == ECONNABORTED || e == EAGAIN || e == EWOULDBLOCK || e == EPROTO) {
        backoff = 0ms;
        continue;
      }
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        backoff = std::min(std::max(backoff * 2, 10ms), 500ms);
        std::lock_guard l(s.mu);
        s.MakeRoomLocked(1);
        continue;
      }
      std::lock_guard l(s.mu);
      if (s.stopped) return {};
      return base::ErrnoError(e, "accept");
    }
    backoff = 0ms;
    if (s.opts.SendBuffer > 0) {
      int bytes = static_cast<int>(s.opts.SendBuffer);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
    std::lock_guard l(s.mu);
    auto& e = s.conns.emplace_back();
    e.conn = std::make_unique<Conn>();
    Conn* c = e.conn.get();
    c->fd_ = fd;
    c->shared_ = &s;
    c->accepted_ = c->incompleteSince_ = Clock::now();
    try {
      e.thread = std::thread([sh = s_, c] {
        sh->opts.Serve(*c);
        std::lock_guard done(sh->mu);
        if (c->shut_ || c->unsent_) {
          // What is still queued will never be read: a reset frees it now, where a close
          // would keep it in the kernel, behind the peer's closed window, until retries end.
          linger none{1, 0};
          ::setsockopt(c->fd_, SOL_SOCKET, SO_LINGER, &none, sizeof none);
        }
        ::shutdown(c->fd_, SHUT_RDWR);
        ::close(c->fd_);
        c->fd_ = -1;
        c->done_ = true;
        sh->changed.notify_all();
      });
    } catch (const std::system_error&) {
      // No thread to be had now: this caller is turned away, the next waits a little.
      ::close(fd);
      s.conns.pop_back();
      backoff = 50ms;
    }
  }
}

void Acceptor::Stop() {
  std::lock_guard l(s_->mu);
  s_->stopped = true;
  uint64_t one = 1;
  if (s_->stopFd >= 0) {
    [[maybe_unused]] ssize_t n = ::write(s_->stopFd, &one, sizeof one);
  }
  s_->changed.notify_all();
}

void Acceptor::ShutWaiting() {
  std::lock_guard l(s_->mu);
  for (auto& e : s_->conns)
    if (e.conn->phase_ == Conn::Phase::kHeader) Conn::Shared::ShutLocked(*e.conn);
}

void Acceptor::ShutAll() {
  std::lock_guard l(s_->mu);
  for (auto& e : s_->conns) Conn::Shared::ShutLocked(*e.conn);
}

bool Acceptor::WaitEmpty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock l(s_->mu);
  return s_->changed.wait_until(l, deadline, [&] {
    return std::all_of(s_->conns.begin(), s_->conns.end(), [](const Entry& e) { return e.conn->done_; });
  });
}

}  // namespace qv::httpserve
