/*
 * Tests the blob calls at three depths. The direct calls run against a real store behind a SOCKS5
 * server and against Canned, a loopback server that sends one fixed answer, which covers old
 * stores and size limits. The relay road runs against a lambda that stands for the Core and can
 * leave an item over or fail a chosen batch. The remaining tests check how the running server and
 * the fallback servers are picked from a configuration.
 */
#include "guardian/fleetblob/fleet_blob.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fleet/syncstore/syncstore.h"
#include "outbound/netconn/asio_conn.h"
#include "outbound/socks5/socks5.h"
#include "support/rig.h"
#include "support/testpeers.h"

namespace qv::fleetblob {
namespace {

namespace fs = std::filesystem;
const base::Context kBG = base::Context::Background();
using base::Error;

// Yields 32 characters, the length of a whole id, so ID('a') fits both prefixes "aaaaaaaa" and
// "aaaaaaaaaa" used below.
std::string ID(char c) {
  return std::string(32, c);
}

// Answers every connection with one fixed HTTP response.
class Canned {
 public:
  explicit Canned(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the system picks a free one, and getsockname reads it back for At.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        // stop_ is looked at after accept returns, because the destructor wakes the thread with a
        // connection of its own, which must not be counted or answered.
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        ++requests_;
        std::string got;
        char buf[4096];
        // Reads up to the blank line that ends the header; the fixed answer does not depend on the
        // request.
        while (got.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        size_t off = 0;
        // A write may take only part of the data, which matters for the answers of 1 MiB.
        while (off < answer_.size()) {
          ssize_t n = ::write(c, answer_.data() + off, answer_.size() - off);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
        ::close(c);
      }
    });
  }
  ~Canned() {
    // Set before the thread is woken, so that it sees the flag as soon as accept returns.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // A throwaway connection that releases accept if the shutdown alone has not done so.
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(c);
    // The listening socket is closed only after the join; closed earlier, its number could be
    // reused while the thread still calls accept on it.
    thread_.join();
    ::close(fd_);
  }
  Target At() const { return {"127.0.0.1:" + std::to_string(port_)}; }
  int Requests() const { return requests_; }

 private:
  std::string answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// The length is computed from body, so the client can tell a whole answer from a cut one, and an
// oversized one already by its header.
std::string Answer(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class ThroughSocks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs side by side out of each other's store, and the removal that
    // follows clears blobs left by an earlier process with the same id.
    dir_ = fs::temp_directory_path() / ("qv-fleetblob-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    auto s = syncstore::Server::Start({"127.0.0.1:0", dir_.string()});
    ASSERT_TRUE(s.ok());
    store_ = std::move(*s);
    auto socks = testpeers::StartMicrosocks();
    if (!socks.ok()) QV_RIG_UNAVAILABLE(socks.error().Message());
    socks_ = std::move(*socks);
    // The dialer speaks to the test's SOCKS5 server directly, so these calls need no Core.
    dial_ = *socks5::NewDialer(socks_->Addr());
  }
  void TearDown() override {
    // The store goes before its directory, so it is not running while its files are removed.
    store_.reset();
    fs::remove_all(dir_);
  }
  Target At() const { return {store_->Addr()}; }

  fs::path dir_;
  std::unique_ptr<syncstore::Server> store_;
  std::unique_ptr<testpeers::SocksServer> socks_;
  std::shared_ptr<socks5::Dialer> dial_;
};

TEST_F(ThroughSocks, DirectCallsAgainstTheStore) {
  ASSERT_FALSE(PutBlob(kBG, *dial_, ID('a'), "one", At()));
  ASSERT_FALSE(PutBlob(kBG, *dial_, ID('b'), "two", At()));
  EXPECT_EQ(GetBlob(kBG, *dial_, ID('a'), At()).value(), "one");
  // ID('c') is never stored, so this is the 404 that GetBlob turns into ErrNoManifest.
  auto missing = GetBlob(kBG, *dial_, ID('c'), At());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), ErrNoManifest));
  auto ids = ListBlobs(kBG, *dial_, "aaaaaaaa", At());
  ASSERT_TRUE(ids.ok()) << ids.error().Message();
  EXPECT_EQ(*ids, std::vector<std::string>{ID('a')});
  // One byte more than 262144 (256 KiB). The refusal is the store's own, passed on through the
  // status text.
  EXPECT_EQ(PutBlob(kBG, *dial_, ID('d'), std::string(262145, 'x'), At()).Message(),
            "the server's sync store answered 413 Payload Too Large");
  ASSERT_FALSE(DeleteBlob(kBG, *dial_, ID('a'), At()));
  EXPECT_TRUE(base::Is(GetBlob(kBG, *dial_, ID('a'), At()).error(), ErrNoManifest));

  // The tunnel road of a blob source: three ids, the second never stored.
  LiveBlobSource src;
  src.Cfg.Servers = {{"home", "vless://u@h:443?security=reality&pbk=K&sid=1&sni=s", ""}};
  // Index 0 is "home", so the calls below take the tunnel road. BlobVia is left unset, as that
  // road does not use it.
  src.Running = 0;
  src.Dial = dial_;
  src.Direct = At();
  // The blob was deleted just above and is needed again for the reads that follow.
  ASSERT_FALSE(PutBlob(kBG, *dial_, ID('a'), "one", At()));
  std::map<std::string, std::string> got;
  // The missing id stands in the middle on purpose: Get has to skip it, go on to ID('b') and
  // report no error.
  EXPECT_FALSE(src.Get(kBG, {"1", "home", "", ""}, {ID('a'), ID('c'), ID('b')}, &got));
  EXPECT_EQ(got, (std::map<std::string, std::string>{{ID('a'), "one"}, {ID('b'), "two"}}));
  // The first and third prefixes overlap, so ID('a') comes back twice, in the order of the
  // prefixes. "HOME" also shows that the server name is matched without regard to case.
  auto listed = src.List(kBG, {"1", "HOME", "", ""}, {"aaaaaaaa", "bbbbbbbb", "aaaaaaaaaa"});
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, (std::vector<std::string>{ID('a'), ID('b'), ID('a')}));
  std::vector<std::string> deleted;
  EXPECT_FALSE(src.Delete(kBG, {"1", "home", "", ""}, {ID('a'), ID('b')}, &deleted));
  EXPECT_EQ(deleted.size(), 2u);
}

TEST(DirectCalls, RefusalsAndOldStores) {
  netconn::NetDialer plain;
  // Seven characters are too few and capitals are not allowed. Both are refused before any dial,
  // so the missing target does not matter.
  EXPECT_EQ(ListBlobs(kBG, plain, "aaaaaaa").error().Message(), "not a blob id prefix");
  EXPECT_EQ(ListBlobs(kBG, plain, "AAAAAAAA").error().Message(), "not a blob id prefix");
  EXPECT_EQ(DeleteBlob(kBG, plain, "xyz").Message(), "not a blob id");

  Canned noList(Answer("404 Not Found", "404 page not found\n"));
  auto l = ListBlobs(kBG, plain, "aaaaaaaa", noList.At());
  EXPECT_TRUE(!l.ok() && base::Is(l.error(), coreapi::ErrBlobListUnsupported));
  // The 19-byte body exceeds DeleteBlob's read limit of 0, yet the 405 still has to come through
  // as the reason.
  Canned noDelete(Answer("405 Method Not Allowed", "method not allowed\n"));
  Error d = DeleteBlob(kBG, plain, ID('a'), noDelete.At());
  EXPECT_TRUE(base::Is(d, coreapi::ErrBlobListUnsupported));
  EXPECT_EQ(d.Message(),
            "that server's sync store predates listing; upgrade qv on the server (it refused DELETE)");
  // This pair fixes the boundary: 1048577 bytes are refused, while the 1048576 of the next answer
  // are returned whole.
  Canned huge(Answer("200 OK", std::string(kMaxBlobRead + 1, 'x')));
  EXPECT_EQ(GetBlob(kBG, plain, ID('a'), huge.At()).error().Message(),
            "the stored fleet manifest is larger than 1048576 bytes");
  Canned exact(Answer("200 OK", std::string(kMaxBlobRead, 'x')));
  EXPECT_EQ(GetBlob(kBG, plain, ID('a'), exact.At())->size(), kMaxBlobRead);
  // Only the first entry survives: the second has another prefix, and the last two are not whole
  // ids.
  Canned mixed(Answer("200 OK", "{\"ids\":[\"" + ID('a') + "\",\"" + ID('b') + "\",\"AAAA\",\"aaaaaaaa\"]}"));
  EXPECT_EQ(ListBlobs(kBG, plain, "aaaaaaaa", mixed.At()).value(), std::vector<std::string>{ID('a')});
  Canned garbage(Answer("200 OK", "[1,2"));
  EXPECT_NE(
      ListBlobs(kBG, plain, "aaaaaaaa", garbage.At()).error().Message().find("answered an unreadable list"),
      std::string::npos);
  // Relies on nothing listening on loopback port 1, so that the connection is refused.
  Error unreachable = PutBlob(kBG, plain, ID('a'), "x", Target{"127.0.0.1:1"});
  // rfind with position 0 tests for a prefix; the system's own error text after it is left open.
  EXPECT_EQ(unreachable.Message().rfind(
                "the server's sync store is not reachable through the tunnel (on the server: sudo qv server "
                "enable-sync): ",
                0),
            0u);

  // The dial fails while asking the Core, and PutBlob wraps that error in its own text, so the
  // phrase is searched for anywhere in the message.
  TunnelDialer noCore("/nonexistent/qv.sock");
  Error e = PutBlob(kBG, noCore, ID('a'), "x");
  EXPECT_NE(e.Message().find("Core is not answering: "), std::string::npos) << e.Message();
}

TEST(Relay, BatchesPartialAnswersAndFailures) {
  LiveBlobSource src;
  src.Cfg.Servers = {
      {"home", "vless://u@h:443?security=reality&pbk=K&sid=1&sni=s", ""},
      {"far", "vless://u@far:443?security=reality&pbk=F&sid=2&sni=s", "hysteria2://p@far:8443"}};
  // "home" is the running entry, so requests for "far" have to take the relay.
  src.Running = 0;
  std::vector<size_t> sizes;
  int failAt = -1;
  src.BlobVia = [&](const base::Context&,
                    const coreapi::BlobViaRequest& r) -> base::Result<coreapi::BlobViaResponse> {
    EXPECT_EQ(r.Link, src.Cfg.Servers[1].Link);
    EXPECT_EQ(r.UDP, "hysteria2://p@far:8443");
    EXPECT_TRUE(coreapi::ValidBlobViaRequest(r));
    // sizes holds one entry per batch answered so far, so failAt = 1 lets the first batch through
    // and fails the second.
    if (static_cast<int>(sizes.size()) == failAt)
      return base::New("the control plane /v0/blob-via did not answer");
    sizes.push_back(r.Items.size());
    coreapi::BlobViaResponse resp;
    resp.Status = 207;
    for (size_t i = 0; i < r.Items.size(); ++i) {
      int status = r.Method == "GET" ? 200 : 204;
      // sizes already includes the current batch, so this picks the last item of the third one.
      if (sizes.size() == 3 && i == r.Items.size() - 1) status = -1;  // left for the next round
      resp.Items.push_back({r.Items[i].ID, status, r.Method == "GET" ? "b" : ""});
    }
    // An item nobody asked for: the ids below end at 599, far from 32 times 'f', so relayBatches
    // must drop it.
    resp.Items.push_back({ID('f'), 200, "not asked"});
    return resp;
  };
  std::vector<std::string> ids;
  for (int i = 0; i < 600; ++i) {
    char buf[33];
    // Gives 32 hex digits with leading zeros; the 33rd byte holds the terminator.
    snprintf(buf, sizeof buf, "%032x", i);
    ids.push_back(buf);
  }
  fleetstate::AdminServer far{"2", "far", "", ""};
  std::map<std::string, std::string> got;
  Error e = src.Get(kBG, far, ids, &got);
  // 256 + 256 + 88 makes the 600 ids, and one item left over leaves 599 in the map.
  // ErrPartialBatch comes back although all three batches were answered.
  EXPECT_EQ(sizes, (std::vector<size_t>{256, 256, 88}));
  EXPECT_TRUE(base::Is(e, ErrPartialBatch));
  EXPECT_EQ(got.size(), 599u);
  EXPECT_FALSE(got.count(ID('f')));

  // The fake counts batches by sizes, so it must be empty before failAt can refer to this run.
  sizes.clear();
  failAt = 1;
  std::vector<std::string> deleted;
  e = src.Delete(kBG, far, ids, &deleted);
  EXPECT_EQ(e.Message(), "the control plane /v0/blob-via did not answer");
  // The first batch was deleted before the second failed, and the caller still learns of its 256
  // ids.
  EXPECT_EQ(deleted.size(), 256u);

  // A fleet server without a configuration entry fails before any request.
  sizes.clear();
  // With failures switched off, any request made by mistake would add to sizes and be caught by
  // the last check.
  failAt = -1;
  fleetstate::AdminServer gone{"9", "gone", "", ""};
  EXPECT_TRUE(base::Is(src.Get(kBG, gone, ids, &got), ErrNotInConfig));
  EXPECT_TRUE(base::Is(src.List(kBG, gone, {"aaaaaaaa"}).error(), ErrNotInConfig));
  EXPECT_TRUE(base::Is(src.Delete(kBG, gone, ids, &deleted), ErrNotInConfig));
  EXPECT_TRUE(sizes.empty());
}

TEST(Running, WhichServerTheCoreRuns) {
  std::vector<config::Server> servers = {
      {"a", "vless://u@same.example:443?security=reality&pbk=K&sid=1&sni=s", ""},
      {"b", "vless://v@same.example:443?security=reality&pbk=K&sid=1&sni=s", ""},
      {"c", "vless://w@other.example:443?security=reality&pbk=K&sid=1&sni=s",
       "hysteria2://p@other.example:8443"}};
  coreapi::RuntimeState rt;
  // Matches both "a" and "b" once case and the trailing space are ignored; two matches give no
  // answer.
  rt.ServerHost = "SAME.example ";
  EXPECT_FALSE(RunningServerForTransport(servers, "proxy", rt));
  rt.ServerHost = "other.example";
  EXPECT_EQ(RunningServerForTransport(servers, "proxy", rt), 2u);
  // From here on the digest decides and the host is no longer looked at.
  rt.TransportDigest = config::TransportDigest(servers[2].Link, servers[2].UDP);
  EXPECT_EQ(RunningServerForTransport(servers, "proxy", rt), 2u);
  // In "block" mode the UDP link is left out, so this digest matches nothing. The host would still
  // point to "c", which shows that there is no fallback to it.
  EXPECT_FALSE(RunningServerForTransport(servers, "block", rt));
  // The digest of the main link alone names "c" in both modes: directly in "block", by the second
  // comparison in "proxy".
  rt.TransportDigest = config::TransportDigest(servers[2].Link, "");
  EXPECT_EQ(RunningServerForTransport(servers, "proxy", rt), 2u);
  EXPECT_EQ(RunningServerForTransport(servers, "block", rt), 2u);
  EXPECT_TRUE(MatchesPrimaryTransport(servers[0].Link, "", config::TransportDigest(servers[0].Link, "")));
  // The two links differ only in the user part, u against v, and that is enough to tell them
  // apart.
  EXPECT_FALSE(MatchesPrimaryTransport(servers[0].Link, "", config::TransportDigest(servers[1].Link, "")));
}

TEST(Fallback, OnlyAdoptedServersOtherThanTheCurrent) {
  auto dir = fs::temp_directory_path() / ("qv-fallback-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string cfg = (dir / "config.yaml").string();
  std::ofstream(cfg) << "servers:\n"
                        "    - name: home\n      link: vless://u@a:443?security=reality&pbk=K&sid=1&sni=s\n"
                        "    - name: Tokyo\n      link: vless://u@b:443?security=reality&pbk=K&sid=1&sni=s\n"
                        "    - name: mine\n      link: vless://u@c:443?security=reality&pbk=K&sid=1&sni=s\n"
                        "current: home\n";
  fleetstate::MemberState m;
  // "home" is adopted but current, "mine" was never adopted, and "tokyo" matches "Tokyo" despite
  // its case, so one server remains.
  m.Names = {{"s1", "home"}, {"s2", "tokyo"}};
  auto out = FleetFallbackServers(cfg, m);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Name, "Tokyo");
  // A configuration that cannot be read gives an empty list, not an error.
  EXPECT_TRUE(FleetFallbackServers((dir / "none.yaml").string(), m).empty());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qv::fleetblob
