#pragma once
// The console as the passphrase prompts need it: whether a handle is a console, and one line
// read from it without echo.
#include <string>

#include "base/error.h"

namespace qv::platform::console {

// Whether the descriptor is an interactive console.
bool IsConsole(int fd);

// One line from the console without echo, without its line break. The echo comes back on
// every way out, an interrupt included (the interrupt is then passed on).
base::Result<std::string> ReadLineNoEcho(int fd);

}  // namespace qv::platform::console
