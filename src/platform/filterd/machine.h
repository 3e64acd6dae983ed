#pragma once
// The machine model of an enforced namespace as it boots: its network devices,
// addresses, routes and resolvers read from the kernel, so that the IP Helper model
// starts from what the namespace really has.
#include "base/error.h"
#include "platform/iphlp/iphlp.h"

namespace qv::platform::filterd {

// The namespace's devices (an interface each, named by the device, LUID from its type
// and index), their addresses, the main table's unicast routes and the resolvers of
// /etc/resolv.conf (given to the interface of the IPv4 default route).
base::Result<iphlp::Machine> DescribeKernel();

// Seeds the IP Helper model from DescribeKernel unless it already holds an interface.
base::Error SeedMachineIfEmpty();

}  // namespace qv::platform::filterd
