#include "server/srvops/srvops.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "base/atomic_file.h"
#include "base/strings.h"
#include "support/run_program.h"

namespace qv::srvops {
namespace {

using srvgen::Listener;

TEST(Holders, SSOutputAndCgroups) {
  const std::string ss =
      "LISTEN 0 4096 *:443 *:* users:((\"sing-box\",pid=812,fd=7),(\"sing-box\",pid=813,fd=7))\n"
      "LISTEN 0 4096 0.0.0.0:4430 0.0.0.0:* users:((\"other\",pid=9,fd=3))\n"
      "LISTEN 0 4096 [::]:443 [::]:* users:((\"x\",pid=notanumber,fd=3))\n"
      "UNCONN 0 0 127.0.0.1:443 0.0.0.0:* users:((\"udp-one\",pid=77,fd=3))\n"
      "garbage line without address\n";
  auto h = ParseSSListeners(ss, 443);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].String(), "sing-box (pid 812)");
  EXPECT_EQ(h[1].PID, 813);
  EXPECT_EQ(h[2].Process, "udp-one");
  EXPECT_TRUE(ParseSSListeners(ss, 44).empty());
  PortHolder named{812, "sing-box", "qv-server.service"};
  EXPECT_EQ(named.String(), "sing-box (pid 812, qv-server.service)");

  struct {
    const char* cgroup;
    const char* unit;
  } cases[] = {{"0::/system.slice/qv-server.service\n", "qv-server.service"},
               {"0::/system.slice/a.service/sub\n", "a.service"},
               {"12:pids:/user.slice\n0::/system.slice/late.service\n", "late.service"},
               {"0::/user.slice/user-0.slice/session-1.scope\n", ""},
               {"", ""}};
  for (auto c : cases) EXPECT_EQ(UnitFromCgroup(c.cgroup), c.unit) << c.cgroup;
}

// A machine that answers from a script: holders per check, then the last answer forever.
struct ScriptedHost : ServerHost {
  std::deque<std::vector<PortHolder>> answers;  // one per Holders call
  std::vector<std::string> retrying;
  int restarts = 0, sleeps = 0, holderCalls = 0;
  base::Error restartErr;
  std::function<void()> onSleep;
  base::Result<std::vector<PortHolder>> Holders(const Listener&) override {
    holderCalls++;
    if (answers.empty()) return std::vector<PortHolder>{};
    auto a = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return a;
  }
  base::Error Restart() override {
    restarts++;
    return restartErr;
  }
  base::Result<std::vector<std::string>> RetryingSingboxUnits() override { return retrying; }
  void Sleep(std::chrono::milliseconds) override {
    sleeps++;
    if (onSleep) onSleep();
  }
};

const PortHolder kOwn{812, "sing-box", "qv-server.service"};
const PortHolder kOther{99, "nginx", "nginx.service"};

std::string fresh() {
  return *srvgen::ServerConfig(*srvgen::GenerateReality("h", "s", 443));
}
const std::string kBare = R"({"inbounds":[{"type":"vless","listen_port":443,"users":[]}]})";

struct Files : ::testing::Test {
  testing::TempRoot t;
  std::string file() { return t.path + "/sbserver.json"; }
  void put(const std::string& s) { ASSERT_FALSE(base::WriteFileAtomic(file(), s, 0600)); }
  std::string now() { return base::ReadFile(file()).value_or("<none>"); }
  bool left(const std::string& suffix) { return std::filesystem::exists(file() + suffix); }
};

TEST_F(Files, RewriteRefusesBeforeWriting) {
  put(kBare);
  ScriptedHost other;
  other.answers = {{kOwn, kOther}};
  auto e = RewriteServerConfigSafely(file(), kBare, "new", other);
  EXPECT_EQ(e.Message(),
            "tcp/443 is held by nginx (pid 99, nginx.service), not by the qv server. Stop it first and run "
            "this again. "
            "Nothing was changed");
  ScriptedHost unknown;
  unknown.answers = {{PortHolder{5, "x", ""}}};
  EXPECT_NE(RewriteServerConfigSafely(file(), kBare, "new", unknown).Message().find("held by x (pid 5)"),
            std::string::npos);
  ScriptedHost retrying;
  retrying.retrying = {"sb.service", "sb2.service"};
  EXPECT_EQ(RewriteServerConfigSafely(file(), kBare, "new", retrying).Message(),
            "another sing-box service on this machine is starting or retrying: sb.service, sb2.service. It "
            "can take "
            "qv's ports while the qv server restarts and leave it down. Stop it first (sudo systemctl "
            "disable --now "
            "sb.service sb2.service) and run this again. Nothing was changed");
  EXPECT_EQ(
      RewriteServerConfigSafely(file(), "{", "new", retrying).Message().rfind("reading " + file() + ": ", 0),
      0u);
  EXPECT_EQ(now(), kBare);
  EXPECT_EQ(other.restarts + unknown.restarts + retrying.restarts, 0);
  EXPECT_FALSE(left(".previous"));
}

TEST_F(Files, RewriteConfirmsThreeCleanChecksInARow) {
  put(kBare);
  ScriptedHost h;
  // Before: stopped (nobody). After the restart: nothing, own, nothing, then own for good.
  h.answers = {{}, {}, {kOwn}, {}, {kOwn}};
  ASSERT_FALSE(RewriteServerConfigSafely(file(), kBare, "{\"inbounds\":[]}", h));
  EXPECT_EQ(now(), "{\"inbounds\":[]}");
  EXPECT_EQ(h.restarts, 1);
  EXPECT_EQ(h.sleeps, 6);
  EXPECT_FALSE(left(".previous"));
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Files, RewriteRestoresAServerThatNeverComesBack) {
  put(kBare);
  ScriptedHost h;
  std::string during;
  h.onSleep = [&] {
    if (h.sleeps == 1) during = base::ReadFile(file() + ".previous").value_or("");
    // The old file back: the server listens again.
    if (now() == kBare) h.answers = {{kOwn}};
  };
  auto e = RewriteServerConfigSafely(file(), kBare, "broken", h);
  EXPECT_EQ(e.Message(),
            "the qv server did not come back: nothing is listening on tcp/443. The previous config was "
            "restored and "
            "the server is running with it; nothing else changed");
  EXPECT_EQ(h.sleeps, 16 + 3);
  EXPECT_EQ(h.restarts, 2);
  EXPECT_EQ(now(), kBare);
  EXPECT_EQ(during, kBare);
  EXPECT_FALSE(left(".previous"));

  ScriptedHost dead;
  dead.answers = {{}, {kOther}};
  EXPECT_EQ(
      RewriteServerConfigSafely(file(), kBare, "broken", dead).Message(),
      "the qv server did not come back: tcp/443 is held by nginx (pid 99, nginx.service). The previous "
      "config "
      "was restored, but the server is still not back (the qv server did not come back: tcp/443 is held by "
      "nginx (pid 99, nginx.service)); check sudo systemctl status qv-server.service");
  ScriptedHost noRestart;
  noRestart.restartErr = base::New("boom");
  EXPECT_NE(RewriteServerConfigSafely(file(), kBare, "x", noRestart)
                .Message()
                .find("restarting the qv server failed: boom"),
            std::string::npos);
  EXPECT_EQ(now(), kBare);
}

TEST_F(Files, KilledDuringConfirmationLeavesTheOldBytesBeside) {
  put(kBare);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // No case of this binary starts a thread, so the child may run the rewrite itself.
  pid_t child = fork();
  if (child == 0) {
    ScriptedHost h;
    h.onSleep = [&] {
      (void)!write(ready[1], "x", 1);
      pause();
    };
    (void)RewriteServerConfigSafely(file(), kBare, "new", h);
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(now(), "new");
  EXPECT_EQ(*base::ReadFile(file() + ".previous"), kBare);
  struct stat st {};
  ASSERT_EQ(stat((file() + ".previous").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Files, HardenOnRequest) {
  ScriptedHost h;
  auto [none, err] = HardenServerConfig(file(), h);
  EXPECT_EQ(err.Message(),
            "no sing-box server config at " + file() +
                ": this command is for reality / hysteria2 servers installed with qv server install (a "
                "brook server is not covered)");
  put(kBare);
  h.answers = {{kOwn}};
  auto [note, e] = HardenServerConfig(file(), h);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(note.rfind("✓ Hardened: ", 0), 0u);
  EXPECT_EQ(*srvgen::HardenState(now()), "hardened");
  std::string once = now();
  auto [again, e2] = HardenServerConfig(file(), h);
  EXPECT_EQ(again, "✓ This server is already hardened; nothing changed.");
  EXPECT_EQ(now(), once);
  EXPECT_EQ(h.restarts, 1);
  put("not json");
  EXPECT_EQ(HardenServerConfig(file(), h).second.Message().rfind("reading " + file() + ": ", 0), 0u);
}

TEST_F(Files, HardenAtStart) {
  int checks = 0;
  auto ok = [&](const std::string& p) {
    checks++;
    // The hardened text, beside the file and not yet in its place.
    EXPECT_EQ(std::filesystem::path(p).parent_path(), std::filesystem::path(file()).parent_path());
    EXPECT_NE(p, file());
    EXPECT_EQ(*srvgen::HardenState(*base::ReadFile(p)), "hardened");
    EXPECT_EQ(*srvgen::HardenState(now()), "no_rules");
    return base::Error();
  };
  put(kBare);
  EXPECT_EQ(HardenServerConfigAtStart(file(), ok).rfind("qv server: hardened this server", 0), 0u);
  EXPECT_EQ(*srvgen::HardenState(now()), "hardened");
  std::string hardened = now();
  EXPECT_EQ(HardenServerConfigAtStart(file(), ok), "");
  EXPECT_EQ(now(), hardened);
  EXPECT_EQ(checks, 1);

  std::string custom =
      R"({"inbounds":[{"type":"vless","listen_port":443}],"route":{"rules":[{"action":"reject"}]}})";
  put(custom);
  EXPECT_EQ(HardenServerConfigAtStart(file(), ok)
                .rfind("qv server: the sing-box config has its own route rules", 0),
            0u);
  EXPECT_EQ(now(), custom);

  put(kBare);
  auto rejected = [](const std::string&) { return base::New("exit status 1: bad"); };
  EXPECT_EQ(HardenServerConfigAtStart(file(), rejected),
            "qv server: not hardened (sing-box rejected the hardened config, so the current one is kept): "
            "exit status "
            "1: bad");
  EXPECT_EQ(now(), kBare);
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(file()).parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  // A rewrite under way holds the lock: the start leaves the file to it.
  {
    auto lock = ConfigLock::Acquire(file());
    ASSERT_TRUE(lock.ok() && lock->Held());
    auto second = ConfigLock::TryAcquire(file());
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second->Held()) << "two holders in one process exclude each other";
    EXPECT_EQ(HardenServerConfigAtStart(file(), ok), "");
    EXPECT_EQ(now(), kBare);
  }
  EXPECT_TRUE(ConfigLock::TryAcquire(file())->Held());
  EXPECT_EQ(HardenServerConfigAtStart(t.path + "/absent.json", ok), "");
}

TEST_F(Files, DoctorRow) {
  struct {
    std::string text, status, hint;
  } cases[] = {
      {fresh(), "ok", ""},
      {kBare, "warn", "sudo qv server harden"},
      {R"({"inbounds":[],"route":{"rules":[1]}})", "warn", "sudo qv server harden (replaces them with qv's)"},
      {"{}", "", ""}};
  for (const auto& c : cases) {
    put(c.text);
    auto row = ServerHardenCheck(file());
    EXPECT_EQ(row.Status, c.status) << c.text;
    EXPECT_EQ(row.Hint, c.hint);
    if (!c.status.empty()) EXPECT_EQ(row.Name, "hardened");
  }
  EXPECT_EQ(ServerHardenCheck(t.path + "/absent").Status, "");
}

TEST(Unit, TextAndQuoting) {
  std::string text = ServerUnitText("/usr/local/bin/qv", "/etc/qv/server.yaml");
  auto lines = base::Split(text, "\n");
  ASSERT_EQ(lines.size(), 30u);  // 29 lines and the final newline
  EXPECT_EQ(lines[7], "ExecStart=/usr/local/bin/qv serve -c /etc/qv/server.yaml");
  EXPECT_EQ(lines[0], "[Unit]");
  EXPECT_EQ(lines[28], "WantedBy=multi-user.target");
  EXPECT_EQ(lines[29], "");
  EXPECT_EQ(SystemdExecWord("/srv/my qv/s%d.yaml"), "\"/srv/my qv/s%%d.yaml\"");
  EXPECT_EQ(SystemdExecWord("/a\"b\\c"), "\"/a\\\"b\\\\c\"");
  EXPECT_EQ(SystemdExecWord("/x/$HOME"), "\"/x/$$HOME\"");
}

TEST(Status, Summary) {
  using srvconf::ServerConfig;
  EXPECT_EQ(
      ServerStatusSummary(0, ServerConfig{"reality", "", "", "s.example", 0, "l", "u"}),
      "Protocol: reality + hysteria2 (UDP fast lane, split by kind)\nPort: 443  borrowed SNI: s.example");
  EXPECT_EQ(ServerStatusSummary(2, ServerConfig{"hysteria2", "", "", "s", 8443, "l", ""}),
            "Protocol: hysteria2\nPort: 8443  borrowed SNI: s\nUsers/shares: 2");
  EXPECT_EQ(ServerStatusSummary(0, ServerConfig{"", ":9999", "p"}), "Protocol: brook  listen: :9999");
}

}  // namespace
}  // namespace qv::srvops
