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
  void Start(std::chrono::nanoseconds hardTimeout = {}) {
    ListenOptions o;
    o.Judge = [this](const leakcheck::BrowserReport& b) {
      ++judged;
      leakcheck::ZonedTime t{};
      return leakcheck::Judge(t, b, leakcheck::LocalFacts{});
    };
    o.HardTimeout = hardTimeout;
    o.Offer = OfferDeep("windows", leakcheck::TunnelOwner::kQVTun, {});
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
  std::unique_ptr<Server> srv;
  std::thread serving;
  std::string hp, origin;
  std::atomic<int> judged{0};
};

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
