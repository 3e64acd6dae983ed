#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli/cli.h"
#include "cli/cli/common.h"

namespace {

// Server deployment starts this executable as ssh's password prompt with both variables
// set; nothing else may run then, not even the logger.
bool IsAskpass() {
  const char* s = std::getenv("QV_ASKPASS_SOCKET");
  const char* n = std::getenv("QV_ASKPASS_NONCE");
  return s && *s && n && *n;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (IsAskpass()) {
    // The prompt's answer comes over the deploying process's socket, which server
    // deployment brings; without it there is no answer to give.
    std::cerr << qv::cli::NotInThisBuild("askpass helper").Message() << "\n";
    return 1;
  }
  return qv::cli::Execute(args);
}
