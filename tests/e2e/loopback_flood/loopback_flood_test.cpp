// Any local user can connect to a loopback web server. Neither the leak-check page server nor
// the server's web admin page may be held or brought down that way: each is started under a
// low descriptor limit, flooded with connections that never send a whole request, and must
// close an unfinished header in time and go on answering the next well-formed request; and
// another user's requests that trickle forever, or answers that user reads slowly or never,
// never keep the token holder waiting.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.h"
#include "support/slow_peers.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kFlood = 2000;
// Below what the servers' connection bounds would take: the flood runs them out of descriptors.
// Not so under the sanitizers: their check of an object's type probes memory through a pipe of
// their own, and with no descriptor left reports a fault that is not there. There the flood
// meets only the connection bound; the plain build runs the servers dry.
#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kServerLimit = "--nofile=256:256";
#else
constexpr const char* kServerLimit = "--nofile=24:24";
#endif
// Each answer beside the slow peers comes within a second. Under the sanitizers, on a busy
// machine, the queue ahead of the caller goes through several times slower. A caller that got
// in only once a held connection was dropped would wait out the servers' 5 s header deadline,
// at least 3 s after the first ask (the peers have held every place for 2 s by then): two and
// a half seconds still tells the two apart.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kInTime = 2500ms;
#else
constexpr auto kInTime = 1s;
#endif

int Connect(int port, bool nonblocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int Ask(int port, const std::string& target, const std::string& host, std::string* body = nullptr,
        std::chrono::milliseconds limit = 60s, const std::string& extraHeaders = "") {
  return testing::ExchangeOnce(
      port,
      "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extraHeaders + "Connection: close\r\n\r\n",
      body, limit);
}

// How long the server kept a connection whose request header never ends; the limit when it
// was still open then.
Clock::duration UnfinishedHeaderKept(int port, const std::string& host, Clock::duration limit) {
  int fd = Connect(port, false);
  if (fd < 0) return Clock::duration::zero();
  std::string partial = "GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Slow: ";
  (void)!::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
  auto start = Clock::now();
  char c;
  pollfd p{fd, POLLIN, 0};
  while (Clock::now() - start < limit) {
    if (::poll(&p, 1, 200) > 0) {
      if (::read(fd, &c, 1) <= 0) break;
    }
    (void)!::send(fd, "x", 1, MSG_NOSIGNAL);  // trickles on, never ending the header
  }
  ::close(fd);
  return std::min(Clock::now() - start, limit);
}

struct Flood {
  std::vector<int> fds;
  explicit Flood(int port) {
    rlimit r{kFlood + 512, kFlood + 512};
    ::setrlimit(RLIMIT_NOFILE, &r);
    for (int i = 0; i < kFlood; ++i) {
      int fd = Connect(port, true);
      if (fd >= 0) fds.push_back(fd);
    }
  }
  ~Flood() {
    for (int fd : fds) ::close(fd);
  }
};

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool Alive(testing::Program& p) {
  return p.Wait(0ms) == -1;
}

// How another user holds a place: a header that never ends; a whole header whose body
// trickles; a body over the server's limit, answered at once, whose sender keeps its
// connection open after the answer and trickles on into it; 20,000 pipelined requests for the
// page whose answers are never read, or read a megabyte every 3 s.
enum class Slow { kHeader, kBody, kOverLimitBody, kNeverRead, kReadSlowly };

testing::SlowShape Shape(Slow k, const std::string& host) {
  using S = testing::SlowShape;
  const std::string trickled = "GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Slow: ";
  auto post = [&](const char* length) {
    return "POST /report HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " + length + "\r\n\r\n";
  };
  auto pipelined = [&] { return testing::Pipelined("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 20000); };
  switch (k) {
    case Slow::kHeader:
      return {S::kTrickle, "slow header", trickled};
    case Slow::kBody:
      return {S::kTrickle, "slow body", post("1000")};
    case Slow::kOverLimitBody:
      return {S::kTrickleAfterAnswer, "slow over-limit body", post("99000000")};
    case Slow::kNeverRead:
      return {S::kNeverRead, "answers never read", pipelined()};
    case Slow::kReadSlowly:
      return {S::kReadSlowly, "answers read 1 MB every 3 s", pipelined()};
  }
  return {};
}

struct Mix {
  std::vector<Slow> kinds;
  int each = 40;
};

// Beside another user's connections of each mix, each of the token holder's requests (target
// and extra headers, in turn) is answered within kInTime. What each mix did is printed: how
// many of 8 were answered in time and the longest wait.
void ExpectAnsweredBesideSlowRequests(testing::Program& qv, int port, const std::string& host,
                                      const std::vector<std::pair<std::string, std::string>>& asks,
                                      const std::vector<Mix>& mixes) {
  for (const auto& mix : mixes) {
    std::vector<testing::SlowShape> shapes;
    std::string name;
    for (Slow k : mix.kinds) {
      shapes.push_back(Shape(k, host));
      name += (name.empty() ? "" : " and ") + shapes.back().name;
    }
    name = std::to_string(mix.each) + " of each: " + name;
    SCOPED_TRACE(name);
    testing::SlowPeers slow(port, shapes, {.each = mix.each});
    std::this_thread::sleep_for(2s);  // every place is theirs by now, and more wait behind
    ASSERT_TRUE(slow.Running());
    int inTime = 0;
    Clock::duration longest{};
    for (int i = 0; i < 8; ++i) {
      const auto& [target, headers] = asks[i % asks.size()];
      SCOPED_TRACE(target + " #" + std::to_string(i));
      auto start = Clock::now();
      EXPECT_EQ(Ask(port, target, host, nullptr, 10s, headers), 200);
      auto took = Clock::now() - start;
      EXPECT_LT(took, kInTime);
      inTime += took < kInTime;
      longest = std::max(longest, took);
      std::this_thread::sleep_for(250ms);
    }
    std::printf(
        "%s: %d of 8 answered in time, the longest in %lld ms\n", name.c_str(), inTime,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
    EXPECT_TRUE(Alive(qv)) << qv.Output();
  }
}

TEST(LoopbackFlood, LeakCheckPageServer) {
  testing::TempRoot root;
  testing::Program qv;
  ASSERT_TRUE(qv.Start({"prlimit", kServerLimit, "--", QV_EXE, "leakcheck", "--no-reach"}, root.path + "/out",
                       {{"QV_PLATFORM_ROOT=" + root.path, "QV_LEAKCHECK_HARD_TIMEOUT=300s"}, {}}));
  ASSERT_TRUE(qv.WaitForOutput("It waits at most", 60s)) << qv.Output();
  std::smatch m;
  std::string out = qv.Output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(http://127\.0\.0\.1:(\d+)(/\?t=[A-Za-z0-9_-]+))")))
      << out;
  const int port = std::stoi(m[1]);
  const std::string page = m[2], host = "127.0.0.1:" + std::string(m[1]);

  EXPECT_LT(UnfinishedHeaderKept(port, host, 30s), 15s);
  {
    Flood flood(port);
    ASSERT_EQ(flood.fds.size(), size_t(kFlood));
    std::string body;
    EXPECT_EQ(Ask(port, page, host, &body), 200) << qv.Output();
    EXPECT_NE(body.find("<html"), std::string::npos);
    ASSERT_TRUE(Alive(qv)) << qv.Output();
  }
  EXPECT_EQ(Ask(port, page, host), 200) << qv.Output();
  EXPECT_TRUE(Alive(qv)) << qv.Output();
}

TEST(LoopbackFlood, ServerWebAdminPage) {
  testing::TempRoot root;
  const int port = FreePort();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  testing::Program qv;
  ASSERT_TRUE(
      qv.Start({"prlimit", kServerLimit, "--", QV_EXE, "server", "ui", "--listen", host, "--dir", root.path},
               root.path + "/out", {{"QV_PLATFORM_ROOT=" + root.path}, {}}));
  ASSERT_TRUE(qv.WaitForOutput("Tip:", 60s)) << qv.Output();

  EXPECT_LT(UnfinishedHeaderKept(port, host, 30s), 15s);
  {
    Flood flood(port);
    ASSERT_EQ(flood.fds.size(), size_t(kFlood));
    EXPECT_EQ(Ask(port, "/", host), 200) << qv.Output();
    ASSERT_TRUE(Alive(qv)) << qv.Output();
  }
  EXPECT_EQ(Ask(port, "/", host), 200) << qv.Output();
  EXPECT_TRUE(Alive(qv)) << qv.Output();
}

TEST(LoopbackSlowRequests, LeakCheckPageServer) {
  testing::TempRoot root;
  testing::Program qv;
  ASSERT_TRUE(qv.Start({QV_EXE, "leakcheck", "--no-reach"}, root.path + "/out",
                       {{"QV_PLATFORM_ROOT=" + root.path, "QV_LEAKCHECK_HARD_TIMEOUT=300s"}, {}}));
  ASSERT_TRUE(qv.WaitForOutput("It waits at most", 60s)) << qv.Output();
  std::smatch m;
  std::string out = qv.Output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(http://127\.0\.0\.1:(\d+)(/\?t=[A-Za-z0-9_-]+))")))
      << out;
  // The page server reads what an over-limit body still sends after its answer, so that closing
  // does not reset the answer away: that reading must not hold a place either.
  ExpectAnsweredBesideSlowRequests(qv, std::stoi(m[1]), "127.0.0.1:" + std::string(m[1]),
                                   {{std::string(m[2]), ""}},
                                   {{{Slow::kBody, Slow::kHeader}}, {{Slow::kOverLimitBody, Slow::kHeader}}});
}

// `qv server ui` on a free loopback port, up and showing its token.
struct ServerUI {
  testing::TempRoot root;
  testing::Program qv;
  int port = FreePort();
  std::string host = "127.0.0.1:" + std::to_string(port), token;
  void Start() {
    ASSERT_TRUE(qv.Start({QV_EXE, "server", "ui", "--listen", host, "--dir", root.path}, root.path + "/out",
                         {{"QV_PLATFORM_ROOT=" + root.path}, {}}));
    ASSERT_TRUE(qv.WaitForOutput("Tip:", 60s)) << qv.Output();
    std::smatch m;
    std::string out = qv.Output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(/\?t=([A-Za-z0-9_-]+))"))) << out;
    token = m[1];
  }
};

TEST(LoopbackSlowRequests, ServerWebAdminPage) {
  ServerUI ui;
  ASSERT_NO_FATAL_FAILURE(ui.Start());
  ExpectAnsweredBesideSlowRequests(
      ui.qv, ui.port, ui.host, {{"/?t=" + ui.token, ""}, {"/api/shares", "X-QV-Token: " + ui.token + "\r\n"}},
      {{{Slow::kBody, Slow::kHeader}}});
}

// Answers that wait on their reader hold no place either: another user asks for the page over
// and over on pipelined connections and never reads the answers, or reads them slowly enough
// to keep each send moving, with more connections than the server has places.
TEST(LoopbackSlowAnswers, ServerWebAdminPage) {
  ServerUI ui;
  ASSERT_NO_FATAL_FAILURE(ui.Start());
  ExpectAnsweredBesideSlowRequests(ui.qv, ui.port, ui.host,
                                   {{"/api/shares", "X-QV-Token: " + ui.token + "\r\n"}},
                                   {{{Slow::kNeverRead}, 40},
                                    {{Slow::kNeverRead}, 70},
                                    {{Slow::kReadSlowly}, 40},
                                    {{Slow::kReadSlowly}, 70},
                                    {{Slow::kNeverRead, Slow::kReadSlowly, Slow::kHeader, Slow::kBody}, 18}});
}

// A plain TCP forwarder from a loopback port of its own to the server's, as `ssh -L` is.
class Forwarder {
 public:
  explicit Forwarder(int to) : to_(to) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 16), 0);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Forwarder() {
    ::shutdown(listen_, SHUT_RDWR);  // ends the accept
    thread_.join();
    ::close(listen_);
  }
  int port() const { return port_; }

 private:
  void run() {
    std::vector<std::thread> pumps;
    for (int in; (in = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
      pumps.emplace_back([in, to = to_] {
        int out = Connect(to, false);
        pollfd p[2] = {{in, POLLIN, 0}, {out, POLLIN, 0}};
        char buf[16384];
        for (bool open = out >= 0; open && ::poll(p, 2, 30'000) > 0;)
          for (int i = 0; i < 2 && open; ++i) {
            if (!p[i].revents) continue;
            ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            open = n > 0 && ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
          }
        ::close(in);
        if (out >= 0) ::close(out);
      });
    for (auto& t : pumps) t.join();
  }
  int to_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The page is reached through a tunnel, whose local port is the user's choice, or by any
// loopback name; a page of another site reaches the port by a name of its own that resolves
// here, and the Host it sends gives it away, on the page and the API alike. A POST's Origin
// must be the place its Host names.
TEST(LoopbackHost, ServerWebAdminPageAnswersLoopbackNamesOnAnyPort) {
  testing::TempRoot root;
  const int port = FreePort();
  const std::string p = std::to_string(port);
  { std::ofstream(root.path + "/old.yaml") << "listen: ':10001'\npassword: pw\n"; }
  testing::Program qv;
  ASSERT_TRUE(qv.Start({QV_EXE, "server", "ui", "--listen", "127.0.0.1:" + p, "--dir", root.path},
                       root.path + "/out", {{"QV_PLATFORM_ROOT=" + root.path}, {}}));
  ASSERT_TRUE(qv.WaitForOutput("Tip:", 60s)) << qv.Output();
  std::smatch m;
  std::string out = qv.Output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(/\?t=([A-Za-z0-9_-]+))"))) << out;
  const std::string token = "X-QV-Token: " + std::string(m[1]) + "\r\n";
  Forwarder tunnel(port);
  const std::string t = std::to_string(tunnel.port()), tunnelHost = "localhost:" + t;

  struct Case {
    bool tunnelled;
    std::string host;
    int status;
  } cases[] = {{true, tunnelHost, 200},
               {true, "127.0.0.1:" + t, 200},
               {true, "[::1]:" + t, 200},
               {true, "evil.test:" + t, 403},
               {false, "127.0.0.1:" + p, 200},
               {false, "127.0.0.1", 200},
               {false, "localhost", 200},
               {false, "evil.test:" + p, 403},
               {false, "localhost.evil.test:" + p, 403},
               {false, "", 403}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + (c.tunnelled ? " through the tunnel" : ""));
    int to = c.tunnelled ? tunnel.port() : port;
    EXPECT_EQ(Ask(to, "/", c.host, nullptr, 20s), c.status);
    EXPECT_EQ(Ask(to, "/api/shares", c.host, nullptr, 20s, token), c.status);
  }

  auto post = [&](const std::string& host, const std::string& origin, std::string* body) {
    std::string form = "name=old&host=203.0.113.9";
    return testing::ExchangeOnce(tunnel.port(),
                                 "POST /api/link HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + origin +
                                     "\r\n" + token +
                                     "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                     std::to_string(form.size()) + "\r\nConnection: close\r\n\r\n" + form,
                                 body, 20s);
  };
  std::string body;
  EXPECT_EQ(post(tunnelHost, "http://" + tunnelHost, &body), 200);
  EXPECT_NE(body.find(R"("link":"qv://)"), std::string::npos) << body;
  EXPECT_EQ(post(tunnelHost, "http://127.0.0.1:" + p, &body), 403);
  EXPECT_EQ(body, "open this page through a local SSH tunnel to show a link\n");
  EXPECT_EQ(post(tunnelHost, "http://evil.test", &body), 403);
}

}  // namespace
}  // namespace qv
