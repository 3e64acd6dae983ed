#pragma once
// The few DNS message operations the responder needs, over ldns.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace qv::dns::msg {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kClassIN = 1;

struct Query {
  uint16_t ID = 0;
  uint16_t Flags = 0;                // as received
  std::vector<uint8_t> QuestionWire;  // first question: uncompressed name, type, class
  std::string Name;                  // presentation form, as received ("Example.com.")
  uint16_t QType = 0;
  uint16_t QClass = 0;
};

// Header, then the first question. Errors: "解析 DNS 查询: %w", "DNS 查询无 question: %w".
base::Result<Query> ParseQuery(std::span<const uint8_t> wire);

// An answer the server builds itself: the query's ID, opcode and RD; QR and RA set; the
// first question; one A record per address (IPv4 only) with the given TTL.
std::vector<uint8_t> BuildAnswer(const Query& q, int rcode, const std::vector<base::IPAddr>& a, uint32_t ttl);

// The addresses of the A records of an answer's answer section; reading stops silently at
// the first record that does not parse.
std::vector<base::IPAddr> AnswerARecords(std::span<const uint8_t> wire);

}  // namespace qv::dns::msg
