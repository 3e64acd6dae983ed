#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli/cli.h"
#include "server/sshpass/sshpass.h"

int main(int argc, char** argv) {
  // Server deployment starts this executable as ssh's password prompt with both variables
  // set; nothing else may run then, not even the logger.
  if (qv::sshpass::IsAskpass()) return qv::sshpass::RunAskpass(std::vector<std::string>(argv, argv + argc));
  std::vector<std::string> args(argv + 1, argv + argc);
  return qv::cli::Execute(args);
}
