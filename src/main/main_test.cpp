// The real executable, run as a child process with a temporary platform root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "model/qvlink/qvlink.h"
#include "outbound/tunnel/transport_test_util.h"
#include "support/run_program.h"

namespace {

using qv::testing::ProgramOptions;
using qv::testing::ProgramResult;
using qv::testing::RunProgram;
using qv::testing::TempRoot;

class Qv : public ::testing::Test {
 protected:
  TempRoot root;
  ProgramResult Run(std::vector<std::string> args, ProgramOptions o = {}) {
    args.insert(args.begin(), QV_EXE);
    o.env["QV_PLATFORM_ROOT"] = root.path;
    o.unset.push_back("QV_ASKPASS_SOCKET");
    o.unset.push_back("QV_ASKPASS_NONCE");
    return RunProgram(args, o);
  }
  std::string File(const std::string& rel) { return root.path + "/" + rel; }
  void Write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(File(rel)).parent_path());
    std::ofstream(File(rel)) << text;
  }
};

// A logger line: date and time, then the text.
bool LoggedLine(const std::string& err, const std::string& text) {
  std::string esc = std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  return std::regex_search(err, std::regex(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + esc + R"(\n)"));
}

TEST_F(Qv, UnknownCommandPrintsTheHelpThenLogsTheWord) {
  auto r = Run({"frobnicate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("setup"), std::string::npos) << r.out;
  EXPECT_TRUE(LoggedLine(r.err, "unknown command: frobnicate")) << r.err;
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
    EXPECT_FALSE(std::regex_search(r.out, std::regex(R"(\n +run\s)"))) << r.out;
  }
  auto sub = Run({"help", "reports"});
  EXPECT_EQ(sub.status, 0);
  EXPECT_NE(sub.out.find("print one report"), std::string::npos) << sub.out;
  auto v = Run({"--version"});
  EXPECT_EQ(v.status, 0);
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
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    if (c.logged)
      EXPECT_TRUE(LoggedLine(r.err, c.text)) << r.err;
    else
      EXPECT_EQ(r.err, c.text + "\n");
  }
}

TEST_F(Qv, CommandsOfLaterSubsystemsSayTheyAreNotInThisBuild) {
  std::vector<std::vector<std::string>> later = {
      {},  // no command: the tray
      {"guardian"},
      {"server", "list"},
      {"server", "deploy", "root@192.0.2.1"},
      {"server", "fleet-member", "add"},
      {"invite"},
      {"router", "pair", "--viewer"},
      {"fleet", "device", "rename"},
      {"user", "list"},
      {"preset", "ls"},
      {"doctor", "--json"},
      {"explain", "example.com"},
      {"inspect"},
      {"leak-check"},
      {"leakcheck"},
      {"observe"},
      {"apps"},
      {"capabilities"},
      {"up"},
      {"down"},
      {"reconnect", "--json"},
      {"update", "--check"},
      {"direct", "ls"},
      {"proxy", "add", "x.example"},
      {"dns", "status"},
      {"dns", "off"},
      {"realtime", "on"},
      {"run"},
      {"tray"},
      {"autostart", "on"},
      {"debug-tun"},
      {"leakcheck-helper"},
      {"serve"},
      {"mcp"},
      {"mcp", "install"},
      {"status", "--json"},
      {"logs"},
      {"phone-link"},
      {"darwin-plan"},
      {"router-plan"},
      {"uninstall"},
      {"egress", "ls"},
      {"server", "add", "qv://x", "--name", "home"},
  };
  const std::regex sentence(R"(\d{2}:\d{2}:\d{2} qv [a-z -]+ is not available in this build yet\n$)");
  for (const auto& args : later) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 1) << (args.empty() ? "" : args[0]);
    EXPECT_TRUE(std::regex_search(r.err, sentence)) << (args.empty() ? "" : args[0]) << ": " << r.err;
    EXPECT_EQ(r.out, "") << (args.empty() ? "" : args[0]);
  }
}

TEST_F(Qv, AskpassNeedsBothVariables) {
  ProgramOptions both;
  both.env = {{"QV_ASKPASS_SOCKET", "/tmp/none.sock"}, {"QV_ASKPASS_NONCE", "n"}};
  auto r = RunProgram({QV_EXE, "--version"}, both);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "qv askpass helper is not available in this build yet\n");  // no logger prefix: nothing set up

  ProgramOptions one;
  one.env = {{"QV_ASKPASS_SOCKET", "/tmp/none.sock"}};
  one.unset = {"QV_ASKPASS_NONCE"};
  auto normal = RunProgram({QV_EXE, "--version"}, one);
  EXPECT_EQ(normal.status, 0);
  EXPECT_EQ(normal.out.rfind("qv version ", 0), 0u);
}

TEST_F(Qv, QvlinkPacksLinksThatDecodeBackInOrder) {
  std::vector<std::string> links = {"vless://u@203.0.113.1:443?security=reality#a",
                                    "hysteria2://p@203.0.113.2:443?sni=b.example", "brook://server?x=1"};
  std::vector<std::string> args = {"qvlink"};
  args.insert(args.end(), links.begin(), links.end());
  auto r = Run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.back(), '\n');
  auto back = qv::qvlink::DecodeAll(r.out.substr(0, r.out.size() - 1));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, links);
}

TEST_F(Qv, ReportsListAndShow) {
  auto none = Run({"reports"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out,
            "No problem reports. qv writes one only when something fails; the folder is "
            "C:\\ProgramData\\qv\\state\\reports.\n");

  const std::string dir = "C/ProgramData/qv/state/reports/";
  Write(dir + "20261209T150405Z-corestart_tunnel_unreachable.json", "{\"a\": 1}");
  Write(dir + "20261210T010203Z-attention_x.sent.json", "{}\n");
  Write(dir + "garbled-name.rejected.json", "{}\n");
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

  auto show = Run({"reports", "show", " 20261209T150405Z-corestart_tunnel_unreachable.json "});
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(show.out, "{\"a\": 1}\n");  // a final line break is added when missing
  for (const char* bad : {"../x.json", ".20261211T000000Z-y.json.tmp", "a\\b.json"}) {
    auto r = Run({"reports", "show", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(LoggedLine(r.err, "bad report name")) << bad << ": " << r.err;
  }
  auto usage = Run({"reports", "show", "  "});
  EXPECT_TRUE(LoggedLine(usage.err, "usage: qv reports show <name> (see qv reports)")) << usage.err;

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
  o.env = {{"QV_PLATFORM_ROOT", root.path}, {"LOCALAPPDATA", "C:\\Users\\t\\AppData\\Local"}};
  auto r = RunProgram({QV_FIXTURE_EXE, "probe", "--target", target.addr(), "--timeout", "10s", legacy}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("⏳ Checking connectivity…\n✅ Server reachable, latency ", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");  // a bundle link carries no cleartext warning
  EXPECT_TRUE(std::filesystem::is_directory(File("C/Users/t/AppData/Local/qv")));

  auto plain = RunProgram({QV_FIXTURE_EXE, "probe", "--target", target.addr(), brook}, o);
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err.rfind("⚠ That is a bare link carrying a cleartext credential", 0), 0u) << plain.err;
}

}  // namespace
