#pragma once
// The pieces the router-mode plans are assembled from, for the package and its tests.
#include <cstdint>
#include <string>
#include <vector>

#include "host/gateway/gateway.h"

namespace qv::gateway {

// The IPv6 rules of a plan: none unless it has IPv6 private prefixes.
std::vector<Args> installV6(const RoutePlan& p);
// The bypass rules of a plan for verb "add" or "del".
std::vector<Args> bypassArgs(const RoutePlan& p, const std::string& verb);

// The nft match words (ip daddr A P dport N) for a plain IPv4 tcp/udp endpoint, else none.
bool matchWords(const ServerEndpoint& ep, std::vector<std::string>* words);

// "0x" and the mark in lower-case hexadecimal.
std::string fmtMark(uint32_t mark);

}  // namespace qv::gateway
