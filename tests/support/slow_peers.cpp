#include "support/slow_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string_view>

namespace qv::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int Connect(int port, bool nonblocking, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Slot {
  const SlowShape* shape = nullptr;
  std::chrono::milliseconds deadlineAfter{0};
  Clock::time_point opened;
  int fd = -1;
  size_t sent = 0;         // of its start
  bool answered = false;   // the server has half closed it after an answer
  Clock::time_point next;  // its next trickle or read
};

// What the holding child works with, all of it made before the fork: the child allocates
// nothing.
struct Holding {
  std::vector<Slot> slots;
  std::vector<pollfd> p;
  std::vector<char> buf;
};

void Prepare(const std::vector<SlowShape>& shapes, const SlowOptions& o, Holding* h) {
  for (size_t k = 0; k < shapes.size(); ++k)
    for (int i = 0; i < o.each; ++i)
      h->slots.push_back({&shapes[k], k < o.deadlineAfter.size() ? o.deadlineAfter[k] : 0ms});
  h->p.resize(h->slots.size());
  h->buf.resize(64 * 1024);
}

[[noreturn]] void Hold(int port, Holding& h, const SlowOptions& o,
                       std::atomic<int64_t>* firstEndAtADeadline) {
  std::vector<Slot>& slots = h.slots;
  std::vector<pollfd>& p = h.p;
  std::vector<char>& buf = h.buf;
  for (;;) {
    const auto now = Clock::now();
    bool reopen = false;
    for (size_t i = 0; i < slots.size(); ++i) {
      Slot& s = slots[i];
      if (s.fd < 0) {
        s.fd = Connect(port, true, o.receiveBuffer);
        s.opened = now;
        s.sent = 0;
        s.answered = false;
        s.next = now + (s.shape->kind == SlowShape::kReadSlowly ? o.readEvery : o.trickleEvery);
      }
      reopen |= s.fd < 0;
      short ev = s.sent < s.shape->start.size() ? POLLOUT : 0;
      bool reads = s.shape->kind == SlowShape::kTrickle || s.shape->kind == SlowShape::kTrickleAfterAnswer;
      if (reads && s.sent == s.shape->start.size() && !s.answered) ev |= POLLIN;
      if (!reads) ev |= POLLRDHUP;  // the server's close, though nothing is read
      p[i] = {s.fd, ev, 0};
    }
    ::poll(p.data(), p.size(), reopen ? 20 : 100);
    const auto after = Clock::now();
    for (size_t i = 0; i < slots.size(); ++i) {
      Slot& s = slots[i];
      if (s.fd < 0) continue;
      const std::string& start = s.shape->start;
      bool gone = p[i].revents & (POLLHUP | POLLERR | POLLRDHUP);
      if (!gone && s.sent < start.size() && (p[i].revents & POLLOUT)) {
        ssize_t n = ::send(s.fd, start.data() + s.sent, start.size() - s.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) s.sent += static_cast<size_t>(n);
        gone = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
      }
      if (!gone && (p[i].revents & POLLIN)) {
        ssize_t got = ::recv(s.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (got == 0 && s.shape->kind == SlowShape::kTrickleAfterAnswer)
          s.answered = true;  // a reset tells when the server has really let go
        else
          gone = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      }
      const bool due = after >= s.next && s.sent == start.size();
      if (!gone && due && s.shape->kind == SlowShape::kReadSlowly) {
        for (size_t read = 0; read < o.readBytes && !gone;) {
          ssize_t got = ::recv(s.fd, buf.data(), std::min(buf.size(), o.readBytes - read), MSG_DONTWAIT);
          if (got > 0) {
            read += static_cast<size_t>(got);
            continue;
          }
          gone = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
          break;
        }
        s.next = after + o.readEvery;
      } else if (!gone && due && s.shape->kind != SlowShape::kNeverRead) {
        (void)!::send(s.fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        s.next = after + o.trickleEvery;
      }
      if (gone) {
        ::close(s.fd);
        s.fd = -1;
        if (s.deadlineAfter.count() > 0 && after - s.opened >= s.deadlineAfter &&
            firstEndAtADeadline->load(std::memory_order_relaxed) == INT64_MAX)
          firstEndAtADeadline->store(
              std::chrono::duration_cast<std::chrono::nanoseconds>(after.time_since_epoch()).count());
      }
    }
  }
}

}  // namespace

// In memory shared with the child, which only stores into it.
struct SlowPeers::Account {
  static_assert(std::atomic<int64_t>::is_always_lock_free, "shared between processes");
  std::atomic<int64_t> firstEndAtADeadline{INT64_MAX};  // steady clock, in ns since its epoch
};

std::string Pipelined(const std::string& request, int n) {
  std::string out;
  out.reserve(request.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out += request;
  return out;
}

SlowPeers::SlowPeers(int port, std::vector<SlowShape> shapes, SlowOptions o) {
  Holding h;
  Prepare(shapes, o, &h);
  void* shared = ::mmap(nullptr, sizeof(Account), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return;  // Running() says so
  account_ = new (shared) Account;
  pid_ = ::fork();
  if (pid_ != 0) return;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Room for every connection, raised while still root.
  rlim_t want = static_cast<rlim_t>(shapes.size() * static_cast<size_t>(o.each)) + 64;
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur < want) {
    r.rlim_cur = want;
    r.rlim_max = std::max(r.rlim_max, want);
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
  if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(126);
  Hold(port, h, o, &account_->firstEndAtADeadline);
}

SlowPeers::~SlowPeers() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (account_) ::munmap(account_, sizeof(Account));
}

Clock::time_point SlowPeers::FirstEndAtADeadline() const {
  int64_t ns = account_ ? account_->firstEndAtADeadline.load() : INT64_MAX;
  return ns == INT64_MAX ? Clock::time_point::max() : Clock::time_point(std::chrono::nanoseconds(ns));
}

bool SlowPeers::Running() {
  if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) != 0) pid_ = -1;  // ended, and reaped
  return pid_ > 0;
}

int ExchangeOnce(int port, const std::string& req, std::string* body, std::chrono::milliseconds limit) {
  // The connect is bounded with the rest: a listener whose queue overflows drops the SYN, and
  // the kernel's retries would take the caller far past its limit.
  const auto end = Clock::now() + limit;
  auto left = [&] {
    return static_cast<int>(std::max<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count(), 0));
  };
  int fd = Connect(port, true);
  if (fd < 0) return 0;
  pollfd w{fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  if (::poll(&w, 1, std::max(left(), 1)) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
      err != 0) {
    ::close(fd);
    return 0;
  }
  std::string_view out = req;
  while (!out.empty()) {
    ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      out.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) &&
        ::poll(&w, 1, std::max(left(), 1)) == 1)
      continue;
    break;
  }
  std::string raw;
  char buf[8192];
  pollfd p{fd, POLLIN, 0};
  while (Clock::now() < end) {
    if (::poll(&p, 1, std::max(left(), 1)) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  int status = 0;
  std::sscanf(raw.c_str(), "HTTP/1.1 %d", &status);
  if (body) {
    auto head = raw.find("\r\n\r\n");
    *body = head == std::string::npos ? "" : raw.substr(head + 4);
  }
  return status;
}

}  // namespace qv::testing
