/*
 * Gives the Guardian's lifecycle code its platform answers. The DNS manager, network observer,
 * router hook and menu helper are fixed replies that leave the host alone. The peer and file-owner
 * lookups do ask the platform, and reduce the answer to user id 0 or 65534. ResolverLabel turns an
 * upstream address into display text, using a predicate such as the one ChinaResolverPredicate
 * builds once and shares.
 */
#include "guardian/hooks/hooks.h"
#include "guardian/hooks/hooks_internal.h"

#include <exception>
#include <mutex>

#include "base/log.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "model/route/route.h"
#include "outbound/embedded/embedded.h"
#include "platform/proc/caller.h"
#include "platform/security/security.h"

namespace qv::hooks {

base::Error RequireDaemonPlatform() {
  return {};
}

namespace {

// Every operation reports the same "not_needed" status and cannot fail, so callers can run the
// usual ensure, inspect and restore sequence.
class DataPlaneDNSManager : public DNSManager {
 public:
  std::string Baseline() override { return "not_needed"; }
  base::Result<DNSStatus> EnsureManaged(const base::Context&) override { return Status(); }
  base::Result<DNSStatus> Inspect(const base::Context&) override { return Status(); }
  base::Result<DNSStatus> Restore(const base::Context&) override { return Status(); }

 private:
  static DNSStatus Status() { return DNSStatus{"not_needed", "", {}}; }
};

}  // namespace

std::shared_ptr<DNSManager> NewPlatformDNSManager(std::string_view) {
  return std::make_shared<DataPlaneDNSManager>();
}

// There is no observer object at all, so a caller must test the pointer before using it.
std::shared_ptr<NetworkObserver> newPlatformNetworkObserver() {
  return nullptr;
}

PeerCredentials localPeerCredentials(int fd) {
  PeerCredentials c;
  // The user recorded at connect, never the one the process runs as now.
  auto caller = platform::ConnectedCaller::Capture(fd);
  c.pid = caller.Known() && caller.PID() > 0 ? caller.PID() : 0;
  // The pid is already filled in at this point, but without got the uid must not be relied on.
  if (c.pid == 0 || !caller.SameProcess()) return c;
  c.uid = caller.Token().IsRoot() ? 0 : 65534;
  c.got = true;
  return c;
}

FileOwner FileOwnerUID(const std::string& path) {
  auto owner = platform::security::ReadOwner(path);
  // UID is 0 here as well, the same as for an administrator, so OK must be checked first.
  if (!owner.ok()) return {0, false};
  if (*owner == platform::kSidLocalSystem || *owner == platform::kSidAdministrators) return {0, true};
  return {65534, true};
}

HookRunner routerHookRunner(const std::string&) {
  return [](const base::Context&, const std::vector<std::string>&) {
    return base::New("no trusted router-mode-hook next to the config");
  };
}

// An empty function means no hook, and calling one throws, so test it first. Otherwise the hook
// runs a runner that always fails, and its error is dropped.
RouterModeHook RouterModeHookFrom(const std::string& configPath, bool routerMode) {
  if (!routerMode || configPath.empty()) return nullptr;
  HookRunner run = routerHookRunner(configPath);
  return [run](const base::Context& ctx, const std::string& reason) { (void)run(ctx, {reason}); };
}

std::pair<std::string, base::Error> WindowsRetireMenuHelper(const base::Context&) {
  return {"absent", {}};
}

// Nothing thrown by retire gets out, so a failure here is logged and cannot stop the start.
void RetireMenuHelperAtStart(const base::Context& ctx, const RetireFunc& retire) {
  try {
    auto [outcome, err] = retire(ctx);
    if (err)
      base::Logf("guardian_menu_helper outcome=%s err=%v", outcome, err);
    else
      base::Logf("guardian_menu_helper outcome=%s", outcome);
  } catch (const std::exception& e) {
    base::Logf("guardian_menu_helper outcome=panic err=%v", e.what());
  } catch (...) {
    base::Logf("guardian_menu_helper outcome=panic err=%v", "unknown exception");
  }
}

std::string ResolverLabel(std::string_view upstream, const ChinaPredicate& inChina) {
  std::string_view text = base::TrimSpace(upstream);
  if (text.empty()) return {};
  std::string host(text);
  if (auto hp = base::SplitHostPort(text); hp.ok()) host = hp->first;
  auto ip = base::IPAddr::Parse(host);
  if (!ip) return std::string(text);
  if (ip->IsLoopback()) return host + " (qv)";
  if (ip->IsPrivate() || ip->IsLinkLocalUnicast()) return host + " (your router)";
  // Asked last, so loopback and private addresses keep their own labels; an empty predicate just
  // leaves the address bare.
  if (inChina && inChina(*ip)) return host + " \xF0\x9F\x87\xA8\xF0\x9F\x87\xB3";
  return host;
}

ChinaPredicate ChinaResolverPredicate() {
  static std::once_flag once;
  static std::shared_ptr<const route::CIDRSet> set;
  // Concurrent first callers wait until the build ends, so set can be read afterwards without a
  // lock. An empty or unparsable list leaves it null and is not tried again.
  std::call_once(once, [] {
    std::vector<std::string> lines;
    for (const auto& line : base::Split(embedded::ChinaCIDR4List(), "\n")) {
      auto t = base::TrimSpace(line);
      if (!t.empty()) lines.emplace_back(t);
    }
    if (lines.empty()) return;
    auto parsed = route::NewCIDRSet(lines);
    if (parsed.ok()) set = std::make_shared<const route::CIDRSet>(std::move(*parsed));
  });
  if (!set) return nullptr;
  // The closure holds its own reference to the set, so copies of the predicate share one parsed
  // list.
  return [s = set](const base::IPAddr& ip) { return s->Contains(ip); };
}

}  // namespace qv::hooks
