#pragma once
// A real Core for the end-to-end tests: the executable under test (or a stand-in build of
// the Core) run under the test's own platform root, its standard output and error in a
// file. One still running when this goes is asked to stop first, so that it restores what
// it changed and its transport ends with it, and killed only when it does not end within
// its bound.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace qv::testing {

struct CoreStart {
  std::string exe;                // the executable, QV_EXE of the test for the real one
  std::string root;               // its QV_PLATFORM_ROOT
  std::vector<std::string> args;  // after the executable: "run", "-c", <config>, ...
  std::string output;             // the file for its output
  std::chrono::milliseconds stopBound = std::chrono::seconds(20);
};

// `<exe> run -c <config> --no-hijack --probe 127.0.0.1:<probePort> --start-failure-file
// <root>/failure.json` under root: a Core that captures nothing, its transport probed
// through a loopback server (an echo server answers the probe's hello).
CoreStart NoHijackRun(const std::string& exe, const std::string& root, const std::string& config,
                      uint16_t probePort, const std::string& output);

class Core : public Program {
 public:
  Core() = default;
  ~Core();
  // False when it could not be spawned. A status socket named by this process's
  // environment is not passed on: the Core and its clients use the root's.
  bool Start(const CoreStart& how);

 private:
  std::chrono::milliseconds stopBound_{0};
};

}  // namespace qv::testing
