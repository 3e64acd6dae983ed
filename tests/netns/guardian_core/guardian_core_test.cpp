// The Guardian with a real Core: `qv guardian` starts `qv run` (which captures the host's
// models and opens a real TUN in this namespace) and the Core outlives every way a Guardian
// can end: a SIGKILL, a stop of its own, a stop of the service "qv" through the service
// manager's stand-in. Each next Guardian adopts the running Core instead of starting
// another. The whole test runs in a namespace of its own, where 1.1.1.1 (the health
// checks' target) is an address of the test, so nothing leaves the machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "guardian/lanapi/lanapi.h"
#include "guardian/lanapi/trust.h"
#include "guardian/state/store.h"
#include "platform/iphlp/iphlp.h"
#include "platform/paths/paths.h"
#include "platform/scm/scm.h"
#include "platform/wfp/wfp.h"
#include "support/guardian_service.h"
#include "support/netns.h"
#include "support/run_program.h"

namespace qv {
namespace {

using namespace nstest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace scm = platform::scm;

const std::string kNs = "qvgc" + std::to_string(getpid());
std::string g_root;

template <class F>
bool WaitFor(F done, std::chrono::seconds limit = 60s) {
  return WaitUntil(done, limit, 50ms);
}

// The health checks' target: an echo server on 1.1.1.1:443. Its connections end with the
// server; the Core's health checks may keep one open for as long as it runs.
TCPResponder g_probeTarget;

struct Answer {
  int code = 0;
  nlohmann::json body;
};

// curl's output with -w "\n%{http_code}": the body, then the status on a line of its own.
Answer Answered(const std::string& out) {
  Answer a;
  auto nl = out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.code = std::atoi(out.c_str() + nl + 1);
  a.body = nlohmann::json::parse(out.substr(0, nl), nullptr, false);
  return a;
}

class GuardianCore : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = platform::ProgramDataDir();
    fs::create_directories(data_);
    cfg_ = data_ + "/config.yaml";
    sock_ = data_ + "/guardian.sock";
    log_ = data_ + "/qv-guard.err.log";
    std::ofstream(cfg_) << "server: \"ss://aes-128-gcm:pw@198.51.100.20:8388\"\n"
                        << "data_dir: " << g_root << "/data\n"
                        << "singbox_bin: " << QV_FAKE_TRANSPORT << "\n"
                        << "global: true\n";
  }
  void TearDown() override {
    if (guardian_) Kill(SIGKILL);
    (void)scm::ControlService("qv", scm::Control::kStop);
    (void)scm::DeleteService("qv");
    for (int pid : Cores()) kill(pid, SIGKILL);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // A Guardian in the foreground, as an administrator starts it.
  void StartGuardian() {
    static int n = 0;
    guardian_ = std::make_unique<Program>();
    ASSERT_TRUE(guardian_->Start(
        {QV_EXE, "guardian", "--config", cfg_, "--log-file", "C:\\ProgramData\\qv\\qv-guard.err.log"},
        g_root + "/guardian-" + std::to_string(n++) + ".out"));
    ASSERT_TRUE(WaitFor([&] { return Curl("GET", "/v1/status").code == 200; })) << Slurp(log_);
  }
  // Sends sig and waits (at most a minute) for the Guardian to end.
  void Kill(int sig) {
    guardian_->Signal(sig);
    (void)guardian_->Wait(60s);
    guardian_.reset();
  }

  Answer Curl(const std::string& method, const std::string& path, const std::string& socket = "") {
    auto r = testing::RunProgram({"/usr/bin/curl", "-s", "-m", "90", "-X", method, "-w", "\n%{http_code}",
                                  "--unix-socket", socket.empty() ? sock_ : socket, "http://local" + path},
                                 {.timeoutMs = 100000});
    return Answered(r.out);
  }
  nlohmann::json Status() { return Curl("GET", "/v1/status").body; }
  // The running Cores, found by their command line.
  std::vector<pid_t> Cores() { return RunningCores(cfg_); }
  bool CoreAnswers() { return Curl("GET", "/v0/status", data_ + "/qv.sock").code == 200; }
  bool ProtectedBy(int pid) {
    auto s = Status();
    return s.is_object() && s.value("protection_state", "") == "protected" && s.value("core_pid", 0) == pid;
  }
  // A truth value of the status's Core runtime section; false without one.
  bool CoreFact(const char* key) {
    auto s = Status();
    if (!s.is_object() || !s.contains("core") || !s["core"].is_object()) return false;
    return s["core"].value(key, false);
  }

  std::string data_, cfg_, sock_, log_;
  std::unique_ptr<Program> guardian_;
};

TEST_F(GuardianCore, TheCoreOutlivesEveryGuardianAndTheNextAdoptsIt) {
  StartGuardian();
  auto up = Curl("POST", "/v1/up");
  ASSERT_EQ(up.code, 200) << up.body.dump() << "\n" << Slurp(log_) << Slurp(data_ + "/qv.log");
  auto s = Status();
  ASSERT_EQ(s["protection_state"], "protected") << s.dump();
  EXPECT_EQ(s["phase"], "committed");
  const int core = s["core_pid"].get<int>();
  ASSERT_EQ(Cores(), std::vector<int>{core});
  // The Core runtime section comes from the Core's own report and runtime state.
  ASSERT_TRUE(WaitFor([&] { return CoreFact("routes_installed"); })) << Status().dump();
  EXPECT_TRUE(CoreFact("reachable"));
  EXPECT_TRUE(CoreFact("tunnel_healthy")) << Status().dump();

  // A Guardian killed outright: the Core keeps serving; the next Guardian replaces the dead
  // socket and adopts the Core.
  Kill(SIGKILL);
  EXPECT_EQ(kill(core, 0), 0);
  EXPECT_TRUE(CoreAnswers());
  StartGuardian();
  ASSERT_TRUE(WaitFor([&] { return ProtectedBy(core); })) << Status().dump() << Slurp(log_);
  EXPECT_EQ(Cores(), std::vector<int>{core});

  // A Guardian that stops on a signal leaves the Core alone too.
  Kill(SIGTERM);
  EXPECT_FALSE(fs::exists(sock_));
  EXPECT_TRUE(CoreAnswers());

  // The service "qv": started through the service manager it adopts the Core; a stop of
  // the service ends the Guardian and nothing else.
  ASSERT_FALSE(testing::StartGuardianService(QV_EXE, cfg_));
  ASSERT_TRUE(WaitFor([&] { return ProtectedBy(core); })) << Status().dump() << Slurp(log_);
  ASSERT_TRUE(scm::ControlService("qv", scm::Control::kStop).ok());
  ASSERT_TRUE(WaitFor([&] { return scm::QueryServiceStatus("qv")->state == scm::State::kStopped; }));
  EXPECT_FALSE(fs::exists(sock_));
  EXPECT_EQ(kill(core, 0), 0);
  EXPECT_TRUE(CoreAnswers());
  EXPECT_EQ(Cores(), std::vector<int>{core});

  // Down through the last Guardian: the Core is stopped behind the barrier, and nothing of
  // the capture or the barrier stays behind.
  StartGuardian();
  ASSERT_TRUE(WaitFor([&] { return ProtectedBy(core); })) << Status().dump();
  auto down = Curl("POST", "/v1/down");
  ASSERT_EQ(down.code, 200) << down.body.dump() << Slurp(log_);
  s = Status();
  EXPECT_EQ(s["desired"], "off");
  EXPECT_EQ(s["protection_state"], "off");
  EXPECT_TRUE(WaitFor([&] { return Cores().empty(); }, 15s));
  auto filters = platform::wfp::Snapshot();
  ASSERT_TRUE(filters.ok());
  EXPECT_TRUE(filters->filters.empty()) << filters->filters.size() << " filters left";
}

// After a reboot that left the service stopped with protection wanted on, qv up starts the
// service, and the Guardian's startup recovery, which starts a Core, takes a moment; the up
// waits for that recovery and comes up with it.
TEST_F(GuardianCore, AnUpThatStartsTheServiceComesUpWithItsRecovery) {
  state::Store store(state::DefaultPaths());
  ASSERT_FALSE(store.EnsureDirectories());
  ASSERT_FALSE(store.SaveDesired("on"));
  ASSERT_FALSE(testing::DefineGuardianService(QV_EXE, cfg_));
  testing::ProgramOptions o;
  o.env["QV_LOG_ARCHIVE_DIR"] = g_root + "/archives";
  o.timeoutMs = 180000;
  auto up = testing::RunProgram({QV_EXE, "up"}, o);
  EXPECT_EQ(up.status, 0) << up.out << up.err << Slurp(log_);
  EXPECT_NE(up.out.find("✓ Guardian qv is now Protected"), std::string::npos) << up.out << up.err;
  auto s = Status();
  EXPECT_EQ(s["protection_state"], "protected") << s.dump();
  ASSERT_EQ(Curl("POST", "/v1/down").code, 200) << Slurp(log_);
  EXPECT_TRUE(WaitFor([&] { return Cores().empty(); }, 15s));
}

// A phone's own P-256 key: its SubjectPublicKeyInfo and its signatures.
struct PhoneKey {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ~PhoneKey() { EVP_PKEY_free(key); }
  std::string SPKI() const {
    unsigned char* out = nullptr;
    int n = i2d_PUBKEY(key, &out);
    std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    return der;
  }
  std::string Sign(const std::string& text) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
    size_t len = 0;
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EVP_MD_CTX_free(md);
    sig.resize(len);
    return base::Base64Encode(sig);
  }
};

// A router managed from a paired phone: its "server" action is the Guardian's live switch,
// with the same answers as the local API's, against the running Core.
TEST_F(GuardianCore, TheLANServerActionIsTheLiveSwitch) {
  ASSERT_EQ(Sh("ip link add br-lan type veth peer name qvlanpeer && ip link set qvlanpeer up && "
               "ip addr add 192.168.77.1/24 dev br-lan && ip link set br-lan up"),
            0);
  std::ofstream(cfg_)
      << "mode: router\n"
      << "router:\n    lan_cidrs: [\"192.168.77.0/24\"]\n"
      << "servers:\n    - name: home\n      link: \"ss://aes-128-gcm:pw@198.51.100.20:8388\"\n"
      << "    - name: work\n      link: \"ss://aes-128-gcm:pw@198.51.100.21:8388\"\n"
      << "current: home\n"
      << "data_dir: " << g_root << "/data\n"
      << "singbox_bin: " << QV_FAKE_TRANSPORT << "\n"
      << "global: true\n";
  PhoneKey phone;
  lanapi::TrustStore trust(data_ + "/router-trust.json");
  ASSERT_FALSE(trust.Add({lanapi::LANKeyID(phone.SPKI()), base::Base64Encode(phone.SPKI()), "manager",
                          "pairing", "", "2026-01-02T03:04:05Z"}));
  StartGuardian();
  auto up = Curl("POST", "/v1/up");
  ASSERT_EQ(up.code, 200) << up.body.dump() << "\n" << Slurp(log_) << Slurp(data_ + "/qv.log");

  auto lan = [&](const std::string& path, const std::string& body = "") {
    std::vector<std::string> argv = {
        "/usr/bin/curl", "-sk", "-m", "30", "-w", "\n%{http_code}", "https://192.168.77.1:8091" + path};
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data", body});
    auto r = testing::RunProgram(argv, {.timeoutMs = 40000});
    return Answered(r.out);
  };
  ASSERT_TRUE(WaitFor([&] { return lan("/lan/v1/router").code == 200; }, 20s)) << Slurp(log_);
  const std::string routerID = lan("/lan/v1/router").body["router_id"];
  auto manage = [&](const std::string& action, const std::string& arg) {
    std::string nonce = lan("/lan/v1/nonce").body["nonce"];
    nlohmann::json req{{"action", action},
                       {"arg", arg},
                       {"nonce", nonce},
                       {"key_id", lanapi::LANKeyID(phone.SPKI())},
                       {"sig", phone.Sign(lanapi::SignedText(routerID, nonce, action, arg))}};
    return lan("/lan/v1/manage", req.dump());
  };

  auto unknown = manage("server", "office");
  EXPECT_EQ(unknown.code, 400) << unknown.body.dump();
  EXPECT_EQ(unknown.body.value("code", ""), "servers_unknown_name") << unknown.body.dump();

  // The choice is recorded whatever the live switch gives; the answer names the server and
  // the outcome of the switch.
  auto work = manage("server", "work");
  ASSERT_EQ(work.code, 200) << work.body.dump() << Slurp(log_);
  EXPECT_EQ(work.body["name"], "work");
  EXPECT_EQ(work.body["host"], "198.51.100.21");
  EXPECT_NE(Slurp(cfg_).find("current: work"), std::string::npos) << Slurp(cfg_);
  if (!work.body.value("applied", false)) {
    EXPECT_FALSE(work.body.value("outcome", "").empty()) << work.body.dump();
  }
  EXPECT_EQ(Curl("POST", "/v1/down").code, 200);
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  using namespace qv;
  ::testing::InitGoogleTest(&argc, argv);
  if (std::string why = nstest::CannotRunWith(false, {}); !why.empty()) {
    return qv::testing::RigUnavailable(why);
  }
  if (!nstest::AddNamespaces({kNs}, nullptr)) {
    return qv::testing::RigUnavailable("network namespaces unavailable");
  }
  const std::string n = "ip -n " + kNs + " ";
  bool up =
      nstest::JoinByVeth({kNs, "Ethernet", {"10.97.0.2/24"}}, {kNs, "qvpeer", {}}) &&
      Sh(n + "addr add 1.1.1.1/32 dev lo && " + n + "route add default via 10.97.0.1 dev Ethernet") == 0;
  int rc = 1;
  g_root = nstest::MakePlatformRoot("qv-guardian-core", false);
  setenv("QV_CORE_OUTLIVES_GUARDIAN", "1", 1);
  unsetenv("QV_STATUS_SOCKET");
  // The Cores that a killed Guardian leaves come back to this process, not to init.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (!up || !EnterNetns(kNs)) {
    std::printf("cannot make the namespace\n");
  } else {
    // The model describes the namespace as it stands; this thread and everything it starts
    // from now on live in the namespace.
    auto m = platform::iphlp::ParseMachine(R"({"interfaces":[
      {"alias":"Ethernet","index":2,"type":6,"metric_v4":0,"metric_v6":0,
       "addresses":["10.97.0.2/24"],"dns":["10.97.0.1"]}],
     "routes":[{"prefix":"0.0.0.0/0","next_hop":"10.97.0.1","interface":"Ethernet"},
               {"prefix":"10.97.0.0/24","next_hop":"0.0.0.0","interface":"Ethernet","metric":256}]})");
    if (!m.ok() || platform::iphlp::Seed(*m)) {
      std::printf("cannot seed the machine model\n");
    } else if (!g_probeTarget.Start(kNs, "1.1.1.1", 443, EchoUntilStopped(g_probeTarget), true, 0)) {
      std::printf("cannot listen on 1.1.1.1:443\n");
    } else {
      rc = RUN_ALL_TESTS();
    }
  }
  g_probeTarget.Stop();
  EnterNetns("");
  Sh("for p in $(ip netns pids " + kNs + " 2>/dev/null); do kill -9 $p; done");
  nstest::DeleteNamespaces({kNs});
  fs::remove_all(g_root);
  return rc;
}
