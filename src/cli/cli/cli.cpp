#include "cli/cli/cli.h"

#include <iostream>

#include "base/log.h"
#include "cli/cli/commands_internal.h"
#include "cli/cli/common.h"
#include "platform/paths/paths.h"
#include "tray/tray/tray.h"

namespace qv::cli {

int Execute(const std::vector<std::string>& args) {
  Application app = New();
  base::Error err = Run(app, args, base::Context::Background(), std::cout, std::cerr);
  std::cout.flush();
  if (!err) return 0;
  if (auto* exit = base::As<ExitErrorRep>(err)) {
    if (!exit->Message.empty()) std::cerr << platform::WindowsPathsIn(exit->Message) << "\n";
    return exit->ExitCode;
  }
  // The log writer names the files and sockets an error names (often inside an OS error's own
  // text) as Windows names them.
  base::LogLine(err.Message());
  return 1;
}

base::Error rootAction(Invocation& inv) {
  if (inv.Args().empty()) return trayAction(inv);
  inv.Out() << inv.Help();
  inv.Out().flush();
  return base::Errorf("unknown command: %s", inv.Arg(0));
}

base::Error trayAction(Invocation&) {
  return tray::Run();
}

}  // namespace qv::cli
