// The argument handling of server add and server auto-switch. What they ask of the
// Guardian comes with its local API.
#include <cstdio>
#include <ostream>

#include "base/format.h"
#include "base/strings.h"
#include "cli/cli/commands.h"
#include "cli/cli/common.h"

namespace qv::cli {

base::Error serverAddAction(Invocation& inv) {
  auto split = FlagsAfterArgs(inv.Args(), {"name", "udp"}, {});
  if (!split.ok()) return split.error();
  std::string link = split->positional.empty() ? "" : std::string(base::TrimSpace(split->positional[0]));
  if (split->positional.size() != 1 || link.empty())
    return base::New("usage: qv server add '<qv:// link>' [--udp '<qv:// link>'] [--name <name>]");
  return NotInThisBuild("server add");
}

base::Error serverAutoSwitchAction(Invocation& inv) {
  auto split = FlagsAfterArgs(inv.Args(), {}, {"yes", "y"});
  if (!split.ok()) return split.error();
  std::string mode =
      split->positional.empty() ? "status" : base::ToLower(base::TrimSpace(split->positional[0]));
  auto after = [&](const char* n) {
    auto it = split->values.find(n);
    return it != split->values.end() && it->second == "true";
  };
  bool confirmed = inv.Bool("yes") || after("yes") || after("y");
  if (mode != "on" && mode != "off" && mode != "status")
    return base::Errorf("auto-switch takes on, off or status (got %q)", mode);
  if (mode == "on" && !confirmed) {
    inv.Out()
        << "Switching servers changes your public IP address.\nBanks, payment services, streaming sites and "
           "AI "
           "accounts (ChatGPT, Claude and others)\nmay notice the change: they can ask you to sign in or "
           "verify "
           "again, and some may flag\nthe account.\n\nqv switches only when your current server stops "
           "working "
           "from this network for more\nthan a minute (never when your own network is down), never switches "
           "back on its own,\nand tells you each time it does.\n\n";
    inv.Out().flush();
    if (!FdIsTerminal(stdin))
      return base::New("not asked (no terminal): add --yes once you have read the above");
  }
  return NotInThisBuild("server auto-switch");
}

}  // namespace qv::cli
