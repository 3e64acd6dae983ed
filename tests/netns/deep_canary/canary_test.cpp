// The canary as it runs: the system resolver asks dnsmasq (the resolver of this test's own
// network and mount namespaces), the STUN probes reach a UDP listener, and the HTTPS peer
// must see no connection at all on this edition.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "leakcheck/leakserve/deep.h"
#include "support/netns.h"

namespace qv {
namespace {

std::string g_dir;

int listenOn(int type, uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  if (type == SOCK_STREAM) ::listen(fd, 16);
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DeepCanary, ProbesNamesAndNoTLSAgainstLocalPeers) {
  int udp = listenOn(SOCK_DGRAM, 3478);
  int tls = listenOn(SOCK_STREAM, 443);
  ASSERT_GE(udp, 0);
  ASSERT_GE(tls, 0);
  auto targets = leakserve::CanaryTargetsFor(
      {"https://echo4.leak.test", "https://echo6.leak.test", "stun:stun.leak.test:3478", "https://trace.leak.test/cdn-cgi/trace"});
  auto [canary, marker] = leakserve::NewLiveCanary(targets);
  canary->Fire({});
  auto first = marker->Marks();
  canary->Fire({});
  auto both = marker->Marks();

  std::vector<std::string> got;
  char buf[2048];
  for (;;) {
    ssize_t n = ::recv(udp, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) break;
    got.emplace_back(buf, static_cast<size_t>(n));
  }
  ASSERT_EQ(got.size(), 8u);
  std::set<std::string> ids;
  for (const auto& g : got) {
    ASSERT_EQ(g.size(), 1200u);
    EXPECT_EQ(g.substr(0, 8), got[0].substr(0, 8));
    EXPECT_EQ(g.substr(20), got[0].substr(20));
    ids.insert(g.substr(8, 12));
  }
  EXPECT_EQ(ids.size(), 8u);

  // Both names reached dnsmasq, each its own; the first copy of the marks knows only one.
  ASSERT_EQ(first.QNames.size(), 1u);
  ASSERT_EQ(both.QNames.size(), 2u);
  const std::string log = slurp(g_dir + "/dns.log");
  for (const auto& n : both.QNames) {
    EXPECT_TRUE(std::regex_match(n, std::regex("[0-9a-f]{16}\\.leak\\.test"))) << n;
    EXPECT_NE(log.find(n), std::string::npos) << n << " not asked:\n" << log;
  }
  EXPECT_EQ(both.Flows.size(), 2u);
  for (const auto& f : both.Flows) EXPECT_EQ(f.Dst.String(), "127.0.0.1");

  // No TCP connection ever reached the HTTPS peer.
  int c = ::accept4(tls, nullptr, nullptr, SOCK_NONBLOCK);
  EXPECT_LT(c, 0);
  EXPECT_TRUE(marker->Reached().empty());
  ::close(udp);
  ::close(tls);
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using namespace qv;
  if (std::string why = nstest::CannotRunWith(false, {"/usr/sbin/ip", "/usr/sbin/dnsmasq"}); !why.empty()) {
    return qv::testing::RigUnavailable(why);
  }
  // A network and mount namespace of this process alone: they end with it.
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return qv::testing::RigUnavailable("cannot make namespaces");
  }
  g_dir = nstest::MakeTempDir("qv-canary");
  const std::string resolv = g_dir + "/resolv.conf";
  std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  if (::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
      std::system("ip link set lo up") != 0) {
    return qv::testing::RigUnavailable("cannot point the resolver at the test's own");
  }
  ::chmod(g_dir.c_str(), 0777);
  const std::string log = "--log-facility=" + g_dir + "/dns.log";  // made before the fork
  pid_t dns = fork();
  if (dns == 0) {
    execl("/usr/sbin/dnsmasq", "dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
          "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53", "--log-queries", log.c_str(),
          "--address=/leak.test/127.0.0.1", "--user=root", "--pid-file=", (char*)nullptr);
    _exit(127);
  }
  // Until dnsmasq answers.
  for (int i = 0; i < 100; ++i) {
    if (std::system("getent hosts stun.leak.test >/dev/null 2>&1") == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int rc = RUN_ALL_TESTS();
  ::kill(dns, SIGTERM);
  ::waitpid(dns, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return rc;
}
