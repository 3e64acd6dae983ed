// `qv doctor` as a user runs it: the real executable under a temporary platform root, a real
// Core (`qv run` with the transport fixture), a Guardian socket served by the real local API
// handler, the service manager's files for the service lines, and sockets that accept and
// never answer for a Core and a Guardian that hang.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "base/atomic_file.h"
#include "base/json.h"
#include "core/coreapi/coreapi.h"
#include "core/supervisor/workers_internal.h"
#include "diag/doctor/doctor.h"
#include "guardian/localapi/fake_manager_test.h"
#include "guardian/localapi/localapi.h"
#include "platform/paths/paths.h"
#include "platform/scm/scm.h"
#include "support/core.h"
#include "support/core_ready.h"
#include "support/guardian.h"
#include "support/run_program.h"
#include "support/testpeers.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ProgramOptions;
using testing::ProgramResult;
using testing::RunProgram;

constexpr uid_t kOwner = 4242;

// A listening Unix socket whose connections are never accepted: a peer that hangs.
struct SilentSocket {
  int fd = -1;
  std::string path;
  explicit SilentSocket(std::string p) : path(std::move(p)) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::chmod(path.c_str(), 0666);
    EXPECT_EQ(::listen(fd, 64), 0);
  }
  ~SilentSocket() {
    ::close(fd);
    ::unlink(path.c_str());
  }
};

// A loopback TCP port that accepts and never says a word.
struct SilentTarget {
  int fd = -1;
  uint16_t port = 0;
  SilentTarget() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 64);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~SilentTarget() { ::close(fd); }
};

class Doctor : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-doctor-XXXXXX";
    root = mkdtemp(tmpl);
    ::chmod(root.c_str(), 0755);  // the owner's doctor runs below it as another uid
    setenv("QV_PLATFORM_ROOT", root.c_str(), 1);
    platform::MakeDirs(platform::ProgramDataDir(), 0755);
    ::chmod(platform::ProgramDataDir().c_str(), 0755);
    config = platform::ProgramDataDir() + "/config.yaml";
    opts.env["QV_PLATFORM_ROOT"] = root;
    opts.env["QV_LOG_ARCHIVE_DIR"] = root + "/archives";
    opts.env["LOCALAPPDATA"] = root + "/appdata";
    opts.unset = {"QV_STATUS_SOCKET", "HTTP_PROXY",  "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
                  "http_proxy",       "https_proxy", "all_proxy",   "no_proxy"};
    opts.timeoutMs = 150000;  // a doctor under the sanitizers on a loaded machine takes over a minute
  }
  void TearDown() override {
    StopGuardian();
    core.reset();
    unsetenv("QV_PLATFORM_ROOT");
    fs::remove_all(root);
  }

  std::string fixture() const {
    return std::string(std::getenv("QV_BINARY_DIR")) + "/tests/fixtures/fake_transport/fake_transport";
  }
  void WriteConfig(const std::string& body, mode_t mode = 0600) {
    ASSERT_FALSE(base::WriteFileAtomic(config, body, mode));
  }
  std::string HealthyConfig() {
    return "transports:\n    - \"ss://aes-128-gcm:pw@127.0.0.1:8388\"\n"
           "    - \"ss://aes-128-gcm:pw2@127.0.0.1:8389\"\n"
           "data_dir: " +
           root + "/data\nsingbox_bin: " + fixture() +
           "\nrules:\n    - direct:\n          - a.example\n          - www.a.example\n"
           "dns:\n    fakeip_cidr: \"198.18.0.0/15\"\n    china: \"223.5.5.5\"\n";
  }

  void StartCore() {
    core = std::make_unique<testing::Core>();
    ASSERT_TRUE(testing::StartHealthyCore(*core, QV_EXE, root, config, echo.tcp_port(), root + "/core.log",
                                          platform::ProgramDataDir() + "/qv.sock"));
  }

  void StartGuardian(const std::string& configPath, uint32_t caller) {
    manager.SetDesired("on");
    ASSERT_FALSE(localGuardian.Start(localapi::ControllersOf(manager), testing::GuardianOptions(configPath),
                                     testing::EveryPeerAs(caller), 8));
  }
  void StopGuardian() { localGuardian.Stop(); }

  // The service "qv" as the service-install step leaves it, in the state given.
  void DefineService(platform::scm::StartType start, platform::scm::State state) {
    platform::scm::Config c;
    c.binaryPathName = "\"C:\\Program Files\\qv\\qv.exe\" guardian --config C:\\ProgramData\\qv\\config.yaml";
    c.startType = start;
    ASSERT_FALSE(platform::scm::CreateService("qv", c));
    ASSERT_FALSE(platform::scm::SetServiceStatus(
        "qv", {state, state == platform::scm::State::kRunning ? getpid() : 0, 0}));
  }

  ProgramResult Qv(std::vector<std::string> args, const char* exe = QV_EXE) {
    args.insert(args.begin(), exe);
    return RunProgram(args, opts);
  }
  doctor::Report JSONRun(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"doctor", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = Qv(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto rep = doctor::ParseReport(r.out);
    EXPECT_TRUE(rep.ok()) << r.out;
    last = r.out;
    return rep.ok() ? *rep : doctor::Report{};
  }

  static std::vector<std::string> Names(const doctor::Report& r) {
    std::vector<std::string> out;
    for (const auto& c : r.Checks) out.push_back(c.Name);
    return out;
  }
  static const doctor::Check* Find(const doctor::Report& r, const std::string& name) {
    for (const auto& c : r.Checks)
      if (c.Name == name) return &c;
    return nullptr;
  }

  std::string root, config, last;
  ProgramOptions opts;
  testpeers::EchoServer echo;
  std::unique_ptr<testing::Core> core;
  localapi::testing::FakeManager manager;
  testing::Guardian localGuardian;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) out.push_back(line);
  return out;
}

TEST_F(Doctor, NoConfigurationFile) {
  auto r = Qv({"doctor"});
  EXPECT_EQ(r.status, 0);
  auto lines = Lines(r.out);
  ASSERT_GE(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], "qv doctor");
  EXPECT_EQ(lines[1], "[OK] version: v0.5.22");
  EXPECT_EQ(lines[2], "[INFO] config: C:\\ProgramData\\qv\\config.yaml");
  EXPECT_EQ(lines[3].rfind("[FAIL] config readable: open ", 0), 0u) << lines[3];
  EXPECT_NE(lines[3].find("no such file or directory"), std::string::npos);
  EXPECT_EQ(lines[4], "[HINT] config readable: qv setup <client-link>");
  std::vector<std::string> keys;
  for (const auto& l : lines)
    if (l.rfind("[HINT]", 0) != 0 && l.find("] ") != std::string::npos)
      keys.push_back(l.substr(l.find("] ") + 2, l.find(':') - l.find("] ") - 2));
  EXPECT_EQ(keys,
            (std::vector<std::string>{"version", "config", "config readable", "tunnel", "service installed",
                                      "service active", "service enabled", "status socket", "udp policy",
                                      "traffic outcomes", "terminal proxy"}));
  for (const char* absent : {"permissions", "config parse", "server link", "probe"})
    EXPECT_EQ(r.out.find(absent), std::string::npos) << absent;

  EXPECT_NE(r.err.find(root + "/archives/qv-logs-"), std::string::npos) << r.err;
  std::vector<fs::path> archives;
  for (const auto& e : fs::directory_iterator(root + "/archives")) archives.push_back(e.path());
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_FALSE(fs::exists(archives[0] / "doctor-error.txt"));
  auto stored = doctor::ParseReport(testing::Slurp((archives[0] / "doctor.json").string()));
  ASSERT_TRUE(stored.ok());
  EXPECT_FALSE(stored->OK);
  EXPECT_EQ(Find(*stored, "probe"), nullptr);
  EXPECT_EQ(Find(*stored, "terminal_proxy"), nullptr);  // the archive leaves the terminal out

  auto j = JSONRun();
  EXPECT_FALSE(j.OK);
  EXPECT_EQ(Find(j, "config_readable")->Status, "fail");
  EXPECT_EQ(Find(j, "config_readable")->Hint, "qv setup <client-link>");
}

TEST_F(Doctor, HealthyCoreAndGuardianThenStoppedThenSilent) {
  WriteConfig(HealthyConfig());
  DefineService(platform::scm::StartType::kAuto, platform::scm::State::kRunning);
  StartCore();
  StartGuardian(config, localapi::kRootUID);

  auto rep = JSONRun({"--skip-probe", "--config", config});
  // The envelope's keys in their order, and "<" and ">" as they are.
  auto j = base::ParseJson(last);
  ASSERT_TRUE(j.ok());
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "not_checked", "kind", "version", "secrets_redacted",
                                            "changes_system", "changes_network", "requires_root", "checks"}));
  EXPECT_NE(last.find("\"<redacted>\""), std::string::npos);
  EXPECT_EQ(last.find("\\u003c"), std::string::npos);
  EXPECT_EQ(last.find("pw@"), std::string::npos);  // no part of a link
  EXPECT_EQ(last.find("pw2"), std::string::npos);

  auto names = Names(rep);
  ASSERT_GE(names.size(), 12u) << last;
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 7),
            (std::vector<std::string>{"config", "config_readable", "config_permissions", "config_parse",
                                      "server_link", "transports", "tunnel"}))
      << last;
  EXPECT_EQ(Find(rep, "server_link")->Detail, "<redacted>");
  EXPECT_EQ(Find(rep, "transports")->Detail, "2 transports (automatic failover)");
  EXPECT_EQ(Find(rep, "tunnel")->Status, "ok") << last;
  EXPECT_EQ(Find(rep, "probe"), nullptr);
  EXPECT_EQ(Find(rep, "rule_redundant_rules")->Status, "info");
  for (const char* n :
       {"service_installed", "service_active", "service_enabled", "status_socket", "udp_policy"})
    EXPECT_EQ(Find(rep, n)->Status, "ok") << n;
  EXPECT_EQ(Find(rep, "terminal_proxy")->Detail, "not set");
  for (const auto& c : rep.Checks) {
    if (c.Status == "ok") {
      EXPECT_TRUE(c.Hint.empty() && !c.HintPhrase) << c.Name;
    }
  }
  std::vector<std::string> unchecked;
  for (const auto& c : rep.Checks)
    if (c.Status == "not_checked") unchecked.push_back(c.Name);
  // The permission bits, and the fleet: this build's Guardian answers its fleet route with 501.
  EXPECT_EQ(unchecked, (std::vector<std::string>{"config_permissions", "fleet"})) << last;
  EXPECT_EQ(Find(rep, "fleet")->Detail.rfind("could not ask whether this machine shares qv with others: ", 0),
            0u);
  // The traffic line reads the same counters the Core reports.
  auto st =
      coreapi::FetchStatusReportContext(base::Context::Background(), platform::ProgramDataDir() + "/qv.sock");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(Find(rep, "traffic_outcomes")->Detail, "direct " + std::to_string(st->Counters.Direct) + " (" +
                                                       std::to_string(st->Counters.DirectFailed) +
                                                       " failed) \u00b7 proxy " +
                                                       std::to_string(st->Counters.Proxy) + " (" +
                                                       std::to_string(st->Counters.ProxyFailed) + " failed)");
  // The dead-rule line: a young history is not judged, and says why.
  auto dead = Find(rep, "rule_dead_rules");
  ASSERT_NE(dead, nullptr) << last;
  EXPECT_EQ(dead->Detail.rfind("Not checked: ", 0), 0u);

  // The Core stopped.
  core.reset();
  rep = JSONRun({"--skip-probe", "--config", config});
  EXPECT_EQ(Find(rep, "status_socket")->Status, "warn");
  EXPECT_EQ(Find(rep, "tunnel")->Status, "not_checked");
  EXPECT_EQ(Find(rep, "tunnel")->Detail.rfind("qv is not answering", 0), 0u);
  EXPECT_EQ(Find(rep, "traffic_outcomes")->Status, "not_checked");
  EXPECT_EQ(Find(rep, "traffic_outcomes")->Hint, "qv up");
  EXPECT_NE(Find(rep, "rule_dead_rules")->Detail.find("Core 没在跑或控制面读不到"), std::string::npos);

  // A Core and a Guardian that accept and never answer: every line still comes, in bounded time.
  StopGuardian();
  SilentSocket qvSock(platform::ProgramDataDir() + "/qv.sock");
  SilentSocket gSock(platform::ProgramDataDir() + "/guardian.sock");
  // Each wait has its own deadline (Core status and runtime 3 s each, the review's counters
  // 3 s, Guardian status 2 s); the text run then writes its archive with a second, probe-less
  // verdict and the archive's own reads of the two sockets.
  auto start = std::chrono::steady_clock::now();
  rep = JSONRun({"--config", config});
  [[maybe_unused]] auto took = std::chrono::steady_clock::now() - start;
  // Under the sanitizers a doctor on a loaded machine can take over a minute (the fixture gives
  // each run 150 s); there every line coming within that is what shows the waits end.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(took, 16s);
#endif
  EXPECT_EQ(Find(rep, "tunnel")->Status, "not_checked");
  start = std::chrono::steady_clock::now();
  auto text = Qv({"doctor", "--config", config});
  took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(text.status, 0) << text.err;
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(took, 40s);
#endif
  EXPECT_NE(text.err.find("qv-logs-"), std::string::npos) << text.err;
  for (const char* line :
       {"[OK] status socket: qv is running", "[NOT_CHECKED] tunnel: qv is not answering",
        "[NOT_CHECKED] traffic outcomes: Could not ask qv", "[OK] udp policy", "terminal proxy"})
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
}

TEST_F(Doctor, StoppedAndDisabledServiceFails) {
  WriteConfig("server: \"ss://aes-128-gcm:pw@127.0.0.1:8388\"\n");
  DefineService(platform::scm::StartType::kDemand, platform::scm::State::kStopped);
  auto rep = JSONRun({"--skip-probe"});
  EXPECT_EQ(Find(rep, "service_installed")->Status, "ok");
  EXPECT_EQ(Find(rep, "service_active")->Detail, "inactive");
  EXPECT_EQ(Find(rep, "service_active")->Status, "fail");
  EXPECT_EQ(Find(rep, "service_enabled")->Detail, "disabled");
  EXPECT_EQ(Find(rep, "service_enabled")->Status, "fail");
  EXPECT_FALSE(rep.OK);
}

TEST_F(Doctor, TheOwnerWhoCannotReadTheFileGetsTheGuardiansReading) {
  WriteConfig(
      "server: \"ss://aes-128-gcm:pw@127.0.0.1:8388\"\nrules:\n    - direct:\n          - a.example\n"
      "          - www.a.example\n",
      0600);
  ASSERT_EQ(::chown(config.c_str(), 0, 0), 0);
  StartGuardian(config, localapi::kOwnerUID);
  opts.uid = kOwner;
  auto rep = JSONRun({"--skip-probe"});
  ASSERT_NE(Find(rep, "config_readable"), nullptr) << last;
  EXPECT_EQ(Find(rep, "config_readable")->Status, "info") << last;
  EXPECT_NE(Find(rep, "config_readable")->Detail.find("permission denied; rules were read through Guardian"),
            std::string::npos);
  EXPECT_NE(Find(rep, "rule_redundant_rules"), nullptr) << last;
  for (const char* absent : {"config_permissions", "config_parse", "server_link", "probe"})
    EXPECT_EQ(Find(rep, absent), nullptr) << absent;

  // A Guardian that read another file: its reading is not used.
  StopGuardian();
  std::string other = root + "/other.yaml";
  fs::copy_file(config, other);
  StartGuardian(other, localapi::kOwnerUID);
  rep = JSONRun({"--skip-probe"});
  ASSERT_NE(Find(rep, "config_readable"), nullptr) << last;
  EXPECT_EQ(Find(rep, "config_readable")->Status, "fail");
  EXPECT_EQ(Find(rep, "rule_redundant_rules"), nullptr);
}

TEST_F(Doctor, ProbeAndTerminalProxy) {
  WriteConfig("server: \"trojan://secret@192.0.2.11:443?sni=www.example.com\"\n");
  opts.unset.erase(std::find(opts.unset.begin(), opts.unset.end(), "HTTPS_PROXY"));
  opts.env["HTTPS_PROXY"] = "http://alice:s3cret@proxy.example:3128";
  auto ok = Qv({"doctor", "--target", "127.0.0.1:" + std::to_string(echo.tcp_port())}, QV_FIXTURE_EXE);
  EXPECT_EQ(ok.status, 0);
  std::string want = "[OK] probe: 127.0.0.1:" + std::to_string(echo.tcp_port()) + " ";
  auto at = ok.out.find(want);
  ASSERT_NE(at, std::string::npos) << ok.out;
  auto end = ok.out.find('\n', at);
  EXPECT_EQ(ok.out.substr(end - 2, 2), "ms");
  EXPECT_NE(ok.out.find("[OK] terminal proxy: HTTPS_PROXY=http://<redacted>@proxy.example:3128; "
                        "https_proxy=http://<redacted>@proxy.example:3128\n"),
            std::string::npos)
      << ok.out;
  EXPECT_EQ(ok.out.find("s3cret"), std::string::npos);
  EXPECT_EQ(ok.out.find("secret@"), std::string::npos);

  SilentTarget silent;
  auto fail =
      Qv({"doctor", "--json", "--timeout", "1s", "--target", "127.0.0.1:" + std::to_string(silent.port)},
         QV_FIXTURE_EXE);
  auto rep = doctor::ParseReport(fail.out);
  ASSERT_TRUE(rep.ok()) << fail.out;
  auto probe = Find(*rep, "probe");
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->Status, "fail");
  EXPECT_EQ(probe->Detail.rfind("no connection within 1s (", 0), 0u) << probe->Detail;
  EXPECT_TRUE(probe->Hint.empty());
}

// The three sources of the China list, in the doctor's rule lines and in the Guardian's
// /v1/rules as a client that is not ours (curl) reads it.
TEST_F(Doctor, RuleReviewSources) {
  std::string data = root + "/data";
  fs::create_directories(data);
  std::string listPath = data + "/china_domain.txt";
  std::ofstream(listPath) << "# the Core's list\ncn.example\n";
  auto write = [&](const std::string& lists) {
    WriteConfig("server: \"ss://aes-128-gcm:pw@127.0.0.1:8388\"\ndata_dir: " + data + "\n" + lists +
                "rules:\n    - direct:\n          - www.cn.example\n");
  };
  write("");
  StartGuardian(config, localapi::kRootUID);
  auto rules = [&] {
    auto r = RunProgram({"/usr/bin/curl", "-s", "--max-time", "10", "--unix-socket",
                         platform::ProgramDataDir() + "/guardian.sock", "http://local/v1/rules"});
    auto j = base::ParseJson(r.out);
    EXPECT_TRUE(j.ok()) << r.out;
    return j.ok() ? (*j)["review"] : base::Json();
  };

  std::string coreSource = "Core 当前实际使用的 china 列表(" + listPath + ")";
  auto rep = JSONRun({"--skip-probe", "--config", config});
  auto covered = Find(rep, "rule_covered_by_builtin_list");
  ASSERT_NE(covered, nullptr) << last;
  EXPECT_EQ(covered->Detail,
            "1 already covered by qv's built-in china list; deleting them changes no traffic: "
            "www.cn.example \u2190 cn.example (source: " +
                coreSource + ")");
  EXPECT_EQ(Find(rep, "rule_builtin_list_source"), nullptr);
  EXPECT_EQ(rules()["builtin_list_source"], coreSource);

  fs::remove(listPath);
  rep = JSONRun({"--skip-probe", "--config", config});
  auto fallback = Find(rep, "rule_builtin_list_source");
  ASSERT_NE(fallback, nullptr) << last;
  EXPECT_NE(fallback->Detail.find("内嵌快照(读不到 Core 实际使用的列表 " + listPath + ":"),
            std::string::npos);
  auto review = rules();
  EXPECT_EQ(review["builtin_list_fallback"], true);

  write("lists:\n    china_domain: " + data + "/mine.txt\n");
  std::ofstream(listPath) << "cn.example\n";  // the Core's list is not used for the user's own
  rep = JSONRun({"--skip-probe", "--config", config});
  auto notChecked = Find(rep, "rule_builtin_list_check");
  ASSERT_NE(notChecked, nullptr) << last;
  EXPECT_EQ(notChecked->Detail.rfind(
                "Not checked: 你在 lists.china_domain 指了自己的列表(" + data + "/mine.txt),读不到(", 0),
            0u);
  EXPECT_EQ(Find(rep, "rule_covered_by_builtin_list"), nullptr);
  review = rules();
  EXPECT_EQ(review["builtin_list_checked"], false);
}

// A Core whose status answer is not a report: the traffic line is "not checked", not a guess.
TEST_F(Doctor, AStatusReportThatDoesNotDecode) {
  WriteConfig("server: \"ss://aes-128-gcm:pw@127.0.0.1:8388\"\n");
  std::string path = platform::ProgramDataDir() + "/qv.sock";
  SilentSocket sock(path);
  std::atomic<bool> stop{false};
  std::thread answer([&] {
    while (!stop) {
      pollfd p{sock.fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(sock.fd, nullptr, nullptr);
      if (c < 0) continue;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      std::string body = R"({"active":"many","tunnel_healthy":"yes"})";
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  });
  auto rep = JSONRun({"--skip-probe"});
  stop = true;
  answer.join();
  auto traffic = Find(rep, "traffic_outcomes");
  ASSERT_NE(traffic, nullptr);
  EXPECT_EQ(traffic->Status, "not_checked") << last;
  EXPECT_EQ(traffic->Detail.rfind("Could not ask qv (is it running?): ", 0), 0u);
  EXPECT_EQ(Find(rep, "status_socket")->Status, "ok");
}

// The doctor's table of worker effects and the Core's say the same, word for word: the
// translatable phrase is used only when it renders as the Core wrote it.
TEST(WorkerTable, SameAsTheCores) {
  auto ids = doctor::WorkerIDs();
  EXPECT_EQ(ids.size(), 10u);
  for (const auto& id : ids)
    EXPECT_EQ(doctor::WorkerEffect(id).String(), supervisor::workerConsequence(id)) << id;
  auto w = supervisor::stoppedWorkersWarning(ids);
  ASSERT_TRUE(w);
  status::Warning sw{w->Name, w->Severity, w->Detail, w->Hint, {}, 0, {}, w->Workers};
  auto [detail, hint] = doctor::BackgroundWorkerPhrases(sw);
  EXPECT_EQ(detail.Key, "a background task stopped after an internal error: {0}");
  EXPECT_EQ(detail.String(), w->Detail);
  EXPECT_NE(hint.Key, "{0}");
}

}  // namespace
}  // namespace qv
