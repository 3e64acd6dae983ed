#include <string>
#include <vector>

#include "cli/cli/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int rc = qv::cli::Execute(args);
  if (rc < 0) {
    // No command: the tray role, which this build does not have yet.
    return qv::cli::Execute({"--help"});
  }
  return rc;
}
