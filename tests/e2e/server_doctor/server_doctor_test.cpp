// `qv server doctor` on a VPS as a case table: each case lays out the server's files, unit
// states, listeners and shares, then reads both outputs, the text as it is printed and the
// JSON report's checks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>

#include "base/json.h"
#include "base/strings.h"
#include "support/rig.h"
#include "support/run_program.h"
#include "support/vps.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::Vps;

// main fills this before the tests run. RealitySite reads the certificate pair from it, and Beside
// puts its logs there.
std::string g_tmp;  // the test CA's site certificate and key

// Writes files from outside into the VPS's tree. It holds a reference, so the Vps must outlive it.
struct Layout {
  Vps& vps;
  // Makes the missing parent directories and replaces the file's text. The mode is set by chmod
  // after the write, because the mode of a newly created file depends on the umask and the doctor
  // reports on exact modes such as 0600.
  void File(const std::string& inside, const std::string& text, mode_t mode = 0600) {
    std::string p = vps.Path(inside);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
  }
  // The stand-in's record of a unit: installed, its state, enabled or not.
  void Unit(const std::string& unit, const std::string& state, bool enabled) {
    // The unit file counts as installed, the .state file holds the word that is reported, and an
    // empty .enabled file marks the unit as enabled by merely existing.
    File("/etc/systemd/system/" + unit, "[Service]\nExecStart=/bin/true\n", 0644);
    File("/etc/systemd/standin/" + unit + ".state", state + "\n", 0644);
    if (enabled) File("/etc/systemd/standin/" + unit + ".enabled", "", 0644);
  }
};

// A program inside the VPS beside the test (a listener), killed with this.
struct Beside {
  testing::Program p;
  // Returns true once the port is listening, so a case does not run the doctor before its listener
  // is ready.
  bool Start(Vps& vps, std::vector<std::string> argv, int port) {
    std::vector<std::string> full = {
        "/usr/bin/nsenter", "-t", std::to_string(vps.Holder()), "-n", "-m", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    // The log stays on the test's side and carries the port in its name, so two listeners of one
    // case do not share a file.
    if (!p.Start(full, g_tmp + "/beside-" + std::to_string(port) + ".log")) return false;
    return testing::WaitUntil(
        [&] {
          // The space after the number ends the match: looking for ":999 " does not find a
          // listener on :9999.
          return base::Contains(vps.Run({"ss", "-Hltn"}).out, ":" + std::to_string(port) + " ");
        },
        10s, 50ms);
  }
};

// The Python program accepts no connection; an open listening socket is enough for the port check.
// Its sleep keeps the socket open well past the length of a case.
bool Listen(Vps& vps, Beside& b, int port) {
  return b.Start(
      vps,
      {"python3", "-c",
       "import socket,time\ns=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
       "s.bind(('127.0.0.1'," +
           std::to_string(port) + "));s.listen(8)\ntime.sleep(600)\n"},
      port);
}

// A TLS 1.3 site for sni.test on port 443, its certificate trusted inside the VPS.
bool RealitySite(Vps& vps, Layout& l, Beside& b) {
  // The name resolves to the loopback, so a check of the site reaches the openssl server below
  // without outside DNS.
  l.File("/etc/hosts", "127.0.0.1 localhost sni.test\n::1 localhost\n", 0644);
  // Opened for appending so that the certificates already in the bundle stay. The site's
  // certificate is self-signed, so it serves as its own CA.
  std::ofstream(vps.Path("/etc/ssl/certs/ca-certificates.crt"), std::ios::app)
      << testing::Slurp(g_tmp + "/cert.pem");
  // The VPS has a /tmp of its own: the site's files go where it can read them.
  l.File("/etc/ssl/sni.test.pem", testing::Slurp(g_tmp + "/cert.pem"), 0644);
  l.File("/etc/ssl/sni.test.key", testing::Slurp(g_tmp + "/key.pem"), 0600);
  // This one listener answers for two checks: it is the site for sni.test, and it is what listens
  // on tcp/443.
  return b.Start(vps,
                 {"openssl", "s_server", "-quiet", "-tls1_3", "-accept", "443", "-cert", "/etc/ssl/sni.test.pem",
                  "-key", "/etc/ssl/sni.test.key"},
                 443);
}

// Flattens the report so that a case can compare it as one string: first "ok" or "not ok", then a
// line name=status:detail for each check, with |hint added when there is one. A check
// service_active with status fail, detail inactive and a hint becomes
// service_active=fail:inactive|sudo qv server start.
std::string Checks(const std::string& json) {
  auto j = base::ParseJson(json);
  // Output that does not parse is returned as text, so the failed comparison shows what was
  // printed.
  if (!j.ok()) return "not JSON: " + json;
  std::string out = (*j)["ok"].get<bool>() ? "ok\n" : "not ok\n";
  for (const auto& c : (*j)["checks"]) {
    out += c["name"].get<std::string>() + "=" + c["status"].get<std::string>() + ":" + c.value("detail", "");
    if (c.contains("hint")) out += "|" + c["hint"].get<std::string>();
    out += "\n";
  }
  return out;
}

// The opening lines shared by the expected texts; the config path is printed whether or not the
// file exists.
const std::string kHead = "qv server doctor\n[OK] version: v0.5.22\n[INFO] config: /etc/qv/server.yaml\n";
// What the three service checks say when a case calls no Unit for qv-server.service: the first two
// fail, and enabled is just a warning.
const std::string kNoUnit =
    "[FAIL] service installed: qv-server.service\n[FAIL] service active: inactive\n[WARN] service enabled: "
    "unknown\n";
// The same three results as kNoUnit in the form Checks gives them, where the hints appear too; the
// text form has none for these lines.
const std::string kNoUnitJSON =
    "service_installed=fail:qv-server.service|sudo qv server install --host <host>\n"
    "service_active=fail:inactive|sudo qv server start\nservice_enabled=warn:unknown|sudo qv server start\n";
// The counterpart for Unit("qv-server.service", "active", true).
const std::string kUnitUp =
    "[OK] service installed: qv-server.service\n[OK] service active: active\n"
    "[OK] service enabled: enabled\n";
const std::string kUnitUpJSON =
    "service_installed=ok:qv-server.service\nservice_active=ok:active\nservice_enabled=ok:enabled\n";
const std::string kUnhardened =
    "anyone with a link can reach this server's local services, private network and cloud metadata address "
    "through the tunnel; qv adds the rules the next time the qv server starts";

// One row of the table. setup prepares the VPS and returns false when it could not. An empty text
// means that the exact outputs are not compared and the loop looks for chosen lines instead.
struct Case {
  const char* name;
  std::function<bool(Vps&, Layout&, std::vector<std::unique_ptr<Beside>>&)> setup;
  std::string text;
  std::string json;
};

TEST(ServerDoctor, Cases) {
  // Adds a listener to the case's list and returns it. The list holds pointers, so the reference
  // stays valid when the vector grows.
  auto beside = [](std::vector<std::unique_ptr<Beside>>& bs) -> Beside& {
    bs.push_back(std::make_unique<Beside>());
    return *bs.back();
  };
  const Case cases[] = {
      {"missing config, no unit, no shares", [](Vps&, Layout&, auto&) { return true; },
       kHead +
           "[FAIL] config parse: reading the server config /etc/qv/server.yaml: open /etc/qv/server.yaml: no "
           "such "
           "file or directory\n[HINT] install: sudo qv server install --host <VPS_IP_or_domain>\n" +
           kNoUnit + "[INFO] shares: none\n",
       "not ok\nconfig_parse=fail:reading the server config /etc/qv/server.yaml: open /etc/qv/server.yaml: "
       "no such "
       "file or directory|sudo qv server install --host <host>\n" +
           kNoUnitJSON + "shares=info:none\n"},
      {"reality 0644 on port 0, a working site, unhardened",
       [&](Vps& v, Layout& l, auto& bs) {
         // Port 0 is checked as 443, as the expected tcp/443 shows. The mode 0644 costs a warning,
         // and warnings leave the overall result at ok.
         l.File("/etc/qv/server.yaml", "type: reality\nsni: sni.test\nport: 0\nlink: vless://u@1.2.3.4:443\n",
                0644);
         // A sing-box file that exists but holds no rules gives the hardened warning rather than a
         // failure of singbox_config.
         l.File("/var/lib/qv/sbserver.json", "{\"inbounds\": []}");
         l.Unit("qv-server.service", "active", true);
         return RealitySite(v, l, beside(bs));
       },
       kHead +
           "[OK] config parse: yes\n[WARN] config permissions: 0644, want 0600\n[OK] protocol: reality\n"
           "[OK] singbox config: /var/lib/qv/sbserver.json\n[OK] config permissions: 0600\n[WARN] "
           "hardened: " +
           kUnhardened +
           "\n[HINT] harden: sudo qv server harden\n[OK] port listening: tcp/443\n[HINT] firewall: if the "
           "VPS has a "
           "firewall, open TCP 443 (both ufw and the cloud security group); ufw: sudo ufw allow 443/tcp\n" +
           kUnitUp + "[INFO] shares: none\n",
       "ok\nconfig_parse=ok:yes\nconfig_permissions=warn:not 0600|chmod 600 /etc/qv/server.yaml\n"
       "protocol=ok:reality\nsingbox_config=ok:/var/lib/qv/sbserver.json\nhardened=warn:" +
           kUnhardened + "|sudo qv server harden\n" + kUnitUpJSON + "shares=info:none\n"},
      {"reality whose port does not listen and whose site does not answer",
       [](Vps&, Layout& l, auto&) {
         // nowhere.test has no line in the VPS's hosts file, and the reason printed for it comes
         // from outside qv, so the expected strings stay empty.
         l.File("/etc/qv/server.yaml",
                "type: reality\nsni: nowhere.test\nport: 8443\nlink: vless://u@1.2.3.4:8443\n");
         return true;
       },
       "", ""},
      {"hysteria2 without its sing-box file",
       [](Vps&, Layout& l, auto&) {
         // No sbserver.json is written, which makes singbox_config fail. The port is UDP, so the
         // text has a firewall hint but no line about a listening port.
         l.File("/etc/qv/server.yaml", "type: hysteria2\nport: 8443\nlink: hysteria2://pw@1.2.3.4:8443\n");
         return true;
       },
       kHead +
           "[OK] config parse: yes\n[OK] config permissions: 0600\n[OK] protocol: hysteria2\n[FAIL] singbox "
           "config: "
           "stat /var/lib/qv/sbserver.json: no such file or directory\n[HINT] firewall: if the VPS has a "
           "firewall, "
           "open UDP 8443 (hysteria2 runs over QUIC/UDP; both ufw and the cloud security group); ufw: sudo "
           "ufw allow "
           "8443/udp\n" +
           kNoUnit + "[INFO] shares: none\n",
       "not "
       "ok\nconfig_parse=ok:yes\nconfig_permissions=ok:0600\nprotocol=ok:hysteria2\nsingbox_config=fail:stat "
       "/var/lib/qv/sbserver.json: no such file or directory|sudo qv server install --protocol hysteria2 "
       "--host "
       "<host>\n" +
           kNoUnitJSON + "shares=info:none\n"},
      {"an unknown type checked as brook, without a port",
       [](Vps&, Layout& l, auto&) {
         l.File("/etc/qv/server.yaml", "type: weird\nlisten: 0.0.0.0\npassword: pw\n");
         return true;
       },
       kHead +
           "[OK] config parse: yes\n[OK] config permissions: 0600\n[OK] protocol: \n[FAIL] listen: "
           "0.0.0.0\n" +
           kNoUnit + "[INFO] shares: none\n",
       "not ok\nconfig_parse=ok:yes\nconfig_permissions=ok:0600\nprotocol=ok:\nlisten=fail:0.0.0.0\n" +
           kNoUnitJSON + "shares=info:none\n"},
      {"brook listening, shares in name order",
       [&](Vps& v, Layout& l, auto& bs) {
         // There is no type here, and the report still says brook; listen and password are enough
         // for that.
         l.File("/etc/qv/server.yaml", "listen: :9999\npassword: pw\n");
         l.Unit("qv-server.service", "active", true);
         // The shares are written as c, a, b so that the order a, b, c in the output has to come
         // from sorting. notes.txt has no .yaml ending and must not show up as a share.
         l.File("/etc/qv/shares/c.yaml", "listen: nowhere\npassword: pw\n");
         l.File("/etc/qv/shares/a.yaml", "type: reality\nlink: vless://u@1.2.3.4:443\n");
         l.File("/etc/qv/shares/b.yaml", "listen: :10001\npassword: pw\n");
         l.File("/etc/qv/shares/notes.txt", "not a share\n");
         // Share b has an active unit but nothing listens on 10001, so it gets a warning; c has no
         // port in its listen value and fails, which turns the whole report to not ok.
         l.Unit("qv-share-b.service", "active", false);
         return Listen(v, beside(bs), 9999);
       },
       kHead +
           "[OK] config parse: yes\n[OK] config permissions: 0600\n[OK] protocol: brook\n[OK] listen: :9999\n"
           "[OK] port listening: tcp/9999\n[HINT] firewall: if the VPS has a firewall, make sure TCP 9999 is "
           "open; "
           "with ufw: sudo ufw allow 9999/tcp\n" +
           kUnitUp +
           "[OK] share a: reality (one user inside the main server)\n[WARN] share b: active, tcp/10001 "
           "not-listening\n[FAIL] share c: bad listen nowhere\n",
       "not ok\nconfig_parse=ok:yes\nconfig_permissions=ok:0600\nprotocol=ok:brook\nlisten=ok::9999\n"
       "port_listening=ok:tcp/9999\n" +
           kUnitUpJSON +
           "share.a=ok:reality user in main server\nshare.b=warn:active, tcp/10001 not-listening|if the VPS "
           "has a "
           "firewall, make sure TCP 10001 is open; with ufw: sudo ufw allow 10001/tcp\nshare.c=fail:bad "
           "listen "
           "nowhere\n"},
      {"brook not listening, a share that does not parse",
       [](Vps&, Layout& l, auto&) {
         // Nothing is started on 9998, which gives the port warning. The unclosed bracket in
         // bad.yaml is a YAML error, whose wording belongs to the parser.
         l.File("/etc/qv/server.yaml", "listen: :9998\npassword: pw\n");
         l.File("/etc/qv/shares/bad.yaml", "listen: [\n");
         return true;
       },
       "", ""},
  };
  // A fresh VPS for each case, so files and units of an earlier row cannot change a later one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Vps::Start();
    if (!v.ok()) QV_RIG_UNAVAILABLE(v.error().Message());
    Layout l{**v};
    // Declared after v, so it is destroyed first: the listeners are killed while the VPS they run
    // in still exists.
    std::vector<std::unique_ptr<Beside>> bs;
    ASSERT_TRUE(c.setup(**v, l, bs));
    auto text = (*v)->Run({QV_EXE, "server", "doctor"});
    auto json = (*v)->Run({QV_EXE, "server", "doctor", "--json", "--dir", "/etc/qv/shares"});
    // The status is 0 even for the rows whose report says not ok: findings are told in the output,
    // not by the exit status.
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.err, "");
    if (!c.text.empty()) {
      EXPECT_EQ(text.out, c.text);
      EXPECT_EQ(Checks(json.out), c.json);
      continue;
    }
    // The cases whose texts carry outside words: the lines that matter.
    if (std::string(c.name).starts_with("reality whose")) {
      // The two lines are matched as one string, so the sni warning must directly follow the port
      // warning; what comes after "reality sni: " is left open.
      EXPECT_NE(
          text.out.find("[WARN] port listening: tcp/8443 not listening (did the server not start? qv server "
                        "start)\n[WARN] reality sni: "),
          std::string::npos)
          << text.out;
      EXPECT_EQ(Checks(json.out).find("port"), std::string::npos)
          << json.out;  // the JSON mode checks no port
      EXPECT_EQ(Checks(json.out).find("sni"), std::string::npos) << json.out;
    } else {
      EXPECT_NE(text.out.find("[WARN] port listening: tcp/9998 not detected\n"), std::string::npos)
          << text.out;
      EXPECT_NE(text.out.find("\n[WARN] shares: "), std::string::npos) << text.out;
      // The JSON mode does check a brook port, unlike a reality one, and it carries the firewall
      // advice as the hint.
      EXPECT_NE(
          Checks(json.out).find("port_listening=warn:tcp/9998 not detected|if the VPS has a firewall, make "
                                "sure TCP 9998 is open; with ufw: sudo ufw allow 9998/tcp\n"),
          std::string::npos)
          << json.out;
      EXPECT_NE(Checks(json.out).find("\nshares=warn:"), std::string::npos) << json.out;
    }
  }
}

}  // namespace
}  // namespace qv

// A main of its own, because the certificate has to be made once before any case runs and removed
// after the last.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // mkdtemp writes the final name into this array, so it cannot be a string literal.
  char t[] = "/tmp/qv-srvdoctor-XXXXXX";
  // mkdtemp creates the directory with mode 0700; the chmod below opens it for reading by other
  // users.
  if (!mkdtemp(t)) return 1;
  qv::g_tmp = t;
  ::chmod(t, 0755);
  // A self-signed certificate valid for one day. The name is given as subjectAltName too, since
  // TLS clients commonly match the host against that and not the CN.
  if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "
                   "/CN=sni.test -addext subjectAltName=DNS:sni.test -keyout " +
                   qv::g_tmp + "/key.pem -out " + qv::g_tmp + "/cert.pem 2>/dev/null")
                      .c_str()) != 0) {
    // Without a certificate the site cannot be set up, so no case is run and the rig's own result
    // becomes the exit status.
    return qv::testing::RigUnavailable("openssl cannot make a test certificate");
  }
  // The result is kept so that the directory is removed before it is returned.
  int rc = RUN_ALL_TESTS();
  std::filesystem::remove_all(qv::g_tmp);
  return rc;
}
