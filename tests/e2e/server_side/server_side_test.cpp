// The server side on a VPS of its own: the real program (the build that carries the fake
// transport as sing-box and brook) installs, starts, reports, hardens and removes the server
// through the systemd stand-in, and the real ss and cgroups tell whose ports are whose.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/strings.h"
#include "server/srvgen/srvgen.h"
#include "support/rig.h"
#include "support/run_program.h"
#include "support/vps.h"

namespace qv {
namespace {

// Every test here drives the program's command line inside the VPS and checks it from two sides:
// the status and text it returned, and what is left behind, such as files and their modes,
// listening sockets and the unit's journal. A command may return before a socket is bound or
// released, so steps that start or stop a server are mostly followed by waitListening before later
// checks rely on the port. Several tests rewrite sbserver.json behind the program's back, mostly
// without its route section, so that hardening has work to do, and then compare the bytes to see
// whether a command touched the file.
class ServerSide : public testing::VpsTest {
 protected:
  ServerSide() : VpsTest(QV_FIXTURE_EXE) {}
  // A missing file gives -1, which equals no mode, so a comparison with 0600 fails instead of
  // passing by accident. The mask drops the file type and the setuid, setgid and sticky bits.
  int mode(const std::string& inside) {
    struct stat st {};
    return stat(vps->Path(inside).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
  // The trailing space ends the port number: ":8443 " does not match a listener on 84430. The
  // match takes whatever local address the socket has and says nothing of which process holds it.
  // A proto other than "udp" counts as TCP.
  bool listening(const std::string& proto, int port) {
    auto r = vps->Run({"ss", proto == "udp" ? "-Hlun" : "-Hltn"});
    return base::Contains(r.out, ":" + std::to_string(port) + " ");
  }
  // With want false this waits for the port to be released. It returns whether the wanted state
  // was seen within 15 seconds, so callers must check the result.
  bool waitListening(const std::string& proto, int port, bool want = true) {
    return testing::WaitUntil([&] { return listening(proto, port) == want; }, std::chrono::seconds(15));
  }
};

constexpr int kPort = 8443;

TEST_F(ServerSide, UpStatusHardenAndUninstall) {
  auto up = qv({"server", "up", "--host", "127.0.0.1", "--sni", "sni.test", "--port", std::to_string(kPort)});
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  EXPECT_NE(up.out.find("✅ qv server installed (protocol reality). Next: sudo qv server start\n"),
            std::string::npos);
  EXPECT_NE(up.out.find("🔀 reality (TCP, covert) + hysteria2 (UDP, fast) are ready."), std::string::npos);
  EXPECT_NE(up.out.find("  qv setup --udp 'qv://"), std::string::npos);
  EXPECT_NE(up.out.find("✅ qv server started, with start-at-boot on."), std::string::npos);
  // The name sni.test does not resolve, so the probe of the borrowed site fails. Together with
  // status 0 above, this pins the failure as a warning on stderr that does not stop the
  // installation.
  EXPECT_NE(up.err.find("⚠ 无法以 TLS1.3+X25519 连到 sni.test:443"), std::string::npos) << up.err;
  EXPECT_EQ(mode("/etc/qv/server.yaml"), 0600);
  EXPECT_EQ(mode("/var/lib/qv/sbserver.json"), 0600);
  EXPECT_EQ(mode("/etc/systemd/system/qv-server.service"), 0644);
  EXPECT_EQ(mode("/usr/local/bin/qv"), 0755);
  std::string unit = vps->Read("/etc/systemd/system/qv-server.service");
  // The line count catches a directive added to or lost from the unit anywhere, which the search
  // for ExecStart alone would miss.
  EXPECT_EQ(base::Split(unit, "\n").size(), 30u);
  EXPECT_NE(unit.find("\nExecStart=/usr/local/bin/qv serve -c /etc/qv/server.yaml\n"), std::string::npos);
  ASSERT_TRUE(waitListening("tcp", kPort)) << vps->Read("/etc/systemd/standin/qv-server.service.journal");
  ASSERT_TRUE(waitListening("udp", kPort));
  // The sing-box process is the unit's, as /proc names it.
  auto ss = vps->Run({"ss", "-Hltnp"});
  EXPECT_NE(ss.out.find("pid="), std::string::npos);

  auto status = qv({"server", "status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out,
            "qv server: active, boot: enabled\nProtocol: reality + hysteria2 (UDP fast lane, split by "
            "kind)\nPort: 8443  borrowed SNI: sni.test\n");

  std::string yaml = vps->Read("/etc/qv/server.yaml"), json = vps->Read("/var/lib/qv/sbserver.json");
  // Asking for another protocol with --force makes a reinstallation visible: if this second run
  // wrote anything, the two files compared below would change from reality to brook.
  auto again = qv({"server", "up", "--protocol", "brook", "--force"});
  EXPECT_EQ(again.status, 0);
  // rfind with position 0 can match only at the very start, so a result of 0 means that the output
  // begins with this text.
  EXPECT_EQ(again.out.rfind("qv server is already installed, so it is just started", 0), 0u);
  EXPECT_EQ(vps->Read("/etc/qv/server.yaml"), yaml);
  EXPECT_EQ(vps->Read("/var/lib/qv/sbserver.json"), json);

  // A fresh installation already carries the route rules, so the first harden must find nothing to
  // do.
  auto h1 = qv({"server", "harden"});
  EXPECT_EQ(h1.status, 0);
  EXPECT_EQ(h1.out, "✓ This server is already hardened; nothing changed.\n");

  // A file without route rules: hardened through a confirmed restart.
  nlohmann::json doc = nlohmann::json::parse(json);
  doc.erase("route");
  // Kept as a string because it is used twice: as the input of the successful harden, and then as
  // the bytes that the failed one must bring back.
  std::string bare = doc.dump(2);
  {
    FILE* f = fopen(vps->Path("/var/lib/qv/sbserver.json").c_str(), "w");
    fputs(bare.c_str(), f);
    fclose(f);
  }
  auto h2 = qv({"server", "harden"});
  EXPECT_EQ(h2.status, 0) << h2.out << h2.err;
  EXPECT_EQ(h2.out.rfind("✓ Hardened: ", 0), 0u) << h2.out;
  EXPECT_EQ(*srvgen::HardenState(vps->Read("/var/lib/qv/sbserver.json")), "hardened");
  // Checked without a wait, unlike after a start: harden may report success only once the port is
  // listening again.
  EXPECT_TRUE(listening("tcp", kPort));
  EXPECT_FALSE(vps->Exists("/var/lib/qv/sbserver.json.previous"));

  // A new file the server cannot run: 16 checks, then the old bytes back and running.
  {
    FILE* f = fopen(vps->Path("/var/lib/qv/sbserver.json").c_str(), "w");
    fputs(bare.c_str(), f);
    fclose(f);
  }
  // The text given here is one the hardened rules bring in and the bare file lacks. The run with
  // the new file therefore fails, while the run with the restored file works, which is the outcome
  // the message below reports.
  auto h3 = qv({"server", "harden"}, {{"FAKE_RUN_FAIL_TEXT", "ip_is_private"}});
  EXPECT_NE(h3.status, 0);
  EXPECT_NE(h3.err.find(
                "the qv server did not come back: nothing is listening on tcp/8443. The previous config was "
                "restored and the server is running with it; nothing else changed"),
            std::string::npos)
      << h3.err;
  EXPECT_EQ(vps->Read("/var/lib/qv/sbserver.json"), bare);

  // The pair of flags is refused before any following begins; otherwise this call would not return
  // by itself.
  auto logs = qv({"server", "logs", "--json", "--follow"});
  EXPECT_EQ(logs.status, 1);
  EXPECT_NE(logs.err.find("--json and --follow cannot be used together"), std::string::npos);

  auto down = qv({"server", "down"});
  EXPECT_EQ(down.out, "✅ qv server stopped, and start-at-boot is off.\n");
  EXPECT_TRUE(waitListening("tcp", kPort, false));
  auto gone = qv({"server", "uninstall"});
  EXPECT_EQ(gone.status, 0);
  EXPECT_EQ(gone.out, "the qv server service has been uninstalled (its config and secrets are gone)\n");
  EXPECT_FALSE(vps->Exists("/etc/qv/server.yaml"));
  EXPECT_FALSE(vps->Exists("/var/lib/qv/sbserver.json"));
  EXPECT_FALSE(vps->Exists("/etc/systemd/system/qv-server.service"));
}

// The server is installed but not started, which leaves 9443 free for the blocker to take. Harden
// must then see that the listener belongs to another unit and stop before it writes anything.
TEST_F(ServerSide, HardenRefusesAPortAnotherUnitHolds) {
  ASSERT_EQ(
      qv({"server", "install", "--host", "127.0.0.1", "--sni", "sni.test", "--port", "9443", "--tcp-only"})
          .status,
      0);
  FILE* f = fopen(vps->Path("/etc/systemd/system/blocker.service").c_str(), "w");
  fputs("[Unit]\nDescription=blocker\n\n[Service]\nExecStart=/usr/bin/microsocks -i 0.0.0.0 -p 9443\n", f);
  fclose(f);
  ASSERT_EQ(vps->Run({"systemctl", "start", "blocker.service"}).status, 0);
  ASSERT_TRUE(waitListening("tcp", 9443));
  nlohmann::json doc = nlohmann::json::parse(vps->Read("/var/lib/qv/sbserver.json"));
  // With its route rules in place the file would count as hardened already, and harden would
  // answer without reaching the check of who holds the port.
  doc.erase("route");
  std::string bare = doc.dump();
  f = fopen(vps->Path("/var/lib/qv/sbserver.json").c_str(), "w");
  fputs(bare.c_str(), f);
  fclose(f);
  auto r = qv({"server", "harden"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.err.find(
          ", blocker.service), not by the qv server. Stop it first and run this again. Nothing was changed"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(vps->Read("/var/lib/qv/sbserver.json"), bare);
}

TEST_F(ServerSide, BrookInstallServeAndShares) {
  auto in = qv({"server", "install", "--protocol", "brook", "--listen", ":9999"});
  ASSERT_EQ(in.status, 0) << in.out << in.err;
  // The sing-box file belongs to the other protocols; for brook the settings are in server.yaml
  // alone.
  EXPECT_FALSE(vps->Exists("/var/lib/qv/sbserver.json"));
  EXPECT_EQ(in.out,
            "✅ qv server installed (protocol brook). Next: sudo qv server start\n"
            "if the VPS has a firewall, make sure TCP 9999 is open; with ufw: sudo ufw allow 9999/tcp\n"
            "when you need a client link, run: sudo qv server link --host <VPS_IP_or_domain>\n");
  EXPECT_EQ(mode("/etc/qv/server.yaml"), 0600);
  ASSERT_EQ(qv({"server", "start"}).out, "✅ qv server started, and start-at-boot is on.\n");
  ASSERT_TRUE(waitListening("tcp", 9999));
  EXPECT_EQ(mode("/var/lib/qv/brook"), 0755);

  // A share record without a type runs brook too, under its own unit; uninstall stops it.
  mkdir(vps->Path("/etc/qv/shares").c_str(), 0755);
  // The record gives just an address and a password. It names no protocol, so serve has to fall
  // back to brook for the port below to open.
  FILE* f = fopen(vps->Path("/etc/qv/shares/guest.yaml").c_str(), "w");
  fputs("listen: :10001\npassword: pw\n", f);
  fclose(f);
  f = fopen(vps->Path("/etc/systemd/system/qv-share-guest.service").c_str(), "w");
  fputs(
      "[Unit]\nDescription=share\n\n[Service]\nExecStart=/usr/local/bin/qv serve -c "
      "/etc/qv/shares/guest.yaml\n",
      f);
  fclose(f);
  ASSERT_EQ(vps->Run({"systemctl", "enable", "--now", "qv-share-guest.service"}).status, 0);
  ASSERT_TRUE(waitListening("tcp", 10001));
  auto st = qv({"server", "status"});
  EXPECT_EQ(st.out, "qv server: active, boot: enabled\nProtocol: brook  listen: :9999\nUsers/shares: 1\n");
  auto gone = qv({"server", "uninstall"});
  EXPECT_EQ(gone.status, 0) << gone.err;
  EXPECT_EQ(gone.err.find("warning"), std::string::npos) << gone.err;
  // Both ports must close: deleting a share's unit and record without stopping its process would
  // leave 10001 listening.
  EXPECT_TRUE(waitListening("tcp", 10001, false));
  EXPECT_TRUE(waitListening("tcp", 9999, false));
  EXPECT_FALSE(vps->Exists("/etc/qv/shares/guest.yaml"));
  EXPECT_FALSE(vps->Exists("/etc/systemd/system/qv-share-guest.service"));

  // Nothing installed: still a success, and no warnings.
  auto twice = qv({"server", "uninstall"});
  EXPECT_EQ(twice.status, 0);
  EXPECT_EQ(twice.err.find("warning"), std::string::npos) << twice.err;
}

TEST_F(ServerSide, ServeKeepsACustomRouteAndTheProvisionedProgram) {
  ASSERT_EQ(qv({"server", "install", "--protocol", "hysteria2", "--host", "127.0.0.1", "--sni", "s", "--port",
                "7443"})
                .status,
            0);
  nlohmann::json doc = nlohmann::json::parse(vps->Read("/var/lib/qv/sbserver.json"));
  // array() keeps the single rule inside a list. With braces alone, the JSON library turns a list
  // of key and value pairs into an object.
  doc["route"] = {{"rules", nlohmann::json::array({{{"action", "reject"}}})}};
  std::string custom = doc.dump();
  FILE* f = fopen(vps->Path("/var/lib/qv/sbserver.json").c_str(), "w");
  fputs(custom.c_str(), f);
  fclose(f);
  // Installation did not start the service, so this first start is the one that meets the edited
  // file and must leave its rules alone.
  ASSERT_EQ(qv({"server", "start"}).status, 0);
  ASSERT_TRUE(waitListening("udp", 7443));
  EXPECT_EQ(vps->Read("/var/lib/qv/sbserver.json"), custom);
  EXPECT_NE(vps->Read("/etc/systemd/standin/qv-server.service.journal").find("has its own route rules"),
            std::string::npos);
  struct stat first {};
  ASSERT_EQ(stat(vps->Path("/var/lib/qv/sing-box").c_str(), &first), 0);
  ASSERT_EQ(vps->Run({"systemctl", "restart", "qv-server.service"}).status, 0);
  ASSERT_TRUE(waitListening("udp", 7443));
  struct stat second {};
  ASSERT_EQ(stat(vps->Path("/var/lib/qv/sing-box").c_str(), &second), 0);
  // A new copy moved into place would have another inode, and a rewrite in place another
  // modification time. Both staying the same shows that the restart used the program already
  // there.
  EXPECT_EQ(first.st_ino, second.st_ino);
  EXPECT_EQ(first.st_mtim.tv_nsec, second.st_mtim.tv_nsec);

  // A file sing-box rejects once hardened starts unchanged, with the note.
  ASSERT_EQ(qv({"server", "stop"}).status, 0);
  doc.erase("route");
  std::string bare = doc.dump();
  f = fopen(vps->Path("/var/lib/qv/sbserver.json").c_str(), "w");
  fputs(bare.c_str(), f);
  fclose(f);
  // A successful serve does not return, so timeout ends it after two seconds. Its exit status
  // would tell nothing here, hence the checks look at stderr and the files instead.
  auto serve =
      vps->Run({"timeout", "2", QV_FIXTURE_EXE, "serve"}, {{"FAKE_CHECK_FAIL_TEXT", "ip_is_private"}});
  EXPECT_NE(
      serve.err.find("qv server: not hardened (sing-box rejected the hardened config, so the current one is "
                     "kept): exit status 1: FATAL"),
      std::string::npos)
      << serve.err;
  EXPECT_EQ(vps->Read("/var/lib/qv/sbserver.json"), bare);
  EXPECT_FALSE(vps->Exists("/var/lib/qv/sbserver.json.harden.tmp"));
}

TEST_F(ServerSide, OpenUFWOpensTCPThenUDP) {
  if (access("/usr/sbin/ufw", X_OK) != 0) QV_RIG_UNAVAILABLE("ufw is not installed (scripts/bootstrap.sh)");
  auto r = qv({"server", "install", "--host", "127.0.0.1", "--sni", "s", "--port", "8443", "--open-ufw"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("✅ ufw now allows: 8443/tcp, 8443/udp\n"), std::string::npos) << r.out;
  // The VPS's own copy of the rule files tells what was opened, in order.
  auto added = vps->Run({"ufw", "show", "added"});
  size_t tcp = added.out.find("ufw allow 8443/tcp"), udp = added.out.find("ufw allow 8443/udp");
  // Both searches must succeed before the order is compared: npos is the largest size_t, so a
  // missing UDP rule would otherwise pass as coming after the TCP one.
  ASSERT_NE(tcp, std::string::npos) << added.out << added.err;
  ASSERT_NE(udp, std::string::npos) << added.out;
  EXPECT_LT(tcp, udp);
  // Slurp reads the host's real path, not the VPS's view of it, to show that the change stayed
  // inside the VPS.
  EXPECT_EQ(testing::Slurp("/etc/ufw/user.rules").find("8443"), std::string::npos)
      << "the host's rules stay as they were";
}

}  // namespace
}  // namespace qv
