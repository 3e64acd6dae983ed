/*
 * Turns a start description into a command line and environment for Program, and keeps the stop
 * bound from it for the destructor to use.
 */
#include "support/core.h"

namespace qv::testing {

Core::~Core() {
  (void)Stop(stopBound_);
}

CoreStart NoHijackRun(const std::string& exe, const std::string& root, const std::string& config,
                      uint16_t probePort, const std::string& output) {
  return {.exe = exe,
          .root = root,
          .args = {"run", "-c", config, "--no-hijack", "--probe", "127.0.0.1:" + std::to_string(probePort),
                   "--start-failure-file", root + "/failure.json"},
          .output = output};
}

bool Core::Start(const CoreStart& how) {
  // Stored before the spawn because the destructor hands it to Stop; a Core never started keeps
  // the zero bound.
  stopBound_ = how.stopBound;
  std::vector<std::string> argv = {how.exe};
  argv.insert(argv.end(), how.args.begin(), how.args.end());
  return Program::Start(
      argv, how.output,
      {.env = {"QV_PLATFORM_ROOT=" + how.root}, .unset = {"QV_STATUS_SOCKET"}, .errorsToOutput = true});
}

}  // namespace qv::testing
