/*
 * Checks the command table from New, the parsing in Run, and the helpers for late flags, output
 * and links, by comparing exact texts and values. Tests that run a command first swap its action
 * for a stub, so what reaches the action can be inspected without the real work being done. Each
 * of them builds its own table, so a stub put into one test's tree does not reach another's. The
 * last part reads the guides from the source tree and holds every example line in them against
 * that same table, using a small shell splitter and a checker written here.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "base/atomic_file.h"
#include "base/strings.h"
#include "cli/cli/cli.h"
#include "cli/cli/commands_internal.h"
#include "cli/cli/common.h"
#include "cli/cli/links.h"
#include "cli/cli/version.h"
#include "model/qvlink/qvlink.h"

namespace qv::cli {
namespace {

// Rows are matched to the table by position, so adding, moving, hiding or recategorising a
// top-level command needs the same change here. The category is compared as text, and an empty one
// stands for an uncategorised command.
TEST(Tree, EveryCommandInOrderWithItsCategoryAndVisibility) {
  struct Row {
    const char* name;
    const char* category;
    bool hidden;
  } want[] = {
      {"guardian", "", true},
      {"setup", "First run", false},
      {"probe", "First run", false},
      {"server", "Server side", false},
      {"invite", "Server side", true},
      {"router", "First run", false},
      {"fleet", "Server side", false},
      {"user", "Server side", false},
      {"preset", "Routing rules", false},
      {"doctor", "Diagnose", false},
      {"explain", "Diagnose", false},
      {"inspect", "For agents", false},
      {"leak-check", "Diagnose", false},
      {"leakcheck", "Diagnose", false},
      {"leak-audit", "Diagnose", false},
      {"observe", "Diagnose", false},
      {"apps", "Diagnose", false},
      {"capabilities", "For agents", false},
      {"up", "", false},
      {"down", "", false},
      {"reconnect", "Diagnose", false},
      {"update", "", false},
      {"direct", "Routing rules", false},
      {"proxy", "Routing rules", false},
      {"dns", "Routing rules", false},
      {"realtime", "Routing rules", false},
      {"run", "", true},
      {"panel", "Linux desktop", false},
      {"tray", "Windows only", false},
      {"autostart", "Windows only", false},
      {"debug-tun", "", true},
      {"leakcheck-helper", "", true},
      {"serve", "", true},
      {"mcp", "For agents", false},
      {"status", "", false},
      {"logs", "Diagnose", false},
      {"reports", "Diagnose", false},
      {"phone-link", "", true},
      {"qvlink", "First run", false},
      {"darwin-plan", "", true},
      {"router-plan", "", true},
      {"app-install", "", true},
      {"uninstall", "First run", false},
      {"egress", "Routing rules", false},
  };
  Application app = New();
  // Stops the test on a different count, because the loop below indexes `want` with the table's
  // own index and a longer table would read past the array.
  ASSERT_EQ(app.Commands.size(), std::size(want));
  for (size_t i = 0; i < app.Commands.size(); ++i) {
    const Command& c = app.Commands[i];
    EXPECT_EQ(c.Name, want[i].name) << i;
    EXPECT_EQ(c.Category, want[i].category) << c.Name;
    EXPECT_EQ(c.Hidden, want[i].hidden) << c.Name;
    EXPECT_FALSE(c.Usage.empty()) << c.Name;
    // A command needs a body or subcommands; with neither there would be nothing to run and
    // nothing to choose from.
    EXPECT_TRUE(c.Action || !c.Subcommands.empty()) << c.Name;
  }
  EXPECT_EQ(app.Usage, "a transparent, whole-machine proxy");
  // The server subcommands in their order, the list used by the client's server commands first.
  const auto& server = app.Commands[3].Subcommands;
  // Position 3 is the server row and position 6, used below, the fleet row; both rest on the order
  // checked above, so a command inserted before them shifts these checks as well.
  std::vector<std::string> names;
  for (const auto& s : server) names.push_back(s.Name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"list",   "use",          "add",         "auto-switch", "rm",
                                      "deploy", "install",      "link",        "share",       "shares",
                                      "harden", "fleet-member", "enable-sync", "sync-store",  "revoke",
                                      "rotate", "up",           "down",        "start",       "stop",
                                      "status", "doctor",       "logs",        "ui",          "uninstall"}));
  EXPECT_EQ(app.Commands[6].Subcommands.size(), 12u);  // fleet
  EXPECT_EQ(RunFlags().size(), 15u);
}

// Replaces the action of `run` with one that checks the values it receives, then feeds the same
// command values and flags that must fail. The good line mixes the accepted spellings: one dash
// with a long name, `--mtu=1400`, the short `-g` for global, and values given as the next word.
TEST(Tree, FlagsParseWithTheirKindsAndDefaults) {
  Application app = New();
  base::Error seen;
  std::ostringstream out, err;
  // A command of the table whose action shows what it was given.
  for (auto& c : app.Commands)
    if (c.Name == "run")
      c.Action = [&](Invocation& inv) {
        // Not on the command line below, so this is the default from the table; the 20 seconds of
        // health-timeout are a default too, while test-timeout is given as 2m.
        EXPECT_EQ(inv.String("config"), "C:\\ProgramData\\qv\\config.yaml");
        EXPECT_EQ(inv.String("tun"), "qv1");
        EXPECT_EQ(inv.Uint("mtu"), 1400u);
        EXPECT_EQ(inv.Dur("health-timeout"), std::chrono::seconds(20));
        EXPECT_EQ(inv.Dur("test-timeout"), std::chrono::minutes(2));
        EXPECT_TRUE(inv.Bool("global"));
        EXPECT_FALSE(inv.Bool("no-hijack"));
        EXPECT_FALSE(inv.Bool("router"));  // not declared: reads as unset
        EXPECT_EQ(inv.String("start-failure-file"), "x.json");
        // The `--` ends flag parsing and is dropped itself, so the second `--tun` stays an
        // argument and does not replace the qv1 given earlier.
        EXPECT_EQ(inv.Args(), (std::vector<std::string>{"extra", "--tun", "qv9"}));
        return base::Error();
      };
  seen = cli::Run(app,
                  {"run", "-tun", "qv1", "--mtu=1400", "-g", "--test-timeout", "2m", "--start-failure-file",
                   "x.json", "--", "extra", "--tun", "qv9"},
                  base::Context::Background(), out, err);
  EXPECT_FALSE(seen) << seen.Message();

  // A value that does not parse is the framework's error, with the command's help.
  // A bad value shows the command's help; a flag it does not have, only its usage line.
  struct Bad {
    std::vector<std::string> args;
    // A part of the error message rather than all of it, since the parser's wording around a bad
    // number or duration is not pinned here.
    const char* want;
    bool help;
  } bad[] = {
      {{"run", "--mtu", "-3"}, "mtu", true},
      {{"run", "--health-timeout", "soon"}, "health-timeout", true},
      {{"run", "--global=maybe"}, "invalid boolean value \"maybe\" for --global", true},
      {{"run", "--nosuch"}, "unknown flag --nosuch\nusage: qv run [--config <value>] [--tun <value>]", false},
  };
  for (const auto& b : bad) {
    std::ostringstream o, e;
    base::Error r = cli::Run(app, b.args, base::Context::Background(), o, e);
    ASSERT_TRUE(r) << b.want;
    EXPECT_NE(r.Message().find(b.want), std::string::npos) << r.Message();
    // The flag's usage text "TUN device name" stands for the whole help in the output. For the
    // unknown flag it must be absent: there the usage line travels inside the error message.
    EXPECT_EQ(o.str().find("TUN device name") != std::string::npos, b.help) << o.str();
  }
}

// A flag of the command written after its first argument is refused before the command runs,
// with the command written the way that works; "--" and arguments that merely look like flags
// stay arguments, and the commands that read their own late flags get them.
TEST(Tree, AFlagAfterTheFirstArgumentIsRefused) {
  Application app = New();
  std::vector<std::string> ran;
  bool called = false;
  // Walks the whole tree and swaps each action in place. A command without one is left alone,
  // since giving it a body would stop it from behaving as a group. It is a std::function because
  // the lambda has to call itself by name for the subcommands.
  std::function<void(std::vector<Command>&)> stub = [&](std::vector<Command>& cs) {
    for (auto& c : cs) {
      if (c.Action)
        c.Action = [&](Invocation& inv) {
          called = true;
          ran = inv.Args();
          return base::Error();
        };
      stub(c.Subcommands);
    }
  };
  stub(app.Commands);
  struct Case {
    std::vector<std::string> args;
    const char* refusal;  // nullptr: the command runs with these arguments
    std::vector<std::string> given;
  } cases[] = {
      {{"explain", "example.com", "--json"},
       "--json was written after the first argument, so it would be silently ignored (flags must come "
       "before the arguments).\nWrite it like this: qv explain --json '<argument>'"},
      {{"server", "deploy", "root@203.0.113.7", "--password-stdin"},
       "--password-stdin was written after the first argument, so it would be silently ignored (flags "
       "must come before the arguments).\nWrite it like this: qv server deploy --password-stdin "
       "'<argument>'"},
      {{"setup", "qv://x", "--force"},
       "--force was written after the link, so it would be silently ignored (flags must come before "
       "the link).\nWrite it like this: qv setup --force '<link>'"},
      {{"setup", "qv://x", "-config=C:\\a.yaml", "--strict"},
       "-config=C:\\a.yaml was written after the link, so it would be silently ignored (flags must "
       "come before the link).\nWrite it like this: qv setup --config '<value>' --strict '<link>'"},
      {{"explain", "example.com", "--", "--json"}, nullptr, {"example.com", "--", "--json"}},
      {{"explain", "example.com", "-5"}, nullptr, {"example.com", "-5"}},
      {{"explain", "--json", "example.com"}, nullptr, {"example.com"}},
      // A negative number and a cluster of short flags are not unknown flags.
      {{"explain", "-5"}, nullptr, {"-5"}},
      {{"server", "logs", "-n20", "-f"}, nullptr, {}},
      {{"user", "invite", "guest", "--qr"}, nullptr, {"guest", "--qr"}},
      {{"server", "add", "qv://x", "--name", "home"}, nullptr, {"qv://x", "--name", "home"}},
      {{"fleet", "server", "add", "vps2", "--ssh", "vps2"}, nullptr, {"vps2", "--ssh", "vps2"}},
      {{"fleet", "member", "add", "ann", "--format", "link"}, nullptr, {"ann", "--format", "link"}},
      {{"fleet", "join", "qv://x", "--yes"}, nullptr, {"qv://x", "--yes"}},
      {{"server", "shares", "guest", "--qr"}, nullptr, {"guest", "--qr"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    // Both variables are shared by all cases through the stubs, so without this reset a call
    // recorded for one case would count for the next.
    called = false;
    ran.clear();
    std::ostringstream out, err;
    base::Error e = cli::Run(app, c.args, base::Context::Background(), out, err);
    if (c.refusal) {
      ASSERT_TRUE(e);
      // The whole text is compared, including the rewritten command line. There the flags move to
      // the front in their long form and values and arguments become placeholders:
      // `-config=C:\a.yaml --strict` turns into `--config '<value>' --strict '<link>'`. The word
      // "link" in place of "argument" comes from the command's ArgName.
      EXPECT_EQ(e.Message(), c.refusal);
      EXPECT_FALSE(called);
      continue;
    }
    EXPECT_FALSE(e) << e.Message();
    EXPECT_TRUE(called);
    // A `--` that follows the first argument is kept, unlike one written before it, so explain
    // receives three words. Commands that read late flags themselves get them here unparsed, as in
    // `guest --qr`.
    EXPECT_EQ(ran, c.given);
  }
}

// Which commands take arguments: each of these gets the word it is given, every other command
// refuses one with its usage line before it runs, and a command that only groups others calls
// the word an unknown command.
TEST(Tree, OnlyTheCommandsThatTakeArgumentsAreGivenThem) {
  const std::set<std::string> takes = {
      "setup", "probe", "qvlink", "explain", "panel", "autostart", "invite", "leak-audit", "app-install",
      "server use", "server rm", "server add", "server auto-switch", "server deploy", "server share",
      "server shares", "server revoke", "user show", "user invite", "user revoke", "fleet backup",
      "fleet restore", "fleet server add", "fleet member add", "fleet member rm", "fleet join",
      "fleet device rm", "fleet device rename", "fleet report show", "fleet report rm", "reports show",
      "direct add", "direct rm", "proxy add", "proxy rm", "preset show", "preset apply", "egress add",
      "egress route", "egress rm", "dns on",
      // Started by qv itself, with command lines it wrote.
      "guardian", "run", "serve", "leakcheck-helper", "server sync-store", "server fleet-member add",
      "server fleet-member rm"};
  Application app = New();
  std::vector<std::string> ran;
  bool called = false;
  // The path of every command in the tree, groups included, collected while the stubs are put in.
  std::vector<std::vector<std::string>> paths;
  std::function<void(std::vector<Command>&, std::vector<std::string>)> stub =
      [&](std::vector<Command>& cs, std::vector<std::string> at) {
        for (auto& c : cs) {
          // A copy for each command, so siblings all start from their parent's path: with `server`
          // in `at`, the paths are `server list`, `server use` and so on.
          auto path = at;
          path.push_back(c.Name);
          paths.push_back(path);
          if (c.Action)
            c.Action = [&](Invocation& inv) {
              called = true;
              ran = inv.Args();
              return base::Error();
            };
          stub(c.Subcommands, path);
        }
      };
  stub(app.Commands, {});
  std::set<std::string> seen;
  // A copy of the path, because the extra word is appended to it further down.
  for (auto args : paths) {
    // Follows the path down the tree to the command it names. Every name was collected from this
    // same tree, so each level has a match and `c` is set before its subcommands are read.
    const Command* c = nullptr;
    const std::vector<Command>* level = &app.Commands;
    for (const auto& name : args) {
      for (const auto& x : *level)
        if (x.Name == name) c = &x;
      level = &c->Subcommands;
    }
    // Joined before the extra word is added, so it can be looked up in `takes` and compared with
    // the messages.
    const std::string path = base::Join(args, " ");
    SCOPED_TRACE(path);
    args.push_back("word");
    called = false;
    ran.clear();
    std::ostringstream out, err;
    base::Error e = cli::Run(app, args, base::Context::Background(), out, err);
    // A group has no action to hand the word to, so the word is taken for a misspelt subcommand
    // and the error gives the full path, as in `unknown command: qv server word`.
    if (!c->Action) {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.Message(), "unknown command: qv " + path + " word");
      EXPECT_FALSE(called);
    } else if (takes.contains(path)) {
      seen.insert(path);
      EXPECT_FALSE(e) << e.Message();
      EXPECT_TRUE(called);
      EXPECT_EQ(ran, std::vector<std::string>{"word"});
    } else {
      ASSERT_TRUE(e);
      // The search from position 0 makes this a prefix test. The usage line may list flags between
      // the path and the closing remark, so the remark is looked for separately.
      EXPECT_EQ(e.Message().rfind("usage: qv " + path, 0), 0u) << e.Message();
      EXPECT_NE(e.Message().find("   (it takes no arguments, but was given \"word\""), std::string::npos)
          << e.Message();
      EXPECT_FALSE(called);
    }
  }
  // Catches an entry of `takes` that no longer names a runnable command, for example after a
  // rename; the loop alone would pass over it.
  EXPECT_EQ(seen, takes);
}

// Exercises the parser used by commands that accept flags after their arguments. Flags and
// arguments may alternate, a repeated flag keeps its last value (`--name a L --name=b` gives b),
// and a lone `-` counts as an argument.
TEST(FlagsAfterArgs, ReadsFlagsThatFollowTheArguments) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;
    // The exact error message, or nullptr when parsing must succeed.
    const char* err;
  } cases[] = {
      {{"L", "--name", "home"}, {"L"}, {{"name", "home"}}, nullptr},
      {{"--name", "a", "L", "--name=b"}, {"L"}, {{"name", "b"}}, nullptr},
      {{"L", "-", "x"}, {"L", "-", "x"}, {}, nullptr},
      {{"L", "--name"}, {}, {}, "--name needs a value"},
      {{"L", "--port", "1"}, {}, {}, "unknown flag --port"},
      {{"on", "-y"}, {"on"}, {{"y", "true"}}, nullptr},
      // A bool flag reads its value: --yes=false keeps the confirmation it names.
      {{"on", "--yes=false"}, {"on"}, {{"yes", "false"}}, nullptr},
      {{"on", "--yes=1"}, {"on"}, {{"yes", "true"}}, nullptr},
      {{"on", "--yes=maybe"}, {}, {}, "--yes takes true or false, not \"maybe\""},
  };
  for (const auto& c : cases) {
    // The first list names flags that take a value, so `--name` consumes the next word. The second
    // names switches, which take a value only after `=` and are stored as "true" or "false"
    // whatever the spelling: `--yes=1` is stored as true. A short name keeps its own key, so `-y`
    // is found under y and not under yes.
    auto r = FlagsAfterArgs(c.args, {"name", "udp"}, {"yes", "y"});
    if (c.err) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Positional, c.positional);
    EXPECT_EQ(r->Values, c.values);
  }
}

TEST(Helpers, SharedWritersAndLists) {
  // Words are trimmed before they are compared, so " a" and "a " are one entry; empty ones are
  // dropped and the first occurrence keeps its place.
  EXPECT_EQ(UniqueStrings({" a", "a ", "", "b"}), (std::vector<std::string>{"a", "b"}));
  std::ostringstream j;
  ASSERT_FALSE(WriteJSON(j, base::Json{{"t", "<a&b>"}, {"n", {1}}}));
  // Keys stay in the order they were added (t before n), the characters <, & and > are written
  // unescaped, and the text ends with a newline.
  EXPECT_EQ(j.str(), "{\n  \"t\": \"<a&b>\",\n  \"n\": [\n    1\n  ]\n}\n");
  std::ostringstream s;
  StepLine(s, "barrier", "held");
  StepDone(s, "up", "protected");
  // The step name is padded to a fixed width so the details line up: two blanks follow the seven
  // letters of "barrier" and seven follow "up".
  EXPECT_EQ(s.str(), "• barrier  held\n✓ up       protected\n");
  // With an empty or "unknown" first value the whole bracket is left out, the date included. The
  // version number is written out here, so it has to change together with the program's own.
  EXPECT_EQ(VersionTextOf("unknown", "2026-01-01T00:00:00Z"), "v0.5.22");
  EXPECT_EQ(VersionTextOf("", "x"), "v0.5.22");
  EXPECT_EQ(VersionTextOf("abc123", "2026-01-01T00:00:00Z"), "v0.5.22 (abc123, 2026-01-01T00:00:00Z)");
  EXPECT_FALSE(FdIsTerminal(nullptr));
}

TEST(Links, AdviceAndRedaction) {
  // The same hysteria2 link serves twice: plain, where advice is expected, and with obfs
  // parameters added, where there must be none.
  const std::string hy = "hysteria2://pw@203.0.113.5:443?sni=a.example";
  EXPECT_NE(ProtocolAdvisory(hy).find("hysteria2 is the fast lane"), std::string::npos);
  EXPECT_EQ(ProtocolAdvisory(hy + "&obfs=salamander&obfs-password=x"), "");
  EXPECT_EQ(ProtocolAdvisory("vless://u@203.0.113.5:443"), "");
  EXPECT_EQ(ProtocolAdvisory("trojan://p@203.0.113.5:443").rfind("⚠ The trojan protocol holds up poorly", 0),
            0u);
  // The risk text belongs to a bare proxy link. The same link wrapped by Encode gets none, and
  // neither does a socks5 one.
  EXPECT_NE(RawLinkRisk("vless://u@203.0.113.5:443"), "");
  EXPECT_EQ(RawLinkRisk(qvlink::Encode("vless://u@203.0.113.5:443")), "");
  EXPECT_EQ(RawLinkRisk("socks5://x"), "");
  // At most a scheme or a general label survives redaction, so the output can be shown without the
  // server or its credentials.
  EXPECT_EQ(RedactLink("qv://abc"), "qv://<redacted>");
  EXPECT_EQ(RedactLink("qvlink://abc"), "qvlink://<legacy-redacted>");
  EXPECT_EQ(RedactLink("brook://x"), "internal-link:<redacted>");
  EXPECT_EQ(RedactLink("vless://x"), "<redacted>");

  auto n = NormalizeClientLink(" qvlink://" + qvlink::Encode(hy).substr(5) + " ");
  // A qvlink:// text carries the same payload as its qv:// form.
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(n->Plain, hy);
  EXPECT_EQ(n->Config, qvlink::Encode(hy));
  EXPECT_FALSE(NormalizeClientLink("socks5://x").ok());
  EXPECT_FALSE(ResolveConfigLinks("example.com:443").ok());
}

// Words of a shell line: blanks separate them, single quotes hold blanks.
std::vector<std::string> ShellWords(std::string_view line) {
  std::vector<std::string> words;
  std::string w;
  // `any` records that a word has begun, even an empty one: `''` yields an empty word, while two
  // blanks in a row yield nothing. Other shell characters, such as double quotes or `|`, have no
  // special meaning here and stay part of the word.
  bool quoted = false, any = false;
  for (char ch : line) {
    if (ch == '\'') {
      quoted = !quoted;
      any = true;
    } else if (ch == ' ' && !quoted) {
      if (any) words.push_back(w);
      w.clear();
      any = false;
    } else {
      w += ch;
      any = true;
    }
  }
  // The last word has no blank after it to end it.
  if (any) words.push_back(w);
  return words;
}

// Why this build would not take a command line as written ("" when it would): each word names
// a command or subcommand of the table until the first argument, each flag is one the command
// has, and a flag after an argument is one the command reads there.
std::string WhyNotTaken(const Application& app, const std::vector<std::string>& words) {
  // The commands the next word may name: the top level at first, then the subcommands of the
  // command chosen last.
  const std::vector<Command>* level = &app.Commands;
  const Command* c = nullptr;
  bool argSeen = false;
  // Starts at 1 because word 0 is the program name.
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    // A lone `-` is not a flag and falls through to the argument handling.
    if (w.size() > 1 && w[0] == '-') {
      if (!c) return "a flag before any command: " + w;
      // One or two leading dashes are accepted and the name ends at the first `=`, so `-config=x`
      // and `--config` both look up config.
      auto [name, value, hasValue] = base::Cut(base::TrimPrefix(base::TrimPrefix(w, "-"), "-"), "=");
      (void)value;
      const Flag* f = nullptr;
      for (const auto& fl : c->Flags)
        if (fl.Name == name || fl.Alias == name) f = &fl;
      if (!f) return "qv " + c->Name + " has no flag " + w;
      // Comes after the lookup, so a flag the command does not have is reported as unknown even
      // when it also stands too late.
      if (argSeen && !c->ReadsFlagsAfterArgs) return w + " after the argument is refused";
      // Skips the value in the next word, which would otherwise be read as a subcommand or
      // argument. A bool flag takes its value only after `=`, so nothing is skipped for it.
      if (f->Kind != FlagKind::kBool && !hasValue) ++i;
      continue;
    }
    // Names are looked up only until the first argument; from then on a word that happens to equal
    // a subcommand is just another argument.
    const Command* next = nullptr;
    if (!argSeen)
      for (const auto& s : *level)
        if (s.Name == w) next = &s;
    if (next) {
      c = next;
      level = &c->Subcommands;
      continue;
    }
    // Either no command has been chosen yet or the chosen one only groups others, so the word can
    // only be a wrong name.
    if (!c || (!c->Action && !c->Subcommands.empty())) return "no such command: " + w;
    if (c->TakesNoArgs) return "qv " + c->Name + " takes no arguments: " + w;
    argSeen = true;
  }
  if (!c) return "no command";
  // The line ended on a group, as a bare `qv server` would if that command has no action of its
  // own.
  if (!c->Action) return "qv " + c->Name + " needs a subcommand";
  return "";
}

// Every guide under docs/guide has command lines this build takes as written in its examples,
// and the guide the setup advice points at is one of them.
TEST(Links, TheGuidesAreThereAndTheirCommandsAreTaken) {
  // The test needs QV_SOURCE_DIR to name the source tree and fails without it; the check also
  // keeps a null pointer from being made into a path.
  const char* src = std::getenv("QV_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const std::filesystem::path guides = std::filesystem::path(src) / "docs/guide";
  // A link whose advice mentions a guide; the expression below takes the first docs/….md path out
  // of that text, and the file must exist.
  std::string advice = ProtocolAdvisory("ss://YWVzLTEyOC1nY206cHc@203.0.113.5:8388");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(advice, m, std::regex(R"(docs/[A-Za-z0-9/._-]+\.md)"))) << advice;
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(src) / m.str())) << m.str();

  Application app = New();
  // Tries the checker on lines with known faults first, since an empty answer for a guide means
  // something only if faults are reported. Messages name just the last command chosen, hence "qv
  // add" for `qv server add`.
  ASSERT_EQ(WhyNotTaken(app, ShellWords("qv server add --nosuch x")), "qv add has no flag --nosuch");
  ASSERT_EQ(WhyNotTaken(app, ShellWords("qv fleet restore <file> --force")),
            "--force after the argument is refused");
  ASSERT_EQ(WhyNotTaken(app, ShellWords("qv server nosuch")), "no such command: nosuch");
  ASSERT_EQ(WhyNotTaken(app, ShellWords("qv doctor now")), "qv doctor takes no arguments: now");
  // Counting guides, and commands within each, keeps the test from passing when the directory is
  // empty or no example line is recognised.
  size_t guideFiles = 0;
  for (const auto& entry : std::filesystem::directory_iterator(guides)) {
    if (entry.path().extension() != ".md") continue;
    ++guideFiles;
    SCOPED_TRACE(entry.path().filename().string());
    auto text = base::ReadFile(entry.path().string());
    ASSERT_TRUE(text.ok()) << text.error().Message();
    size_t commands = 0;
    bool inExample = false;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      // Trimmed first, so indented fences and commands, as inside a list, are recognised. The view
      // points into `line` and holds only for this pass of the loop.
      std::string_view t = base::TrimSpace(line);
      if (base::HasPrefix(t, "```")) {
        inExample = !inExample;
        continue;
      }
      if (!inExample) continue;
      // A leading sudo is ignored, and lines that then do not start with `qv ` are skipped, such
      // as output or other programs.
      t = base::TrimPrefix(t, "sudo ");
      if (!base::HasPrefix(t, "qv ")) continue;
      ++commands;
      EXPECT_EQ(WhyNotTaken(app, ShellWords(t)), "") << line;
    }
    EXPECT_GT(commands, 0u);
  }
  EXPECT_GT(guideFiles, 0u);
}

// Compares the transports before and after a change and checks the lines told to the user, once
// with a UDP transport left behind on the old host and once with nothing stale.
TEST(Links, TransportChangeLines) {
  const std::string oldMain = qvlink::Encode("vless://u@old.example:443");
  const std::string oldUDP = qvlink::Encode("hysteria2://p@old.example:443");
  const std::string newMain = qvlink::Encode("vless://u@new.example:443");
  auto stale = TransportChangeLines({oldMain, {}, oldUDP, "", {newMain}});
  // Must hold before the lines are read by index, up to stale[5].
  ASSERT_EQ(stale.size(), 6u);
  EXPECT_EQ(stale[0], "• Main transport: qv://<redacted> → qv://<redacted>");
  // The links themselves are redacted, but the host is named so the user can tell which server the
  // UDP transport still uses.
  EXPECT_EQ(stale[1].rfind("⚠ The UDP transport still points at the old server old.example — ", 0), 0u)
      << stale[1];
  EXPECT_EQ(stale[5], "• Everything else in the config (routing policy, mode, lists…) is untouched");

  // The old main link is still first in the new list, so the main transport counts as unchanged,
  // and the added second entry produces the failover line. The UDP link shares its host
  // old.example, so it is reported as left alone, without a warning.
  auto same = TransportChangeLines({"", {oldMain}, oldUDP, "", {oldMain, newMain}});
  EXPECT_EQ(same, (std::vector<std::string>{
                      "• Main transport unchanged: qv://<redacted>", "• 2 transports in the failover list",
                      "• UDP transport left as it was: qv://<redacted>",
                      "• Everything else in the config (routing policy, mode, lists…) is untouched"}));
}

}  // namespace
}  // namespace qv::cli
