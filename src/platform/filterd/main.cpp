// qv_filterd: the enforcing platform's filter daemon, one per network
// namespace, started with the namespace (QV_PLATFORM_ENFORCE=1, QV_PLATFORM_ROOT the
// machine's root). As the machine boots, an IP Helper model that holds no interface yet
// is described from the namespace's kernel. Prints "ready" once it answers; SIGTERM or
// SIGINT stops it, after which new flows are dropped until a daemon answers again.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "platform/enforce/enforce.h"
#include "platform/filterd/filterd.h"
#include "platform/filterd/machine.h"

namespace {
std::atomic<bool> stop{false};
void OnSignal(int) {
  stop = true;
}
}  // namespace

int main() {
  using namespace qv::platform;
  if (!enforce::Enabled()) {
    std::fprintf(stderr, "qv_filterd: QV_PLATFORM_ENFORCE=1 is not set\n");
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (auto err = filterd::SeedMachineIfEmpty()) {
    std::fprintf(stderr, "qv_filterd: %s\n", err.Message().c_str());
    return 1;
  }
  if (auto err = filterd::Serve(stop, STDOUT_FILENO)) {
    std::fprintf(stderr, "qv_filterd: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
