// The test fixture apart from the VPS itself, so that programs without GoogleTest (the
// benchmarks) link the VPS alone.
#include "support/rig.h"
#include "support/vps.h"

namespace qv::testing {

void VpsTest::SetUp() {
  auto v = Vps::Start();
  if (!v.ok()) QV_RIG_UNAVAILABLE(v.error().Message());
  vps = std::move(*v);
}

ProgramResult VpsTest::qv(std::vector<std::string> args, std::map<std::string, std::string> env) {
  args.insert(args.begin(), exe_);
  return vps->Run(args, env);
}

}  // namespace qv::testing
