// `qv leak-check --network` against real endpoints inside a namespace of the test's own: the
// public-exit echo is an HTTPS server for both families on one socket (an IPv4 caller reads
// back in its IPv4-mapped form, "::ffff:127.0.0.1"), its certificate from the test CA that the
// probe trusts through SSL_CERT_FILE; dnsmasq is the namespace's resolver (resolv.conf and hosts
// bind-mounted in the private mount namespace `ip netns exec` gives) and answers the probe's
// name inside the fake-IP range; the fake-IP range itself is the running Core's, read from
// /v0/runtime on the fixed socket (the fake Core), or the default when no Core answers.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "support/https_collector.h"
#include "support/netns.h"

namespace qv {
namespace {

using nstest::Sh;
using testing::Program;
using testing::ProgramStart;

const std::string kNs = "qvlcx" + std::to_string(getpid());
const uint16_t kEchoPort = 8443;

struct World {
  std::string dir;
  testing::TestCA ca;
  Program dns, echo;
};
World* w = nullptr;

std::string EchoHits() {
  return testing::Slurp(w->dir + "/echo-hits");
}

struct CheckRun {
  int status = -1;
  nlohmann::json doc;
  std::string out, err;
};

// The real qv in the namespace, with the namespace's resolver and the test's own platform root.
CheckRun LeakCheck(const std::string& root, const std::vector<std::string>& args) {
  std::string cmd = "mount --bind " + w->dir + "/resolv.conf /etc/resolv.conf && mount --bind " + w->dir +
                    "/hosts /etc/hosts && exec " QV_EXE " leak-check";
  for (const auto& a : args) cmd += " '" + a + "'";
  testing::ProgramOptions o;
  o.env = {{"QV_PLATFORM_ROOT", root},
           {"SSL_CERT_FILE", w->ca.CAFile},
           {"QV_LEAKCHECK_EXIT_ECHO", "https://localhost:" + std::to_string(kEchoPort) + "/"},
           {"QV_LEAKCHECK_EXIT_DNS_NAME", "exit.qv.test"}};
  o.timeoutMs = 30000;
  auto r = testing::RunProgram({"/usr/sbin/ip", "netns", "exec", kNs, "/bin/sh", "-c", cmd}, o);
  CheckRun out{r.status, nlohmann::json::parse(r.out, nullptr, false), r.out, r.err};
  return out;
}

// The network probe's row of that name: status and detail.
std::pair<std::string, std::string> Row(const nlohmann::json& doc, const std::string& name) {
  for (const auto& c : doc["network"]["checks"])
    if (c.value("name", "") == name) return {c.value("status", ""), c.value("detail", "")};
  return {"(missing)", ""};
}

TEST(LeakCheckExit, EchoDNSAndTheDefaultFakeRange) {
  testing::TempRoot tmp;
  const std::string& root = tmp.path;
  const std::string before = EchoHits();
  CheckRun r = LeakCheck(root, {"--network", "--json", "--expected-ip", "127.0.0.1"});
  ASSERT_FALSE(r.doc.is_discarded()) << r.out << r.err;
  const auto& res = r.doc["network"]["result"];
  // The echo answered the IPv4 caller as "::ffff:127.0.0.1": it still matches the expected
  // address, and the detail keeps what the echo said.
  EXPECT_EQ(res.value("ipv4", ""), "::ffff:127.0.0.1");
  EXPECT_EQ(Row(r.doc, "egress_ipv4"),
            std::make_pair(std::string("ok"), std::string("::ffff:127.0.0.1 matches expected proxy/VPS IP")));
  EXPECT_EQ(res.value("ipv6", ""), "::1");
  EXPECT_EQ(Row(r.doc, "egress_ipv6").first, "fail");
  // No Core answers: the default range holds the resolver's answer.
  EXPECT_EQ(res["dns_ips"], nlohmann::json::array({"198.19.0.7"}));
  EXPECT_EQ(Row(r.doc, "dns_resolution"),
            std::make_pair(std::string("ok"), std::string("fake-IP DNS response observed: 198.19.0.7")));
  EXPECT_EQ(r.doc["network"].value("risk", ""), "high");
  EXPECT_EQ(base::Split(base::TrimSpace(EchoHits().substr(before.size())), "\n").size(), 2u)
      << "one request per family";
  EXPECT_NE(testing::Slurp(w->dir + "/dns.log").find("exit.qv.test"), std::string::npos);

  // The text form prints the same rows, and the placeholder of a next action as it is.
  CheckRun text = LeakCheck(root, {"--network", "--expected-ip", "127.0.0.1"});
  EXPECT_NE(text.out.find("[OK] egress_ipv4: ::ffff:127.0.0.1"), std::string::npos) << text.out;
  CheckRun unexpected = LeakCheck(root, {"--network", "--json"});
  ASSERT_FALSE(unexpected.doc.is_discarded()) << unexpected.out;
  EXPECT_EQ(Row(unexpected.doc, "egress_ipv4").first, "warn");
  EXPECT_NE(unexpected.out.find("\"qv leak-check --network --json --expected-ip <proxy-ip>\""),
            std::string::npos)
      << unexpected.out;
}

TEST(LeakCheckExit, TheRunningCoresFakeRangeDecides) {
  testing::TempRoot tmp;
  const std::string& root = tmp.path;
  const std::string cfg = root + "/core.cfg", rt = root + "/runtime.json";
  std::ofstream(rt) << R"({"fakeip_cidr": "198.18.0.0/16", "tun_name": "qvtun0"})";
  std::ofstream(cfg) << "runtime_file=" << rt << "\n";
  std::filesystem::create_directories(root + "/C/ProgramData/qv");
  Program core;
  ASSERT_TRUE(core.Start({QV_FAKE_CORE, "run", "-c", cfg}, root + "/core.out",
                         ProgramStart{{"QV_PLATFORM_ROOT=" + root}, {}, true}));
  ASSERT_TRUE(nstest::WaitUntil([&] { return std::filesystem::exists(root + "/C/ProgramData/qv/qv.sock"); },
                                std::chrono::seconds(10)))
      << core.Output();
  CheckRun r = LeakCheck(root, {"--network", "--json", "--expected-ip", "127.0.0.1"});
  ASSERT_FALSE(r.doc.is_discarded()) << r.out << r.err;
  // 198.19.0.7 lies outside this Core's range: an ordinary answer, not a fake address.
  EXPECT_EQ(Row(r.doc, "dns_resolution"),
            std::make_pair(std::string("info"), std::string("resolver returned 198.19.0.7")));
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using namespace qv;
  if (std::string why = nstest::CannotRunWith(
          false, {"/usr/sbin/ip", "/usr/sbin/dnsmasq", "/usr/bin/python3", "/usr/bin/openssl"});
      !why.empty()) {
    return qv::testing::RigUnavailable(why);
  }
  std::string why;
  if (!nstest::AddNamespaces({kNs}, &why)) {
    return qv::testing::RigUnavailable("cannot make a namespace: " + why);
  }
  World world;
  w = &world;
  world.dir = nstest::MakeTempDir("qv-lcx");
  world.ca = qv::testing::MakeTestCA(world.dir);
  std::ofstream(world.dir + "/resolv.conf") << "nameserver 127.0.0.1\n";
  // The echo's name, localhost, for both families whatever the machine's own hosts file says.
  std::ofstream(world.dir + "/hosts") << "127.0.0.1 localhost\n::1 localhost\n";
  const std::string inNs = "/usr/sbin/ip";
  int rc = 1;
  bool ok =
      !world.ca.CAFile.empty() && Sh("ip -n " + kNs + " link set lo up") == 0 &&
      world.dns.Start(
          {inNs, "netns", "exec", kNs, "/usr/sbin/dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv",
           "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.1", "--port=53", "--user=root",
           "--pid-file=" + world.dir + "/dns.pid", "--address=/exit.qv.test/198.19.0.7", "--log-queries",
           "--log-facility=" + world.dir + "/dns.log"},
          world.dir + "/dns.out") &&
      world.echo.Start({inNs, "netns", "exec", kNs, "/usr/bin/python3", QV_ECHO_PY, world.ca.CertFile,
                        world.ca.KeyFile, std::to_string(kEchoPort), world.dir + "/echo-hits"},
                       world.dir + "/echo.out") &&
      world.echo.WaitForOutput("ready", std::chrono::seconds(10)) &&
      nstest::WaitUntil(
          [&] { return qv::testing::Slurp(world.dir + "/dns.log").find("started") != std::string::npos; },
          std::chrono::seconds(10));
  if (!ok)
    std::printf("cannot start the endpoints: %s %s\n", world.dns.Output().c_str(),
                world.echo.Output().c_str());
  else
    rc = RUN_ALL_TESTS();
  world.echo.Kill(SIGTERM);
  world.dns.Kill(SIGTERM);
  nstest::DeleteNamespaces({kNs});
  std::filesystem::remove_all(world.dir);
  w = nullptr;
  return rc;
}
