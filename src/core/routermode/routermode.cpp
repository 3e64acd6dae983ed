/*
 * Lists the IPv4 endpoints of the configured servers, without duplicates and in a stable order.
 * Each link gives a host and port, the table passed in gives the host's addresses, and the link's
 * kind gives the protocols. No name is looked up here.
 */
#include "core/routermode/routermode.h"

#include <algorithm>
#include <string_view>
#include <tuple>

#include "model/linkkind/linkkind.h"
#include "outbound/tunnel/kinds.h"

namespace qv::routermode {

namespace {

// A kind not named here counts as TCP only.
std::vector<std::string_view> protocolsOf(std::string_view kind) {
  if (kind == linkkind::kBrook || kind == linkkind::kShadowsocks) return {"tcp", "udp"};
  if (kind == linkkind::kHysteria2) return {"udp"};
  return {"tcp"};
}

}  // namespace

std::vector<gateway::ServerEndpoint> RouterServerEndpoints(const config::Config& cfg,
                                                           const bypass::ServerTable& serverStatic) {
  struct keyed {
    base::IPAddr addr;
    gateway::ServerEndpoint ep;
  };
  std::vector<keyed> found;
  for (const auto& link : bypass::BypassLinks(cfg)) {
    auto host = tunnel::ServerHost(link.Link);
    auto port = tunnel::ServerPort(link.Link);
    // A link without a readable host or port is skipped, as is a host missing from the table;
    // neither is an error.
    if (!host.ok() || !port.ok()) continue;
    auto addrs = serverStatic.find(*host);
    if (addrs == serverStatic.end()) continue;
    const auto protos = protocolsOf(linkkind::Kind(link.Link));
    for (const auto& a : addrs->second) {
      const base::IPAddr v4 = a.Unmap();
      if (!v4.Is4()) continue;
      for (auto proto : protos) {
        gateway::ServerEndpoint ep{v4.String(), std::string(proto), *port};
        bool seen = std::any_of(found.begin(), found.end(), [&](const keyed& k) {
          return k.ep.Addr == ep.Addr && k.ep.Proto == ep.Proto && k.ep.Port == ep.Port;
        });
        if (!seen) found.push_back({v4, std::move(ep)});
      }
    }
  }
  std::sort(found.begin(), found.end(), [](const keyed& x, const keyed& y) {
    if (x.addr != y.addr) return x.addr < y.addr;
    return std::tie(x.ep.Proto, x.ep.Port) < std::tie(y.ep.Proto, y.ep.Port);
  });
  std::vector<gateway::ServerEndpoint> out;
  out.reserve(found.size());
  for (auto& k : found) out.push_back(std::move(k.ep));
  return out;
}

base::Error RemoveRouterGuard() {
  return {};
}

}  // namespace qv::routermode
