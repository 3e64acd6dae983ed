// Any local user can connect to a loopback web server. Neither the leak-check page server nor
// the server's web admin page may be held or brought down that way: each is started under a
// low descriptor limit, flooded with connections that never send a whole request, and must
// close an unfinished header in time and go on answering the next well-formed request; and
// another user's requests that trickle forever never keep the token holder waiting.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.h"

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

// The status of the answer to one request (whole, as sent) on a connection of its own; 0
// when none came within the limit.
int Exchange(int port, const std::string& req, std::string* body, std::chrono::milliseconds limit) {
  int fd = Connect(port, false);
  if (fd < 0) return 0;
  timeval tv{static_cast<time_t>(limit.count() / 1000), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[8192];
  pollfd p{fd, POLLIN, 0};
  for (auto end = Clock::now() + limit; Clock::now() < end;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (::poll(&p, 1, std::max(left, 1)) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  int status = 0;
  std::sscanf(raw.c_str(), "HTTP/1.1 %d", &status);
  if (body) *body = raw.substr(std::min(raw.size(), raw.find("\r\n\r\n") + 4));
  return status;
}

int Ask(int port, const std::string& target, const std::string& host, std::string* body = nullptr,
        std::chrono::milliseconds limit = 60s, const std::string& extraHeaders = "") {
  return Exchange(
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

// How another user's requests trickle: a header that never ends; a whole header whose body
// trickles; or a body over the server's limit, answered at once, whose sender keeps its
// connection open after the answer and trickles on into it.
enum class Slow { kHeader, kBody, kOverLimitBody };
const char* Name(Slow k) {
  return k == Slow::kHeader ? "header" : k == Slow::kBody ? "body" : "over-limit body";
}

// Another local user (uid 65534, in a child of its own) keeps kEach connections of each given
// kind, sending a byte a second into each, and opens one again the moment the server closes it.
class SlowRequests {
 public:
  static constexpr int kEach = 40;
  static constexpr int kMax = 2 * kEach;
  SlowRequests(int port, const std::string& host, std::vector<Slow> kinds) {
    std::vector<std::string> starts;
    for (Slow k : kinds)
      starts.push_back(k == Slow::kHeader
                           ? "GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Slow: "
                           : "POST /report HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " +
                                 (k == Slow::kBody ? "1000" : "99000000") + "\r\n\r\n");
    const int n = static_cast<int>(kinds.size()) * kEach;
    if (n > kMax) return;
    pid_ = ::fork();
    if (pid_ != 0) return;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(126);
    struct Slot {
      int fd = -1;
      bool started = false;   // its start is sent; it trickles on from there
      bool answered = false;  // the server has half closed it after an answer
    } slots[kMax];
    pollfd p[kMax];
    auto tick = Clock::now() + 1s;
    for (;;) {
      bool reopen = false;
      for (int i = 0; i < n; ++i) {
        Slot& s = slots[i];
        if (s.fd < 0) s = {Connect(port, true), false, false};
        reopen |= s.fd < 0;
        p[i] = {s.fd, static_cast<short>(s.answered ? 0 : s.started ? POLLIN : POLLOUT), 0};
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(tick - Clock::now()).count();
      ::poll(p, n, static_cast<int>(std::clamp<long long>(wait, 0, reopen ? 50 : 1000)));
      bool trickle = Clock::now() >= tick;
      if (trickle) tick += 1s;
      char buf[512];
      for (int i = 0; i < n; ++i) {
        Slot& s = slots[i];
        const std::string& start = starts[i % starts.size()];
        if (s.fd < 0) continue;
        bool gone = p[i].revents & (POLLHUP | POLLERR);
        if (!s.started && !gone && (p[i].revents & POLLOUT)) {
          s.started = ::send(s.fd, start.data(), start.size(), MSG_NOSIGNAL) == ssize_t(start.size());
          gone = !s.started;
        } else if (s.started && (p[i].revents & POLLIN)) {
          ssize_t got = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (got == 0 && kinds[i % kinds.size()] == Slow::kOverLimitBody)
            s.answered = true;  // a reset tells when the server has really let go
          else
            gone |= got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }
        if (!gone && s.started && trickle) (void)!::send(s.fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (gone) {
          ::close(s.fd);
          s.fd = -1;
        }
      }
    }
  }
  ~SlowRequests() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool Running() {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) != 0) pid_ = -1;  // ended, and reaped
    return pid_ > 0;
  }

 private:
  pid_t pid_ = -1;
};

// Beside another user's trickling requests of each mix, each of the token holder's requests
// (target and extra headers, in turn) is answered within a second.
void ExpectAnsweredBesideSlowRequests(testing::Program& qv, int port, const std::string& host,
                                      const std::vector<std::pair<std::string, std::string>>& asks,
                                      const std::vector<std::vector<Slow>>& mixes) {
  for (const auto& kinds : mixes) {
    std::string mix;
    for (Slow k : kinds) mix += std::string(mix.empty() ? "slow " : " and ") + Name(k);
    SCOPED_TRACE(mix);
    SlowRequests slow(port, host, kinds);
    std::this_thread::sleep_for(2s);  // every place is theirs by now, and more wait behind
    ASSERT_TRUE(slow.Running());
    for (int i = 0; i < 8; ++i) {
      const auto& [target, headers] = asks[i % asks.size()];
      SCOPED_TRACE(target + " #" + std::to_string(i));
      auto start = Clock::now();
      EXPECT_EQ(Ask(port, target, host, nullptr, 5s, headers), 200);
      EXPECT_LT(Clock::now() - start, 1s);
      std::this_thread::sleep_for(250ms);
    }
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
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(http://127\.0\.0\.1:(\d+)(/\?t=[A-Za-z0-9_-]+))"))) << out;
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
  ASSERT_TRUE(qv.Start({"prlimit", kServerLimit, "--", QV_EXE, "server", "ui", "--listen", host, "--dir",
                        root.path},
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
                                   {{Slow::kBody, Slow::kHeader}, {Slow::kOverLimitBody, Slow::kHeader}});
}

TEST(LoopbackSlowRequests, ServerWebAdminPage) {
  testing::TempRoot root;
  const int port = FreePort();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  testing::Program qv;
  ASSERT_TRUE(qv.Start({QV_EXE, "server", "ui", "--listen", host, "--dir", root.path}, root.path + "/out",
                       {{"QV_PLATFORM_ROOT=" + root.path}, {}}));
  ASSERT_TRUE(qv.WaitForOutput("Tip:", 60s)) << qv.Output();
  std::smatch m;
  std::string out = qv.Output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(/\?t=([A-Za-z0-9_-]+))"))) << out;
  ExpectAnsweredBesideSlowRequests(
      qv, port, host,
      {{"/?t=" + std::string(m[1]), ""}, {"/api/shares", "X-QV-Token: " + std::string(m[1]) + "\r\n"}},
      {{Slow::kBody, Slow::kHeader}});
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
    return Exchange(tunnel.port(),
                    "POST /api/link HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + origin + "\r\n" + token +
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
