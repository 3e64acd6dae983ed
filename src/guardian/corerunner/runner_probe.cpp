// Runs one Core start and kills itself (SIGKILL) at the point named by argv[1]:
//   launching  after the launch marker was written
//   forked     right after the spawn, before the child is recorded
//   spawned    after the "spawned" record
//   owned      after the "owned" record
// argv[2] is the installed executable, argv[3] the configuration.
#include <signal.h>

#include <iostream>

#include "guardian/corerunner/corerunner_internal.h"
#include "guardian/corerunner/runner.h"

using namespace qv;

namespace {

class KillAfterSpawn : public corerunner::ProcessOperations {
 public:
  KillAfterSpawn(std::shared_ptr<corerunner::ProcessOperations> inner, bool kill)
      : inner_(std::move(inner)), kill_(kill) {}
  base::Result<procid::Process> Inspect(int pid) override { return inner_->Inspect(pid); }
  base::Result<std::shared_ptr<corerunner::StartedProcess>> Start(
      const std::string& exe, const std::vector<std::string>& args,
      const std::vector<std::string>& env) override {
    auto r = inner_->Start(exe, args, env);
    if (kill_) raise(SIGKILL);
    return r;
  }

 private:
  std::shared_ptr<corerunner::ProcessOperations> inner_;
  bool kill_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::string phase = argv[1];
  corerunner::Options o;
  o.ExecutablePath = argv[2];
  o.ConfigPath = argv[3];
  o.Operations = std::make_shared<KillAfterSpawn>(corerunner::osProcessOperations(), phase == "forked");
  o.SaveProcessRecord = [phase](const std::string& path, const corerunner::ProcessRecord& r) {
    base::Error e = corerunner::saveProcessRecord(path, r);
    if (!e && r.State == phase) raise(SIGKILL);
    return e;
  };
  corerunner::ExecCoreRunner runner(o);
  auto p = runner.Start({});
  if (!p.ok()) {
    std::cerr << p.error().Message() << std::endl;
    return 1;
  }
  return 0;
}
