#pragma once
// Platform pieces that only the package and its tests use yet.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qv::hooks {

// No network observer on Windows.
class NetworkObserver;
std::shared_ptr<NetworkObserver> newPlatformNetworkObserver();

// Who is at the other end of a Guardian connection.
struct PeerCredentials {
  uid_t uid = 0;  // 0 root, 65533 owner, 65534 anyone else
  bool got = false;
  int pid = 0;
};
// The peer-token rule with no owner known: root (0) or anyone (65534); not got when the
// peer or its token cannot be read.
PeerCredentials localPeerCredentials(int fd);

// Runs the router-mode hook program beside the configuration. Windows has none: every
// call is refused with "no trusted router-mode-hook next to the config".
using HookRunner = std::function<base::Error(const base::Context&, const std::vector<std::string>& args)>;
HookRunner routerHookRunner(const std::string& configPath);

}  // namespace qv::hooks
