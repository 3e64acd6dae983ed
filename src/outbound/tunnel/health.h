#pragma once
// The health check of every transport kind: a byte must come back from a probe target
// through the tunnel's own SOCKS5 port.
#include <chrono>
#include <memory>
#include <string>

#include "outbound/netconn/conn.h"
#include "outbound/tunnel/clock.h"
#include "outbound/tunnel/runner.h"

namespace qv::tunnel {

// The Core's default probe target, named at the end of the no-bytes message.
inline constexpr const char* kDefaultProbeTarget = "1.1.1.1:443";

struct ProbeLimits {
  Duration Connect = std::chrono::seconds(5);    // to the local SOCKS port
  Duration Dial = std::chrono::seconds(8);       // the whole SOCKS exchange
  Duration FirstByte = std::chrono::seconds(8);  // after CONNECT, for the first byte back
};

// The check runs on the supervisor's own thread: each probe drives its sockets on a
// private io_context and returns when it is done.
HealthCheck SOCKS5Health(const std::string& probeTarget);
HealthCheck SOCKS5HealthWith(const std::string& probeTarget, ProbeLimits limits);

// Latency in whole ms from start to the first byte read after a TLS client hello.
boost::asio::awaitable<base::Result<int64_t>> ProveBytesFlow(
    netconn::Conn& conn, std::string probeTarget, Time start,
    Duration firstByteLimit = std::chrono::seconds(8));

}  // namespace qv::tunnel
