// The Guardian's collection over a real config.yaml, with every outside observation scripted.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "guardian/doctorfacts/doctorfacts.h"
#include "guardian/fleetstate/fleet_state.h"
#include "support/this_case.h"

namespace qv::doctorfacts {
namespace {

class Collect : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-collect-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a string literal.
    dir_ = ::mkdtemp(tmpl);
    cfg_ = dir_ + "/config.yaml";
    // Nothing listens at this path, so the traffic fact ends in an error text instead of reaching
    // a running Core.
    deps_.Sock = dir_ + "/no-core.sock";
    deps_.Probe = [this](const base::Context&, const std::string& host,
                         int port) -> base::Result<ProbeOutcome> {
      // Recorded before the scripted error is looked at, so asked_ counts failed probes as well.
      asked_.push_back(host + " " + std::to_string(port));
      if (probeErr_) return probeErr_;
      return outcome_;
    };
    deps_.TunnelHealthy = [this](const base::Context&) { return base::Result<bool>(healthy_); };
    deps_.Service = [](const base::Context&) {
      return std::vector<doctor::Check>{doctor::Line("service_installed", "ok", doctor::Raw("yes"))};
    };
    deps_.Dial = [](const base::Context&, const std::string&) { return base::New("dial unix: refused"); };
    deps_.Platform = [](const base::Context&) {
      return std::vector<doctor::Check>{doctor::Line("terminal_proxy", "info", doctor::Raw("not set"))};
    };
    status_.Desired = "on";
    status_.DNSState = "not_needed";
    status_.Recovery.State = "failed";
    status_.Recovery.Attempt = 2;
  }
  // The mode is restored first because a test may have taken it away; where no config was written
  // the chmod just fails and its result is ignored.
  void TearDown() override {
    ::chmod(cfg_.c_str(), 0600);
    std::filesystem::remove_all(dir_);
  }
  // The temporary stream truncates the old file and closes at the end of the statement, so the new
  // config is complete on disk before the next Run.
  void Config(const std::string& server, const std::string& more = "") {
    std::ofstream(cfg_) << "server: " << server << "\n" << more;
  }
  doctor::Facts Run() { return CollectDoctorFactsWith(base::Context::Background(), cfg_, status_, deps_); }

  std::string dir_, cfg_;
  DoctorCollectorDeps deps_;
  guardianapi::Status status_;
  std::vector<std::string> asked_;
  // Reachable in 42 ms with no error, which the probe line prints as "42ms".
  ProbeOutcome outcome_{true, 42, "", ""};
  base::Error probeErr_;
  base::Result<bool> healthy_ = true;
};

// Runs the same config twice, with the tunnel healthy and then down, and expects one probe each
// time.
TEST_F(Collect, AHealthyServerIsProbedOnceForTheProbeLine) {
  Config("vless://u@h.example:443?security=reality&pbk=k&sid=01");
  doctor::Facts f = Run();
  ASSERT_TRUE(f.Probe);
  EXPECT_EQ(f.Probe->Status, "ok");
  EXPECT_EQ(f.Probe->Detail, "tcp h.example:443 42ms");
  ASSERT_TRUE(f.Tunnel);
  EXPECT_TRUE(f.Tunnel->Healthy);
  EXPECT_EQ(f.Tunnel->Answer, "");
  EXPECT_EQ(asked_.size(), 1u);
  EXPECT_EQ(f.StatusSocketErr, "dial unix: refused");
  ASSERT_TRUE(f.Guardian);
  EXPECT_EQ(f.Guardian->Desired, "on");
  EXPECT_EQ(f.Guardian->Recovery.Attempt, 2);
  EXPECT_EQ(f.Service.size(), 1u);
  EXPECT_EQ(f.Platform.size(), 1u);
  ASSERT_TRUE(f.Traffic);
  EXPECT_FALSE(f.Traffic->Err.empty());  // no Core
  EXPECT_FALSE(f.Fleet);                 // no fleet here

  // Unhealthy: the tunnel fact reuses the probe line's answer.
  healthy_ = false;
  // Without this the second run's call would be counted on top of the first one's and the size
  // would be 2.
  asked_.clear();
  outcome_ = {false, 0, "connection timed out", "timeout"};
  f = Run();
  EXPECT_EQ(asked_.size(), 1u);
  EXPECT_EQ(f.Probe->Status, "fail");
  EXPECT_EQ(f.Probe->Detail, "tcp h.example:443 connection timed out");
  // The probe line keeps the error text, while the tunnel fact folds the code "timeout" into
  // "no_answer".
  EXPECT_EQ(f.Tunnel->Answer, "no_answer");
}

TEST_F(Collect, ProbeLineAndTunnelAnswers) {
  struct Case {
    std::string server;
    ProbeOutcome outcome;
    const char* status;
    const char* detail;
    const char* answer;
    const char* tunnelServer;
  };
  // The first row shows the two address forms side by side: the probe line leaves an IPv6 host
  // bare, the tunnel fact brackets it. The second uses a code outside the known ones, which
  // becomes "unknown".
  for (const auto& c : std::vector<Case>{
           {"trojan://pw@[2001:db8::1]:8443",
            {false, 0, "unreachable", "network_unreachable"},
            "fail",
            "tcp 2001:db8::1:8443 unreachable",
            "local",
            "[2001:db8::1]:8443"},
           {"trojan://pw@h.example:443",
            {false, 0, "odd", "weird"},
            "fail",
            "tcp h.example:443 odd",
            "unknown",
            "h.example:443"},
           {"trojan://pw@h.example:443",
            {false, 0, "no such host", "dns"},
            "fail",
            "tcp h.example:443 no such host",
            "dns",
            "h.example:443"},
       }) {
    Config(c.server);
    outcome_ = c.outcome;
    healthy_ = false;
    doctor::Facts f = Run();
    ASSERT_TRUE(f.Probe) << c.server;
    EXPECT_EQ(f.Probe->Status, c.status);
    EXPECT_EQ(f.Probe->Detail, c.detail);
    EXPECT_EQ(f.Tunnel->Answer, c.answer);
    EXPECT_EQ(f.Tunnel->Server, c.tunnelServer);
  }
  Config("trojan://pw@h.example:443");
  // The scripted error wins over outcome_, which still holds the last row. With no probe result
  // the line is a "warn" and not a "fail", and the tunnel, still unhealthy from the loop, carries
  // the same error text.
  probeErr_ = base::New("core: no answer");
  doctor::Facts f = Run();
  EXPECT_EQ(f.Probe->Status, "warn");
  EXPECT_EQ(f.Probe->Detail, "tcp h.example:443 not probed: core: no answer");
  EXPECT_EQ(f.Tunnel->AnswerErr, "core: no answer");

  Config("hy2://pw@h.example:443");
  asked_.clear();
  // An empty error lets the fake answer with outcome_ again.
  probeErr_ = {};
  f = Run();
  EXPECT_TRUE(f.Tunnel->UDPOnly);
  EXPECT_EQ(asked_.size(), 1u);  // only the probe line's

  // With both sources empty their facts are absent, while the rule review still comes from the
  // parsed config.
  deps_.Probe = nullptr;
  deps_.TunnelHealthy = nullptr;
  Config("trojan://pw@h.example:443");
  f = Run();
  EXPECT_FALSE(f.Probe);
  EXPECT_FALSE(f.Tunnel);
  EXPECT_TRUE(f.RuleReview);
}

// These two variables carry the parent's directory and the number of the pipe's write end to the
// child.
constexpr const char* kReaderDirEnv = "QV_COLLECT_TEST_READER_DIR";
constexpr const char* kReaderAnswerEnv = "QV_COLLECT_TEST_READER_ANSWER_FD";

// Root reads every file whatever its mode: the collection runs in a child that, when this is
// root, first becomes nobody, and hands back what it found.
TEST_F(Collect, AnUnreadableConfigStillGathersTheRest) {
  // The variable is set only for the child, which runs this same test body and so has already been
  // through SetUp.
  if (const char* answer = std::getenv(kReaderAnswerEnv)) {
    // The child, on the test's directory rather than this run's own.
    std::filesystem::remove_all(dir_);
    // The child leaves through _exit, so its TearDown never runs and the parent's directory stays
    // for the parent to remove.
    dir_ = std::getenv(kReaderDirEnv);
    cfg_ = dir_ + "/config.yaml";
    deps_.Sock = dir_ + "/no-core.sock";
    const uid_t nobody = 65534;
    // Groups go first and the user last: once the uid is given up, the process may no longer
    // change its groups.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
                             ::setresuid(nobody, nobody, nobody) != 0))
      ::_exit(2);
    doctor::Facts f = Run();
    std::string seen;
    for (bool b : {!f.Config.ReadErr.empty(), f.Config.PermissionDenied, bool(f.Probe), bool(f.Tunnel),
                   bool(f.RuleReview), !f.Service.empty(), bool(f.Guardian), bool(f.Traffic)})
      seen += b ? '1' : '0';
    // The text has no fixed length, so it follows the eight digits and their positions stay fixed.
    seen += f.GuardianRules.Err;
    (void)!::write(std::atoi(answer), seen.data(), seen.size());
    ::_exit(0);
  }
  // Mode 0 shuts the config itself, while 0755 opens the directory, which mkdtemp made 0700, so
  // that the failure comes from the file.
  Config("trojan://pw@h.example:443");
  ::chmod(cfg_.c_str(), 0);
  ::chmod(dir_.c_str(), 0755);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t child = qv::testing::SpawnThisCase({std::string(kReaderDirEnv) + "=" + dir_,
                               std::string(kReaderAnswerEnv) + "=" + std::to_string(p[1])});
  ASSERT_GE(child, 0);
  ::close(p[1]);
  std::string seen;
  char buf[4096];
  // The read returns 0 only when no write end is left open, which is why the parent closes its own
  // copy first. Reading before waitpid also keeps the child from blocking on a full pipe.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) seen.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not become nobody";
  // Read error, permission denied, no probe, tunnel or rule review; service, Guardian, traffic.
  ASSERT_GE(seen.size(), 8u);
  EXPECT_EQ(seen.substr(0, 8), "11000111");
  // rfind with position 0 is a prefix test; the text after the prefix is left open.
  EXPECT_EQ(seen.substr(8).rfind("guardian cannot read this config either: ", 0), 0u) << seen.substr(8);
}

TEST_F(Collect, MissingAndBrokenConfigsAndFleetState) {
  doctor::Facts f = Run();  // no config.yaml
  // A missing file is a read error too, but not a permission one.
  EXPECT_FALSE(f.Config.ReadErr.empty());
  EXPECT_FALSE(f.Config.PermissionDenied);
  // The bracket opens a YAML list that is never closed, so the file reads well but does not parse.
  std::ofstream(cfg_) << "server: [broken\n";
  f = Run();
  EXPECT_FALSE(f.ParseErr.empty());
  EXPECT_FALSE(f.Probe);

  std::string admin = fleetstate::AdminStatePath(cfg_);
  std::filesystem::create_directories(std::filesystem::path(admin).parent_path());
  std::ofstream(admin) << "{not json";
  Config("trojan://pw@h.example:443");
  f = Run();
  // A damaged admin state gives a fleet fact holding the error, where a machine with no fleet
  // gives no fact.
  ASSERT_TRUE(f.Fleet);
  EXPECT_FALSE(f.Fleet->Err.empty());
  EXPECT_FALSE(f.Fleet->Admin);
}

}  // namespace
}  // namespace qv::doctorfacts
