#include "base/httpserve/httpserve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

namespace qv::httpserve {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback listener served by an Acceptor whose connections answer each request with its
// method, target and body size.
struct Served {
  int listenFd = -1;
  int port = 0;
  std::unique_ptr<Acceptor> acceptor;
  std::thread runner;

  Served(size_t max, Limits limits, std::chrono::milliseconds grace = 250ms,
         std::function<void(Conn&)> serve = nullptr) {
    auto fd = ListenTCP("127.0.0.1:0", 64, &port);
    EXPECT_TRUE(fd.ok());
    listenFd = fd.ok() ? *fd : -1;
    AcceptOptions o;
    o.MaxConnections = max;
    o.RoomGrace = grace;
    o.Serve = serve ? std::move(serve) : [limits](Conn& c) {
      Reader r(c, limits);
      Request req;
      while (r.Next(&req) == Reader::Status::kRequest) {
        Response out;
        out.Body = req.Method + " " + req.Target + " " + std::to_string(req.Body.size()) +
                   (req.BodyTooLarge ? " too large" : "") + " " + req.Header("HOST").value_or("-");
        out.KeepAlive = req.KeepAlive;
        if (!c.Write(out) || !out.KeepAlive) return;
      }
    };
    acceptor = std::make_unique<Acceptor>(o);
    runner = std::thread([this] { EXPECT_FALSE(acceptor->Run(listenFd)); });
  }
  ~Served() {
    acceptor->Stop();
    runner.join();
    acceptor.reset();
    ::close(listenFd);
  }
  int Dial() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
};

// Everything until the server closes, or what came within the limit.
std::string ReadAll(int fd, std::chrono::milliseconds limit = 10s) {
  std::string out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  for (auto end = Clock::now() + limit; Clock::now() < end;) {
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::read(fd, &c, 1) <= 0;
}

TEST(Reader, RequestsInTurnWithTheirLimits) {
  Limits l;
  l.BodyLimit = 8;
  Served s(4, l);
  struct Case {
    const char* what;
    std::string sent;
    std::string answer;  // the start of what comes back
  } cases[] = {
      {"two kept-alive requests in one write",
       "GET /a HTTP/1.1\r\nHost: h\r\n\r\nPOST /b?x=1 HTTP/1.1\r\nhost: h2\r\nContent-Length: "
       "3\r\nConnection: "
       "close\r\n\r\nabc",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nGET /a 0 hHTTP/1.1 200 OK\r\nContent-Length: 16\r\n"
       "Connection: close\r\n\r\nPOST /b?x=1 3 h2"},
      {"a body over the limit is not read", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\n123456789",
       "HTTP/1.1 200 OK\r\nContent-Length: 20\r\nConnection: close\r\n\r\nPOST / 0 too large -"},
      {"not HTTP", "hello\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = s.Dial();
    ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), ssize_t(c.sent.size()));
    EXPECT_EQ(ReadAll(fd), c.answer);
    ::close(fd);
  }
}

TEST(Reader, AHeaderThatNeverEndsClosesItsConnection) {
  Limits l;
  l.HeaderTimeout = 300ms;
  l.BodyTimeout = 300ms;
  Served s(4, l);
  for (std::string partial : {std::string(""), std::string("GET / HTTP/1.1\r\nHost: x"),
                              std::string("POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nab")}) {
    SCOPED_TRACE(partial);
    int fd = s.Dial();
    auto start = Clock::now();
    // Trickled a byte at a time the header still has to end in time.
    for (int i = 0; i < 10 && !partial.empty(); ++i) {
      (void)!::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
      partial = "x";
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(ClosedWithin(fd, 5000ms));
    EXPECT_LT(Clock::now() - start, 4s);
    ::close(fd);
  }
}

TEST(Acceptor, AtTheBoundTheLongestWaitingMakesRoom) {
  Limits l;
  l.HeaderTimeout = 60s;
  Served s(3, l);
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(s.Dial());
  std::this_thread::sleep_for(100ms);
  for (int round = 0; round < 20; ++round) {
    int fd = s.Dial();
    std::string req = "GET /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    EXPECT_NE(ReadAll(fd).find("GET /next 0 h"), std::string::npos) << round;
    ::close(fd);
  }
  EXPECT_TRUE(ClosedWithin(idle[0], 5000ms)) << "the oldest waiting connection made room";
  for (int fd : idle) ::close(fd);
}

bool StillOpen(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// Every place is held by a request that never ends: a header that never ends, or a whole
// header whose body trickles. While nobody waits none is closed; a caller arriving then takes
// the place of the one incomplete longest, and is answered long before any deadline.
TEST(Acceptor, ACallerAtTheBoundTakesThePlaceOfTheLongestIncompleteRequest) {
  Limits l;
  l.HeaderTimeout = 60s;
  l.BodyTimeout = 60s;
  for (std::string start : {std::string("GET / HTTP/1.1\r\nHost: h\r\nX-Slow: x"),
                            std::string("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nx")}) {
    SCOPED_TRACE(start);
    Served s(3, l, 100ms);
    std::vector<int> holders;
    for (int i = 0; i < 3; ++i) {
      holders.push_back(s.Dial());
      (void)!::send(holders.back(), start.data(), start.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(1s);
    for (int fd : holders) EXPECT_TRUE(StillOpen(fd)) << "closed with nobody waiting";

    int fd = s.Dial();
    std::string req = "GET /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    EXPECT_NE(ReadAll(fd, 10s).find("GET /next 0 h"), std::string::npos);
    ::close(fd);
    EXPECT_TRUE(ClosedWithin(holders[0], 5000ms)) << "the oldest made room";
    EXPECT_TRUE(StillOpen(holders[1]));
    EXPECT_TRUE(StillOpen(holders[2]));
    for (int h : holders) ::close(h);
  }
}

// A caller just accepted may not have sent its request yet (or its thread not read it): for
// a short grace it is not the one closed to make room for the next.
TEST(Acceptor, ANewcomerKeepsItsPlaceForTheGrace) {
  Served s(2, Limits{}, 5s);
  int late = s.Dial();
  std::this_thread::sleep_for(200ms);
  int next[2];
  for (int& fd : next) {
    fd = s.Dial();
    std::string req = "GET /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  }
  for (int fd : next) {
    EXPECT_NE(ReadAll(fd).find("GET /next 0 h"), std::string::npos);
    ::close(fd);
  }
  std::this_thread::sleep_for(500ms);
  std::string req = "GET /late HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  (void)!::send(late, req.data(), req.size(), MSG_NOSIGNAL);
  EXPECT_NE(ReadAll(late).find("GET /late 0 h"), std::string::npos) << "the newcomer was closed for room";
  ::close(late);
}

// Under load a connection's thread can start, or read what lies whole in its socket, long after
// the grace: the connection is not waiting on its peer, so a caller behind it does not take its
// place; it is answered, and then the caller.
TEST(Acceptor, AConnectionWhoseThreadIsLateKeepsItsPlace) {
  std::atomic<int> started{0};
  Served s(1, Limits{}, 50ms, [&](Conn& c) {
    if (started++ == 0) std::this_thread::sleep_for(1s);
    Reader r(c, Limits{});
    Request req;
    while (r.Next(&req) == Reader::Status::kRequest) {
      Response out;
      out.Body = "done " + req.Target;
      out.KeepAlive = false;
      if (!c.Write(out) || !out.KeepAlive) return;
    }
  });
  int first = s.Dial();
  std::string req = "GET /first HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(::send(first, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  int next = s.Dial();
  req = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(::send(next, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  EXPECT_NE(ReadAll(first).find("done /first"), std::string::npos)
      << "closed for room before its thread read it";
  EXPECT_NE(ReadAll(next).find("done /next"), std::string::npos);
  ::close(first);
  ::close(next);
}

// A client that asked for the body and waits for the interim answer before sending it (as curl
// does with a large upload) gets it, and then its answer.
TEST(Reader, AnExpectedContinueComesBeforeTheBody) {
  Limits l;
  l.Continue = true;
  Served s(2, l);
  int fd = s.Dial();
  std::string head = "PUT /b HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
  std::string interim(25, '\0');
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  ASSERT_EQ(::recv(fd, interim.data(), interim.size(), MSG_WAITALL), 25);
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  std::string rest = "abcGET /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), ssize_t(rest.size()));
  std::string got = ReadAll(fd);
  EXPECT_NE(got.find("PUT /b 3 h"), std::string::npos) << got;
  EXPECT_NE(got.find("GET /c 0 h"), std::string::npos) << got;
  ::close(fd);
}

// Answers each request for /big with more than the peer's buffers hold, and others at once.
void ServeBig(Conn& c) {
  static const std::string big(16 << 20, 'b');
  Reader r(c, Limits{});
  Request req;
  while (r.Next(&req) == Reader::Status::kRequest) {
    Response out;
    out.Body = req.Target == "/big" ? big : "small";
    out.KeepAlive = req.KeepAlive;
    if (!c.Write(out) || !out.KeepAlive) return;
  }
}

// Every place is held by a connection whose answer its peer does not read: the send waits on
// the peer, and a caller takes the place of the one that has waited longest, long before the
// send's own deadline ends it; the other's answer still goes out whole.
TEST(Acceptor, AnAnswerThatWaitsOnItsReaderMakesRoom) {
  Served s(2, Limits{}, 100ms, ServeBig);
  int holders[2];
  for (int& fd : holders) {
    fd = s.Dial();
    std::string req = "GET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(500ms);
  auto start = Clock::now();
  int fd = s.Dial();
  std::string req = "GET /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  EXPECT_NE(ReadAll(fd, 15s).find("small"), std::string::npos);
  EXPECT_LT(Clock::now() - start, 5s) << "it waited for the send's deadline";
  ::close(fd);
  // Reset, not closed behind the answer it never reads: nothing of it stays queued in the
  // kernel, where a close would keep it until the kernel's retries end.
  pollfd reset{holders[0], POLLRDHUP, 0};
  EXPECT_EQ(::poll(&reset, 1, 10000), 1);
  EXPECT_TRUE(reset.revents & (POLLERR | POLLHUP)) << "the closed-for-room connection was not reset";
  EXPECT_LT(ReadAll(holders[0], 5000ms).size(), size_t(16 << 20)) << "the longest waiting made room";
  EXPECT_GT(ReadAll(holders[1], 20000ms).size(), size_t(16 << 20)) << "the other was cut short";
  for (int h : holders) ::close(h);
}

// A connection whose thread is working on its answer is never the one closed for room: the
// caller waits until it is done.
TEST(Acceptor, AConnectionWorkingOnItsAnswerKeepsItsPlace) {
  Served s(1, Limits{}, 50ms, [](Conn& c) {
    Reader r(c, Limits{});
    Request req;
    while (r.Next(&req) == Reader::Status::kRequest) {
      if (req.Target == "/slow") std::this_thread::sleep_for(1500ms);
      Response out;
      out.Body = "done " + req.Target;
      out.KeepAlive = false;
      if (!c.Write(out) || !out.KeepAlive) return;
    }
  });
  int slow = s.Dial();
  std::string req = "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n";
  (void)!::send(slow, req.data(), req.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(300ms);
  int next = s.Dial();
  req = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
  (void)!::send(next, req.data(), req.size(), MSG_NOSIGNAL);
  EXPECT_NE(ReadAll(slow).find("done /slow"), std::string::npos);
  EXPECT_NE(ReadAll(next).find("done /next"), std::string::npos);
  ::close(slow);
  ::close(next);
}

}  // namespace
}  // namespace qv::httpserve
