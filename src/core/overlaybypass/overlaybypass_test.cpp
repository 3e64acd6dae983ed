/*
 * Tests the relay bypass lists, the source that keeps them current and the handling of overlay
 * tenants, without leaving the machine. The fetch test runs a real HTTPS server on loopback and
 * swaps the served body between calls. The source test feeds results to Apply by hand and then
 * runs the worker once to see that it stops. The tenant test seeds a made-up machine under a
 * temporary root, and detection, relay lists and the worker's fetch all depend on that seed until
 * the root is removed at the end.
 */
#include "core/overlaybypass/overlaybypass.h"
#include "core/overlaybypass/overlaybypass_internal.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/iphlp/iphlp.h"
#include "support/run_program.h"

namespace qv::overlaybypass {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The port in a is zero when bind is called, so the kernel picks an unused one and getsockname
// reads back which. The socket is closed before returning so that the server can bind the same
// port.
int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// An HTTPS server on loopback with a certificate of its own, serving the files of a
// directory (openssl's s_server in its web mode).
class HTTPSFixture {
 public:
  HTTPSFixture() {
    char tmpl[] = "/tmp/qv-derp-XXXXXX";
    dir = mkdtemp(tmpl);
    fs::create_directories(dir + "/www/derpmap");
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
        dir + "/key.pem' -out '" + dir + "/cert.pem' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    port = FreePort();
    // All the child uses is made here: it only changes folder, points its output away and execs.
    const std::string www = dir + "/www";
    const qv::testing::ExecArgs server({qv::testing::FindInPath("openssl"), "s_server", "-quiet", "-WWW",
                                        "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                        dir + "/cert.pem", "-key", dir + "/key.pem"});
    pid = fork();
    if (pid == 0) {
      // With -WWW the server resolves request paths against its current folder, hence the chdir.
      // The certificate and key are passed as absolute paths, so they still resolve afterwards.
      // _exit leaves the child without running the exit handlers copied from the test process.
      if (chdir(www.c_str()) != 0) _exit(127);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      server.Exec();
    }
    // Up to 200 tries, 20 ms apart, give the server about 4 seconds to start. Each try takes a new
    // socket, since one whose connect failed can't be relied on for another.
    for (int i = 0; i < 200; ++i) {  // ready once it accepts
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(s);
      if (up) break;
      std::this_thread::sleep_for(20ms);
    }
  }
  // The child is reaped before its folder is deleted, so no server is still reading from it and no
  // zombie is left behind.
  ~HTTPSFixture() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    fs::remove_all(dir);
  }
  // The temporary stream truncates the old body and closes at the end of the statement, so the new
  // one is on disk before the next fetch. The server needs no restart between bodies.
  void Serve(const std::string& body) { std::ofstream(dir + "/www/derpmap/default") << body; }
  DERPSource Source() const {
    return {"https://127.0.0.1:" + std::to_string(port) + "/derpmap/default", dir + "/cert.pem"};
  }
  std::string dir;
  int port = 0;
  pid_t pid = -1;
};

// Region 1 repeats an address and has an empty one, region 2 has a usable node with an IPv6
// address beside it, and region 3 carries IPv6 text in its IPv4 field. Of these five nodes, two
// distinct IPv4 addresses remain.
TEST(DERPMap, FetchedOverHTTPS) {
  HTTPSFixture https;
  https.Serve(
      R"({"Regions":{"1":{"Nodes":[{"IPv4":"203.0.113.10"},{"IPv4":"203.0.113.10"},{"IPv4":""}]},)"
      R"("2":{"Nodes":[{"IPv4":"203.0.113.20","IPv6":"2001:db8::1"}]},"3":{"Nodes":[{"IPv4":"2001:db8::2"}]}}})");
  auto list = tailscaleDERPBypassCIDRs({}, https.Source());
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 18u);  // two nodes, then the control-plane block
  // Only the nodes are sorted before comparing, so the test doesn't fix their order. The
  // control-plane block must follow them: indexes 2 to 17 hold .101 to .116, 16 addresses.
  std::vector<std::string> nodes(list->begin(), list->begin() + 2);
  std::sort(nodes.begin(), nodes.end());
  EXPECT_EQ(nodes, (std::vector<std::string>{"203.0.113.10/32", "203.0.113.20/32"}));
  EXPECT_EQ((*list)[2], "192.200.0.101/32");
  EXPECT_EQ(list->back(), "192.200.0.116/32");

  https.Serve(R"({"Regions":{"1":{"Nodes":[{"IPv4":"","IPv6":"2001:db8::1"}]}}})");
  EXPECT_EQ(tailscaleDERPBypassCIDRs({}, https.Source()).error().Message(), "the DERP map has no IPv4 nodes");
  // A body that isn't JSON yields no addresses, so it ends in the same error as a valid map
  // without IPv4 nodes.
  https.Serve("not json");
  EXPECT_EQ(tailscaleDERPBypassCIDRs({}, https.Source()).error().Message(), "the DERP map has no IPv4 nodes");

  // Unreachable or untrusted: the bootstrap falls back to the 26 built-in entries.
  DERPSource untrusted = https.Source();
  // The server is still up and the URL is unchanged; only the CA file differs, so it is the trust
  // setup that makes this fetch fail.
  untrusted.CAFile = "/nonexistent/ca.pem";
  auto err = tailscaleDERPBypassCIDRs({}, untrusted);
  ASSERT_FALSE(err.ok());
  // Only the prefix is checked, because the rest is the wrapped error's own text.
  EXPECT_EQ(err.error().Message().rfind("could not fetch the DERP map: ", 0), 0u) << err.error().Message();
  auto boot = tailscaleBootstrapBypassCIDRs({}, untrusted);
  EXPECT_EQ(boot.size(), 26u);
  // The 26 are 10 relays followed by 16 control-plane addresses, in that order.
  EXPECT_EQ(boot, mergeBypassCIDRs({tailscaleBuiltinRelayCIDRs(), tailscaleControlplaneFallbackCIDRs()}));
}

TEST(BypassSource, BackoffAndApply) {
  std::vector<int> secs;
  for (int a = 0; a < 8; ++a)
    secs.push_back(static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(TailscaleBypassSource::Backoff(a, false)).count()));
  // The delay doubles from 20 s and is capped at 600: attempt 4 gives 320, attempt 5 would give
  // 640 and is cut to 600.
  EXPECT_EQ(secs, (std::vector<int>{20, 40, 80, 160, 320, 600, 600, 600}));
  // Doubling 20 forty times doesn't fit in 32 bits, so a large attempt number must still land on
  // the cap.
  EXPECT_EQ(TailscaleBypassSource::Backoff(40, false), std::chrono::seconds(600));
  EXPECT_EQ(TailscaleBypassSource::Backoff(0, true), std::chrono::hours(6));

  // Apply returns whether the held list changed, which is separate from success: the reordered
  // list returns false, yet Succeeded() is true afterwards. A failed or empty result leaves the
  // held list as it was.
  TailscaleBypassSource src({"a/32", "b/32"});
  EXPECT_FALSE(src.Apply({"b/32", "a/32"}, {}));  // the same set in another order
  EXPECT_TRUE(src.Succeeded());
  EXPECT_FALSE(src.Apply({}, {}));  // an empty list is no success and changes nothing
  EXPECT_FALSE(src.Apply({"c/32"}, base::New("down")));
  EXPECT_EQ(src.CIDRs(), (std::vector<std::string>{"a/32", "b/32"}));
  // The comparison ignores order but not the number of entries, so three entries against two is a
  // change even though the distinct values are equal.
  EXPECT_TRUE(src.Apply({"a/32", "a/32", "b/32"}, {}));  // repeats count
  EXPECT_TRUE(src.Apply({"c/32"}, {}));
  EXPECT_EQ(src.CIDRs(), (std::vector<std::string>{"c/32"}));

  // The worker stops as soon as its context ends.
  auto [ctx, cancel] = base::WithCancel({});
  std::thread t([&, c = ctx] {
    src.Run(c, [](const base::Context&) -> base::Result<std::vector<std::string>> {
      return std::vector<std::string>{};
    });
  });
  // The cancel may come before or after the thread enters Run, and both must end it. A Run that
  // missed it would leave join waiting.
  cancel({});
  t.join();
}

TEST(OverlayTenants, DetectionRelaysAndTheLateWarning) {
  char tmpl[] = "/tmp/qv-overlay-XXXXXX";
  std::string root = mkdtemp(tmpl);
  // The variable has to be set before Seed, which stores the machine under this root, and stay set
  // for as long as detection is used.
  setenv("QV_PLATFORM_ROOT", root.c_str(), 1);
  platform::iphlp::Machine m;
  platform::iphlp::Interface eth;
  eth.luid = platform::iphlp::MakeLuid(6, 1);
  eth.index = 1;
  eth.alias = "Ethernet";
  eth.addresses = {"192.168.1.10/24"};
  // The second interface is a copy of the first with its own identity, alias and address. Exactly
  // one tenant in the result shows that the plain Ethernet interface isn't taken for an overlay.
  platform::iphlp::Interface zt = eth;
  zt.luid = platform::iphlp::MakeLuid(6, 2);
  zt.index = 2;
  zt.alias = "ztabcdef";
  zt.addresses = {"10.147.17.5/24"};
  m.interfaces = {eth, zt};
  ASSERT_FALSE(platform::iphlp::Seed(m));
  auto tenants = DetectOverlayTenants();
  ASSERT_EQ(tenants.size(), 1u);
  EXPECT_EQ(tenants[0].Name, "zerotier");

  // Every relay address unusable: the fallback list; one usable: only that one.
  overlay::Resolve privateOnly = [](const std::vector<std::string>&) {
    return std::vector<base::IPAddr>{*base::IPAddr::Parse("10.0.0.1"), *base::IPAddr::Parse("100.64.1.1"),
                                     *base::IPAddr::Parse("198.18.0.9")};
  };
  auto fallback = overlayRelayBypass(tenants, privateOnly);
  EXPECT_EQ(fallback.size(), 5u);
  overlay::Resolve one = [](const std::vector<std::string>&) {
    return std::vector<base::IPAddr>{*base::IPAddr::Parse("10.0.0.1"), *base::IPAddr::Parse("203.0.113.77")};
  };
  EXPECT_EQ(overlayRelayBypass(tenants, one), std::vector<std::string>{"203.0.113.77/32"});

  // ZeroTier without Tailscale: the worker's fetch succeeds with ZeroTier's relays alone.
  auto fetched = OverlayAwareBypassFetch({}, {}, one);
  // No tenant list is passed here, unlike in InitialOverlayBypass below, so the result rests on
  // the seeded machine.
  ASSERT_TRUE(fetched.ok());
  EXPECT_EQ(*fetched, std::vector<std::string>{"203.0.113.77/32"});
  auto initial = InitialOverlayBypass({}, {}, tenants, one);
  EXPECT_EQ(initial, std::vector<std::string>{"203.0.113.77/32"});

  status::Warning w;
  // ZeroTier is in both lists, so only tailscale counts as new and is named in the warning.
  LateTenantWarning(TenantsAppearedSince({"zerotier"}, {"zerotier", "tailscale"}), w);
  EXPECT_EQ(w.Name, "overlay_started_late");
  EXPECT_EQ(w.Severity, "warn");
  EXPECT_EQ(w.Detail,
            "tailscale started after qv did; its relay bypass will catch up on the next route reinstall, but "
            "its DNS "
            "namespace is not being resolved");
  EXPECT_EQ(w.Hint, "restart qv (qv down && qv up) to give tailscale its DNS split");
  // The same warning object is reused, so each call must overwrite it. The names come out in
  // alphabetical order although they were given the other way round.
  LateTenantWarning(TenantsAppearedSince({}, {"zerotier", "tailscale"}), w);
  EXPECT_EQ(w.Detail.rfind("tailscale, zerotier started after qv did", 0), 0u);
  // With no late tenants the earlier warning is cleared, not left standing.
  LateTenantWarning({}, w);
  EXPECT_TRUE(w.Name.empty());
  unsetenv("QV_PLATFORM_ROOT");
  fs::remove_all(root);
}

}  // namespace
}  // namespace qv::overlaybypass
