// explain, observe, apps, the plan printers and the --json contract of the diagnostic
// commands, through the real executable. The platform's model names one physical NIC,
// "Ethernet", with the default route; the Core, when one runs, captures nothing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "guardian/doctorfacts/doctorfacts.h"
#include "guardian/guardianapi/client.h"
#include "guardian/localapi/diag_routes.h"
#include "guardian/localapi/fake_manager_test.h"
#include "guardian/localapi/localapi.h"
#include "install/autoupdate/autoupdate.h"
#include "platform/paths/paths.h"
#include "support/core.h"
#include "support/core_ready.h"
#include "support/guardian.h"
#include "support/run_program.h"
#include "support/testpeers.h"
#include "support/trees.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ProgramResult;

// Written to the config as owner_uid, and also the uid that Isolated takes on for a command run as
// the owner.
constexpr uid_t kOwner = 4242;
// The closing paragraph of explain's text form when the Core's socket cannot be reached. It starts
// with a line end, which leaves an empty line after the Route line before it.
const std::string kNotRunning =
    "\nqv is not running (its control socket is unreachable), so the above is what things look like without "
    "qv. To "
    "see qv's verdict, first qv up(\u8981\u5728\u7ba1\u7406\u5458 PowerShell \u91cc\u8dd1)\u3002\n";

// Commands run as child processes on a private platform root. The Core is a child process too,
// while the fixture's Guardian runs inside the test process over a fake manager, so both processes
// need the same QV_PLATFORM_ROOT: setenv covers this one and opts.env the children.
class Diag : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-diag-XXXXXX";
    // mkdtemp creates the directory with mode 0700. It is opened to 0755 next, since commands run
    // under the owner's uid have to pass through it to the config and the sockets.
    root = mkdtemp(tmpl);
    ::chmod(root.c_str(), 0755);
    // Has to come before the platform calls below, which derive their paths from this root.
    setenv("QV_PLATFORM_ROOT", root.c_str(), 1);
    platform::MakeDirs(platform::ProgramDataDir(), 0755);
    ::chmod(platform::ProgramDataDir().c_str(), 0755);
    fs::create_directories(root + "/.platform/iphlp");
    std::ofstream(root + "/.platform/iphlp/machine.json")
        << R"({"interfaces":[{"alias":"Ethernet","index":3,"type":6,"metric_v4":25,"addresses":["192.168.7.2/24"]}],)"
        << R"("routes":[{"prefix":"0.0.0.0/0","next_hop":"192.168.7.1","interface":"Ethernet","metric":0}]})";
    config = platform::ProgramDataDir() + "/config.yaml";
    opts.env["QV_PLATFORM_ROOT"] = root;
    // Archives go to a directory apart from the usual one. The tests that check where the doctor
    // puts its archive erase this entry first.
    opts.env["QV_LOG_ARCHIVE_DIR"] = root + "/archives";
    // A value inherited from the environment of whoever runs the tests must not point the commands
    // at another socket.
    opts.unset = {"QV_STATUS_SOCKET"};
    // Name lookups stay inside a namespace of their own, whose resolver nobody answers.
    std::ofstream(root + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  }
  // The Guardian and the Core stop before the tree is removed, because their sockets, logs and
  // data lie in it.
  void TearDown() override {
    StopGuardian();
    core.reset();
    unsetenv("QV_PLATFORM_ROOT");
    fs::remove_all(root);
  }

  void StartCore() {
    ASSERT_FALSE(base::WriteFileAtomic(
        config,
        "server: \"ss://aes-128-gcm:pw@127.0.0.1:8388\"\nowner_uid: " + std::to_string(kOwner) +
            "\ndata_dir: " + root + "/data\nsingbox_bin: " + std::string(std::getenv("QV_BINARY_DIR")) +
            "/tests/fixtures/fake_transport/fake_transport\nrules:\n    - direct:\n          - a.example\n"
            "          - www.a.example\n      proxy:\n          - p.example\n",
        0644));
    core = std::make_unique<testing::Core>();
    ASSERT_TRUE(testing::StartHealthyCore(*core, QV_EXE, root, config, echo.tcp_port(), root + "/core.log",
                                          platform::ProgramDataDir() + "/qv.sock"));
  }

  // The path decides which config this Guardian reads, and it may differ from the Core's. Every
  // caller is taken for the owner, whatever uid it really has.
  void StartGuardian(const std::string& configPath) {
    ASSERT_FALSE(localGuardian.Start(localapi::ControllersOf(manager), testing::GuardianOptions(configPath),
                                     testing::EveryPeerAs(localapi::kOwnerUID), 8));
  }
  // TearDown calls this also for tests that started no Guardian, and one test calls it between two
  // starts.
  void StopGuardian() { localGuardian.Stop(); }

  ProgramResult Qv(std::vector<std::string> args) {
    args.insert(args.begin(), QV_EXE);
    return testing::RunProgram(args, opts);
  }
  // The command in a network and mount namespace of its own, its resolver pointed at nobody.
  // As the owner, it drops root once inside.
  ProgramResult Isolated(const std::vector<std::string>& args, bool asOwner = false) {
    // The shell gets the executable as $0 and the arguments as $@, so they need no quoting of
    // their own. A new network namespace starts with its loopback down, and the bind mount stays
    // inside the mount namespace, leaving the host's resolv.conf alone. setpriv comes last because
    // the mount needs root. The Core stays reachable, since a Unix socket with a path is found
    // through the file system and not through the network namespace.
    std::string cmd =
        "ip link set lo up && mount --bind " + root + "/resolv.conf /etc/resolv.conf && " +
        (asOwner ? testing::OpenTheWayCommand() + " && exec setpriv --reuid=" + std::to_string(kOwner) +
                       " --regid=" + std::to_string(kOwner) + " --clear-groups "
                 : std::string("exec ")) +
        "\"$0\" \"$@\"";
    std::vector<std::string> argv = {"/usr/bin/unshare", "-n", "-m", "/bin/sh", "-c", cmd, QV_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunProgram(argv, opts);
  }
  // For commands that must succeed silently. The checks here do not stop the test, so output that
  // cannot be parsed becomes an empty object rather than a read of a failed result.
  static base::Json JSON(const ProgramResult& r) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto j = base::ParseJson(r.out);
    EXPECT_TRUE(j.ok() && j->is_object()) << r.out;
    return j.ok() ? *j : base::Json::object();
  }
  // The text of the first line with this label, or an empty string when there is none, which then
  // fails the caller's comparison.
  static std::string Line(const base::Json& machine, const std::string& label) {
    for (const auto& l : machine["lines"])
      if (l["label"] == label) return l["text"];
    return "";
  }

  std::string root, config;
  testing::ProgramOptions opts;
  testpeers::EchoServer echo;
  std::unique_ptr<testing::Core> core;
  // Declared before the Guardian that is given controllers made from it, so it is destroyed after
  // that Guardian.
  localapi::testing::FakeManager manager;
  testing::Guardian localGuardian;
};

TEST_F(Diag, ExplainWithoutATargetAsksNothing) {
  // A target of spaces counts as no target. With --json the refusal still goes to standard error
  // and standard output stays empty.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"explain"}, {"explain", "  "}, {"explain", "--json"}}) {
    auto r = Qv(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Which target? For example: qv explain www.example.com"), std::string::npos)
        << r.err;
  }
}

TEST_F(Diag, ExplainWithTheCoreStoppedGivesTheMachineHalf) {
  auto text = Qv({"explain", "10.0.0.1"});
  EXPECT_EQ(text.status, 0) << text.err;
  // The whole text is compared, so a changed, added or missing line fails. The private address is
  // reported as direct in every mode, while the public one below is direct only because qv is not
  // running.
  EXPECT_EQ(text.out,
            "Verdict   An ordinary program reaching it leaves straight from Ethernet, not through qv, with "
            "your real IP "
            "as the source \u2014 a private network, which is how it should be.\n"
            "Resolves  it is an IP, no resolution needed\n"
            "Kind      private network (qv goes direct in every mode)\n"
            "Route     Ethernet (physical NIC)\n" +
                kNotRunning);
  auto j = JSON(Qv({"explain", "--json", "8.8.8.8:53"}));
  // With no Core to ask, the object holds just the reason and the machine's half; there are no
  // verdict keys.
  EXPECT_EQ(j.size(), 2u) << j.dump(2);
  EXPECT_NE(j["core_unavailable"].get<std::string>().find("qv.sock"), std::string::npos);
  // A string and not a boolean.
  EXPECT_EQ(j["machine"]["enters_qv"], "false");
  EXPECT_EQ(j["machine"]["conclusion"],
            "An ordinary program reaching it leaves straight from Ethernet, not through qv, with your real "
            "IP as the "
            "source (qv is not running).");
}

TEST_F(Diag, TheSystemResolverWithinItsDeadline) {
  // Resolves although the namespace's nameserver does not answer.
  auto local = JSON(Isolated({"explain", "--json", "localhost"}));
  EXPECT_EQ(local["machine"]["kind"], "loopback") << local.dump(2);
  EXPECT_EQ(Line(local["machine"], "Resolves").rfind("resolved locally to ", 0), 0u);

  // Nothing listens on port 53 in the namespace, so this lookup fails by itself, well before the
  // command's deadline. The name is given with a final dot, and the error shows it without one.
  auto none = JSON(Isolated({"explain", "--json", "nowhere.invalid."}));
  EXPECT_EQ(none["machine"]["kind"], "unresolved");
  EXPECT_EQ(Line(none["machine"], "Resolves").rfind("failed: lookup nowhere.invalid: ", 0), 0u)
      << none.dump(2);
  // The lookup gave no address, so there is nothing to ask a route for.
  EXPECT_EQ(Line(none["machine"], "Route"), "not asked on this platform");

  // A resolver that takes the query and never answers: the lookup ends with the deadline.
  std::ofstream(root + "/slow.conf") << "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
  auto started = std::chrono::steady_clock::now();
  // The Python process binds UDP port 53 and reads nothing. With the port bound, the query is not
  // refused at once and the resolver really waits. The short sleep gives it time to bind before
  // the lookup starts, and its output goes to /dev/null so that it does not hold the command's
  // captured output open for its 30 s.
  std::string cmd =
      "ip link set lo up && mount --bind " + root +
      "/slow.conf /etc/resolv.conf && (python3 -c 'import socket,time; s=socket.socket(socket.AF_INET,"
      "socket.SOCK_DGRAM); s.bind((\"127.0.0.1\",53)); time.sleep(30)' >/dev/null 2>&1 &) && sleep 0.3 && "
      "exec \"$0\" "
      "explain --json hang.test";
  auto r = testing::RunProgram({"/usr/bin/unshare", "-n", "-m", "/bin/sh", "-c", cmd, QV_EXE}, opts);
  // Unused where the address sanitizer compiles out the time check below.
  [[maybe_unused]] auto took = std::chrono::steady_clock::now() - started;
  // Its 6 s, not the resolver's 150: under the sanitizers on a loaded machine the programs'
  // start can take more than the rest of the 12 s, and there the answer names the deadline.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(took, 12s);
#endif
  auto hang = JSON(r);
  // The wording tells the command's own deadline from a failure reported by the resolver, and it
  // is checked in sanitizer builds as well.
  EXPECT_EQ(Line(hang["machine"], "Resolves"), "failed: lookup hang.test: context deadline exceeded")
      << hang.dump(2);
}

TEST_F(Diag, ExplainWithTheCoreRunning) {
  StartCore();
  auto j = JSON(Qv({"explain", "--json", "10.0.0.1"}));
  // Collected in the order they were written. All but the last must be sorted, and "machine" must
  // be that last one, although it would sort before "tcp". The size check comes first because
  // end() - 1 needs a key to step back over.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  ASSERT_GE(keys.size(), 3u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end() - 1)) << j.dump(2);
  EXPECT_EQ(keys.back(), "machine");
  EXPECT_EQ(j["tcp"]["source"], "private");
  EXPECT_EQ(j["machine"]["conclusion"],
            "An ordinary program reaching it leaves straight from Ethernet, not through qv, with your real "
            "IP as the "
            "source \u2014 a private network, which is how it should be.");

  auto text = Qv({"explain", "10.0.0.1"});
  // The target bypasses qv by its route, yet the Core still gives its verdict. The note has to
  // stand between the two, or the lines after it would read as what happens to the packets.
  EXPECT_NE(text.out.find(
                "Route     Ethernet (physical NIC)\n\nNote      packets to this target never enter qv (see "
                "\"Route\" above), so the two lines below say\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(
      text.out.find("\nTCP       DIRECT\n  Because  private network, always direct (global does not affect "
                    "it)\n"),
      std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("\nTunnel    healthy"), std::string::npos);

  // A user rule the Core has never seen taken, and the review's finding about it.
  auto www = Isolated({"explain", "www.a.example"});
  // These lookups run isolated because the target is a name: the verdict comes from the rule, and
  // no query leaves the machine.
  EXPECT_EQ(www.status, 0) << www.err;
  EXPECT_NE(
      www.out.find(
          "Target    www.a.example\n\nTCP       DIRECT\n  Because  your direct rule: www.a.example\n"
          "  This run 0 decisions \u2014 qv has not seen a connection take this rule since it started."),
      std::string::npos)
      << www.out;
  EXPECT_NE(www.out.find("\n  Review   "), std::string::npos) << www.out;
  EXPECT_NE(www.out.find(" \u2190 a.example\n"), std::string::npos) << www.out;
  EXPECT_EQ(www.out.find("  Note     "), std::string::npos) << www.out;
  auto wj = JSON(Isolated({"explain", "--json", "www.a.example"}));
  EXPECT_EQ(wj["tcp_rule_findings"][0]["rule"], "www.a.example") << wj.dump(2);
  EXPECT_EQ(wj["tcp_rule_findings"][0]["covered_by"], "a.example");

  // The owner who cannot read the file gets the Guardian's reading, when it read the same file.
  ASSERT_EQ(::chmod(config.c_str(), 0600), 0);
  // With mode 0600 the command running as uid 4242 can no longer open the config, but the Guardian
  // in this process can, and its config path is the one the Core runs on.
  StartGuardian(config);
  auto owner = Isolated({"explain", "www.a.example"}, true);
  EXPECT_EQ(owner.status, 0) << owner.err;
  EXPECT_NE(owner.out.find("  Review   "), std::string::npos) << owner.out;
  StopGuardian();
  // This Guardian is set to a different path from the Core's, so its reading must not be used for
  // the Core's rules.
  StartGuardian(root + "/other.yaml");
  auto other = Isolated({"explain", "www.a.example"}, true);
  // The verdict itself comes from the Core and must still be there. This shows that the missing
  // review below is not just a command that failed.
  EXPECT_NE(other.out.find("Because  your direct rule: www.a.example"), std::string::npos) << other.out;
  EXPECT_EQ(other.out.find("  Review   "), std::string::npos) << other.out;
}

TEST_F(Diag, ObserveAndApps) {
  // No Core: the error report at once, whatever the window.
  auto down = JSON(Qv({"observe", "--json", "--duration", "0"}));
  EXPECT_EQ(down["risk"], "high");
  EXPECT_EQ(down["duration_ms"], 30000);
  EXPECT_EQ(down["checks"][0]["name"], "status_socket");
  EXPECT_EQ(down["test_steps"].size(), 3u);
  // Where observe turns an absent Core into a report with status 0, apps fails and prints nothing
  // on standard output.
  auto apps = Qv({"apps", "--json", "--for", "1s"});
  EXPECT_EQ(apps.status, 1);
  EXPECT_EQ(apps.out, "");

  StartCore();
  auto idle = JSON(Qv({"observe", "--json", "--duration", "1s", "--interval", "200ms"}));
  // Names and statuses are joined into one string, so a single comparison covers their values,
  // their order and any extra check.
  std::string checks;
  for (const auto& c : idle["checks"])
    checks += c["name"].get<std::string>() + "=" + c["status"].get<std::string>() + " ";
  EXPECT_EQ(checks, "tunnel=ok activity=warn udp_blocks=ok blocked=ok split_shape=info ") << idle.dump(2);
  EXPECT_EQ(idle["risk"], "medium");
  EXPECT_EQ(idle["ok"], false);
  // A window of 1 s with a sample every 200 ms gives at least 1000 / 200 = 5 samples.
  EXPECT_GE(idle["samples"].get<int>(), 5);
  // The interval is longer than the window, and the report must still come with a measured state
  // of the tunnel.
  auto text = Qv({"observe", "--duration", "300ms", "--interval", "10s"});
  EXPECT_EQ(text.out.rfind("qv observe\n  Risk    medium\n[OK] tunnel: healthy latency ", 0), 0u) << text.out;
  EXPECT_NE(text.out.find("\n  Advice  Start the video/app action first"), std::string::npos);

  auto aj = JSON(Qv({"apps", "--json", "--for", "1s"}));
  EXPECT_TRUE(aj["groups"].is_null()) << aj.dump();
  EXPECT_EQ(aj["bytes_caveat"],
            "Byte counts are approximate: ports get reused, and an app listed in two sections may show all "
            "its bytes "
            "on one side.");
}

TEST_F(Diag, AppsSocketsIsNotAvailableHereWhetherOrNotTheGuardianRuns) {
  // The second round starts a Guardian, and the answer must be the same to the letter.
  for (bool guardian : {false, true}) {
    if (guardian) StartGuardian(config);
    auto r = Qv({"apps", "--sockets"});
    EXPECT_EQ(r.status, 1) << guardian;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "could not look at the socket table: looking at the socket table is only available on macOS "
              "for now\n");
  }
}

// Every --json command: one JSON object on standard output and nothing on standard error when
// it succeeds, a status other than 0 when it fails.
// What the routes and commands say about files and sockets names their Windows paths; the
// platform root is this build's own business and shows nowhere.
TEST_F(Diag, PathsAreShownByTheirWindowsNames) {
  // Everything shown is gathered here under the name of its source, and the same two checks then
  // run over all of it at the end.
  std::map<std::string, std::string> said;
  // Neither a Guardian nor a config yet: the server list says which file it could not read.
  auto list = Qv({"server", "list"});
  said["server list"] = list.out + list.err;
  // A config with no Core behind it: the doctor names the file and the Core's unreachable socket.
  std::ofstream(config) << "server: \"ss://aes-128-gcm:pw@127.0.0.1:8388\"\n";
  // Gives the log views a Core log to show.
  std::ofstream(platform::ProgramDataDir() + "/qv.log") << "core line\n";
  // A record of an abandoned update written before the copy was named by its Windows path.
  autoupdate::State st;
  st.LastVersion = "v0.5.23";
  st.LastResult = "failed";
  st.LastAt = std::chrono::system_clock::now();
  // Stored with the path as this build really uses it. The status command has to translate it when
  // it prints, as the last of the expected texts below shows.
  st.LastDetail = "the previous qv is kept at " + platform::ProgramFilesExe() + ".rollback-v0.5.22";
  ASSERT_FALSE(autoupdate::Save(autoupdate::StatePath(), st));
  auto opt = testing::GuardianOptions(config);
  // The real log sources and the real doctor facts replace the helper's options, since the paths
  // they report are what this test is about.
  opt.LogSources = localapi::GuardianLogSources();
  opt.DoctorFacts = doctorfacts::CollectDoctorFacts;
  ASSERT_FALSE(localGuardian.Start(localapi::ControllersOf(manager), opt,
                                   testing::EveryPeerAs(localapi::kOwnerUID), 8));

  // The Guardian runs in this process, so its log can be captured here. Capture starts before the
  // first request and is taken after the last, so it holds what the routes logged.
  base::LogCaptureStart();
  guardianapi::Client client(localGuardian.socketPath());
  for (const char* route : {"/v1/logs?lines=5", "/v1/doctor", "/v1/rules", "/v1/servers"}) {
    // Each route gets its own 60 s limit, and the context is cancelled as soon as the answer is
    // in.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto r = client.Raw(ctx, "GET", route, "");
    cancel({});
    ASSERT_TRUE(r.ok()) << route << ": " << r.error().Message();
    said[route] = *r;
  }
  said["the Guardian's log"] = base::LogCaptureTake();
  // The diagnostics archive in its usual place, which the doctor names.
  opts.env.erase("QV_LOG_ARCHIVE_DIR");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"doctor"}, {"doctor", "--json"}, {"logs"}, {"update", "--auto", "status"}}) {
    auto r = Isolated(args);
    said[base::Join(args, " ")] = r.out + r.err;
  }
  for (const auto& [what, text] : said) {
    EXPECT_EQ(text.find(root + "/"), std::string::npos) << what << ":\n" << text;
    EXPECT_NE(text.find("C:\\"), std::string::npos) << what << ":\n" << text;
  }
  // Texts from JSON answers carry doubled backslashes, the plain ones single backslashes.
  struct Named {
    const char* where;
    const char* what;
  } named[] = {
      {"server list", R"(and C:\ProgramData\qv\config.yaml could not be read either.)"},
      {"/v1/logs?lines=5", R"("path":"C:\\ProgramData\\qv\\qv-guard.err.log")"},
      {"/v1/rules", R"("config_path":"C:\\ProgramData\\qv\\config.yaml")"},
      {"the Guardian's log", R"(path=C:\ProgramData\qv\qv-guard.err.log)"},
      {"doctor", R"(C:\ProgramData\qv\qv.sock)"},
      {"update --auto status", R"(kept at C:\Program Files\qv\qv.exe.rollback-v0.5.22)"},
  };
  for (const auto& n : named)
    EXPECT_NE(said[n.where].find(n.what), std::string::npos) << n.where << ":\n" << said[n.where];
}

// The real Guardian's own log (its start, the apps view asked with no Core behind it, a rules
// change the Core could not take up) and the Core's report as the commands and the diagnostics
// archive pass it on name Windows paths too.
TEST_F(Diag, TheGuardianAndTheCoreNamePathsByTheirWindowsNames) {
  std::map<std::string, std::string> said;
  std::ofstream(config) << "server: \"ss://aes-128-gcm:pw@127.0.0.1:8388\"\n";
  const std::string gsock = platform::ProgramDataDir() + "/guardian.sock";
  // The same file that the Guardian is given below by its Windows name.
  const std::string glog = platform::ProgramDataDir() + "/qv-guard.err.log";
  {
    // The block ends this Guardian before the Core starts, so the requests in it find no Core.
    testing::Program guardian;
    ASSERT_TRUE(guardian.Start(
        {QV_EXE, "guardian", "--config", config, "--log-file", "C:\\ProgramData\\qv\\qv-guard.err.log"},
        root + "/guardian.out"));
    // The socket appears some time after the process starts. The requests below are made once, so
    // they wait until it answers.
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return testing::CurlAs(0, gsock, "GET", "/v1/status").status == 200; }, 30s, 50ms))
        << testing::Slurp(glog) << guardian.Output();
    // Meant to fail: without a Core the answer is 503, and the log gets the
    // guardian_apps_fetch_failed line checked below.
    auto apps = testing::CurlAs(0, gsock, "GET", "/v1/apps");
    EXPECT_EQ(apps.status, 503) << apps.body;
    auto added = testing::CurlAs(0, gsock, "POST", "/v1/rules",
                                 R"({"action":"add","kind":"direct","pattern":"a.example"})");
    // The rule is saved and the answer is 200 even though no Core could reload it; that failure
    // appears only in the log.
    EXPECT_EQ(added.status, 200) << added.body;
    said["POST /v1/rules"] = added.body;
    auto logs = Qv({"logs"});
    said["logs"] = logs.out + logs.err;
    // Stopped before its log is read, so the text also holds the lines of its shutdown.
    EXPECT_EQ(guardian.Stop(), 0);
    said["the Guardian's own log"] = testing::Slurp(glog) + guardian.Output();
  }

  // Writes the config anew, which drops the rule added above.
  StartCore();
  opts.env.erase("QV_LOG_ARCHIVE_DIR");  // the doctor's archive in its usual place
  for (const std::vector<std::string>& args : {std::vector<std::string>{"status", "--json"},
                                               {"inspect", "--json", "--skip-probe"},
                                               {"observe", "--json", "--duration", "300ms"},
                                               {"doctor"}}) {
    auto r = Isolated(args);
    said[base::Join(args, " ")] = r.out + r.err;
  }
  size_t archived = 0;
  std::error_code ec;
  // The error code form makes a missing directory an empty loop instead of an exception; the count
  // below then fails the test.
  for (const auto& f : fs::recursive_directory_iterator(platform::ProgramDataDir() + "/diagnostics", ec)) {
    if (!f.is_regular_file()) continue;
    // Appended, because files in different directories of the archive can share a name.
    said["archived " + f.path().filename().string()] += testing::Slurp(f.path().string());
    ++archived;
  }
  EXPECT_GT(archived, 0u);

  // Only the leak is checked for all texts here, as an archived file need not name any path. The
  // texts that must name one are listed below.
  for (const auto& [what, text] : said)
    EXPECT_EQ(text.find(root + "/"), std::string::npos) << what << ":\n" << text;
  struct Named {
    const char* where;
    const char* what;
  } named[] = {
      {"the Guardian's own log", R"(guardian_listening socket=C:\ProgramData\qv\guardian.sock )"},
      {"the Guardian's own log", R"(guardian_apps_fetch_failed err=dial unix C:\ProgramData\qv\qv.sock: )"},
      {"the Guardian's own log", R"(guardian_rules_reload_failed err=dial unix C:\ProgramData\qv\qv.sock: )"},
      {"logs", R"(guardian_listening socket=C:\ProgramData\qv\guardian.sock )"},
  };
  for (const auto& n : named)
    EXPECT_NE(said[n.where].find(n.what), std::string::npos) << n.where << ":\n" << said[n.where];
  // Each "config_path" of the JSON texts, compact or indented, is the config's Windows path.
  const std::string key = "\"config_path\"", value = R"("C:\\ProgramData\\qv\\config.yaml")";
  for (const char* where : {"POST /v1/rules", "status --json", "inspect --json --skip-probe",
                            "observe --json --duration 300ms", "archived status.json"}) {
    const std::string& text = said[where];
    size_t found = 0;
    // Looks at every occurrence and not just the first. Skipping colons and spaces after the key
    // accepts both "config_path":"C:... and "config_path": "C:... in the same way.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1), ++found) {
      size_t v = text.find_first_not_of(": ", at + key.size());
      EXPECT_TRUE(v != std::string::npos && text.compare(v, value.size(), value) == 0)
          << where << ": " << text.substr(at, 120);
    }
    // A text without the key would pass the loop untested.
    EXPECT_GT(found, 0u) << where << ":\n" << text;
  }
}

TEST_F(Diag, JSONCommandsWriteOneObject) {
  StartCore();
  struct Case {
    std::vector<std::string> args;
    bool ok;
  } cases[] = {
      {{"explain", "--json", "10.0.0.1"}, true},
      {{"observe", "--json", "--duration", "300ms"}, true},
      {{"apps", "--json", "--for", "500ms"}, true},
      {{"server", "doctor", "--json", "-c", root + "/none.yaml", "--shares-dir", root + "/none"}, true},
      {{"explain", "--json"}, false},
      {{"apps", "--json", "--sockets"}, false},
  };
  for (const auto& c : cases) {
    auto r = Qv(c.args);
    const std::string name = base::Join(c.args, " ");
    // For a refusal only the status is checked here; what it prints is the concern of the tests
    // above.
    if (!c.ok) {
      EXPECT_NE(r.status, 0) << name;
      continue;
    }
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_EQ(r.err, "") << name;
    auto j = base::ParseJson(r.out);
    ASSERT_TRUE(j.ok()) << name << ": " << r.out;
    EXPECT_TRUE(j->is_object()) << name;
    // The text was parsed, so it is not empty and back() is valid.
    EXPECT_EQ(r.out.back(), '\n');
  }
}

TEST_F(Diag, DarwinPlanLines) {
  struct Case {
    std::vector<std::string> flags;
    // The number of route additions expected. --block-v6 adds two to the basic five, and so do the
    // two bypass prefixes of the last case.
    size_t adds;
  } cases[] = {
      {{}, 5}, {{"--block-v6"}, 7}, {{"--server-bypass", "1.2.3.4/32", "--bypass", "5.6.0.0/16"}, 7}};
  for (const auto& c : cases) {
    std::vector<std::string> args = {"darwin-plan", "--gateway", "192.168.1.1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = Qv(args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = base::Split(std::string(base::TrimSpace(r.out)), "\n");
    // Four fixed lines (the dry-run note, "# apply", ifconfig, "# cleanup") and one deletion for
    // each addition. The basic case has 4 + 2 * 5 = 14 lines, with "# cleanup" at index 3 + 5 = 8.
    ASSERT_EQ(lines.size(), 4 + 2 * c.adds) << r.out;
    EXPECT_EQ(lines[0], "# dry-run only: no commands executed");
    EXPECT_EQ(lines[1], "# apply");
    EXPECT_EQ(lines[2], "ifconfig utunX inet 198.51.100.1 198.51.100.1 up");
    EXPECT_EQ(lines[3 + c.adds], "# cleanup");
    if (c.flags.size() == 4) {
      EXPECT_EQ(lines[6], "route -n add -net 1.2.3.4/32 192.168.1.1");
      EXPECT_EQ(lines[7], "route -n add -net 5.6.0.0/16 192.168.1.1");
      EXPECT_EQ(lines[8], "route -n add -net 0.0.0.0/1 -interface utunX");
    }
    // The first line after "# cleanup".
    if (c.flags.empty()) EXPECT_EQ(lines[4 + c.adds], "route -n delete -net 128.0.0.0/1");
  }
  // The prefix length is dropped, and the address is used for both ends of the interface.
  auto addr = Qv({"darwin-plan", "--gateway", "10.0.0.1", "--tun-addr", "10.9.9.1/24"});
  EXPECT_NE(addr.out.find("\nifconfig utunX inet 10.9.9.1 10.9.9.1 up\n"), std::string::npos) << addr.out;
  auto none = Qv({"darwin-plan"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("--gateway must be given explicitly, e.g. qv darwin-plan --gateway 192.168.1.1 "
                          "--server-bypass 1.2.3.4/32"),
            std::string::npos);
}

TEST_F(Diag, RouterPlanRefusalsAndNames) {
  std::string cfg = root + "/router.yaml";
  // A wrong mode is only noted, and the plan goes on. What ends this run is the missing LAN prefix
  // list, so the note is on standard output and the error on standard error.
  std::ofstream(cfg) << "server: \"ss://aes-128-gcm:pw@vps.example:8388\"\nmode: host\n";
  auto empty = Qv({"router-plan", "-c", cfg});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(
      empty.out,
      "# Note: the config says mode=\"host\", which is not router; what follows is the plan you would get if "
      "router were enabled\n");
  EXPECT_NE(empty.err.find(
                "router.lan_cidrs is empty: a dry run needs explicit prefixes (on real hardware they are "
                "detected automatically)"),
            std::string::npos);

  std::ofstream(cfg) << "server: \"ss://aes-128-gcm:pw@vps.example:8388\"\nmode: router\n"
                     << "router:\n    lan_cidrs: [192.168.8.0/24, 192.168.9.0/24]\n";
  // The interface list is split at commas, each name is trimmed and blank entries are dropped, so
  // " br-lan , ,eth1 " becomes [br-lan eth1].
  auto named = Qv({"router-plan", "-c", cfg, "--lan-ifaces", " br-lan , ,eth1 ", "--tun", "tun9"});
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(
      named.out.rfind("# dry-run only: no commands executed\n# mode=router lan_cidrs=[192.168.8.0/24 "
                      "192.168.9.0/24] tun=tun9 lan_ifaces=[br-lan eth1] server_bypass=[vps.example/32]\n",
                      0),
      0u)
      << named.out;
  // The server's name stands in the rule unresolved, with /32 added as for an address.
  EXPECT_NE(named.out.find("\nip rule add to vps.example/32 pref 6580 table main\n"), std::string::npos);
  EXPECT_EQ(named.out.find("dport"), std::string::npos)
      << named.out;  // a server reached by name: no endpoint
  // The second interface has its own forward rule, carrying the comment that the cleanup line
  // below matches on.
  EXPECT_NE(
      named.out.find("\nnft insert rule inet fw4 forward iifname eth1 meta nfproto ipv4 oifname tun9 accept "
                     "comment \"qvr\"\n"),
      std::string::npos);
  EXPECT_TRUE(
      named.out.ends_with("\n# cleanup (firewall): delete forward rules whose comment matches qvr\n"));

  // One file that cannot be read and one that cannot be parsed. The second lies below the test's
  // root, so the word "garbage" stands for it until its path is built in the loop.
  for (const char* bad : {"/nonexistent/config.yaml", "garbage"}) {
    std::string path = bad;
    if (path == "garbage") {
      path = root + "/garbage.yaml";
      std::ofstream(path) << "transports: [\n";
    }
    auto r = Qv({"router-plan", "-c", path});
    EXPECT_EQ(r.status, 1) << bad;
    // No part of a plan may be printed before the config has been accepted.
    EXPECT_EQ(r.out, "") << bad;
  }
}

}  // namespace
}  // namespace qv
