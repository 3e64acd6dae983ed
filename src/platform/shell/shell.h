#pragma once
// The shell's program launcher. The programs it starts on Windows (rundll32 handing a URL to
// the user's browser) do not exist here, so the launcher records each launch under the
// platform root instead: tests read back what would have opened.
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qv::platform::shell {

struct RunResult {
  base::Error Error;   // empty when the launcher ran and exited 0
  std::string Output;  // its combined output
};

// Runs a launcher command line and waits for it. Only "rundll32 url.dll,FileProtocolHandler
// <url>" and "notepad <file>" are known; any other program fails as a missing executable would.
RunResult Run(const base::Context& ctx, const std::vector<std::string>& argv);

// Starts a program without waiting for it (Notepad on a file).
base::Error Start(const std::vector<std::string>& argv);

// The command lines launched so far on this machine, oldest first.
std::vector<std::vector<std::string>> Launches();

}  // namespace qv::platform::shell
