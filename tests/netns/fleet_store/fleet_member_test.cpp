// A member machine follows its fleet. Namespace C is the member's machine with the enforcing
// platform: `qv guardian` and the real Core there, whose transport fixture carries the tunnel
// with the credential of the link it runs to the fixture's server side on VPS namespace V1
// (it admits only the credentials its sbserver.json lists: her own and her fleet one). V2 lies
// beyond V1. Each VPS runs `qv server sync-store` with a temporary folder as /var/lib/qv. The
// test plays the administrator: it signs and seals the manifests itself and puts them into
// the stores' folders, the way the issuer would have pushed them. While her server is down, a
// manifest reaches her from the other server's store through the Core's relay.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "fleet/fleet/fleet.h"
#include "model/config/config.h"
#include "model/qvlink/qvlink.h"
#include "platform/iphlp/iphlp.h"
#include "platform/paths/paths.h"
#include "platform/proc/token.h"
#include "platform/scm/scm.h"
#include "support/guardian_host.h"
#include "support/netns.h"
#include "support/run_program.h"

namespace {

using namespace std::chrono_literals;
using namespace qv;
using namespace qv::nstest;
namespace fs = std::filesystem;
namespace scm = qv::platform::scm;
using Json = nlohmann::json;

const std::string kC = "qvfm-c-" + std::to_string(getpid());
const std::string kV1 = "qvfm-a-" + std::to_string(getpid());
const std::string kV2 = "qvfm-b-" + std::to_string(getpid());
const std::string kOwn = "99999999-9999-4999-8999-999999999999";
const std::string kAnn = "11111111-1111-4111-8111-111111111111";
std::string Link(const std::string& uuid, const char* host, const char* pbk) {
  return "vless://" + (uuid.empty() ? "" : uuid + "@") + host + ":1080?security=reality&pbk=" + pbk +
         "&sid=01&sni=www.example.com";
}
std::string g_root, g_tmp;

struct VPS {
  std::string ns, ip, dir;
  Program store, server;
  TCPResponder probe;

  bool Start() {
    fs::create_directories(dir + "/sync");
    // The server side admits the listed credentials only.
    Json doc = {{"inbounds", Json::array({{{"type", "vless"},
                                           {"listen", ip},
                                           {"listen_port", 1080},
                                           {"users", Json::array({{{"uuid", kOwn}}, {{"uuid", kAnn}}})}}})}};
    std::ofstream(dir + ".sbserver.json") << doc.dump();
    std::string cmd = "mount -t tmpfs tmpfs /var/lib && mkdir /var/lib/qv && mount --bind " + dir +
                      " /var/lib/qv && exec " + QV_EXE + " server sync-store";
    return Sh("ip -n " + ns + " addr add 1.1.1.1/32 dev lo") == 0 &&
           store.Start({"/usr/sbin/ip", "netns", "exec", ns, "/bin/sh", "-c", cmd}, dir + ".store.log") &&
           store.WaitForOutput("qv sync store listening on", 20s) &&
           probe.Start(ns, "1.1.1.1", 443, EchoBack, true, 0) && StartServer();
  }
  bool StartServer() {
    return server.Start(
        {"/usr/sbin/ip", "netns", "exec", ns, QV_FAKE_TRANSPORT, "run", "-c", dir + ".sbserver.json"},
        dir + ".server.out");
  }
  void Stop() {
    server.Stop();
    store.Stop();
    probe.Stop();
  }
  // What the issuer would have pushed there.
  void Put(const std::string& id, const std::string& blob) {
    std::string path = dir + "/sync/" + id;
    std::ofstream(path, std::ios::binary) << blob;
    ::chmod(path.c_str(), 0600);
  }
};

VPS g_v1, g_v2;

// The administrator's side: the fleet's key, her member key and the manifests.
struct Fleet {
  std::string priv = *base::Ed25519GenerateKey();
  std::string key = *base::RandomBytes(32);
  std::string id = "0123456789abcdef0123456789abcdef";
  fleet::Server alpha{"00000000000000a1", "alpha", Link("", "10.85.1.1", "PK1"), ""};
  fleet::Server beta{"00000000000000b2", "beta", Link("", "10.85.2.1", "PK2"), ""};
  fleet::Manifest Manifest(int64_t v, std::vector<fleet::Server> servers, std::vector<std::string> direct) {
    fleet::Manifest m;
    m.FleetID = id;
    m.Member = "ann";
    m.Version = v;
    m.IssuedAt = 1700000000 + v;
    m.Servers = std::move(servers);
    m.Default = beta.ID;
    m.Rules.Direct = std::move(direct);
    return m;
  }
  std::string Code() {
    qvlink::Enrollment e;
    e.FleetID = id;
    e.Admin = "Bob";
    e.SignPub = priv.substr(32);
    e.MemberKey = key;
    e.Member = "ann";
    e.Cred = {kAnn, ""};
    e.Manifest = *fleet::Seal(priv, key, Manifest(0, {alpha, beta}, {}));
    return *qvlink::EncodeEnrollment(e);
  }
  void Push(const fleet::Manifest& m) {
    std::string blob = *fleet::Seal(priv, key, m);
    g_v1.Put(fleet::BlobID(key), blob);
    g_v2.Put(fleet::BlobID(key), blob);
  }
};

struct Answer {
  int code = 0;
  Json body;
};

Answer Call(const std::string& sock, const std::string& method, const std::string& path,
            const std::string& body = "") {
  auto r = CallSocket(sock, method, path, body);
  return {r.code, Json::parse(r.body, nullptr, false)};
}
Answer Guardian(const std::string& method, const std::string& path, const std::string& body = "") {
  return Call(platform::ProgramDataDir() + "/guardian.sock", method, path, body);
}
// A pull now, as `qv fleet status --refresh` asks for it.
Answer Refresh() {
  return Guardian("POST", "/v1/fleet", R"({"action":"status","refresh":true})");
}
std::string RunningDigest() {
  return Call(platform::ProgramDataDir() + "/qv.sock", "GET", "/v0/runtime")
      .body.value("transport_digest", "");
}

qv::testing::ProgramResult Qv(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {QV_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  return qv::testing::RunProgram(argv, {.timeoutMs = 200000});
}

Json ReadJson(const std::string& path) {
  return Json::parse(Slurp(path), nullptr, false);
}

TEST(FleetMember, JoinFollowAndLeave) {
  const std::string data = platform::ProgramDataDir();
  fs::create_directories(data);
  const std::string cfg = data + "/config.yaml", log = data + "/qv-guard.err.log";
  const std::string fleetDir = data + "/fleet";
  std::ofstream(cfg) << "servers:\n    - name: vps1\n      link: \"" << Link(kOwn, "10.85.1.1", "PK1")
                     << "\"\ncurrent: vps1\nowner_sid: " << platform::SidForUid(65533) << "\n"
                     << "data_dir: " << g_root << "/data\nsingbox_bin: " << QV_FAKE_TRANSPORT << "\n";
  Program guardian;
  ASSERT_TRUE(guardian.Start(
      {QV_EXE, "guardian", "--config", cfg, "--log-file", "C:\\ProgramData\\qv\\qv-guard.err.log"},
      g_tmp + "/guardian.out"));
  ASSERT_TRUE(WaitUntil([&] { return Guardian("GET", "/v1/status").code == 200; }, 60s, 100ms)) << Slurp(log);
  ASSERT_EQ(Guardian("POST", "/v1/up").code, 200) << Slurp(log);
  ASSERT_EQ(RunningDigest(), config::TransportDigest(Link(kOwn, "10.85.1.1", "PK1"), ""))
      << Slurp(data + "/qv.log");

  // Joining: her vps1 entry is the fleet's alpha, now on her fleet credential, and the
  // running tunnel moves onto it.
  Fleet f;
  auto join = Qv({"fleet", "join", f.Code(), "--yes"});
  ASSERT_EQ(join.status, 0) << join.out << join.err << Slurp(log);
  EXPECT_EQ(join.out, "✓ joined Bob's qv as ann\n  servers in your list from the fleet: beta, alpha\n")
      << join.err;
  auto c = config::Parse(Slurp(cfg));
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->Servers.size(), 2u);
  EXPECT_EQ(c->Servers[0].Name, "alpha");
  EXPECT_EQ(c->Servers[0].Link, Link(kAnn, "10.85.1.1", "PK1"));
  EXPECT_EQ(c->Servers[1].Name, "beta");
  EXPECT_EQ(c->Servers[1].Link, Link(kAnn, "10.85.2.1", "PK2"));
  EXPECT_EQ(c->Current, "alpha");
  EXPECT_EQ(RunningDigest(), config::TransportDigest(Link(kAnn, "10.85.1.1", "PK1"), "")) << Slurp(log);
  Json member = ReadJson(fleetDir + "/member.json");
  EXPECT_EQ(member.value("member", ""), "ann");
  EXPECT_EQ(member.value("last_error", "x"), "x");

  // The first manifest's shared rules arrive with a refresh.
  f.Push(f.Manifest(1, {f.alpha, f.beta}, {"intranet.example"}));
  ASSERT_EQ(Refresh().code, 200) << Slurp(log);
  EXPECT_EQ(ReadJson(fleetDir + "/shared-policy.json").value("direct", Json()),
            Json::array({"intranet.example"}))
      << Slurp(log);
  EXPECT_EQ(ReadJson(fleetDir + "/member.json").value("applied_version", 0), 1);

  // A new rule and a dropped server at the next pull.
  f.Push(f.Manifest(2, {f.alpha}, {"intranet.example", "wiki.example"}));
  ASSERT_EQ(Refresh().code, 200);
  EXPECT_EQ(ReadJson(fleetDir + "/shared-policy.json").value("direct", Json()),
            Json::array({"intranet.example", "wiki.example"}));
  c = config::Parse(Slurp(cfg));
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->Servers.size(), 1u);
  EXPECT_EQ(c->Servers[0].Name, "alpha");

  // The current server dropped: it stays, and stays current.
  f.Push(f.Manifest(3, {f.beta}, {}));
  ASSERT_EQ(Refresh().code, 200);
  c = config::Parse(Slurp(cfg));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Current, "alpha");
  EXPECT_EQ(c->Servers.size(), 2u);
  member = ReadJson(fleetDir + "/member.json");
  EXPECT_TRUE(member.value("current_removed", false)) << member.dump();
  EXPECT_EQ(member.value("applied_version", 0), 3);

  // Her current server down: the next manifest comes from the other server's store through
  // the Core's relay, once the outage is a minute old.
  g_v1.server.Stop();
  auto serverCause = [&] {
    Json down = Guardian("GET", "/v1/status").body.value("tunnel_down", Json::object());
    std::string cause = down.is_object() ? down.value("cause", "") : "";
    return cause == "server_unreachable" || cause == "server_tunnel_failed" || cause == "server_name_fails";
  };
  ASSERT_TRUE(WaitUntil(serverCause, 150s, 1s)) << Guardian("GET", "/v1/status").body.dump() << Slurp(log);
  f.Push(f.Manifest(4, {f.beta}, {"relay.example"}));
  auto relayed = [&] {
    Refresh();
    return ReadJson(fleetDir + "/shared-policy.json").value("direct", Json()) ==
           Json::array({"relay.example"});
  };
  EXPECT_TRUE(WaitUntil(relayed, 120s, 3s)) << Slurp(log);
  EXPECT_EQ(ReadJson(fleetDir + "/member.json").value("applied_version", 0), 4);
  ASSERT_TRUE(g_v1.StartServer());
  ASSERT_TRUE(WaitUntil([&] { return !Guardian("GET", "/v1/status").body.contains("tunnel_down"); }, 90s, 1s))
      << Guardian("GET", "/v1/status").body.dump();

  // Revoked: shared rules gone, config.yaml byte for byte.
  const std::string before = Slurp(cfg);
  auto revoked = f.Manifest(5, {f.beta}, {});
  revoked.Revoked = true;
  f.Push(revoked);
  ASSERT_EQ(Refresh().code, 200);
  EXPECT_TRUE(ReadJson(fleetDir + "/member.json").value("revoked", false)) << Slurp(log);
  EXPECT_FALSE(fs::exists(fleetDir + "/shared-policy.json"));
  EXPECT_EQ(Slurp(cfg), before);
  auto status = Guardian("POST", "/v1/fleet", R"({"action":"status"})");
  EXPECT_TRUE(status.body.value("member_revoked", false)) << status.body.dump();

  // Leaving removes the fleet's files and nothing else.
  auto leave = Qv({"fleet", "leave"});
  EXPECT_EQ(leave.status, 0) << leave.out << leave.err;
  EXPECT_EQ(leave.out.rfind("✓ left Bob's qv\n", 0), 0u) << leave.out;
  EXPECT_FALSE(fs::exists(fleetDir + "/member.json"));
  EXPECT_EQ(Slurp(cfg), before);
  ASSERT_EQ(Guardian("POST", "/v1/down").code, 200);
  guardian.Stop();
  if (HasFailure()) std::printf("%s\n", Slurp(log).c_str());
}

// A machine on which qv was never set up: the one `qv fleet join` sets it up in its own process
// with the code's default server (beta) on the device credential the code carries rather
// than the member's shared one, turns protection on through the Guardian, and joins; the
// Core the Guardian started runs that link. No Guardian runs before: setup installs the
// program and its service, and `qv up` starts it. The fixture build carries the transport,
// since a fresh configuration names none.
TEST(FleetMember, AFreshMachineIsSetUpTurnedOnAndJoinedByOneCommand) {
  struct StopService {
    ~StopService() {
      (void)scm::ControlService("qv", scm::Control::kStop);
      WaitUntil([] { return scm::QueryServiceStatus("qv").value_or({}).state == scm::State::kStopped; }, 30s,
                100ms);
      (void)scm::DeleteService("qv");
    }
  } stopService;
  const std::string data = platform::ProgramDataDir();
  const std::string cfg = data + "/config.yaml", log = data + "/qv-guard.err.log";
  fs::create_directories(data);
  fs::remove(cfg);
  fs::remove_all(data + "/fleet");
  Fleet f;
  qvlink::Enrollment e = *qvlink::DecodeEnrollment(f.Code());
  e.Device = "d-fresh";
  e.DeviceCred = qvlink::EnrollCredential{kOwn, ""};
  const std::string code = *qvlink::EncodeEnrollment(e);
  const std::string mine = Link(kOwn, "10.85.2.1", "PK2");

  ASSERT_FALSE(fs::exists(cfg));
  std::vector<std::string> argv = {QV_FIXTURE_EXE, "fleet", "join", code, "--yes"};
  qv::testing::ProgramOptions o;
  o.timeoutMs = 200000;
  o.errorsToOutput = true;
  auto join = qv::testing::RunProgram(argv, o);
  ASSERT_EQ(join.status, 0) << join.out << Slurp(log) << Slurp(data + "/qv.log");
  EXPECT_EQ(join.out.rfind("Setting up qv with Bob's server beta…\n", 0), 0u) << join.out;
  // In this order: set up, protection on, joined.
  const size_t setUp = join.out.find("config written to C:\\ProgramData\\qv\\config.yaml, service installed.");
  const size_t on = join.out.find("✓ Guardian qv is now Protected\n");
  const size_t joined = join.out.find("✓ joined Bob's qv as ann\n  servers in your list from the fleet: ");
  EXPECT_NE(setUp, std::string::npos) << join.out;
  EXPECT_NE(joined, std::string::npos) << join.out;
  EXPECT_TRUE(setUp < on && on < joined) << join.out;
  EXPECT_EQ(join.out.find("⚠"), std::string::npos) << join.out;
  const std::string last = "✓ this device shows up on the admin's Devices page within a few minutes\n";
  ASSERT_GE(join.out.size(), last.size());
  EXPECT_EQ(join.out.substr(join.out.size() - last.size()), last) << join.out;

  // Set up on the device credential, both fleet servers in the list, beta current and running.
  auto c = config::Parse(Slurp(cfg));
  ASSERT_TRUE(c.ok()) << Slurp(cfg);
  ASSERT_EQ(c->Servers.size(), 2u) << Slurp(cfg);
  std::string current;
  for (const auto& sv : c->Servers) {
    EXPECT_NE(sv.Link.find(kOwn), std::string::npos) << Slurp(cfg);
    if (sv.Name == c->Current) current = sv.Link;
  }
  EXPECT_EQ(current, mine) << Slurp(cfg);
  EXPECT_EQ(Guardian("GET", "/v1/status").body.value("protection_state", ""), "protected")
      << Guardian("GET", "/v1/status").body.dump();
  EXPECT_EQ(RunningDigest(), config::TransportDigest(mine, "")) << Slurp(log) << Slurp(data + "/qv.log");
  Json member = ReadJson(data + "/fleet/member.json");
  EXPECT_EQ(member.value("member", ""), "ann") << member.dump();
  EXPECT_EQ(member.value("device", ""), "d-fresh") << member.dump();

  // Joined now, the same command takes the ordinary road: a second join changes nothing.
  const std::string before = Slurp(cfg);
  auto again = qv::testing::RunProgram(argv, o);
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(again.out.find("Setting up qv"), std::string::npos) << again.out;
  EXPECT_EQ(Slurp(cfg), before);

  EXPECT_EQ(Qv({"fleet", "leave"}).status, 0);
  EXPECT_EQ(Guardian("POST", "/v1/down").code, 200);
  if (HasFailure()) std::printf("%s\n", Slurp(log).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (std::string why = CannotRunWith(false, {"/usr/sbin/ip", "/usr/bin/curl"}); !why.empty()) {
    return qv::testing::RigUnavailable(why);
  }
  if ((g_tmp = MakeTempDir("qv-fleetmember")).empty() || !AddNamespaces({kC, kV1, kV2}, nullptr)) {
    return qv::testing::RigUnavailable("network namespaces unavailable");
  }
  ::chmod(g_tmp.c_str(), 0755);
  int rc = 1;
  const std::string pid = std::to_string(getpid());
  bool up = JoinByVeth({kC, "Ethernet", {"10.85.1.2/24"}}, {kV1, "qvfmv1" + pid, {"10.85.1.1/24"}}) &&
            JoinByVeth({kV1, "qvfmw1" + pid, {"10.85.2.2/24"}}, {kV2, "qvfmv2" + pid, {"10.85.2.1/24"}}) &&
            Sh("ip -n " + kC + " route add default via 10.85.1.1 dev Ethernet && ip -n " + kV2 +
               " route add default via 10.85.2.2 && ip netns exec " + kV1 +
               " sysctl -qw net.ipv4.ip_forward=1") == 0;
  g_v1.ns = kV1, g_v1.ip = "10.85.1.1", g_v1.dir = g_tmp + "/v1";
  g_v2.ns = kV2, g_v2.ip = "10.85.2.1", g_v2.dir = g_tmp + "/v2";
  up = up && g_v1.Start() && g_v2.Start();
  g_root = MakePlatformRoot("qv-fleet-member", true);
  Program filterd;
  up = up && StartFilterDaemon(filterd, QV_FILTERD, kC, g_tmp + "/filterd.log");
  ::chmod(g_root.c_str(), 0755);
  setenv("FAKE_FORWARD", "credential", 1);
  unsetenv("QV_STATUS_SOCKET");
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (!up || !EnterNetns(kC)) {
    std::printf("setting up the namespaces failed\n");
  } else {
    if (!SeedOneAdapter("10.85.1.2", "10.85.1.1"))
      std::printf("cannot seed the machine model\n");
    else
      rc = RUN_ALL_TESTS();
  }
  EndProcessesUnder(g_root);
  EnterNetns("");
  filterd.Stop();
  g_v1.Stop();
  g_v2.Stop();
  DeleteNamespaces({kC, kV1, kV2});
  fs::remove_all(g_root);
  fs::remove_all(g_tmp);
  return rc;
}
