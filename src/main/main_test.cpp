// The real executable, run as a child process with a temporary platform root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/strings.h"
#include "model/config/config.h"
#include "model/qvlink/qvlink.h"
#include "model/secdir/secdir.h"
#include "outbound/tunnel/transport_test_util.h"
#include "platform/registry/registry.h"
#include "platform/scm/scm.h"
#include "server/sshpass/sshpass.h"
#include "support/run_program.h"

namespace {

using qv::testing::ProgramOptions;
using qv::testing::ProgramResult;
using qv::testing::RunProgram;
using qv::testing::TempRoot;

// Gives each test its own temporary root, which stands in for the Windows drives:
// C:\ProgramData\qv\qv.log in the program's messages is C/ProgramData/qv/qv.log under the root.
// The tests seed files there, run the executable and read back what it left.
class Qv : public ::testing::Test {
 protected:
  TempRoot root;
  // Takes the options by value, so the additions made here do not reach the caller's copy and one
  // ProgramOptions can serve several runs. A test that needs the askpass variables, or the fixture
  // executable, has to call RunProgram itself.
  ProgramResult Run(std::vector<std::string> args, ProgramOptions o = {}) {
    args.insert(args.begin(), QV_EXE);
    o.env["QV_PLATFORM_ROOT"] = root.path;
    // With both askpass variables inherited from the test's environment the child would act as
    // ssh's password prompt and ignore the command, so they are removed.
    o.unset.push_back("QV_ASKPASS_SOCKET");
    o.unset.push_back("QV_ASKPASS_NONCE");
    return RunProgram(args, o);
  }
  std::string File(const std::string& rel) { return root.path + "/" + rel; }
  // Creates the missing parent folders first, since opening the stream does not. An existing file
  // is replaced, not appended to.
  void Write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(File(rel)).parent_path());
    std::ofstream(File(rel)) << text;
  }
  // Every path under the root, sorted: what a run wrote shows as a difference.
  std::vector<std::string> listing() const {
    // Only paths are collected, so a new, removed or renamed entry shows, while a file rewritten
    // in place does not.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root.path))
      names.push_back(e.path().string());
    // Directory iteration has no defined order; without the sort two listings of the same tree
    // could compare unequal.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// A logger line: date and time, then the text.
bool LoggedLine(const std::string& err, const std::string& text) {
  // The expected texts hold characters such as ( [ | and ?, which must match literally. In the
  // replacement $& is the matched character, so a dot becomes a backslash and a dot.
  std::string esc = std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  // The text must follow the logger's date and time directly and run to a line end, so a message
  // with extra words after it does not match. A line break inside the text matches itself, which
  // lets one call check a message of several lines.
  return std::regex_search(err, std::regex(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + esc + R"(\n)"));
}

TEST_F(Qv, UnknownCommandPrintsTheHelpThenLogsTheWord) {
  auto r = Run({"frobnicate"});
  EXPECT_EQ(r.status, 1);
  // The help goes to standard output and the complaint to standard error, so each stream is
  // searched for its own part.
  EXPECT_NE(r.out.find("setup"), std::string::npos) << r.out;
  EXPECT_TRUE(LoggedLine(r.err, "unknown command: frobnicate")) << r.err;
  // The same under a command that only groups others.
  auto sub = Run({"direct", "lss"});
  // Below a group the message repeats the command path, "qv direct lss"; at the top level it names
  // the bare word.
  EXPECT_EQ(sub.status, 1);
  EXPECT_NE(sub.out.find("list the current direct allowlist"), std::string::npos) << sub.out;
  EXPECT_TRUE(LoggedLine(sub.err, "unknown command: qv direct lss")) << sub.err;
}

TEST_F(Qv, HelpListsVisibleCommandsByCategoryAndNoHiddenOne) {
  for (auto args : {std::vector<std::string>{"help"}, std::vector<std::string>{"--help"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 0);
    for (const char* shown :
         {"First run", "Routing rules", "Windows only", "setup", "qvlink", "egress", "status"})
      EXPECT_NE(r.out.find(shown), std::string::npos) << shown;
    for (const char* hidden :
         {"guardian", "debug-tun", "leakcheck-helper", "phone-link", "darwin-plan", "app-install"})
      EXPECT_EQ(r.out.find(hidden), std::string::npos) << hidden;
    // The word "run" is too common to search for on its own, so the pattern looks for it as a
    // command row: a new line, an indent, the word, then white space.
    EXPECT_FALSE(std::regex_search(r.out, std::regex(R"(\n +run\s)"))) << r.out;
  }
  auto sub = Run({"help", "reports"});
  EXPECT_EQ(sub.status, 0);
  EXPECT_NE(sub.out.find("print one report"), std::string::npos) << sub.out;
  auto v = Run({"--version"});
  EXPECT_EQ(v.status, 0);
  // rfind with a start of 0 can match only at the beginning, which makes this a prefix check: the
  // output must open with this text and anything may follow. The same form is used in the tests
  // below.
  EXPECT_EQ(v.out.rfind("qv version v0.5.22", 0), 0u) << v.out;
}

// Commands that answer with their own fixed sentence on this platform.
TEST_F(Qv, FixedRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
    bool logged;  // through the logger, else a plain line
  } cases[] = {
      {{"leak-audit"}, "leak-audit requires macOS", true},
      {{"dns", "on", "--service", "Wi-Fi"},
       "qv dns on is retired: qv takes over system DNS itself while protection is on. Turn protection on "
       "with qv up",
       true},
      {{"app-install", "--yes"}, "app-install is only supported on macOS", true},
      {{"panel"},
       "qv panel is for Linux desktops; on Windows the same windows open from the qv tray icon",
       false},
      {{"panel", "rules"},
       "qv panel is for Linux desktops; on Windows the same windows open from the qv tray icon",
       false},
      {{"panel", "rulez"},
       "unknown window \"rulez\". qv panel opens the card panel, or one window: rules, servers, apps, checks "
       "or "
       "devices.",
       false},
      {{"panel", "rules", "apps"},
       "qv panel opens the card panel, or one window: rules, servers, apps, checks or devices.",
       false},
      {{"server", "add", "L", "--name"}, "--name needs a value", true},
      {{"server", "add", "L", "--port", "1"}, "unknown flag --port", true},
      {{"server", "add", "L", "M"},
       "usage: qv server add '<qv:// link>' [--udp '<qv:// link>'] [--name <name>]",
       true},
      // A bool flag after the argument keeps its value: false leaves the confirmation to ask.
      {{"server", "auto-switch", "on", "--yes=false"},
       "not asked (no terminal): add --yes once you have read the above",
       true},
      {{"server", "auto-switch", "sideways"}, "auto-switch takes on, off or status (got \"sideways\")", true},
      {{"qvlink"},
       "usage: qv qvlink <link> [link2 ...] (brook:// or vless://; more than one makes a failover bundle)",
       true},
      {{"qvlink", "vless://u@203.0.113.1:443", "socks5://x"},
       "unsupported link (only brook/vless/hysteria2/trojan/ss/vmess): socks5://x",
       true},
      {{"probe"}, "usage: qv probe <client-link>", true},
      {{"probe", "socks5://x"}, "not a supported client link", true},
  };
  // A logged row is searched for as a logger line among whatever else was printed. A plain row is
  // compared with the whole of standard error, which also proves that it carries no date and time.
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    if (c.logged)
      EXPECT_TRUE(LoggedLine(r.err, c.text)) << r.err;
    else
      EXPECT_EQ(r.err, c.text + "\n");
  }
}

// A word given to a command that takes none would be silently dropped: the command refuses it
// with its usage line before it does anything.
TEST_F(Qv, ACommandThatTakesNoArgumentRefusesOneWithItsUsage) {
  // Taken once before the first command, so each run is compared with the untouched root and a
  // path left behind by one row fails that row.
  const auto before = listing();
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"server", "list", "example.com"},
       "usage: qv server list [--config <value>] [--test]   (it takes no arguments, but was given "
       "\"example.com\")"},
      {{"server", "list", "--", "a", "b c"},
       "usage: qv server list [--config <value>] [--test]   (it takes no arguments, but was given \"a\")"},
      {{"doctor", "--skip-probe", "example.com"},
       "usage: qv doctor [--config <value>] [--timeout <duration>] [--target <value>] [--skip-probe] "
       "[--json]   (it takes no arguments, but was given \"example.com\")"},
      {{"mcp", "extra"},
       "usage: qv mcp [--config <value>]   (it takes no arguments, but was given \"extra\"; its commands: "
       "install)"},
      {{"mcp", "install", "extra"},
       "usage: qv mcp install   (it takes no arguments, but was given \"extra\")"},
      {{"reports", "list"},
       "usage: qv reports   (it takes no arguments, but was given \"list\"; its commands: show)"},
      {{"status", "--json", "now"},
       "usage: qv status [--json] [--watch]   (it takes no arguments, but was given \"now\")"},
      {{"fleet", "status", "x"},
       "usage: qv fleet status [--refresh]   (it takes no arguments, but was given \"x\")"},
      {{"direct", "ls", "bank.example"},
       "usage: qv direct ls   (it takes no arguments, but was given \"bank.example\")"},
      {{"capabilities", "all"}, "usage: qv capabilities   (it takes no arguments, but was given \"all\")"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 1) << c.text;
    EXPECT_EQ(r.out, "") << c.text;
    EXPECT_TRUE(LoggedLine(r.err, c.text)) << r.err;
    // A refusal that came after the command had begun its work could still print the right text;
    // an unchanged listing shows that no folder or file was created on the way.
    EXPECT_EQ(listing(), before) << c.text;
  }
}

// The deep test exists only on macOS: its helper refuses whoever starts it, root included,
// before it touches anything, and leak-audit refuses whatever it is given.
TEST_F(Qv, TheDeepTestHelperAndLeakAuditRefuseOnThisEdition) {
  const std::string helper =
      "qv leakcheck-helper is started by qv leakcheck through the system password prompt; it does not run on "
      "its own\n";
  // The tail is the very end of standard error, with its line feed. What stands before it, such as
  // the logger's date and time, is left open.
  struct Case {
    std::vector<std::string> args;
    std::string tail;
  };
  const Case cases[] = {
      {{"leakcheck-helper", "--watchdog"}, helper},
      {{"leakcheck-helper", "--socket", "S", "--nonce", "N", "--owner-uid", "501"}, helper},
      {{"leakcheck-helper"}, helper},
      {{"leak-audit"}, "leak-audit requires macOS\n"},
      {{"leak-audit", "--json", "--duration", "5m"}, "leak-audit requires macOS\n"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
    // This has to stop the test: with a shorter output the unsigned subtraction below would wrap
    // round and substr would throw.
    ASSERT_GE(r.err.size(), c.tail.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - c.tail.size()), c.tail) << r.err;
  }
}

// The agents' commands with nothing running: the capability list, the bundle with a stopped
// Core, the pairing text, and the MCP server over its standard streams.
TEST_F(Qv, TheAgentCommandsWithNothingRunning) {
  auto caps = Run({"capabilities"});
  // Stops here on failure, because the checks that follow depend on parsing this output.
  ASSERT_EQ(caps.status, 0) << caps.err;
  auto c = qv::base::Json::parse(caps.out);
  EXPECT_EQ(c["schema_version"], 1);
  EXPECT_EQ(c["product"], "qv");
  EXPECT_EQ(c["secrets_redacted"], true);
  // The total is pinned before single entries are looked up by position: with 33 commands, index
  // 32 is the last. Adding or moving a command means updating the total and the positions here,
  // and the total in the inspect check below.
  ASSERT_EQ(c["commands"].size(), 33u);
  EXPECT_EQ(c["commands"][0]["command"], "qv capabilities");
  EXPECT_FALSE(c["commands"][0].contains("arguments"));
  EXPECT_EQ(c["commands"][13]["outputs"].dump(), R"(["text","json"])");
  EXPECT_EQ(c["commands"][32]["command"], "qv mcp install");
  EXPECT_EQ(caps.out.substr(0, 4), "{\n  ");  // indented by two spaces
  // The output is JSON already, and asking for it with a flag is an error, unlike with inspect
  // below.
  EXPECT_NE(Run({"capabilities", "--json"}).status, 0);

  // The bundle is JSON with or without --json, so one set of checks serves both spellings.
  for (auto args :
       {std::vector<std::string>{"inspect"}, std::vector<std::string>{"inspect", "--json", "--skip-probe"}}) {
    auto in = Run(args);
    ASSERT_EQ(in.status, 0) << in.err;
    auto j = qv::base::Json::parse(in.out);
    // A stopped Core is told inside the bundle, as ok false and a status_error in place of status.
    // The exit status stays 0, since the bundle itself was produced.
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["kind"], "client");
    EXPECT_FALSE(j.contains("status"));
    EXPECT_EQ(j["status_error"].get<std::string>().rfind("could not reach qv (is it running?): ", 0), 0u);
    ASSERT_TRUE(j["next_actions"].is_array());
    EXPECT_EQ(j["next_actions"][0], "qv up");
    // The advice must come first and must not be repeated; the count catches a second "qv up"
    // further down the list.
    EXPECT_EQ(std::count(j["next_actions"].begin(), j["next_actions"].end(), "qv up"), 1);
    EXPECT_EQ(j["capabilities"]["commands"].size(), 33u);
  }

  auto pair = Run({"mcp", "install"});
  ASSERT_EQ(pair.status, 0);
  std::vector<std::string> lines;
  std::stringstream ss(pair.out);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  // The text is read by position below, so its length is pinned first: line index 3 is the command
  // to paste and index 6 is the configuration as JSON on one line.
  ASSERT_EQ(lines.size(), 10u);
  auto cfg = qv::base::Json::parse(lines[6]);
  EXPECT_EQ(cfg["mcpServers"]["qv"]["args"].dump(), R"(["mcp"])");
  // The executable's path is taken from the JSON and not written out here, so the check holds
  // wherever the build puts the program and proves that both forms name the same one.
  EXPECT_EQ(lines[3], "  claude mcp add --scope user qv -- " +
                          cfg["mcpServers"]["qv"]["command"].get<std::string>() + " mcp");

  ProgramOptions io;
  // One JSON-RPC message stands on each line. The input ends after the second request, and the
  // server must then finish by itself with status 0.
  io.input = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
             "\n"
             R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"qv_status"}})"
             "\n";
  auto mcp = Run({"mcp"}, io);
  EXPECT_EQ(mcp.status, 0) << mcp.err;
  // The server reports a version of its own, v0.1.0, which is not the program version that
  // --version prints.
  EXPECT_NE(mcp.out.find(R"("serverInfo":{"name":"qv","version":"v0.1.0"})"), std::string::npos) << mcp.out;
  // The tool's answer is JSON carried as a string inside the response, hence the escaped quotes.
  // It says that qv is not running or that its control socket cannot be reached, so the call gets
  // a reply even with nothing to query.
  EXPECT_NE(mcp.out.find(R"(\"message\":\"qv 未运行或控制 socket 不可达\")"), std::string::npos) << mcp.out;
}

// A flag the command does not have is named, with the command's usage line, before anything
// runs; a misplaced flag is shown where it works, a switch's written value kept.
TEST_F(Qv, AWrongFlagIsRefusedWithWordsThatWork) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"status", "--config", "X"}, "unknown flag --config\nusage: qv status [--json] [--watch]"},
      {{"direct", "ls", "--config", "X"}, "unknown flag --config\nusage: qv direct ls"},
      {{"server", "--json", "list"}, "unknown flag --json\nusage: qv server <command>"},
      // The value may be a secret typed under a wrong name: only the name is repeated.
      {{"explain", "--passwd=hunter2", "example.com"},
       "unknown flag --passwd\nusage: qv explain [--json] <domain|IP[:port]>"},
      {{"server", "logs", "-n20", "-bogus"},
       "unknown flag -bogus\nusage: qv server logs [--lines <number>] [--json] [--follow] [--archive] [--dir "
       "<value>]"},
      // Moved before the link, a flag setup does not have would only meet another refusal.
      {{"setup", "qv://x", "--bogus=secret"}, "unknown flag --bogus\nusage: qv setup [flags] qv://..."},
      {{"server", "deploy", "root@203.0.113.7", "--password-stdin=false"},
       "--password-stdin=false was written after the first argument, so it would be silently ignored (flags "
       "must come before the arguments).\nWrite it like this: qv server deploy --password-stdin=false "
       "'<argument>'"},
      {{"setup", "qv://x", "-force=1", "--strict"},
       "-force=1 was written after the link, so it would be silently ignored (flags must come before the "
       "link).\nWrite it like this: qv setup --force=1 --strict '<link>'"},
  };
  // The expected texts span two or three lines, but only the first line carries the logger's date
  // and time. LoggedLine matches the rest across the line breaks.
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 1) << c.text;
    EXPECT_EQ(r.out, "") << c.text;
    EXPECT_TRUE(LoggedLine(r.err, c.text)) << r.err;
    // Only one row contains this word, as the value of a mistyped flag, but the check costs
    // nothing on the others.
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
  }
}

TEST_F(Qv, DeployWithoutATargetSaysHow) {
  // An argument of blanks only counts as no target and must get the same usage line as a missing
  // one.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"server", "deploy"}, std::vector<std::string>{"server", "deploy", "  "}}) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find("usage: qv server deploy <user@host>   (host may also be an alias from your ssh_config)"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Qv, StatusWithNothingRunning) {
  // For a person, a stopped program is an ordinary answer: the text goes to standard output and
  // the status is 0.
  auto text = Run({"status"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out,
            "qv is not running.\n  Start it: qv up(要在管理员 PowerShell 里跑)        Check it: qv doctor\n");
  // For a script, the same state is a failure: status 1, the reason on standard error, and an
  // empty standard output, so no half answer can be parsed as JSON.
  auto json = Run({"status", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, "");
  EXPECT_NE(json.err.find("could not reach qv (is it running?): "), std::string::npos) << json.err;
  // The watch fails with a message of its own, because it first asks whether long polling is
  // supported and cannot get that answer either.
  auto watch = Run({"status", "--watch", "--json"});
  EXPECT_EQ(watch.status, 1);
  EXPECT_EQ(watch.out, "");
  EXPECT_NE(
      watch.err.find("the watch could not determine whether this Guardian supports long polling (probing "
                     "/v1/status failed): "),
      std::string::npos)
      << watch.err;
}

TEST_F(Qv, AskpassNeedsBothVariables) {
  // These runs go through RunProgram directly, since Run would remove the variables under test.
  ProgramOptions both;
  both.env = {{"QV_ASKPASS_SOCKET", "/tmp/none.sock"}, {"QV_ASKPASS_NONCE", "n"}};
  // The arguments are an ordinary command on purpose: with both variables set even --version must
  // not be carried out, so no version may appear.
  auto r = RunProgram({QV_EXE, "--version"}, both);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");  // no relay to ask: nothing at all, not even the logger's prefix

  // A relay that holds a password answers the askpass run once: ssh asks a second time only
  // after a wrong password, which must then fail.
  auto relay = qv::sshpass::Server::Serve("pw-1", QV_EXE);
  ASSERT_TRUE(relay.ok());
  ProgramOptions live;
  // The nonce and the socket must come from the same relay, the one holding the password, for the
  // child to be answered.
  live.env = {{"QV_ASKPASS_SOCKET", (*relay)->Socket()}, {"QV_ASKPASS_NONCE", (*relay)->Nonce()}};
  auto first = RunProgram({QV_EXE, "root@vps's password: "}, live);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "pw-1\n");
  // Nothing differs from the first run, neither the prompt nor the variables, so the refusal can
  // only come from the relay having answered already.
  auto second = RunProgram({QV_EXE, "root@vps's password: "}, live);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");

  ProgramOptions one;
  one.env = {{"QV_ASKPASS_SOCKET", "/tmp/none.sock"}};
  // Removed explicitly, because a nonce inherited from the test's own environment would complete
  // the pair and turn this into an askpass run.
  one.unset = {"QV_ASKPASS_NONCE"};
  auto normal = RunProgram({QV_EXE, "--version"}, one);
  EXPECT_EQ(normal.status, 0);
  EXPECT_EQ(normal.out.rfind("qv version ", 0), 0u);
}

TEST_F(Qv, QvlinkPacksLinksThatDecodeBackInOrder) {
  // Three schemes are mixed, one link with a fragment and each with a query, so the round trip
  // shows that these parts survive packing unchanged.
  std::vector<std::string> links = {"vless://u@203.0.113.1:443?security=reality#a",
                                    "hysteria2://p@203.0.113.2:443?sni=b.example", "brook://server?x=1"};
  std::vector<std::string> args = {"qvlink"};
  args.insert(args.end(), links.begin(), links.end());
  auto r = Run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.back(), '\n');
  // The line feed belongs to the printed output, not to the link, so it is cut off before
  // decoding.
  auto back = qv::qvlink::DecodeAll(r.out.substr(0, r.out.size() - 1));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Comparing the vectors checks the order as well as the text. Order matters because a probe of a
  // bundle goes through its first link.
  EXPECT_EQ(*back, links);
}

TEST_F(Qv, ReportsListAndShow) {
  // The reports folder does not exist yet, which must read as an empty list and not as an error.
  auto none = Run({"reports"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out,
            "No problem reports. qv writes one only when something fails; the folder is "
            "C:\\ProgramData\\qv\\state\\reports.\n");

  const std::string dir = "C/ProgramData/qv/state/reports/";
  // State and time both come from the file name. Here 20261209T150405Z is shown as 2026-12-09
  // 15:04:05, and a name with neither .sent nor .rejected before .json is pending.
  Write(dir + "20261209T150405Z-corestart_tunnel_unreachable.json", "{\"a\": 1}");
  Write(dir + "20261210T010203Z-attention_x.sent.json", "{}\n");
  // With no time at the front of the name, the WHEN column stays blank but the report is still
  // listed.
  Write(dir + "garbled-name.rejected.json", "{}\n");
  // This file and the one starting with a dot share the folder without being reports; the exact
  // comparison of the list below shows that they are left out.
  Write(dir + "rate.json", "{}");
  Write(dir + ".20261211T000000Z-y.json.tmp", "{}");
  auto list = Run({"reports"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(
      list.out,
      "STATE      WHEN (UTC)             NAME\n"
      "pending    2026-12-09 15:04:05    20261209T150405Z-corestart_tunnel_unreachable.json\n"
      "sent       2026-12-10 01:02:03    20261210T010203Z-attention_x.sent.json\n"
      "rejected                          garbled-name.rejected.json\n"
      "\nqv reports show <name> prints one. sent = the maintainer has it; pending = waiting for the tunnel; "
      "rejected = the collector refused it.\n");

  // The blanks around the name are trimmed before the file is looked up.
  auto show = Run({"reports", "show", " 20261209T150405Z-corestart_tunnel_unreachable.json "});
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(show.out, "{\"a\": 1}\n");  // a final line break is added when missing
  // One name climbs out of the folder, one starts with a dot and one holds a backslash. The dotted
  // file really exists, so its refusal must come from the check on the name and not from a failed
  // read.
  for (const char* bad : {"../x.json", ".20261211T000000Z-y.json.tmp", "a\\b.json"}) {
    auto r = Run({"reports", "show", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(LoggedLine(r.err, "bad report name")) << bad << ": " << r.err;
  }
  // After trimming nothing is left, so this gets the usage line and not the complaint about a bad
  // name.
  auto usage = Run({"reports", "show", "  "});
  EXPECT_TRUE(LoggedLine(usage.err, "usage: qv reports show <name> (see qv reports)")) << usage.err;

  // Only root can start the child under another uid. The denial also needs a child that is not
  // root, because root reads the folder whatever its mode says.
  if (geteuid() == 0) {
    // The Guardian keeps the folder to administrators.
    chmod(File(dir).c_str(), 0700);
    ProgramOptions user;
    user.uid = 65534;
    auto denied = Run({"reports"}, user);
    EXPECT_EQ(denied.status, 1);
    EXPECT_TRUE(LoggedLine(
        denied.err, "reading C:\\ProgramData\\qv\\state\\reports needs administrator rights: qv reports"))
        << denied.err;
    // No report of this name exists. The answer must still be about rights, since an unprivileged
    // user cannot find out whether the file is there, and it ends with the full command to repeat.
    auto deniedShow = Run({"reports", "show", "x.json"}, user);
    EXPECT_TRUE(LoggedLine(
        deniedShow.err,
        "reading C:\\ProgramData\\qv\\state\\reports needs administrator rights: qv reports show x.json"))
        << deniedShow.err;
  }
}

TEST_F(Qv, ProbeReachesTheTargetThroughTheFirstLinkOfABundle) {
  qv::tunnel::testing::TargetServer target("hello");
  const std::string brook = "brook://server?server=192.0.2.10%3A443&password=hunter2";
  std::string bundle = qv::qvlink::EncodeMulti({brook, "trojan://secret@192.0.2.11:443?sni=www.example.com"});
  std::string legacy = "qvlink://" + bundle.substr(5);
  ProgramOptions o;
  // LOCALAPPDATA is a Windows path, and the program maps it into the root like the others. The
  // folder looked for after the run is the qv folder under it.
  o.env = {{"QV_PLATFORM_ROOT", root.path}, {"LOCALAPPDATA", "C:\\Users\\t\\AppData\\Local"}};
  // The first link's server is a documentation address that nobody answers on. The fixture's
  // transport dials the target itself, so the local target server is enough for the check to
  // succeed.
  auto r = RunProgram({QV_FIXTURE_EXE, "probe", "--target", target.addr(), "--timeout", "10s", legacy}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("⏳ Checking connectivity…\n✅ Server reachable, latency ", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");  // a bundle link carries no cleartext warning
  EXPECT_TRUE(std::filesystem::is_directory(File("C/Users/t/AppData/Local/qv")));

  // The first link of the bundle again, now unpacked: the check still succeeds, but standard error
  // must open with the warning that the link shows its credential.
  auto plain = RunProgram({QV_FIXTURE_EXE, "probe", "--target", target.addr(), brook}, o);
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err.rfind("⚠ That is a bare link carrying a cleartext credential", 0), 0u) << plain.err;
}

TEST_F(Qv, LogsAsTextJsonAndArchive) {
  // The two pairs of flags that exclude each other are tried before the skip below, because their
  // refusal needs no right to read the logs.
  auto both = Run({"logs", "--json", "--follow"});
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.out, "");
  EXPECT_TRUE(LoggedLine(both.err, "--json and --follow cannot be used together")) << both.err;
  EXPECT_TRUE(
      LoggedLine(Run({"logs", "--archive", "-f"}).err, "--archive and --follow cannot be used together"));

  if (geteuid() != 0) GTEST_SKIP() << "an administrator reads the log files directly";
  // No log file yet: the JSON tells it and the command still succeeds.
  auto none = Run({"logs", "-n", "0", "--json"});
  EXPECT_EQ(none.status, 0) << none.err;
  auto j = qv::base::ParseJson(none.out);
  ASSERT_TRUE(j.ok()) << none.out;
  EXPECT_EQ((*j)["ok"], false);
  // A count of 0 was asked for, and the report shows the 100 that was used in its place.
  EXPECT_EQ((*j)["lines"], 100);
  EXPECT_EQ((*j)["kind"], "logs");
  EXPECT_EQ((*j)["hint"], "try qv logs");
  // The paths that were looked at are listed although none of the files exists, so the reader can
  // see where logs would be.
  EXPECT_EQ((*j)["paths"].size(), 3u);
  // Compares raw text, because the parsed form says nothing about the order of the keys or the
  // indentation.
  EXPECT_EQ(none.out.rfind("{\n  \"ok\": false,\n  \"kind\": \"logs\",", 0), 0u) << none.out;

  Write("C/ProgramData/qv/qv-guard.err.log", "g1\ng2\ng3\n");
  Write("C/ProgramData/qv/qv.log", "c1\r\nc2\n");
  auto text = Run({"logs", "-n", "2"});
  EXPECT_EQ(text.status, 0) << text.err;
  // With three lines in the file and -n 2, only g2 and g3 may follow the heading. The heading
  // gives the seconds since the last write, which vary from run to run, hence the \d+.
  EXPECT_TRUE(std::regex_search(
      text.out,
      std::regex(R"(==> C:\\ProgramData\\qv\\qv-guard\.err\.log\(最后写入 \d+s 前\)<==\ng2\ng3\n\n)")))
      << text.out;
  // The file holds "c1" with a carriage return. The text view drops it, while the archive checked
  // further down keeps the bytes as they are.
  EXPECT_NE(text.out.find("c1\nc2\n"), std::string::npos) << text.out;
  EXPECT_TRUE(LoggedLine(Run({"logs", "-f"}).err,
                         "qv logs --follow is not available on Windows; run qv logs again to see new lines"));

  ProgramOptions here;
  // With no usable --dir the archive is placed relative to the working directory, so the child is
  // started inside the temporary root to keep it there.
  here.cwd = root.path;
  // A --dir of blanks only is treated as if it had not been given: the archive lands in
  // .qv-log-archives, as the pattern below requires.
  auto archived = Run({"logs", "--archive", "--dir", "   "}, here);
  ASSERT_EQ(archived.status, 0) << archived.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      archived.out, m,
      std::regex(R"(^Logs archived: ((?:.*/)?\.qv-log-archives/qv-logs-\d{8}-\d{6}\.\d{9})\n$)")))
      << archived.out;
  std::string dir = m[1].str();
  // A printed path without a leading slash is relative to the child's working directory, not to
  // this process's, so it is joined to the root before stat.
  if (dir[0] != '/') dir = root.path + "/" + dir;
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // Logs can hold private details, so the folder is open to its owner alone and each file checked
  // below is readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* f : {"meta.txt", "status-error.txt", "recovery.json", "qv-guard.err.log", "qv.log"}) {
    ASSERT_EQ(stat((dir + "/" + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  // With nothing running, status-error.txt takes the place of status.json. For the service log
  // there is neither a copy nor a note that one was unavailable.
  EXPECT_FALSE(std::filesystem::exists(dir + "/service.log"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/service.log.unavailable.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/status.json"));
  EXPECT_NE(qv::base::ReadFile(dir + "/meta.txt").value_or("").find("\nreason=manual\n"), std::string::npos);
  EXPECT_EQ(qv::base::ReadFile(dir + "/qv.log").value_or(""), "c1\r\nc2\n");
  auto rec = qv::base::ParseJson(qv::base::ReadFile(dir + "/recovery.json").value_or(""));
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ((*rec)["state"], "idle");
}

// A run of short flags whose last letter takes a value takes the next word as that value, as
// getopt does ("-fn 20"); with no next word it is a missing value, as "-n" alone at the end is.
TEST_F(Qv, AShortFlagRunEndingInAValueFlagTakesTheNextWord) {
  // The server's log is journalctl's: a stand-in on PATH repeats what it was asked for.
  Write("bin/journalctl", "#!/bin/sh\necho \"journalctl $*\"\n");
  ASSERT_EQ(chmod(File("bin/journalctl").c_str(), 0755), 0);
  ProgramOptions journal;
  journal.env["PATH"] = File("bin") + ":" + std::getenv("PATH");
  // The client's log is files, and following them is refused on this edition once the flags are read.
  Write("C/ProgramData/qv/qv.log", "c1\nc2\n");
  const std::string asked = "journalctl -u qv-server.service --no-pager -n 20 -f\n";
  const std::string noFollow =
      "qv logs --follow is not available on Windows; run qv logs again to see new lines";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;     // standard output exactly
    std::string logged;  // a logged line on standard error ("" for none)
  } cases[] = {
      {{"server", "logs", "-fn", "20"}, 0, asked, ""},  {{"server", "logs", "-fn20"}, 0, asked, ""},
      {{"server", "logs", "-f", "-n20"}, 0, asked, ""}, {{"server", "logs", "-n", "20", "-f"}, 0, asked, ""},
      {{"logs", "-fn", "20"}, 1, "", noFollow},         {{"logs", "-fn20"}, 1, "", noFollow},
      {{"logs", "-f", "-n20"}, 1, "", noFollow},        {{"logs", "-n", "20", "-f"}, 1, "", noFollow},
  };
  // The four spellings must mean the same. In "-fn20" the f is a switch and n takes the remaining
  // "20"; in "-fn" followed by "20" it takes the next word. The server command shows this by what
  // it asks of journalctl, the client command by getting as far as the refusal to follow.
  for (const auto& c : cases) {
    SCOPED_TRACE(qv::base::Join(c.args, " "));
    auto r = Run(c.args, journal);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.logged.empty())
      EXPECT_EQ(r.err, "");
    else
      EXPECT_TRUE(LoggedLine(r.err, c.logged)) << r.err;
  }
  // The word after the run is the count's, so a word that is no number is refused as the count.
  for (std::string cmd : {"logs", "server logs"}) {
    std::vector<std::string> args = qv::base::Split(cmd, " ");
    args.insert(args.end(), {"-fn", "x"});
    auto r = Run(args, journal);
    EXPECT_EQ(r.status, 1) << cmd;
    // The message uses the long name --lines although -n was typed, and says which word was
    // rejected.
    EXPECT_TRUE(LoggedLine(r.err, "qv " + cmd + ": --lines: not an integer: x")) << r.err;
    EXPECT_EQ(r.out.find("journalctl"), std::string::npos) << r.out;
    // With nothing after it, the run is refused as the count's missing value, as "-f -n" is.
    args.pop_back();
    // The arguments now end in "-fn". The run after this one ends in "-f" and "-n" as separate
    // words, and the two must fail with the same words.
    auto run = Run(args, journal);
    args.back() = "-f";
    args.push_back("-n");
    auto apart = Run(args, journal);
    EXPECT_EQ(run.status, 1) << cmd;
    EXPECT_TRUE(LoggedLine(run.err, "qv " + cmd + ": --lines: 1 required  missing")) << run.err;
    EXPECT_EQ(run.out, apart.out);
    // "2026/12/09 15:04:05 " is 10 + 1 + 8 + 1 = 20 characters. The two runs may fall in different
    // seconds, so only the text after that prefix is compared.
    EXPECT_EQ(run.err.substr(20), apart.err.substr(20));  // past the logger's date and time
  }
}

// A connectivity check's --target that is not a host:port is refused before any probe or other
// work, in the words setup uses; a good one is still taken.
TEST_F(Qv, AConnectivityTargetIsCheckedBeforeAnyWork) {
  const std::string link = "brook://server?server=127.0.0.1%3A9&password=hunter2";
  ProgramOptions o;
  o.unset.push_back("QV_LOG_ARCHIVE_DIR");
  const auto before = listing();
  struct Case {
    std::vector<std::string> args;
    std::string target;
  } cases[] = {
      {{"probe", "--timeout", "2s", "--target", "nonsense", link}, "nonsense"},
      {{"probe", "--target", "127.0.0.1:65536", link}, "127.0.0.1:65536"},
      {{"doctor", "--target", "nonsense"}, "nonsense"},
      {{"doctor", "--json", "--skip-probe", "--target", "127.0.0.1:0"}, "127.0.0.1:0"},
      {{"inspect", "--json", "--target", "nonsense"}, "nonsense"},
      {{"inspect", "--target", ":443"}, ":443"},
  };
  // The bad targets cover different faults: no port at all, a port one above the highest (65536),
  // port 0, and a port without a host. Each must be quoted back exactly as typed.
  for (const auto& c : cases) {
    SCOPED_TRACE(qv::base::Join(c.args, " "));
    auto r = Run(c.args, o);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(
        LoggedLine(r.err, "--target \"" + c.target + "\" is not a host:port (for example 1.1.1.1:443)"))
        << r.err;
    // The listing was taken before the loop, so a folder or report created ahead of the target
    // check would show here.
    EXPECT_EQ(listing(), before);
  }

  // The same kind of address with a valid port passes. --skip-probe keeps the command from
  // dialling it, so a port with no listener does not matter here.
  auto doctor = Run({"doctor", "--skip-probe", "--target", "127.0.0.1:9"}, o);
  EXPECT_EQ(doctor.status, 0) << doctor.err;
  EXPECT_EQ(doctor.out.rfind("qv doctor\n", 0), 0u) << doctor.out;
  auto inspect = Run({"inspect", "--json", "--skip-probe", "--target", "127.0.0.1:9"}, o);
  EXPECT_EQ(inspect.status, 0) << inspect.err;
  EXPECT_TRUE(qv::base::ParseJson(inspect.out).ok()) << inspect.out;
  // The fake transport dials the target itself: nothing listens on the discard port, so the
  // check runs and fails.
  o.env = {{"QV_PLATFORM_ROOT", root.path}};
  auto probe = RunProgram({QV_FIXTURE_EXE, "probe", "--timeout", "1s", "--target", "127.0.0.1:9", link}, o);
  EXPECT_EQ(probe.status, 1) << probe.err;
  // The progress line proves that the target was accepted and the check begun; the refusals above
  // leave standard output empty.
  EXPECT_EQ(probe.out, "⏳ Checking connectivity…\n");
  EXPECT_NE(probe.err.find("connectivity check failed: "), std::string::npos) << probe.err;
}

// setup against the transport fixture: the probe passes through a real transport child.
class Setup : public Qv {
 protected:
  // A member, so that the server stays up for the whole test and answers each setup run in it.
  qv::tunnel::testing::TargetServer target{"hello"};
  const std::string brook = "brook://server?server=192.0.2.10%3A443&password=hunter2";
  std::string configPath() { return File("C/ProgramData/qv/config.yaml"); }
  // The trailing underscore is needed because a method named like its class would be a
  // constructor. The target goes in front of the caller's words, since setup refuses flags written
  // after the link.
  ProgramResult Setup_(std::vector<std::string> args) {
    args.insert(args.begin(), {QV_FIXTURE_EXE, "setup", "--target", target.addr()});
    ProgramOptions o;
    o.env["QV_PLATFORM_ROOT"] = root.path;
    return RunProgram(args, o);
  }
  // Reads the file through the program's own parser, so the tests compare what a later start would
  // see. The checks here do not stop the test: after a failure an empty Config is returned and the
  // caller's comparisons go on.
  qv::config::Config ReadBack() {
    auto bytes = qv::base::ReadFile(configPath());
    EXPECT_TRUE(bytes.ok());
    auto c = qv::config::Parse(bytes.value_or(""));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.value_or(qv::config::Config{});
  }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running at all, so the bodies can rely on
    // administrator rights.
    if (geteuid() != 0) GTEST_SKIP() << "setup defines a service: it needs an administrator";
    // The tests also query the service manager, the registry and file ownership from this process,
    // and those calls must look into the same root as the child.
    setenv("QV_PLATFORM_ROOT", root.path.c_str(), 1);
  }
  // The variable belongs to the whole process; left set, it would point later tests at this test's
  // root.
  void TearDown() override { unsetenv("QV_PLATFORM_ROOT"); }
};

TEST_F(Setup, AGoodLinkWritesTheConfigTheServiceAndStartAtBoot) {
  auto r = Setup_({qv::qvlink::Encode(brook)});
  ASSERT_EQ(r.status, 0) << r.err;
  // The link was given in packed form, so the warning about a bare link must be absent, and
  // nothing else may be reported either.
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::regex_search(
      r.out,
      std::regex(
          "^⏳ Checking connectivity…\n✅ Server reachable, latency \\d+ms\n✅ qv installed at C:\\\\Program "
          "Files\\\\qv\\\\qv.exe, config written to C:\\\\ProgramData\\\\qv\\\\config.yaml, service "
          "installed. Next: qv up\nProblem reports: ")))
      << r.out;

  auto c = ReadBack();
  EXPECT_EQ(c.Server, brook);  // the reader unpacks the qv:// link the file holds
  // The parsed Server above is the plain link, so the raw text is searched as well: the file must
  // hold the packed form.
  EXPECT_NE(qv::base::ReadFile(configPath()).value_or("").find("server: " + qv::qvlink::Encode(brook)),
            std::string::npos);
  // No --owner-sid was given. S-1-5-18 is the well-known SID of the Windows LocalSystem account.
  EXPECT_EQ(c.OwnerSID, "S-1-5-18");
  struct stat st {};
  ASSERT_EQ(stat(configPath().c_str(), &st), 0);
  // The link in the file carries the server's password, so nobody but the owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(qv::secdir::OwnedByAdministrators(configPath()).value_or(false));

  auto svc = qv::platform::scm::QueryServiceConfig("qv");
  ASSERT_TRUE(svc.ok());
  // The executable's path is quoted because "Program Files" contains a space; unquoted, Windows
  // would have to guess where the program name ends. The other paths have no space and stand bare.
  EXPECT_EQ(svc->binaryPathName,
            "\"C:\\Program Files\\qv\\qv.exe\" guardian --config C:\\ProgramData\\qv\\config.yaml --log-file "
            "C:\\ProgramData\\qv\\qv-guard.err.log");
  EXPECT_EQ(svc->startType, qv::platform::scm::StartType::kAuto);
  EXPECT_EQ(svc->failureActions.size(), 3u);
  EXPECT_TRUE(std::filesystem::exists(File("C/Program Files/qv/qv.exe")));
  // Windows starts the entries of this per-user key when the user signs in. That brings up the
  // tray icon, while the service above starts with the machine.
  auto run = qv::platform::registry::GetStringValue(
      qv::platform::registry::Root::kCurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "qv");
  EXPECT_EQ(run.value_or(""), "\"C:\\Program Files\\qv\\qv.exe\" tray");
}

TEST_F(Setup, RefusalsWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{brook, "--force"},
       "--force was written after the link, so it would be silently ignored (flags must come before the "
       "link).\nWrite "
       "it like this: qv setup --force '<link>'"},
      {{brook, "extra"},
       "qv setup takes exactly one link, but 1 extra argument(s) were given; flags, if any, must come before "
       "the link"},
      {{"--owner-sid", "admin", brook}, "--owner-sid \"admin\" is not a Windows account SID"},
      {{"example.com:443"}, "not a supported client link"},
      {{"--udp", "nope", brook}, "the --udp link is not valid: not a supported client link"},
      {{"--strict", "trojan://@:0"}, "connectivity check failed: "},
      {{}, "usage: qv setup <client-link>"},
  };
  // No config exists at the start, and each row must leave it so. The --strict row uses a link
  // whose transport cannot be built, so the failed check stops setup; without --strict the same
  // sort of failure only warns.
  for (const auto& c : cases) {
    auto r = Setup_(c.args);
    EXPECT_EQ(r.status, 1);
    // A substring is enough here, because the connectivity message goes on with a cause that these
    // tests do not fix.
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(configPath())) << c.text;
    // The service is looked up too, since a refusal after the service had been defined would leave
    // one pointing at a missing config.
    EXPECT_FALSE(qv::platform::scm::QueryServiceConfig("qv").ok());
  }
}

TEST_F(Setup, AnExistingConfigKeepsItsRulesAndOnlyGetsNewTransports) {
  const std::string oldMain = qv::qvlink::Encode("vless://u@old.example:443?security=reality");
  const std::string oldUDP = qv::qvlink::Encode("hysteria2://p@old.example:443");
  // The config holds what an update could lose: a comment, a rule and a UDP transport. Both
  // transports use the same old host, so replacing only the main one leaves them on different
  // servers.
  Write("C/ProgramData/qv/config.yaml",
        "# mine\nserver: " + oldMain +
            "\nrules:\n    - direct:\n        - bank.example\nudp:\n    transport: " + oldUDP + "\n");
  auto r = Setup_({brook});
  ASSERT_EQ(r.status, 0) << r.err;
  // The links are redacted in the change line because they carry credentials. The warning names
  // just the host, old.example, which the user needs in order to decide about the UDP transport.
  EXPECT_NE(
      r.out.find(
          "• Main transport: qv://<redacted> → qv://<redacted>\n⚠ The UDP transport still points at the old "
          "server old.example — "),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("• Everything else in the config (routing policy, mode, lists…) is untouched\n"),
            std::string::npos);
  // This time the link was given bare, so standard error must open with the warning about its
  // credential.
  EXPECT_EQ(r.err.rfind("⚠ That is a bare link carrying a cleartext credential", 0), 0u) << r.err;
  auto c = ReadBack();
  EXPECT_EQ(c.Server, brook);
  ASSERT_EQ(c.Rules.size(), 1u);
  EXPECT_EQ(c.UDP.Transport,
            "hysteria2://p@old.example:443");  // left for the user to decide, with the warning
  auto text = qv::base::ReadFile(configPath());
  // The user's comment is still the first line, which shows that the file was edited in place and
  // not written anew from parsed values.
  EXPECT_EQ(text.value_or("").rfind("# mine\n", 0), 0u);

  // A failed check without --strict only warns; the config is written anyway.
  // (A link the transport cannot even be built for fails at once.)
  auto warned = Setup_({"--force", qv::qvlink::Encode("hysteria2://@:0")});
  EXPECT_EQ(warned.status, 0) << warned.err;
  EXPECT_NE(warned.out.find(
                "⚠️  Connectivity check did not pass (the config is written anyway, so you can look into "
                "it later): "),
            std::string::npos)
      << warned.out;
  EXPECT_NE(warned.err.find("💡 hysteria2 is the fast lane"), std::string::npos) << warned.err;
  // The config had one rule before this run, so zero proves that the old content was dropped and
  // not merged.
  EXPECT_EQ(ReadBack().Rules.size(), 0u);  // --force writes a fresh config
}

// A config that had no server yet (written by hand, say) gets its first transports: the change
// lines say there was none instead of showing a redacted nothing.
TEST_F(Setup, AConfigWithoutAServerSaysThereWasNone) {
  // A valid config with a setting but no server key, so setup takes the path for an existing file
  // and not the one for a first install.
  Write("C/ProgramData/qv/config.yaml", "killswitch: true\n");
  auto r = Setup_({"--udp", qv::qvlink::Encode("hysteria2://p@192.0.2.10:443"), qv::qvlink::Encode(brook)});
  ASSERT_EQ(r.status, 0) << r.err;
  // The two lines must follow each other in this order, main transport first, each with (none) on
  // the left where a link would otherwise be redacted.
  EXPECT_NE(
      r.out.find("• Main transport: (none) → qv://<redacted>\n• UDP transport: (none) → qv://<redacted>\n"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(ReadBack().Server, brook);
}

TEST_F(Setup, AnOlderServiceWhoseFlagsCannotBeTakenOverGetsTheGuardiansDefinition) {
  qv::platform::scm::Config old;
  // A service defined with the run command and --global, which has to give way to the guardian
  // command line.
  old.binaryPathName = "\"C:\\Program Files\\qv\\qv.exe\" run -c C:\\ProgramData\\qv\\config.yaml --global";
  old.startType = qv::platform::scm::StartType::kAuto;
  // The call returns an error that is empty on success, so false here means that the service now
  // exists.
  ASSERT_FALSE(qv::platform::scm::CreateService("qv", old));
  auto r = Setup_({qv::qvlink::Encode(brook)});
  EXPECT_EQ(r.status, 0) << r.err;
  // The searched text starts with the quote that closes the executable's path, so it must be found
  // right after the 27 characters before it. If the old command line were still there, find would
  // return npos and the comparison would fail.
  EXPECT_EQ(qv::platform::scm::QueryServiceConfig("qv")->binaryPathName.find("\" guardian --config "),
            std::string("\"C:\\Program Files\\qv\\qv.exe").size())
      << qv::platform::scm::QueryServiceConfig("qv")->binaryPathName;
}

}  // namespace
