// The helper's session and the caller's client over real stream sockets, with operations
// that record what they were asked and timers the test fires by hand.
#include "leakcheck/leakhelper/leakhelper.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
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
  std::chrono::milliseconds hold{0};  // how long a block or a Wi-Fi cycle runs
  std::string packetDst = "203.0.113.9:443";

  base::Error Block(const base::Context& ctx, const base::IPAddr&, std::chrono::nanoseconds) override {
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
  Send(R"({"id":1,"op":"block","ip":"203.0.113.7","seconds":30})");
  Send(R"({"id":2,"op":"block","ip":"203.0.113.8","seconds":30})");
  EXPECT_EQ(Next().dump(), R"({"id":2,"ok":false,"err":"busy"})");
  // A block and a Wi-Fi cycle run side by side.
  Send(R"({"id":3,"op":"wifi_cycle","device":"wlan-test","seconds":3})");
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
