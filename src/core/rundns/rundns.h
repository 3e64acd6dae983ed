#pragma once
// Everything that answers names inside the Core, assembled once per run: the fake-IP
// pool, the DNS responder with its static records (the transport servers' addresses and
// the hosts overrides), the split-DNS routes of the configuration, of the machine's own
// domain and of overlay networks, the fake-IP filter, and the optional plain UDP listener.
// The same responder answers queries that reach the TUN adapter and the listener.
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "host/overlay/overlay.h"
#include "model/config/config.h"
#include "outbound/dns/listener.h"
#include "outbound/dns/server.h"
#include "outbound/fakeip/fakeip.h"
#include "outbound/netconn/asio_conn.h"
#include "outbound/splitdns/splitdns.h"

namespace qv::rundns {

using HostAddrs = std::map<std::string, std::vector<std::string>>;

struct RunDNS {
  std::shared_ptr<fakeip::Pool> Pool;
  std::shared_ptr<dns::Server> Server;
  std::shared_ptr<splitdns::Set> SplitDirect;
  std::string ServerHost;  // host of the configuration's server link
  HostAddrs ServerStatic;  // every transport server host with its addresses at start
  HostAddrs StaticA;       // ServerStatic with the applied hosts overrides
  std::vector<overlay::Tenant> Overlays;
  bool Listening = false;
  std::shared_ptr<dns::UDPListener> Listener;
  bool UDPEnabled = false;  // udp.transport set and udp.mode exactly "proxy"
};

struct RunDNSDeps {
  // A new dialer bound to the physical interface, for the forwarders.
  std::function<std::shared_ptr<netconn::NetDialer>()> DirectDialer;
  // The server bypass's first resolution: host -> addresses of every transport server.
  // Its error ends the assembly unchanged.
  std::function<base::Result<HostAddrs>()> ResolveServers;
  // The machine's own domain rules, appended after the configuration's split rules.
  std::function<std::vector<config::SplitRule>()> MachineSplit;
  // The overlay networks present at start.
  std::vector<overlay::Tenant> Overlays;
  // Where the listener serves (needed only with a listen address).
  boost::asio::any_io_executor Executor;
  // Registers a bounded undo step of the run ("close DNS listener").
  std::function<void(const std::string& name, std::function<void()> undo)> RegisterUndo;
};

// The assembly. Errors: "resolving the server IP: %w", "building the fake-IP pool: %w"
// and "applying the hosts overrides: %w" (each tagged as a configuration that is
// unusable); the server resolution's and the listener's errors unchanged.
base::Result<RunDNS> PrepareRunDNS(const config::Config& cfg, const std::string& listenAddr,
                                   const RunDNSDeps& deps);

}  // namespace qv::rundns
