#pragma once
// Real peers for tests of the connection path: SOCKS5 servers (microsocks for CONNECT,
// dante for UDP ASSOCIATE) started on loopback ports, and TCP/UDP echo servers.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace qv::testpeers {

// A loopback port that was free a moment ago, for a server about to bind it.
uint16_t FreePort(bool udp = false);

// A loopback TCP port held bound, never listening, for this object's life: a connection to
// it is refused. It is the port for an endpoint that must never answer (a closed port, a
// child that never opens its own): one only picked free could meanwhile be taken by
// another test's listener, run in parallel, which would answer in its place.
class ReservedPort {
 public:
  // Any free port; the process aborts when none can be had.
  ReservedPort();
  // That port, or why it cannot be held (taken already).
  static base::Result<std::unique_ptr<ReservedPort>> At(uint16_t port);
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  explicit ReservedPort(uint16_t port);
  int fd_ = -1;
  uint16_t port_ = 0;
};
// Waits (bounded) until 127.0.0.1:port accepts TCP connections.
bool WaitTCP(uint16_t port, int timeout_ms = 3000);

// A child process that is killed and reaped when this goes away.
class Child {
 public:
  static base::Result<std::unique_ptr<Child>> Spawn(const std::vector<std::string>& argv);
  ~Child();
  pid_t pid() const { return pid_; }

 private:
  explicit Child(pid_t p) : pid_(p) {}
  pid_t pid_;
};

struct SocksServer {
  std::unique_ptr<Child> child;
  uint16_t port = 0;
  std::string dir;  // dante's configuration folder (removed at the end)
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
  ~SocksServer();
};

// microsocks on a free loopback port.
base::Result<std::unique_ptr<SocksServer>> StartMicrosocks();
// dante-server on a free loopback port; needs root (an error says why it cannot run).
base::Result<std::unique_ptr<SocksServer>> StartDante();

// Echoes TCP streams and UDP datagrams on 127.0.0.1, on its own thread.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  uint16_t tcp_port() const { return tcp_port_; }
  uint16_t udp_port() const { return udp_port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t tcp_port_ = 0, udp_port_ = 0;
};

// A Unix stream socket listening at path with the given mode (a stale file there is removed
// first); -1 when it cannot be made.
int ListenUnix(const std::string& path, unsigned mode = 0666, int backlog = 16);

}  // namespace qv::testpeers
