// The engine over a real TUN device in a network namespace of the test's own thread:
// the kernel's sockets are the host applications, loopback servers the far side.
#include "outbound/tun/engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "outbound/netconn/asio_conn.h"
#include "outbound/tun/dial_gate.h"
#include "support/rig.h"

namespace qv::tun {
namespace {

using namespace std::chrono_literals;

// Runs body on a thread inside a new network namespace with the TUN device qvt0 up,
// 10.0.0.1/24 and fd00::1/64 on it and every route through it. Threads the body starts
// (the engine's included) live in the same namespace.
void InNamespace(const std::function<void(std::shared_ptr<platform::wintun::Device>)>& body) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a TUN device";
  bool skipped = false;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      skipped = true;
      return;
    }
    auto dev = platform::wintun::CreateTUN("qvt0", 1500);
    ASSERT_TRUE(dev.ok()) << dev.error().Message();
    int rc = std::system(
        "ip link set lo up && ip addr add 10.0.0.1/24 dev qvt0 && ip route add default dev qvt0 && "
        "ip -6 addr add fd00::1/64 dev qvt0 nodad && ip -6 route add default dev qvt0");
    ASSERT_EQ(rc, 0);
    body(std::shared_ptr<platform::wintun::Device>(std::move(*dev)));
  });
  t.join();
  if (skipped) QV_RIG_UNAVAILABLE("network namespaces unavailable");
}

// Sends every flow to one loopback target and remembers what it was told.
// A far side that cannot tell when bytes are there, as a wrapper that does not pass the
// wait on: the relay reads into buffers of its own.
class OpaqueConn : public netconn::Conn {
 public:
  explicit OpaqueConn(netconn::ConnPtr c) : c_(std::move(c)) {}
  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  base::Error CloseWrite() override { return c_->CloseWrite(); }
  base::Error Close() override { return c_->Close(); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  netconn::ConnPtr c_;
};

class TestDialer : public Dialer {
 public:
  std::function<std::string(const Meta&)> target;
  // Far sides to this port come as OpaqueConns.
  uint16_t opaquePort = 0;
  std::atomic<bool> fail{false};
  // Dials that wait for their context to end, and how many ended by a cancellation.
  std::atomic<bool> hang{false};
  // With hang: dials deaf to their context, ending only once this is cleared.
  std::atomic<bool> deaf{false};
  std::atomic<int> started{0}, canceled{0};
  asio::awaitable<base::Result<netconn::ConnPtr>> Dial(base::Context ctx, Meta meta,
                                                       std::span<const uint8_t> initial) override {
    {
      std::lock_guard lk(mu);
      metas.push_back(meta);
      initials.emplace_back(initial.begin(), initial.end());
      dialedAt[meta.Port] = std::chrono::steady_clock::now();
    }
    if (fail) co_return base::New("dial refused by test");
    if (hang) {
      started++;
      while (deaf) {
        asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (ctx.Err()) {
        canceled++;
        co_return base::New("dial ended by test");
      }
      auto never = []() -> asio::awaitable<base::Result<bool>> {
        asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return true;
      };
      auto r = co_await netconn::WithContext<bool>(ctx, never());
      if (!r.ok() && base::Is(r.error(), base::ErrCanceled)) canceled++;
      co_return base::New("dial ended by test");
    }
    auto c = co_await net.DialContext(ctx, meta.UDP ? "udp" : "tcp", target(meta));
    if (c.ok() && meta.Port == opaquePort) co_return netconn::ConnPtr(std::make_unique<OpaqueConn>(std::move(*c)));
    co_return c;
  }
  std::vector<Meta> Metas() {
    std::lock_guard lk(mu);
    return metas;
  }
  std::vector<std::string> Initials() {
    std::lock_guard lk(mu);
    return initials;
  }
  // When the last dial to each destination port began.
  std::map<uint16_t, std::chrono::steady_clock::time_point> DialedAt() {
    std::lock_guard lk(mu);
    return dialedAt;
  }

 private:
  netconn::NetDialer net;
  std::mutex mu;  // guards metas, initials, dialedAt
  std::vector<Meta> metas;
  std::vector<std::string> initials;
  std::map<uint16_t, std::chrono::steady_clock::time_point> dialedAt;
};

struct Counter : ConnCounter, ByteAttributor {
  std::atomic<int64_t> up{0}, down{0}, opens{0}, closes{0}, portUp{0};
  std::atomic<int> lastPort{0};
  void AddDown(int64_t n) override { down += n; }
  void AddUp(int64_t n) override { up += n; }
  void ConnClose() override { closes++; }
  void ConnOpen() override { opens++; }
  void AddDown(uint16_t, bool, int64_t) override {}
  void AddUp(uint16_t port, bool, int64_t n) override {
    portUp += n;
    lastPort = port;
  }
};

int Listen(int type, uint16_t* port) {
  int fd = socket(AF_INET, type, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (type == SOCK_STREAM) listen(fd, 512);
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  *port = ntohs(a.sin_port);
  return fd;
}

void SetTimeout(int fd, std::chrono::milliseconds d) {
  timeval tv{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>((d.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int Connect(const std::string& ip, uint16_t port) {
  bool v6 = ip.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  SetTimeout(fd, 5s);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t l = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &l);
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

std::string ReadAll(int fd, size_t max = 1 << 20) {
  std::string out;
  char buf[65536];
  while (out.size() < max) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, n);
  }
  return out;
}

// Sends back what it reads until the other side half-closes.
void Echo(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (send(fd, buf, n, MSG_NOSIGNAL) != n) break;
  }
}

// A TCP server on loopback that runs handler(conn fd) for each connection.
struct TCPServer {
  int fd;
  uint16_t port;
  std::thread th;
  std::atomic<bool> stop{false};
  std::vector<std::thread> conns;
  std::mutex mu;
  explicit TCPServer(std::function<void(int)> handler) {
    fd = Listen(SOCK_STREAM, &port);
    SetTimeout(fd, 100ms);
    th = std::thread([this, handler] {
      while (!stop) {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        SetTimeout(c, 5s);
        std::lock_guard lk(mu);
        conns.emplace_back([c, handler] {
          handler(c);
          close(c);
        });
      }
    });
  }
  ~TCPServer() {
    stop = true;
    th.join();
    for (auto& t : conns) t.join();
    close(fd);
  }
};

struct EngineRun {
  base::Runtime runtime{{.Threads = 1, .Loops = 2}};
  std::shared_ptr<LinkEndpoint> link;
  std::function<void()> closeLink;
  std::unique_ptr<Engine> engine;
  EngineRun(std::shared_ptr<platform::wintun::Device> dev, std::shared_ptr<Dialer> d,
            Engine::Deps deps = {}) {
    (void)runtime.Start();
    deps.Runtime = &runtime;
    auto [ep, c] = NewWGEndpoint(dev, 1500);
    link = ep;
    closeLink = c;
    deps.Link = link;
    deps.Dialer = std::move(d);
    auto e = Engine::New(std::move(deps));
    EXPECT_TRUE(e.ok()) << e.error().Message();
    if (e.ok()) engine = std::move(*e);
  }
  ~EngineRun() {
    if (engine) EXPECT_FALSE(engine->Stop(std::chrono::steady_clock::now() + 10s));
    closeLink();
  }
};

TEST(Engine, RelaysTCPWithInitialBytesCountsAndHalfClose) {
  InNamespace([](auto dev) {
    // The far side reads until the host's half-close, then answers and closes.
    TCPServer srv([](int c) {
      std::string got = ReadAll(c);
      std::string reply = "got:" + got;
      send(c, reply.data(), reply.size(), 0);
    });
    auto d = std::make_shared<TestDialer>();
    d->target = [&](const Meta&) { return "127.0.0.1:" + std::to_string(srv.port); };
    auto cnt = std::make_shared<Counter>();
    EngineRun run(dev, d, {.Counter = cnt, .Bytes = cnt});
    ASSERT_TRUE(run.engine);

    int c = Connect("198.18.0.5", 80);
    ASSERT_GE(c, 0);
    uint16_t src = LocalPort(c);
    send(c, "hello", 5, 0);
    std::this_thread::sleep_for(50ms);
    send(c, " world", 6, 0);
    shutdown(c, SHUT_WR);
    EXPECT_EQ(ReadAll(c), "got:hello world");
    close(c);

    auto metas = d->Metas();
    ASSERT_EQ(metas.size(), 1u);
    EXPECT_EQ(metas[0].IP.String(), "198.18.0.5");
    EXPECT_EQ(metas[0].Port, 80);
    EXPECT_EQ(metas[0].SrcPort, src);
    EXPECT_FALSE(metas[0].UDP);
    EXPECT_EQ(d->Initials()[0], "hello");
    for (int i = 0; i < 1000 && cnt->closes == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(cnt->opens, 1);
    EXPECT_EQ(cnt->closes, 1);
    EXPECT_EQ(cnt->up, 11);
    EXPECT_EQ(cnt->down, 15);
    EXPECT_EQ(cnt->portUp, 11);
    EXPECT_EQ(cnt->lastPort, src);
  });
}

TEST(Engine, ASilentClientIsDialledEmptyAndItsBytesArriveOnce) {
  InNamespace([](auto dev) {
    std::mutex mu;
    std::string seen;
    TCPServer srv([&](int c) {
      send(c, "220 hi\n", 7, 0);  // a server that speaks first
      std::string got = ReadAll(c);
      std::lock_guard lk(mu);
      seen = got;
    });
    auto d = std::make_shared<TestDialer>();
    d->target = [&](const Meta&) { return "127.0.0.1:" + std::to_string(srv.port); };
    EngineRun run(dev, d);
    int c = Connect("203.0.113.9", 25);
    ASSERT_GE(c, 0);
    auto start = std::chrono::steady_clock::now();
    char buf[16];
    ASSERT_EQ(recv(c, buf, sizeof buf, 0), 7);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 450ms);  // the initial read waited for the client
    EXPECT_LT(waited, 4s);     // well above the wait, below the client's 5 s receive limit
    send(c, "EHLO x\n", 7, 0);
    shutdown(c, SHUT_WR);
    ReadAll(c);
    close(c);
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lk(mu);
        if (!seen.empty()) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lk(mu);
    EXPECT_EQ(seen, "EHLO x\n");
    EXPECT_EQ(d->Initials().at(0), "");
  });
}

// A host that resets its connection takes nothing more: the relay ends with it, though the
// server keeps its end open (as one waiting for the next request does), instead of
// half-closing the far side and waiting for the server to finish.
TEST(Engine, AHostsResetEndsTheRelayWhileTheServerHoldsOn) {
  InNamespace([](auto dev) {
    std::atomic<bool> got{false}, release{false};
    TCPServer srv([&](int c) {
      char b;
      if (recv(c, &b, 1, 0) == 1) got = true;
      while (!release) std::this_thread::sleep_for(10ms);
    });
    struct Release {
      std::atomic<bool>& r;
      ~Release() { r = true; }
    } rel{release};
    auto d = std::make_shared<TestDialer>();
    d->target = [&](const Meta&) { return "127.0.0.1:" + std::to_string(srv.port); };
    EngineRun run(dev, d);
    int c = Connect("203.0.113.9", 80);
    ASSERT_GE(c, 0);
    ASSERT_EQ(send(c, "x", 1, 0), 1);
    for (int i = 0; i < 1000 && !got; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(got);
    linger lg{1, 0};
    setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(c);  // a reset
    for (int i = 0; i < 300 && run.engine->ActiveFlows() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(run.engine->ActiveFlows(), 0);
  });
}

// A handler waits for the host's first bytes before the dial; what the host does first
// (speak, or end its side) starts it at once, however long the wait would have been, and a
// client still silent when the engine stops leaves nothing behind.
TEST(Engine, TheHostsFirstWordOrEndStartsTheDialAtOnce) {
  InNamespace([](auto dev) {
    TCPServer srv([](int c) { ReadAll(c); });
    auto d = std::make_shared<TestDialer>();
    d->target = [&](const Meta&) { return "127.0.0.1:" + std::to_string(srv.port); };
    EngineRun run(dev, d);
    run.engine->SetLimitsForTest(0ms, 0ms, 0, 60s);
    struct Case {
      const char* name;
      std::string first;  // empty: the host half-closes without a word
    };
    const Case cases[] = {{"speaks", "GET / HTTP/1.1\r\n"}, {"half-closes", ""}};
    size_t dials = 0;
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      int c = Connect("198.18.0.12", 8080);
      ASSERT_GE(c, 0);
      if (tc.first.empty())
        shutdown(c, SHUT_WR);
      else
        send(c, tc.first.data(), tc.first.size(), 0);
      for (int i = 0; i < 1000 && d->Metas().size() == dials; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(d->Metas().size(), dials + 1);  // long before the minute's wait
      EXPECT_EQ(d->Initials().at(dials), tc.first);
      dials++;
      close(c);
    }
    int silent = Connect("198.18.0.12", 8081);
    ASSERT_GE(silent, 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(d->Metas().size(), dials);  // still waiting for its first word
    EXPECT_FALSE(run.engine->Stop(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(run.engine->ActiveFlows(), 0);
    char b;
    EXPECT_LE(recv(silent, &b, 1, 0), 0);  // the stack reset it
    close(silent);
    EXPECT_EQ(d->Metas().size(), dials);
  });
}

TEST(Engine, BulkDataBothWaysAndIPv6) {
  InNamespace([](auto dev) {
    TCPServer srv(Echo);
    auto d = std::make_shared<TestDialer>();
    d->target = [&](const Meta&) { return "127.0.0.1:" + std::to_string(srv.port); };
    d->opaquePort = 8443;
    EngineRun run(dev, d);
    struct Case {
      std::string ip;
      uint16_t port;
    };
    for (auto [ip, port] : {Case{"198.18.0.7", 443}, Case{"2001:db8::7", 443}, Case{"198.18.0.8", 8443}}) {
      int c = Connect(ip, port);
      ASSERT_GE(c, 0) << ip;
      std::string data(8 << 20, 0);
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
      std::string back;
      std::thread reader([&] { back = ReadAll(c, data.size() + 1); });
      size_t off = 0;
      while (off < data.size()) {
        ssize_t n = send(c, data.data() + off, std::min<size_t>(65536, data.size() - off), 0);
        ASSERT_GT(n, 0);
        off += n;
      }
      shutdown(c, SHUT_WR);
      reader.join();
      close(c);
      EXPECT_EQ(back.size(), data.size()) << ip;
      EXPECT_TRUE(back == data) << ip;
      EXPECT_EQ(run.link->DroppedOutbound(),
                0u);  // a busy adapter holds the stack back, it does not lose segments
    }
    auto metas = d->Metas();
    ASSERT_EQ(metas.size(), 3u);
    EXPECT_EQ(metas[1].IP.String(), "2001:db8::7");
    EXPECT_TRUE(metas[1].IP.Is6());
  });
}

// Many flows trading short messages at once: the loops find the stack thread now asleep
// (and hand their flows' bytes and ends to the stack themselves) and now awake (and leave
// them to it), and nothing is lost, doubled or reordered either way.
TEST(Engine, ManyFlowsTradingShortMessagesLoseNothing) {
  InNamespace([](auto dev) {
    TCPServer srv(Echo);
    auto d = std::make_shared<TestDialer>();
    d->target = [&](const Meta&) { return "127.0.0.1:" + std::to_string(srv.port); };
    EngineRun run(dev, d);
    constexpr int kFlows = 24, kTurns = 40;
    std::atomic<int> good{0};
    std::vector<std::thread> hosts;
    for (int f = 0; f < kFlows; ++f) {
      hosts.emplace_back([f, &good] {
        int c = Connect("198.18.1." + std::to_string(f + 1), 80);
        if (c < 0) return;
        bool ok = true;
        for (int t = 0; t < kTurns && ok; ++t) {
          std::string msg = "flow " + std::to_string(f) + " turn " + std::to_string(t) + std::string(t * 37, 'x');
          ok = send(c, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size());
          std::string back;
          char buf[4096];
          while (ok && back.size() < msg.size()) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            ok = n > 0;
            if (ok) back.append(buf, n);
          }
          ok = ok && back == msg;
        }
        shutdown(c, SHUT_WR);
        char b;
        ok = ok && recv(c, &b, 1, 0) == 0;  // the far side's end reaches the host
        close(c);
        if (ok) good++;
      });
    }
    for (auto& h : hosts) h.join();
    EXPECT_EQ(good.load(), kFlows);
    EXPECT_EQ(run.link->DroppedOutbound(), 0u);
  });
}

TEST(Engine, AFailedDialClosesAfterTheHandshakeAndCountsNothing) {
  InNamespace([](auto dev) {
    auto d = std::make_shared<TestDialer>();
    d->fail = true;
    d->target = [](const Meta&) { return std::string("127.0.0.1:9"); };
    auto cnt = std::make_shared<Counter>();
    EngineRun run(dev, d, {.Counter = cnt});
    int c = Connect("198.18.0.9", 8080);
    ASSERT_GE(c, 0);  // the handshake succeeded
    send(c, "x", 1, 0);
    char b;
    EXPECT_LE(recv(c, &b, 1, 0), 0);
    close(c);
    EXPECT_EQ(cnt->opens, 0);
    EXPECT_EQ(cnt->up + cnt->down, 0);
  });
}

TEST(Engine, IdleTCPRelayEndsBothSides) {
  InNamespace([](auto dev) {
    std::atomic<bool> farClosed{false};
    TCPServer srv([&](int c) {
      char b;
      if (recv(c, &b, 1, 0) == 0) farClosed = true;
    });
    auto d = std::make_shared<TestDialer>();
    d->target = [&](const Meta&) { return "127.0.0.1:" + std::to_string(srv.port); };
    EngineRun run(dev, d);
    run.engine->SetLimitsForTest(400ms, 0ms, 0, 50ms);
    int c = Connect("198.18.0.10", 22);
    ASSERT_GE(c, 0);
    auto start = std::chrono::steady_clock::now();
    char b;
    EXPECT_LE(recv(c, &b, 1, 0), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
    close(c);
    for (int i = 0; i < 1000 && !farClosed; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(farClosed);
  });
}

// A UDP socket of the host in the namespace.
struct UDPClient {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  UDPClient() { SetTimeout(fd, 2s); }
  ~UDPClient() { close(fd); }
  void SendTo(const std::string& ip, uint16_t port, const std::string& data) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::string Recv() {
    char buf[9216];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n < 0 ? std::string() : std::string(buf, n);
  }
};

// A UDP echo server on loopback.
struct UDPEcho {
  int fd;
  uint16_t port;
  std::atomic<bool> stop{false};
  std::thread th;
  bool silent;
  explicit UDPEcho(bool silent = false) : silent(silent) {
    fd = Listen(SOCK_DGRAM, &port);
    SetTimeout(fd, 50ms);
    th = std::thread([this] {
      while (!stop) {
        char buf[9216];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0 || this->silent) continue;
        sendto(fd, buf, n, 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~UDPEcho() {
    stop = true;
    th.join();
    close(fd);
  }
};

TEST(Engine, StopEndsDialsInFlight) {
  InNamespace([](auto dev) {
    auto d = std::make_shared<TestDialer>();
    d->hang = true;
    d->target = [](const Meta&) { return std::string("127.0.0.1:9"); };
    EngineRun run(dev, d);
    run.engine->SetLimitsForTest(0ms, 0ms, 0, 50ms);
    int c = Connect("198.18.0.11", 80);
    ASSERT_GE(c, 0);
    UDPClient u;
    u.SendTo("198.18.0.11", 4001, "x");
    for (int i = 0; i < 500 && d->started < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(d->started, 2);
    EXPECT_FALSE(run.engine->Stop(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(d->canceled, 2);  // the dials saw the engine's stop
    EXPECT_EQ(run.engine->ActiveFlows(), 0);
    EXPECT_EQ(run.engine->UDPFlows(), 0);
    close(c);
  });
}

// A burst of flows dials a bounded number at a time on each loop; behind dials that hang the
// rest wait a while, then go too, and the engine's stop ends them all.
TEST(Engine, ABurstDialsABoundedNumberAtOnceAndTheRestAfterAWait) {
  InNamespace([](auto dev) {
    auto d = std::make_shared<TestDialer>();
    d->hang = true;
    d->target = [](const Meta&) { return std::string("127.0.0.1:9"); };
    EngineRun run(dev, d);
    run.engine->SetLimitsForTest(0ms, 0ms, 0, 50ms);
    const int bound = static_cast<int>(kDialsPerLoop * run.runtime.LoopCount());
    // A port of its own for each flow, and the moment before its connect: it cannot have
    // arrived earlier.
    std::vector<int> socks;
    std::vector<std::chrono::steady_clock::time_point> connecting;
    for (int i = 0; i < bound + 10; ++i) {
      connecting.push_back(std::chrono::steady_clock::now());
      int c = Connect("198.18.0.11", static_cast<uint16_t>(1000 + i));
      ASSERT_GE(c, 0);
      socks.push_back(c);
    }
    for (int i = 0; i < 500 && d->started < bound; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(d->started, bound);
    for (int i = 0; i < 500 && d->started < bound + 10; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(d->started, bound + 10);
    // Every place was held, so ten at least waited their while before they dialled.
    auto dialed = d->DialedAt();
    int waited = 0;
    for (int i = 0; i < bound + 10; ++i) {
      auto at = dialed.find(static_cast<uint16_t>(1000 + i));
      waited += at != dialed.end() && at->second - connecting[i] >= kDialWait;
    }
    EXPECT_GE(waited, 10);
    EXPECT_EQ(run.engine->ActiveFlows(), bound + 10);
    EXPECT_FALSE(run.engine->Stop(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(d->canceled, bound + 10);
    EXPECT_EQ(run.engine->ActiveFlows(), 0);
    for (int c : socks) close(c);
  });
}

// A relay that outlives Stop's deadline is reported, not waited for, and still ends on its
// own, with what it uses kept alive after the engine is gone.
TEST(Engine, StopReportsWhatOutlivesItsDeadline) {
  InNamespace([](auto dev) {
    auto d = std::make_shared<TestDialer>();
    d->hang = true;
    d->deaf = true;
    d->target = [](const Meta&) { return std::string("127.0.0.1:9"); };
    auto run = std::make_unique<EngineRun>(dev, d);
    int c = Connect("198.18.0.11", 80);
    ASSERT_GE(c, 0);
    for (int i = 0; i < 500 && d->started < 1; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(d->started, 1);
    auto start = std::chrono::steady_clock::now();
    auto err = run->engine->Stop(start + 100ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("still"), std::string::npos) << err.Message();
    EXPECT_EQ(run->engine->ActiveFlows(), 1);
    EXPECT_FALSE(run->engine->Stop(std::chrono::steady_clock::now()));  // a second call does nothing
    run->engine.reset();
    d->deaf = false;  // the relay ends after its engine
    for (int i = 0; i < 500 && d->canceled < 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(d->canceled, 1);
    close(c);
    run.reset();
  });
}

TEST(Engine, UDPFlowsLiveShortUntilAssured) {
  InNamespace([](auto dev) {
    UDPEcho echo;
    auto d = std::make_shared<TestDialer>();
    d->target = [&](const Meta&) { return "127.0.0.1:" + std::to_string(echo.port); };
    EngineRun run(dev, d);
    auto waitFlows = [&](int64_t n, std::chrono::seconds max) {
      auto start = std::chrono::steady_clock::now();
      while (run.engine->UDPFlows() != n && std::chrono::steady_clock::now() - start < max)
        std::this_thread::sleep_for(10ms);
      return std::chrono::steady_clock::now() - start;
    };

    // Far apart limits, so that a loaded machine cannot blur which one ended the flow.
    run.engine->SetLimitsForTest(30s, 1s, 0);
    UDPClient once;
    once.SendTo("198.18.0.20", 4000, "ping");
    EXPECT_EQ(once.Recv(), "ping");
    EXPECT_EQ(run.engine->UDPFlows(), 1);
    waitFlows(0, 25s);
    EXPECT_EQ(run.engine->UDPFlows(), 0);  // ended by the 1 s limit: the 30 s one is still ahead

    run.engine->SetLimitsForTest(6s, 1s, 0);
    UDPClient assured;
    assured.SendTo("198.18.0.20", 4000, "a");
    EXPECT_EQ(assured.Recv(), "a");
    assured.SendTo("198.18.0.20", 4000, "b");
    EXPECT_EQ(assured.Recv(), "b");
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(run.engine->UDPFlows(), 1);  // assured: outlives the short limit
    waitFlows(0, 30s);
    EXPECT_EQ(run.engine->UDPFlows(), 0);  // and still ends at the long one
    auto metas = d->Metas();
    ASSERT_GE(metas.size(), 2u);
    EXPECT_TRUE(metas[0].UDP);
    EXPECT_EQ(metas[0].Port, 4000);
    EXPECT_EQ(metas[0].IP.String(), "198.18.0.20");
  });
}

struct FixedDNS : DNSResponder {
  std::atomic<int> queries{0};
  std::atomic<size_t> answerSize{0};  // set by the test while the engine's thread answers
  asio::awaitable<base::Result<std::vector<uint8_t>>> Respond(std::span<const uint8_t> q) override {
    queries++;
    if (q.size() < 2 || q[0] == 0xff) co_return base::New("unparsable");
    std::vector<uint8_t> a(q.begin(), q.end());
    if (size_t n = answerSize.load()) a.resize(n);
    a.push_back('!');
    co_return a;
  }
};

TEST(Engine, UDPFlowCapDropsNewFlowsLogsOnceAndStillAnswersDNS) {
  InNamespace([](auto dev) {
    UDPEcho silent(true);
    auto d = std::make_shared<TestDialer>();
    d->target = [&](const Meta&) { return "127.0.0.1:" + std::to_string(silent.port); };
    auto dns = std::make_shared<FixedDNS>();
    EngineRun run(dev, d, {.DNS = dns});
    run.engine->SetLimitsForTest(0ms, 0ms, 3);
    base::LogCaptureStart();
    std::vector<std::unique_ptr<UDPClient>> cs;
    for (int i = 0; i < 3; ++i) {
      cs.push_back(std::make_unique<UDPClient>());
      cs.back()->SendTo("198.18.1.1", 5000 + i, "x");
    }
    for (int i = 0; i < 1000 && run.engine->UDPFlows() < 3; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(run.engine->UDPFlows(), 3);
    UDPClient extra, extra2;
    extra.SendTo("198.18.1.1", 6000, "y");
    extra2.SendTo("198.18.1.1", 6001, "y");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(d->Metas().size(), 3u);  // neither was dialled
    UDPClient q;
    q.SendTo("192.0.2.53", 53, "qq");
    EXPECT_EQ(q.Recv(), "qq!");
    q.SendTo("192.0.2.53", 53, "\xff");  // no answer, flow stays
    q.SendTo("192.0.2.53", 53, "zz");
    EXPECT_EQ(q.Recv(), "zz!");
    std::string log = base::LogCaptureTake();
    size_t first = log.find(
        "tun: 3 UDP flows are open at once; new UDP flows are dropped until some end (this keeps the "
        "machine's own UDP ports from running out)\n");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("UDP flows are open at once", first + 10), std::string::npos) << log;
    EXPECT_EQ(d->Metas().size(), 3u);  // DNS was never dialled
  });
}

// A responder that knows some answers at once: those are given without a flow; the rest
// (here: queries starting with 'f') go the long way.
struct QuickDNS : FixedDNS {
  std::atomic<int> quick{0};
  std::optional<base::Result<std::vector<uint8_t>>> RespondNow(std::span<const uint8_t> q) override {
    if (!q.empty() && q[0] == 'f') return std::nullopt;
    quick++;
    if (q.size() < 2) return base::Result<std::vector<uint8_t>>(base::New("unparsable"));
    std::vector<uint8_t> a(q.begin(), q.end());
    a.push_back('?');
    return a;
  }
};

TEST(Engine, DNSKnownAtOnceIsAnsweredWithoutAFlow) {
  InNamespace([](auto dev) {
    auto d = std::make_shared<TestDialer>();
    d->target = [](const Meta&) { return std::string("127.0.0.1:9"); };
    auto dns = std::make_shared<QuickDNS>();
    EngineRun run(dev, d, {.DNS = dns});
    UDPClient q;
    q.SendTo("192.0.2.53", 53, "ab");
    EXPECT_EQ(q.Recv(), "ab?");
    EXPECT_EQ(run.engine->ActiveFlows(), 0);
    q.SendTo("192.0.2.53", 53, "x");  // refused at once: no answer, nothing else
    q.SendTo("192.0.2.53", 53, "fwd");
    EXPECT_EQ(q.Recv(), "fwd!");  // the long way
    EXPECT_EQ(dns->quick, 2);
    EXPECT_EQ(dns->queries, 1);
    EXPECT_TRUE(d->Metas().empty());
  });
}

TEST(Engine, DNSOverTCPFramesAnswersAndClosesOnOversize) {
  InNamespace([](auto dev) {
    auto d = std::make_shared<TestDialer>();
    d->target = [](const Meta&) { return std::string("127.0.0.1:9"); };
    auto dns = std::make_shared<FixedDNS>();
    EngineRun run(dev, d, {.DNS = dns});
    int c = Connect("192.0.2.53", 53);
    ASSERT_GE(c, 0);
    std::string q(
        "\x00\x03"
        "abc",
        5);
    send(c, q.data(), q.size(), 0);
    char buf[16];
    ASSERT_EQ(recv(c, buf, 6, MSG_WAITALL), 6);
    EXPECT_EQ(std::string(buf, 6), std::string("\x00\x04"
                                               "abc!",
                                               6));
    dns->answerSize = 70000;
    send(c, q.data(), q.size(), 0);
    EXPECT_LE(recv(c, buf, 1, 0), 0);  // closed, no answer
    close(c);
    EXPECT_TRUE(d->Metas().empty());
  });
}

}  // namespace
}  // namespace qv::tun
