/*
 * Checks the list rules on literal bodies, whole refreshes against an in-process HTTP server
 * reached through a SOCKS5 server, and the loop with periods of a few milliseconds. The fixture
 * seeds a temporary directory with old lists, so a test can tell a replaced file from a kept one.
 * Its rebuild callback reads the files into a router and counts its runs, which shows both whether
 * a rebuild happened and what the new lists decide. The HTTP server answers on its own thread from
 * a table that the test fills under a mutex before it starts a refresh.
 */
#include "core/listrefresh/listrefresh.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/atomic_file.h"
#include "base/log.h"
#include "core/supervisor/brain.h"
#include "support/testpeers.h"

namespace qv::listrefresh {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A one-request-per-connection HTTP server on loopback that answers each path from a table.
class ListServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };
  ListServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so bind takes a free one and getsockname below reads back which. The
    // socket is listening before the constructor returns, so a client may connect at once.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the socket down makes the blocked accept fail, which ends serve. The join then has to
  // finish before the members that serve uses are destroyed.
  ~ListServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  void Set(const std::string& path, Answer a) {
    std::lock_guard l(mu_);
    answers_[path] = std::move(a);
  }
  int Hits() const { return hits_; }
  std::string Site() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[2048];
      // The header may arrive in pieces, so reading goes on until the blank line that ends it, or
      // until the peer closes.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      hits_++;
      std::string path;
      // The second read overwrites the first: "GET /bypass/china_domain.txt HTTP/1.1" leaves the
      // method behind and keeps the path.
      std::istringstream(req) >> path >> path;
      // A path without an entry in the table keeps this answer, so a test gets a 404 by not
      // setting the path.
      Answer a{404, "not found"};
      {
        // The answer is copied under the lock, so the slow write to the socket runs without it.
        std::lock_guard l(mu_);
        if (auto it = answers_.find(path); it != answers_.end()) a = it->second;
      }
      std::string out = "HTTP/1.1 " + std::to_string(a.status) +
                        " X\r\nContent-Length: " + std::to_string(a.body.size()) +
                        "\r\nConnection: close\r\n\r\n" + a.body;
      // write may take only part of the data, so the loop goes on from the offset reached.
      for (size_t off = 0; off < out.size();) {
        ssize_t n = ::write(c, out.data() + off, out.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;  // guards answers_
  std::map<std::string, Answer> answers_;
  // Atomic because the test thread reads it without taking mu_.
  std::atomic<int> hits_{0};
};

std::string Read(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(CheckList, KeepsTheReadersSkipRulesAndRefusesNonLists) {
  // The accepted bodies mix CRLF ends, surrounding spaces, a wildcard and a trailing dot. Among
  // the refused ones, "qq.com" followed by "bad name.com" shows that one bad line refuses the
  // whole list, and "/33" is longer than the 32 bits of an IPv4 address.
  struct Case {
    Kind kind;
    std::string body;
    bool ok;
  } cases[] = {
      {Kind::Domain, "# header\n\nqq.com\r\n  *.cn.example  \n163.com.\n", true},
      {Kind::CIDR, "# v4\n1.0.1.0/24\n\n   \n223.255.252.0/23\r\n", true},
      {Kind::Domain, "", false},
      {Kind::Domain, "\n  \n# only comments\n", false},
      {Kind::Domain, "<!DOCTYPE html>\n<html><body>Not here</body></html>\n", false},
      {Kind::Domain, "qq.com\nbad name.com\n", false},
      {Kind::CIDR, "1.0.1.0/24\nqq.com\n", false},
      {Kind::CIDR, "1.0.1.0/33\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckList(c.kind, c.body).ok(), c.ok) << c.body;
  EXPECT_FALSE(CheckList(Kind::Domain, std::string(kMaxListBytes + 1, 'a')).ok());
}

// Gives each test old lists on disk and a client that can reach the list server only by way of the
// SOCKS5 server. The HTTP server is a member and is already listening when SetUp runs, so its
// address can go straight into client.
class Refresh : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-listrefresh-XXXXXX";
    dir = mkdtemp(tmpl);
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means the write
    // succeeded.
    ASSERT_FALSE(base::WriteFileAtomic(dir + "/china_domain.txt", "old-domain.example\n", 0644));
    ASSERT_FALSE(base::WriteFileAtomic(dir + "/china_cidr4.txt", "192.0.2.0/24\n", 0644));
    auto s = testpeers::StartMicrosocks();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    socks = std::move(*s);
    ASSERT_TRUE(testpeers::WaitTCP(socks->port));
    client = {socks->Addr(), server.Site()};
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs one refresh whose rebuild reads the lists back into a router, as the run's does.
  base::Error RefreshNow() {
    // The capture spans this one refresh, and log is overwritten by each call.
    base::LogCaptureStart();
    auto err = RefreshOnce(base::Context::Background(), client, dir, [this]() -> base::Error {
      rebuilds++;
      config::Config cfg;
      auto r =
          supervisor::RebuildRouterFromFiles(cfg, dir + "/china_domain.txt", dir + "/china_cidr4.txt", false);
      if (!r.ok()) return r.error();
      // Reached only when the files could be read back; after a failed rebuild the previous router
      // stays.
      router = *r;
      return {};
    });
    log = base::LogCaptureTake();
    return err;
  }

  std::string dir;
  ListServer server;
  std::unique_ptr<testpeers::SocksServer> socks;
  Client client;
  int rebuilds = 0;
  std::shared_ptr<const route::Router> router;
  std::string log;
};

TEST_F(Refresh, AGoodListReplacesTheFilesAndIsDecidedAsItSays) {
  const std::string domains = "# china domains\n\nonly-new.example\r\n# end\n";
  server.Set("/bypass/china_domain.txt", {200, domains});
  server.Set("/bypass/china_cidr4.txt", {200, "\n198.51.100.0/24\n"});
  ASSERT_FALSE(RefreshNow());
  EXPECT_EQ(Read(dir + "/china_domain.txt"), domains);  // stored exactly as received
  EXPECT_EQ(Read(dir + "/china_cidr4.txt"), "\n198.51.100.0/24\n");
  EXPECT_FALSE(fs::exists(dir + "/china_domain.txt.tmp"));
  // Compares all permission bits, so a file with more or fewer rights than 0644 fails as well.
  EXPECT_EQ((fs::status(dir + "/china_domain.txt").permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_NE(log.find("the china list was refreshed and hot-reloaded"), std::string::npos) << log;
  ASSERT_EQ(rebuilds, 1);
  // The list holds "only-new.example"; the name asked for is below it, so this also shows that an
  // entry covers its subdomains.
  route::Meta name{.Domain = "www.only-new.example", .Port = 443};
  EXPECT_EQ(router->Decide(name), route::Decision::Direct);
  route::Meta addr{.IP = *base::IPAddr::Parse("198.51.100.9"), .Port = 443};
  EXPECT_EQ(router->Decide(addr), route::Decision::Direct);
  route::Meta gone{.IP = *base::IPAddr::Parse("192.0.2.9"), .Port = 443};
  EXPECT_NE(router->Decide(gone), route::Decision::Direct);
}

TEST_F(Refresh, A404KeepsTheOldListAndTheDomainListAlreadyStored) {
  server.Set("/bypass/china_domain.txt", {200, "fresh.example\n"});
  // No answer for the CIDR path: the server says 404.
  ASSERT_TRUE(RefreshNow());
  // The domain list comes first in kLists, so it is already stored when the CIDR download fails.
  EXPECT_EQ(Read(dir + "/china_domain.txt"), "fresh.example\n");
  EXPECT_EQ(Read(dir + "/china_cidr4.txt"), "192.0.2.0/24\n");
  EXPECT_EQ(rebuilds, 0);
  EXPECT_NE(log.find("the list refresh failed (the old list is kept): fetching china_cidr4.txt: HTTP 404"),
            std::string::npos)
      << log;
}

TEST_F(Refresh, AnEmptyOrHTMLAnswerKeepsTheOldList) {
  for (std::string body : {std::string(), std::string("<html><head><title>Error</title></head></html>\n")}) {
    server.Set("/bypass/china_domain.txt", {200, body});
    // This answer is good, yet the old CIDR file has to stay: the domain list fails its check
    // first and FetchLists stops there.
    server.Set("/bypass/china_cidr4.txt", {200, "198.51.100.0/24\n"});
    ASSERT_TRUE(RefreshNow()) << body;
    EXPECT_EQ(Read(dir + "/china_domain.txt"), "old-domain.example\n");
    EXPECT_EQ(Read(dir + "/china_cidr4.txt"), "192.0.2.0/24\n");
    EXPECT_NE(log.find("the list refresh failed (the old list is kept): checking china_domain.txt"),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(rebuilds, 0);
}

TEST_F(Refresh, TheDownloadNeverGoesAroundTheProxy) {
  server.Set("/bypass/china_domain.txt", {200, "fresh.example\n"});
  testpeers::ReservedPort nothing;
  // The proxy address changes while the list server stays reachable, so zero hits below proves
  // that no direct attempt was made.
  client.SocksAddr = nothing.Addr();
  ASSERT_TRUE(RefreshNow());
  EXPECT_EQ(server.Hits(), 0);
  EXPECT_NE(log.find("fetching china_domain.txt: "), std::string::npos) << log;
  EXPECT_EQ(Read(dir + "/china_domain.txt"), "old-domain.example\n");
}

TEST(RefreshLoop, WaitsForHealthThenTicksOnlyWhenHealthy) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<int> asks{0}, refreshes{0};
  std::atomic<bool> healthy{false};
  std::thread loop([&, c = ctx] {
    RefreshLoop(
        c, 50ms,
        [&] {
          asks++;
          return healthy.load();
        },
        [&] { refreshes++; }, 5ms);
  });
  while (asks < 3) std::this_thread::sleep_for(1ms);
  // Three questions mean that the loop has been told "not healthy" at least twice and waited after
  // each answer.
  EXPECT_EQ(refreshes.load(), 0);  // not before the tunnel is healthy
  healthy = true;
  while (refreshes < 1) std::this_thread::sleep_for(1ms);
  healthy = false;  // ticks now do nothing
  // Long enough for the ticks at about 50 ms and 100 ms after the first refresh, both of which
  // find the tunnel unhealthy.
  std::this_thread::sleep_for(130ms);
  EXPECT_EQ(refreshes.load(), 1);
  healthy = true;
  while (refreshes < 2) std::this_thread::sleep_for(1ms);
  // Ends the loop's wait. The join must follow before the counters captured by reference go out of
  // scope.
  cancel({});
  loop.join();
}

}  // namespace
}  // namespace qv::listrefresh
