#include "server/deploy/deploy.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "base/strings.h"

namespace qv::deploy {
namespace {

// Answers by what the command holds (also inside sudo's quoting) and records every call.
struct Recording : Session {
  std::string probe = "0\nx86_64\n", survey = "existing=\ntcp=\nudp=\n", firewall = "";
  std::string install = "✅ installed\n  qv setup --udp 'qv://B' 'qv://A'\n", link = "  qv setup 'qv://L'\n";
  bool probeFails = false;
  struct Call {
    std::string cmd;
    std::optional<std::string> input;
    bool tty;
  };
  std::vector<Call> calls;
  std::vector<std::string>* log = nullptr;
  std::string silentOn;  // a command holding this text goes quiet: the runner's time-out

  Output Run(const std::string& cmd, const std::optional<std::string>& input, bool tty) override {
    calls.push_back({cmd, input, tty});
    if (log) log->push_back(cmd);
    if (!silentOn.empty() && base::Contains(cmd, silentOn))
      return {"",
              base::WrapAs(ErrRemoteTimeout, "timed out after 2m0s: the server sent nothing for that long")};
    if (cmd == "id -u; uname -m")
      return probeFails ? Output{"", base::New("ssh: connect to host h port 22: Connection refused")}
                        : Output{probe, {}};
    if (base::Contains(cmd, "existing=")) return {survey, {}};
    if (base::Contains(cmd, "mktemp -d")) return {"/tmp/qv-deploy.Ab12\n", {}};
    if (base::Contains(cmd, "server install")) return {install, {}};
    if (base::Contains(cmd, "server link")) return {link, {}};
    if (base::Contains(cmd, "ufw status")) return {firewall, {}};
    return {"", {}};
  }
};

struct Rig {
  Recording s;
  std::vector<std::string> log;  // steps ("#name"), commands, hook calls
  std::ostringstream said;
  Hooks h;
  Options o{"root@203.0.113.5", "203.0.113.5", "", "", 0, false, ""};
  base::Error fetchErr;
  bool withFetch = true, withUpload = true;

  base::Result<Result> run() {
    s.log = &log;
    h.Step = [this](const std::string& st) { log.push_back("#" + st); };
    h.Say = &said;
    if (withFetch)
      h.FetchBinary = [this](const std::string& arch, const Runner&, const std::string& dir) {
        log.push_back("fetch " + arch + " " + dir);
        return fetchErr;
      };
    if (withUpload)
      h.LocalFallback = [this](const std::string& arch, const std::string& path) {
        log.push_back("upload " + arch + " " + path);
        return base::Error();
      };
    return Run(s, h, o);
  }
  bool logged(const std::string& part) const {
    for (const auto& l : log)
      if (base::Contains(l, part)) return true;
    return false;
  }
};

TEST(Steps, RootWithTheServersOwnDownload) {
  Rig r;
  auto res = r.run();
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->Main, "qv://A");
  EXPECT_EQ(res->UDP, "qv://B");
  EXPECT_FALSE(res->Reused);
  std::vector<std::string> want = {
      "#connect",
      "id -u; uname -m",
      SurveyCommand(443),
      "#download",
      "mktemp -d /tmp/qv-deploy.XXXXXXXXXX",
      "fetch amd64 /tmp/qv-deploy.Ab12",
      "#install",
      "install -m 0755 '/tmp/qv-deploy.Ab12/qv' '/usr/local/bin/qv' && rm -rf '/tmp/qv-deploy.Ab12'",
      "'/usr/local/bin/qv' server install",
      "#firewall",
      FirewallCommand(443),
      "#start",
      "'/usr/local/bin/qv' server start",
  };
  EXPECT_EQ(r.log, want);
  EXPECT_EQ(
      r.said.str(),
      "• The remote host fetched the binary itself and it checks out\n"
      "• ufw is not enabled on the remote host, so no firewall was changed (if there is a cloud security "
      "group, remember to open that port)\n");
}

// A step whose command went quiet ends the deployment with the step's name, whether its errors
// would otherwise stop it or only be warned of, and nothing more is sent to that server.
TEST(Steps, ATimedOutCommandNamesItsStepAndEndsTheRun) {
  struct Case {
    std::string silentOn, step, lastSent;
  } cases[] = {
      {"id -u", "connect", "id -u; uname -m"},
      {"existing=", "connect", SurveyCommand(443)},
      {"install -m", "install",
       "install -m 0755 '/tmp/qv-deploy.Ab12/qv' '/usr/local/bin/qv' && rm -rf '/tmp/qv-deploy.Ab12'"},
      {"ufw status", "firewall", FirewallCommand(443)},
      {"server start", "start", "'/usr/local/bin/qv' server start"},
  };
  for (const auto& c : cases) {
    Rig r;
    r.s.silentOn = c.silentOn;
    auto res = r.run();
    ASSERT_FALSE(res.ok()) << c.silentOn;
    EXPECT_TRUE(base::Is(res.error(), ErrRemoteTimeout)) << c.silentOn;
    EXPECT_TRUE(
        base::Contains(res.error().Message(), c.step + " timed out after 2m0s: the server sent nothing"))
        << c.silentOn << ": " << res.error().Message();
    EXPECT_EQ(r.s.calls.back().cmd, c.lastSent) << c.silentOn;
  }
}

TEST(Steps, SudoAsTheLoginNeedsIt) {
  struct Case {
    const char* what;
    bool tty, canFeed;
    std::string password;
    std::string prefix;
    std::optional<std::string> input;
    bool wantTTY, warned;
  } cases[] = {
      {"NOPASSWD from a terminal", true, true, "", "sudo sh -c '", std::nullopt, true, false},
      {"NOPASSWD without a terminal", false, true, "", "sudo sh -c '", std::nullopt, false, true},
      {"a password fed to sudo", false, true, "p'w", "sudo -S -p '' sh -c '", std::string("p'w\n"), false,
       false},
      {"a password, but no way to feed it", false, false, "pw", "sudo sh -c '", std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    Rig r;
    r.s.probe = "1000\naarch64\n";
    r.h.HasTTY = c.tty;
    r.h.CanFeedStdin = c.canFeed;
    r.o.Password = c.password;
    ASSERT_TRUE(r.run().ok()) << c.what;
    EXPECT_EQ(r.s.calls[0].cmd, "id -u; uname -m");
    EXPECT_FALSE(r.s.calls[0].tty);
    for (size_t i = 1; i < r.s.calls.size(); ++i) {
      EXPECT_EQ(r.s.calls[i].cmd.rfind(c.prefix, 0), 0u) << c.what << ": " << r.s.calls[i].cmd;
      EXPECT_EQ(r.s.calls[i].input, c.input) << c.what;
      EXPECT_EQ(r.s.calls[i].tty, c.wantTTY) << c.what;
    }
    EXPECT_TRUE(r.logged("fetch arm64 "));
    EXPECT_TRUE(
        base::Contains(r.said.str(), "• The remote login is not root, so the rest runs under sudo\n"));
    EXPECT_EQ(base::Contains(r.said.str(), "there is no terminal here, so sudo will fail"), c.warned)
        << c.what;
  }
}

TEST(Steps, SurveyReuseForceAndFetchOutcomes) {
  struct Case {
    const char* what;
    std::string survey, address, target;
    bool force;
    base::Error fetchErr;
    bool withUpload;
    std::string wantErr;           // "" for success
    std::vector<std::string> has;  // logged commands (parts)
    std::vector<std::string> hasNot;
  } cases[] = {
      {"a held port changes nothing",
       "existing=\ntcp=nginx,caddy\nudp=caddy\n",
       "203.0.113.5",
       "",
       false,
       {},
       true,
       "port 443 on the server is already used by nginx, caddy; nothing was changed",
       {},
       {"#download", "mktemp"}},
      {"a kept server through its address",
       "existing=reality\ntcp=sing-box\n",
       "203.0.113.5",
       "",
       false,
       {},
       true,
       "",
       {"server link --keep-domain --host '203.0.113.5'", "systemctl is-active --quiet qv-server || "},
       {"server install"}},
      {"a kept server through an alias keeps its hosts",
       "existing=reality\n",
       "myvps",
       "",
       false,
       {},
       true,
       "",
       {"server link --keep-domain"},
       {"--host"}},
      {"a kept brook server needs the host",
       "existing=brook\n",
       "myvps",
       "",
       false,
       {},
       true,
       "",
       {"server link --keep-domain --host 'myvps'"},
       {}},
      {"a record without a type is kept too",
       "existing=\"unknown\"\n",
       "myvps",
       "",
       false,
       {},
       true,
       "",
       {"--host 'myvps'"},
       {}},
      {"forced over a running server: restarted",
       "existing=reality\ntcp=sing-box\n",
       "203.0.113.5",
       "",
       true,
       {},
       true,
       "",
       {"server install --force", "then systemctl restart qv-server; else"},
       {"server link"}},
      {"a checksum mismatch is never uploaded",
       "",
       "203.0.113.5",
       "",
       false,
       base::New("exit status 1: qv: checksum mismatch"),
       true,
       "the remote verification failed: exit status 1: qv: checksum mismatch",
       {"rm -rf '/tmp/qv-deploy.Ab12'"},
       {"upload", "#install"}},
      {"a failed download is uploaded",
       "",
       "203.0.113.5",
       "",
       false,
       base::New("curl: (6) no host"),
       true,
       "",
       {"upload amd64 /tmp/qv-deploy.Ab12/qv", "install -m 0755 '/tmp/qv-deploy.Ab12/qv'"},
       {}},
      {"a failed download without an upload",
       "",
       "203.0.113.5",
       "",
       false,
       base::New("curl: (6) no host"),
       false,
       "the server could not download qv: curl: (6) no host",
       {},
       {"#install"}},
  };
  for (const auto& c : cases) {
    Rig r;
    r.s.survey = c.survey;
    r.o.Address = c.address;
    r.o.Force = c.force;
    r.fetchErr = c.fetchErr;
    r.withUpload = c.withUpload;
    auto res = r.run();
    EXPECT_EQ(res.ok() ? "" : res.error().Message(), c.wantErr) << c.what;
    for (const auto& h : c.has) EXPECT_TRUE(r.logged(h)) << c.what << ": " << h;
    for (const auto& h : c.hasNot) EXPECT_FALSE(r.logged(h)) << c.what << ": " << h;
    if (res.ok()) EXPECT_EQ(res->Reused, base::Contains(c.what, "kept")) << c.what;
  }
}

TEST(Steps, ProbeFailures) {
  struct Case {
    std::string probe;
    bool fails;
    std::string err;
  } cases[] = {
      {"", true, "could not connect to root@203.0.113.5: ssh: connect to host h port 22: Connection refused"},
      {"0", false, "the remote probe output could not be understood: \"0\""},
      {"0\narmv7l\n", false,
       "the remote architecture was not recognized (uname -m says \"armv7l\"); qv only ships linux/amd64 and "
       "linux/arm64"},
      {"root\nx86_64", false, "the remote id -u did not print something that looks like a uid: \"root\""},
      {"\n\nx86_64", false, "the remote probe output could not be understood: \"x86_64\""},
  };
  for (const auto& c : cases) {
    Rig r;
    r.s.probe = c.probe;
    r.s.probeFails = c.fails;
    auto res = r.run();
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().Message(), c.err);
    EXPECT_EQ(r.s.calls.size(), 1u);
  }
}

TEST(Steps, ValuesAreQuotedAndPortsPassedOn) {
  Rig r;
  r.o.SNI = "it's.example";
  r.o.Protocol = " hysteria2 ";
  r.o.Port = 8443;
  r.o.Address = "vps.example.com";
  ASSERT_TRUE(r.run().ok());
  EXPECT_TRUE(
      r.logged("'/usr/local/bin/qv' server install --protocol 'hysteria2' --sni 'it'\\''s.example' --port "
               "8443 --prefer-host 'vps.example.com'"));
  EXPECT_TRUE(r.logged("sport = :8443"));
  EXPECT_TRUE(r.logged("ufw allow 8443/tcp"));

  struct Case {
    std::string address;
    bool prefer;
  } hosts[] = {{"203.0.113.5", false}, {"[2001:db8::1]", false}, {"myvps", false}, {"vps.example.com", true}};
  for (const auto& h : hosts) {
    Options o;
    o.Address = h.address;
    EXPECT_EQ(base::Contains(InstallCommand(o), "--prefer-host"), h.prefer) << h.address;
  }
}

TEST(Helpers, SurveyLinksAndSudo) {
  auto s = ParseSurvey("junk\nexisting= 'reality' \ntcp=a, b,a\nudp=b,c\nexisting=brook\n");
  EXPECT_EQ(s.Existing, "brook");
  EXPECT_EQ(s.Holders, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ParseSurvey("").Existing, "");

  auto l = ClientLinksFromInstallOutput("ok\n  qv setup --udp 'qv://B' \"qv://A\" `qv://C`\n");
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->Main, "qv://A");
  EXPECT_EQ(l->UDP, "qv://B");
  EXPECT_EQ(ClientLinksFromInstallOutput("  nothing here \n").error().Message(),
            "the remote host did not produce a qv:// client link; what it said was:\nnothing here");

  EXPECT_EQ(*NeedsSudo(" 00 \n"), true);
  EXPECT_EQ(*NeedsSudo("0"), false);
  EXPECT_EQ(NeedsSudo("  ").error().Message(), "the remote host reported no uid (id -u printed nothing)");
  EXPECT_EQ(WrapSudo("echo 'x'", true), "sudo sh -c 'echo '\\''x'\\'''");
  EXPECT_EQ(WrapSudo("echo", false), "echo");
  EXPECT_TRUE(ShouldFallBackToLocalUpload(base::New("curl failed")));
  EXPECT_FALSE(ShouldFallBackToLocalUpload(base::New("x: QV: Checksum Mismatch")));
  EXPECT_FALSE(ShouldFallBackToLocalUpload(base::Error()));
  // The firewall line matches the word: an inactive ufw opens nothing.
  EXPECT_TRUE(base::Contains(FirewallCommand(443), "grep -qw active"));
}

TEST(Helpers, FetchCommandStagesInTheGivenDirectory) {
  releasemanifest::Asset a{"linux/amd64", "qv_linux_amd64.tar.gz", std::string(64, 'a'), 1};
  std::string cmd = FetchCommand("v1.2.3", a, "/tmp/qv-deploy.X");
  EXPECT_TRUE(
      base::Contains(cmd,
                     "curl -fSL --progress-bar --retry 2 --speed-limit 1024 --speed-time 60 --max-filesize 1 "
                     "-o '/tmp/qv-deploy.X/qv.tar.gz' '"));
  EXPECT_TRUE(base::Contains(cmd, "/v1.2.3/qv_linux_amd64.tar.gz'\n"));
  EXPECT_TRUE(
      base::Contains(cmd, "printf '%s  %s\\n' '" + std::string(64, 'a') + "' '/tmp/qv-deploy.X/qv.tar.gz'"));
  EXPECT_TRUE(base::Contains(cmd, "echo 'qv: checksum mismatch' >&2; exit 1; }\n"));
  EXPECT_TRUE(base::Contains(cmd, "tar -xzf '/tmp/qv-deploy.X/qv.tar.gz' -O qv > '/tmp/qv-deploy.X/qv'\n"));
  EXPECT_EQ(cmd.rfind("set -e\n", 0), 0u);
}

TEST(Helpers, ClassifyInOrder) {
  struct Case {
    const char *text, *code;
  } cases[] = {
      {"@@@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @@@", "host_key_changed"},
      {"Host key verification failed.", "host_key_changed"},
      {"WARNING: Your password has expired.", "password_change_required"},
      {"root@h: Permission denied (publickey). Connection closed by 1.2.3.4", "auth_failed"},
      {"ssh: connect to host h port 22: Connection timed out", "unreachable"},
      {"ssh: Could not resolve hostname nohost", "unreachable"},
      {"sudo: a password is required", "sudo_password"},
      {"the remote architecture was not recognized (uname -m says \"armv7l\")", "unsupported_system"},
      {"the remote verification failed: qv: checksum mismatch", "checksum"},
      {"port 443 on the server is already used by nginx; nothing was changed", "port_in_use"},
      {"this server already has qv, but its configuration could not be read", "already_installed"},
      {"", "install_failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(Classify(c.text), c.code) << c.text;
}

}  // namespace
}  // namespace qv::deploy
