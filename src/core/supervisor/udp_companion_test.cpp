#include "core/supervisor/udp_companion_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/log.h"
#include "outbound/tunnel/kinds.h"
#include "support/testpeers.h"

namespace qv::supervisor {
namespace {

using namespace std::chrono_literals;

TEST(UDPCompanion, AttachesAHealthTheDialerFollowsAndTheLifetimeStops) {
  char tmpl[] = "/tmp/qv-udp-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  testpeers::EchoServer probe;
  config::Config cfg;
  cfg.DataDir = dir;
  cfg.SingboxBin =
      std::string(std::getenv("QV_BINARY_DIR")) + "/tests/fixtures/fake_transport/fake_transport";
  cfg.UDP.Transport = "hy2://pw@127.0.0.1:8443";
  Options opts;
  opts.Probe = "127.0.0.1:" + std::to_string(probe.tcp_port());
  RunTunnelBuilder build(cfg, opts, {});
  runTransportLifetime lifetime;
  dialer::Dialer d(dialer::Dialer::Deps{}, dialer::Dialer::Options{.Killswitch = false, .UDPMode = "proxy"});
  d.SetRouter(std::make_shared<route::Router>());
  d.SetTransport(dialer::Transport{nullptr, [] { return true; }});

  auto none = attachRunUDPTransport(cfg, d, build, lifetime, false);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_FALSE(lifetime.udp);

  base::LogCaptureStart();
  auto healthy = attachRunUDPTransport(cfg, d, build, lifetime, true);
  ASSERT_TRUE(healthy.ok()) << healthy.error().Message();
  ASSERT_TRUE(*healthy);
  ASSERT_TRUE(lifetime.udp);
  EXPECT_NE(
      base::LogCaptureTake().find("dedicated UDP transport attached: hysteria2@127.0.0.1 (UDP/QUIC uses it"),
      std::string::npos);
  EXPECT_EQ(lifetime.udp->Current()->ProbeInterval(), base::Duration::zero());

  route::Meta m;
  m.IP = *base::IPAddr::Parse("203.0.113.9");
  m.Port = 443;
  m.UDP = true;
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    up = (*healthy)();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(up);
  EXPECT_EQ(d.Explain(m).UDPTransportHealth, dialer::TunnelHealth::Healthy);
  EXPECT_TRUE(std::filesystem::exists(dir + "/sing-box-hy2.active-udp.json"));

  lifetime.stop();
  EXPECT_FALSE(std::filesystem::exists(dir + "/sing-box-hy2.active-udp.json"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::supervisor
