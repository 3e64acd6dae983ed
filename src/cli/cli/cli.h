#pragma once
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace CLI {
class App;
}

namespace qv::cli {

// A command's body: runs after CLI11 has parsed its flags; an error ends the process with status 1.
using Action = std::function<base::Error()>;

// Each command file registers itself on the root app. Registrars run in name order so the help is stable.
using Registrar = std::function<void(CLI::App& root)>;
void AddRegistrar(const std::string& name, Registrar r);

// Binds an action to a (sub)command.
void OnRun(CLI::App& cmd, Action a);

// Builds the command tree and runs the command the arguments name. Returns the process exit status.
int Execute(const std::vector<std::string>& args);

}  // namespace qv::cli
