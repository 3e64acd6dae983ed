// /v1/servers over a real config.yaml, with a stand-in Core on a real Unix socket for the
// live status, the probe and the confirmed change (the Core itself cannot yet arm, confirm
// or undo a change), and the server-switch lock seen from two real clients.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "guardian/guardianapi/client.h"
#include "guardian/guardianapi/codec.h"
#include "guardian/localapi/fake_manager_test.h"
#include "guardian/localapi/localapi.h"
#include "guardian/localapi/server.h"
#include "guardian/localapi/servers_route.h"
#include "model/config/config.h"

namespace qv::localapi {
namespace {

namespace api = guardianapi;
using namespace std::chrono_literals;

int Listen(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) return -1;
  return fd;
}

const std::string kRealityA =
    "vless://"
    "0b6a2c2e-1111-4222-8333-944445555666@192.0.2.10:443?security=reality&pbk=PubA&sid=0a1b&sni=a.example";
const std::string kRealityAMoved =
    "vless://"
    "0b6a2c2e-1111-4222-8333-944445555666@192.0.2.99:443?security=reality&pbk=PubA&sid=0a1b&sni=a.example";

// The Core's control socket as the Guardian uses it; every answer is scripted.
struct StandInCore {
  std::string sock;
  std::unique_ptr<Server> server;
  std::mutex mu;
  std::string status = R"({"tunnel_healthy":true})";
  int arm_status = 200;
  std::atomic<bool> hold_arm{false};
  std::atomic<int> arms{0}, commits{0}, rollbacks{0};
  std::string last_arm;

  explicit StandInCore(const std::string& path) : sock(path) {
    ServerOptions o;
    o.Handler = [this](Request& r) { return Serve(r); };
    o.Identify = [](int) { return PeerCredentials{0, true, 0}; };
    server = std::make_unique<Server>(o);
    EXPECT_FALSE(server->Start(Listen(sock)));
  }
  ~StandInCore() { server->Close(); }
  Response Json(int status, std::string body) {
    Response r;
    r.Status = status;
    r.ContentType = "application/json";
    r.Body = std::move(body);
    return r;
  }
  Response Serve(Request& r) {
    std::lock_guard lock(mu);
    if (r.Path == "/v0/status") return Json(200, status);
    if (r.Path == "/v0/probe") {
      auto j = base::ParseJson(r.Body);
      if ((*j)["host"] == "192.0.2.10") return Json(200, R"({"reachable":true,"rtt_ms":38})");
      return Json(200, R"({"reachable":false,"error":"connection refused","error_code":"refused"})");
    }
    if (r.Path == "/v0/server") {
      ++arms;
      last_arm = r.Body;
      mu.unlock();
      while (hold_arm) std::this_thread::sleep_for(5ms);
      mu.lock();
      return Json(arm_status, arm_status == 200 ? R"({"state":"armed"})" : R"({"error":"refused"})");
    }
    if (r.Path == "/v0/commit") {
      ++commits;
      return Json(200, R"({"state":"committed"})");
    }
    if (r.Path == "/v0/rollback") {
      ++rollbacks;
      return Json(200, R"({"state":"rolled_back"})");
    }
    return Json(404, "{}");
  }
};

class ServersRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-servers-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    opt_.OwnerUID = kOwnerUID;
    opt_.ConfigPath = dir_ + "/config.yaml";
    opt_.SettingsPath = dir_ + "/state/settings.json";
    opt_.CoreSocketPath = dir_ + "/qv.sock";
    opt_.Now = [this] { return now_; };
    // The confirmed change over the stand-in's socket, with a health window short enough
    // for a test.
    opt_.ServerSwitch = [this](const std::string& n, const std::string& l, const std::string& u) {
      serverswitch::ControlSocketSwitch core(opt_.CoreSocketPath);
      serverswitch::LiveSwitchTiming t;
      t.HealthWindow = 400ms;
      t.HealthPause = 20ms;
      return serverswitch::LiveServerSwitch(core, n, l, u, t);
    };
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static void Put(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }
  static std::string Get(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  void Config(const std::string& text) { Put(opt_.ConfigPath, text); }
  std::string Config() { return Get(opt_.ConfigPath); }
  LocalAPI& API() {
    if (!api_) api_ = std::make_unique<LocalAPI>(ControllersOf(m_), opt_);
    return *api_;
  }
  Response Do(const std::string& method, const std::string& body = "",
              PeerCredentials peer = {kOwnerUID, true, 0}) {
    Request r;
    r.Method = method;
    r.Target = "/v1/servers";
    r.Body = body;
    r.Peer = peer;
    ParseTarget(r);
    return API().Serve(r);
  }
  api::ServerListResponse List(const Response& r) {
    auto s = api::UnmarshalValue<api::ServerListResponse>(r.Body);
    EXPECT_TRUE(s.ok()) << r.Body;
    return s.ok() ? *s : api::ServerListResponse{};
  }
  static std::string CodeOf(const Response& r) {
    auto j = base::ParseJson(r.Body);
    return j.ok() && j->contains("code") ? (*j)["code"].get<std::string>() : "";
  }
  std::unique_ptr<config::Config> Parsed() {
    auto c = config::Parse(Config());
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Message()) << "\n" << Config();
    return c.ok() ? std::make_unique<config::Config>(*c) : nullptr;
  }

  std::string dir_;
  LocalAPIOptions opt_;
  testing::FakeManager m_;
  std::unique_ptr<LocalAPI> api_;
  base::Time now_ = *base::ParseRFC3339("2026-06-01T12:00:00Z");
};

TEST_F(ServersRouteTest, SingleServerConfigAndNamingIt) {
  Config("server: socks5://203.0.113.5:1080\n");
  Response r = Do("GET");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_NE(r.Body.find("\"servers\":[]"), std::string::npos) << r.Body;
  auto l = List(r);
  EXPECT_TRUE(l.SingleServer);
  ASSERT_TRUE(l.CurrentServer);
  EXPECT_EQ(l.CurrentServer->Host, "203.0.113.5");
  EXPECT_EQ(l.CurrentServer->Port, 1080);
  EXPECT_TRUE(l.CurrentServer->Current);
  EXPECT_EQ(l.CurrentServer->Name, "");
  EXPECT_FALSE(l.CurrentServerRunning);  // no Core answers

  r = Do("POST", R"({"action":" Name_Single ","new_name":"home"})");
  ASSERT_EQ(r.Status, 200) << r.Body;
  l = List(r);
  EXPECT_FALSE(l.SingleServer);
  ASSERT_EQ(l.Servers->size(), 1u);
  EXPECT_EQ((*l.Servers)[0].Name, "home");
  auto c = Parsed();
  ASSERT_EQ(c->Servers.size(), 1u);
  EXPECT_EQ(c->Servers[0].Link, "socks5://203.0.113.5:1080");

  // An empty list is a list.
  Config("servers: []\n");
  l = List(Do("GET"));
  EXPECT_FALSE(l.SingleServer);
  EXPECT_FALSE(l.CurrentServer);
  // Caller, then wiring, then method.
  EXPECT_EQ(Do("PUT", "", {kOtherUID, true, 0}).Status, 403);
  EXPECT_EQ(Do("PUT").Status, 405);
}

TEST_F(ServersRouteTest, SnapshotJoinsTheCorePeaksSettingsAndFleet) {
  Config("servers:\n    - name: a\n      link: " + kRealityA +
         "\n    - name: b\n      link: socks5://198.51.100.7:1080\n      udp: hy2://pw@198.51.100.8:8443\n"
         "    - name: c\n      link: socks5://198.51.100.9:1080\ncurrent: a\n");
  Put(dir_ + "/state/throughput-history.json",
      R"({"schema_version":1,"servers":{"a":{"peak_bps":1000,"observed_at":"2026-06-01T11:00:00Z"},)"
      R"("c":{"peak_bps":5,"observed_at":"2026-06-02T00:00:00Z"}}})");
  Put(opt_.SettingsPath, R"({"servers_auto_switch":true})");
  std::string key32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  Put(dir_ + "/fleet/member.json", R"({"fleet_id":"f","key":")" + key32 + R"(","sign_pub":")" + key32 +
                                       R"(","admin":"Ann","names":{"x1":"C"}})");
  StandInCore core(opt_.CoreSocketPath);
  core.status = base::Sprintf(
      R"({"tunnel_healthy":true,"server":"198.51.100.7","transport_digest":"%s","udp_mode":"proxy",)"
      R"("peak_bps":2500000,"peak_at":"2026-06-01T09:00:00Z"})",
      config::TransportDigest("socks5://198.51.100.7:1080", "hy2://pw@198.51.100.8:8443"));
  auto l = List(Do("GET"));
  EXPECT_EQ(l.Running, "b");
  EXPECT_EQ(l.Current, "a");
  EXPECT_EQ(l.ConfigPath, opt_.ConfigPath);
  ASSERT_EQ(l.Servers->size(), 3u);
  const auto& a = (*l.Servers)[0];
  const auto& b = (*l.Servers)[1];
  const auto& c = (*l.Servers)[2];
  EXPECT_TRUE(a.Current);
  EXPECT_EQ(a.Host, "192.0.2.10");
  EXPECT_EQ(a.Port, 443);
  EXPECT_EQ(a.PeakBPS, 1000);  // remembered
  EXPECT_EQ(a.PeakAgeSeconds, 3600);
  EXPECT_EQ(b.UDPHost, "198.51.100.8");
  EXPECT_EQ(b.PeakBPS, 2500000);  // live: host match and running agree
  EXPECT_EQ(b.PeakAgeSeconds, 3 * 3600);
  EXPECT_EQ(c.PeakBPS, 0);  // observed in the future
  EXPECT_EQ(c.Fleet, "from_admin");
  EXPECT_EQ(l.FleetAdmin, "Ann");
  EXPECT_EQ(l.AutoSwitch, std::optional<bool>(true));
  // No link reaches the answer.
  EXPECT_EQ(Do("GET").Body.find("pw@"), std::string::npos);

  // Two entries on the running host: the live peak belongs to none.
  Config(
      "servers:\n    - name: b\n      link: socks5://198.51.100.7:1080\n"
      "    - name: b2\n      link: socks5://198.51.100.7:1081\ncurrent: b\n");
  l = List(Do("GET"));
  EXPECT_EQ((*l.Servers)[0].PeakBPS, 0);
  EXPECT_EQ((*l.Servers)[1].PeakBPS, 0);

  // auto_switch with a broken settings.json: the write fails and the list omits the setting.
  Put(opt_.SettingsPath, "{not json");
  EXPECT_EQ(CodeOf(Do("POST", R"({"action":"auto_switch","enabled":true})")), "servers_write_failed");
  EXPECT_FALSE(List(Do("GET")).AutoSwitch);
}

TEST_F(ServersRouteTest, ListChangesAndTheirRefusals) {
  Config(
      "# my servers\nservers:\n    - name: a\n      link: socks5://192.0.2.1:1080\n"
      "    - name: b\n      link: socks5://192.0.2.2:1080\n      udp: hy2://p@192.0.2.2:8443\ncurrent: a\n");
  struct Case {
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {R"({"action":"add","link":"socks5://203.0.113.9:1080"})", 200, ""},  // named after the IPv4 host
      {R"({"action":"add","link":"socks5://[2001:db8::1]:1080"})", 400, "servers_add_failed"},
      {R"({"action":"add","name":"A","link":"socks5://203.0.113.8:1080"})", 409, "servers_name_exists"},
      {R"({"action":"add","name":"x","link":"not a link"})", 400, "servers_add_failed"},
      {R"({"action":"remove","name":" A "})", 409, "servers_remove_current"},
      {R"({"action":"remove","name":"zz"})", 400, "servers_unknown_name"},
      {R"({"action":"remove"})", 400, "servers_bad_request"},
      {R"({"action":"rename","name":"b","new_name":"b"})", 400, "servers_bad_request"},
      {R"({"action":"rename","name":"b","new_name":"A"})", 409, "servers_name_exists"},
      {R"({"action":"rename","name":"b","new_name":"bad name"})", 400, "servers_bad_name"},
      {R"({"action":"rename","name":"b","new_name":"B"})", 200, ""},  // its own name in other letters
      {R"({"action":"replace","name":"B","link":"socks5://192.0.2.3:1080"})", 200, ""},  // keeps the UDP link
      {R"({"action":"replace","name":"B","link":"socks5://192.0.2.3:1080","udp":"hy2://p@h:1","clear_udp":true})",
       400, "servers_bad_request"},
      {R"({"action":"replace","name":"zz","link":"socks5://192.0.2.3:1080"})", 400, "servers_unknown_name"},
      {R"({"action":"auto_switch"})", 400, "servers_bad_request"},
      {R"({"action":"fly"})", 400, "servers_unknown_action"},
      {R"({"action":"add","colour":"red"})", 400, "servers_bad_request"},
      {R"({"action":)", 400, "servers_bad_request"},
  };
  for (const auto& c : cases) {
    Response r = Do("POST", c.body);
    EXPECT_EQ(r.Status, c.status) << c.body << " -> " << r.Body;
    EXPECT_EQ(CodeOf(r), c.code) << c.body;
  }
  auto cfg = Parsed();
  ASSERT_EQ(cfg->Servers.size(), 3u);
  EXPECT_EQ(cfg->Servers[1].Name, "B");
  EXPECT_EQ(cfg->Servers[1].Link, "socks5://192.0.2.3:1080");
  EXPECT_EQ(cfg->Servers[1].UDP, "hy2://p@192.0.2.2:8443");
  EXPECT_EQ(cfg->Servers[2].Name, "203.0.113.9");
  EXPECT_NE(Config().find("# my servers"), std::string::npos);

  Response r =
      Do("POST", R"({"action":"replace","name":"b","link":"socks5://192.0.2.3:1080","clear_udp":true})");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(Parsed()->Servers[1].UDP, "");
  r = Do("POST", R"({"action":"remove","name":"203.0.113.9"})");
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(Parsed()->Servers.size(), 2u);
  // A fleet member may not change what its administrator gave it.
  std::string key32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  Put(dir_ + "/fleet/member.json", R"({"fleet_id":"f","key":")" + key32 + R"(","sign_pub":")" + key32 +
                                       R"(","admin":"Ann","names":{"x1":"b"}})");
  EXPECT_EQ(CodeOf(Do("POST", R"({"action":"remove","name":"B"})")), "servers_fleet_managed");
}

TEST_F(ServersRouteTest, AddOfAKnownServerAtANewAddressMovesIt) {
  Config("servers:\n    - name: home\n      link: " + kRealityA +
         "\n      udp: hy2://pw@192.0.2.10:8443\n    - name: b\n      link: "
         "socks5://192.0.2.2:1080\ncurrent: b\n");
  Response r = Do("POST", R"({"action":"add","link":")" + kRealityAMoved + R"("})");
  ASSERT_EQ(r.Status, 200) << r.Body;
  auto l = List(r);
  EXPECT_TRUE(l.Moved);
  EXPECT_FALSE(l.MoveRecovery);  // not the current server
  EXPECT_EQ(l.Added, "home");
  EXPECT_EQ(r.Body.find("0b6a2c2e"), std::string::npos) << "no link in the answer";
  auto c = Parsed();
  ASSERT_EQ(c->Servers.size(), 2u);
  EXPECT_EQ(c->Servers[0].Link, kRealityAMoved);
  EXPECT_EQ(c->Servers[0].UDP, "hy2://pw@192.0.2.99:8443");  // followed the host, kept its port
  // With a UDP link and a name given: the UDP link as given, the new name.
  r = Do("POST",
         R"({"action":"add","name":"moved","link":")" + kRealityA + R"(","udp":"hy2://q@192.0.2.50:9"})");
  ASSERT_EQ(r.Status, 200) << r.Body;
  l = List(r);
  EXPECT_EQ(l.Added, "moved");
  EXPECT_EQ(l.RenamedFrom, "home");
  c = Parsed();
  EXPECT_EQ(c->Servers[0].Name, "moved");
  EXPECT_EQ(c->Servers[0].UDP, "hy2://q@192.0.2.50:9");
}

// A change that was saved answers 200 even when reading the list back fails.
TEST_F(ServersRouteTest, ASavedChangeStandsWhenTheReadBackFails) {
  Config("servers:\n    - name: a\n      link: socks5://192.0.2.1:1080\ncurrent: a\n");
  std::string saved;
  ServersRoute route;
  route.ConfigPath = opt_.ConfigPath;
  route.SettingsPath = opt_.SettingsPath;
  route.OwnerUID = kOwnerUID;
  std::mutex edit;
  serverswitch::SwitchLock lock;
  route.ConfigEdit = &edit;
  route.SwitchLock = &lock;
  route.OnSaved = [&] {
    saved = Config();
    Config("servers: [unclosed\n");
  };
  Request req;
  req.Method = "POST";
  req.Body = R"({"action":"add","name":"b","link":"socks5://192.0.2.2:1080"})";
  req.Peer = PeerCredentials{kOwnerUID, true, 0};
  Response r = ServeServers(req, route);
  EXPECT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(List(r).Added, "b");
  EXPECT_NE(saved.find("name: b"), std::string::npos) << saved;
}

TEST_F(ServersRouteTest, SwitchOutcomesOverTheCoreSocket) {
  Config(
      "servers:\n    - name: a\n      link: socks5://192.0.2.1:1080\n"
      "    - name: Far\n      link: socks5://192.0.2.2:1080\n      udp: hy2://p@192.0.2.2:8443\ncurrent: "
      "a\n");
  // No Core: the arm cannot connect; the choice still stands for the next start.
  Response r = Do("POST", R"({"name":"far"})");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(r.Body, R"({"name":"Far","host":"192.0.2.2","applied":false,"outcome":"arm_failed"})"
                    "\n");
  EXPECT_EQ(Parsed()->Current, "Far");

  StandInCore core(opt_.CoreSocketPath);
  r = Do("POST", R"({"name":"a"})");
  EXPECT_EQ(r.Body, R"({"name":"a","host":"192.0.2.1","applied":true})"
                    "\n");
  EXPECT_EQ(core.commits, 1);
  EXPECT_EQ(core.last_arm, R"({"link":"socks5://192.0.2.1:1080","udp":""})");
  {
    std::lock_guard lock(core.mu);
    core.status = R"({"tunnel_healthy":false})";
  }
  r = Do("POST", R"({"name":"Far"})");
  EXPECT_EQ(r.Body, R"({"name":"Far","host":"192.0.2.2","applied":false,"outcome":"rolled_back"})"
                    "\n");
  EXPECT_EQ(core.rollbacks, 1);
  EXPECT_EQ(Parsed()->Current, "Far");
  core.arm_status = 409;
  EXPECT_NE(Do("POST", R"({"name":"a"})").Body.find("arm_failed"), std::string::npos);
  EXPECT_EQ(CodeOf(Do("POST", R"({"name":"nobody"})")), "servers_unknown_name");

  // Probes: one answer per entry, in list order.
  core.arm_status = 200;
  auto l = List(Do("POST", R"({"action":"probe"})"));
  ASSERT_EQ(l.Servers->size(), 2u);
  ASSERT_TRUE((*l.Servers)[0].Probe);
  EXPECT_FALSE((*l.Servers)[0].Probe->Reachable);
  EXPECT_EQ((*l.Servers)[0].Probe->ErrorCode, "refused");
  EXPECT_TRUE((*l.Servers)[0].Probe->Measured);
}

// While a switch waits for the Core, a second change is refused at once, and a rule edit
// (which does not take the switch lock) lands beside the switch's own write.
TEST_F(ServersRouteTest, ASwitchHoldsTheLockAndARuleEditSurvivesIt) {
  Config(
      "servers:\n    - name: a\n      link: socks5://192.0.2.1:1080\n"
      "    - name: b\n      link: socks5://192.0.2.2:1080\ncurrent: a\n");
  StandInCore core(opt_.CoreSocketPath);
  core.hold_arm = true;
  std::string gsock = dir_ + "/guardian.sock";
  ServerOptions so;
  so.Handler = [this](Request& r) { return API().Serve(r); };
  so.Identify = [](int) { return PeerCredentials{kRootUID, true, 0}; };
  Server guardian(so);
  ASSERT_FALSE(guardian.Start(Listen(gsock)));
  api::Client client(gsock);

  std::thread sw([&] {
    auto s = client.SwitchServer(base::Context::Background(), "b");
    EXPECT_TRUE(s.ok() && s->Applied) << (s.ok() ? s->Outcome : s.error().Message());
  });
  while (core.arms == 0) std::this_thread::sleep_for(5ms);
  auto busy = client.RemoveServer(base::Context::Background(), "a");
  ASSERT_FALSE(busy.ok());
  auto* he = base::As<api::HTTPError>(busy.error());
  ASSERT_TRUE(he);
  EXPECT_EQ(he->Status, 409);
  EXPECT_EQ(he->Code, "servers_switch_busy");
  api::RuleChange rule;
  rule.Action = "add";
  rule.Kind = "direct";
  rule.Patterns = {"example.org"};
  auto rules = client.ChangeRules(base::Context::Background(), rule);
  EXPECT_TRUE(rules.ok()) << rules.error().Message();
  core.hold_arm = false;
  sw.join();
  guardian.Close();
  auto c = Parsed();
  EXPECT_EQ(c->Current, "b");
  EXPECT_NE(Config().find("example.org"), std::string::npos) << Config();
}

// The LAN API's server action shares the lock and goes through the same switch.
TEST_F(ServersRouteTest, TheLANServerActionSharesTheLockAndTheSwitch) {
  Config(
      "servers:\n    - name: a\n      link: socks5://192.0.2.1:1080\n"
      "    - name: b\n      link: socks5://192.0.2.2:1080\ncurrent: a\n");
  opt_.ServerSwitchLock = std::make_shared<std::mutex>();
  StandInCore core(opt_.CoreSocketPath);
  {
    std::lock_guard held(*opt_.ServerSwitchLock);  // the LAN API is switching
    EXPECT_EQ(CodeOf(Do("POST", R"({"name":"b"})")), "servers_switch_busy");
  }
  auto [status, body] = API().SwitchServer("B", "lan_key=k1");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, R"({"name":"b","host":"192.0.2.2","applied":true})");
  EXPECT_EQ(Parsed()->Current, "b");
  EXPECT_EQ(API().SwitchServer("zz", "lan_key=k1").second, R"({"code":"servers_unknown_name"})");
}

}  // namespace
}  // namespace qv::localapi
