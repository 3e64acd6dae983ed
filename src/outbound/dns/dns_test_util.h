#pragma once
// Query building, answer reading and small in-memory collaborators for the DNS tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "outbound/dns/server.h"
#include "outbound/fakeip/fakeip.h"
#include "outbound/splitdns/splitdns.h"

namespace qv::dns::testutil {

inline Bytes Query(const std::string& name, uint16_t qtype, uint16_t qclass = 1, bool rd = true,
                   uint16_t id = 0x1234) {
  Bytes q{static_cast<uint8_t>(id >> 8),
          static_cast<uint8_t>(id),
          static_cast<uint8_t>(rd ? 0x01 : 0x00),
          0,
          0,
          1,
          0,
          0,
          0,
          0,
          0,
          0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    if (dot > start) {
      q.push_back(static_cast<uint8_t>(dot - start));
      q.insert(q.end(), name.begin() + start, name.begin() + dot);
    }
    start = dot + 1;
  }
  q.push_back(0);
  q.push_back(qtype >> 8);
  q.push_back(qtype & 0xff);
  q.push_back(qclass >> 8);
  q.push_back(qclass & 0xff);
  return q;
}

struct Answer {
  uint16_t id = 0, flags = 0, qd = 0, an = 0, ns = 0, ar = 0;
  int rcode() const { return flags & 0xf; }
  bool rd() const { return flags & 0x100; }
  bool ra() const { return flags & 0x80; }
  bool qr() const { return flags & 0x8000; }
  std::vector<std::string> a;  // A records of the answer section
  std::vector<uint32_t> ttl;
};

// Reads the header and the answer section's A records of an answer.
inline Answer Parse(const Bytes& w) {
  Answer r;
  auto g16 = [&](size_t at) { return static_cast<uint16_t>(w.at(at) << 8 | w.at(at + 1)); };
  r.id = g16(0);
  r.flags = g16(2);
  r.qd = g16(4);
  r.an = g16(6);
  r.ns = g16(8);
  r.ar = g16(10);
  size_t pos = 12;
  auto skipName = [&] {
    while (w.at(pos) != 0) {
      if (w.at(pos) >= 0xc0) {  // a compression pointer ends the name
        pos += 2;
        return;
      }
      pos += w.at(pos) + 1;
    }
    pos++;
  };
  for (int i = 0; i < r.qd; ++i) {
    skipName();
    pos += 4;
  }
  for (int i = 0; i < r.an; ++i) {
    skipName();
    uint16_t type = g16(pos);
    uint32_t ttl = static_cast<uint32_t>(g16(pos + 4)) << 16 | g16(pos + 6);
    uint16_t len = g16(pos + 8);
    pos += 10;
    if (type == 1 && len == 4) {
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &w[pos], buf, sizeof buf);
      r.a.push_back(buf);
      r.ttl.push_back(ttl);
    }
    pos += len;
  }
  return r;
}

// An answer as an upstream server gives it: A records in the answer section and one
// more in the additional section.
inline Bytes UpstreamAnswer(const Bytes& query, const std::vector<std::string>& answers,
                            const std::string& extra) {
  Bytes out(query.begin(), query.end());
  out[2] |= 0x80;
  out[3] = 0x80;
  out[7] = static_cast<uint8_t>(answers.size());
  out[11] = extra.empty() ? 0 : 1;
  auto rec = [&](const std::string& ip) {
    out.insert(out.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4});
    in_addr a;
    inet_pton(AF_INET, ip.c_str(), &a);
    auto* b = reinterpret_cast<uint8_t*>(&a);
    out.insert(out.end(), b, b + 4);
  };
  for (auto& a : answers) rec(a);
  if (!extra.empty()) rec(extra);
  return out;
}

// The connection path's own fake-IP pool, over the usual benchmark range.
inline std::shared_ptr<fakeip::Pool> NewPool() {
  return *fakeip::New("198.18.0.0/15");
}

// A UDP DNS server on loopback: answers each query after `delay` (or never).
class FakeUpstream {
 public:
  FakeUpstream(std::vector<std::string> answers, std::string extra, int delayMs = 0, bool silent = false)
      : answers_(std::move(answers)), extra_(std::move(extra)), delay_(delayMs), silent_(silent) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    th_ = std::thread([this] { loop(); });
  }
  ~FakeUpstream() {
    stop_ = true;
    th_.join();
    close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Queries() const { return queries_.load(); }

 private:
  void loop() {
    while (!stop_) {
      uint8_t buf[1500];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      queries_++;
      if (silent_) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_));
      auto out = UpstreamAnswer(Bytes(buf, buf + n), answers_, extra_);
      sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
  std::vector<std::string> answers_;
  std::string extra_;
  int delay_;
  bool silent_;
  int fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread th_;
};

// An io_context with worker threads for the duration of a test.
class Loop {
 public:
  explicit Loop(int threads = 2) : guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) th_.emplace_back([this] { io_.run(); });
  }
  ~Loop() {
    guard_.reset();
    io_.stop();
    for (auto& t : th_) t.join();
  }
  template <class T>
  T Run(asio::awaitable<T> a) {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(
        io_,
        [a = std::move(a), &p]() mutable -> asio::awaitable<void> { p.set_value(co_await std::move(a)); },
        asio::detached);
    return f.get();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> th_;
};

}  // namespace qv::dns::testutil
