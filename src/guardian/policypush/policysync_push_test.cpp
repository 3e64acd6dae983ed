#include "guardian/policypush/policysync_push.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>

#include "base/encoding.h"

#include "base/atomic_file.h"
#include "base/crypto.h"
#include "base/log.h"
#include "fleet/policysync/policysync.h"
#include "fleet/syncstore/syncstore.h"
#include "model/config/config.h"
#include "outbound/netconn/asio_conn.h"

namespace qv::policypush {
namespace {

namespace fs = std::filesystem;

using base::Error;
const std::string kHome =
    "vless://"
    "11111111-2222-4333-8444-555555555555@home.example:443?security=reality&pbk=PK1&sid=01&sni=s.example";
const std::string kOther =
    "vless://"
    "11111111-2222-4333-8444-555555555555@other.example:443?security=reality&pbk=PK2&sid=02&sni=s.example";

class Pusher : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-policypush-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto started = syncstore::Server::Start({"127.0.0.1:0", (dir_ / "sync").string()});
    ASSERT_TRUE(started.ok());
    store_ = std::move(*started);
    p_.ConfigPath = (dir_ / "config.yaml").string();
    p_.StatePath = (dir_ / "policy-sync.json").string();
    p_.Protected = [this] { return protected_; };
    p_.Dial = std::make_shared<netconn::NetDialer>();
    p_.Now = [this] { return now_; };
    p_.Runtime = [this](const base::Context&) -> base::Result<coreapi::RuntimeState> {
      if (running_.empty()) return base::New("Core is not answering");
      coreapi::RuntimeState rt;
      rt.TransportDigest = config::TransportDigest(running_, "");
      return rt;
    };
    p_.Store = {store_->Addr()};
    base::LogCaptureStart();
  }
  void TearDown() override {
    (void)base::LogCaptureTake();
    store_.reset();
    fs::remove_all(dir_);
  }
  void Config(const std::string& text) {
    std::ofstream(p_.ConfigPath) << text;
    // A new modification time each write, as an editor's write would give.
    static int64_t tick = 1700000000;
    struct timespec ts[2] = {{++tick, 0}, {tick, 0}};
    ::utimensat(AT_FDCWD, p_.ConfigPath.c_str(), ts, 0);
  }
  // The rules stored under the link's id, opened with its key; "" when none.
  std::string Stored(const std::string& link) {
    auto d = *policysync::Derive(link);
    auto blob = base::ReadFile((dir_ / "sync" / d.BlobID).string());
    if (!blob.ok()) return "";
    auto plain = base::AESGCMOpen(d.Key, blob->substr(5, 12), blob->substr(17), d.BlobID);
    return plain.ok() ? *plain : "bad blob";
  }
  void Advance(int seconds) { now_ += std::chrono::seconds(seconds); }

  fs::path dir_;
  std::unique_ptr<syncstore::Server> store_;
  PolicyPusher p_;
  bool protected_ = true;
  base::Time now_ = base::Time(std::chrono::seconds(1800000000));
  std::string running_ = kHome;
  const base::Context ctx_ = base::Context::Background();
};

TEST_F(Pusher, PushesOnceAndAgainOnARuleChange) {
  Config("server: " + kHome +
         "\nrules:\n    - direct: [a.example]\n      proxy: [p.example]\n    - direct: [b.example]\n");
  ASSERT_FALSE(p_.PushIfChanged(ctx_));
  std::string first = Stored(kHome);
  EXPECT_NE(first.find(R"("global":false,"direct":["a.example","b.example"],"proxy":["p.example"])"),
            std::string::npos)
      << first;
  EXPECT_NE(base::LogCapturePeek().find("guardian_policy_sync_pushed blob="), std::string::npos);
  auto state = base::ReadFile(p_.StatePath);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->rfind("{\"pushed\":{\"" + policysync::Derive(kHome)->BlobID + "\":\"", 0), 0u) << *state;
  struct stat st;
  ::stat(p_.StatePath.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Touched without a change: nothing goes out.
  (void)base::LogCaptureTake();
  Advance(60);
  Config("server: " + kHome +
         "\nrules:\n    - direct: [a.example]\n      proxy: [p.example]\n    - direct: [b.example]\n");
  ASSERT_FALSE(p_.PushIfChanged(ctx_));
  EXPECT_EQ(Stored(kHome), first);
  EXPECT_EQ(base::LogCaptureTake(), "");

  Advance(60);
  Config("server: " + kHome + "\nrules:\n    - direct: [a.example, c.example]\n");
  ASSERT_FALSE(p_.PushIfChanged(ctx_));
  EXPECT_NE(Stored(kHome).find(R"("direct":["a.example","c.example"],"proxy":[])"), std::string::npos);
}

TEST_F(Pusher, NothingWithoutARealityLinkOrProtection) {
  Config("server: hysteria2://pw@home.example:8443?sni=s\n");
  ASSERT_FALSE(p_.PushIfChanged(ctx_));
  EXPECT_FALSE(fs::exists(dir_ / "sync"));
  Config("server: " + kHome + "\n");
  protected_ = false;
  ASSERT_FALSE(p_.PushIfChanged(ctx_));
  EXPECT_EQ(Stored(kHome), "");
  EXPECT_EQ(base::LogCaptureTake(), "");
}

// While the Core runs another server, the configured server's rules are neither put nor
// recorded: the next check after the Core is back pushes them.
TEST_F(Pusher, OnlyWhileTheCoreRunsTheConfiguredServer) {
  Config("servers:\n    - name: home\n      link: " + kHome + "\n    - name: other\n      link: " + kOther +
         "\ncurrent: home\nrules:\n    - direct: [a.example]\n");
  running_ = kOther;
  ASSERT_FALSE(p_.PushIfChanged(ctx_));
  running_ = "";
  ASSERT_FALSE(p_.PushIfChanged(ctx_));
  EXPECT_EQ(Stored(kHome), "");
  EXPECT_EQ(Stored(kOther), "");
  EXPECT_FALSE(fs::exists(p_.StatePath));
  EXPECT_EQ(base::LogCaptureTake(), "");
  running_ = kHome;
  Advance(60);
  ASSERT_FALSE(p_.PushIfChanged(ctx_));
  EXPECT_NE(Stored(kHome).find("a.example"), std::string::npos);
}

TEST_F(Pusher, BacksOffAndLogsARepeatOnce) {
  Config("server: " + kHome + "\n");
  p_.Store = {"127.0.0.1:1"};
  const base::Time t0 = now_;
  Error first = p_.PushIfChanged(ctx_);
  ASSERT_TRUE(first);
  EXPECT_NE(first.Message().find("not reachable through the tunnel"), std::string::npos);
  EXPECT_EQ(p_.RetryAt(), t0 + std::chrono::seconds(60));
  Advance(30);
  EXPECT_FALSE(p_.PushIfChanged(ctx_));  // still waiting
  EXPECT_EQ(p_.RetryAt(), t0 + std::chrono::seconds(60));
  Advance(30);
  EXPECT_FALSE(p_.PushIfChanged(ctx_));  // failed again, same text: not reported
  EXPECT_EQ(p_.RetryAt(), now_ + std::chrono::seconds(120));
  Advance(120);
  EXPECT_FALSE(p_.PushIfChanged(ctx_));
  EXPECT_EQ(p_.RetryAt(), now_ + std::chrono::seconds(240));
  // Protection off and on: the next check runs at once, inside the wait.
  protected_ = false;
  EXPECT_FALSE(p_.PushIfChanged(ctx_));
  protected_ = true;
  p_.Store = {store_->Addr()};
  Advance(1);
  ASSERT_FALSE(p_.PushIfChanged(ctx_));
  EXPECT_NE(Stored(kHome), "");
  EXPECT_TRUE(base::IsZero(p_.RetryAt()));
}

TEST(PolicyDigest, RulesAloneDecide) {
  EXPECT_EQ(PolicyDigest(false, {"a", "b"}, {}), PolicyDigest(false, {"a", "b"}, {}));
  EXPECT_NE(PolicyDigest(false, {"a", "b"}, {}), PolicyDigest(false, {"b", "a"}, {}));
  EXPECT_NE(PolicyDigest(true, {}, {}), PolicyDigest(false, {}, {}));
  EXPECT_EQ(PolicyDigest(false, {}, {}),
            base::HexEncode(base::SHA256(R"({"Global":false,"Direct":[],"Proxy":[]})")));
}

}  // namespace
}  // namespace qv::policypush
