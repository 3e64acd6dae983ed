#include "support/https_collector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace qv::testing {

struct HTTPSCollector::Impl {
  SSL_CTX* ctx = nullptr;
};

HTTPSCollector::HTTPSCollector(const TestCA& ca, const std::string& bindAddr)
    : impl_(new Impl), host_(bindAddr) {
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  if (!impl_->ctx || SSL_CTX_use_certificate_chain_file(impl_->ctx, ca.CertFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl_->ctx, ca.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, bindAddr.c_str(), &a.sin_addr);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  listenFd_ = fd;
  thread_ = std::thread([this] { serve(); });
}

HTTPSCollector::~HTTPSCollector() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (impl_->ctx) SSL_CTX_free(impl_->ctx);
}

std::string HTTPSCollector::URL(const std::string& path) const {
  return "https://" + host_ + ":" + std::to_string(port_) + path;
}

void HTTPSCollector::Answer(std::vector<int> statuses) {
  std::lock_guard lock(mu_);
  answers_.assign(statuses.begin(), statuses.end());
}

std::vector<ReceivedRequest> HTTPSCollector::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void HTTPSCollector::serve() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_in peer{};
    socklen_t peerLen = sizeof peer;
    int c = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
    if (c < 0) continue;
    char peerText[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, peerText, sizeof peerText);
    timeval tv{5, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(impl_->ctx);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string data;
      char buf[16384];
      size_t headerEnd = std::string::npos, want = 0;
      while (true) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
          std::string head = data.substr(0, headerEnd);
          std::string lower = head;
          std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
          auto cl = lower.find("content-length:");
          want = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 15, nullptr, 10);
        }
        if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + want) break;
      }
      if (headerEnd != std::string::npos) {
        ReceivedRequest r;
        r.Peer = peerText;
        std::string head = data.substr(0, headerEnd);
        size_t lineEnd = head.find("\r\n");
        std::string first = head.substr(0, lineEnd);
        r.Method = first.substr(0, first.find(' '));
        r.Target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
        size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
          size_t e = head.find("\r\n", pos);
          if (e == std::string::npos) e = head.size();
          std::string line = head.substr(pos, e - pos);
          auto colon = line.find(':');
          if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            size_t v = line.find_first_not_of(' ', colon + 1);
            r.Headers[name] = v == std::string::npos ? "" : line.substr(v);
          }
          pos = e + 2;
        }
        r.Body = data.substr(headerEnd + 4, want);
        int status;
        {
          std::lock_guard lock(mu_);
          requests_.push_back(std::move(r));
          if (answers_.empty()) {
            status = Default;
          } else {
            status = answers_.front();
            answers_.pop_front();
          }
        }
        std::string resp =
            "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        SSL_write(ssl, resp.data(), static_cast<int>(resp.size()));
        SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
    ::close(c);
  }
}

}  // namespace qv::testing
