#pragma once
// A loopback HTTP or HTTPS server for the probes' tests: canned answers by path, a count of
// requests, and a "silent" answer that holds the connection open without a word.
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv::leakfacts::testing {

class CannedHTTP {
 public:
  // path -> the whole raw answer; "" means stay silent until the client gives up.
  explicit CannedHTTP(std::map<std::string, std::string> answers) : answers_(std::move(answers)) { start(); }
  // Over TLS with this certificate chain and key (PEM files).
  CannedHTTP(std::map<std::string, std::string> answers, const std::string& certFile,
             const std::string& keyFile)
      : answers_(std::move(answers)) {
    tls_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(tls_, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(tls_);
      tls_ = nullptr;
      return;
    }
    start();
  }
  ~CannedHTTP() {
    if (fd_ < 0) return;
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (auto [c, s] : held_) {
      if (s) SSL_free(s);
      ::close(c);
    }
    if (tls_) SSL_CTX_free(tls_);
  }
  bool Ok() const { return fd_ >= 0; }
  std::string URL(const std::string& path) const {
    return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_) + path;
  }
  int Requests() const { return requests_; }
  uint16_t Port() const { return port_; }

  static std::string Answer(int status, const std::string& reason, const std::string& body,
                            const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra +
           "\r\n" + body;
  }

 private:
  void start() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  void loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      timeval tv{5, 0};  // a client that never finishes its handshake or request is let go
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* s = nullptr;
      if (tls_) {
        s = SSL_new(tls_);
        SSL_set_fd(s, c);
        if (SSL_accept(s) != 1) {
          SSL_free(s);
          ::close(c);
          continue;
        }
      }
      auto readSome = [&](char* buf, int n) {
        return s ? SSL_read(s, buf, n) : static_cast<int>(::read(c, buf, n));
      };
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        int n = readSome(buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      ++requests_;
      auto sp = req.find(' ');
      auto sp2 = req.find(' ', sp + 1);
      std::string path = sp == std::string::npos ? "" : req.substr(sp + 1, sp2 - sp - 1);
      auto it = answers_.find(path);
      std::string out = it == answers_.end() ? Answer(404, "Not Found", "") : it->second;
      if (out.empty()) {
        held_.push_back({c, s});
        continue;
      }
      size_t off = 0;
      while (off < out.size()) {
        int n = s ? SSL_write(s, out.data() + off, static_cast<int>(out.size() - off))
                  : static_cast<int>(::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL));
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      if (s) {
        SSL_shutdown(s);
        SSL_free(s);
      }
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }
  std::map<std::string, std::string> answers_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::vector<std::pair<int, SSL*>> held_;
  SSL_CTX* tls_ = nullptr;
  std::thread thread_;
};

}  // namespace qv::leakfacts::testing
