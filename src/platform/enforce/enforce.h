#pragma once
// The enforcing mode of the platform layer: with QV_PLATFORM_ENFORCE=1 the models of
// routes, addresses and filters also take effect in the kernel of the network
// namespace the process runs in. The models stay the source of truth; this package
// only carries their changes into the kernel:
//  - routes and addresses through rtnetlink, into the namespace's main table, an
//    interface of the model being the network device named by its alias;
//  - the DNS servers into the resolver file named by QV_PLATFORM_RESOLV_CONF, if any;
//  - filters by the filter hook: chains of the namespace's packet filter that hand
//    every new flow to the queue the filter daemon answers from the filter model. With no daemon on the
//    queue the kernel drops the packet, so a missing or dead daemon lets nothing out.
// The mode is meant for a namespace of its own: it acts only in a network namespace
// made with `ip netns add`, never in the machine's own network.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace qv::platform::enforce {

// "QV_PLATFORM_ENFORCE": "1" switches the mode on.
bool Enabled();

// Whether the calling thread's network namespace is one made with `ip netns add` (a name
// under /run/netns refers to it): the only place where the platform touches the kernel's
// network (the enforcing mode here, a real TUN device for the adapter).
bool InNamedNetns();

// Nothing when enforcing may act here; else why not (the machine's own network, or a
// build without the kernel interfaces).
base::Error CheckPlace();

// The queue the filter hook feeds and the filter daemon answers.
inline constexpr uint16_t kQueue = 7137;
// The mark a blocked outbound packet comes back with, so that the hook rejects it and
// the sender learns at once that it may not connect.
inline constexpr uint32_t kRejectMark = 0x71760001;
// The hook's chains, entered first from the filter table's OUTPUT and INPUT chains.
inline constexpr const char* kConnectChain = "qv_auth_connect";
inline constexpr const char* kAcceptChain = "qv_auth_recv_accept";

// Installs the filter hook in this namespace; once done, later calls of this process in
// the same namespace return at once (RemoveFilterHook forgets it).
base::Error EnsureFilterHook();
// Takes the hook out (the namespace's teardown; the filters stop taking effect).
base::Error RemoveFilterHook();

// A route as the kernel holds it: the device is the interface's alias, the priority
// the route metric plus the interface metric (how the best route is chosen).
struct KernelRoute {
  base::IPPrefix Prefix;
  std::optional<base::IPAddr> Gateway;  // none: on-link
  std::string Device;
  uint32_t Priority = 0;
  bool operator==(const KernelRoute&) const = default;
};

// Adds or deletes one route; the kernel's errno as a SysError on failure (EEXIST,
// ESRCH...). A gateway is taken as on the link of the device, as a next hop given
// with its interface is.
base::Error AddRoute(const KernelRoute& r);
base::Error DeleteRoute(const KernelRoute& r);
// Adds or deletes an address of a device; no prefix route comes with it (the route
// model says which routes exist).
base::Error AddAddress(const std::string& device, const base::IPPrefix& address);
base::Error DeleteAddress(const std::string& device, const base::IPPrefix& address);
// Writes the servers to QV_PLATFORM_RESOLV_CONF when it names a file; else nothing.
base::Error WriteResolvers(const std::vector<std::string>& servers);

// The index of a network device of this namespace; ENODEV when there is none.
base::Result<int> DeviceIndex(const std::string& name);

}  // namespace qv::platform::enforce
