/*
 * Starts peers on loopback and takes them down again through destructors. Each SOCKS starter picks
 * a free port, spawns the server as a Child and polls with WaitTCP before handing it over; an
 * early return destroys the half-made SocksServer, which ends a child already started. EchoServer
 * instead runs the coroutines of one io_context on one thread. ReservedPort and ListenUnix make
 * bound sockets in this process, the first owned by its object, the second by the caller.
 */
#include "support/testpeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "base/syserr.h"

extern char** environ;

namespace qv::testpeers {

namespace asio = boost::asio;

uint16_t FreePort(bool udp) {
  int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 here, so the kernel picks a free port, which getsockname then reads back.
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

namespace {

// A TCP socket bound to 127.0.0.1:port (0: any), or -1 with errno set.
int bindLoopback(uint16_t port, uint16_t* bound) {
  // Close-on-exec, so that a spawned child does not inherit the socket and keep the port held
  // after its owner is gone.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  *bound = ntohs(sa.sin_port);
  return fd;
}

}  // namespace

ReservedPort::ReservedPort() {
  fd_ = bindLoopback(0, &port_);
  if (fd_ < 0) {
    std::fprintf(stderr, "reserving a loopback port: %s\n", std::strerror(errno));
    std::abort();
  }
}

ReservedPort::ReservedPort(uint16_t port) : port_(port) {}

base::Result<std::unique_ptr<ReservedPort>> ReservedPort::At(uint16_t port) {
  std::unique_ptr<ReservedPort> r(new ReservedPort(port));
  r->fd_ = bindLoopback(port, &r->port_);
  if (r->fd_ < 0) {
    int e = errno;
    return base::ErrnoError(e, base::Sprintf("reserving 127.0.0.1:%d", port));
  }
  return r;
}

ReservedPort::~ReservedPort() {
  if (fd_ >= 0) close(fd_);
}

// Tries a fresh socket each time, with 10 ms between tries. The probe is a real connection, which
// the server sees open and close. With timeout_ms 0 the answer is false without a try.
bool WaitTCP(uint16_t port, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The pointers in args borrow argv's strings, which outlive the call. argv must not be empty, and
// argv[0] must be a path, since posix_spawn does not search PATH.
base::Result<std::unique_ptr<Child>> Child::Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) return base::ErrnoError(rc, "spawn", argv[0]);
  return std::unique_ptr<Child>(new Child(pid));
}

Child::~Child() {
  kill(pid_, SIGTERM);
  int status = 0;
  // Up to 200 checks 10 ms apart give the child about 2 s to end on SIGTERM; after that comes
  // SIGKILL, which it cannot ignore, and a blocking wait to reap it.
  for (int i = 0; i < 200; i++) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
}

SocksServer::~SocksServer() {
  child.reset();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

base::Result<std::unique_ptr<SocksServer>> StartMicrosocks() {
  auto s = std::make_unique<SocksServer>();
  s->port = FreePort();
  auto c = Child::Spawn({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(s->port)});
  if (!c.ok()) return c.error();
  s->child = std::move(*c);
  if (!WaitTCP(s->port)) return base::New("microsocks did not start listening");
  return s;
}

base::Result<std::unique_ptr<SocksServer>> StartDante() {
  if (geteuid() != 0) return base::New("dante-server needs root");
  if (access("/usr/sbin/danted", X_OK) != 0) return base::New("dante-server is not installed");
  char tmpl[] = "/tmp/qv-dante-XXXXXX";
  if (!mkdtemp(tmpl)) return base::New("mkdtemp failed");
  auto s = std::make_unique<SocksServer>();
  s->dir = tmpl;
  s->port = FreePort();
  std::string conf = s->dir + "/danted.conf";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before danted is started to read it.
  std::ofstream(conf) << "logoutput: " << s->dir << "/danted.log\n"
                      << "internal: 127.0.0.1 port = " << s->port << "\n"
                      << "external: 127.0.0.1\n"
                      << "clientmethod: none\nsocksmethod: none\n"
                      << "user.privileged: root\nuser.unprivileged: nobody\n"
                      << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                      << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect udpassociate }\n"
                      << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: udpreply }\n";
  auto c = Child::Spawn({"/usr/sbin/danted", "-f", conf, "-p", s->dir + "/danted.pid", "-N", "1"});
  if (!c.ok()) return c.error();
  s->child = std::move(*c);
  if (!WaitTCP(s->port)) return base::New("dante-server did not start listening");
  return s;
}

// ---- echo

struct EchoServer::Impl {
  // Declared first because the acceptor and the socket are built on it; members are destroyed in
  // reverse order, so it also outlives them.
  asio::io_context io;
  asio::ip::tcp::acceptor acc{io, {asio::ip::make_address("127.0.0.1"), 0}};
  asio::ip::udp::socket udp{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread th;

  asio::awaitable<void> Stream(asio::ip::tcp::socket s) {
    char buf[16384];
    while (true) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, wn] =
          co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ec;
    // A peer that has finished sending sees end of stream after its last echoed byte.
    s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }
  asio::awaitable<void> Accept() {
    while (true) {
      auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, Stream(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> Datagrams() {
    // Larger than the 65507 bytes a UDP datagram can carry over IPv4, so none is cut short.
    char buf[65536];
    while (true) {
      asio::ip::udp::endpoint from;
      auto [ec, n] =
          co_await udp.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await udp.async_send_to(asio::buffer(buf, n), from, asio::as_tuple(asio::use_awaitable));
    }
  }
};

EchoServer::EchoServer() : impl_(std::make_unique<Impl>()) {
  tcp_port_ = impl_->acc.local_endpoint().port();
  udp_port_ = impl_->udp.local_endpoint().port();
  // Both loops are queued before the thread starts, so run finds work and does not return at once.
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  asio::co_spawn(impl_->io, impl_->Datagrams(), asio::detached);
  impl_->th = std::thread([this] { impl_->io.run(); });
}

EchoServer::~EchoServer() {
  // stop lets run return although the loops still wait; the thread must be joined before impl_ is
  // freed, since it uses io.
  impl_->io.stop();
  impl_->th.join();
}

int ListenUnix(const std::string& path, unsigned mode, int backlog) {
  sockaddr_un a{};
  // sun_path holds 108 bytes on Linux, so at most 107 characters fit with the terminating NUL.
  if (path.size() >= sizeof a.sun_path) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  // chmod follows bind because the umask cuts the mode bind gives the file, and precedes listen so
  // that no client connects before the mode is set.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::chmod(path.c_str(), mode) != 0 ||
      ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace qv::testpeers
