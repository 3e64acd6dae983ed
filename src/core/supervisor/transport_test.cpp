#include "core/supervisor/transport_internal.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "core/supervisor/auxproxy_internal.h"
#include "core/supervisor/probe_internal.h"
#include "core/supervisor/startfailure.h"

namespace qv::supervisor {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(Transport, ConfigFileNamesPerKindAndSlot) {
  struct Case {
    std::string link, slot, want;
  } cases[] = {
      {"vless://u@h:443?security=reality", "active-main", "/d/sing-box.active-main.json"},
      {"hy2://pw@h:443", "swap-2", "/d/sing-box-hy2.swap-2.json"},
      {"hysteria2://pw@h:443", "", "/d/sing-box-hy2.json"},
      {"trojan://pw@h:443", "active-udp", "/d/sing-box-trojan.active-udp.json"},
      {"ss://x@h:1", "blobvia-1", "/d/sing-box-ss.blobvia-1.json"},
      {"vmess://abc", "", "/d/sing-box-vmess.json"},
      {"vless://u@h:443", "swap 1/a", "/d/sing-box.swap_1_a.json"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(transportConfigPath("/d", transportKind(c.link), c.slot), c.want) << c.link;
  EXPECT_EQ(transportKind("VLESS://upper"), "brook");
  EXPECT_EQ(transportKind("brook://server?server=1.2.3.4:9999"), "brook");
}

TEST(Transport, StderrTailKeepsTheLastFiveLines) {
  auto err = base::New("the qv tunnel health check timed out after 20s: restarts=0");
  EXPECT_EQ(withTunnelStderr({}, err).Message(), err.Message());
  std::vector<std::string> lines;
  for (int i = 1; i <= 20; ++i) lines.push_back("line " + std::to_string(i));
  auto w = withTunnelStderr(lines, err);
  EXPECT_EQ(w.Message(), err.Message() + "\n  line 16\n  line 17\n  line 18\n  line 19\n  line 20");
  EXPECT_TRUE(base::Is(w, err));
}

TEST(Transport, LinkHelpers) {
  EXPECT_EQ(transportLabel("trojan://pw@example.net:443"), "trojan@example.net");
  EXPECT_EQ(udpNote("proxy"), "non-DNS UDP relayed through qv tunnel");
  EXPECT_EQ(udpNote("direct-realtime"), "non-DNS UDP direct; may expose real network path");
  EXPECT_EQ(udpNote("block"), "non-DNS UDP blocked; WebRTC/Google Meet may stutter");
  EXPECT_EQ(hostToAddrs("::ffff:1.2.3.4"), (std::vector<std::string>{"1.2.3.4"}));
  EXPECT_EQ(addrsToCIDRs({"1.2.3.4", "bad", "fe80::1%eth0", "2001:db8::1"}),
            (std::vector<std::string>{"1.2.3.4/32", "fe80::1/128", "2001:db8::1/128"}));
}

TEST(ProbePolicy, Intervals) {
  using std::chrono::seconds;
  auto dev = [](std::string name) { return std::function<std::string()>([name] { return name; }); };
  struct Case {
    std::string metered;
    std::function<std::string()> device;
    base::Duration want;
  } cases[] = {
      {"", {}, seconds(60)},
      {"", dev("rmnet0"), seconds(300)},
      {"", dev("wwan0"), seconds(300)},
      {"", dev("Wi-Fi"), seconds(60)},
      {"", dev("WWAN"), seconds(60)},
      {"", dev(""), seconds(60)},
      {"on", dev("Wi-Fi"), seconds(300)},
      {"off", dev("rmnet0"), seconds(60)},
      {"ON", dev("rmnet0"), seconds(300)},
      {"ON", dev("eth0"), seconds(60)},
  };
  for (const auto& c : cases) EXPECT_EQ(probeEveryFor(c.metered, c.device), c.want) << c.metered;
}

TEST(ProbePolicy, BrokenSettingsFallBackToDefaults) {
  char tmpl[] = "/tmp/qv-probe-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/settings.json";
  auto none = loadProbeSettings(path);
  EXPECT_EQ(none.Metered, "");
  EXPECT_FALSE(none.Legacy);
  FILE* f = fopen(path.c_str(), "w");
  fputs(R"({"metered_network":"on","tunnel_probe":"legacy"})", f);
  fclose(f);
  auto s = loadProbeSettings(path);
  EXPECT_EQ(s.Metered, "on");
  EXPECT_TRUE(s.Legacy);
  f = fopen(path.c_str(), "w");
  fputs(R"({"tunnel_probe":5})", f);
  fclose(f);
  EXPECT_FALSE(loadProbeSettings(path).Legacy);
  std::remove(path.c_str());
  rmdir(dir.c_str());
}

TEST(AuxiliaryProxy, PrivatePortNeverTakesTheFixedPort) {
  EXPECT_FALSE(privateAuxiliaryAddrAllowed("127.0.0.1:8080", "127.0.0.1:8080"));
  EXPECT_TRUE(privateAuxiliaryAddrAllowed("127.0.0.1:8080", "127.0.0.1:8081"));
  EXPECT_TRUE(privateAuxiliaryAddrAllowed("127.0.0.1:0", "127.0.0.1:0"));
  EXPECT_TRUE(privateAuxiliaryAddrAllowed("junk", "127.0.0.1:8080"));
  int calls = 0;
  auto a = privateAuxiliaryAddrWithListen("127.0.0.1:8080", true, [&]() -> base::Result<std::string> {
    return std::string(++calls < 3 ? "127.0.0.1:8080" : "127.0.0.1:9000");
  });
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, "127.0.0.1:9000");
  auto never = privateAuxiliaryAddrWithListen(
      "127.0.0.1:8080", true, [] { return base::Result<std::string>(std::string("127.0.0.1:8080")); });
  ASSERT_FALSE(never.ok());
  EXPECT_EQ(never.error().Message(), "private auxiliary endpoint unavailable");
  EXPECT_EQ(*privateAuxiliaryAddr("", true), "");
  EXPECT_EQ(*privateAuxiliaryAddr("127.0.0.1:8080", false), "");
}

// A loopback listener that answers every connection with its own name and then echoes.
class NamedServer {
 public:
  explicit NamedServer(std::string name)
      : name_(std::move(name)), acc_(*ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    th_ = std::thread([this] {
      for (;;) {
        auto s = std::make_shared<tcp::socket>(*ioc_);
        boost::system::error_code ec;
        acc_.accept(*s, ec);
        if (ec) return;
        asio::write(*s, asio::buffer(name_ + "\n"), ec);
        std::lock_guard<std::mutex> l(mu_);
        socks_.push_back(s);
        // The thread keeps the io_context alive until its socket is gone.
        conns_.emplace_back([s, ioc = ioc_]() mutable {
          char b[256];
          boost::system::error_code e;
          for (;;) {
            size_t n = s->read_some(asio::buffer(b), e);
            if (e) break;
            asio::write(*s, asio::buffer(b, n), e);
          }
          s.reset();
        });
      }
    });
  }
  ~NamedServer() {
    ::shutdown(acc_.native_handle(), SHUT_RDWR);  // wakes the blocking accept
    th_.join();
    for (auto& s : socks_) ::shutdown(s->native_handle(), SHUT_RDWR);
    for (auto& t : conns_) t.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(acc_.local_endpoint().port()); }

 private:
  std::string name_;
  std::shared_ptr<asio::io_context> ioc_ = std::make_shared<asio::io_context>();
  tcp::acceptor acc_;
  std::thread th_;
  std::mutex mu_;  // guards socks_, conns_
  std::vector<std::shared_ptr<tcp::socket>> socks_;
  std::vector<std::thread> conns_;
};

std::string readLine(tcp::socket& s) {
  std::string out;
  char c;
  boost::system::error_code ec;
  while (asio::read(s, asio::buffer(&c, 1), ec) == 1 && c != '\n') out += c;
  return out;
}

TEST(AuxiliaryProxy, RelaysToTheCurrentTargetAndClosesOnce) {
  NamedServer first("first"), second("second");
  auto proxy = auxiliaryProxy::Start("127.0.0.1:0", first.Addr());
  ASSERT_TRUE(proxy.ok()) << proxy.error().Message();
  auto hp = *base::SplitHostPort((*proxy)->Addr());
  asio::io_context ioc;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(hp.second)));
  tcp::socket old(ioc);
  old.connect(ep);
  EXPECT_EQ(readLine(old), "first");
  (*proxy)->SetTarget(second.Addr());
  tcp::socket fresh(ioc);
  fresh.connect(ep);
  EXPECT_EQ(readLine(fresh), "second");
  asio::write(old, asio::buffer(std::string("still\n")));
  EXPECT_EQ(readLine(old), "still");

  EXPECT_FALSE((*proxy)->Close());
  EXPECT_FALSE((*proxy)->Close());
  char b;
  boost::system::error_code ec;
  asio::read(old, asio::buffer(&b, 1), ec);
  EXPECT_TRUE(ec);  // the relayed client was closed
}

TEST(AuxiliaryProxy, NoTargetClosesTheClient) {
  auto proxy = auxiliaryProxy::Start("127.0.0.1:0", "");
  ASSERT_TRUE(proxy.ok());
  auto hp = *base::SplitHostPort((*proxy)->Addr());
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(hp.second))));
  char b;
  boost::system::error_code ec;
  asio::read(s, asio::buffer(&b, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace qv::supervisor
