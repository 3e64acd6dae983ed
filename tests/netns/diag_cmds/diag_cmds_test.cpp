// The diagnostic commands for real: `qv run` as root in namespace H with a temporary platform
// root, its transport fixture carrying the proxied connections to the SOCKS5 server of the
// uplink namespace U. The platform's model of H names H's veth as the physical NIC; the Core
// takes the two halves of the address space into its TUN in that model, and the test gives
// the kernel the same routes. A proxy rule covers a target whose port 80 answers and whose
// port 81 refuses, so the Core's counts, failure kinds and deltas are real.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "support/netns.h"
#include "support/run_program.h"
#include "support/testpeers.h"

namespace {

using namespace std::chrono_literals;
using namespace qv::nstest;
using qv::testing::ProgramOptions;
using qv::testing::ProgramResult;
using qv::testing::RunProgram;

// The SOCKS5 server, the echo server and H's default route all use this address, so traffic for it
// must stay on the veth and out of the TUN.
constexpr const char* kGateway = "10.78.0.1";  // U's end of the veth pair
constexpr const char* kHostIP = "10.78.0.2";
constexpr const char* kProxied = "203.0.113.20";  // under the proxy rule
constexpr const char* kDirect = "203.0.113.30";   // under the direct rule

// Set in main before the World is brought up. The namespace and veth names end in the process id,
// so two runs on one machine do not collide.
std::string g_h, g_u, g_tmp, g_vh, g_root;

// Up builds from the bottom: namespaces, addresses and routes, servers, model and config files,
// the Core, then the routes into its TUN. Each stage needs the one before it, and a failed stage
// ends Up through fail with its own message.
struct World : WorldBase {
  TCPResponder web, echo;
  std::unique_ptr<qv::testpeers::Child> socks;
  Program core;

  static void page(int fd, const std::string&) {
    char buf[2048];
    std::string req;
    // The request head may arrive in pieces, so reading goes on until the blank line that ends it.
    // The cap stops a peer that never sends one: the last read can start at 8191 bytes and add
    // 2048, so req holds at most 10239.
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 8192) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      // A close, an error or a timeout before the head is complete ends the exchange without a
      // reply.
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n";
    // If the peer has already closed, MSG_NOSIGNAL turns the SIGPIPE that would kill the whole
    // test process into a plain error return.
    send(fd, resp.data(), resp.size(), MSG_NOSIGNAL);
  }
  // Serves the address given to the Core's --probe. It answers one read of up to 4096 bytes and
  // does not loop.
  static void echoOnce(int fd, const std::string&) {
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
  }

  bool Up() {
    std::string why;
    if (!AddNamespaces({g_h, g_u}, &why)) return fail("SKIPPED: network namespaces unavailable: " + why);
    if (!JoinByVeth({g_h, g_vh, {std::string(kHostIP) + "/24"}},
                    {g_u, "qvxu" + std::to_string(getpid()), {std::string(kGateway) + "/24"}}) ||
        Sh("ip -n " + g_h + " route add default via " + kGateway + " && ip -n " + g_u + " addr add " +
           kProxied + "/32 dev lo && ip -n " + g_u + " addr add " + kDirect + "/32 dev lo && ip -n " + g_u +
           " route add 198.51.100.0/24 via " + kHostIP) != 0)
      return fail("building the namespaces failed");
    // The addresses must be on U's loopback by now, or the bind to them fails. web listens on port
    // 80 alone, so U's kernel refuses port 81, which gives the tests their failures.
    if (!web.Start(g_u, kProxied, 80, page, true, 5000) ||
        !echo.Start(g_u, kGateway, 7, echoOnce, true, 5000))
      return fail("the uplink's servers did not start");
    // Port 1080 here must match the server line of config.yaml below. The child is kept in socks,
    // so it runs until Down resets it.
    auto ms = qv::testpeers::Child::Spawn(
        {"/usr/sbin/ip", "netns", "exec", g_u, "/usr/bin/microsocks", "-i", kGateway, "-p", "1080"});
    if (!ms.ok()) return fail(ms.error().Message());
    socks = std::move(*ms);

    std::filesystem::create_directories(g_root + "/.platform/iphlp");
    std::ofstream(g_root + "/.platform/iphlp/machine.json")
        << R"({"interfaces":[{"alias":")" << g_vh << R"(","index":7,"type":6,"metric_v4":25,"addresses":[")"
        << kHostIP << R"(/24"],"dns":[")" << kGateway
        << R"("]}],"routes":[{"prefix":"0.0.0.0/0","next_hop":")" << kGateway << R"(","interface":")" << g_vh
        << R"(","metric":0},{"prefix":"10.78.0.0/24","next_hop":)"
        << R"("0.0.0.0","interface":")" << g_vh << R"(","metric":256}]})";
    // One address under each kind of rule. These are address rules with no host names, which is
    // why explain later reports user_proxy_ip as the source.
    std::ofstream(g_tmp + "/config.yaml") << "server: \"ss://aes-128-gcm:pw@" << kGateway << ":1080\"\n"
                                          << "data_dir: " << g_root << "/data\n"
                                          << "singbox_bin: " << QV_FAKE_TRANSPORT << "\n"
                                          << "rules:\n    - direct: [" << kDirect << "/32]\n"
                                          << "      proxy: [" << kProxied << "/32]\n";
    // exec replaces the shell with the Core, and ip netns exec does the same before it. The
    // process that core holds is therefore the Core itself, so the SIGKILL of a later test hits it
    // and not a wrapper.
    std::string cmd = "export QV_PLATFORM_ROOT=" + g_root + " FAKE_FORWARD=1 && exec " + QV_EXE + " run -c " +
                      g_tmp + "/config.yaml --probe " + kGateway + ":7 --tun qvx0";
    if (!core.Start({"/usr/sbin/ip", "netns", "exec", g_h, "/bin/sh", "-c", cmd}, g_tmp + "/core.log"))
      return fail("the Core could not be started");
    // The ip commands below name qvx0 and fail while the device does not exist, so the Core must
    // report its takeover first.
    if (!core.WaitForOutput("\u2705 qv has taken over this machine. ", 60s))
      return fail("the Core did not start:\n" + core.Output());
    if (Sh("ip -n " + g_h + " addr add 198.51.100.1/30 dev qvx0 && ip -n " + g_h +
           " route add 0.0.0.0/1 dev qvx0 && ip -n " + g_h + " route add 128.0.0.0/1 dev qvx0") != 0)
      return fail("routing into the TUN failed:\n" + core.Output());
    return true;
  }

  // The Core goes first, while its peers still run, and the namespaces go last, after the
  // processes in them. Resetting an empty socks does nothing, so it need not have been started.
  void Down() {
    core.Stop();
    web.Stop();
    echo.Stop();
    socks.reset();
    DeleteNamespaces({g_h, g_u});
  }
};

// Points at main's local World, through which the tests read the Core's output and kill it.
World* g_world = nullptr;

// `qv <args>` in H under the Core's platform root.
ProgramResult Qv(const std::vector<std::string>& args) {
  // The arguments are passed as a vector, with no shell command line to quote them for.
  std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", g_h, QV_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  ProgramOptions o;
  // The same root as the Core's, so that the command and the Core work from one model of the
  // machine.
  o.env["QV_PLATFORM_ROOT"] = g_root;
  o.env["QV_LOG_ARCHIVE_DIR"] = g_tmp + "/archives";
  // A value inherited from the caller's environment would otherwise reach the command.
  o.unset = {"QV_STATUS_SOCKET"};
  o.timeoutMs = 60000;
  return RunProgram(argv, o);
}

// The checks are non-fatal, so a test goes on after a bad result. Unparsable output becomes an
// empty object, and the caller's own comparisons then fail too.
qv::base::Json JSONOf(const ProgramResult& r) {
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  auto j = qv::base::ParseJson(r.out);
  EXPECT_TRUE(j.ok()) << r.out;
  return j.ok() ? *j : qv::base::Json::object();
}

// With -s a refused connection yields empty text, not a message, and curl's exit status is not
// looked at here. The limit of 20 seconds keeps a stuck connection from hanging the test.
std::string Curl(const std::string& url) {
  return Out("ip netns exec " + g_h + " curl -s --max-time 20 " + url + " 2>&1");
}

// Returns the text of the first line with this label, or an empty string, which then shows up as a
// mismatch in the caller's comparison.
std::string LineWith(const qv::base::Json& machine, const std::string& label) {
  for (const auto& l : machine["lines"])
    if (l["label"] == label) return l["text"];
  return "";
}

// Five connections answered and five refused at the far side, all under one proxy rule (an
// address rule, which the Core counts without a rule text).
TEST(DiagCommands, ExplainNamesTheRuleItsCountsAndWhatTheFailuresPointAt) {
  // Five rounds of one answered and one refused connection make the 10 attempts and 5 failures
  // expected below. The counts are exact for the Core's whole run, so this test must come before
  // others that send traffic to the proxied address.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Curl(std::string("http://") + kProxied + "/"), "ok") << g_world->core.Output();
    Curl(std::string("http://") + kProxied + ":81/");
  }
  // Only port 80 is asked about, yet the refusals on port 81 are in the counts, because the rule
  // covers the address and not a port.
  auto j = JSONOf(Qv({"explain", "--json", std::string(kProxied) + ":80"}));
  const auto& tcp = j["tcp"];
  EXPECT_EQ(tcp["source"], "user_proxy_ip") << j.dump(2);
  EXPECT_EQ(tcp["effective"], "tunnel");
  ASSERT_TRUE(tcp.contains("run")) << j.dump(2);
  EXPECT_EQ(tcp["run"]["attempts"], 10) << j.dump(2);
  EXPECT_EQ(tcp["run"]["failures"], 5);
  EXPECT_EQ(j["machine"]["kind"], "public");
  EXPECT_EQ(j["machine"]["enters_qv"], "true");
  EXPECT_EQ(LineWith(j["machine"], "Route"), "qvx0 (qv's TUN)");
  EXPECT_EQ(j["machine"]["conclusion"],
            "An ordinary program reaching it goes into qv; where it ends up is qv's decision (below).");
  ASSERT_EQ(tcp["run"]["failure_kinds"].size(), 1u) << j.dump(2);

  // The surplus argument must neither fail the command nor disturb the text.
  auto text = Qv({"explain", std::string(kProxied) + ":80", "ignored"});
  EXPECT_EQ(text.status, 0) << text.err;
  // An address rule carries no rule text: the counts are the whole path's, and the Note says so.
  EXPECT_NE(
      text.out.find(
          "\nTCP       TUNNEL\n  Because  your proxy rule\n"
          "  This run 10 decisions / 5 failures (50.0%)  [other\u00d75]\n"
          "  Note     these two numbers cover all traffic taking the \"your proxy rule\" path, not this "
          "target (there is no specific rule to name at this level)\n"
          "  Blame    by this run: qv cannot tell what these failures are \u2014 the classification "
          "above carries nothing actionable. Look at qv logs\n"),
      std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("\nUDP       "), std::string::npos);
  EXPECT_NE(text.out.find("\nTunnel    healthy"), std::string::npos) << text.out;
  // Six spaces follow the machine's own Note, which must be absent for a target that enters qv.
  // The Note under TCP has five, so this search does not match it.
  EXPECT_EQ(text.out.find("Note      "), std::string::npos) << text.out;
}

TEST(DiagCommands, ATargetOnThePhysicalNICGetsTheNote) {
  auto r = Qv({"explain", "10.78.0.9"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Route     " + g_vh + " (physical NIC)\n"), std::string::npos) << r.out;
  EXPECT_NE(
      r.out.find(
          "\nNote      packets to this target never enter qv (see \"Route\" above), so the two lines "
          "below say\n          what qv *would* decide if they did \u2014 not what actually happens.\n\n"
          "Target    "),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  Because  private network, always direct (global does not affect it)"),
            std::string::npos)
      << r.out;
}

TEST(DiagCommands, ObserveSeesTheWindowsTraffic) {
  Program observe;
  const std::string log = g_tmp + "/observe.json";
  // Errors go to a file of their own so that the output parses as pure JSON. The scenario has
  // spaces and a capital on purpose: it must come back as "video".
  std::string cmd = "QV_PLATFORM_ROOT=" + g_root + " exec " + QV_EXE +
                    " observe --json --duration 5s --interval 1s --scenario ' Video ' 2>" + g_tmp +
                    "/observe.err";
  ASSERT_TRUE(observe.Start({"/usr/sbin/ip", "netns", "exec", g_h, "/bin/sh", "-c", cmd}, log,
                            {.env = {}, .unset = {"QV_STATUS_SOCKET"}, .errorsToOutput = false}));
  // Puts the requests after the first sample and leaves about 3.5 of the window's 5 seconds for
  // them to be counted.
  std::this_thread::sleep_for(1500ms);
  for (int i = 0; i < 4; ++i) Curl(std::string("http://") + kProxied + "/");
  ASSERT_EQ(observe.Wait(30s), 0);
  EXPECT_EQ(Slurp(g_tmp + "/observe.err"), "");
  auto j = qv::base::ParseJson(observe.Output());
  ASSERT_TRUE(j.ok()) << observe.Output();
  EXPECT_EQ((*j)["scenario"], "video");
  // One sample a second for five seconds gives about five; asking for four leaves room for a slow
  // machine. The proxy delta is a lower bound too, as other connections may add to it.
  EXPECT_GE((*j)["samples"].get<int>(), 4);
  EXPECT_GE((*j)["delta"]["proxy"].get<int>(), 4) << j->dump(2);
  // The map gives lookup by name but sorts its keys, so the order the command printed is kept
  // separately.
  std::map<std::string, qv::base::Json> checks;
  std::vector<std::string> order;
  for (const auto& c : (*j)["checks"]) {
    checks[c["name"]] = c;
    order.push_back(c["name"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"tunnel", "activity", "udp_blocks", "blocked", "split_shape"}));
  EXPECT_EQ(checks["tunnel"]["status"], "ok");
  EXPECT_EQ(checks["activity"]["status"], "ok");
  EXPECT_EQ((*j)["evidence"][0].get<std::string>().rfind("delta proxy=", 0), 0u);
  // These texts hold only when no direct connection fell in the window, which the test does not
  // control. rfind with position 0 tests for a prefix.
  if ((*j)["delta"]["direct"] == 0) {
    EXPECT_EQ(checks["split_shape"]["detail"], "all observed routed connections went through proxy");
    EXPECT_EQ((*j)["recommendations"].back().get<std::string>().rfind("For China app/CDN video", 0), 0u);
  }
  EXPECT_EQ((*j)["risk"], "low") << j->dump(2);
}

// This platform reports no apps: groups is null in JSON, and the text has its heading and closing
// remark with no section between them.
TEST(DiagCommands, AppsGivesThisPlatformsAnswer) {
  auto j = JSONOf(Qv({"apps", "--json", "--for", "1s"}));
  EXPECT_TRUE(j["groups"].is_null()) << j.dump();
  auto text = Qv({"apps", "--for", "1s"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(
      text.out,
      "qv apps (last 1s)\n  Byte counts are approximate: ports get reused, and an app listed in two sections "
      "may show all its bytes on one side.\n");
}

// Last: the Core is killed, so its TUN route stays in the platform's model.
TEST(DiagCommands, WithTheCoreKilledTheOwnerComesFromTheName) {
  // SIGKILL cannot be caught, so the Core gets no chance to take its route out of the model.
  g_world->core.Kill(SIGKILL);
  auto j = JSONOf(Qv({"explain", "--json", kProxied}));
  // Just core_unavailable and machine remain: without the Core there are no TCP or UDP decisions
  // to show. The same qvx0 that was "qv's TUN" earlier is now judged by its name alone.
  EXPECT_EQ(j.size(), 2u) << j.dump(2);
  EXPECT_TRUE(j.contains("core_unavailable"));
  EXPECT_EQ(j["machine"]["enters_qv"], "unknown");
  EXPECT_EQ(LineWith(j["machine"], "Route"), "qvx0 (another tunnel, not qv)") << j.dump(2);
}

// The printed router plan, run: its ip lines in a throwaway namespace with qv0 and br-lan
// devices (TUN and TAP: this kernel may have no dummy devices), its nft lines after making the firewall's
// table and chain, then its cleanup.
TEST(RouterPlan, ThePrintedPlanRunsAndUndoesCleanly) {
  std::ofstream(g_tmp + "/router.yaml") << "server: \"ss://aes-128-gcm:pw@192.0.2.9:8388\"\n"
                                        << "mode: router\n"
                                        << "bypass: [198.51.100.0/24]\n"
                                        << "router:\n    lan_cidrs: [192.168.8.0/24]\n";
  auto plan = Qv({"router-plan", "-c", g_tmp + "/router.yaml"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  // The header must open the output. qv0 and br-lan are not in the YAML, so they come from
  // defaults, and the server's address appears as a /32 bypass.
  EXPECT_EQ(
      plan.out.rfind("# dry-run only: no commands executed\n# mode=router lan_cidrs=[192.168.8.0/24] tun=qv0 "
                     "lan_ifaces=[br-lan] server_bypass=[192.0.2.9/32]\n",
                     0),
      0u)
      << plan.out;
  const std::string ns = "qvrp" + std::to_string(getpid());
  ASSERT_TRUE(AddNamespaces({ns}, nullptr));
  // A failed ASSERT returns from the test at once; the destructor still deletes the namespace
  // then.
  struct Gone {
    std::string ns;
    ~Gone() { DeleteNamespaces({ns}); }
  } gone{ns};
  // This prefix covers a single command. A chain joined with && must be wrapped in sh -c, or
  // everything after the first && would run outside the namespace.
  const std::string n = "ip netns exec " + ns + " ";
  ASSERT_EQ(Sh(n + "sh -c 'ip tuntap add dev qv0 mode tun && ip link set qv0 up && ip tuntap add dev br-lan "
                   "mode tap && "
                   "ip link set br-lan up && nft add table inet fw4 && nft add chain inet fw4 forward'"),
            0);
  // Covers policy rules and every routing table for IPv4 and IPv6, since leftovers in a table of
  // the plan's own would not show in the main one.
  auto state = [&] {
    return Out(n +
               "sh -c 'ip rule show; ip -6 rule show; ip route show table all; ip -6 route show table all'");
  };
  // Taken after the devices are up, because bringing them up can add kernel routes that would
  // otherwise look like leftovers of the plan.
  const std::string before = state();
  std::vector<std::string> apply, cleanup;
  bool inCleanup = false;
  // Commands before the "# cleanup" line go to apply and those after it to cleanup, in printed
  // order. Other comments and blank lines are dropped.
  for (const auto& line : qv::base::Split(plan.out, "\n")) {
    if (line.rfind("# cleanup", 0) == 0) inCleanup = true;
    if (line.rfind("ip ", 0) == 0 || line.rfind("nft ", 0) == 0)
      (inCleanup ? cleanup : apply).push_back(line);
  }
  // Without this an output with no commands would pass the loop below unnoticed.
  ASSERT_FALSE(apply.empty());
  for (const auto& l : apply) EXPECT_EQ(Sh(n + l), 0) << l;
  EXPECT_NE(Out(n + "ip rule show").find("6600:\tfrom all lookup 441"), std::string::npos)
      << Out(n + "ip rule show");
  const std::string rules = Out(n + "nft -a list chain inet fw4 forward");
  EXPECT_NE(rules.find("oifname \"qv0\" accept comment \"qvr\""), std::string::npos) << rules;
  EXPECT_NE(rules.find("ip daddr 192.0.2.9 tcp dport 8388 accept comment \"qvr\""), std::string::npos)
      << rules;
  // The nft rules need a second step: nft deletes a rule by its handle, which -a prints at the end
  // of the line. The 23 skipped there is the length of the searched text, from "comment" to the
  // space after "handle".
  for (const auto& l : cleanup) EXPECT_EQ(Sh(n + l), 0) << l;
  // The firewall's cleanup is a comment line: the rules tagged qvr are taken out here.
  for (const auto& line : qv::base::Split(Out(n + "nft -a list chain inet fw4 forward"), "\n"))
    if (auto at = line.find("comment \"qvr\" # handle "); at != std::string::npos)
      EXPECT_EQ(Sh(n + "nft delete rule inet fw4 forward handle " + line.substr(at + 23)), 0);
  // Text equality catches both a leftover and a rule or route removed by mistake.
  EXPECT_EQ(state(), before);
  EXPECT_EQ(Out(n + "nft list chain inet fw4 forward").find("qvr"), std::string::npos);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string why =
      CannotRunWith(true, {"/usr/sbin/ip", "/usr/bin/curl", "/usr/bin/microsocks", "/usr/sbin/nft"});
  // The directory is made only when the tools are present, so a machine that cannot run the test
  // is left without one.
  if (why.empty() && (g_tmp = MakeTempDir("qv-diagcmds")).empty()) why = "no temporary directory";
  if (!why.empty()) {
    return qv::testing::RigUnavailable(why);
  }
  g_root = g_tmp + "/root";
  g_h = "qvxh-" + std::to_string(getpid());
  g_u = "qvxu-" + std::to_string(getpid());
  g_vh = "ethx" + std::to_string(getpid());  // a physical name: "qv..." reads as a tunnel
  World w;
  // Must be set before RunInWorld, as the tests reach the Core through it. w lives in main and so
  // outlasts them.
  g_world = &w;
  return qv::nstest::RunInWorld(w, g_tmp);
}
