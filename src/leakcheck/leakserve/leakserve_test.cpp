#include "leakcheck/leakserve/leakserve.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace qv::leakserve {
namespace {

struct Answer {
  int status = 0;
  std::string head, body;
};

// One request on its own connection, read until the server closes it.
Answer send(const std::string& hostPort, const std::string& raw) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(hostPort.rfind(':') + 1))));
  Answer out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return out;
  }
  size_t off = 0;
  while (off < raw.size()) {
    ssize_t n = ::send(fd, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string all;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto end = all.find("\r\n\r\n");
  if (all.size() < 12 || end == std::string::npos) return out;
  out.status = std::stoi(all.substr(9, 3));
  out.head = all.substr(0, end);
  out.body = all.substr(end + 4);
  return out;
}

std::string req(const std::string& method, const std::string& target, const std::string& host,
                const std::string& origin = "", const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  if (!origin.empty()) r += "Origin: " + origin + "\r\n";
  if (method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

class PageServer : public ::testing::Test {
 protected:
  void Start(std::chrono::nanoseconds hardTimeout = {}, std::shared_ptr<DeepSession> deep = nullptr) {
    ListenOptions o;
    if (deep) {
      o.Deep = deep;
      o.Now = [this] {
        const int64_t v = clock.load();
        reads.fetch_add(1);
        seen.store(v);
        return TimePoint(std::chrono::seconds(v));
      };
      o.LingerTick = std::chrono::milliseconds(1);
    }
    o.Judge = [this](const leakcheck::BrowserReport& b) {
      ++judged;
      leakcheck::ZonedTime t{};
      return leakcheck::Judge(t, b, leakcheck::LocalFacts{});
    };
    o.HardTimeout = hardTimeout;
    o.Offer = OfferDeep(deep ? "darwin" : "windows", leakcheck::TunnelOwner::kQVTun, {});
    o.Endpoints = {"https://echo4.test", "https://echo6.test", "stun:stun.test:3478",
                   "https://trace.test/</script>"};
    auto s = Server::Listen(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    srv = std::move(*s);
    hp = srv->HostPort();
    origin = "http://" + hp;
    serving = std::thread([this] { srv->Serve(); });
  }
  void TearDown() override {
    if (srv) (void)srv->Close();
    if (serving.joinable()) serving.join();
    srv.reset();
  }
  std::string T(const std::string& path, const std::string& extra = "") {
    return path + "?t=" + srv->Token() + extra;
  }
  // The clock is moved only once the lingering side has read it: on a loaded machine that
  // side can go unscheduled for a while, and a clock stepped on a timer of its own would run
  // past the linger's bounds before it looked. Waits, within a bound, until the server's clock
  // has been read at `at` or later, and with `andOnce` until the read after it as well (the
  // look at `at` did not end the linger); an ended linger answers at once.
  bool Looked(int64_t at, const std::atomic<bool>& ended, bool andOnce = false) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int64_t after = -1;
    while (std::chrono::steady_clock::now() < until) {
      if (ended.load()) return true;
      if (after < 0 && seen.load() >= at) {
        if (!andOnce) return true;
        after = reads.load();
      }
      if (after >= 0 && reads.load() > after) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  std::unique_ptr<Server> srv;
  std::thread serving;
  std::string hp, origin;
  std::atomic<int> judged{0};
  std::atomic<int64_t> clock{1000};
  std::atomic<int64_t> seen{-1};  // the clock as the server last read it
  std::atomic<int64_t> reads{0};
};

// A run that waits for the page: its helper answers nothing until the run's context ends.
class waitingHelper : public leakhelper::Helper {
 public:
  bool Alive() override { return true; }
  base::Result<leakhelper::Response> Do(const base::Context& ctx, leakhelper::Request) override {
    ctx.WaitFor(std::chrono::seconds(30));
    return ctx.Err();
  }
  base::Result<leakhelper::RestoreReport> Quit(const base::Context&) override {
    return leakhelper::RestoreReport{true, {}};
  }
};

TEST_F(PageServer, AnOfferedDeepTestIsDrivenThroughItsRoutesAndLingerEndsItAfterSilence) {
  DeepDeps d;
  d.Launch = [](const base::Context&,
                const leakcheck::Lang&) -> base::Result<std::shared_ptr<leakhelper::Helper>> {
    return std::shared_ptr<leakhelper::Helper>(std::make_shared<waitingHelper>());
  };
  d.Network = [](const base::Context&) -> base::Result<std::pair<std::string, std::string>> {
    return std::make_pair(std::string("en0"), std::string("net"));
  };
  d.Clock = [this] { return TimePoint(std::chrono::seconds(clock.load())); };
  auto deep = DeepSession::New(d);
  Start({}, deep);
  auto state = send(hp, req("GET", T("/deep/state"), hp));
  EXPECT_EQ(state.status, 200);
  EXPECT_NE(state.head.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_EQ(state.body, "{\"phase\":\"idle\",\"progress\":0.0}\n");
  EXPECT_EQ(send(hp, req("POST", T("/deep/start"), hp, origin)).status, 202);
  auto again = send(hp, req("POST", T("/deep/start"), hp, origin));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "already running\n");
  EXPECT_EQ(send(hp, req("GET", T("/deep/start"), hp)).status, 405);
  EXPECT_EQ(send(hp, req("GET", T("/deep/offer"), hp)).body, "{\"available\":true}\n");

  // A report does not close the server while a deep test is on offer; Linger does, after
  // more than 15 s without a poll.
  std::atomic<bool> lingered{false};
  std::thread linger([&] {
    srv->Linger(base::Context::Background());
    lingered = true;
  });
  EXPECT_TRUE(Looked(clock.load(), lingered));
  clock += 15;
  EXPECT_TRUE(Looked(clock.load(), lingered, true));
  EXPECT_FALSE(lingered.load());
  EXPECT_EQ(send(hp, req("GET", T("/deep/state"), hp)).status, 200);  // a poll touches the session
  clock += 15;
  EXPECT_TRUE(Looked(clock.load(), lingered, true));
  EXPECT_FALSE(lingered.load());
  clock += 16;
  linger.join();
  EXPECT_TRUE(lingered.load());
  EXPECT_EQ(deep->State("en").Phase, "done");                       // the run was stopped with it
  EXPECT_EQ(send(hp, req("GET", T("/deep/offer"), hp)).status, 0);  // closed
}

TEST_F(PageServer, LingerGivesUpAfterTenMinutesOfPolls) {
  DeepDeps d;
  d.Clock = [this] { return TimePoint(std::chrono::seconds(clock.load())); };
  auto deep = DeepSession::New(d);
  Start({}, deep);
  std::atomic<bool> lingered{false};
  std::thread linger([&] {
    srv->Linger(base::Context::Background());
    lingered = true;
  });
  const int64_t base = clock.load();
  EXPECT_TRUE(Looked(base, lingered)) << "the linger never read its start";
  // A poll every 10 s, each one seen by the linger before the next.
  int polls = 0;
  while (!lingered.load() && polls < 200) {
    clock += 10;
    deep->Touch();
    ++polls;
    if (!Looked(clock.load(), lingered, true)) {
      ADD_FAILURE() << "the linger stopped reading its clock after " << polls << " polls";
      clock += 1000;  // past both of its bounds, so that it ends at its next look
      break;
    }
  }
  linger.join();
  EXPECT_TRUE(lingered.load());
  // It began at base and saw every poll: it gives up at 600 s, not one poll before or after.
  EXPECT_EQ(clock.load() - base, 600);
  EXPECT_EQ(polls, 60);
}

TEST_F(PageServer, GateAndRoutes) {
  Start();
  std::string wrong = srv->Token();
  wrong[10] = wrong[10] == 'x' ? 'y' : 'x';
  std::string port = hp.substr(hp.rfind(':'));
  struct Case {
    const char* name;
    std::string raw;
    int status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"no token", req("GET", "/", hp), 403, "bad token\n"},
      {"one byte off", req("GET", "/?t=" + wrong, hp), 403, "bad token\n"},
      {"localhost", req("GET", T("/"), "localhost" + port), 403, "unexpected Host\n"},
      {"foreign origin", req("GET", T("/"), hp, "http://evil.test"), 403, "unexpected Origin\n"},
      {"post without origin", req("POST", T("/report"), hp, "", "{}"), 403, "missing Origin\n"},
      {"get report", req("GET", T("/report"), hp), 405, "method not allowed\n"},
      {"favicon", req("GET", T("/favicon.ico"), hp), 404, "404 page not found\n"},
      {"favicon without token", req("GET", "/favicon.ico", hp), 403, "bad token\n"},
      {"bad json", req("POST", T("/report"), hp, origin, "{"), 400, "bad request\n"},
      {"deep state", req("GET", T("/deep/state"), hp), 404, "404 page not found\n"},
      {"deep start", req("POST", T("/deep/start"), hp, origin), 404, "404 page not found\n"},
      {"deep stop", req("POST", T("/deep/stop"), hp, origin), 404, "404 page not found\n"},
      {"get deep start", req("GET", T("/deep/start"), hp), 405, "method not allowed\n"},
      {"post deep offer", req("POST", T("/deep/offer"), hp, origin), 405, "method not allowed\n"},
      {"offer", req("GET", T("/deep/offer"), hp), 200,
       "{\"available\":false,\"reason\":\"unsupported_os\",\"why\":\"The deep test is only on macOS for "
       "now.\"}\n"},
  };
  for (const auto& c : cases) {
    auto a = send(hp, c.raw);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
    if (c.status >= 400) {
      EXPECT_NE(a.head.find("text/plain; charset=utf-8"), std::string::npos) << c.name;
      EXPECT_NE(a.head.find("nosniff"), std::string::npos) << c.name;
    }
  }
  auto offer = send(hp, req("GET", T("/deep/offer", "&lang=zh-CN"), hp));
  EXPECT_NE(offer.head.find("no-store"), std::string::npos);
  EXPECT_EQ(offer.body.find("macOS for now"), std::string::npos) << "rendered in Chinese";
  for (auto tag : {"zh-Hant", "zh-TW"})
    EXPECT_NE(
        send(hp, req("GET", T("/deep/offer", std::string("&lang=") + tag), hp)).body.find("macOS for now"),
        std::string::npos)
        << tag;

  auto page = send(hp, req("GET", T("/", "&lang=zh-Hans"), hp));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.head.find("no-store"), std::string::npos);
  EXPECT_NE(page.body.find("\"lang\":\"zh-Hans\""), std::string::npos);
  EXPECT_EQ(page.body.find("trace.test/</script>"), std::string::npos) << "a value cannot end the script";
  EXPECT_NE(page.body.find("https://trace.test/&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(judged, 0);
}

TEST_F(PageServer, BodyLimit) {
  Start();
  std::string fits = "{\"user_agent\":\"" + std::string(kReportBodyLimit - 20, 'a') + "\"}";
  ASSERT_LE(fits.size(), kReportBodyLimit);
  std::string big = "{\"user_agent\":\"" + std::string(kReportBodyLimit, 'a') + "\"}";
  EXPECT_EQ(send(hp, req("POST", T("/report"), hp, origin, big)).status, 400);
  EXPECT_EQ(send(hp, req("POST", T("/report"), hp, origin, fits)).status, 200);
}

TEST_F(PageServer, FirstReportGoesToTheCommandAndTheServerCloses) {
  Start();
  auto a =
      send(hp, req("POST", T("/report", "&lang=zh-CN"), hp, origin, R"({"user_agent":"first","bogus":1})"));
  ASSERT_EQ(a.status, 200);
  EXPECT_NE(a.head.find("application/json"), std::string::npos);
  EXPECT_NE(a.body.find("\"findings\""), std::string::npos);
  auto rep = srv->Wait(base::Context::Background());
  EXPECT_EQ(judged, 1);
  EXPECT_FALSE(rep.Findings.empty());
  // The English title is kept for the command while the page got its localised copy.
  EXPECT_EQ(a.body.find(rep.Findings[0].Title), std::string::npos);
  srv->WaitShutdown();
  EXPECT_EQ(send(hp, req("GET", T("/"), hp)).status, 0) << "refused at the connection level";
}

// The command closes the server as soon as it holds the report, as `qv leakcheck` does; the
// page must still get its answer, or it shows an expired check for a check that ran.
TEST_F(PageServer, ThePageGetsItsAnswerWhenTheCommandClosesAtOnce) {
  for (int i = 0; i < 200; ++i) {
    Start();
    std::thread command([this] {
      (void)srv->Wait(base::Context::Background());
      srv->WaitShutdown();
      (void)srv->Close();
    });
    auto a = send(hp, req("POST", T("/report"), hp, origin, R"({"user_agent":"ua"})"));
    command.join();
    ASSERT_EQ(a.status, 200) << "round " << i;
    ASSERT_NE(a.body.find("\"findings\""), std::string::npos) << "round " << i;
    TearDown();
  }
}

TEST_F(PageServer, HardTimeoutJudgesAnEmptyBrowserHalf) {
  Start(std::chrono::milliseconds(200));
  auto rep = srv->Wait(base::Context::Background());
  EXPECT_EQ(judged, 1);
  bool anyNotChecked = false;
  for (const auto& f : rep.Findings) anyNotChecked |= f.Verdict == leakcheck::Verdict::kNotChecked;
  EXPECT_TRUE(anyNotChecked);
  EXPECT_EQ(send(hp, req("GET", T("/"), hp)).status, 0);
}

TEST(Offer, RulesInOrder) {
  using O = leakcheck::TunnelOwner;
  EXPECT_EQ(OfferDeep("windows", O::kQVTun, {}).Reason, "unsupported_os");
  EXPECT_EQ(OfferDeep("darwin", O::kNone, {}).Reason, "no_vpn");
  EXPECT_EQ(OfferDeep("darwin", O::kOtherTunnel, base::New("x")).Reason, "untrusted_binary");
  EXPECT_TRUE(OfferDeep("darwin", O::kQVTun, {}).Available);
  EXPECT_EQ(OfferDeep("darwin", O::kUnknown, {}).Reason, "unknown_route");
}

}  // namespace
}  // namespace qv::leakserve
