#pragma once
// Router mode: the policy-routing and forward-chain plans that send the LAN's traffic
// into the TUN device while the router's own traffic, its servers and private
// destinations stay on the main table. The plans are argument lists for ip and nft;
// nothing here runs a command.
#include <cstdint>
#include <string>
#include <vector>

#include "base/netaddr.h"

namespace qv::gateway {

using Args = std::vector<std::string>;

struct RoutePlan {
  int Table = 0;
  std::string TunDev;
  uint32_t FwMark = 0;
  std::vector<std::string> ServerBypass;
  std::vector<std::string> HostBypass;
  std::vector<std::string> UserBypass;
  std::vector<std::string> PrivateCIDRs;
  std::vector<std::string> PrivateV6CIDRs;

  std::vector<Args> InstallArgs() const;
  std::vector<Args> TeardownArgs() const;
};

struct ServerEndpoint {
  std::string Addr;
  std::string Proto;
  int Port = 0;
};

struct FirewallPlan {
  std::string Table;
  std::string Chain;
  std::vector<std::string> LANIfaces;
  std::string TunDev;
  std::string Comment;
  std::vector<ServerEndpoint> ServerEndpoints;

  std::vector<Args> InstallRules() const;
  std::vector<std::string> IncludeRules() const;
};

struct GuardPlan {
  std::string Table;
  std::string Chain;
  std::vector<std::string> LANIfaces;
  std::vector<base::IPPrefix> Allow;
  std::vector<ServerEndpoint> ServerEndpoints;
  std::string Comment;

  std::vector<Args> InstallRules() const;
  std::vector<std::string> IncludeRules() const;
};

struct IfaceCIDR {
  std::string Name;
  std::string CIDR;
};

// The router's LAN prefixes: private IPv4 addresses of its br- bridges, masked, first seen first.
std::vector<std::string> SelectLANCIDRs(const std::vector<IfaceCIDR>& ifaces);

RoutePlan DefaultRoutePlan(const std::string& tun_dev, const std::vector<std::string>& server_bypass,
                           const std::vector<std::string>& user_bypass);
FirewallPlan DefaultFirewallPlan(const std::vector<std::string>& lan_ifaces, const std::string& tun_dev,
                                 const std::vector<ServerEndpoint>& server_endpoints);

}  // namespace qv::gateway
