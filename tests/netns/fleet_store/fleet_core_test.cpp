// The two roads to the stores with the real Core. Namespace C is the user's machine: the
// Core runs there without capturing (`qv run --no-hijack`), its transport fixture carrying
// every tunnel connection to dante-server on the VPS it names. VPS namespaces V1 ("home",
// the server the Core runs) and V2 ("far") each run `qv server sync-store` on their own
// loopback, with a temporary folder as /var/lib/qv; dante there reaches the loopback only on
// the store's port (and the transport's health probe). The test's threads in C are the
// Guardian's side: the policy pusher and the blob source.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/coreapi/coreapi.h"
#include "fleet/policysync/policysync.h"
#include "guardian/fleetblob/fleet_blob.h"
#include "guardian/fleetreport/fleetreport.h"
#include "guardian/policypush/policysync_push.h"
#include "support/netns.h"

namespace {

using namespace std::chrono_literals;
using namespace qv;
using namespace qv::nstest;

std::string g_c, g_v1, g_v2, g_tmp, g_root;

const std::string kUUID = "11111111-2222-4333-8444-555555555555";
std::string Link(const char* host, const char* pbk, const char* sid) {
  return "vless://" + kUUID + "@" + host + ":1080?security=reality&pbk=" + pbk + "&sid=" + sid +
         "&sni=www.example.com";
}
const std::string kHome = Link("10.82.1.1", "PKHOME", "01");
const std::string kFar = Link("10.82.2.1", "PKFAR", "02");

struct VPS {
  std::string ns, ip, dir;
  Program store, dante;
  TCPResponder echo;

  bool Start(WorldBase& w) {
    std::filesystem::create_directories(dir);
    std::string cmd = "mount -t tmpfs tmpfs /var/lib && mkdir /var/lib/qv && mount --bind " + dir +
                      " /var/lib/qv && exec " + QV_EXE + " server sync-store";
    if (!store.Start({"/usr/sbin/ip", "netns", "exec", ns, "/bin/sh", "-c", cmd}, dir + ".store.log") ||
        !store.WaitForOutput("qv sync store listening on", 20s))
      return w.fail("the store of " + ns + " did not start");
    // The transport's health probe: an echo on the VPS's own loopback.
    if (!echo.Start(
            ns, "127.0.0.1", 7,
            [](int fd, const std::string&) {
              char buf[512];
              ssize_t n = read(fd, buf, sizeof buf);
              if (n > 0) (void)!write(fd, buf, static_cast<size_t>(n));
            },
            true, 5000))
      return w.fail("the echo of " + ns + " did not start");
    std::ofstream(dir + ".danted.conf")
        << "logoutput: " << dir << ".danted.log\ninternal: " << ip << " port = 1080\nexternal: 127.0.0.1\n"
        << "clientmethod: none\nsocksmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
        << "client pass { from: 10.82.0.0/16 to: 0.0.0.0/0 }\n"
        << "socks pass { from: 10.82.0.0/16 to: 127.0.0.1/32 port = 51781 command: connect }\n"
        << "socks pass { from: 10.82.0.0/16 to: 127.0.0.1/32 port = 7 command: connect }\n"
        << "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
    if (!StartProxy()) return w.fail("dante-server of " + ns + " could not be started");
    return true;
  }
  // The server's proxy alone, so that a test can stop and start it again.
  bool StartProxy() {
    return dante.Start({"/usr/sbin/ip", "netns", "exec", ns, "/usr/sbin/danted", "-f", dir + ".danted.conf",
                        "-p", dir + ".danted.pid", "-N", "1"},
                       dir + ".dante.out");
  }
  void Stop() {
    dante.Stop();
    store.Stop();
    echo.Stop();
  }
};

struct World : WorldBase {
  VPS home, far;
  Program core;
  std::string config, sock;

  bool Up() {
    std::string why;
    if (!AddNamespaces({g_c, g_v1, g_v2}, &why)) {
      error = "SKIPPED: network namespaces unavailable: " + why;
      return false;
    }
    const std::string pid = std::to_string(getpid());
    if (!JoinByVeth({g_c, "qvkc1" + pid, {"10.82.1.2/24"}}, {g_v1, "qvkv1" + pid, {"10.82.1.1/24"}}) ||
        !JoinByVeth({g_c, "qvkc2" + pid, {"10.82.2.2/24"}}, {g_v2, "qvkv2" + pid, {"10.82.2.1/24"}}))
      return fail("joining the namespaces failed");
    home.ns = g_v1, home.ip = "10.82.1.1", home.dir = g_tmp + "/home";
    far.ns = g_v2, far.ip = "10.82.2.1", far.dir = g_tmp + "/far";
    if (!home.Start(*this) || !far.Start(*this)) return false;
    config = g_tmp + "/config.yaml";
    std::ofstream(config)
        << "servers:\n    - name: home\n      link: \"" << kHome << "\"\n    - name: far\n"
        << "      link: \"" << kFar << "\"\ncurrent: home\n"
        << "data_dir: " << g_root << "/data\nsingbox_bin: " << QV_FAKE_TRANSPORT << "\n"
        << "rules:\n    - direct: [lan.example, 192.168.0.0/16]\n      proxy: [far.example]\n";
    sock = g_root + "/C/ProgramData/qv/qv.sock";
    std::string cmd = "export QV_PLATFORM_ROOT=" + g_root + " FAKE_FORWARD=1 && exec " + QV_EXE + " run -c " +
                      config + " --no-hijack --probe 127.0.0.1:7 --start-failure-file " + g_root +
                      "/failure.json";
    if (!core.Start({"/usr/sbin/ip", "netns", "exec", g_c, "/bin/sh", "-c", cmd}, g_tmp + "/core.log"))
      return fail("the Core could not be started");
    bool healthy = false;
    std::thread t = InNs(g_c, [&] {
      healthy = WaitUntil(
          [&] {
            auto rt = coreapi::FetchRuntimeState(sock);
            return rt.ok() && rt->TunnelHealthy;
          },
          60s, 100ms);
    });
    t.join();
    if (!healthy) return fail("the Core never answered healthy:\n" + core.Output());
    return true;
  }
  void Down() {
    core.Stop();
    home.Stop();
    far.Stop();
    DeleteNamespaces({g_c, g_v1, g_v2});
  }
};

World* g_world = nullptr;

template <class F>
void InC(F f) {
  std::thread t = InNs(g_c, f);
  t.join();
}

TEST(FleetThroughTheCore, PolicyPushLandsOnTheRunningServer) {
  auto push = [](const std::string& state, base::Time now) {
    std::string err;
    InC([&] {
      policypush::PolicyPusher p;
      p.ConfigPath = g_world->config;
      p.StatePath = state;
      p.Protected = [] { return true; };
      p.Dial = std::make_shared<fleetblob::TunnelDialer>(g_world->sock);
      p.Now = [now] { return now; };
      p.Runtime = [](const base::Context& c) { return coreapi::FetchRuntimeStateContext(c, g_world->sock); };
      err = p.PushIfChanged(base::Context::Background()).Message();
    });
    return err;
  };
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(push(g_tmp + "/policy-sync.json", now), "");
  auto d = policysync::Derive(kHome);
  ASSERT_TRUE(d.ok());
  std::string blob = g_world->home.dir + "/sync/" + d->BlobID;
  ASSERT_TRUE(std::filesystem::exists(blob)) << Slurp(g_world->core.OutputPath());
  EXPECT_FALSE(std::filesystem::exists(g_world->far.dir + "/sync/" + d->BlobID));
  // A reader written apart opens it to the configuration's rules.
  std::string out = Out("python3 " + std::string(std::getenv("QV_SOURCE_DIR")) +
                        "/tests/fixtures/fleet_reader.py policy " + blob + " " + kUUID + " PKHOME 01");
  EXPECT_NE(out.find(R"("direct":["lan.example","192.168.0.0/16"],"proxy":["far.example"])"),
            std::string::npos)
      << out;
  // A second machine with the same link (a state file of its own) writes the same id.
  const auto later = now + std::chrono::seconds(5);
  EXPECT_EQ(push(g_tmp + "/other-machine.json", later), "");
  std::string again = Out("python3 " + std::string(std::getenv("QV_SOURCE_DIR")) +
                          "/tests/fixtures/fleet_reader.py policy " + blob + " " + kUUID + " PKHOME 01");
  EXPECT_NE(again.find("\"version\":" + std::to_string(std::chrono::system_clock::to_time_t(later))),
            std::string::npos)
      << again;
  size_t blobs = 0;
  for (const auto& e : std::filesystem::directory_iterator(g_world->home.dir + "/sync"))
    blobs += e.path().filename().string().size() == 32;
  EXPECT_EQ(blobs, 1u);
}

TEST(FleetThroughTheCore, BlobSourceByBothRoads) {
  std::string report;
  InC([&] {
    auto cfg = fleetstate::ReadFleetConfig(g_world->config);
    if (!cfg.ok()) {
      report = cfg.error().Message();
      return;
    }
    fleetblob::LiveBlobSource src;
    src.Cfg = *cfg;
    auto rt = coreapi::FetchRuntimeState(g_world->sock);
    if (rt.ok()) src.Running = fleetblob::RunningServerForTransport(cfg->Servers, cfg->UDP.Mode, *rt);
    src.Dial = std::make_shared<fleetblob::TunnelDialer>(g_world->sock);
    src.BlobVia = [](const base::Context& c, const coreapi::BlobViaRequest& r) {
      return coreapi::BlobVia(c, g_world->sock, r);
    };
    const base::Context bg = base::Context::Background();
    const std::string prefix = "abcdef0123456789";
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(prefix + std::string(15, '0') + std::to_string(i));
    fleetstate::AdminServer home{"h", "home", "", ""}, far{"f", "far", "", ""};
    report += src.Running ? "running=" + cfg->Servers[*src.Running].Name : "running=none";
    for (auto* s : {&home, &far}) {
      // Puts go by the road the issuer takes: the tunnel for home, the relay for far.
      for (const auto& id : ids) {
        if (s == &home) {
          if (auto e = fleetblob::PutBlob(bg, *src.Dial, id, "blob " + id)) report += " put:" + e.Message();
        } else {
          coreapi::BlobViaRequest r{kFar, "", "PUT", id, "blob " + id, {}, "", {}};
          auto a = src.BlobVia(bg, r);
          if (!a.ok() || a->Status != 204)
            report += " relay-put:" + (a.ok() ? std::to_string(a->Status) : a.error().Message());
        }
      }
      auto listed = src.List(bg, *s, {prefix});
      report += " " + s->Name +
                ":list=" + (listed.ok() ? std::to_string(listed->size()) : listed.error().Message());
      std::map<std::string, std::string> got;
      base::Error ge = src.Get(bg, *s, {ids[0], ids[1], prefix + std::string(16, 'f')}, &got);
      report += ",get=" + std::to_string(got.size()) + ge.Message();
      std::vector<std::string> deleted;
      base::Error de = src.Delete(bg, *s, ids, &deleted);
      report += ",del=" + std::to_string(deleted.size()) + de.Message();
    }
    fleetstate::AdminServer gone{"g", "gone", "", ""};
    std::map<std::string, std::string> got;
    report += base::Is(src.Get(bg, gone, ids, &got), fleetblob::ErrNotInConfig) ? " gone=refused" : " gone=?";
  });
  EXPECT_EQ(report, "running=home home:list=3,get=2,del=3 far:list=3,get=2,del=3 gone=refused")
      << Slurp(g_world->core.OutputPath());
  for (const auto* dir : {&g_world->home.dir, &g_world->far.dir})
    for (const auto& e : std::filesystem::directory_iterator(*dir + "/sync"))
      EXPECT_NE(e.path().filename().string().rfind("abcdef0123456789", 0), 0u) << e.path();
}

// A member's problem reports: through the tunnel to home; once home's proxy is down and the
// outage is a minute old (the sender's clock moved on), through the Core's relay to far; with
// both down into the outbox, which the first status written after home is back flushes.
TEST(FleetThroughTheCore, ReportsCurrentOtherQueuedAndFlushed) {
  const std::string key(32, '\x33');
  fleetstate::MemberState m;
  m.FleetID = std::string(32, 'f');
  m.Admin = "Ann";
  m.SignPub = std::string(32, '\x01');
  m.Key = key;
  m.Member = "bea";
  m.Device = "0123456789abcdef";
  m.Names = {{"1111111111111111", "home"}, {"2222222222222222", "far"}};
  ASSERT_FALSE(
      fleetstate::SaveFleetSecret(fleetstate::MemberStatePath(g_world->config), fleetstate::ToJSON(m)));
  std::optional<guardianapi::TunnelDown> down;
  base::Duration ahead{0};
  auto sender = std::make_shared<fleetreport::ReportSender>();
  sender->ConfigPath = g_world->config;
  sender->Protected = [] { return true; };
  sender->TunnelDown = [&] { return down; };
  sender->Now = [&] { return std::chrono::system_clock::now() + ahead; };
  auto dial = std::make_shared<fleetblob::TunnelDialer>(g_world->sock);
  sender->Put = [dial](const base::Context& c, const std::string& id, const std::string& body) {
    return fleetblob::PutBlob(c, *dial, id, body);
  };
  sender->BlobVia = [](const base::Context& c, const coreapi::BlobViaRequest& r) {
    return coreapi::BlobVia(c, g_world->sock, r);
  };
  auto send = [&] {
    std::string out;
    InC([&] {
      auto r = sender->Send(base::Context::Background(), {"it hangs", "example.com", {}, 0, "", 0});
      out = r.ok() ? r->Delivered + " " + r->ID : "error: " + r.error().Message();
    });
    return out;
  };
  auto on = [](const VPS& v, const std::string& id) {
    return std::filesystem::exists(v.dir + "/sync/" + id);
  };
  std::string r = send();
  ASSERT_EQ(r.substr(0, 8), "current ") << r << Slurp(g_world->core.OutputPath());
  EXPECT_TRUE(on(g_world->home, r.substr(8)));

  g_world->home.dante.Stop();
  down = guardianapi::TunnelDown{base::FormatRFC3339(std::chrono::system_clock::now()), "home",
                                 "server_unreachable", ""};
  ahead = std::chrono::seconds(61);
  r = send();
  ASSERT_EQ(r.substr(0, 6), "other ") << r << Slurp(g_world->core.OutputPath());
  EXPECT_TRUE(on(g_world->far, r.substr(6)));
  EXPECT_FALSE(on(g_world->home, r.substr(6)));

  g_world->far.dante.Stop();
  down->Since = base::FormatRFC3339(std::chrono::system_clock::now() + std::chrono::seconds(1));
  r = send();
  ASSERT_EQ(r.substr(0, 7), "queued ") << r;
  const std::string queued = r.substr(7);
  EXPECT_EQ(fleetreport::FleetOutboxEntries(g_world->config), std::vector<std::string>{queued});

  ASSERT_TRUE(g_world->home.StartProxy());
  ASSERT_TRUE(g_world->far.StartProxy());
  fleetreport::StatusWriter w;
  w.ConfigPath = g_world->config;
  w.Protected = [] { return true; };
  fleetreport::StatusDeps d;
  d.Runtime = [](const base::Context& c) { return coreapi::FetchRuntimeStateContext(c, g_world->sock); };
  d.Put = sender->Put;
  w.Status = d;
  const std::string statusID = fleet::StatusPrefix(key) + m.Device;
  // The proxy takes a moment to listen again; a status that did not land is simply written later.
  EXPECT_TRUE(WaitUntil(
      [&] {
        InC([&] { w.ReportAfterPull(base::Context::Background()); });
        return on(g_world->home, statusID);
      },
      20s, 500ms))
      << Slurp(g_world->core.OutputPath());
  EXPECT_TRUE(on(g_world->home, queued));
  EXPECT_TRUE(fleetreport::FleetOutboxEntries(g_world->config).empty());
  std::string blob = Slurp(g_world->home.dir + "/sync/" + statusID);
  fleet::DeviceStatus st;
  ASSERT_FALSE(fleet::OpenReport(statusID, blob, &st, key));
  EXPECT_EQ(st.Server, "home");
  EXPECT_EQ(st.Member, "bea");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string why =
      CannotRunWith(false, {"/usr/sbin/ip", "/usr/sbin/danted", "/usr/bin/microsocks", "/usr/bin/python3"});
  if (why.empty() && (g_tmp = MakeTempDir("qv-fleetcore")).empty()) why = "no temporary directory";
  if (!why.empty()) {
    return qv::testing::RigUnavailable(why);
  }
  g_root = g_tmp + "/root";
  std::filesystem::create_directories(g_root);
  g_c = "qvfk-c-" + std::to_string(getpid());
  g_v1 = "qvfk-a-" + std::to_string(getpid());
  g_v2 = "qvfk-b-" + std::to_string(getpid());
  World w;
  g_world = &w;
  return RunInWorld(w, g_tmp);
}
