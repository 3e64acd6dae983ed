#pragma once
// The configuration model: config.yaml read strictly into Config, with defaults, the server in
// use, qv:// links replaced by the plain links they carry, and every check with its message.
// Parse is pure: it reads no file and writes nothing.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "model/yamldoc/yamldoc.h"

namespace qv::config {

// Defaults that Parse fills in.
inline constexpr std::string_view kDefaultDataDir = "C:\\ProgramData\\qv";
inline constexpr std::string_view kDefaultChinaDNS = "223.5.5.5";
inline constexpr std::string_view kDefaultFakeipCIDR = "198.18.0.0/15";
inline constexpr std::string_view kDefaultUDPMode = "proxy";
inline constexpr std::string_view kDefaultMode = "host";
// Patterns that get real addresses instead of fake ones when fakeip_filter is absent or null.
const std::vector<std::string>& DefaultFakeipFilter();

// One entry of `servers`.
struct Server {
  std::string Name;  // name
  std::string Link;  // link: a plain proxy link or a qv:// link (plain after Parse)
  std::string UDP;   // udp: optional second link that carries UDP

  friend bool operator==(const Server&, const Server&) = default;
};

struct SplitRule {
  std::vector<std::string> Domains;  // domains
  std::string Server;                // server, left as written
  std::vector<std::string> Servers;  // servers; after Parse every entry is host:port
};

struct DNS {
  std::string China;                      // china
  std::string FakeipCIDR;                 // fakeip_cidr
  std::vector<SplitRule> Split;           // split
  std::vector<std::string> FakeipFilter;  // fakeip_filter
};

struct Rule {
  std::vector<std::string> Direct;  // direct
  std::vector<std::string> Proxy;   // proxy
  std::string Via;                  // via: an egress name
  std::vector<std::string> CIDR;    // cidr: ranges sent to that egress

  friend bool operator==(const Rule&, const Rule&) = default;
};

struct Lists {
  std::string ChinaDomain;         // china_domain
  std::string ChinaCIDR;           // china_cidr
  std::optional<bool> AutoUpdate;  // auto_update; absent means true
  std::string Interval;            // interval: a duration text

  bool AutoUpdateEnabled() const { return AutoUpdate.value_or(true); }
  // Interval parsed; 24h when empty, unparsable, zero or negative.
  base::Duration RefreshInterval() const;
};

struct UDP {
  std::string Mode;       // mode: "block", "direct-realtime" or "proxy"
  std::string Transport;  // transport: a separate UDP transport link (mode "proxy" only)
};

struct Egress {
  std::string Name;    // name
  std::string Socks5;  // socks5: loopback host:port

  base::Error Validate() const;
};

// The router-mode section (not the routing brain).
struct Router {
  std::vector<std::string> LANCIDRs;  // lan_cidrs
};

struct Config {
  std::string Server;                        // server
  std::vector<std::string> Transports;       // transports
  std::vector<config::Server> Servers;       // servers
  std::string Current;                       // current
  bool Killswitch = false;                   // killswitch
  int64_t OwnerUID = 0;                      // owner_uid
  std::string OwnerSID;                      // owner_sid
  config::DNS DNS;                           // dns
  std::vector<Rule> Rules;                   // rules
  std::vector<Rule> SharedRules;             // never read from the file: filled by the Core
  std::map<std::string, std::string> Hosts;  // hosts
  config::Lists Lists;                       // lists
  config::UDP UDP;                           // udp
  std::string Brook;                         // brook
  std::string BrookURL;                      // brook_url
  std::string BrookSHA256;                   // brook_sha256
  std::string DataDir;                       // data_dir
  std::vector<std::string> Bypass;           // bypass
  std::string Reports;                       // reports: "", "on" or "off"
  std::string ReportsEndpoint;               // reports_endpoint
  std::vector<config::Egress> Egress;        // egress
  bool Global = false;                       // global
  std::string Mode;                          // mode: "host" or "router"
  config::Router Router;                     // router
  std::string HTTPProxy;                     // http_proxy
  std::string SingboxURL;                    // singbox_url
  std::string SingboxSHA256;                 // singbox_sha256
  std::string SingboxBin;                    // singbox_bin

  // The entry of Servers whose normalised name equals the normalised Current.
  std::optional<config::Server> CurrentServer() const;
  // Hosts validated: normalised host name -> IPv4 address.
  base::Result<std::map<std::string, base::IPAddr>> HostOverrides() const;
  // False only when Reports is exactly "off".
  bool ReportsEnabled() const { return Reports != "off"; }
};

// Reads the bytes of config.yaml. On error no Config is returned.
base::Result<Config> Parse(std::string_view data);

// The tree that Parse reads a YAML text as, before any key is looked at: kinds, texts,
// anchors, aliases, tags, plain or quoted. The editor holds what it writes to this.
base::Result<yamldoc::NodePtr> ReadTree(std::string_view data);

// The name rule of servers and egresses.
base::Error ValidateServerName(std::string_view name);
// Trimmed, lower-cased, every trailing "." removed.
std::string NormalizeHostName(std::string_view name);

// The hosts overrides (Config::HostOverrides) beside the transport servers' own host names:
// an override that names a server host (after NormalizeHostName) is ignored, so that a
// server's name always answers the addresses the server bypass uses.
struct HostOverrideSplit {
  std::map<std::string, base::IPAddr> Applied;
  std::vector<std::string> Ignored;  // as written, sorted
};
HostOverrideSplit SplitHostOverrides(const std::vector<std::string>& serverHosts,
                                     const std::map<std::string, base::IPAddr>& overrides);
base::Error ValidateEgresses(const std::vector<Egress>& list);
base::Error ValidateEgressCIDR(std::string_view cidr);

// 32 lower-case hex characters naming the pair of transports, whatever link form they are written in.
std::string TransportDigest(std::string_view main, std::string_view udp);

}  // namespace qv::config
