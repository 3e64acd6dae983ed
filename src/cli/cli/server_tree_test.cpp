// The server command tree: what its help shows and hides, the aliases, and that up takes
// every flag install does with the same defaults.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/cli/cli.h"

namespace qv::cli {
namespace {

// Returns a pointer into the vector itself, so a change made through it alters the application
// under test. It stays valid only while the vector is not resized, and is null when no name
// matches.
Command* find(std::vector<Command>& cs, const std::string& name) {
  for (auto& c : cs)
    if (c.Name == name) return &c;
  return nullptr;
}

TEST(ServerTree, HelpHidesTheOldNamesAndServe) {
  Application app = New();
  Command* server = find(app.Commands, "server");
  ASSERT_TRUE(server);
  // An exact count that includes the hidden subcommands: adding or removing one means changing
  // this number too.
  ASSERT_EQ(server->Subcommands.size(), 25u);
  std::ostringstream out, err;
  (void)cli::Run(app, {"server", "--help"}, base::Context::Background(), out, err);
  std::string help = out.str();
  // The newline, two spaces and trailing space pin the match to a whole name at the start of an
  // entry, so "up" inside a description does not count, and "share" is not found in "shares".
  for (const char* shown :
       {"list", "deploy", "install", "harden", "enable-sync", "up", "down", "status", "uninstall"})
    EXPECT_NE(help.find(std::string("\n  ") + shown + " "), std::string::npos) << shown;
  for (const char* hidden : {"share", "shares", "fleet-member", "sync-store", "revoke", "stop"})
    EXPECT_EQ(help.find(std::string("\n  ") + hidden + " "), std::string::npos) << hidden;
  // The trailing space matters here as well: without it "serve" would match the visible "server"
  // entry.
  EXPECT_EQ(AppHelp(app).find("\n  serve "), std::string::npos);
  EXPECT_NE(AppHelp(app).find("\n  server "), std::string::npos);

  // Hidden ones are still accepted: stop runs (and fails here without systemctl's unit).
  for (auto& c : server->Subcommands) {
    // The real actions are replaced by ones that succeed at once, so the runs below test only that
    // the names are still resolved and the arguments accepted, without touching a service or a
    // share.
    if (c.Name == "stop" || c.Name == "share") c.Action = [](Invocation&) { return base::Error(); };
  }
  std::ostringstream o, e;
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means the command
  // succeeded.
  EXPECT_FALSE(cli::Run(app, {"server", "stop"}, base::Context::Background(), o, e));
  EXPECT_FALSE(cli::Run(app, {"server", "share", "guest"}, base::Context::Background(), o, e));
}

TEST(ServerTree, AliasesAndSharedInstallFlags) {
  Application app = New();
  Command* server = find(app.Commands, "server");
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> seen;
  // Swaps a command's action for one that stores the listed flags under the command's name, in
  // list order. The inner lambda copies name and flags because it runs after this call has
  // returned; seen is shared by reference and outlives the runs.
  auto record = [&](const std::string& name, std::vector<std::string> flags) {
    find(server->Subcommands, name)->Action = [&seen, name, flags](Invocation& inv) {
      for (const auto& f : flags) {
        std::string v = inv.String(f);
        // A flag with no text is stored as its number, with "+" added if it reads as true: an
        // empty flag with number 0 and a false value becomes "0".
        if (v.empty()) v = std::to_string(inv.Int(f)) + (inv.Bool(f) ? "+" : "");
        seen[name].push_back({f, v});
      }
      return base::Error();
    };
  };
  // The order is relied on below: index 0 is config, 1 protocol, 3 port and 5 listen.
  const std::vector<std::string> installFlags = {"config",      "protocol", "sni",      "port",
                                                 "tcp-only",    "listen",   "password", "host",
                                                 "prefer-host", "force",    "open-ufw"};
  record("install", installFlags);
  record("up", installFlags);
  record("logs", {"lines", "follow"});
  record("doctor", {"dir"});
  std::ostringstream o, e;
  // One run uses the short -c and the other the long --config, so the equality below covers the
  // alias and the defaults of the remaining flags in one comparison.
  ASSERT_FALSE(cli::Run(app, {"server", "install", "-c", "/tmp/s.yaml"}, base::Context::Background(), o, e));
  ASSERT_FALSE(cli::Run(app, {"server", "up", "--config", "/tmp/s.yaml"}, base::Context::Background(), o, e));
  EXPECT_EQ(seen["install"], seen["up"]);
  EXPECT_EQ(seen["install"][0].second, "/tmp/s.yaml");
  EXPECT_EQ(seen["install"][1].second, "reality");
  EXPECT_EQ(seen["install"][3].second, "0");
  EXPECT_EQ(seen["install"][5].second, ":9999");
  ASSERT_FALSE(cli::Run(app, {"server", "logs", "-n", "20", "-f"}, base::Context::Background(), o, e));
  EXPECT_EQ(seen["logs"],
            (std::vector<std::pair<std::string, std::string>>{{"lines", "20"}, {"follow", "true"}}));
  // The flag is typed as --shares-dir but read as "dir", which shows that both names reach the
  // same value.
  ASSERT_FALSE(
      cli::Run(app, {"server", "doctor", "--shares-dir", "/tmp/sh"}, base::Context::Background(), o, e));
  EXPECT_EQ(seen["doctor"][0].second, "/tmp/sh");
}

}  // namespace
}  // namespace qv::cli
