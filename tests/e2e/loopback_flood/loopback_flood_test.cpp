// Any local user can connect to a loopback web server. Neither the leak-check page server nor
// the server's web admin page may be held or brought down that way: each is started under a
// low descriptor limit, flooded with connections that never send a whole request, and must
// close an unfinished header in time and go on answering the next well-formed request.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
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

// The status of the answer to one request on a connection of its own; 0 when none came
// within the limit.
int Ask(int port, const std::string& target, const std::string& host, std::string* body = nullptr,
        std::chrono::milliseconds limit = 60s) {
  int fd = Connect(port, false);
  if (fd < 0) return 0;
  timeval tv{static_cast<time_t>(limit.count() / 1000), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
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

// A page of another site reaches a loopback port by a name of its own that resolves here; the
// Host it sends gives it away, on the page and the API alike.
TEST(LoopbackHost, ServerWebAdminPageAnswersOnlyItsOwnPlace) {
  testing::TempRoot root;
  const int port = FreePort();
  const std::string p = std::to_string(port);
  testing::Program qv;
  ASSERT_TRUE(qv.Start({QV_EXE, "server", "ui", "--listen", "127.0.0.1:" + p, "--dir", root.path},
                       root.path + "/out", {{"QV_PLATFORM_ROOT=" + root.path}, {}}));
  ASSERT_TRUE(qv.WaitForOutput("Tip:", 60s)) << qv.Output();
  struct Case {
    std::string host;
    int status;
  } cases[] = {{"127.0.0.1:" + p, 200},  {"localhost:" + p, 200},     {"evil.test:" + p, 403},
               {"127.0.0.1:1", 403},     {"127.0.0.1", 403},           {"", 403},
               {"127.0.0.1:" + p + "0", 403}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(Ask(port, "/", c.host, nullptr, 20s), c.status);
  }
}

}  // namespace
}  // namespace qv
