#include "core/setup/probe.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <utility>

#include "model/qvlink/qvlink.h"
#include "outbound/tunnel/transport_test_util.h"

namespace qv::setup {
namespace {

using namespace std::chrono_literals;
using tunnel::testing::TargetServer;
using tunnel::testing::TempDir;

const std::string kBrook = "brook://server?server=192.0.2.10%3A443&password=hunter2";
const std::string kTrojan = "trojan://secret@192.0.2.11:443?sni=www.example.com#t";

TEST(Probe, HealthyTransportsReportTheirLatencyAndLeaveNoFile) {
  TargetServer target("hello");
  TempDir dir;
  for (const auto& link : {kBrook, kTrojan, qvlink::Encode(kBrook)}) {
    auto start = std::chrono::steady_clock::now();
    auto ms = ProbeServer(dir.path, link, target.addr(), 10s);
    ASSERT_TRUE(ms.ok()) << link << ": " << ms.error().Message();
    EXPECT_GE(*ms, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_FALSE(std::filesystem::exists(dir.file("sing-box-probe.json")));
  }
}

TEST(Probe, NoConnectionWithinTheLimit) {
  TargetServer target("hello");
  TempDir dir;
  auto r = ProbeServer(dir.path, kTrojan, target.addr(), 200ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("no connection within 200ms (", 0), 0u) << r.error().Message();
  EXPECT_FALSE(std::filesystem::exists(dir.file("sing-box-probe.json")));

  setenv("FAKE_MODE", "never", 1);
  auto never = ProbeServer(dir.path, kBrook, target.addr(), 1500ms);
  unsetenv("FAKE_MODE");
  ASSERT_FALSE(never.ok());
  const std::string& m = never.error().Message();
  // The transport never opens its port, so every attempt fails and the last failure is named.
  EXPECT_EQ(m.rfind("no connection within 1.5s (most recent error: socks connect ", 0), 0u) << m;
  EXPECT_NE(m.find("connection refused)"), std::string::npos) << m;
}

TEST(Probe, MalformedLinksFailBeforeAnythingStarts) {
  TempDir dir;
  auto r = ProbeServer(dir.path, "trojan://@:0", "127.0.0.1:1", 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().find("no connection"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.file("sing-box-probe.json")));
}

// The configured programs are the ones the Core starts, so the probe runs them, not the
// carried images; a missing one is named, and nothing is tried in its place.
TEST(Probe, RunsTheProgramsTheConfigNames) {
  TargetServer target("hello");
  TempDir dir;
  std::ofstream(dir.file("config.yaml")) << "server: x\nsingbox_bin: " << dir.file("no-sing-box")
                                         << "\nbrook: " << dir.file("no-brook") << "\n";
  ProbePrograms programs = ConfiguredProbePrograms(dir.file("config.yaml"));
  EXPECT_EQ(programs.SingboxBin, dir.file("no-sing-box"));
  EXPECT_EQ(programs.BrookBin, dir.file("no-brook"));
  // Reading the kept config leaves nothing behind (no lock file beside it).
  EXPECT_FALSE(std::filesystem::exists(dir.file("config.yaml.lock")));
  for (const auto& [link, missing] : {std::pair{kTrojan, dir.file("no-sing-box")}, {kBrook, dir.file("no-brook")}}) {
    auto r = ProbeServer(dir.path, link, target.addr(), 2s, programs);
    ASSERT_FALSE(r.ok()) << link;
    EXPECT_NE(r.error().Message().find(missing), std::string::npos) << r.error().Message();
  }
  // No config, or one that names none: the carried images, which pass.
  for (const std::string& path : {dir.file("none.yaml"), dir.file("config.yaml")}) {
    if (path == dir.file("config.yaml")) std::ofstream(path) << "server: x\n";
    ProbePrograms none = ConfiguredProbePrograms(path);
    EXPECT_TRUE(none.SingboxBin.empty() && none.BrookBin.empty()) << path;
    auto ms = ProbeServer(dir.path, kTrojan, target.addr(), 10s, none);
    EXPECT_TRUE(ms.ok()) << ms.error().Message();
  }
}

}  // namespace
}  // namespace qv::setup
