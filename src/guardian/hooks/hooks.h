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
base::Error RequireDaemonPlatform();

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
std::shared_ptr<DNSManager> NewPlatformDNSManager(std::string_view ignored);

// The owner of a file as a user id: administrators or LocalSystem 0, anyone else 65534;
// ok false when the owner cannot be read.
struct FileOwner {
  uid_t UID = 0;
  bool OK = false;
};
FileOwner FileOwnerUID(const std::string& path);

// The Manager's router-mode hook: none outside router mode or without a configuration.
using RouterModeHook = std::function<void(const base::Context&, const std::string& reason)>;
RouterModeHook RouterModeHookFrom(const std::string& configPath, bool routerMode);

// The menu helper of older versions is retired at every start; on Windows there never
// is one. Logs "guardian_menu_helper outcome=%s[ err=%v]"; a throw is logged as a panic.
using RetireFunc = std::function<std::pair<std::string, base::Error>(const base::Context&)>;
std::pair<std::string, base::Error> WindowsRetireMenuHelper(const base::Context&);
void RetireMenuHelperAtStart(const base::Context& ctx, const RetireFunc& retire);

// The text shown for the Core's DNS upstream: " (qv)" for loopback, " (your router)" for
// private and link-local addresses, the flag of China for addresses in China.
using ChinaPredicate = std::function<bool(const base::IPAddr&)>;
std::string ResolverLabel(std::string_view upstream, const ChinaPredicate& inChina);
// Membership in the built-in China ranges, built once; empty when the list is unusable.
ChinaPredicate ChinaResolverPredicate();

}  // namespace qv::hooks
