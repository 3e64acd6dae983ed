#pragma once
// The command line of qv: the whole command tree and the entry into it.
#include <string>
#include <vector>

#include "cli/cli/app.h"

namespace qv::cli {

// Builds the application and its 44 commands. Pure construction: it may run again in the
// same process (a hand-over to another command line builds a fresh tree).
Application New();

// Runs the tree on the process arguments (without the program name) and returns the exit
// status: 0, 1 after logging a command's error, or an exit error's own status.
int Execute(const std::vector<std::string>& args);

}  // namespace qv::cli
