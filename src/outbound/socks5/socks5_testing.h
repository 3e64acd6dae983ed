#pragma once
// The client's wire pieces, for the tests and fuzz targets that drive them on their own.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "outbound/netconn/conn.h"
#include "outbound/socks5/socks5.h"

namespace qv::socks5 {

// A bound address as read from a reply.
struct AddrPort {
  std::string Host;  // an IP address text or a name
  uint16_t Port = 0;
};

// Method selection without authentication: sends 05 01 00, wants 05 00.
asio::awaitable<base::Error> SocksHandshake(netconn::Conn& c);
// Reads a reply (version, code, reserved, address type, bound address and port).
asio::awaitable<base::Result<AddrPort>> ReadReply(netconn::Conn& c);

// Turns on sending greeting and request together at once, as a proof by the probe would.
void ProvePipeliningForTest(Dialer& d);

// One datagram of RFC 1928 section 7 for target ("host:port") carrying payload.
base::Result<std::string> BuildUDPDatagram(std::string_view target, std::string_view payload);
// The payload of a received datagram (its offset in data); the source is parsed, not used.
base::Result<size_t> ParseUDPDatagram(std::string_view data);

}  // namespace qv::socks5
