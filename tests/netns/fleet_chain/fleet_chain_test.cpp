// A fleet from the administrator's commands to a member's machine and back. Four machines
// meet in an internet namespace R: the administrator's (A) and a member's (M), each a platform
// root of its own with `qv guardian` and the real Core, whose transport fixture carries the
// tunnel to vps1, and two Linux VPS, each with its own sshd and the fixture build as
// /usr/local/bin/qv (sing-box played by the fake transport, admitting only the credentials its
// sbserver.json lists; the store turned on by the first member). Everything the administrator
// does is the binary: init, `server add --ssh`, `member add`, a shared rule, `members`,
// `reports`, `member rm`; the member joins with the printed code, follows the rule, reports
// (once while vps1's proxy is stopped), and is revoked by the manifest the administrator
// pushes while vps1's ssh is down.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "base/strings.h"
#include "model/config/config.h"
#include "platform/proc/token.h"
#include "server/srvconf/srvconf.h"
#include "support/guardian_host.h"
#include "support/netns.h"
#include "support/run_program.h"
#include "support/vps.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using namespace qv::nstest;
using testing::ProgramResult;
using testing::RunProgram;
using testing::Vps;
namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string kPid = std::to_string(getpid());
const std::string kA = "qvfca" + kPid, kM = "qvfcm" + kPid, kR = "qvfcr" + kPid;
const std::string kV[2] = {"qvfcv" + kPid, "qvfcw" + kPid};
const char* kVpsIP[2] = {"198.51.100.21", "203.0.113.21"};
const char* kVpsGW[2] = {"198.51.100.1", "203.0.113.1"};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct Answer {
  int code = 0;
  Json body;
};

// One machine: its namespace, platform root, config and Guardian.
struct Machine {
  std::string ns, root, addr, gw;
  Program guardian;

  std::string Data() const { return root + "/C/ProgramData/qv"; }
  std::string Cfg() const { return Data() + "/config.yaml"; }
  std::string Log() const { return Data() + "/qv-guard.err.log"; }
  std::string FleetDir() const { return Data() + "/fleet"; }
  std::vector<std::string> Env() const { return {"QV_PLATFORM_ROOT=" + root}; }

  // The platform's view of this machine: one adapter, its default route.
  bool Seed() {
    const char* old = std::getenv("QV_PLATFORM_ROOT");
    std::string keep = old ? old : "";
    setenv("QV_PLATFORM_ROOT", root.c_str(), 1);
    bool ok = SeedOneAdapter(addr, gw);
    if (keep.empty())
      unsetenv("QV_PLATFORM_ROOT");
    else
      setenv("QV_PLATFORM_ROOT", keep.c_str(), 1);
    return ok;
  }

  bool StartGuardian(const std::vector<std::string>& links) {
    fs::create_directories(Data());
    std::ofstream cfg(Cfg());
    cfg << "servers:\n";
    for (size_t i = 0; i < links.size(); ++i)
      cfg << "    - name: vps" << i + 1 << "\n      link: \"" << links[i] << "\"\n";
    cfg << "current: vps1\nowner_sid: " << platform::SidForUid(65533) << "\n"
        << "data_dir: " << root << "/data\nsingbox_bin: " << QV_FAKE_TRANSPORT << "\n";
    cfg.close();
    std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", ns, "env"};
    for (const auto& e : Env()) argv.push_back(e);
    argv.insert(argv.end(), {QV_EXE, "guardian", "--config", Cfg(), "--log-file",
                             "C:\\ProgramData\\qv\\qv-guard.err.log"});
    if (!guardian.Start(argv, root + ".guardian.out")) return false;
    if (!WaitUntil([&] { return Call("GET", "/v1/status").code == 200; }, 60s, 100ms)) return false;
    return Call("POST", "/v1/up").code == 200;
  }

  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& sock = "guardian.sock") {
    auto r = CallSocket(Data() + "/" + sock, method, path, body);
    return {r.code, Json::parse(r.body, nullptr, false)};
  }
  // A pull now, as `qv fleet status --refresh` asks for it.
  Answer Refresh() { return Call("POST", "/v1/fleet", R"({"action":"status","refresh":true})"); }
  Json Read(const std::string& name) const {
    return Json::parse(testing::Slurp(FleetDir() + "/" + name), nullptr, false);
  }

  // `qv` on this machine; prefix runs before it (the administrator's ssh HOME).
  ProgramResult Qv(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", ns, "env"};
    for (const auto& e : Env()) argv.push_back(e);
    argv.insert(argv.end(), prefix.begin(), prefix.end());
    argv.push_back(QV_EXE);
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, {.timeoutMs = 240000});
  }

  void Stop() {
    if (guardian.pid() > 0) Call("POST", "/v1/down");
    guardian.Stop();
    EndProcessesUnder(root);
  }
};

struct World : WorldBase {
  std::unique_ptr<Vps> vps[2];
  TCPResponder probe[2];
  Machine admin, member;
  std::string tmp, home, links[2];
  // Carried from one step of the story to the next.
  std::string code, annUUID;

  bool Up() {
    if (std::string why =
            CannotRunWith(false, {"/usr/sbin/ip", "/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/curl"});
        !why.empty())
      return fail("SKIPPED: " + why);
    std::string why;
    if (!AddNamespaces({kA, kM, kR}, &why)) return fail("namespaces: " + why);
    admin.ns = kA, admin.root = tmp + "/admin", admin.addr = "10.86.1.2", admin.gw = "10.86.1.1";
    member.ns = kM, member.root = tmp + "/member", member.addr = "10.86.2.2", member.gw = "10.86.2.1";
    for (Machine* m : {&admin, &member}) {
      std::string dev = std::string("qvc") + (m == &admin ? "a" : "m") + kPid;
      if (!JoinByVeth({m->ns, "Ethernet", {m->addr + "/24"}}, {kR, dev, {m->gw + "/24"}}) ||
          Sh("ip -n " + m->ns + " route add default via " + m->gw) != 0)
        return fail("joining " + m->ns);
      fs::create_directories(m->Data());
      if (!m->Seed()) return fail("cannot seed the machine model");
    }
    if (Sh("ip netns exec " + kR + " sysctl -qw net.ipv4.ip_forward=1") != 0) return fail("forwarding");
    std::string sshConfig;
    for (int i = 0; i < 2; ++i) {
      auto v = Vps::Start();
      if (!v.ok()) return fail("SKIPPED: " + v.error().Message());
      vps[i] = std::move(*v);
      if (auto e = vps[i]->Join(kR, "qvc" + std::string(i ? "w" : "v") + kPid, std::string(kVpsGW[i]) + "/24",
                                std::string(kVpsIP[i]) + "/24", kVpsGW[i]))
        return fail("joining the VPS: " + e.Message());
      // The health checks' target answers on the VPS itself.
      if (Sh("ip netns attach " + kV[i] + " " + std::to_string(vps[i]->Holder()) + " && ip -n " + kV[i] +
             " addr add 1.1.1.1/32 dev lo") != 0 ||
          !probe[i].Start(kV[i], "1.1.1.1", 443, EchoBack, true, 0))
        return fail("the health checks' target");
      if (auto e = vps[i]->StartSshd()) return fail("sshd: " + e.Message());
      if (vps[i]->Run({"ln", "-s", QV_FIXTURE_EXE, "/usr/local/bin/qv"}).status != 0)
        return fail("qv on the VPS");
      auto r = vps[i]->Run(
          {"/usr/local/bin/qv", "server", "up", "--host", kVpsIP[i], "--sni", "sni.test", "--port", "8443"});
      if (r.status != 0) return fail("server up: " + r.out + r.err);
      if (!WaitUntil([&] { return base::Contains(vps[i]->Run({"ss", "-Hltn"}).out, ":8443 "); }, 15s))
        return fail("the server did not listen");
      links[i] = srvconf::ReadServerConfig(vps[i]->Path("/etc/qv/server.yaml")).first.Link;
      sshConfig += "Host vps" + std::to_string(i + 1) + "\n  HostName " + kVpsIP[i] +
                   "\n  User root\n  IdentityFile " + vps[i]->ClientKey() +
                   "\n  PreferredAuthentications publickey\n  ConnectTimeout 10\n";
    }
    // The administrator's ssh: its config and known hosts in a HOME of the test's own.
    home = tmp + "/home";
    fs::create_directories(home + "/.ssh");
    chmod(home.c_str(), 0700);
    chmod((home + "/.ssh").c_str(), 0700);
    std::ofstream(home + "/.ssh/config") << sshConfig;
    setenv("FAKE_FORWARD", "credential", 1);
    unsetenv("QV_STATUS_SOCKET");
    unsetenv("QV_PLATFORM_ENFORCE");
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (!admin.StartGuardian({links[0], links[1]}))
      return fail("the administrator's Guardian: " + testing::Slurp(admin.Log()));
    return true;
  }
  void Down() {
    member.Stop();
    admin.Stop();
    for (int i = 0; i < 2; ++i) {
      probe[i].Stop();
      DeleteNamespaces({kV[i]});
      vps[i].reset();
    }
    DeleteNamespaces({kA, kM, kR});
  }

  // The administrator's commands, with ssh reading the test's HOME over /root (ssh reads the
  // account's home, not $HOME).
  ProgramResult Admin(const std::vector<std::string>& args) {
    return admin.Qv(
        args, {"HOME=/root", "sh", "-c",
               testing::CoverKeepingTrees("/root", "mount --bind \"$0\" /root") + " && exec \"$@\"", home});
  }
  std::set<std::string> Users(int i) {
    auto doc = Json::parse(vps[i]->Read("/var/lib/qv/sbserver.json"), nullptr, false);
    std::set<std::string> ids;
    if (!doc.is_object()) return ids;
    for (const auto& in : doc.value("inbounds", Json::array()))
      for (const auto& u : in.value("users", Json::array()))
        if (u.contains("uuid")) ids.insert(u["uuid"].get<std::string>());
    return ids;
  }
};

World* g;

std::string Logs() {
  return "\n--- administrator:\n" + testing::Slurp(g->admin.Log()) + "\n--- member:\n" +
         testing::Slurp(g->member.Log());
}

// The administrator makes a fleet of its two VPS and adds Ann; her machine, on vps1 under
// another credential, joins with the printed code onto hers and follows a shared rule the
// administrator then adds.
TEST(FleetChain, AMemberJoinsAndFollowsTheAdministratorsCommands) {
  auto r = g->Admin({"fleet", "init", "--admin", "Admin"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* name : {"vps1", "vps2"}) {
    r = g->Admin({"fleet", "server", "add", name, "--ssh", name});
    ASSERT_EQ(r.status, 0) << r.out << r.err << Logs();
    EXPECT_TRUE(has(r.out, "✓ " + std::string(name) + " is part of the fleet\n")) << r.out;
  }
  r = g->Admin({"fleet", "member", "add", "ann", "--format", "link"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << Logs();
  EXPECT_TRUE(has(r.out, "✓ vps1 now accepts ann\n✓ vps2 now accepts ann\n")) << r.out;
  for (const auto& l : base::Split(r.out, "\n"))
    if (base::HasPrefix(l, "qv://")) g->code = l;
  ASSERT_FALSE(g->code.empty()) << r.out;
  // Each server admits her credential beside its own.
  for (const auto& u : g->Users(0))
    if (!has(g->links[0], u)) g->annUUID = u;
  ASSERT_FALSE(g->annUUID.empty()) << g->vps[0]->Read("/var/lib/qv/sbserver.json");
  EXPECT_EQ(g->Users(0).size(), 2u);
  EXPECT_TRUE(g->Users(1).count(g->annUUID)) << g->vps[1]->Read("/var/lib/qv/sbserver.json");

  ASSERT_TRUE(g->member.StartGuardian({g->links[0]})) << Logs();
  auto join = g->member.Qv({"fleet", "join", g->code, "--yes"});
  ASSERT_EQ(join.status, 0) << join.out << join.err << Logs();
  EXPECT_TRUE(has(join.out, "✓ joined Admin's qv as ann\n  servers in your list from the fleet: "))
      << join.out;
  Json m = g->member.Read("member.json");
  EXPECT_EQ(m.value("member", ""), "ann");
  // Both servers on her fleet credential; her vps1 entry keeps its place and stays current.
  const std::string cfg = testing::Slurp(g->member.Cfg());
  auto c = config::Parse(cfg);
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->Servers.size(), 2u) << cfg;
  EXPECT_EQ(c->Servers[0].Name, "vps1");
  EXPECT_EQ(c->Servers[1].Name, "vps2");
  for (const auto& sv : c->Servers) EXPECT_TRUE(has(sv.Link, g->annUUID)) << cfg;
  EXPECT_EQ(c->Current, "vps1");
  // The running tunnel moved onto it.
  EXPECT_EQ(g->member.Call("GET", "/v0/runtime", "", "qv.sock").body.value("transport_digest", ""),
            config::TransportDigest(c->Servers[0].Link, ""))
      << Logs();

  // A shared rule made on the administrator's machine reaches her at a pull.
  r = g->Admin({"direct", "add", "intranet.example"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto followed = [&] {
    g->member.Refresh();
    return g->member.Read("shared-policy.json").value("direct", Json()) == Json::array({"intranet.example"});
  };
  EXPECT_TRUE(WaitUntil(followed, 90s, 2s)) << Logs();
  EXPECT_GE(g->member.Read("member.json").value("applied_version", 0), 1);
  // And her Core sends it direct.
  auto ex = g->member.Qv({"explain", "intranet.example"});
  EXPECT_TRUE(has(ex.out, "TCP       DIRECT\n  Because  a shared direct rule (pushed to this device; "))
      << ex.out << ex.err;
}

// What she reports reaches the administrator: her device's status in `members --refresh`, her
// report in `reports` and `report show`.
TEST(FleetChain, TheAdministratorSeesTheMembersStatusAndReport) {
  ASSERT_FALSE(g->annUUID.empty()) << "needs the joined member of the first test";
  auto r = g->member.Qv({"fleet", "report", "--site", "example.com", "--note", "pages hang", "--yes"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << Logs();
  EXPECT_TRUE(has(r.out, "✓ sent to Admin\n")) << r.out;

  std::string members;
  auto seen = [&] {
    members = g->Admin({"fleet", "members", "--refresh"}).out;
    return has(members, "  ann  1 device\n") && has(members, "  up to date  on vps1  ");
  };
  EXPECT_TRUE(WaitUntil(seen, 90s, 3s)) << members << Logs();

  auto list = g->Admin({"fleet", "reports"});
  ASSERT_EQ(list.status, 0) << list.out << list.err;
  std::string id;
  for (const auto& l : base::Split(list.out, "\n"))
    if (base::HasPrefix(l, "  new  ")) id = base::Split(l.substr(7), " ")[0];
  ASSERT_FALSE(id.empty()) << list.out;
  EXPECT_TRUE(has(list.out, "  ann  on ")) << list.out;
  EXPECT_TRUE(has(list.out, "site example.com\n       \"pages hang\"\n")) << list.out;
  auto show = g->Admin({"fleet", "report", "show", id});
  ASSERT_EQ(show.status, 0) << show.out << show.err;
  EXPECT_TRUE(has(show.out, "  Note:\n    pages hang\n")) << show.out;

  // Both sides' status name the fleet.
  auto status = g->Admin({"status"});
  EXPECT_TRUE(has(status.out, "  Fleet   your qv: 1 people, 0 devices (qv fleet members)\n")) << status.out;
  status = g->member.Qv({"status"});
  EXPECT_TRUE(has(status.out, "  Fleet   member of Admin's qv as ann")) << status.out;

  // Deleted here and on the server's store.
  auto onStore = [&] { return g->vps[0]->Run({"find", "/var/lib/qv", "-name", id}).out; };
  EXPECT_FALSE(onStore().empty());
  auto rm = g->Admin({"fleet", "report", "rm", id});
  EXPECT_EQ(rm.status, 0) << rm.out << rm.err;
  EXPECT_EQ(rm.out, "✓ deleted (here and on every fleet server)\n") << rm.err << Logs();
  EXPECT_EQ(onStore(), "");
}

// Her server's proxy stopped: the report waits in her outbox, and the first status written once
// the server is back sends it on.
TEST(FleetChain, AReportMadeInAnOutageArrivesAfterIt) {
  ASSERT_FALSE(g->annUUID.empty()) << "needs the joined member of the first test";
  const std::string outbox = g->member.FleetDir() + "/outbox";
  auto queued = [&] { return fs::exists(outbox) && !fs::is_empty(outbox); };
  ASSERT_EQ(g->vps[0]->Run({"systemctl", "stop", "qv-server.service"}).status, 0);
  auto r = g->member.Qv({"fleet", "report", "--note", "nothing loads", "--yes"});
  auto started = g->vps[0]->Run({"systemctl", "start", "qv-server.service"});
  EXPECT_EQ(r.status, 0) << r.out << r.err << Logs();
  EXPECT_TRUE(has(r.out,
                  "Saved on this machine: qv sends it to Admin once protection is on and the server is "
                  "reachable again.\n"))
      << r.out << Logs();
  EXPECT_TRUE(queued());
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  ASSERT_TRUE(WaitUntil([&] { return base::Contains(g->vps[0]->Run({"ss", "-Hltn"}).out, ":8443 "); }, 15s));

  auto flushed = [&] {
    g->member.Refresh();
    return !queued();
  };
  EXPECT_TRUE(WaitUntil(flushed, 90s, 2s)) << Logs();
  // A refreshed members view collects the reports too.
  std::string list;
  auto listed = [&] {
    g->Admin({"fleet", "members", "--refresh"});
    list = g->Admin({"fleet", "reports"}).out;
    return has(list, "\"nothing loads\"");
  };
  EXPECT_TRUE(WaitUntil(listed, 60s, 3s)) << list << Logs();
}

// Ann taken away while the ssh of vps1, her current server, is down: vps2 drops her, the command
// says where her credential stays, and the manifest the administrator pushes revokes her
// machine through the tunnel she still has; once that ssh answers again the credential goes
// from vps1 too.
TEST(FleetChain, MemberRmWhileOneServersSshIsDown) {
  ASSERT_FALSE(g->annUUID.empty()) << "needs the joined member of the first test";
  const std::string cfgBefore = testing::Slurp(g->member.Cfg());
  g->vps[0]->StopSshd();
  auto r = g->Admin({"fleet", "member", "rm", "ann"});
  auto resumed = g->vps[0]->ResumeSshd();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "✗ vps1: could not reach vps1 over ssh: ")) << r.out;
  EXPECT_TRUE(has(r.out, "  ann's credential is still on it; qv fleet status will remind you\n")) << r.out;
  EXPECT_TRUE(has(r.out, "✓ vps2 no longer accepts ann\n")) << r.out;
  EXPECT_TRUE(has(r.err,
                  "ann is revoked, but their credential is still on vps1; run qv fleet member rm ann again "
                  "once that is reachable (qv fleet status will remind you)"))
      << r.err;
  EXPECT_TRUE(g->Users(0).count(g->annUUID));
  EXPECT_FALSE(g->Users(1).count(g->annUUID));
  // The reminder the command promised.
  auto status = g->Admin({"fleet", "status"});
  EXPECT_TRUE(
      has(status.out, "  ann  revoked, but the credential is still on vps1: qv fleet member rm ann\n"))
      << status.out;

  auto revoked = [&] {
    g->member.Refresh();
    return g->member.Read("member.json").value("revoked", false);
  };
  EXPECT_TRUE(WaitUntil(revoked, 90s, 2s)) << Logs();
  EXPECT_FALSE(fs::exists(g->member.FleetDir() + "/shared-policy.json"));
  EXPECT_EQ(testing::Slurp(g->member.Cfg()), cfgBefore);

  ASSERT_FALSE(resumed) << resumed.Message();
  r = g->Admin({"fleet", "member", "rm", "ann"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "✓ ann is revoked: every device of theirs is cut off\n")) << r.out;
  EXPECT_FALSE(g->Users(0).count(g->annUUID)) << g->vps[0]->Read("/var/lib/qv/sbserver.json");
  status = g->Admin({"fleet", "status"});
  EXPECT_TRUE(has(status.out, "  ann  revoked\n")) << status.out;

  // Her machine pulls no more: it knows it is revoked.
  auto st = g->member.Refresh();
  EXPECT_TRUE(st.body.value("member_revoked", false)) << st.body.dump();

  // Leaving removes the fleet's files and nothing else.
  auto leave = g->member.Qv({"fleet", "leave"});
  EXPECT_EQ(leave.status, 0) << leave.out << leave.err;
  EXPECT_TRUE(base::HasPrefix(leave.out, "✓ left Admin's qv\n")) << leave.out;
  EXPECT_FALSE(fs::exists(g->member.FleetDir() + "/member.json"));
  EXPECT_EQ(testing::Slurp(g->member.Cfg()), cfgBefore);
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qv::World w;
  qv::g = &w;
  w.tmp = qv::nstest::MakeTempDir("qv-fleetchain");
  ::chmod(w.tmp.c_str(), 0755);
  return qv::nstest::RunInWorld(w, w.tmp);
}
