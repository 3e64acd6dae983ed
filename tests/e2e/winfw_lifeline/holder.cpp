// Stands in for the Core's firewall steps in its own process:
//   holder hold <tun-luid> <prefix>...  block DNS leaks, take the crash floor with its
//                                        lifeline, print "ready", wait (at most 60 s)
//   holder remove                        print "seen=<n>" (the crash floor's filters it
//                                        finds), remove the crash floor, print "removed"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/wfp/wfp.h"
#include "host/winfw/floor.h"
#include "host/winfw/winfw.h"

using namespace qv;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "hold" && argc >= 3) {
    std::vector<base::IPPrefix> prefixes;
    for (int i = 3; i < argc; ++i) {
      auto p = base::IPPrefix::Parse(argv[i]);
      if (!p) return 2;
      prefixes.push_back(*p);
    }
    if (auto err = winfw::BlockDNSLeak(std::strtoull(argv[2], nullptr, 0), {})) {
      std::printf("error %s\n", err.Message().c_str());
      return 1;
    }
    if (auto err = winfw::EnableCrashFloor(prefixes)) {
      std::printf("error %s\n", err.Message().c_str());
      return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (int i = 0; i < 600; ++i) usleep(100 * 1000);
    return 3;
  }
  if (mode == "remove") {
    auto view = platform::wfp::Snapshot();
    if (!view.ok()) return 1;
    int seen = 0;
    for (const auto& f : view->filters)
      if (f.subLayerKey == winfw::kCrashFloorKeys.Sublayer) ++seen;
    std::printf("seen=%d\n", seen);
    auto err = winfw::DisableCrashFloor();
    std::printf("%s\n", err ? err.Message().c_str() : "removed");
    return err ? 1 : 0;
  }
  return 2;
}
