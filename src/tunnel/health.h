#pragma once
// The health check of every transport kind: a byte must come back from a probe target
// through the tunnel's own SOCKS5 port.
#include <chrono>
#include <memory>
#include <string>

#include "tunnel/conn.h"
#include "tunnel/runner.h"

namespace qv::base {
class Context;
}

namespace qv::tunnel {

// The Core's default probe target, named at the end of the no-bytes message.
inline constexpr const char* kDefaultProbeTarget = "1.1.1.1:443";

struct probeLimits {
  Duration connect = std::chrono::seconds(5);    // to the local SOCKS port
  Duration dial = std::chrono::seconds(8);       // the whole SOCKS exchange
  Duration firstByte = std::chrono::seconds(8);  // after CONNECT, for the first byte back
};

HealthCheck socks5Health(const std::string& probeTarget);
HealthCheck socks5HealthWith(const std::string& probeTarget, probeLimits limits);

// Latency in whole ms from start to the first byte read after a TLS client hello.
base::Result<int64_t> proveBytesFlow(const std::shared_ptr<Conn>& conn, const std::string& probeTarget,
                                     Time start, Duration firstByteLimit = std::chrono::seconds(8));

// RFC 1928 CONNECT without authentication through the SOCKS5 server at socksAddr.
base::Result<std::shared_ptr<Conn>> socks5Connect(const base::Context& ctx, const std::string& socksAddr,
                                                  const std::string& target, Duration connectTimeout);

}  // namespace qv::tunnel
