#pragma once
// Test hooks of the resolvers.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace qv::rundns::internal {

// The certificate authorities that DNS-over-HTTPS clients made afterwards trust instead of
// the system's (a test's own authority); empty returns to the system's.
void SetDoHCAFileForTest(const std::string& path);

// What the plain resolver reads from a DNS server's answer: the header's ID, truncation bit
// and response code, and the A and AAAA addresses of the answer section in their order.
struct DNSReply {
  uint16_t ID = 0;
  bool Truncated = false;
  int RCode = 0;
  std::vector<base::IPAddr> Addrs;
};
base::Result<DNSReply> ParseDNSReply(std::span<const uint8_t> wire);

// What the HTTPS resolver reads from a JSON answer body (the errors of NewResolver's form).
base::Result<std::vector<base::IPAddr>> ParseDoHAnswer(const std::string& body);

}  // namespace qv::rundns::internal
