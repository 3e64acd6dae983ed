// Provisioning a big fleet onto one server, and how big a fleet's code may grow:
//  - `qv fleet server add` of a server to a fleet of 167 members, then of 500, each with its
//    shared credential, 3 issued devices and 5 spare slots (1,503 and 4,500 credentials), over a
//    real sshd on a VPS namespace to the fixture build's `server fleet-member` (sing-box played by
//    the fake transport): wall time and time per credential (which must not grow with the
//    fleet), ssh runs (an `ssh` on PATH that counts itself), restarts of the server (the
//    systemctl stand-in's log);
//  - beside it the same credentials taken off and put on again by `server fleet-member` run on
//    the VPS itself, batch by batch, without ssh;
//  - the number of fleet servers an enrollment code can list and still be drawn as a QR code.
// Needs root (namespaces). Run: qv_fleet_provision_bench
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "guardian/fleetadmin/fleetadmin.h"
#include "guardian/fleetstate/fleet_state.h"
#include "guardian/localapi/localapi.h"
#include "guardian/localapi/server.h"
#include "model/config/config.h"
#include "server/srvconf/srvconf.h"
#include "server/srvshare/srvshare.h"
#include "support/netns.h"
#include "support/run_program.h"
#include "support/vps.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using Clock = std::chrono::steady_clock;
using qv::testing::RunProgram;
using qv::testing::Vps;

const std::string kU = "qvfpb" + std::to_string(getpid());
constexpr const char* kIP = "198.51.100.31";

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

int Listen(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) return -1;
  return fd;
}

struct NoController : localapi::Controller {
  base::Error Up(const base::Context&) override { return {}; }
  base::Error Down(const base::Context&, const localapi::DownOptions&) override { return {}; }
  guardianapi::Status Status() override { return {}; }
};

// The lines the administrator's side sends: JSON arrays that each fit the server's input.
std::vector<std::string> batches(const std::vector<fleet::Credential>& creds) {
  std::vector<std::string> out;
  std::string cur;
  for (const auto& c : creds) {
    std::string e = nlohmann::ordered_json{{"uuid", c.UUID}, {"hy2_password", c.HY2Password}}.dump();
    if (!cur.empty() && cur.size() + 1 + e.size() + 2 > srvshare::kFleetMemberInputMax) {
      out.push_back(cur + "]\n");
      cur.clear();
    }
    cur += cur.empty() ? "[" + e : "," + e;
  }
  if (!cur.empty()) out.push_back(cur + "]\n");
  return out;
}

size_t qrServers(const fleetstate::AdminState& base) {
  // A fleet of n servers, the member ready on each: the largest n whose code still encodes.
  size_t fits = 0;
  for (size_t n = 1; n <= 64; ++n) {
    std::string yaml = "servers:\n";
    fleetstate::AdminState st = base;
    st.Servers.clear();
    st.Members.resize(1);
    st.Members[0].Ready.clear();
    st.Members[0].Slots.clear();
    for (size_t i = 0; i < n; ++i) {
      char id[17];
      std::snprintf(id, sizeof id, "%016zx", i + 1);
      std::string name = "server-" + std::to_string(i + 1);
      std::string link = "vless://11111111-1111-4111-8111-111111111111@" + std::to_string(10 + i) +
                         ".example.net:443?security=reality&pbk=Pk" + std::to_string(i) +
                         "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcd&sid=" + std::to_string(1000 + i) +
                         "&sni=www.example.com&flow=xtls-rprx-vision&fp=chrome#" + name;
      yaml += "    - name: " + name + "\n      link: " + link + "\n";
      st.Servers.push_back({id, name, "root@" + name, ""});
      st.Members[0].Ready.push_back(id);
    }
    auto cfg = config::Parse(yaml);
    if (!cfg.ok()) {
      std::printf("config of %zu servers: %s\n", n, cfg.error().Message().c_str());
      return fits;
    }
    auto code = fleetadmin::EnrollmentCode(*cfg, nullptr, 1800000000, st, st.Members[0]);
    if (!code.ok() || code->empty()) {
      std::printf("code of %zu servers: %s\n", n, code.ok() ? "empty" : code.error().Message().c_str());
      return fits;
    }
    if (!srvshare::QREncode(*code).ok()) {
      std::printf("a code of %zu servers is %zu characters: too long for a QR code\n", n, code->size());
      return fits;
    }
    fits = n;
  }
  return fits;
}

}  // namespace

int main() {
  if (std::string why = nstest::CannotRunWith(false, {"/usr/sbin/ip", "/usr/sbin/sshd", "/usr/bin/ssh"});
      !why.empty()) {
    std::printf("cannot run: %s\n", why.c_str());
    return 77;
  }
  std::string tmp = nstest::MakeTempDir("qv-fleetprovbench");
  std::string why;
  if (!nstest::AddNamespaces({kU}, &why)) {
    std::printf("namespaces: %s\n", why.c_str());
    return 1;
  }
  int rc = 1;
  {
    auto v = Vps::Start();
    if (!v.ok()) {
      std::printf("the VPS: %s\n", v.error().Message().c_str());
      nstest::DeleteNamespaces({kU});
      fs::remove_all(tmp);
      return 1;
    }
    auto& vps = **v;
    base::Error e = vps.Join(kU, "wan", "198.51.100.1/24", std::string(kIP) + "/24", "198.51.100.1");
    if (!e) e = vps.StartSshd(22, {"QV_SYSTEMCTL_LOG=/var/lib/qv/systemctl.log"});
    vps.Run({"ln", "-s", QV_FIXTURE_EXE, "/usr/local/bin/qv"});
    auto up =
        vps.Run({"/usr/local/bin/qv", "server", "up", "--host", kIP, "--sni", "sni.test", "--port", "8443"});
    if (e || up.status != 0) {
      std::printf("the server: %s %s%s\n", e ? e.Message().c_str() : "", up.out.c_str(), up.err.c_str());
    } else {
      qv::testing::WaitUntil(
          [&] {
            return base::Contains(vps.Run({"ss", "-Hltn"}).out, ":8443 ");
          },
          std::chrono::seconds(15));
      std::string link = srvconf::ReadServerConfig(vps.Path("/etc/qv/server.yaml")).first.Link;
      std::string root = tmp + "/machine", home = tmp + "/home";
      fs::create_directories(root + "/C/ProgramData/qv");
      fs::create_directories(home + "/.ssh");
      fs::create_directories(tmp + "/bin");
      std::ofstream(home + "/.ssh/config")
          << "Host vps1\n  HostName " << kIP << "\n  User root\n  IdentityFile " << vps.ClientKey()
          << "\n  BatchMode yes\n";
      std::ofstream(tmp + "/bin/ssh")
          << "#!/bin/sh\necho \"$*\" >> " << tmp << "/ssh.calls\nexec /usr/bin/ssh \"$@\"\n";
      chmod((tmp + "/bin/ssh").c_str(), 0755);
      std::string cfg = root + "/C/ProgramData/qv/config.yaml";
      std::ofstream(cfg) << "servers:\n    - name: vps1\n      link: " << link << "\n";
      base::LogCaptureStart();  // the handler's lines would drown the figures
      NoController m;
      localapi::LocalAPIOptions o;
      o.OwnerUID = localapi::kOwnerUID;
      o.ConfigPath = cfg;
      o.Fleet = [&](localapi::Request& r) {
        fleetadmin::HandlerDeps d;
        d.OwnerUID = localapi::kOwnerUID;
        d.ConfigPath = cfg;
        d.Issue = [](const base::Context&) -> base::Result<std::vector<fleetadmin::PushOutcome>> {
          return fleetadmin::ErrNotProtected;
        };
        return fleetadmin::ServeFleet(r, d);
      };
      localapi::LocalAPI api(localapi::Controllers{&m}, o);
      localapi::ServerOptions so;
      so.Handler = [&](localapi::Request& r) { return api.Serve(r); };
      so.Identify = [](int) { return localapi::PeerCredentials{localapi::kOwnerUID, true, 0}; };
      localapi::Server server(so);
      (void)server.Start(Listen(root + "/C/ProgramData/qv/guardian.sock"));
      const std::string cover = qv::testing::CoverKeepingTrees("/root", "mount --bind \"$0\" /root");
      auto admin = [&](std::vector<std::string> args) {
        std::vector<std::string> full = {"/usr/sbin/ip",
                                         "netns",
                                         "exec",
                                         kU,
                                         "env",
                                         "QV_PLATFORM_ROOT=" + root,
                                         "PATH=" + tmp + "/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                         "sh",
                                         "-c",
                                         cover + " && exec \"$@\"",
                                         home,
                                         QV_EXE};
        full.insert(full.end(), args.begin(), args.end());
        qv::testing::ProgramOptions po;
        po.timeoutMs = 1800000;
        return RunProgram(full, po);
      };
      auto init = admin({"fleet", "init", "--admin", "Admin"});
      std::string path = fleetstate::AdminStatePath(cfg);
      auto loaded = fleetstate::LoadAdminState(path);
      if (init.status != 0 || !loaded.ok()) {
        std::printf("fleet init: %s%s\n", init.out.c_str(), init.err.c_str());
      } else {
        fleetstate::AdminState st;
        std::vector<fleet::Credential> all;
        auto restarts = [&] {
          size_t n = 0;
          for (const auto& l : base::Split(vps.Read("/var/lib/qv/systemctl.log"), "\n"))
            n += base::Contains(l, "restart qv-server.service");
          return n;
        };
        // A third of the fleet first, then the whole: the time per credential must not grow.
        for (int members : {167, 500}) {
          st = loaded->State;
          all.clear();
          // The server already known to the fleet, every member's shared credential recorded on
          // it: server add hands over all of them, 4,500 for the whole fleet (a repair does the same).
          const std::string sid = "00000000000000aa";
          st.Servers.push_back({sid, "vps1", "vps1", ""});
          for (int i = 0; i < members; ++i) {
            auto mem = fleetstate::NewAdminMember("member-" + std::to_string(i));
            mem->Ready = {sid};
            all.push_back(mem->Cred);
            for (int k = 0; k < 8; ++k) {
              fleetstate::AdminSlot s;
              char id[17];
              std::snprintf(id, sizeof id, "%08x%08x", i, k);
              s.ID = id;
              s.Cred = *fleetstate::NewMemberCredential();
              s.State = k < 3 ? "issued" : "spare";
              mem->Slots.push_back(s);
              all.push_back(s.Cred);
            }
            st.Members.push_back(*mem);
          }
          (void)fleetstate::SaveFleetSecret(path, fleetstate::ToJSON(st));
          std::filesystem::remove(tmp + "/ssh.calls");
          size_t r0 = restarts();
          auto t0 = Clock::now();
          auto add = admin({"fleet", "server", "add", "vps1", "--ssh", "vps1"});
          double took = Seconds(Clock::now() - t0);
          size_t calls = base::Split(qv::testing::Slurp(tmp + "/ssh.calls"), "\n").size() - 1;
          auto doc = nlohmann::json::parse(vps.Read("/var/lib/qv/sbserver.json"));
          size_t users = doc["inbounds"][0]["users"].size();
          std::printf(
              "server add over sshd: %zu credentials, status %d, %.2f s (%.2f ms each), %zu ssh runs, %zu "
              "restarts, %zu users on the server\n",
              all.size(), add.status, took, took * 1000 / static_cast<double>(all.size()), calls,
              restarts() - r0, users);
          if (add.status != 0) std::printf("%s%s\n", add.out.c_str(), add.err.c_str());
        }
        // The same batches on the VPS itself: off, then on again.
        auto lines = batches(all);
        for (const char* verb : {"rm", "add"}) {
          auto t1 = Clock::now();
          int bad = 0;
          for (const auto& l : lines) {
            qv::testing::ProgramOptions po;
            po.input = l;
            auto r = RunProgram({"/usr/bin/nsenter", "-t", std::to_string(vps.Holder()), "-n", "-m", "--",
                                 "env", "PATH=/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                 "QV_SYSTEMCTL_LOG=/var/lib/qv/systemctl.log", "/usr/local/bin/qv", "server",
                                 "fleet-member", verb, "--stdin"},
                                po);
            bad += r.status != 0;
          }
          std::printf("local fleet-member %s of them: %zu runs (one a batch), %d failed, %.2f s\n", verb,
                      lines.size(), bad, Seconds(Clock::now() - t1));
        }
        std::printf("restarts in all: %zu\n", restarts());
        std::printf("a code holds up to %zu servers and still fits a QR code\n", qrServers(st));
        rc = 0;
      }
    }
  }
  nstest::DeleteNamespaces({kU});
  fs::remove_all(tmp);
  return rc;
}
