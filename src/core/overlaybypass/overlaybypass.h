#pragma once
// Overlay networks beside the capture: which overlays ("tenants") this machine has, the
// single-address prefixes of their relay and control servers that must stay outside the
// TUN, the background refresh of the Tailscale part of that list, and the warning for an
// overlay that started after the Core.
//
// Nothing here touches routes: a new list takes effect when the server bypass next
// installs its routes.
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "core/status/status.h"
#include "host/overlay/overlay.h"

namespace qv::overlaybypass {

// The tenants present now, judged from every interface's name and addresses. Logs a
// change of the tenant set once, whoever asks; an enumeration failure is logged and gives none.
std::vector<overlay::Tenant> DetectOverlayTenants();

// A lookup of one host's addresses under a context.
using ResolveAllFunc =
    std::function<base::Result<std::vector<base::IPAddr>>(const base::Context&, const std::string& host)>;
// The relay host resolution: every host asked at once under one 4 s budget from the call
// (whatever the caller's context), failures dropped, the answers joined in the order they
// came.
overlay::Resolve NewOverlayRelayResolver(ResolveAllFunc resolveAll);

// Where and how the relay map is fetched.
struct DERPSource {
  std::string URL;     // empty: the vendor's published map
  std::string CAFile;  // empty: the system's roots
};

// The start-time bypass: the bootstrap list first when Tailscale is among the tenants,
// then the tenants' relay prefixes.
std::vector<std::string> InitialOverlayBypass(const base::Context& ctx, const DERPSource& src,
                                              const std::vector<overlay::Tenant>& tenants,
                                              const overlay::Resolve& resolve);

// The "tailscale not present on this machine" sentinel of the worker's fetch.
extern const base::Error ErrTailscaleNotPresent;

// The overlay relay bypass the server bypass adds, kept fresh by the worker
// "tailscale-bypass". Written only by Run, read by anyone.
class TailscaleBypassSource {
 public:
  using Fetch = std::function<base::Result<std::vector<std::string>>(const base::Context&)>;
  explicit TailscaleBypassSource(std::vector<std::string> initial) : cidrs_(std::move(initial)) {}
  std::vector<std::string> CIDRs() const;
  bool Succeeded() const;
  // A non-empty list without error replaces the current one unless it holds the same
  // entries (in any order); answers whether anything changed.
  bool Apply(const std::vector<std::string>& list, const base::Error& err);
  // Until the first success: 20 s doubled per failed attempt, at most 600 s; after it,
  // every 6 hours. Returns when ctx ends.
  void Run(const base::Context& ctx, const Fetch& fetch);
  // The wait before the next fetch after `attempt` failures.
  static base::Duration Backoff(int attempt, bool succeeded);

 private:
  mutable std::shared_mutex mu_;  // guards cidrs_, everSucceeded_
  std::vector<std::string> cidrs_;
  bool everSucceeded_ = false;
};

// The worker's fetch: the relay map when Tailscale is present (ErrTailscaleNotPresent
// otherwise, which ends the fetch only when no other tenant is there), merged with the
// relay prefixes of the tenants detected then.
base::Result<std::vector<std::string>> OverlayAwareBypassFetch(
    const base::Context& ctx, const DERPSource& src, const overlay::Resolve& resolve,
    const std::function<std::vector<overlay::Tenant>()>& detect = DetectOverlayTenants);

// Names of current tenants not in the baseline, sorted.
std::vector<std::string> TenantsAppearedSince(const std::vector<std::string>& baseline,
                                              const std::vector<std::string>& current);
// Fills w with "overlay_started_late" for the names; leaves it empty (no name) for none.
void LateTenantWarning(const std::vector<std::string>& names, status::Warning& w);

}  // namespace qv::overlaybypass
