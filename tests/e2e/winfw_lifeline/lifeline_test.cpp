// The kill switch's promise across processes: while a Core holds its lifeline the
// crash floor changes nothing; once the Core is killed the floor blocks, it stays for
// every later process, and the Core's DNS-leak block is gone with it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/wfp/wfp.h"
#include "host/winfw/floor.h"
#include "host/winfw/winfw.h"

namespace qv::winfw {
namespace {

namespace wfp = qv::platform::wfp;

constexpr uint64_t kTunLuid = 0x0006000000000007ull;

// A child process running the holder, its standard output read line by line.
class Holder {
 public:
  explicit Holder(std::vector<std::string> args) {
    // Made before the fork: the child only moves its output and execs.
    const char* exe = QV_WINFW_HOLDER;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execv(exe, argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~Holder() {
    Kill();
    if (out_ >= 0) close(out_);
  }

  // The next line of output, or "" when none comes within the bound.
  std::string ReadLine(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char tmp[256];
      ssize_t n = read(out_, tmp, sizeof tmp);
      if (n <= 0) return "";
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Waits (bounded) for a holder that ends by itself; its exit status, or -1.
  int Wait() {
    for (int i = 0; i < 1000 && pid_ > 0; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(10 * 1000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

class LifelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-lifeline-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("QV_PLATFORM_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QV_PLATFORM_ROOT");
    std::filesystem::remove_all(root_);
  }

  static wfp::Connection Conn(const std::string& app, const char* addr, uint16_t port = 443,
                              uint8_t proto = 6) {
    wfp::Connection c;
    c.appId = *wfp::AppIdFromPath(app);
    c.remoteAddress = *wfp::Address::Parse(addr);
    c.remotePort = port;
    c.protocol = proto;
    return c;
  }

  static wfp::Verdict Eval(const wfp::Connection& c,
                           const GUID& layer = wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V4) {
    auto v = wfp::Evaluate(layer, c);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : wfp::Verdict{};
  }

  static std::string Decider(const wfp::Verdict& v) {
    return v.filter ? wfp::StringFromUTF16(v.filter->displayData.name) : "(none)";
  }

  static wfp::EngineView View() { return *wfp::Snapshot(); }

  static int Count(const wfp::EngineView& v, const GUID& sublayer, const char* name = nullptr) {
    int n = 0;
    for (const auto& f : v.filters)
      if (f.subLayerKey == sublayer && (!name || wfp::StringFromUTF16(f.displayData.name) == name)) ++n;
    return n;
  }

  std::string root_;
};

TEST_F(LifelineTest, KilledCoreLeavesTheFloorInForce) {
  Holder core({"hold", std::to_string(kTunLuid), "10.0.0.0/8", "192.168.0.0/16", "fc00::/7"});
  ASSERT_EQ(core.ReadLine(), "ready");
  const std::string other = "/bin/sh", own = QV_WINFW_HOLDER;

  // While the Core lives its lifeline lets everything through the floor; its DNS-leak
  // block still stops another program's lookups.
  auto v = Eval(Conn(other, "198.51.100.7"));
  EXPECT_TRUE(v.permitted) << Decider(v);
  EXPECT_EQ(Decider(v), "qv: Core is alive");
  v = Eval(Conn(other, "198.51.100.53", 53, 17));
  EXPECT_FALSE(v.permitted);
  EXPECT_EQ(Decider(v), "Block DNS outbound (IPv4)");
  EXPECT_EQ(View().providers.size(), 2u);

  core.Kill();

  struct Case {
    const char* what;
    wfp::Connection conn;
    GUID layer;
    bool permitted;
  } cases[] = {
      {"public destination", Conn(other, "198.51.100.7"), wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V4, false},
      {"public destination, inbound", Conn(other, "198.51.100.7"), wfp::FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4,
       false},
      {"public IPv6 destination", Conn(other, "2001:db8::7"), wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V6, false},
      {"the system's own executable", Conn(own, "198.51.100.7"), wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V4, true},
      {"permitted 10.0.0.0/8", Conn(other, "10.20.30.40"), wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V4, true},
      {"permitted 192.168.0.0/16", Conn(other, "192.168.1.1"), wfp::FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, true},
      {"permitted fc00::/7", Conn(other, "fd12::1"), wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V6, true},
      {"DNS of another program", Conn(other, "198.51.100.53", 53, 17), wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V4,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    v = Eval(c.conn, c.layer);
    EXPECT_EQ(v.permitted, c.permitted) << Decider(v);
    if (!c.permitted) {
      EXPECT_EQ(Decider(v), "qv crash floor: block the rest");
    }
  }
  wfp::Connection loop = Conn(other, "198.51.100.7");
  loop.loopback = true;
  EXPECT_TRUE(Eval(loop).permitted);

  // The DNS-leak block is gone whole: no filter, sublayer or provider of it is left.
  auto view = View();
  ASSERT_EQ(view.providers.size(), 1u);
  EXPECT_EQ(view.providers[0].providerKey, kCrashFloorKeys.Provider);
  ASSERT_EQ(view.sublayers.size(), 1u);
  EXPECT_EQ(view.filters.size(), 18u);
  EXPECT_EQ(Count(view, kCrashFloorKeys.Sublayer, "qv: Core is alive"), 0);

  // A process started afterwards finds the floor and removes it.
  Holder later({"remove"});
  EXPECT_EQ(later.ReadLine(), "seen=18");
  EXPECT_EQ(later.ReadLine(), "removed");
  EXPECT_EQ(later.Wait(), 0);
  view = View();
  EXPECT_TRUE(view.filters.empty());
  EXPECT_TRUE(view.sublayers.empty());
  EXPECT_TRUE(view.providers.empty());
  EXPECT_TRUE(Eval(Conn(other, "198.51.100.7")).permitted);
}

TEST_F(LifelineTest, RemovalWhileAnotherProcessHoldsTheLifeline) {
  Holder core({"hold", std::to_string(kTunLuid), "10.0.0.0/8"});
  ASSERT_EQ(core.ReadLine(), "ready");

  EXPECT_TRUE(DisableCrashFloor().ok());
  auto view = View();
  EXPECT_EQ(Count(view, kCrashFloorKeys.Sublayer), 4);  // only the lifeline is left
  EXPECT_EQ(Count(view, kCrashFloorKeys.Sublayer, "qv: Core is alive"), 4);
  bool sublayer = false, provider = false;
  for (auto& l : view.sublayers) sublayer |= l.subLayerKey == kCrashFloorKeys.Sublayer;
  for (auto& p : view.providers) provider |= p.providerKey == kCrashFloorKeys.Provider;
  EXPECT_TRUE(sublayer && provider) << "still in use by the lifeline";

  core.Kill();
  EXPECT_TRUE(Eval(Conn("/bin/sh", "198.51.100.7")).permitted);  // no floor was left to fall back on
  EXPECT_TRUE(DisableCrashFloor().ok());
  view = View();
  EXPECT_TRUE(view.sublayers.empty());
  EXPECT_TRUE(view.providers.empty());
}

}  // namespace
}  // namespace qv::winfw
