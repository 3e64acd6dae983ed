#include "support/core.h"

namespace qv::testing {

Core::~Core() {
  (void)Stop(stopBound_);
}

bool Core::Start(const CoreStart& how) {
  stopBound_ = how.stopBound;
  std::vector<std::string> argv = {how.exe};
  argv.insert(argv.end(), how.args.begin(), how.args.end());
  return Program::Start(
      argv, how.output,
      {.env = {"QV_PLATFORM_ROOT=" + how.root}, .unset = {"QV_STATUS_SOCKET"}, .errorsToOutput = true});
}

}  // namespace qv::testing
