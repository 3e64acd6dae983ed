// The policy pusher as the Guardian runs it. This process and everything it starts live in
// namespace C, the user's machine, whose only way out is a VPS namespace V: there
// `qv server sync-store` keeps its blobs in a temporary folder mounted on /var/lib/qv, and
// dante-server, the far side of the transport fixture's tunnel, reaches V's loopback only on
// the store's port. After `qv up` the VPS holds, from the pusher's first check on, one blob
// under the link's id that a reader written apart opens to the configuration's rules. On a
// failure the programs' output is printed and their folders are kept.
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "fleet/fleet/fleet.h"
#include "fleet/policysync/policysync.h"
#include "guardian/fleetstate/fleet_state.h"
#include "platform/iphlp/iphlp.h"
#include "platform/paths/paths.h"
#include "support/guardian_host.h"
#include "support/netns.h"
#include "support/run_program.h"

namespace {

using namespace std::chrono_literals;
using namespace qv;
using namespace qv::nstest;
namespace fs = std::filesystem;

const std::string kC = "qvfg-c-" + std::to_string(getpid());
const std::string kV = "qvfg-v-" + std::to_string(getpid());
const std::string kUUID = "11111111-2222-4333-8444-555555555555";
const std::string kLink =
    "vless://" + kUUID + "@10.83.0.1:1080?security=reality&pbk=PKVPS&sid=0a&sni=www.example.com";
std::string g_root, g_tmp;

struct Answer {
  int code = 0;
  std::string body;
};

// What the programs of a run wrote, for a failure's message: the Guardian's log, its own
// output (where a sanitizer's report or a crash lands), the Core's log and the VPS's side.
std::string Outputs(const Program& guardian) {
  const std::string data = platform::ProgramDataDir();
  std::string out;
  for (const auto& [what, path] :
       std::vector<std::pair<std::string, std::string>>{{"guardian log", data + "/qv-guard.err.log"},
                                                        {"guardian output", guardian.OutputPath()},
                                                        {"core log", data + "/qv.log"},
                                                        {"store output", g_tmp + "/store.log"},
                                                        {"dante log", g_tmp + "/danted.log"}})
    out += "\n--- " + what + " (" + path + ")\n" + Slurp(path);
  return out;
}

Answer Guardian(const std::string& method, const std::string& path) {
  auto r = CallSocket(platform::ProgramDataDir() + "/guardian.sock", method, path);
  return {r.code, r.body};
}

TEST(GuardianPolicySync, UpPutsTheSealedRulesOnTheServer) {
  const std::string data = platform::ProgramDataDir();
  fs::create_directories(data);
  const std::string cfg = data + "/config.yaml";
  std::ofstream(cfg) << "server: \"" << kLink << "\"\n"
                     << "data_dir: " << g_root << "/data\nsingbox_bin: " << QV_FAKE_TRANSPORT << "\n"
                     << "rules:\n    - direct: [lan.example]\n      proxy: [blocked.example]\n";
  Program guardian;
  // The pusher checks every 2 s in place of every minute; what the test waits for is the
  // blob itself, with room for a failed put's minute of back-off on a slow machine.
  ASSERT_TRUE(guardian.Start(
      {QV_EXE, "guardian", "--config", cfg, "--log-file", "C:\\ProgramData\\qv\\qv-guard.err.log"},
      g_tmp + "/guardian.out", {.env = {"QV_POLICY_SYNC_EVERY=2s"}}));
  const std::string log = data + "/qv-guard.err.log";
  ASSERT_TRUE(WaitUntil([&] { return Guardian("GET", "/v1/status").code == 200; }, 120s, 100ms))
      << Outputs(guardian);
  auto up = Guardian("POST", "/v1/up");
  ASSERT_EQ(up.code, 200) << up.body << Outputs(guardian);

  auto d = policysync::Derive(kLink);
  ASSERT_TRUE(d.ok());
  const std::string blob = g_tmp + "/varlibqv/sync/" + d->BlobID;
  const std::string reader = "python3 " + std::string(std::getenv("QV_SOURCE_DIR")) +
                             "/tests/fixtures/fleet_reader.py policy " + blob + " " + kUUID + " PKVPS 0a 2>&1";
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(blob); }, 150s, 200ms)) << Outputs(guardian);
  if (fs::exists(blob)) {
    std::string out = Out(reader);
    EXPECT_NE(out.find(R"("direct":["lan.example"],"proxy":["blocked.example"])"), std::string::npos) << out;
    // The store holds the blob before the Guardian has its answer and logs the push.
    EXPECT_TRUE(WaitUntil(
        [&] {
          return Slurp(log).find("guardian_policy_sync_pushed blob=" + d->BlobID.substr(0, 8)) !=
                 std::string::npos;
        },
        30s))
        << Outputs(guardian);
    // An added rule replaces the blob at a later check.
    std::ofstream(cfg, std::ios::app) << "    - direct: [added.example]\n";
    EXPECT_TRUE(WaitUntil([&] { return Out(reader).find("added.example") != std::string::npos; }, 150s, 500ms))
        << Out(reader);
    EXPECT_NE(Out(reader).find(R"("direct":["lan.example","added.example"])"), std::string::npos) << Out(reader);
  }
  auto down = Guardian("POST", "/v1/down");
  EXPECT_EQ(down.code, 200) << down.body;
  guardian.Stop();
  if (HasFailure()) std::printf("%s\n", Outputs(guardian).c_str());
}

// A member's report through the real Guardian: `qv fleet report` records through its /v1/apps
// (which shows the gap this platform's Core gives: it has no per-app attribution), sends with
// report_send, and the sealed report lands on the VPS's store through the tunnel; the device's
// status follows soon after protection came on.
TEST(GuardianFleetReport, ReportAndStatusThroughTheTunnel) {
  const std::string data = platform::ProgramDataDir();
  fs::create_directories(data);
  const std::string cfg = data + "/config.yaml", log = data + "/qv-guard.err.log";
  std::ofstream(cfg) << "servers:\n    - name: vps\n      link: \"" << kLink << "\"\ncurrent: vps\n"
                     << "data_dir: " << g_root << "/data\nsingbox_bin: " << QV_FAKE_TRANSPORT << "\n";
  const std::string key(32, '\x44');
  fleetstate::MemberState m;
  m.FleetID = std::string(32, 'f');
  m.Admin = "Ann";
  m.SignPub = std::string(32, '\x01');
  m.Key = key;
  m.Member = "bea";
  m.Cred = {kUUID, ""};
  m.AppliedVersion = 3;
  m.Names = {{"0123456789abcdef", "vps"}};
  ASSERT_FALSE(fleetstate::SaveFleetSecret(fleetstate::MemberStatePath(cfg), fleetstate::ToJSON(m)));
  Program guardian;
  ASSERT_TRUE(guardian.Start(
      {QV_EXE, "guardian", "--config", cfg, "--log-file", "C:\\ProgramData\\qv\\qv-guard.err.log"},
      g_tmp + "/guardian2.out"));
  ASSERT_TRUE(WaitUntil([&] { return Guardian("GET", "/v1/status").code == 200; }, 60s, 100ms)) << Slurp(log);
  auto up = Guardian("POST", "/v1/up");
  ASSERT_EQ(up.code, 200) << up.body << "\n" << Slurp(log);

  auto r = qv::testing::RunProgram(
      {QV_EXE, "fleet", "report", "--site", "example.com", "--note", "no pages", "--record", "2", "--yes"},
      {.timeoutMs = 200000});
  EXPECT_EQ(r.status, 0) << r.out << r.err << Slurp(log);
  EXPECT_NE(
      r.out.find("  Recording: none\n    ⚠ part of the recording is missing: recording stopped partway"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("✓ sent to Ann\n"), std::string::npos) << r.out << r.err << Slurp(log);
  std::vector<std::string> reports;
  for (const auto& e : fs::directory_iterator(g_tmp + "/varlibqv/sync"))
    if (e.path().filename().string().rfind(fleet::DiagPrefix(key), 0) == 0) reports.push_back(e.path());
  ASSERT_EQ(reports.size(), 1u) << Slurp(log);
  fleet::Diagnostic d;
  const std::string id = fs::path(reports[0]).filename();
  ASSERT_FALSE(fleet::OpenReport(id, Slurp(reports[0]), &d, key));
  EXPECT_EQ(d.Note, "no pages");
  EXPECT_EQ(d.RecordGap, "record_interrupted");
  EXPECT_TRUE(d.Record.empty());
  // The Guardian's own verdict and the Core's routing of the site come with it, without the
  // server's link or credential (a private address such as this VPS's is kept by the redactor).
  EXPECT_NE(d.Doctor.find("\"checks\""), std::string::npos) << d.Doctor;
  EXPECT_EQ(d.Doctor.find("vless://"), std::string::npos) << d.Doctor;
  EXPECT_EQ(d.Doctor.find(kUUID), std::string::npos) << d.Doctor;
  EXPECT_NE(d.Explain.find("example.com"), std::string::npos) << d.Explain;
  auto member = fleetstate::LoadMemberState(fleetstate::MemberStatePath(cfg));
  ASSERT_TRUE(member.ok() && member->IsMember);
  EXPECT_EQ(d.Device, member->State.Device);
  const std::string statusBlob = g_tmp + "/varlibqv/sync/" + fleet::StatusPrefix(key) + d.Device;
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(statusBlob); }, 90s, 500ms)) << Slurp(log);
  fleet::DeviceStatus st;
  if (fs::exists(statusBlob)) {
    ASSERT_FALSE(fleet::OpenReport(fleet::StatusPrefix(key) + d.Device, Slurp(statusBlob), &st, key));
    EXPECT_EQ(st.Server, "vps");
    EXPECT_EQ(st.Applied, 3);
    EXPECT_TRUE(st.Healthy);
  }
  EXPECT_EQ(Guardian("POST", "/v1/down").code, 200);
  guardian.Stop();
  if (HasFailure()) std::printf("%s\n", Outputs(guardian).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (std::string why =
          CannotRunWith(false, {"/usr/sbin/ip", "/usr/sbin/danted", "/usr/bin/curl", "/usr/bin/python3"});
      !why.empty()) {
    return qv::testing::RigUnavailable(why);
  }
  if ((g_tmp = MakeTempDir("qv-fleetguard")).empty() || !AddNamespaces({kC, kV}, nullptr)) {
    return qv::testing::RigUnavailable("network namespaces unavailable");
  }
  int rc = 1;
  Program store, dante;
  TCPResponder probe;
  bool up = JoinByVeth({kC, "Ethernet", {"10.83.0.2/24"}},
                       {kV, "qvgv" + std::to_string(getpid()), {"10.83.0.1/24"}}) &&
            Sh("ip -n " + kC + " route add default via 10.83.0.1 dev Ethernet && ip -n " + kV +
               " addr add 1.1.1.1/32 dev lo") == 0;
  // The VPS: its store, the health checks' target, and dante as the tunnel's far side.
  fs::create_directories(g_tmp + "/varlibqv");
  std::ofstream(g_tmp + "/danted.conf")
      << "logoutput: " << g_tmp << "/danted.log\ninternal: 10.83.0.1 port = 1080\nexternal: 10.83.0.1\n"
      << "clientmethod: none\nsocksmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
      << "client pass { from: 10.83.0.0/24 to: 0.0.0.0/0 }\n"
      << "socks pass { from: 10.83.0.0/24 to: 127.0.0.1/32 port = 51781 command: connect }\n"
      << "socks pass { from: 10.83.0.0/24 to: 1.1.1.1/32 port = 443 command: connect }\n"
      << "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
  up = up &&
       store.Start({"/usr/sbin/ip", "netns", "exec", kV, "/bin/sh", "-c",
                    "mount -t tmpfs tmpfs /var/lib && mkdir /var/lib/qv && mount --bind " + g_tmp +
                        "/varlibqv /var/lib/qv && exec " + QV_EXE + " server sync-store"},
                   g_tmp + "/store.log") &&
       store.WaitForOutput("qv sync store listening on", 20s) &&
       probe.Start(kV, "1.1.1.1", 443, EchoBack, true, 0) &&
       dante.Start({"/usr/sbin/ip", "netns", "exec", kV, "/usr/sbin/danted", "-f", g_tmp + "/danted.conf",
                    "-p", g_tmp + "/danted.pid", "-N", "1"},
                   g_tmp + "/dante.out");
  g_root = MakePlatformRoot("qv-fleet-guardian", false);
  setenv("FAKE_FORWARD", "1", 1);
  unsetenv("QV_STATUS_SOCKET");
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (!up || !EnterNetns(kC)) {
    std::printf("setting up the namespaces failed\n");
  } else {
    if (!SeedOneAdapter("10.83.0.2", "10.83.0.1"))
      std::printf("cannot seed the machine model\n");
    else
      rc = RUN_ALL_TESTS();
  }
  EnterNetns("");
  EndProcessesUnder(g_root);
  dante.Stop();
  store.Stop();
  probe.Stop();
  DeleteNamespaces({kC, kV});
  if (rc == 0) {
    fs::remove_all(g_root);
    fs::remove_all(g_tmp);
  } else {
    std::printf("kept for reading: %s %s\n", g_root.c_str(), g_tmp.c_str());
  }
  return rc;
}
