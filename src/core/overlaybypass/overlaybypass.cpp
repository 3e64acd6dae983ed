#include "core/overlaybypass/overlaybypass.h"
#include "core/overlaybypass/overlaybypass_internal.h"
#include "core/overlaybypass/overlaybypass_testing.h"

#include <curl/curl.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "platform/iphlp/iphlp.h"

namespace qv::overlaybypass {

using namespace std::chrono_literals;

const base::Error ErrTailscaleNotPresent = base::New("tailscale not present on this machine");

namespace {

constexpr const char* kDERPMapURL = "https://login.tailscale.com/derpmap/default";
constexpr size_t kDERPMapLimit = 2u << 20;
constexpr auto kDERPBudget = 3s;

// One relay node of each of the vendor's first regions, as it publishes them.
const char* const kBuiltinRelays[] = {
    "104.248.8.210/32", "192.73.252.65/32",  "68.183.179.66/32", "134.122.77.138/32", "103.43.75.49/32",
    "68.183.90.120/32", "167.179.89.145/32", "46.101.74.201/32", "207.148.3.137/32",  "137.220.36.168/32"};
constexpr const char* kControlPlaneNet = "192.200.0.";

std::mutex logMu;  // guards lastLogged
std::string lastLogged;

size_t CurlWrite(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t len = size * n;
  size_t room = kDERPMapLimit - std::min(body->size(), kDERPMapLimit);
  body->append(data, std::min(len, room));  // a longer map is cut and then fails to parse
  return len;
}

}  // namespace

overlay::Resolve NewOverlayRelayResolver(ResolveAllFunc resolveAll) {
  return [resolveAll](const std::vector<std::string>& hosts) {
    std::vector<base::IPAddr> out;
    if (!resolveAll) return out;
    auto [budget, cancel] = base::WithTimeout(base::Context::Background(), 4s);
    std::mutex mu;  // guards out
    std::vector<std::thread> tasks;
    for (const auto& h : hosts)
      tasks.emplace_back([&, host = h] {
        auto got = resolveAll(budget, host);
        if (!got.ok()) return;
        std::lock_guard lk(mu);
        out.insert(out.end(), got->begin(), got->end());
      });
    for (auto& t : tasks) t.join();
    cancel({});
    return out;
  };
}

namespace {

// Logs a change of the tenant set once, whoever asks.
void logOverlayChange(const std::vector<overlay::Tenant>& tenants) {
  std::vector<std::string> names;
  for (const auto& t : tenants) names.push_back(t.Name);
  std::sort(names.begin(), names.end());
  std::string joined = base::Join(names, ",");
  std::lock_guard lk(logMu);
  if (joined == lastLogged) return;
  lastLogged = joined;
  if (joined.empty()) {
    base::LogLine("overlay coexistence: no overlay network is detected any more");
  } else {
    base::Logf("overlay coexistence: detected %s", joined);
  }
}

}  // namespace

std::vector<overlay::Tenant> DetectOverlayTenants() {
  auto ifaces = platform::iphlp::GetAdaptersAddresses();
  if (!ifaces.ok()) {
    base::Logf("overlay coexistence: enumerating interfaces failed, so the tenant check is skipped: %v",
               ifaces.error());
    return {};
  }
  std::vector<std::string> names;
  std::vector<base::IPAddr> addrs;
  for (const auto& ifc : *ifaces) {
    names.push_back(ifc.alias);
    for (const auto& a : ifc.addresses)
      if (auto p = base::IPPrefix::Parse(a)) addrs.push_back(p->Addr());
  }
  auto tenants = overlay::Detect(names, addrs);
  logOverlayChange(tenants);
  return tenants;
}

std::vector<std::string> overlayRelayBypass(const std::vector<overlay::Tenant>& tenants,
                                            const overlay::Resolve& resolve) {
  return overlay::RelayBypassCIDRs(tenants, resolve);
}

std::vector<std::string> mergeBypassCIDRs(const std::vector<std::vector<std::string>>& lists) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& l : lists)
    for (const auto& e : l)
      if (!e.empty() && seen.insert(e).second) out.push_back(e);
  return out;
}

std::vector<std::string> tailscaleControlplaneFallbackCIDRs() {
  std::vector<std::string> out;
  for (int i = 101; i <= 116; ++i) out.push_back(std::string(kControlPlaneNet) + std::to_string(i) + "/32");
  return out;
}

std::vector<std::string> tailscaleBuiltinRelayCIDRs() {
  return std::vector<std::string>(std::begin(kBuiltinRelays), std::end(kBuiltinRelays));
}

std::vector<std::string> TailscaleDERPMapBypassCIDRs(std::string_view body) {
  auto j = base::ParseJson(body);
  std::vector<std::string> out;
  if (!j.ok() || !j->is_object()) return out;
  auto regions = j->find("Regions");
  if (regions == j->end() || !regions->is_object()) return out;
  std::set<std::string> seen;
  for (const auto& [id, region] : regions->items()) {
    if (!region.is_object()) continue;
    auto nodes = region.find("Nodes");
    if (nodes == region.end() || !nodes->is_array()) continue;
    for (const auto& n : *nodes) {
      if (!n.is_object()) continue;
      auto v4 = n.find("IPv4");
      if (v4 == n.end() || !v4->is_string()) continue;
      auto ip = base::IPAddr::Parse(v4->get<std::string>());
      if (!ip || !ip->Is4()) continue;
      std::string p = ip->String() + "/32";
      if (seen.insert(p).second) out.push_back(p);
    }
  }
  return out;
}

base::Result<std::vector<std::string>> tailscaleDERPBypassCIDRs(const base::Context& ctx,
                                                                const DERPSource& src) {
  auto [c, cancel] = base::WithTimeout(ctx, kDERPBudget);
  std::string url = src.URL.empty() ? kDERPMapURL : src.URL;
  CURL* h = curl_easy_init();
  if (!h) {
    cancel({});
    return base::Errorf("could not build the DERP map request: %w",
                        base::New("the HTTP client did not start"));
  }
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  long ms = 3000;
  if (auto dl = c.Deadline()) {
    ms = std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 *dl - std::chrono::steady_clock::now())
                                                 .count()));
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CurlWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (!src.CAFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, src.CAFile.c_str());
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  cancel({});
  if (rc != CURLE_OK)
    return base::Errorf("could not fetch the DERP map: %w",
                        base::New(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc))));
  if (status != 200) return base::Errorf("the DERP map returned %d", status);
  auto nodes = TailscaleDERPMapBypassCIDRs(body);
  if (nodes.empty()) return base::New("the DERP map has no IPv4 nodes");
  return mergeBypassCIDRs({nodes, tailscaleControlplaneFallbackCIDRs()});
}

std::vector<std::string> tailscaleBootstrapBypassCIDRs(const base::Context& ctx, const DERPSource& src) {
  auto list = tailscaleDERPBypassCIDRs(ctx, src);
  if (list.ok()) {
    base::Logf("tailscale bootstrap bypass: %d DERP/control IPv4 bypass entries are ready", list->size());
    return *list;
  }
  base::Logf(
      "tailscale bootstrap bypass: %v; the built-in bootstrap bypass is used for now, and the background "
      "retry "
      "keeps going",
      list.error());
  return mergeBypassCIDRs({tailscaleBuiltinRelayCIDRs(), tailscaleControlplaneFallbackCIDRs()});
}

std::vector<std::string> InitialOverlayBypass(const base::Context& ctx, const DERPSource& src,
                                              const std::vector<overlay::Tenant>& tenants,
                                              const overlay::Resolve& resolve) {
  auto relays = overlayRelayBypass(tenants, resolve);
  bool tailscale =
      std::any_of(tenants.begin(), tenants.end(), [](const auto& t) { return t.Name == "tailscale"; });
  if (!tailscale) return relays;
  return mergeBypassCIDRs({tailscaleBootstrapBypassCIDRs(ctx, src), relays});
}

std::vector<std::string> TailscaleBypassSource::CIDRs() const {
  std::shared_lock lk(mu_);
  return cidrs_;
}

bool TailscaleBypassSource::Succeeded() const {
  std::shared_lock lk(mu_);
  return everSucceeded_;
}

bool TailscaleBypassSource::Apply(const std::vector<std::string>& list, const base::Error& err) {
  std::unique_lock lk(mu_);
  std::vector<std::string> candidate = cidrs_;
  if (!err && !list.empty()) {
    candidate = list;
    everSucceeded_ = true;
  }
  std::map<std::string, int> a, b;
  for (const auto& x : candidate) a[x]++;
  for (const auto& x : cidrs_) b[x]++;
  if (a == b) return false;
  cidrs_ = std::move(candidate);
  return true;
}

base::Duration TailscaleBypassSource::Backoff(int attempt, bool succeeded) {
  if (succeeded) return 6h;
  if (attempt > 16) return 600s;
  auto d = std::chrono::seconds(20) * (int64_t{1} << attempt);
  return std::min<base::Duration>(d, 600s);
}

void TailscaleBypassSource::Run(const base::Context& ctx, const Fetch& fetch) {
  int attempt = 0;
  for (;;) {
    if (!ctx.WaitFor(Backoff(attempt, Succeeded()))) return;
    auto list = fetch(ctx);
    if (ctx.Done()) return;
    base::Error err = list.ok() ? base::Error{} : list.error();
    std::vector<std::string> got = list.ok() ? *list : std::vector<std::string>{};
    bool changed = Apply(got, err);
    if (!err && !got.empty()) {
      if (changed)
        base::Logf(
            "tailscale bootstrap bypass: the relay bypass was updated (%d entries); the new set takes effect "
            "the "
            "next time the routes are reinstalled",
            got.size());
      attempt = 0;
    } else {
      attempt++;
    }
  }
}

base::Result<std::vector<std::string>> OverlayAwareBypassFetch(
    const base::Context& ctx, const DERPSource& src, const overlay::Resolve& resolve,
    const std::function<std::vector<overlay::Tenant>()>& detect) {
  auto tenants = detect();
  bool tailscale =
      std::any_of(tenants.begin(), tenants.end(), [](const auto& t) { return t.Name == "tailscale"; });
  std::vector<std::string> derp;
  if (tailscale) {
    auto list = tailscaleDERPBypassCIDRs(ctx, src);
    if (!list.ok()) return list.error();
    derp = *list;
  }
  auto relays = overlayRelayBypass(detect(), resolve);
  return mergeBypassCIDRs({derp, relays});
}

std::vector<std::string> TenantsAppearedSince(const std::vector<std::string>& baseline,
                                              const std::vector<std::string>& current) {
  std::set<std::string> before(baseline.begin(), baseline.end());
  std::vector<std::string> out;
  for (const auto& n : current)
    if (!before.count(n)) out.push_back(n);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void LateTenantWarning(const std::vector<std::string>& names, status::Warning& w) {
  w = status::Warning{};
  if (names.empty()) return;
  std::string joined = base::Join(names, ", ");
  w.Name = "overlay_started_late";
  w.Severity = "warn";
  w.Detail = joined +
             " started after qv did; its relay bypass will catch up on the next route reinstall, but its DNS "
             "namespace is not being resolved";
  w.Hint = "restart qv (qv down && qv up) to give " + joined + " its DNS split";
}

}  // namespace qv::overlaybypass
