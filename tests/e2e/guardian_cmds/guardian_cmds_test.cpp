/*
 * Runs the real qv binary against a Guardian served inside the test process and checks the exact
 * sentences it prints, its exit status and what ends up in config.yaml. A test writes the config,
 * starts the Guardian when the command needs one, and spawns qv, which finds the socket through
 * QV_PLATFORM_ROOT; the test then reads the same file back. Steps within a test build on one
 * another, since the config left by one command is the input of the next. Runs placed before Start
 * check what a command does with no Guardian answering, so their position matters.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/atomic_file.h"
#include "guardian/localapi/fake_manager_test.h"
#include "guardian/localapi/localapi.h"
#include "model/config/config.h"
#include "platform/paths/paths.h"
#include "support/guardian.h"
#include "support/run_program.h"

namespace qv {
namespace {

using testing::ProgramOptions;
using testing::ProgramResult;
using testing::RunProgram;

// A machine root with a Guardian on its socket: the real route table over config.yaml, a
// stand-in Manager, and no Core (nothing answers on qv.sock).
struct Guardian {
  // Members are destroyed in reverse order, so the root, declared first, outlasts the Guardian
  // that serves from it.
  testing::TempRoot root;
  ProgramOptions opts;
  std::string config;
  localapi::testing::FakeManager manager;
  // Root by default. A test changes it to play another user; it is atomic because the test thread
  // writes it while the server may read it.
  std::atomic<uint32_t> caller{localapi::kRootUID};
  testing::Guardian served;

  // The variable has to be set before ProgramDataDir is called, or the directory would not be
  // resolved under the temporary root. It is set twice: here for the Guardian in this process, and
  // in opts for the qv processes.
  Guardian() {
    setenv("QV_PLATFORM_ROOT", root.path.c_str(), 1);
    opts.env["QV_PLATFORM_ROOT"] = root.path;
    platform::MakeDirs(platform::ProgramDataDir(), 0755);
    config = platform::ProgramDataDir() + "/config.yaml";
  }
  ~Guardian() {
    // The Guardian shares this process's environment, so it is stopped while the variable still
    // names the root.
    Stop();
    unsetenv("QV_PLATFORM_ROOT");
  }
  void Start() {
    localapi::ServerOptions so;
    // The identity is read from caller when a peer is identified, so a test can switch users
    // without restarting the server.
    so.Identify = [this](int) { return localapi::PeerCredentials{caller.load(), true, 0}; };
    // A fatal assertion leaves Start but not the test that called it, so a failed start shows up
    // again as refused commands further on.
    ASSERT_FALSE(served.Start(localapi::ControllersOf(manager), testing::GuardianOptions(config), so, 8));
  }
  void Stop() { served.Stop(); }
  // The atomic write keeps a reader from seeing a half-written config.
  void Config(const std::string& text) { ASSERT_FALSE(base::WriteFileAtomic(config, text, 0600)); }
  // Reads the file afresh on each call, so it shows what the last command saved. A file that
  // cannot be opened gives an empty string.
  std::string Config() {
    std::ifstream f(config);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  ProgramResult Qv(std::vector<std::string> args) {
    args.insert(args.begin(), QV_EXE);
    return RunProgram(args, opts);
  }
};

// The error line the entry point logs: date, time, then the sentence.
bool Says(const ProgramResult& r, const std::string& sentence) {
  // The newline ties the sentence to the end of its line, while the date and time before it are
  // left free. The right sentence with an exit status other than 1 still counts as a failure.
  return r.status == 1 && r.err.find(sentence + "\n") != std::string::npos;
}

TEST(RuleCommands, ListAddRemoveAndRefusals) {
  Guardian g;
  g.Config("server: socks5://203.0.113.5:1080\n");
  // Even listing goes through the Guardian, so with none started yet the command is refused
  // instead of reading the file.
  auto down = g.Qv({"direct", "ls"});
  EXPECT_TRUE(Says(down,
                   "the qv Guardian is not answering, and qv's settings are changed through it. If qv is not "
                   "set up on this machine yet: qv setup '<link>'; otherwise see qv logs"))
      << down.err;
  g.Start();
  auto r = g.Qv({"direct", "ls"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "The direct allowlist is empty.\n");
  r = g.Qv({"direct", "add"});
  EXPECT_TRUE(Says(r, "at least one domain is required, for example: qv direct add example.com")) << r.err;

  r = g.Qv({"direct", "add", "example.org", "intranet.example"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "✅ added to the direct allowlist: example.org intranet.example\n"
      "  Saved. qv is not running right now, so it takes effect the next time protection is turned on.\n");
  // Parsing shows that the saved file is still a valid config; the text search then shows that the
  // new rule is in it.
  auto c = config::Parse(g.Config());
  ASSERT_TRUE(c.ok());
  EXPECT_NE(g.Config().find("intranet.example"), std::string::npos) << g.Config();
  r = g.Qv({"direct", "add", "example.org", "intranet.example"});
  EXPECT_EQ(r.out, "• Nothing changed: example.org intranet.example are already in the direct allowlist.\n");
  // Removing a rule that is not there is reported as no change, not as an error.
  r = g.Qv({"direct", "rm", "nothere.example"});
  EXPECT_EQ(r.out, "• Nothing changed: nothere.example is not in the direct allowlist.\n");

  ASSERT_EQ(g.Qv({"proxy", "add", "corp.example", "b.example"}).status, 0);
  r = g.Qv({"proxy", "ls"});
  EXPECT_EQ(r.out, "forced-tunnel list (2):\n  corp.example\n  b.example\n");
  r = g.Qv({"direct", "add", "www.corp.example"});
  EXPECT_TRUE(
      Says(r,
           "nothing was added: the proxy rule corp.example already covers it, and qv checks proxy rules "
           "before direct ones, so the direct rule could never take effect. Remove or narrow that proxy "
           "rule first: qv proxy rm corp.example"))
      << r.err;
  r = g.Qv({"direct", "add", "bad pattern"});
  EXPECT_TRUE(Says(r,
                   "nothing was changed: a rule must be a domain, *.domain, IP or CIDR (no spaces, quotes or "
                   "URLs)"))
      << r.err;

  // Stays in force for the rest of the test. The refused removal must also leave b.example in the
  // file, which the last check confirms.
  g.caller = localapi::kOtherUID;
  r = g.Qv({"proxy", "rm", "b.example"});
  EXPECT_TRUE(Says(r, "only the person who set up qv on this machine, or an administrator, can change this"))
      << r.err;
  EXPECT_NE(g.Config().find("b.example"), std::string::npos);
}

TEST(RuleCommands, Presets) {
  Guardian g;
  // The name is trimmed and lower-cased before the lookup: " NOSUCH " comes back as "nosuch" in
  // the error. Showing and listing presets work with no Guardian running.
  auto r = g.Qv({"preset", "show", " NOSUCH "});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("unknown preset \"nosuch\"; available: "), std::string::npos) << r.err;
  r = g.Qv({"preset", "ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Markdown bold marks must not reach the terminal.
  EXPECT_EQ(r.out.find("**"), std::string::npos);
  // Takes the first word of the listing as the preset to apply, so the test does not depend on a
  // particular preset name.
  std::string first = r.out.substr(0, r.out.find(' '));
  g.Config("server: socks5://203.0.113.5:1080\n");
  g.Start();
  r = g.Qv({"preset", "apply", first});
  EXPECT_EQ(r.status, 0) << r.err;
  // rfind with position 0 can match only at the start, so this is a prefix check; whatever follows
  // the first line is left open.
  EXPECT_EQ(r.out.rfind("✅ preset " + first + " applied.\n", 0), 0u) << r.out;
  r = g.Qv({"preset", "apply", first});
  EXPECT_EQ(r.out, "• preset " + first + " is already in effect, nothing changed.\n");
}

TEST(SettingsCommands, RealtimeEgressesAndRefusals) {
  Guardian g;
  g.Config("server: socks5://203.0.113.5:1080\n");
  g.Start();
  g.manager.RestartAnswer = "deferred";
  auto r = g.Qv({"realtime", "off"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "✅ realtime is off: non-DNS UDP is blocked.\n"
            "  Saved, but qv could not restart its tunnel right now (it is busy or not fully protected), so "
            "the old "
            "setting is still in use. It takes effect the next time qv restarts its tunnel, or now with: qv "
            "down && "
            "qv up\n");
  // The setting is saved even though the restart was deferred.
  EXPECT_EQ(config::Parse(g.Config())->UDP.Mode, "block");
  r = g.Qv({"realtime", "off"});
  EXPECT_EQ(r.out, "• Nothing changed: that is already the setting.\n");
  // No Core answers: the mode comes from the config.
  r = g.Qv({"realtime", "status", "-c", g.config});
  EXPECT_EQ(
      r.out,
      "realtime supported: true\nudp mode: block\nudp blocked: 0\ndetail: non-DNS UDP blocked; WebRTC/Google "
      "Meet may stutter\n");

  r = g.Qv({"egress", "add", "office"});
  EXPECT_TRUE(
      Says(r, "usage: qv egress add <name> <socks5>   (for example: qv egress add office 127.0.0.1:1080)"));
  // An egress is accepted without having to be reachable; the listing further down is where port 1
  // shows as unreachable.
  r = g.Qv({"egress", "add", "office", "127.0.0.1:1"});
  EXPECT_EQ(r.out.rfind("✓ egress office → 127.0.0.1:1\n  Next: qv egress route office <prefix>\n", 0), 0u)
      << r.out;
  r = g.Qv({"egress", "route", "nobody", "10.84.0.0/16"});
  EXPECT_TRUE(
      Says(r,
           "nothing was changed: there is no egress named \"nobody\"; add one first with qv egress add "
           "nobody <socks5 address>"))
      << r.err;
  // The refused route above handed nothing over, so office is still listed without prefixes.
  r = g.Qv({"egress", "ls"});
  EXPECT_EQ(
      r.out,
      "Named egresses:\n"
      "  office           127.0.0.1:1            unreachable — did the SOCKS5 you had open go away?\n"
      "    (nothing has been handed to it yet — it does nothing right now)\n"
      "\nThis is an allowlist: only the prefixes listed above go through an egress; every other private "
      "address goes direct as before.\n");
  r = g.Qv({"egress", "rm", "office"});
  EXPECT_EQ(r.out.rfind("✓ deleted the egress office, along with the prefixes handed to it\n", 0), 0u)
      << r.out;

  // A Guardian that answers is enough for the command to treat qv as running and leave DNS alone.
  r = g.Qv({"dns", "off"});
  EXPECT_TRUE(
      Says(r,
           "qv is running and manages system DNS itself, so nothing was changed. To hand DNS back, turn "
           "protection off with qv down (it restores DNS); this command is only for cleaning up after qv "
           "is no longer running"));
  r = g.Qv({"dns", "status"});
  // The detail is expected in Chinese, unlike the lines around it; it says that DNS takeover is
  // supported only on macOS.
  EXPECT_EQ(r.out,
            "dns supported: false\ndetail: DNS 接管仅支持 macOS\nenabled: false\nsaved original: false\n");
  // Unlike preset names, the autostart argument is case-sensitive, so "ON" is unknown. A scope
  // flag needs on or off, and the two scopes cannot be combined.
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } refusals[] = {
      {{"autostart", "ON"}, "unknown argument \"ON\" (use on|off|status)"},
      {{"autostart", "on", "off"},
       "autostart accepts only on|off|status; put scope flags before the argument"},
      {{"autostart", "--tray-only", "status"}, "scoped autostart requires on or off"},
      {{"autostart", "--tray-only", "--service-only", "on"},
       "--service-only and --tray-only are mutually exclusive"},
  };
  for (const auto& c : refusals) {
    r = g.Qv(c.args);
    // args[1] labels a failure, so a new case needs at least two arguments.
    EXPECT_TRUE(Says(r, c.text)) << c.args[1] << ": " << r.err;
  }
  r = g.Qv({"autostart", "--tray-only", "off"});
  EXPECT_EQ(r.out, "✅ Autostart for current user's tray login: off.\n") << r.err;
}

// The current server moves from far to home along the way, and that decides which removal is
// refused and which succeeds.
TEST(ServerCommands, ListUseRemoveAddAndAutoSwitch) {
  Guardian g;
  g.Config(
      "servers:\n    - name: home\n      link: socks5://192.0.2.1:1080\n"
      "    - name: far\n      link: socks5://198.51.100.7:1080\n      udp: hy2://p@198.51.100.8:8443\n"
      "current: far\n");
  // No Guardian: the list comes from the config.
  auto r = g.Qv({"server", "list", "-c", g.config});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "Configured servers (● = selected in the config; which one is actually running was not asked this "
      "time):\n"
      "   home                 192.0.2.1                   \n"
      " ● far                  198.51.100.7  UDP→198.51.100.8\n"
      "\n(Guardian is unreachable, so latency and throughput were not asked for this time — only what is in "
      "the config is shown)\n"
      "\nTo switch: qv server use <name>\n");
  g.Start();
  r = g.Qv({"server", "list"});
  EXPECT_EQ(
      r.out,
      "Configured servers (● = selected in the config; which one is actually running was not asked this "
      "time):\n"
      "   home                 192.0.2.1                   \n"
      " ● far                  198.51.100.7  UDP→198.51.100.8\n"
      "\nLatency was not measured (that sends packets outside the tunnel, so it only happens when you ask): "
      "qv server list --test\n"
      "\nTo switch: qv server use <name>\n");

  // A blank name is treated like a missing one and gets the usage line.
  r = g.Qv({"server", "use", " "});
  EXPECT_TRUE(Says(r, "usage: qv server use <name>   (run qv server list first to see which ones exist)"));
  // No Core: the arm cannot connect; the choice is saved for the next start.
  r = g.Qv({"server", "use", "HOME"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "✓ Saved home (192.0.2.1) as your server, but qv could not start the switch. Your traffic still leaves "
      "from the previous server; to use it now: qv down && qv up\n");
  EXPECT_EQ(config::Parse(g.Config())->Current, "home");
  r = g.Qv({"server", "use", "nobody"});
  EXPECT_TRUE(Says(r, "that server is not in your list (see qv server list)")) << r.err;

  r = g.Qv({"server", "rm", "home"});
  EXPECT_TRUE(
      Says(r, "home is the server you are using now; switch to another one first (qv server use <name>)"));
  r = g.Qv({"server", "add", "socks5://203.0.113.9:1080", "--name", "third"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ Added third. Switch to it with: qv server use third\n");
  // Allowed now because home became the current server above; far was the current one when the
  // test began.
  r = g.Qv({"server", "rm", "far"});
  EXPECT_EQ(r.out, "✓ far was removed from the list\n");
  auto c = config::Parse(g.Config());
  // Two servers, plus third, minus far leaves two. The new one was appended, so home stays at
  // index 0 and third is at index 1.
  ASSERT_EQ(c->Servers.size(), 2u);
  EXPECT_EQ(c->Servers[1].Name, "third");

  r = g.Qv({"server", "auto-switch", "on", "-y"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "Automatic server switching: on\n  When your current server stops working from this network for more "
      "than a minute,\n  qv switches to another server in your list. Your public IP changes when it does.\n");
  // Without an argument the command reports the setting. This is a new process, so the "on" must
  // have been kept outside the one that set it.
  r = g.Qv({"server", "auto-switch"});
  EXPECT_EQ(r.out.rfind("Automatic server switching: on\n", 0), 0u) << r.out;
  r = g.Qv({"server", "auto-switch", "off"});
  EXPECT_EQ(r.out,
            "Automatic server switching: off\n  qv tells you when a server stops working; switching is up to "
            "you.\n");
}

}  // namespace
}  // namespace qv
