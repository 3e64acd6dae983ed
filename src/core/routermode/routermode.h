#pragma once
// Router mode's upkeep as this platform has it.
//
// The router's forward and guard plans name each transport server by IPv4 address,
// protocol and port; RouterServerEndpoints computes that list from the configuration's
// bypass links and the addresses their hosts resolved to. The run puts it into the TUN
// handle in router mode and the bypass refresher keeps it beside the bypass, so that a
// change of it counts as a change of the bypass.
//
// This platform's capture never installs router forwarding, so the watch that re-reads the
// server list and the comparison of installed plans do not exist here, and removing the
// router guard has nothing to remove.
#include <vector>

#include "base/error.h"
#include "core/bypass/bypass.h"
#include "host/gateway/gateway.h"
#include "model/config/config.h"

namespace qv::routermode {

// The endpoints of every bypass link of cfg whose host and port can be read: one per IPv4
// address of the host in serverStatic (IPv4-mapped ones unmapped, IPv6 ones skipped, a host
// without an entry gives none) and per protocol of the link's kind (brook and shadowsocks
// "tcp" and "udp", hysteria2 "udp", the other kinds "tcp"; an unknown scheme counts as
// brook). Each endpoint occurs once, sorted by numeric address, then protocol text, then
// port. A pure function of its inputs.
std::vector<gateway::ServerEndpoint> RouterServerEndpoints(const config::Config& cfg,
                                                           const bypass::ServerTable& serverStatic);

// The Guardian's remover of router guard rules: nothing to remove here; always success.
base::Error RemoveRouterGuard();

}  // namespace qv::routermode
