// The Guardian as the service "qv" on a host the enforcing platform protects, as a user has it:
// a host namespace (the filter daemon, the installed qv and its capturing Core), an uplink with
// a web server, a resolver, a failure-report collector and a release site, and a VPS with the
// shadowsocks server the Core's transport (ss-local) reaches. Whatever the Guardian sends goes
// through the tunnel: a failure report is kept while the host is blocked and arrives from the
// VPS's address once protection is on, and an update replaces the Guardian and its Core while
// nothing leaves the host beside the tunnel.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/coreapi/coreapi.h"
#include "diag/observe/observe.h"
#include "platform/enforce/enforce.h"
#include "platform/paths/paths.h"
#include "platform/scm/scm.h"
#include "support/https_collector.h"
#include "support/netns.h"
#include "support/release_site.h"

namespace qv {
namespace {

using namespace nstest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace scm = platform::scm;
using observe::Tristate;

const std::string kHost = "qvpsh" + std::to_string(getpid());
const std::string kUplink = "qvpsu" + std::to_string(getpid());
const std::string kVps = "qvpsv" + std::to_string(getpid());

constexpr const char* kWeb = "203.0.113.10";
constexpr const char* kDns = "203.0.113.53";
constexpr const char* kCollector = "203.0.113.80";
constexpr const char* kSite = "203.0.113.81";
constexpr const char* kProbe = "1.1.1.1";
constexpr const char* kVpsIP = "198.51.100.20";
// A second address of the VPS where nothing listens: the server of a link that refuses. Outside
// the ranges redaction keeps, so a report shows it as a placeholder.
constexpr const char* kRefusing = "192.0.2.7";

std::string g_root, g_secret;

// The uplink's counters of what the host sends it directly (through the tunnel everything
// arrives from the VPS instead): connection attempts into 203.0.113.0/24 (the web server,
// the collector, the release site) and queries to its resolver.
const char* kCounters = R"(table inet count {
  counter conn {}
  counter dns {}
  chain arrive {
    type filter hook prerouting priority -300; policy accept;
    iifname "lan" ip daddr 203.0.113.0/24 tcp flags & (syn | ack) == syn counter name conn
    iifname "lan" ip daddr 203.0.113.53 udp dport 53 counter name dns
  }
}
)";

struct World : WorldBase {
  Program filterd, ssServer;
  TCPResponder web, probe;
  DNSResponder dns;
  std::unique_ptr<testing::HTTPSCollector> collector;
  testing::ReleaseSite site;

  bool Up() {
    if (std::string why = platform::enforce::testing::CannotRun(); !why.empty())
      return fail("SKIPPED: " + why);
    if (std::string why = CannotRunWith(true, {"/usr/bin/ss-server", "/usr/bin/ss-local", "/usr/bin/python3",
                                               "/usr/bin/zip", "/usr/bin/openssl", "/usr/sbin/nft"});
        !why.empty())
      return fail("SKIPPED: " + why);
    const std::string h = "ip -n " + kHost + " ", u = "ip -n " + kUplink + " ", v = "ip -n " + kVps + " ";
    if (!AddNamespaces({kHost, kUplink, kVps}, nullptr)) return fail("cannot make the namespaces");
    // No duplicate-address wait: the host's link-local address is there before the first look.
    Sh("ip netns exec " + kHost + " sysctl -qw net.ipv6.conf.default.accept_dad=0");
    if (!JoinByVeth({kHost, "Ethernet", {"192.168.77.2/24"}}, {kUplink, "lan", {"192.168.77.1/24"}}) ||
        !JoinByVeth({kVps, "eth0", {std::string(kVpsIP) + "/24", std::string(kRefusing) + "/32"}},
                    {kUplink, "wan", {"198.51.100.1/24"}}) ||
        Sh(h + "route add default via 192.168.77.1 && " + v + "route add default via 198.51.100.1 && " + u +
           "route add " + kRefusing + "/32 via " + kVpsIP + " && ip netns exec " + kUplink +
           " sysctl -qw net.ipv4.ip_forward=1") != 0)
      return fail("cannot join the namespaces");
    for (const char* a : {kWeb, kDns, kCollector, kSite, kProbe})
      if (Sh(u + "addr add " + a + "/32 dev lo") != 0) return fail("cannot add the uplink's addresses");
    if (!LoadCounters(kUplink, kCounters)) return fail("cannot load the uplink's counters");
    for (const auto& n : {kHost, kVps}) {
      fs::create_directories("/etc/netns/" + n);
      std::ofstream("/etc/netns/" + n + "/resolv.conf") << "nameserver " << kDns << "\n";
    }
    setenv("QV_PLATFORM_RESOLV_CONF", ("/etc/netns/" + kHost + "/resolv.conf").c_str(), 1);

    auto accept = [](int, const std::string&) {};
    if (!web.Start(kUplink, kWeb, 80, accept, false, 1000) || !dns.Start(kUplink, kDns, 53, kWeb))
      return fail("a peer did not start");
    // The tunnel's health probe target: a TLS alert back for the client hello.
    if (!probe.Start(
            kUplink, kProbe, 443,
            [](int fd, const std::string&) {
              char buf[4096];
              if (recv(fd, buf, sizeof buf, 0) > 0) SendAll(fd, "\x15\x03\x03\x00\x02\x02\x28", 7);
            },
            true, 10000))
      return fail("a peer did not start");

    g_secret = "ps" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}());
    if (!StartServer()) return fail("ss-server did not start");

    // The collector and the release site live in the uplink; one bundle of their authorities is
    // what every qv program here trusts, the way downloads and uploads trust any.
    fs::create_directories(g_root + "/ca");
    testing::TestCA ca = testing::MakeTestCA(g_root + "/ca", {kCollector});
    if (ca.CAFile.empty()) return fail("openssl could not make the collector's certificate");
    InNs(kUplink, [&] { collector = std::make_unique<testing::HTTPSCollector>(ca, kCollector); }).join();
    if (!collector || !collector->Ok()) return fail("the collector did not start");
    if (!site.Start(kSite, kUplink)) return fail("the release site did not start: " + site.ServerLog());
    std::string bundle = g_root + "/trusted.pem";
    std::ofstream(bundle) << Slurp(ca.CAFile) << Slurp(site.CAFile());
    setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    setenv("QV_TEST_RELEASE_BASE", site.Base().c_str(), 1);
    // The report's after picture and the upload timer, shortened.
    setenv("QV_REPORT_AFTER_DELAY", "2s", 1);
    setenv("QV_REPORT_SEND_EVERY", "1s", 1);

    if (!StartFilterDaemon(filterd, QV_FILTERD, kHost, g_root + "/filterd.log"))
      return fail("the filter daemon did not start");
    if (!EnterNetns(kHost)) return fail("cannot enter " + kHost);
    return true;
  }

  // The shadowsocks server on the VPS, listening once this returns true.
  bool StartServer() {
    std::string conf = g_root + "/ss-server.json";
    std::ofstream(conf) << R"({"server":")" << kVpsIP
                        << R"(","server_port":8388,"method":"chacha20-ietf-poly1305",)"
                        << R"("password":")" << g_secret << R"(","mode":"tcp_and_udp"})";
    fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write);
    static int n = 0;
    if (!ssServer.Start({"ip", "netns", "exec", kVps, "/usr/bin/ss-server", "-c", conf},
                        g_root + "/ss-server-" + std::to_string(n++) + ".log"))
      return false;
    return WaitUntil(
        [&] { return Sh("ip netns exec " + kVps + " ss -Hltn 'sport = :8388' | grep -q 8388") == 0; }, 5s);
  }

  void Down() {
    EnterNetns("");
    (void)scm::ControlService("qv", scm::Control::kStop);
    WaitUntil([] { return scm::QueryServiceStatus("qv").value_or({}).state == scm::State::kStopped; }, 20s);
    (void)scm::DeleteService("qv");
    filterd.Stop();
    for (const auto& n : {kHost, kUplink, kVps}) {
      std::string pids = Out("ip netns pids " + n);
      std::replace(pids.begin(), pids.end(), '\n', ' ');
      if (!pids.empty()) Sh("kill -9 " + pids + " 2>/dev/null");
    }
    ssServer.Kill(SIGKILL);
    web.Stop();
    probe.Stop();
    dns.Stop();
    collector.reset();
    site.Stop();
    DeleteNamespaces({kHost, kUplink, kVps});
    for (const auto& n : {kHost, kVps}) fs::remove_all("/etc/netns/" + n);
  }
};
World* g_world = nullptr;

std::string Link(const char* server) {
  return std::string("ss://chacha20-ietf-poly1305:") + g_secret + "@" + server + ":8388";
}

// The installed qv (from C:\Program Files\qv\qv.exe) in the host namespace.
testing::ProgramResult Qv(std::vector<std::string> args) {
  args.insert(args.begin(), platform::ProgramFilesExe());
  testing::ProgramOptions o;
  o.unset = {"QV_STATUS_SOCKET"};
  o.timeoutMs = 240000;
  return testing::RunProgram(args, o);
}

nlohmann::json Status() {
  auto r = testing::RunProgram({"/usr/bin/curl", "-s", "-m", "5", "--unix-socket",
                                platform::ProgramDataDir() + "/guardian.sock", "http://local/v1/status"});
  return nlohmann::json::parse(r.out, nullptr, false);
}
bool Protected() {
  auto s = Status();
  return s.is_object() && s.value("protection_state", "") == "protected";
}

std::string Logs() {
  std::string d = platform::ProgramDataDir();
  return "--- qv-guard.err.log\n" + Slurp(d + "/qv-guard.err.log") + "--- qv.log\n" + Slurp(d + "/qv.log");
}

// The stored reports whose name holds part.
std::vector<fs::path> Reports(const std::string& part) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(platform::StateDir() + "/reports", ec))
    if (e.path().filename().string().find(part) != std::string::npos &&
        e.path().filename().string().front() != '.')
      out.push_back(e.path());
  return out;
}

// New connection attempts to the web server and queries to the resolver, from the host, until
// the object goes.
class Stream {
 public:
  Stream() {
    t_ = InNs(kHost, [this] {
      while (!stop_) {
        Connects(kWeb, 80, 200);
        DNSQuery();
        ++attempts_;
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  // Stops the stream; how many rounds it made.
  int Stop() {
    if (t_.joinable()) {
      stop_ = true;
      t_.join();
    }
    return attempts_;
  }
  ~Stream() { Stop(); }

 private:
  static void DNSQuery() {
    static const uint8_t q[] = {0x12, 0x34, 1,   0,   0, 1,   0,   0, 0, 0, 0, 0, 4,
                                'p',  'a',  'g', 'e', 2, 'q', 'v', 0, 0, 1, 0, 1};
    socklen_t len;
    auto to = SockAddr(kDns, 53, &len);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sendto(fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&to), len);
    std::this_thread::sleep_for(2ms);
    close(fd);
  }
  std::atomic<bool> stop_{false};
  std::atomic<int> attempts_{0};
  std::thread t_;
};

class ProtectedService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string data = platform::ProgramDataDir();
    fs::create_directories(data);
    fs::create_directories(platform::ProgramFilesDir());
    fs::copy_file(QV_INSTALLED_EXE, platform::ProgramFilesExe(), fs::copy_options::overwrite_existing);
    // The transport is the demo's stand-in that becomes ss-local: a real shadowsocks tunnel.
    std::ofstream(data + "/config.yaml") << "singbox_bin: " << QV_DEMO_TRANSPORT << "\nkillswitch: true\n"
                                         << "reports_endpoint: " << g_world->collector->URL() << "\n";
    // A journal another edition left mid-update, there before any Guardian starts: this
    // edition has no update hook and never opens it.
    fs::create_directories(platform::StateDir() + "/update");
    std::ofstream(Journal()) << R"({"transaction_id":"tx-9","from_version":"v0.5.21","to_version":"v0.5.22",)"
                             << R"("phase":"activating","asset_digest":")" << std::string(64, 'a')
                             << R"(","snapshot_path":"x","started_at":"2026-01-01T00:00:00Z",)"
                             << R"("updated_at":"2026-01-01T00:00:00Z"})";
    journal_ = Slurp(Journal());
    journalTime_ = fs::last_write_time(Journal());
  }
  static std::string Journal() { return platform::StateDir() + "/update/transaction.json"; }
  static inline std::string journal_;
  static inline fs::file_time_type journalTime_;
  // Protection on with the healthy link, however the test before ended.
  void UpWithTheVPS() {
    auto setup = Qv({"setup", Link(kVpsIP)});
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    auto up = Qv({"up"});
    ASSERT_EQ(up.status, 0) << up.out << up.err << Logs();
    ASSERT_TRUE(WaitUntil(Protected, 30s, 100ms)) << Status().dump() << Logs();
  }
};

TEST_F(ProtectedService, AFailureReportIsKeptWhileBlockedAndLeavesThroughTheTunnel) {
  ResetCounters(kUplink);
  // A server that refuses: the Core's start fails, the host stays blocked.
  auto setup = Qv({"setup", Link(kRefusing)});
  ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
  auto up = Qv({"up"});
  EXPECT_NE(up.status, 0) << up.out << up.err;

  std::vector<fs::path> found;
  ASSERT_TRUE(WaitUntil(
      [&] {
        found = Reports("-corestart_");
        return !found.empty() && Slurp(found[0]).find("\"protection_after\"") != std::string::npos;
      },
      90s, 200ms))
      << Logs();
  const fs::path report = found[0];
  const std::string text = Slurp(report);
  struct stat st {};
  ASSERT_EQ(stat(report.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(report.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(text.find("\"signature\": \"corestart:"), std::string::npos) << text;
  EXPECT_EQ(text.find(kRefusing), std::string::npos) << "the server's address in the clear:\n" << text;
  // The file form escapes "<" and ">".
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(server \\u003cip-[0-9]+\\u003e:8388)"))) << text;
  EXPECT_FALSE(Reports("-attention_").empty())
      << "the Manager's own report is missing beside the start failure's";
  EXPECT_NE(text.find("[guardian] "), std::string::npos) << text;
  EXPECT_NE(text.find("[core] "), std::string::npos) << text;
  EXPECT_EQ(text.find(g_secret), std::string::npos) << "the link's password in the report";
  auto listed = Qv({"reports"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find(report.filename().string().substr(0, 15)), std::string::npos) << listed.out;

  // Blocked: uploads wait, whatever the timer says.
  std::this_thread::sleep_for(4s);
  EXPECT_TRUE(g_world->collector->Requests().empty()) << "a report left while the host was blocked";

  // Off: still nothing.
  ASSERT_EQ(Qv({"down"}).status, 0);
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(g_world->collector->Requests().empty()) << "a report left while protection was off";
  UpWithTheVPS();
  // Both stored reports leave, one after the other: wait for the one read above.
  std::vector<testing::ReceivedRequest> got;
  bool seen = false;
  WaitUntil(
      [&] {
        got = g_world->collector->Requests();
        seen = std::any_of(got.begin(), got.end(), [&](const auto& r) { return r.Body == text; });
        return seen;
      },
      60s, 200ms);
  ASSERT_FALSE(got.empty()) << Logs();
  for (const auto& r : got) {
    EXPECT_EQ(r.Peer, kVpsIP) << "a report did not come through the tunnel";
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Headers.count("content-type") ? r.Headers.at("content-type") : "", "application/json");
    EXPECT_EQ(r.Headers.count("user-agent") ? r.Headers.at("user-agent") : "", "qv-guardian/v0.5.22");
  }
  EXPECT_TRUE(seen) << "no upload was the stored report byte for byte";
  EXPECT_EQ(CounterPackets(kUplink, "conn"), 0) << "the host reached the uplink beside the tunnel";
}

TEST_F(ProtectedService, AnUpdateReplacesGuardianAndCoreWhileProtectionStaysOn) {
  if (!Protected()) UpWithTheVPS();
  if (HasFatalFailure()) return;
  auto pkg = testing::MakeZip({{"qv/qv.exe", Slurp(QV_NEXT_EXE)}});
  g_world->site.Publish("v0.5.23", "v0.5.23", {{.Bytes = pkg, .SHA256 = "", .Size = -1}});
  ResetCounters(kUplink);
  testing::ProgramResult r;
  {
    Stream stream;
    r = Qv({"update"});
    EXPECT_GT(stream.Stop(), 10) << "the host sent next to nothing during the update";
  }
  EXPECT_EQ(r.status, 0) << r.out << r.err << Logs();
  EXPECT_NE(r.out.find("✅ SHA256 verified"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("✓ The qv Guardian and the core run v0.5.23; protection stayed on."),
            std::string::npos)
      << r.out << Logs();
  EXPECT_TRUE(Slurp(platform::ProgramFilesExe()) == Slurp(QV_NEXT_EXE)) << "the program is not the next one";
  auto st = Qv({"status", "--json"});
  auto j = nlohmann::json::parse(st.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << st.out << st.err;
  EXPECT_EQ(j.value("core_version", ""), "v0.5.23") << st.out;
  EXPECT_EQ(j.value("protection_state", ""), "protected") << st.out;
  EXPECT_EQ(CounterPackets(kUplink, "conn"), 0)
      << "connection attempts left beside the tunnel during the update";
  EXPECT_EQ(CounterPackets(kUplink, "dns"), 0) << "DNS queries left beside the tunnel during the update";
  // The download itself came through the tunnel: the site saw the updater's agent.
  EXPECT_NE(g_world->site.ServerLog().find("qv-update/v0.5.22"), std::string::npos)
      << g_world->site.ServerLog();
  EXPECT_EQ(Qv({"down"}).status, 0);
}

// The host as the Guardian's reconcile loop observes it: a capturing Core's TUN carries both
// halves of the address space; a killed Core that cannot come back leaves the items it answered
// for unobservable, in the Guardian's status too.
// With that journal in place protection still comes on, and a root update request is refused
// as unavailable without touching the running Core, the journal or the update folders.
TEST_F(ProtectedService, AJournalOfAnotherEditionIsLeftAloneAndUpdatesAreUnavailable) {
  UpWithTheVPS();
  if (HasFatalFailure()) return;
  const nlohmann::json before = Status();
  auto r = testing::RunProgram(
      {"/usr/bin/curl", "-s", "-m", "30", "-w", "\n%{http_code}", "--unix-socket",
       platform::ProgramDataDir() + "/guardian.sock", "http://local/v1/update", "--data-binary",
       R"({"transaction_id":"tx-1","from_version":"v0.5.22","to_version":"v0.5.23","asset_sha256":")" +
           std::string(64, 'a') + R"(","package_path":"C:\\qv\\pkg.zip"})"});
  EXPECT_EQ(r.out, "{\"code\":\"update_unavailable\",\"error\":\"guardian operation failed\"}\n\n500");
  const nlohmann::json after = Status();
  EXPECT_EQ(after.value("protection_state", ""), "protected") << after.dump();
  EXPECT_EQ(after.value("core_pid", 0), before.value("core_pid", -1));
  EXPECT_EQ(after.value("phase", ""), before.value("phase", ""));
  EXPECT_EQ(Slurp(Journal()), journal_);
  EXPECT_EQ(fs::last_write_time(Journal()), journalTime_);
  for (const char* dir : {"/update/staging", "/update/snapshots"}) {
    ASSERT_TRUE(fs::is_directory(platform::StateDir() + dir)) << dir;
    EXPECT_TRUE(fs::is_empty(platform::StateDir() + dir)) << dir;
  }
}

TEST_F(ProtectedService, TheObservedStateFollowsTheCore) {
  if (!Protected()) UpWithTheVPS();
  if (HasFatalFailure()) return;
  base::Context ctx = base::Context::Background();
  auto seen = observe::Observe(ctx, observe::LiveDeps(coreapi::DefaultSocketPath()));
  EXPECT_EQ(seen.CaptureOK, Tristate::True()) << seen.ToJSON().dump();
  ASSERT_FALSE(seen.CaptureInterface.empty()) << seen.ToJSON().dump();
  EXPECT_EQ(Sh("ip link show dev " + seen.CaptureInterface + " type tun >/dev/null"), 0)
      << seen.CaptureInterface << " is not this host's TUN";
  EXPECT_EQ(seen.CoreSocket, Tristate::True());
  EXPECT_EQ(seen.TunnelHealthy, Tristate::True());
  EXPECT_EQ(seen.BarrierPresent, Tristate::False());
  EXPECT_TRUE(seen.UnobservableItems().empty()) << seen.ToJSON().dump();

  // The server goes away, then the Core: its restarts fail and the host stays blocked.
  g_world->ssServer.Kill(SIGKILL);
  const int core = Status().value("core_pid", 0);
  ASSERT_GT(core, 0);
  ASSERT_EQ(kill(core, SIGKILL), 0);
  const std::vector<std::string> unobservable = {"capture_ok", "tunnel_healthy"};
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto st = Status();
        return st.is_object() && st.contains("reconcile") &&
               st["reconcile"].value("unobservable", std::vector<std::string>{}) == unobservable;
      },
      90s, 200ms))
      << Status().dump() << Logs();
  seen = observe::Observe(ctx, observe::LiveDeps(coreapi::DefaultSocketPath()));
  EXPECT_EQ(seen.CoreSocket, Tristate::False());
  EXPECT_EQ(seen.CaptureOK, Tristate::Unknown());
  EXPECT_EQ(seen.UnobservableItems(), unobservable);
  ASSERT_EQ(seen.Errors.size(), 2u) << seen.ToJSON().dump();
  EXPECT_EQ(seen.Errors[0].Item, "capture_ok");
  EXPECT_EQ(seen.Errors[1].Item, "core_socket");
  EXPECT_TRUE(WaitUntil([] { return !Protected(); }, 60s, 200ms)) << "protected without a Core";

  // The server back: the Guardian brings the Core back on its own.
  ASSERT_TRUE(g_world->StartServer());
  ASSERT_TRUE(WaitUntil(Protected, 120s, 200ms)) << Status().dump() << Logs();
  EXPECT_EQ(Qv({"down"}).status, 0);
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  using namespace qv;
  ::testing::InitGoogleTest(&argc, argv);
  g_root = nstest::MakePlatformRoot("qv-protected-service", true);
  World w;
  g_world = &w;
  return nstest::RunInWorld(w, g_root);
}
