// Transports against the fake transport program: real children, a real SOCKS5 server
// (microsocks), the real probe and the real error-stream relay.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "outbound/netconn/asio_conn.h"
#include "outbound/netconn/run_sync.h"
#include "outbound/socks5/socks5.h"
#include "outbound/tunnel/exec_runner.h"
#include "outbound/tunnel/health.h"
#include "outbound/tunnel/kinds.h"
#include "outbound/tunnel/transport_test_util.h"
#include "outbound/tunnel/tunnel_test_support.h"
#include "support/rig.h"
#include "support/testpeers.h"

namespace qv::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::AutoClock;
using testing::fakeWith;
using testing::Soon;
using testing::TargetServer;
using testing::TempDir;

const std::string kBrookLink = "brook://server?server=192.0.2.10%3A443&password=hunter2";

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 8000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

int count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

TEST(Brook, BecomesHealthyWithBytesFlowingAndCarriesTraffic) {
  TempDir dir;
  TargetServer target("hello");
  auto rec = dir.file("args");
  auto prog = fakeWith(dir, "brook", {"FAKE_RECORD=" + rec});
  auto t = NewBrook(prog, kBrookLink, target.addr(), "");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  auto tun = *t;
  tun->Start();
  ASSERT_TRUE(eventually([&] { return tun->Healthy(); })) << tun->Stats().LastError;
  auto st = tun->Stats();
  EXPECT_TRUE(st.Up);
  EXPECT_GE(st.LatencyMS, 0);
  EXPECT_EQ(st.RecentLatencyMS.size(), 1u);
  EXPECT_EQ(st.LastError, "");

  // Real traffic through the observed SOCKS5 client, as the dialer gets it.
  auto socks = socks5::NewDialer(tun->SocksAddr());
  ASSERT_TRUE(socks.ok()) << socks.error().Message();
  auto d = tun->Observe(*socks);
  asio::io_context io;
  auto c = netconn::RunSync(io, d->DialContext(base::Context::Background(), "tcp", target.addr()));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(netconn::RunSync(io, testing::ReadWithin(**c, 5, 5s)), "hello");
  (void)(*c)->Close();
  EXPECT_FALSE(tun->Stop(Soon()));

  std::ifstream in(rec);
  std::string args((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(args, "connect\n-l\n" + kBrookLink + "\n--socks5\n" + tun->SocksAddr() + "\n--\n");
  EXPECT_EQ(
      BrookArgs("l", "127.0.0.1:1", "127.0.0.1:2"),
      (std::vector<std::string>{"connect", "-l", "l", "--socks5", "127.0.0.1:1", "--http", "127.0.0.1:2"}));
}

TEST(Brook, ChildThatDiesIsRestartedAndLoggedOnceEachWay) {
  TempDir dir;
  TargetServer target("hello");
  auto prog = fakeWith(dir, "brook", {"FAKE_EXIT_AFTER_MS=1200"});
  auto t = NewBrook(prog, kBrookLink, target.addr(), "");
  ASSERT_TRUE(t.ok());
  auto tun = *t;
  base::LogCaptureStart();
  tun->Start();
  ASSERT_TRUE(eventually([&] { return tun->Healthy(); }));
  ASSERT_TRUE(eventually([&] { return !tun->Healthy(); }, 5000ms));
  auto down = tun->Stats();
  ASSERT_TRUE(eventually([&] { return tun->Healthy(); }, 5000ms));
  auto up = tun->Stats();
  EXPECT_FALSE(tun->Stop(Soon()));
  auto log = base::LogCaptureTake();
  EXPECT_EQ(down.LastError, "传输进程退出");
  EXPECT_EQ(up.Restarts, 1);
  EXPECT_EQ(
      count(log, "qv tunnel (socks " + tun->SocksAddr() + ") went unhealthy: 传输进程退出; reconnecting."), 1)
      << log;
  EXPECT_EQ(count(log, "qv tunnel (socks " + tun->SocksAddr() +
                           ") is healthy again: latency=" + std::to_string(up.LatencyMS) + "ms"),
            1)
      << log;
}

TEST(Brook, NeverHealthyChildBacksOffAndItsRedactedErrorsAreKept) {
  TempDir dir;
  TargetServer target("hello");
  auto errs = dir.file("stderr");
  {
    std::ofstream e(errs);
    for (int i = 0; i < 3; i++) e << "connect " << kBrookLink << ": refused\n";
  }
  auto prog = fakeWith(dir, "brook", {"FAKE_MODE=never", "FAKE_STDERR_FILE=" + errs});
  // The child never opens its port: it stays held for the whole test.
  testpeers::ReservedPort hold;
  std::string socks = hold.Addr();
  auto clock = std::make_shared<AutoClock>(165s);
  std::mutex m;
  std::vector<double> startedAt;
  auto tun = New(
      socks,
      [&](const std::string& addr) -> base::Result<std::shared_ptr<Runner>> {
        {
          std::lock_guard<std::mutex> lk(m);
          startedAt.push_back(clock->Secs(clock->Now()));
        }
        auto r = StartWithStderr({prog, BrookArgs(kBrookLink, addr, "")}, "brook", {kBrookLink});
        if (!r.ok()) return r.error();
        return std::shared_ptr<Runner>(*r);
      },
      SOCKS5Health(target.addr()));
  tun->SetClockForTest(clock);
  base::LogCaptureStart();
  tun->Start();
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard<std::mutex> lk(m);
        return startedAt.size() >= 8 && clock->Secs(clock->Now()) >= 165;
      },
      20000ms));
  ASSERT_TRUE(eventually([&] { return tun->RecentStderr().size() == 3; }));
  auto st = tun->Stats();
  auto recent = tun->RecentStderr();
  EXPECT_FALSE(tun->Stop(Soon()));
  auto log = base::LogCaptureTake();

  std::vector<double> gaps;
  for (size_t i = 1; i < 8; i++) gaps.push_back(startedAt[i] - startedAt[i - 1]);
  EXPECT_EQ(gaps, (std::vector<double>{11, 12, 14, 18, 26, 40, 40}));
  EXPECT_FALSE(st.Up);
  EXPECT_EQ(st.Restarts, 7);
  EXPECT_NE(st.LastError.find("connection refused"), std::string::npos) << st.LastError;
  EXPECT_EQ(recent, std::vector<std::string>(3, "connect <redacted>: refused"));
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  // Per run: the line once, and its repeats folded when the child's stream closes. On a
  // loaded machine a child may be killed before it wrote all three lines (or any), so a run
  // folds at most two repeats, and at least one run shows the whole fold.
  int lines = count(log, "brook: connect <redacted>: refused\n");
  int folded = count(log, "brook: connect <redacted>: refused [同一行重复 2 次已折叠]");
  EXPECT_GE(folded, 1);
  EXPECT_GE(lines, folded);
  EXPECT_EQ(count(log, "[同一行重复 3 次"), 0);
  EXPECT_EQ(count(log, "went unhealthy"), 0);
}

TEST(Singbox, TrojanWritesAPrivateConfigurationAndServesItsInbound) {
  TempDir dir;
  TargetServer target("hello");
  auto cfg = dir.file("sing-box-main.json");
  auto port = PickFreePort();
  ASSERT_TRUE(port.ok());
  std::string http = "127.0.0.1:" + std::to_string(*port);
  const std::string link = "trojan://pw@198.51.100.9:443?sni=t.example";
  auto t = NewTrojan(testing::fakeTransportPath(), link, target.addr(), cfg, http);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  auto tun = *t;
  EXPECT_EQ(tun->HTTPAddr(), http);
  tun->CleanupFileOnStop(cfg);
  tun->Start();
  ASSERT_TRUE(eventually([&] { return tun->Healthy(); })) << tun->Stats().LastError;
  struct stat sb {};
  ASSERT_EQ(::stat(cfg.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  std::ifstream in(cfg);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.back(), '\n');
  auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["inbounds"][0]["listen_port"], std::stoi(tun->SocksAddr().substr(10)));
  EXPECT_EQ(doc["inbounds"][1]["tag"], "http-in");
  EXPECT_EQ(doc["outbounds"][0]["password"], "pw");
  EXPECT_FALSE(tun->Stop(Soon()));
  EXPECT_FALSE(std::filesystem::exists(cfg));
}

TEST(Singbox, BadLinkFailsBeforeAnythingAndBadHTTPAddressFailsEveryStart) {
  TempDir dir;
  auto cfg = dir.file("c.json");
  auto bad = NewReality(testing::fakeTransportPath(), "vless://u@h:443?security=tls", "127.0.0.1:1", cfg, "");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "仅支持 security=reality, got \"tls\"");
  EXPECT_FALSE(std::filesystem::exists(cfg));

  auto t = NewShadowsocks(testing::fakeTransportPath(), "ss://m:p@h:1", "127.0.0.1:1", cfg, "127.0.0.1");
  ASSERT_TRUE(t.ok());
  (*t)->Start();
  ASSERT_TRUE(eventually([&] { return !(*t)->Stats().LastError.empty(); }));
  auto st = (*t)->Stats();
  EXPECT_FALSE((*t)->Stop(Soon()));
  EXPECT_EQ(st.LastError.rfind("拆分 http 地址 \"127.0.0.1\": ", 0), 0u) << st.LastError;

  auto missing = NewVmess(dir.file("no-sing-box"),
                          "vmess://" + std::string("eyJhZGQiOiJhIiwicG9ydCI6NDQzLCJpZCI6ImkifQ"),
                          "127.0.0.1:1", cfg, "");
  ASSERT_TRUE(missing.ok()) << missing.error().Message();
  (*missing)->Start();
  ASSERT_TRUE(eventually([&] { return !(*missing)->Stats().LastError.empty(); }));
  auto ms = (*missing)->Stats();
  EXPECT_FALSE((*missing)->Stop(Soon()));
  EXPECT_EQ(ms.LastError.rfind("启动 sing-box: ", 0), 0u) << ms.LastError;
}

TEST(Probe, SinkTargetGivesTheNoBytesMessageAndAClosedPortFailsAtOnce) {
  TempDir dir;
  TargetServer sink("");
  auto prog = fakeWith(dir, "brook", {});
  auto port = PickFreePort();
  ASSERT_TRUE(port.ok());
  std::string socks = "127.0.0.1:" + std::to_string(*port);
  auto r = StartWithStderr({prog, BrookArgs("brook://x", socks, "")}, "brook", {});
  ASSERT_TRUE(r.ok());
  ProbeLimits lim;
  lim.FirstByte = 300ms;
  auto hc = SOCKS5HealthWith(sink.addr(), lim);
  base::Result<int64_t> res = base::New("not yet");
  // The child binds its port a moment after it starts: retry like the start phase does.
  ASSERT_TRUE(eventually([&] {
    res = hc(socks);
    return res.error().Message().find("连得上") == 0;
  }));
  EXPECT_EQ(res.error().Message(),
            "连得上 " + sink.addr() +
                ",但 300ms 内没有任何字节从隧道回来 —— "
                "隧道多半载不动数据(若探测目标不会应答任何数据,换一个,默认 1.1.1.1:443)");
  (void)(*r)->Kill();
  (void)(*r)->Wait();

  // Refused, not timed out waiting for a first byte.
  testpeers::ReservedPort closed;
  auto res2 = SOCKS5Health(sink.addr())(closed.Addr());
  ASSERT_FALSE(res2.ok());
  EXPECT_NE(res2.error().Message().find("connection refused"), std::string::npos) << res2.error().Message();
}

TEST(Probe, FailuresNameTheProxyAndTheTarget) {
  auto ms = testpeers::StartMicrosocks();
  if (!ms.ok()) QV_RIG_UNAVAILABLE(ms.error().Message());
  testpeers::ReservedPort closed;
  const std::string target = closed.Addr();
  const std::string socks = (*ms)->Addr();
  auto refused = SOCKS5Health(target)(socks);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "socks connect tcp " + socks + "->" + target + ": connection refused");

  auto noProxy = SOCKS5Health(socks)(target);
  ASSERT_FALSE(noProxy.ok());
  EXPECT_EQ(noProxy.error().Message(), "socks connect tcp " + target + "->" + socks + ": dial tcp " + target +
                                           ": connect: connection refused");
}

TEST(Probe, LatencyIsTheTimeToTheFirstByteTruncated) {
  TargetServer target(std::string("\x15\x03\x03\x00\x02\x02\x28", 7));  // a TLS alert
  // A plain TCP connection stands in for the SOCKS leg: the latency counts from `start`.
  asio::io_context io;
  netconn::NetDialer direct(2s);
  auto c = netconn::RunSync(io, direct.DialContext(base::Context::Background(), "tcp", target.addr()));
  ASSERT_TRUE(c.ok());
  std::this_thread::sleep_for(30ms);  // the alert is already waiting
  auto start = std::chrono::system_clock::now() - std::chrono::microseconds(12900);
  auto lat = netconn::RunSync(io, ProveBytesFlow(**c, target.addr(), start));
  auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(lat.ok()) << lat.error().Message();
  EXPECT_GE(*lat, 12);
  EXPECT_LE(*lat, std::chrono::duration_cast<std::chrono::milliseconds>(after - start).count());
}

}  // namespace
}  // namespace qv::tunnel
