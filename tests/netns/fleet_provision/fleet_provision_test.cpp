// A fleet administrator's machine (a namespace U) and two VPS namespaces behind it, each with
// its own sshd (a key-only root login, a passwordless-sudo user and one whose sudo asks a
// password) and the fixture build as /usr/local/bin/qv running a reality server. The fleet
// commands are the real binary, with the OpenSSH client reading an ssh_config and known hosts
// from the HOME it runs with; the Guardian's real fleet handler answers on the platform root's
// socket, served by this process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "base/strings.h"
#include "guardian/fleetadmin/fleetadmin.h"
#include "guardian/fleetstate/fleet_state.h"
#include "guardian/localapi/localapi.h"
#include "guardian/localapi/server.h"
#include "model/qvlink/qvlink.h"
#include "server/srvconf/srvconf.h"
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

const std::string kU = "qvfpu" + std::to_string(getpid());
const char* kIP[2] = {"198.51.100.21", "203.0.113.21"};
const char* kGW[2] = {"198.51.100.1/24", "203.0.113.1/24"};

int Listen(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) return -1;
  return fd;
}

struct World : WorldBase {
  std::unique_ptr<Vps> vps[2];
  std::string tmp, root, home, cfg;
  std::string links[2];
  struct NoController : localapi::Controller {
    base::Error Up(const base::Context&) override { return {}; }
    base::Error Down(const base::Context&, const localapi::DownOptions&) override { return {}; }
    guardianapi::Status Status() override { return {}; }
  } m;
  std::unique_ptr<localapi::LocalAPI> api;
  std::unique_ptr<localapi::Server> server;

  bool Up() {
    if (std::string why = CannotRunWith(
            false, {"/usr/sbin/ip", "/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/sudo", "/usr/bin/zbarimg"});
        !why.empty())
      return fail("SKIPPED: " + why);
    std::string why;
    if (!AddNamespaces({kU}, &why)) return fail("namespaces: " + why);
    for (int i = 0; i < 2; ++i) {
      auto v = Vps::Start();
      if (!v.ok()) return fail("SKIPPED: " + v.error().Message());
      vps[i] = std::move(*v);
      std::string gw = std::string(kGW[i]).substr(0, std::string(kGW[i]).find('/'));
      if (auto e = vps[i]->Join(kU, "wan" + std::to_string(i + 1), kGW[i], std::string(kIP[i]) + "/24", gw))
        return fail("joining the VPS: " + e.Message());
      if (auto e = vps[i]->StartSshd()) return fail("sshd: " + e.Message());
      if (vps[i]->Run({"ln", "-s", QV_FIXTURE_EXE, "/usr/local/bin/qv"}).status != 0)
        return fail("qv on the VPS");
      std::vector<std::string> up = {"/usr/local/bin/qv", "server", "up",  "--host", kIP[i], "--sni",
                                     "sni.test",          "--port", "8443"};
      // The second server has no UDP lane: credentials with passwords still go in, reality only.
      if (i == 1) up.push_back("--tcp-only");
      auto r = vps[i]->Run(up);
      if (r.status != 0) return fail("server up: " + r.out + r.err);
      if (!WaitUntil([&] { return base::Contains(vps[i]->Run({"ss", "-Hltn"}).out, ":8443 "); }, 15s))
        return fail("the server did not listen");
      links[i] = srvconf::ReadServerConfig(vps[i]->Path("/etc/qv/server.yaml")).first.Link;
    }
    root = tmp + "/machine";
    home = tmp + "/home";
    std::filesystem::create_directories(root + "/C/ProgramData/qv");
    std::filesystem::create_directories(home + "/.ssh");
    chmod(home.c_str(), 0700);
    chmod((home + "/.ssh").c_str(), 0700);
    std::string askpass = tmp + "/askpass.sh";
    std::ofstream(askpass) << "#!/bin/sh\nprintf '%s\\n' \"$TEST_PW\"\n";
    chmod(askpass.c_str(), 0755);
    std::string sc;
    for (int i = 0; i < 2; ++i) {
      std::string n = "vps" + std::to_string(i + 1), key = vps[i]->ClientKey();
      auto host = [&](const std::string& alias, const std::string& user, bool byKey) {
        sc += "Host " + alias + "\n  HostName " + kIP[i] + "\n  User " + user + "\n";
        sc += byKey ? "  IdentityFile " + key + "\n  PreferredAuthentications publickey\n"
                    : std::string("  PubkeyAuthentication no\n  PreferredAuthentications password\n");
      };
      host(n, "root", true);
      host(n + "-sudo", Vps::kSudoUser, true);
      host(n + "-pw", Vps::kPasswordUser, false);
    }
    sc += "Host nowhere\n  HostName 192.0.2.99\n  User root\n";
    // The test's own ssh runs (qv passes this itself): never a question on first contact.
    sc += "Host *\n  StrictHostKeyChecking accept-new\n  ConnectTimeout 10\n";
    std::ofstream(home + "/.ssh/config") << sc;
    cfg = root + "/C/ProgramData/qv/config.yaml";
    WriteConfig(false);
    localapi::LocalAPIOptions o;
    o.OwnerUID = localapi::kOwnerUID;
    o.ConfigPath = cfg;
    o.Fleet = [this](localapi::Request& r) {
      fleetadmin::HandlerDeps d;
      d.OwnerUID = localapi::kOwnerUID;
      d.ConfigPath = cfg;
      d.Issue = [](const base::Context&) -> base::Result<std::vector<fleetadmin::PushOutcome>> {
        return fleetadmin::ErrNotProtected;
      };
      return fleetadmin::ServeFleet(r, d);
    };
    api = std::make_unique<localapi::LocalAPI>(localapi::Controllers{&m}, o);
    localapi::ServerOptions so;
    so.Handler = [this](localapi::Request& r) { return api->Serve(r); };
    so.Identify = [](int) { return localapi::PeerCredentials{localapi::kOwnerUID, true, 0}; };
    server = std::make_unique<localapi::Server>(so);
    int fd = Listen(root + "/C/ProgramData/qv/guardian.sock");
    if (fd < 0 || server->Start(fd)) return fail("the Guardian socket");
    return true;
  }
  void Down() {
    server.reset();
    api.reset();
    for (auto& v : vps) v.reset();
    DeleteNamespaces({kU});
  }

  void WriteConfig(bool third) {
    std::ofstream f(cfg);
    f << "servers:\n";
    for (int i = 0; i < 2; ++i) f << "    - name: vps" << i + 1 << "\n      link: " << links[i] << "\n";
    if (third) f << "    - name: vps3\n      link: " << links[0] << "x\n";
  }

  // A program on the administrator's machine with its HOME over /root (ssh reads the
  // account's home, not $HOME).
  ProgramResult OnAdmin(std::vector<std::string> argv, const std::string& input = "",
                        int timeoutMs = 120000) {
    const std::string cover = testing::CoverKeepingTrees("/root", "mount --bind \"$0\" /root");
    std::vector<std::string> full = {"/usr/sbin/ip",
                                     "netns",
                                     "exec",
                                     kU,
                                     "env",
                                     "QV_PLATFORM_ROOT=" + root,
                                     "HOME=/root",
                                     "SSH_ASKPASS=" + tmp + "/askpass.sh",
                                     "SSH_ASKPASS_REQUIRE=force",
                                     "DISPLAY=x",
                                     "TEST_PW=" + vps[0]->Password(),
                                     "sh",
                                     "-c",
                                     cover + " && exec \"$@\"",
                                     home};
    full.insert(full.end(), argv.begin(), argv.end());
    testing::ProgramOptions o;
    o.timeoutMs = timeoutMs;
    o.input = input;
    return RunProgram(full, o);
  }
  ProgramResult Qv(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), QV_EXE);
    return OnAdmin(args, input);
  }

  // The VLESS ids and hysteria2 passwords of a server's live file.
  std::pair<std::set<std::string>, std::set<std::string>> Users(int i) {
    auto doc = nlohmann::json::parse(vps[i]->Read("/var/lib/qv/sbserver.json"));
    std::set<std::string> ids, pws;
    for (const auto& in : doc["inbounds"])
      for (const auto& u : in.value("users", nlohmann::json::array())) {
        if (u.contains("uuid")) ids.insert(u["uuid"].get<std::string>());
        if (u.contains("password")) pws.insert(u["password"].get<std::string>());
      }
    return {ids, pws};
  }
  // The process that listens on the server's port: a restart gives another one.
  std::string ServerPID(int i) {
    std::string out = vps[i]->Run({"ss", "-Hltnp", "sport = :8443"}).out;
    auto at = out.find("pid=");
    if (at == std::string::npos) return "";
    return out.substr(at + 4, out.find_first_not_of("0123456789", at + 4) - at - 4);
  }
  fleetstate::AdminState Admin() {
    auto st = fleetstate::LoadAdminState(fleetstate::AdminStatePath(cfg));
    return st.ok() ? st->State : fleetstate::AdminState{};
  }
  const fleetstate::AdminMember* MemberOf(const fleetstate::AdminState& st, const std::string& name) {
    for (const auto& m : st.Members)
      if (m.Name == name) return &m;
    return nullptr;
  }
};

World* g;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The terminal drawing as a grey-scale image (each character two pixels high, scaled), read
// by zbarimg.
std::string decodeDrawing(const std::string& text) {
  std::vector<std::vector<int>> rows;
  bool in = false;
  for (const auto& line : base::Split(text, "\n")) {
    bool drawing = !line.empty() && (line[0] == ' ' || static_cast<unsigned char>(line[0]) == 0xE2) &&
                   !base::Contains(line, "✓") && !base::Contains(line, "•");
    if (!drawing) {
      if (in) break;
      continue;
    }
    in = true;
    std::vector<int> top, bottom;
    for (size_t i = 0; i < line.size();) {
      std::string c = static_cast<unsigned char>(line[i]) < 0x80 ? line.substr(i, 1) : line.substr(i, 3);
      i += c.size();
      top.push_back(c == "\u2588" || c == "\u2580");
      bottom.push_back(c == "\u2588" || c == "\u2584");
    }
    rows.push_back(top);
    rows.push_back(bottom);
  }
  if (rows.empty()) return "";
  const int scale = 8;
  int w = static_cast<int>(rows[0].size()) * scale, h = static_cast<int>(rows.size()) * scale;
  std::string img = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (const auto& r : rows)
    for (int s = 0; s < scale; s++)
      for (int x = 0; x < w / scale; ++x)
        for (int k = 0; k < scale; k++)
          img += static_cast<char>(x < static_cast<int>(r.size()) && r[x] ? 0 : 255);
  std::string path = g->tmp + "/qr.pgm";
  std::ofstream(path, std::ios::binary) << img;
  auto r = RunProgram({"/usr/bin/zbarimg", "-q", "--raw", path});
  return std::string(base::TrimSpace(r.out));
}

// The server command over ssh as the fleet's administrator runs it: what it prints, and
// whether the file and the server were left alone when nothing changes.
TEST(FleetServerSide, TheCredentialCommandThroughSSH) {
  const std::string u1 = "1b4e28ba-2fa1-41d2-883f-0016d3cca427", u2 = "6fa459ea-ee8a-4ca4-894e-db77e160355e",
                    u3 = "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11";
  auto obj = [](const std::string& u, const std::string& pw) {
    return "{\"uuid\":\"" + u + "\",\"hy2_password\":\"" + pw + "\"}\n";
  };
  std::string big = "[";
  while (big.size() < 70000) big += obj(u1, "p") + ",";
  big += obj(u1, "p") + "]\n";
  std::ofstream(g->tmp + "/big.json") << big;
  struct Case {
    const char* name;
    int vps;
    std::string args, input;
    int status;
    std::string said;  // on standard output when it succeeds, in the error otherwise
    bool changes;
    std::string file = "";  // standard input from this file instead
  } cases[] = {
      {"an empty object", 0, "add --stdin", "{}", 1, "missing or invalid uuid", false},
      {"an empty array", 0, "add --stdin", "[]", 1,
       R"(stdin must be one line of JSON: an object {"uuid":...} or a non-empty array of them)", false},
      {"no --stdin", 0, "add", obj(u1, ""), 1,
       "--stdin is required: credentials are read from stdin, never from arguments", false},
      {"a third element without a uuid", 0, "add --stdin", "[" + obj(u1, "a") + "," + obj(u2, "b") + ",{}]",
       1, "missing or invalid uuid", false},
      {"more than the server reads", 0, "add --stdin", "", 1,
       "stdin holds more than 65536 bytes; send the credentials in smaller batches", false,
       g->tmp + "/big.json"},
      {"rm of an absent credential", 0, "rm --stdin", obj(u1, "pw1"), 0, "member already absent", false},
      {"a new credential", 0, "add --stdin", " " + obj(" " + u1 + " ", "pw1"), 0, "member added", true},
      {"the same again", 0, "add --stdin", obj(u1, "pw1"), 0, "member already present", false},
      {"a new password for a present uuid", 0, "add --stdin", obj(u1, "pw2"), 0, "member added", true},
      {"a batch, one of them new", 0, "add --stdin", "[" + obj(u1, "pw1") + "," + obj(u3, "pw3") + "]", 0,
       "members added 1", true},
      {"rm of a present credential", 0, "rm --stdin", obj(u3, "pw3"), 0, "member removed", true},
      {"no hysteria2 inbound", 1, "add --stdin", obj(u2, "pw9"), 0, "member added", true},
  };
  bool storeOn = false;
  for (const auto& c : cases) {
    std::string file = g->vps[c.vps]->Path("/var/lib/qv/sbserver.json");
    std::string before = g->vps[c.vps]->Read("/var/lib/qv/sbserver.json");
    struct stat st0 {};
    stat(file.c_str(), &st0);
    std::string pid0 = g->ServerPID(c.vps);
    std::string remote = "/usr/local/bin/qv server fleet-member " + c.args;
    std::string target = "vps" + std::to_string(c.vps + 1);
    auto r = c.file.empty()
                 ? g->OnAdmin({"ssh", target, remote}, c.input)
                 : g->OnAdmin({"sh", "-c", "exec ssh \"$0\" \"$1\" < \"$2\"", target, remote, c.file});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.out << r.err;
    if (c.status == 0)
      EXPECT_TRUE(has(r.out, c.said + "\n")) << c.name << ": " << r.out << r.err;
    else
      EXPECT_TRUE(has(r.err, c.said)) << c.name << ": " << r.err;
    std::string after = g->vps[c.vps]->Read("/var/lib/qv/sbserver.json");
    struct stat st1 {};
    stat(file.c_str(), &st1);
    if (c.changes) {
      EXPECT_NE(after, before) << c.name;
      EXPECT_NE(g->ServerPID(c.vps), pid0) << c.name << ": the server was not restarted";
      storeOn = true;
    } else {
      EXPECT_EQ(after, before) << c.name;
      EXPECT_EQ(st1.st_mtim.tv_sec, st0.st_mtim.tv_sec) << c.name;
      EXPECT_EQ(st1.st_mtim.tv_nsec, st0.st_mtim.tv_nsec) << c.name;
      EXPECT_EQ(g->ServerPID(c.vps), pid0) << c.name << ": restarted";
    }
    // Nothing turns the store on before the first credential goes in; rm never does.
    EXPECT_EQ(g->vps[0]->Exists("/etc/systemd/system/qv-sync-store.service"), storeOn) << c.name;
  }
  auto [ids, pws] = g->Users(0);
  EXPECT_TRUE(ids.count(u1));
  EXPECT_FALSE(ids.count(u3));
  EXPECT_TRUE(pws.count("pw1") && pws.count("pw2"));
  auto [ids2, pws2] = g->Users(1);
  EXPECT_TRUE(ids2.count(u2));
  EXPECT_FALSE(pws2.count("pw9"));
  // Leave the servers as the fleet tests expect them: only their own users.
  for (auto [v, u, p] : {std::tuple{0, u1, "pw1"}, {0, u1, "pw2"}, {1, u2, "pw9"}})
    EXPECT_EQ(
        g->OnAdmin({"ssh", "vps" + std::to_string(v + 1), "/usr/local/bin/qv server fleet-member rm --stdin"},
                   obj(u, p))
            .status,
        0);
}

// The probe before anything is sent: three logins, a server without qv, a host that cannot be
// reached.
TEST(FleetProvision, TheProbeRefusesWhatCannotTakeCredentials) {
  ASSERT_EQ(g->Qv({"fleet", "init", "--admin", "Admin"}).status, 0);
  g->vps[1]->Run({"mv", "/usr/local/bin/qv", "/usr/local/bin/qv.away"});
  struct Case {
    std::string server, target;
    int status;
    std::string said;
  } cases[] = {
      {"vps1", "vps1-pw", 1,
       "vps1: the ssh login is not root and sudo there asks for a password (the member's credential goes in "
       "on "
       "stdin, so sudo has nowhere to read one); use a root login (--ssh root@host) or allow passwordless "
       "sudo "
       "for that user; nothing was changed on it"},
      {"vps2", "vps2", 1,
       "vps2: its qv is too old for fleets (or qv is not installed there) — log in to that server and update "
       "its "
       "qv as root (qv update) first; nothing was changed on it"},
      {"vps1", "nowhere", 1, "could not reach vps1 over ssh: exit status 255"},
      {"vps1", "vps1-sudo", 0, "✓ vps1 is part of the fleet\n"},
      {"vps1", "vps1", 0, "✓ vps1 is part of the fleet\n"},
  };
  for (const auto& c : cases) {
    std::string before = g->vps[0]->Read("/var/lib/qv/sbserver.json");
    auto r = g->Qv({"fleet", "server", "add", c.server, "--ssh", c.target});
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.out << r.err;
    EXPECT_TRUE(has(c.status ? r.err : r.out, c.said)) << c.target << ": " << r.out << r.err;
    EXPECT_EQ(g->vps[0]->Read("/var/lib/qv/sbserver.json"), before) << c.target;
  }
  g->vps[1]->Run({"mv", "/usr/local/bin/qv.away", "/usr/local/bin/qv"});
  auto r = g->Qv({"fleet", "server", "add", "vps2", "--ssh", "vps2"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "• qv protection is off on this machine, so the new lists were not pushed yet"))
      << r.out;
  EXPECT_EQ(g->Admin().Servers.size(), 2u);
}

// A person joins both servers and gets a code that scans; taken away while one server's ssh is
// down, they are off the other and the command says where the credential stays.
TEST(FleetProvision, MemberAddShowsACodeAndMemberRmSaysWhatStays) {
  ASSERT_EQ(g->Admin().Servers.size(), 2u) << "needs the servers of the probe test";
  auto r = g->Qv({"fleet", "member", "add", "ann"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "✓ vps1 now accepts ann\n✓ vps2 now accepts ann\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Scan this with qv on ann's device to join the fleet:")) << r.out;
  std::string scanned = decodeDrawing(r.out.substr(r.out.find("join the fleet:\n") + 16));
  auto link = g->Qv({"fleet", "member", "add", "ann", "--format", "link"});
  ASSERT_EQ(link.status, 0) << link.out << link.err;
  EXPECT_TRUE(has(link.out, "✓ vps1 already has ann's credential\n✓ vps2 already has ann's credential\n"))
      << link.out;
  std::string code;
  for (const auto& l : base::Split(link.out, "\n"))
    if (base::HasPrefix(l, "qv://")) code = l;
  ASSERT_FALSE(code.empty()) << link.out;
  // Each showing seals its server list anew (a fresh nonce): the scanned code carries the same
  // person, keys and credential as the printed one.
  auto a = qvlink::DecodeEnrollment(scanned), b = qvlink::DecodeEnrollment(code);
  ASSERT_TRUE(a.ok()) << "the drawing scans as " << scanned;
  ASSERT_TRUE(b.ok());
  a->Manifest = b->Manifest = "";
  EXPECT_TRUE(*a == *b);
  EXPECT_EQ(a->Member, "ann");
  auto admin = g->Admin();
  const auto* ann = g->MemberOf(admin, "ann");
  ASSERT_TRUE(ann);
  std::string uuid = ann->Cred.UUID;
  EXPECT_TRUE(g->Users(0).first.count(uuid));
  EXPECT_TRUE(g->Users(1).first.count(uuid));

  g->vps[1]->StopSshd();
  r = g->Qv({"fleet", "member", "rm", "ann"});
  (void)g->vps[1]->ResumeSshd();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "✓ vps1 no longer accepts ann\n")) << r.out;
  EXPECT_TRUE(has(r.out, "✗ vps2: could not reach vps2 over ssh: ")) << r.out;
  EXPECT_TRUE(has(r.out, "  ann's credential is still on it; qv fleet status will remind you\n")) << r.out;
  EXPECT_TRUE(
      has(r.err,
          "ann is revoked, but their credential is still on vps2; run qv fleet member rm ann again once "
          "that is reachable (qv fleet status will remind you)"))
      << r.err;
  EXPECT_FALSE(g->Users(0).first.count(uuid));
  EXPECT_TRUE(g->Users(1).first.count(uuid));
  // Again, once it answers: safe, and now complete.
  r = g->Qv({"fleet", "member", "rm", "ann"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "✓ ann is revoked: every device of theirs is cut off\n")) << r.out;
  EXPECT_FALSE(g->Users(1).first.count(uuid));
}

// Devices: a login that is missing answers the menu's JSON with status 2; a device then
// issued and removed, again with one server's ssh down first.
TEST(FleetProvision, DeviceAddAndRm) {
  ASSERT_EQ(g->Admin().Servers.size(), 2u) << "needs the servers of the probe test";
  g->WriteConfig(true);
  auto r = g->Qv({"fleet", "device", "add", "--for", "bob", "--json"});
  g->WriteConfig(false);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(r.out, "{\"code\":\"fleet_server_needs_ssh\",\"servers\":[\"vps3\"]}\n") << r.err;
  auto before = g->Admin();
  EXPECT_EQ(g->MemberOf(before, "bob"), nullptr);

  r = g->Qv({"fleet", "device", "add", "--for", "bob", "--json", "--name", "Kitchen laptop"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["member"], "bob");
  std::string device = j["device"];
  EXPECT_TRUE(base::HasPrefix(j["code"].get<std::string>(), "qv://"));
  EXPECT_TRUE(has(r.err, "✓ vps1 is ready for 5 more of bob's devices\n")) << r.err;
  auto admin = g->Admin();
  const auto* bob = g->MemberOf(admin, "bob");
  ASSERT_TRUE(bob);
  std::string uuid;
  for (const auto& s : bob->Slots)
    if (s.ID == device) uuid = s.Cred.UUID;
  ASSERT_FALSE(uuid.empty());
  EXPECT_TRUE(g->Users(0).first.count(uuid));
  EXPECT_TRUE(g->Users(1).first.count(uuid));

  g->vps[1]->StopSshd();
  r = g->Qv({"fleet", "device", "rm", "bob", device});
  (void)g->vps[1]->ResumeSshd();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "✓ vps1 no longer accepts that device\n")) << r.out;
  EXPECT_TRUE(has(r.err,
                  "the device is removed, but its credential may still be on vps2; run the same command "
                  "again once that is reachable"))
      << r.err;
  EXPECT_FALSE(g->Users(0).first.count(uuid));
  r = g->Qv({"fleet", "device", "rm", "bob", device});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "✓ that device is cut off; the person's other devices keep working\n")) << r.out;
  EXPECT_FALSE(g->Users(1).first.count(uuid));
  // The server's own user and Bob's four spare slots stay.
  EXPECT_EQ(g->Users(1).first.size(), 5u);

  r = g->Qv({"fleet", "device", "rename", "bob", device});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "usage: qv fleet device rename <person> <device id> <new name>")) << r.err;
}

// A server that goes silent ends the command at the idle bound, and the error says which step:
// the probe, or the hand-over of the credentials after a probe that answered.
TEST(FleetProvision, ASilentServerEndsTheStepAndSaysWhich) {
  ASSERT_EQ(g->Admin().Servers.size(), 2u) << "needs the servers of the probe test";
  ASSERT_EQ(g->vps[1]->Run({"mv", "/usr/local/bin/qv", "/usr/local/bin/qv.real"}).status, 0);
  struct Case {
    std::string script, want;
  } cases[] = {
      {"echo $$ > /run/qv.pid; exec sleep 20",
       "vps2: the probe timed out after 3s: the server sent nothing for that long"},
      {"in=$(head -c 2); if [ \"$in\" = '{}' ]; then echo '{}' | /usr/local/bin/qv.real \"$@\"; exit; fi; "
       "echo $$ > "
       "/run/qv.pid; exec sleep 20",
       "vps2: handing over the credentials timed out after 3s: the server sent nothing for that long"},
  };
  for (const auto& c : cases) {
    std::ofstream(g->vps[1]->Path("/usr/local/bin/qv")) << "#!/bin/sh\n" << c.script << "\n";
    chmod(g->vps[1]->Path("/usr/local/bin/qv").c_str(), 0755);
    std::string before = g->vps[1]->Read("/var/lib/qv/sbserver.json");
    auto r = g->OnAdmin({"/usr/bin/env", "QV_DEPLOY_IDLE_LIMIT=3s", QV_EXE, "fleet", "server", "add", "vps2",
                         "--ssh", "vps2"});
    // The silent one outlives the ssh session that was ended; it is this test's own.
    if (std::string pid = g->vps[1]->Read("/run/qv.pid"); !pid.empty()) {
      kill(std::stoi(pid), SIGKILL);
      std::filesystem::remove(g->vps[1]->Path("/run/qv.pid"));
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.err, c.want)) << r.out << r.err;
    EXPECT_EQ(g->vps[1]->Read("/var/lib/qv/sbserver.json"), before);
  }
  ASSERT_EQ(g->vps[1]->Run({"mv", "/usr/local/bin/qv.real", "/usr/local/bin/qv"}).status, 0);
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qv::World w;
  qv::g = &w;
  w.tmp = qv::nstest::MakeTempDir("qv-fleetprov");
  return qv::nstest::RunInWorld(w, w.tmp);
}
