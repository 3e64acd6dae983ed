// The administrator's fleet on a real Guardian. Namespace C is the administrator's machine,
// with the enforcing platform (its routes and filters reach the kernel): `qv guardian` runs
// there and `qv up` starts the real Core, whose transport fixture carries
// the tunnel to dante-server on VPS namespace V1 ("home", the current server). V2 ("far"),
// beyond V1, is reached only through the Core's relay. Each VPS runs `qv server sync-store` on its own
// loopback with a temporary folder as /var/lib/qv, and answers the health checks' target
// 1.1.1.1:443 itself; dante there reaches only those two. The fleet is made through the
// binary, its other actions by curl on guardian.sock as root, the owner and another account,
// and the manifests on both stores are opened by a reader written apart.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "fleet/fleet/fleet.h"
#include "platform/iphlp/iphlp.h"
#include "platform/paths/paths.h"
#include "platform/proc/token.h"
#include "support/guardian_host.h"
#include "support/netns.h"
#include "support/run_program.h"

namespace {

using namespace std::chrono_literals;
using namespace qv;
using namespace qv::nstest;
namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string kC = "qvfa-c-" + std::to_string(getpid());
const std::string kV1 = "qvfa-a-" + std::to_string(getpid());
const std::string kV2 = "qvfa-b-" + std::to_string(getpid());
constexpr uid_t kOwner = 65533, kOther = 65534;
const std::string kUUID = "11111111-2222-4333-8444-555555555555";
std::string Link(const char* host, const char* pbk, const char* sid) {
  return "vless://" + kUUID + "@" + host + ":1080?security=reality&pbk=" + pbk + "&sid=" + sid +
         "&sni=www.example.com";
}
std::string g_root, g_tmp;

struct VPS {
  std::string ns, ip, dir;
  Program store, dante;
  TCPResponder probe;

  bool StartStore() {
    std::string cmd = "mount -t tmpfs tmpfs /var/lib && mkdir /var/lib/qv && mount --bind " + dir +
                      " /var/lib/qv && exec " + QV_EXE + " server sync-store";
    return store.Start({"/usr/sbin/ip", "netns", "exec", ns, "/bin/sh", "-c", cmd}, dir + ".store.log") &&
           store.WaitForOutput("qv sync store listening on", 20s);
  }
  bool Start() {
    fs::create_directories(dir);
    std::ofstream(dir + ".danted.conf")
        << "logoutput: " << dir << ".danted.log\ninternal: " << ip << " port = 1080\nexternal: " << ip << "\n"
        << "clientmethod: none\nsocksmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
        << "client pass { from: 10.85.0.0/16 to: 0.0.0.0/0 }\n"
        << "socks pass { from: 10.85.0.0/16 to: 127.0.0.1/32 port = 51781 command: connect }\n"
        << "socks pass { from: 10.85.0.0/16 to: 1.1.1.1/32 port = 443 command: connect }\n"
        << "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
    return Sh("ip -n " + ns + " addr add 1.1.1.1/32 dev lo") == 0 && StartStore() &&
           probe.Start(ns, "1.1.1.1", 443, EchoBack, true, 0) &&
           dante.Start({"/usr/sbin/ip", "netns", "exec", ns, "/usr/sbin/danted", "-f", dir + ".danted.conf",
                        "-p", dir + ".danted.pid", "-N", "1"},
                       dir + ".dante.out");
  }
  void Stop() {
    dante.Stop();
    store.Stop();
    probe.Stop();
  }
};

VPS g_home, g_far;

struct Answer {
  int code = 0;
  Json body;
};

Answer Fleet(const std::string& body, uid_t uid = 0, const std::string& method = "POST") {
  auto r = CallSocket(platform::ProgramDataDir() + "/guardian.sock", method, "/v1/fleet", body,
                      uid != 0 ? std::optional<uid_t>(uid) : std::nullopt);
  return {r.code, Json::parse(r.body, nullptr, false)};
}

int Guardian(const std::string& method, const std::string& path) {
  return CallSocket(platform::ProgramDataDir() + "/guardian.sock", method, path, "", std::nullopt, 90).code;
}

qv::testing::ProgramResult Qv(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/bin/sh", "-c", ""};
  std::string cmd = QV_EXE;
  for (const auto& a : args) cmd += " " + a;
  argv[2] = cmd;
  return qv::testing::RunProgram(argv, {.timeoutMs = 60000});
}

// The member's manifest as the reader opens it from a store's folder.
Json Manifest(const std::string& store, const Json& admin, const std::string& member) {
  std::string key;
  for (const auto& m : admin["members"])
    if (m["name"] == member) key = m["key"];
  std::string out = Out("python3 " + std::string(std::getenv("QV_SOURCE_DIR")) +
                        "/tests/fixtures/fleet_reader.py manifest " + store + "/sync " + key + " " +
                        admin["sign_priv"].get<std::string>() + " 2>&1");
  return Json::parse(out, nullptr, false);
}

Json ReadJson(const std::string& path) {
  return Json::parse(Slurp(path), nullptr, false);
}

TEST(FleetAdmin, ServersMembersAndAnIssueToBothStores) {
  const std::string data = platform::ProgramDataDir();
  fs::create_directories(data);
  const std::string cfg = data + "/config.yaml", log = data + "/qv-guard.err.log";
  std::ofstream(cfg) << "servers:\n    - name: home\n      link: \"" << Link("10.85.1.1", "PKHOME", "01")
                     << "\"\n    - name: far\n      link: \"" << Link("10.85.2.1", "PKFAR", "02")
                     << "\"\ncurrent: home\nowner_sid: " << platform::SidForUid(kOwner) << "\n"
                     << "data_dir: " << g_root << "/data\nsingbox_bin: " << QV_FAKE_TRANSPORT << "\n"
                     << "rules:\n    - direct: [lan.example]\n      proxy: [blocked.example]\n";
  Program guardian;
  ASSERT_TRUE(guardian.Start(
      {QV_EXE, "guardian", "--config", cfg, "--log-file", "C:\\ProgramData\\qv\\qv-guard.err.log"},
      g_tmp + "/guardian.out"));
  ASSERT_TRUE(WaitUntil([&] { return Guardian("GET", "/v1/status") == 200; }, 60s, 100ms)) << Slurp(log);
  ASSERT_EQ(Guardian("POST", "/v1/up"), 200) << Slurp(log);

  // Who may ask, and how.
  struct Case {
    std::string body;
    uid_t uid;
    std::string method;
    int code;
    std::string field, want;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"action":"no_such_action"})", kOther, "POST", 403, "error",
            "fleet requires owner or root peer"},
           {R"({"action":"status"})", kOwner, "GET", 405, "error", "method not allowed"},
           {R"({"action":"STATUS"})", kOwner, "POST", 400, "code", "fleet_unknown_action"},
           {R"({"action":"member_add","name":7})", 0, "POST", 400, "code", "fleet_bad_request"},
       }) {
    auto a = Fleet(c.body, c.uid, c.method);
    EXPECT_EQ(a.code, c.code) << c.body << " " << a.body.dump();
    EXPECT_EQ(a.body.value(c.field, ""), c.want) << c.body << " " << a.body.dump();
  }

  EXPECT_EQ(Fleet(R"({"action":"status"})", kOwner).body, Json::parse(R"({"initialized":false})"));

  auto init = Qv({"fleet", "init", "--admin", "Ann"});
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  EXPECT_NE(init.out.find("✓ created the fleet "), std::string::npos) << init.out;
  std::string ids[2];
  const char* names[2] = {"home", "far"};
  for (int i = 0; i < 2; ++i) {
    auto a = Fleet(R"({"action":"server_add","name":")" + std::string(names[i]) + R"(","ssh":"root@)" +
                       names[i] + R"("})",
                   kOwner);
    ASSERT_EQ(a.code, 200) << a.body.dump();
    ids[i] = a.body.value("server_id", "");
  }
  ASSERT_EQ(Fleet(R"({"action":"member_add","name":"bea"})").code, 200);
  for (const auto& id : ids)
    ASSERT_EQ(Fleet(R"({"action":"member_ready","name":"bea","server_id":")" + id + "\"}").code, 200);

  auto issue = Fleet(R"({"action":"issue"})");
  ASSERT_EQ(issue.code, 200) << issue.body.dump() << Slurp(log);
  ASSERT_EQ(issue.body["pushes"].size(), 2u) << issue.body.dump();
  for (const auto& p : issue.body["pushes"]) {
    EXPECT_EQ(p.value("pushed", 0), 1) << p.dump();
    EXPECT_EQ(p.value("code", ""), "") << p.dump();
  }
  Json admin = ReadJson(data + "/fleet/admin.json");
  ASSERT_TRUE(admin.is_object());
  for (const VPS* v : {&g_home, &g_far}) {
    Json m = Manifest(v->dir, admin, "bea");
    ASSERT_TRUE(m.is_object()) << v->ns << ": " << m.dump() << Slurp(log) << Slurp(data + "/qv.log");
    EXPECT_EQ(m["version"], admin["version"]);
    EXPECT_EQ(m["member"], "bea");
    ASSERT_EQ(m["servers"].size(), 2u) << m.dump();
    EXPECT_EQ(m["servers"][0]["id"], ids[0]);
    EXPECT_EQ(m["servers"][1]["id"], ids[1]);
    EXPECT_EQ(m["default"], ids[0]);
    EXPECT_EQ(m["rules"]["direct"], Json::array({"lan.example"}));
    EXPECT_EQ(m["rules"]["proxy"], Json::array({"blocked.example"}));
  }
  auto status = Fleet(R"({"action":"status"})", kOwner);
  ASSERT_EQ(status.code, 200);
  for (const auto& s : status.body["servers"]) EXPECT_FALSE(s.value("pending", false)) << s.dump();

  // The far store stopped: pending there with its code, the member missing.
  g_far.store.Stop();
  issue = Fleet(R"({"action":"issue"})");
  ASSERT_EQ(issue.code, 200) << issue.body.dump();
  ASSERT_EQ(issue.body["pushes"].size(), 2u);
  EXPECT_EQ(issue.body["pushes"][0].value("code", ""), "");
  std::string farCode = issue.body["pushes"][1].value("code", "");
  EXPECT_NE(farCode, "") << issue.body.dump();
  EXPECT_EQ(issue.body["pushes"][1]["missing"], Json::array({"bea"}));
  status = Fleet(R"({"action":"status"})", kOwner);
  ASSERT_EQ(status.body["servers"].size(), 2u);
  EXPECT_FALSE(status.body["servers"][0].value("pending", false));
  EXPECT_TRUE(status.body["servers"][1].value("pending", false));
  EXPECT_EQ(status.body["servers"][1].value("pending_code", ""), farCode);
  ASSERT_TRUE(g_far.StartStore());

  // A backup through the binary and back.
  const std::string bak = g_tmp + "/fleet.bak";
  auto backup = Qv({"fleet", "backup", bak, "<<EOF\ncorrect horse\ncorrect horse\nEOF"});
  ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
  auto restore = Qv({"fleet", "restore", "--force", bak, "<<EOF\ncorrect horse\nEOF"});
  EXPECT_EQ(restore.status, 0) << restore.out << restore.err;
  EXPECT_NE(restore.out.find("(admin: Ann)"), std::string::npos) << restore.out;

  // Protection off: nothing leaves, and the issue is owed.
  ASSERT_EQ(Guardian("POST", "/v1/down"), 200);
  issue = Fleet(R"({"action":"issue"})");
  EXPECT_EQ(issue.code, 409);
  EXPECT_EQ(issue.body.value("code", ""), "fleet_not_protected");
  EXPECT_EQ(ReadJson(data + "/fleet/push-state.json").value("dirty", false), true);
  guardian.Stop();
  if (HasFailure()) std::printf("%s\n", Slurp(log).c_str());
}

// What members left on the stores, as the administrator sees it through the binary: a device
// with a status on each server (shown once, the newer), a tampered status that is passed over,
// a report whose remote text carries a right-to-left override, a joiner and an escape
// sequence, and its deletion from both stores.
TEST(FleetAdmin, MembersAndReportsFromTheStores) {
  const std::string data = platform::ProgramDataDir();
  const std::string cfg = data + "/config.yaml", log = data + "/qv-guard.err.log";
  fs::create_directories(data);
  fs::remove_all(data + "/fleet");
  std::ofstream(cfg) << "servers:\n    - name: home\n      link: \"" << Link("10.85.1.1", "PKHOME", "01")
                     << "\"\n    - name: far\n      link: \"" << Link("10.85.2.1", "PKFAR", "02")
                     << "\"\ncurrent: home\nowner_sid: " << platform::SidForUid(kOwner) << "\n"
                     << "data_dir: " << g_root << "/data\nsingbox_bin: " << QV_FAKE_TRANSPORT << "\n";
  Program guardian;
  ASSERT_TRUE(guardian.Start(
      {QV_EXE, "guardian", "--config", cfg, "--log-file", "C:\\ProgramData\\qv\\qv-guard.err.log"},
      g_tmp + "/guardian2.out"));
  ASSERT_TRUE(WaitUntil([&] { return Guardian("GET", "/v1/status") == 200; }, 60s, 100ms)) << Slurp(log);
  ASSERT_EQ(Guardian("POST", "/v1/up"), 200) << Slurp(log);
  auto members = Qv({"fleet", "members"});
  EXPECT_EQ(members.out,
            "This machine has no fleet: qv fleet init --admin <your name>, or qv fleet restore <file>\n")
      << members.err;
  ASSERT_EQ(Qv({"fleet", "init", "--admin", "Ann"}).status, 0);
  std::string ids[2];
  const char* names[2] = {"home", "far"};
  for (int i = 0; i < 2; ++i) {
    auto a = Fleet(R"({"action":"server_add","name":")" + std::string(names[i]) + R"(","ssh":"root@)" +
                   names[i] + R"("})");
    ASSERT_EQ(a.code, 200) << a.body.dump();
    ids[i] = a.body.value("server_id", "");
  }
  ASSERT_EQ(Fleet(R"({"action":"member_add","name":"bea"})").code, 200);
  for (const auto& id : ids)
    ASSERT_EQ(Fleet(R"({"action":"member_ready","name":"bea","server_id":")" + id + "\"}").code, 200);
  Json admin = ReadJson(data + "/fleet/admin.json");
  auto key = base::Base64Decode(admin["members"][0]["key"].get<std::string>());
  ASSERT_TRUE(key.ok());

  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto put = [](const VPS& v, const std::string& id, const std::string& blob) {
    fs::create_directories(v.dir + "/sync");
    std::ofstream(v.dir + "/sync/" + id, std::ios::binary) << blob;
  };
  fleet::DeviceStatus st;
  st.Device = "0123456789abcdef";
  st.Member = "bea";
  st.Name = "Bea\u202E's lap\u200Dtop\x1b[2J";
  st.Platform = "windows";
  st.Version = "v0.5.22";
  st.Healthy = true;
  st.Server = "home";
  st.At = now - 30;
  const std::string statusID = fleet::StatusPrefix(*key) + st.Device;
  put(g_home, statusID, *fleet::SealReport(statusID, st, *key));
  fleet::DeviceStatus older = st;
  older.At = now - 7200;
  older.Server = "far";
  put(g_far, statusID, *fleet::SealReport(statusID, older, *key));
  // A device that does not have the member's key.
  fleet::DeviceStatus forged = st;
  forged.Device = "fedcba9876543210";
  const std::string forgedID = fleet::StatusPrefix(*key) + forged.Device;
  put(g_far, forgedID, *fleet::SealReport(forgedID, forged, std::string(32, 'x')));
  fleet::Diagnostic d;
  d.ID = *fleet::NewDiagBlobID(*key);
  d.Device = st.Device;
  d.Member = "someone else";
  d.DeviceName = st.Name;
  d.Version = "v0.5.22";
  d.At = now - 10;
  d.Note = "video \u202Estalls\x1b]0;pwned\x07 \U0001F469\u200D\U0001F4BB";
  d.Site = "video.example";
  const std::string blob = *fleet::SealReport(d.ID, d, *key);
  put(g_home, d.ID, blob);
  put(g_far, d.ID, blob);

  members = Qv({"fleet", "members", "--refresh"});
  ASSERT_EQ(members.status, 0) << members.out << members.err << Slurp(log);
  EXPECT_EQ(members.out,
            "Members:\n"
            "  bea  1 device\n"
            "    Bea's lap\u200Dtop[2J  windows  qv v0.5.22  up to date  on home  seen just now\n")
      << Slurp(log);

  auto list = Qv({"fleet", "reports"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "Reports from members (newest first):\n"
            "  new  " +
                d.ID +
                "  bea  on Bea's lap\u200Dtop[2J  just now  site video.example\n"
                "       \"video stalls]0;pwned \U0001F469\u200D\U0001F4BB\"\n"
                "See one: qv fleet report show <id>   Delete one: qv fleet report rm <id>\n");
  auto show = Qv({"fleet", "report", "show", d.ID});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("  From: bea on Bea's lap\u200Dtop[2J (qv v0.5.22)\n"), std::string::npos)
      << show.out;
  EXPECT_NE(show.out.find("  Note:\n    video stalls]0;pwned \U0001F469\u200D\U0001F4BB\n"),
            std::string::npos)
      << show.out;
  EXPECT_EQ(show.out.find('\x1b'), std::string::npos);
  EXPECT_NE(Qv({"fleet", "reports"}).out.find("     " + d.ID), std::string::npos);  // read now

  auto status = Qv({"status", "--json"});
  Json sj = Json::parse(status.out, nullptr, false);
  EXPECT_EQ(sj["fleet"], Json::parse(R"({"admin":true,"people":1})")) << status.out;
  EXPECT_NE(Qv({"status"}).out.find("  Fleet   your qv: 1 people, 0 devices (qv fleet members)\n"),
            std::string::npos);

  auto rm = Qv({"fleet", "report", "rm", d.ID});
  ASSERT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(rm.out, "✓ deleted (here and on every fleet server)\n") << Slurp(log);
  EXPECT_FALSE(fs::exists(g_home.dir + "/sync/" + d.ID));
  EXPECT_FALSE(fs::exists(g_far.dir + "/sync/" + d.ID));
  auto again = Qv({"fleet", "report", "show", d.ID});
  EXPECT_NE(again.err.find("there is no report with that id"), std::string::npos) << again.err;
  auto bad = Qv({"fleet", "report", "show", "abc"});
  EXPECT_NE(bad.err.find("\"abc\" is not a report id (qv fleet reports lists them)"), std::string::npos)
      << bad.err;

  ASSERT_EQ(Guardian("POST", "/v1/down"), 200);
  guardian.Stop();
  if (HasFailure()) std::printf("%s\n", Slurp(log).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (std::string why =
          CannotRunWith(false, {"/usr/sbin/ip", "/usr/sbin/danted", "/usr/bin/curl", "/usr/bin/python3"});
      !why.empty()) {
    return qv::testing::RigUnavailable(why);
  }
  if ((g_tmp = MakeTempDir("qv-fleetadmin")).empty() || !AddNamespaces({kC, kV1, kV2}, nullptr)) {
    return qv::testing::RigUnavailable("network namespaces unavailable");
  }
  ::chmod(g_tmp.c_str(), 0755);
  int rc = 1;
  const std::string pid = std::to_string(getpid());
  // Both servers are out on the internet: the far one lies beyond the home one, which forwards.
  bool up = JoinByVeth({kC, "Ethernet", {"10.85.1.2/24"}}, {kV1, "qvfav1" + pid, {"10.85.1.1/24"}}) &&
            JoinByVeth({kV1, "qvfaw1" + pid, {"10.85.2.2/24"}}, {kV2, "qvfav2" + pid, {"10.85.2.1/24"}}) &&
            Sh("ip -n " + kC + " route add default via 10.85.1.1 dev Ethernet && ip -n " + kV2 +
               " route add default via 10.85.2.2 && ip netns exec " + kV1 +
               " sysctl -qw net.ipv4.ip_forward=1") == 0;
  g_home.ns = kV1, g_home.ip = "10.85.1.1", g_home.dir = g_tmp + "/home";
  g_far.ns = kV2, g_far.ip = "10.85.2.1", g_far.dir = g_tmp + "/far";
  up = up && g_home.Start() && g_far.Start();
  g_root = MakePlatformRoot("qv-fleet-admin", true);
  Program filterd;
  up = up && StartFilterDaemon(filterd, QV_FILTERD, kC, g_tmp + "/filterd.log");
  ::chmod(g_root.c_str(), 0755);
  setenv("FAKE_FORWARD", "1", 1);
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
  g_home.Stop();
  g_far.Stop();
  DeleteNamespaces({kC, kV1, kV2});
  fs::remove_all(g_root);
  fs::remove_all(g_tmp);
  return rc;
}
