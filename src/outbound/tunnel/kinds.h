#pragma once
// The transport kinds: brook with the link on its command line, and the five sing-box kinds
// with a configuration file written from the link at every start.
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "outbound/tunnel/tunnel.h"

namespace qv::tunnel {

base::Result<std::shared_ptr<Tunnel>> NewBrook(const std::string& brookPath, const std::string& link,
                                               const std::string& probeTarget, const std::string& httpAddr);
// brook's arguments: connect -l <link> --socks5 <addr> [--http <addr>].
std::vector<std::string> BrookArgs(const std::string& link, const std::string& socksAddr,
                                   const std::string& httpAddr);

// What a child's error stream must never show of a link: the link itself, then each
// credential in every form the link carries it (percent-encoded and decoded, base64 and
// decoded), so a child that prints only the password or the user id is hidden too.
std::vector<std::string> LinkSecrets(const std::string& link);

// Each takes the sing-box program, the link, the probe target (host:port), the path of the
// configuration file to write and the private HTTP listen address (empty for none).
base::Result<std::shared_ptr<Tunnel>> NewReality(const std::string& singboxPath, const std::string& link,
                                                 const std::string& probeTarget,
                                                 const std::string& configPath, const std::string& httpAddr);
base::Result<std::shared_ptr<Tunnel>> NewHysteria2(const std::string& singboxPath, const std::string& link,
                                                   const std::string& probeTarget,
                                                   const std::string& configPath,
                                                   const std::string& httpAddr);
base::Result<std::shared_ptr<Tunnel>> NewTrojan(const std::string& singboxPath, const std::string& link,
                                                const std::string& probeTarget, const std::string& configPath,
                                                const std::string& httpAddr);
base::Result<std::shared_ptr<Tunnel>> NewShadowsocks(const std::string& singboxPath, const std::string& link,
                                                     const std::string& probeTarget,
                                                     const std::string& configPath,
                                                     const std::string& httpAddr);
base::Result<std::shared_ptr<Tunnel>> NewVmess(const std::string& singboxPath, const std::string& link,
                                               const std::string& probeTarget, const std::string& configPath,
                                               const std::string& httpAddr);

// The server's host and port of a transport link of any kind, without starting anything.
base::Result<std::string> ServerHost(const std::string& link);
base::Result<int> ServerPort(const std::string& link);
base::Result<std::string> VmessHost(const std::string& link);
base::Result<std::string> SSHost(const std::string& link);
base::Result<std::string> HostFromEndpoint(const std::string& endpoint);
base::Result<int> PortFromEndpoint(const std::string& endpoint);
base::Result<int> PortFromString(const std::string& text);
base::Result<int> ValidPort(long long n);

}  // namespace qv::tunnel
