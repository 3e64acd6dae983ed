// The helper's session and the caller's client over real stream sockets, with operations
// that record what they were asked and timers the test fires by hand.
#include "leakcheck/leakhelper/leakhelper.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "leakcheck/leakhelper/wire.h"

namespace qv::leakhelper {
namespace {

using namespace std::chrono_literals;

class recordingOps : public Ops {
 public:
  std::atomic<int> restores{0};
  std::atomic<int> captureStops{0};
  std::atomic<int> holding{0};  // blocks and Wi-Fi cycles under way
  std::chrono::milliseconds hold{0};  // how long a block or a Wi-Fi cycle runs
  std::string packetDst = "203.0.113.9:443";

  base::Error Block(const base::Context& ctx, const base::IPAddr&, std::chrono::nanoseconds) override {
    ++holding;
    return ctx.WaitFor(hold) ? base::Error{} : base::New("block cut short");
  }
  base::Error CaptureStart(const base::Context&, const std::string& iface) override {
    if (iface == "down0") return base::New("the device went away");
    return {};
  }
  std::pair<std::vector<leakcheck::OutPacket>, bool> CaptureStop() override {
    ++captureStops;
    leakcheck::OutPacket p;
    p.Dst = *base::AddrPort::Parse(packetDst);
    p.Proto = "tcp";
    p.SrcPort = 50000;
    p.Bytes = 60;
    return {{p}, true};
  }
  RestoreReport Restore(const base::Context&) override {
    ++restores;
    return {true, {}};
  }
  base::Error WifiCycle(const base::Context& ctx, const std::string&, std::chrono::nanoseconds) override {
    ++holding;
    return ctx.WaitFor(hold) ? base::Error{} : base::New("cycle cut short");
  }
};

// Timers that end only when the test says so, by their duration.
class handTimers {
 public:
  AfterFunc After() {
    return [this](std::chrono::nanoseconds d) {
      auto [c, cancel] = base::WithCancel(base::Context::Background());
      std::lock_guard l(mu_);
      made_.push_back({d, cancel});
      return c;
    };
  }
  void Fire(std::chrono::nanoseconds d) {
    std::lock_guard l(mu_);
    for (auto& [dd, c] : made_)
      if (dd == d) c({});
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::chrono::nanoseconds, base::CancelFunc>> made_;
};

constexpr auto kLife = 600s;
constexpr auto kCap = 120s;

// A session served on one end of a socket pair; the test speaks raw lines on the other.
class Session : public ::testing::Test {
 protected:
  void Begin(const std::string& token = "tok") {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peer = sv[0];
    timeval tv{5, 0};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Limits l{kLife, kCap, timers.After()};
    served = std::async(std::launch::async, [this, fd = sv[1], token, l] {
      return ServeWith(base::Context::Background(), fd, token, ops,
                       [](const std::string& i) { return i == "en0" || i == "down0"; }, l,
                       [](const std::string& d) { return d == "wlan-test"; });
    });
    reader = std::make_unique<LineReader>(peer, 1 << 20);
  }
  void TearDown() override {
    if (peer >= 0) ::close(peer);
    if (served.valid()) served.wait();
  }
  void Send(const std::string& line) { ASSERT_TRUE(LineWriter(peer).WriteLine(line).ok()); }
  base::Json Next() {
    auto l = reader->ReadLine();
    if (!l.ok()) return base::Json();
    return base::Json::parse(*l);
  }
  bool ClosedWithNothing() {
    char c;
    return ::read(peer, &c, 1) == 0;
  }

  std::shared_ptr<recordingOps> ops = std::make_shared<recordingOps>();
  handTimers timers;
  int peer = -1;
  std::unique_ptr<LineReader> reader;
  std::future<RestoreReport> served;
};

TEST(Validate, RefusalsInTheirOrder) {
  auto ifaces = [](const std::string& i) { return i == "en0"; };
  auto wifi = [](const std::string& d) { return d == "en0"; };
  struct Case {
    Request r;
    std::string err;  // "" accepted
  };
  auto block = [](std::string ip, int64_t s) {
    Request r;
    r.Op = "block";
    r.IP = std::move(ip);
    r.Seconds = s;
    return r;
  };
  auto cycle = [](std::string d, int64_t s) {
    Request r;
    r.Op = "wifi_cycle";
    r.Device = std::move(d);
    r.Seconds = s;
    return r;
  };
  Request start, unknown, quit, stop;
  start.Op = "capture_start";
  unknown.Op = "Block";
  quit.Op = "quit";
  stop.Op = "capture_stop";
  Request startOK = start;
  startOK.Iface = "en0";
  const std::string pub = "refused: only a public address can be blocked";
  const Case cases[] = {
      {quit, ""},
      {stop, ""},
      {block("203.0.113.7", 30), ""},
      {block("::ffff:203.0.113.7", 1), ""},
      {block("2001:4860::8888", 5), ""},
      {block("not-an-ip", 5), "refused: not an address"},
      {block("", 5), "refused: not an address"},
      {block("192.168.1.1", 5), pub},
      {block("10.0.0.1", 5), pub},
      {block("100.64.0.1", 5), pub},
      {block("127.0.0.1", 5), pub},
      {block("fe80::1", 5), pub},
      {block("::ffff:10.0.0.1", 5), pub},
      {block("255.255.255.255", 5), pub},
      {block("fd00::1", 5), pub},
      {block("203.0.113.7", 0), "refused: block lasts 1-30 seconds"},
      {block("203.0.113.7", 31), "refused: block lasts 1-30 seconds"},
      {block("10.0.0.1", 31), pub},  // the address is checked first
      {cycle("en0", 5), ""},
      {cycle("en0", 6), "refused: Wi-Fi stays off 1-5 seconds"},
      {cycle("en1", 6), "refused: \"en1\" is not the Wi-Fi device"},
      {cycle("", 1), "refused: \"\" is not the Wi-Fi device"},
      {start, "refused: unknown interface \"\""},
      {startOK, ""},
      {unknown, "refused: unknown op \"Block\""},
  };
  for (const auto& c : cases) {
    auto err = Validate(c.r, ifaces, wifi);
    EXPECT_EQ(err.Message(), c.err) << c.r.Op << " " << c.r.IP << c.r.Device;
    if (err) EXPECT_TRUE(base::Is(err, ErrRefused));
  }
}

TEST(Token, TrimmedAndComparedWhole) {
  EXPECT_TRUE(TokenMatches("abc  \r", "abc"));
  EXPECT_TRUE(TokenMatches("\tabc", "abc"));
  EXPECT_FALSE(TokenMatches("abd", "abc"));
  EXPECT_FALSE(TokenMatches("abcd", "abc"));
  EXPECT_FALSE(TokenMatches("", ""));
  EXPECT_FALSE(TokenMatches("  ", ""));
}

TEST_F(Session, AWrongTokenClosesWithNothingWrittenAndNothingRun) {
  Begin("0123456789abcdef0123456789abcdef");
  Send("0123456789abcdef0123456789abcdeF");
  Send(R"({"id":1,"op":"capture_start","iface":"en0"})");
  EXPECT_TRUE(ClosedWithNothing());
  auto rep = served.get();
  EXPECT_TRUE(rep.OK);
  EXPECT_EQ(ops->restores.load(), 0);
}

TEST_F(Session, AnEmptyExpectedTokenMatchesNothing) {
  Begin("");
  Send("");
  EXPECT_TRUE(ClosedWithNothing());
  EXPECT_EQ(ops->restores.load(), 0);
}

TEST_F(Session, RefusalsAndOperationErrorsKeepTheSessionGoing) {
  Begin();
  Send("tok  \r");
  Send(R"({"id":1,"op":"capture_start"})");
  EXPECT_EQ(Next().dump(), R"({"id":1,"ok":false,"err":"refused: unknown interface \"\""})");
  Send(R"({"id":2,"op":"capture_stop"})");
  EXPECT_EQ(Next().dump(), R"({"id":2,"ok":false,"err":"no capture is running"})");
  Send(R"({"id":3,"op":"capture_start","iface":"down0"})");
  EXPECT_EQ(Next().dump(), R"({"id":3,"ok":false,"err":"the device went away"})");
  Send(R"({"id":4,"op":"capture_start","iface":"en0"})");  // the failed one left no claim
  EXPECT_EQ(Next().dump(), R"({"id":4,"ok":true})");
  Send(R"({"id":5,"op":"capture_start","iface":"en0"})");
  EXPECT_EQ(Next().dump(), R"({"id":5,"ok":false,"err":"busy"})");
  Send(R"({"id":6,"op":"capture_stop"})");
  EXPECT_EQ(Next().dump(),
            R"({"id":6,"ok":true,"packets":[{"at":0,"dst":"203.0.113.9:443","src_port":50000,"proto":"tcp","bytes":60}],"complete":true})");
  Send(R"({"id":7,"op":"quit"})");
  auto q = Next();
  EXPECT_EQ(q.dump(), R"({"id":7,"ok":true,"restore":{"ok":true}})");
  EXPECT_TRUE(ClosedWithNothing());
  EXPECT_EQ(ops->restores.load(), 1);
}

TEST_F(Session, AQuitDuringABlockComesAfterTheBlocksReply) {
  ops->hold = 10s;  // only the session's end cuts it short
  Begin();
  Send("tok");
  auto holding = [this](int n) {
    for (int i = 0; i < 1000 && ops->holding.load() < n; ++i) std::this_thread::sleep_for(1ms);
  };
  Send(R"({"id":1,"op":"block","ip":"203.0.113.7","seconds":30})");
  holding(1);
  Send(R"({"id":2,"op":"block","ip":"203.0.113.8","seconds":30})");
  EXPECT_EQ(Next().dump(), R"({"id":2,"ok":false,"err":"busy"})");
  // A block and a Wi-Fi cycle run side by side.
  Send(R"({"id":3,"op":"wifi_cycle","device":"wlan-test","seconds":3})");
  holding(2);
  Send(R"({"id":4,"op":"wifi_cycle","device":"wlan-test","seconds":3})");
  EXPECT_EQ(Next().dump(), R"({"id":4,"ok":false,"err":"busy"})");
  Send(R"({"id":9,"op":"quit"})");
  std::set<std::string> cut = {Next().dump(), Next().dump()};
  EXPECT_EQ(cut, (std::set<std::string>{R"({"id":1,"ok":false,"err":"block cut short"})",
                                        R"({"id":3,"ok":false,"err":"cycle cut short"})"}));
  EXPECT_EQ(Next().dump(), R"({"id":9,"ok":true,"restore":{"ok":true}})");
  EXPECT_TRUE(ClosedWithNothing());
  EXPECT_EQ(ops->restores.load(), 1);
}

TEST_F(Session, ACaptureCutAtItsCapWaitsForTheNextStopOrStart) {
  Begin();
  Send("tok");
  Send(R"({"id":1,"op":"capture_start","iface":"en0"})");
  EXPECT_EQ(Next().dump(), R"({"id":1,"ok":true})");
  timers.Fire(kCap);
  for (int i = 0; i < 500 && ops->captureStops.load() == 0; ++i) std::this_thread::sleep_for(2ms);
  Send(R"({"id":2,"op":"capture_stop"})");
  // The capture layer said complete, but a capture cut short never is.
  EXPECT_EQ(Next().dump(),
            R"({"id":2,"ok":true,"packets":[{"at":0,"dst":"203.0.113.9:443","src_port":50000,"proto":"tcp","bytes":60}]})");
  Send(R"({"id":3,"op":"capture_stop"})");
  EXPECT_EQ(Next().dump(), R"({"id":3,"ok":false,"err":"no capture is running"})");

  // A start drops an unclaimed cut capture.
  Send(R"({"id":4,"op":"capture_start","iface":"en0"})");
  EXPECT_EQ(Next().dump(), R"({"id":4,"ok":true})");
  timers.Fire(kCap);
  for (int i = 0; i < 500 && ops->captureStops.load() < 2; ++i) std::this_thread::sleep_for(2ms);
  ops->packetDst = "198.51.100.1:53";
  Send(R"({"id":5,"op":"capture_start","iface":"en0"})");
  EXPECT_EQ(Next().dump(), R"({"id":5,"ok":true})");
  Send(R"({"id":6,"op":"capture_stop"})");
  EXPECT_EQ(Next()["packets"][0]["dst"], "198.51.100.1:53");
}

TEST_F(Session, TheLifeLimitEndsTheSessionWithoutAReplyAndRestores) {
  Begin();
  Send("tok");
  Send(R"({"id":1,"op":"capture_start","iface":"en0"})");
  EXPECT_EQ(Next().dump(), R"({"id":1,"ok":true})");
  timers.Fire(kLife);
  EXPECT_TRUE(ClosedWithNothing());
  EXPECT_TRUE(served.get().OK);
  EXPECT_EQ(ops->restores.load(), 1);
  EXPECT_EQ(ops->captureStops.load(), 1);  // the running capture was stopped, its packets dropped
}

TEST_F(Session, AMalformedLineEndsTheSessionAsIfTheCallerLeft) {
  Begin();
  Send("tok");
  Send(R"({"id":1,"op":"block","ip":"203.0.113.7","seconds":"30"})");
  EXPECT_TRUE(ClosedWithNothing());
  EXPECT_EQ(ops->restores.load(), 1);
}

TEST(Serve, ThisEditionsOperationsAreUnsupported) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto served = std::async(std::launch::async,
                           [fd = sv[1]] { return Serve(base::Context::Background(), fd, "tok", UnsupportedOps()); });
  auto c = Client::Dial(sv[0], "tok");
  ASSERT_TRUE(c.ok());
  Request start;
  start.Op = "capture_start";
  start.Iface = "lo";
  auto r = (*c)->Do({}, start);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Err, "unsupported operation");
  Request cycle;
  cycle.Op = "wifi_cycle";
  cycle.Device = "lo";
  cycle.Seconds = 1;
  EXPECT_EQ((*c)->Do({}, cycle)->Err, "refused: \"lo\" is not the Wi-Fi device");
  auto q = (*c)->Quit({});
  ASSERT_TRUE(q.ok()) << q.error().Message();
  EXPECT_TRUE(q->OK);
  EXPECT_FALSE((*c)->Alive());
  EXPECT_TRUE(served.get().OK);
}

// The client against a peer the test scripts: it reads requests and writes replies itself.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peer = sv[1];
    timeval tv{5, 0};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    reader = std::make_unique<LineReader>(peer, 1 << 20);
    auto c = Client::Dial(sv[0], "tok");
    ASSERT_TRUE(c.ok());
    client = *c;
    ASSERT_EQ(*reader->ReadLine(), "tok");
  }
  void TearDown() override {
    client.reset();
    if (peer >= 0) ::close(peer);
  }
  base::Json Read() { return base::Json::parse(*reader->ReadLine()); }
  void Write(const std::string& s) { ASSERT_TRUE(LineWriter(peer).WriteLine(s).ok()); }
  void WaitDead() {
    for (int i = 0; i < 1000 && client->Alive(); ++i) std::this_thread::sleep_for(2ms);
  }

  int peer = -1;
  std::unique_ptr<LineReader> reader;
  std::shared_ptr<Client> client;
};

Request opOf(const char* name) {
  Request r;
  r.Op = name;
  r.ID = 77;  // ignored: the client numbers its requests
  return r;
}

TEST_F(ClientTest, ConcurrentRequestsGetTheirOwnRepliesInAnyOrder) {
  auto a = std::async(std::launch::async, [&] { return client->Do({}, opOf("capture_stop")); });
  auto first = Read();
  auto b = std::async(std::launch::async, [&] { return client->Do({}, opOf("block")); });
  auto second = Read();
  EXPECT_EQ(first["id"].get<int>() + second["id"].get<int>(), 3);  // numbered 1 and 2
  // Replies come back the other way round, as a stream of values rather than lines.
  Write(R"({"id":)" + std::to_string(second["id"].get<int>()) + R"(,"ok":false,"err":"second"}   {"id":)" +
        std::to_string(first["id"].get<int>()) + R"(,"ok":true})");
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra.ok() && rb.ok());
  EXPECT_TRUE(ra->OK);
  EXPECT_EQ(rb->Err, "second");
}

TEST_F(ClientTest, AGivenUpRequestLeavesNoTrace) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  auto r = client->Do(ctx, opOf("block"));
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(Read()["id"], 1);
  Write(R"({"id":1,"ok":true})");  // late: dropped
  auto next = std::async(std::launch::async, [&] { return client->Do({}, opOf("capture_stop")); });
  EXPECT_EQ(Read()["id"], 2);
  Write(R"({"id":2,"ok":false,"err":"no capture is running"})");
  EXPECT_EQ(next.get()->Err, "no capture is running");
  EXPECT_TRUE(client->Alive());
}

TEST_F(ClientTest, AGoneHelperIsOneErrorAndNothingIsWritten) {
  auto waiting = std::async(std::launch::async, [&] { return client->Do({}, opOf("block")); });
  Read();
  Write("not json");
  EXPECT_TRUE(base::Is(waiting.get().error(), ErrHelperGone));
  WaitDead();
  EXPECT_FALSE(client->Alive());
  EXPECT_TRUE(base::Is(client->Do({}, opOf("block")).error(), ErrHelperGone));
  EXPECT_TRUE(base::Is(client->Quit({}).error(), ErrHelperGone));
  // Nothing reached the peer after the first request; the quit closed the connection.
  char c;
  EXPECT_EQ(::read(peer, &c, 1), 0);
}

TEST_F(ClientTest, AQuitWithoutItsReportIsAnError) {
  auto q = std::async(std::launch::async, [&] { return client->Quit({}); });
  auto req = Read();
  EXPECT_EQ(req.dump(), R"({"id":1,"op":"quit"})");
  Write(R"({"id":1,"ok":true})");
  EXPECT_TRUE(base::Is(q.get().error(), ErrNoCleanupReport));
}

TEST_F(ClientTest, CloseSendsAQuitNumberedZeroOnlyWhileTheHelperLives) {
  ASSERT_TRUE(client->Close().ok());
  EXPECT_EQ(Read().dump(), R"({"id":0,"op":"quit"})");
}

TEST_F(ClientTest, CloseOnADeadClientOnlyCloses) {
  ::shutdown(peer, SHUT_WR);
  WaitDead();
  ASSERT_FALSE(client->Alive());
  (void)client->Close();
  char c;
  EXPECT_EQ(::read(peer, &c, 1), 0);
}

TEST(Dial, AFailedTokenWriteClosesTheConnection) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ::close(sv[1]);
  auto c = Client::Dial(sv[0], "tok");
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().Message().find("write"), std::string::npos) << c.error().Message();
  EXPECT_EQ(::fcntl(sv[0], F_GETFD), -1);  // closed
}

}  // namespace
}  // namespace qv::leakhelper

namespace qv::leakhelper {
namespace {

// The file-status query as macOS would answer it, from the real files here.
base::Result<FileOwner> realStat(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return base::New("stat " + p + ": " + std::strerror(errno));
  return FileOwner{static_cast<int64_t>(st.st_uid), static_cast<uint32_t>(st.st_mode & 07777)};
}

TEST(Trust, TheExecutableAndEveryFolderAboveIt) {
  char tmpl[] = "/tmp/qv-trust-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string exe = dir + "/qv";
  { std::ofstream(exe) << "x"; }
  ::chmod(exe.c_str(), 0755);
  ::chmod(dir.c_str(), 0755);
  auto fake = [&](std::string who, int64_t uid, uint32_t mode) {
    return [=](const std::string& p) -> base::Result<FileOwner> {
      if (p == who) return FileOwner{uid, mode};
      return FileOwner{0, 0755};
    };
  };
  EXPECT_EQ(TrustedExecutable("qv", realStat).Message(), "qv is not an absolute path");
  EXPECT_TRUE(TrustedExecutable(exe, fake("", 0, 0)).ok());
  EXPECT_EQ(TrustedExecutable(dir + "/./x/../qv", fake(dir, 0, 0777)).Message(), dir + " is writable by other users");
  EXPECT_EQ(TrustedExecutable(exe, fake(exe, 501, 0755)).Message(), exe + " is not owned by root");
  EXPECT_EQ(TrustedExecutable(exe, fake("/", 0, 0775)).Message(), "/ is writable by other users");
  EXPECT_EQ(TrustedExecutable(dir + "/missing", realStat).Message().rfind("stat ", 0), 0u);
  // This edition cannot ask, so it never trusts.
  EXPECT_EQ(TrustedExecutable(exe, StatOwner).Message(), "the deep test is only on macOS for now");
  std::filesystem::remove_all(dir);
}

TEST(Script, QuotingSurvivesBothLayers) {
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(AppleScriptString(R"(a"b\c)"), R"("a\"b\\c")");
  std::string s = LeakHelperScript("/Apps/q'v\"\\/qv", "/tmp/s.sock", "abc", 501, "fr");
  EXPECT_EQ(s,
            R"(do shell script "'/Apps/q'\\''v\"\\/qv' leakcheck-helper --socket '/tmp/s.sock' --nonce 'abc' )"
            R"(--owner-uid 501" with administrator privileges with prompt "qv leak check needs to look at network )"
            R"(packets and briefly interrupt your connection for the deep test.")");
  EXPECT_NE(LeakHelperScript("/q", "/s", "t", 0, "zh-Hans").find("qv 泄漏检测的深度检测要查看网络包"), std::string::npos);
  for (const char* out : {"execution error: User canceled. (-128)", "(-128)", "USER CANCELED", "user canceled"})
    EXPECT_TRUE(PasswordPromptCancelled(out)) << out;
  EXPECT_FALSE(PasswordPromptCancelled("execution error: not permitted (-60005)"));
}

// The launch with a stand-in for the password prompt: a shell script that answers as told.
class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-launch-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  LaunchOptions Runner(const std::string& body) {
    std::string path = dir + "/runner";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    LaunchOptions o;
    o.Runner = path;
    o.TempDir = dir;
    o.Wait = 2s;
    return o;
  }
  size_t LeftoverDirs() {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().rfind("qv-leaktest-", 0) == 0) ++n;
    return n;
  }
  std::string dir;
};

TEST_F(Launch, ACancelledPromptIsNotAuthorizedAndAFailureSaysWhy) {
  auto r = LaunchLeakHelper({}, "/q", "en", Runner("echo 'execution error: User canceled. (-128)'; exit 1"));
  EXPECT_TRUE(base::Is(r.error(), ErrNotAuthorized));
  r = LaunchLeakHelper({}, "/q", "en", Runner("echo '  no such thing  ' >&2; exit 3"));
  EXPECT_EQ(r.error().Message(), "the deep-test helper did not start: exit status 3 no such thing");
  for (int i = 0; i < 200 && LeftoverDirs(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(LeftoverDirs(), 0u);
}

TEST_F(Launch, AnUnansweredPromptTimesOutAsNotAuthorized) {
  auto o = Runner("sleep 30");
  o.Wait = 100ms;
  EXPECT_TRUE(base::Is(LaunchLeakHelper({}, "/q", "en", o).error(), ErrNotAuthorized));
}

TEST_F(Launch, TheHelperConnectsAndProvesItself) {
  // The runner plays the helper: it reads the socket path and the token from the script it
  // was given and serves them with this edition's operations.
  std::string exe = std::string(std::getenv("QV_BINARY_DIR")) + "/tests/fixtures/leak_helper/leak_helper_fixture";
  auto o = Runner("sock=$(printf '%s' \"$2\" | sed -n \"s/.*--socket '\\([^']*\\)'.*/\\1/p\")\n"
                  "tok=$(printf '%s' \"$2\" | sed -n \"s/.*--nonce '\\([^']*\\)'.*/\\1/p\")\n"
                  "exec " + exe + " serve \"$sock\" \"$tok\"");
  setenv("LEAK_FIXTURE_RECORD", (dir + "/record").c_str(), 1);
  auto h = LaunchLeakHelper({}, "/q", "en", o);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_TRUE((*h)->Alive());
  auto q = (*h)->Quit({});
  ASSERT_TRUE(q.ok()) << q.error().Message();
  EXPECT_TRUE(q->OK);
  std::string record;
  for (int i = 0; i < 1000 && record != "session\nwatchdog\n"; ++i) {
    std::this_thread::sleep_for(2ms);
    std::ifstream in(dir + "/record");
    record.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(record, "session\nwatchdog\n");
}

TEST(HelperCommand, ItsChecksInOrder) {
  char tmpl[] = "/tmp/qv-helpercmd-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  HelperDeps d;
  d.RunDir = dir + "/run/qv-leaktest";
  d.Stat = realStat;
  const std::string refuse =
      "qv leakcheck-helper is started by qv leakcheck through the system password prompt; it does not run on its own";
  EXPECT_EQ(RunLeakcheckHelper({}, kNoEffectiveUID, "", "", -1, true, d).Message(), refuse);
  EXPECT_EQ(RunLeakcheckHelper({}, 501, "/s", "n", 501, false, d).Message(), refuse);
  EXPECT_FALSE(std::filesystem::exists(d.RunDir));  // nothing touched before the root check
  EXPECT_EQ(RunLeakcheckHelper({}, 0, "/s", "n", -1, false, d).Message(), "missing --socket, --nonce or --owner-uid");
  EXPECT_EQ(std::filesystem::status(d.RunDir).permissions(), std::filesystem::perms::owner_all);
  std::string sockDir = dir + "/sock";
  std::filesystem::create_directory(sockDir);
  ::chmod(sockDir.c_str(), 0750);
  EXPECT_EQ(RunLeakcheckHelper({}, 0, sockDir + "/h.sock", "n", ::getuid(), false, d).Message(),
            sockDir + " must belong to uid " + std::to_string(::getuid()) + " with mode 0700");
  ::chmod(sockDir.c_str(), 0700);
  EXPECT_EQ(RunLeakcheckHelper({}, 0, sockDir + "/h.sock", "n", ::getuid() + 1, false, d).Message(),
            sockDir + " must belong to uid " + std::to_string(::getuid() + 1) + " with mode 0700");
  // This edition's own status query fails, so a real helper never gets further.
  HelperDeps live = d;
  live.Stat = {};
  EXPECT_EQ(RunLeakcheckHelper({}, 0, sockDir + "/h.sock", "n", ::getuid(), false, live).Message(),
            "the deep test is only on macOS for now");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::leakhelper
