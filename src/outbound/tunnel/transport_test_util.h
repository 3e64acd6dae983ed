#pragma once
// Shared pieces of the transport tests: a temp directory, loopback probe targets and the
// fake transport program with its knobs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace qv::tunnel::testing {

// A deadline for a Stop that ought to end at once: far enough not to fire on a loaded machine.
inline std::chrono::steady_clock::time_point Soon() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(10);
}

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/qv-transport-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// A loopback TCP server: each connection gets `greeting` (nothing when empty) and is held
// open until the peer goes or the server stops.
class TargetServer {
 public:
  explicit TargetServer(std::string greeting) : greeting_(std::move(greeting)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    th_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        if (stop_) {
          ::close(c);
          return;
        }
        if (!greeting_.empty()) (void)!::write(c, greeting_.data(), greeting_.size());
        conns_.push_back(c);
      }
    });
  }
  ~TargetServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    th_.join();
    ::close(fd_);
    for (int c : conns_) ::close(c);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string greeting_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> conns_;
  std::thread th_;
};

inline std::string fakeTransportPath() {
  const char* b = std::getenv("QV_BINARY_DIR");
  return std::string(b ? b : ".") + "/tests/fixtures/fake_transport/fake_transport";
}

// A program path that runs the fake transport with the given knobs ("NAME=value" each).
inline std::string fakeWith(const TempDir& dir, const std::string& name,
                            const std::vector<std::string>& knobs) {
  std::string p = dir.file(name);
  std::ofstream out(p);
  out << "#!/bin/sh\n";
  for (const auto& k : knobs) out << "export " << k << "\n";
  out << "exec '" << fakeTransportPath() << "' \"$@\"\n";
  out.close();
  ::chmod(p.c_str(), 0755);
  return p;
}

}  // namespace qv::tunnel::testing
