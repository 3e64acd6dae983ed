#pragma once
// The platform's side of the Guardian's lifecycle code. On Windows the Core owns DNS,
// there is no network observer and router mode has no hook program, so most of these
// answer without touching the machine.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qv::base {
class IPAddr;
}

namespace qv::hooks {

// Always succeeds: every Windows host can run the daemon.
base::Error requireDaemonPlatform();

struct DNSStatus {
  std::string State;  // "not_needed" here
  std::string Service;
  std::vector<std::string> Servers;
};

// The Guardian's DNS manager. The Windows one never changes the host.
class DNSManager {
 public:
  virtual ~DNSManager() = default;
  virtual std::string Baseline() = 0;
  virtual base::Result<DNSStatus> EnsureManaged(const base::Context& ctx) = 0;
  virtual base::Result<DNSStatus> Inspect(const base::Context& ctx) = 0;
  virtual base::Result<DNSStatus> Restore(const base::Context& ctx) = 0;
};
// The data-plane DNS manager, whatever text is given.
std::shared_ptr<DNSManager> newPlatformDNSManager(std::string_view ignored);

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

// The owner of a file as a user id: administrators or LocalSystem 0, anyone else 65534;
// ok false when the owner cannot be read.
struct FileOwner {
  uid_t uid = 0;
  bool ok = false;
};
FileOwner fileOwnerUID(const std::string& path);

// Runs the router-mode hook program beside the configuration. Windows has none: every
// call is refused with "no trusted router-mode-hook next to the config".
using HookRunner = std::function<base::Error(const base::Context&, const std::vector<std::string>& args)>;
HookRunner routerHookRunner(const std::string& configPath);
// The Manager's router-mode hook: none outside router mode or without a configuration.
using RouterModeHook = std::function<void(const base::Context&, const std::string& reason)>;
RouterModeHook routerModeHookFrom(const std::string& configPath, bool routerMode);

// The menu helper of older versions is retired at every start; on Windows there never
// is one. Logs "guardian_menu_helper outcome=%s[ err=%v]"; a throw is logged as a panic.
using RetireFunc = std::function<std::pair<std::string, base::Error>(const base::Context&)>;
std::pair<std::string, base::Error> windowsRetireMenuHelper(const base::Context&);
void retireMenuHelperAtStart(const base::Context& ctx, const RetireFunc& retire);

// The text shown for the Core's DNS upstream: " (qv)" for loopback, " (your router)" for
// private and link-local addresses, the flag of China for addresses in China.
using ChinaPredicate = std::function<bool(const base::IPAddr&)>;
std::string ResolverLabel(std::string_view upstream, const ChinaPredicate& inChina);
// Membership in the built-in China ranges, built once; empty when the list is unusable.
ChinaPredicate chinaResolverPredicate();

}  // namespace qv::hooks
