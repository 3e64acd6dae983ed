// The download speed the panel shows, against what iperf3 measures for the same traffic. The
// test process lives in namespace A (its own mount namespace with A's sysfs, so the platform's
// interface table reads A's device counters); iperf3 sends at a fixed rate from namespace B
// over a veth pair. The machine model names A's end as the adapter, once as a hardware
// Ethernet port and once as a virtual switch port.
#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "platform/iphlp/iphlp.h"
#include "support/netns.h"
#include "tray/netrate/netrate.h"
#include "tray/uibridge/uibridge.h"
#include "tray/webwin/webwin.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using namespace qv::nstest;
namespace iphlp = platform::iphlp;

const std::string kA = "qvnra" + std::to_string(getpid()), kB = "qvnrb" + std::to_string(getpid());
const std::string kDev = "qvnr" + std::to_string(getpid());
constexpr const char* kPeer = "10.77.0.2";

std::string g_tmp;

// A machine whose only adapter is A's veth end, described as description says.
base::Error SeedAdapter(const std::string& description, uint32_t type, bool hardware) {
  iphlp::Interface i;
  i.luid = iphlp::MakeLuid(type, 1);
  i.index = 7;
  i.alias = kDev;
  i.description = description;
  i.type = type;
  i.hardware = hardware;
  i.addresses = {"10.77.0.1/24"};
  iphlp::Machine m;
  m.interfaces.push_back(i);
  return iphlp::Seed(m);
}

// What a page gets for native.networkRate through the bridge of a tray window.
struct Panel {
  netrate::RateMeter meter;
  webwin::TrayNative native;
  uibridge::Bridge bridge;
  Panel() {
    native.NetworkRate = [this] { return meter.Current(); };
    bridge.Native = &native;
  }
  nlohmann::json Ask() {
    auto reply =
        bridge.HandleMessage(base::Context::Background(), R"({"id":1,"method":"native.networkRate"})");
    return nlohmann::json::parse(reply);
  }
};

// iperf3 from B to A at rate for seconds (A receives), the Panel asked once a second meanwhile.
struct Run {
  nlohmann::json iperf;                                    // the client's report
  std::vector<std::pair<double, nlohmann::json>> answers;  // seconds since the start, result
};

Run Transfer(Panel& panel, const std::string& rate, int seconds) {
  Run run;
  Program server;
  EXPECT_TRUE(server.Start(
      {"/usr/sbin/ip", "netns", "exec", kB, "/usr/bin/iperf3", "-s", "-1", "--forceflush", "-B", kPeer},
      g_tmp + "/iperf3-server.log"));
  EXPECT_TRUE(server.WaitForOutput("Server listening", 10s)) << server.Output();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread sampler([&, c = ctx] { netrate::SampleNetworkRate(panel.meter, c); });
  Program client;
  const std::string report = g_tmp + "/iperf3.json";
  EXPECT_TRUE(client.Start(
      {"/usr/bin/iperf3", "-c", kPeer, "-R", "-b", rate, "-t", std::to_string(seconds), "-J"}, report));
  auto start = std::chrono::steady_clock::now();
  int status = -1;
  while ((status = client.Wait(0ms)) == -1 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds + 20)) {
    std::this_thread::sleep_for(1s);
    double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.answers.emplace_back(at, panel.Ask());
  }
  if (status == -1) status = client.Wait(10s);
  EXPECT_EQ(status, 0) << Slurp(report);
  cancel({});
  sampler.join();
  server.Stop();
  run.iperf = nlohmann::json::parse(Slurp(report), nullptr, false);
  EXPECT_TRUE(run.iperf.is_object() && run.iperf.contains("end") && !run.iperf.contains("error"))
      << Slurp(report) << Slurp(g_tmp + "/iperf3-server.log");
  return run;
}

TEST(NetworkRate, DownloadOverAHardwareAdapterIsWhatIperfMeasured) {
  ASSERT_FALSE(SeedAdapter("Intel(R) Ethernet Controller I225-V", iphlp::kIfTypeEthernet, true));
  Panel panel;
  EXPECT_TRUE(panel.Ask()["result"].is_null()) << "no rate before two samples";
  constexpr int kSeconds = 10;
  auto run = Transfer(panel, "40M", kSeconds);
  ASSERT_FALSE(HasFailure());
  const double want = run.iperf["end"]["sum_received"].value("bits_per_second", 0.0) / 8;
  ASSERT_GT(want, 1e6) << run.iperf.dump();
  // Readings whose 2 s interval lies wholly inside the transfer (it starts about a second in).
  std::vector<double> downs;
  for (const auto& [at, a] : run.answers) {
    ASSERT_EQ(a["ok"], true) << a.dump();
    if (at < 4 || at > kSeconds - 1) continue;
    ASSERT_TRUE(a["result"].is_object()) << "no rate at " << at << " s: " << a.dump();
    const auto& r = a["result"];
    downs.push_back(r["down"].get<double>());
    // what A sends are the acknowledgements: a small share of what it receives
    EXPECT_LT(r["up"].get<double>(), r["down"].get<double>() / 5) << a.dump();
  }
  ASSERT_GE(downs.size(), 3u);
  std::sort(downs.begin(), downs.end());
  double median = downs[downs.size() / 2];
  EXPECT_NEAR(median, want, want * 0.15) << "iperf3 " << want << " B/s, meter " << median << " B/s";
}

TEST(NetworkRate, AVirtualAdapterAloneGivesNoRate) {
  for (auto [description, type, hardware] :
       {std::tuple{"Hyper-V Virtual Ethernet Adapter", iphlp::kIfTypeEthernet, true},
        std::tuple{"Wintun Userspace Tunnel", iphlp::kIfTypePropVirtual, false}}) {
    SCOPED_TRACE(description);
    ASSERT_FALSE(SeedAdapter(description, type, hardware));
    Panel panel;
    auto run = Transfer(panel, "20M", 5);
    ASSERT_FALSE(HasFailure());
    ASSERT_FALSE(run.answers.empty());
    for (const auto& [at, a] : run.answers) EXPECT_TRUE(a["result"].is_null()) << at << " s: " << a.dump();
  }
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using namespace qv;
  using namespace qv::nstest;
  if (std::string why = CannotRunWith(false, {"/usr/sbin/ip", "/usr/bin/iperf3"}); !why.empty()) {
    return qv::testing::RigUnavailable(why);
  }
  if (!AddNamespaces({kA, kB}, nullptr)) {
    return qv::testing::RigUnavailable("network namespaces unavailable");
  }
  int rc = 1;
  g_tmp = MakeTempDir("qv-netrate");
  std::string root = MakePlatformRoot("qv-netrate", true);
  // Before any thread: this process moves into A with a mount namespace whose /sys is A's, as
  // `ip netns exec` does, so that every later thread reads A's devices.
  if (!JoinByVeth({kA, kDev, {"10.77.0.1/24"}}, {kB, kDev + "p", {std::string(kPeer) + "/24"}})) {
    std::printf("joining the namespaces failed\n");
  } else if (unshare(CLONE_NEWNS) != 0 || mount("", "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 ||
             !EnterNetns(kA) || umount2("/sys", MNT_DETACH) != 0 ||
             mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
    std::printf("entering namespace %s failed\n", kA.c_str());
  } else {
    rc = RUN_ALL_TESTS();
  }
  EnterNetns("");
  DeleteNamespaces({kA, kB});
  std::filesystem::remove_all(root);
  std::filesystem::remove_all(g_tmp);
  return rc;
}
