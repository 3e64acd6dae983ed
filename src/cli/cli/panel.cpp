// panel: the card panel's windows open from the tray icon on this platform.
#include "base/format.h"
#include "base/strings.h"
#include "cli/cli/commands_internal.h"
#include "cli/cli/common.h"

namespace qv::cli {

namespace {

// Answers the panel command with explanatory text instead of opening anything. runPanel checks the
// number of arguments, then the window name, and returns an error on every path, which panelAction
// passes on through ExitError. The list must never be empty, because its last entry is split off
// when the sentence is built.
const std::vector<std::string> kPanelWindows = {"rules", "servers", "apps", "checks", "devices"};

base::Error runPanel(const std::vector<std::string>& args) {
  // Leaves out the last name so that it can follow "or": "rules, servers, apps, checks or
  // devices".
  std::vector<std::string> firstFour(kPanelWindows.begin(), kPanelWindows.end() - 1);
  std::string sentence = "qv panel opens the card panel, or one window: " + base::Join(firstFour, ", ") +
                         " or " + kPanelWindows.back() + ".";
  if (args.size() > 1) return base::New(sentence);
  if (args.size() == 1) {
    bool known = false;
    for (const auto& w : kPanelWindows) known = known || w == args[0];
    if (!known) return base::Errorf("unknown window %q. %s", args[0], sentence);
  }
  return base::New("qv panel is for Linux desktops; on Windows the same windows open from the qv tray icon");
}

}  // namespace

base::Error panelAction(Invocation& inv) {
  base::Error err = runPanel(inv.Args());
  if (err) return ExitError(err.Message(), 1);
  return {};
}

}  // namespace qv::cli
