// The Core's own lookups (server names for the bypass, direct dials, overlay names) read what
// a DNS server or a DNS-over-HTTPS server sends back: any bytes and any JSON body must parse
// or be refused, and what parses says what the message says: the header's ID, truncation and
// response code, no more addresses than the answer section holds, and a JSON answer is taken
// only when its status is success.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "core/rundns/resolver_testing.h"

namespace internal = qv::rundns::internal;

namespace {

void CheckWire(const uint8_t* data, size_t size) {
  auto r = internal::ParseDNSReply(std::span<const uint8_t>(data, size));
  if (!r.ok()) return;
  if (size < 12) abort();
  if (r->ID != (data[0] << 8 | data[1])) abort();
  if (r->Truncated != ((data[2] & 0x02) != 0)) abort();
  if (r->RCode != (data[3] & 0x0f)) abort();
  if (r->Addrs.size() > static_cast<size_t>(data[6] << 8 | data[7])) abort();
  for (const auto& a : r->Addrs)
    if (!a.Is4() && !a.Is6()) abort();
}

void CheckJSON(const std::string& body) {
  auto r = internal::ParseDoHAnswer(body);
  if (!r.ok()) return;
  if (r->empty()) abort();
  for (const auto& a : *r)
    if (a.Is4In6()) abort();  // mapped addresses come back as IPv4
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) abort();
  if (auto it = j.find("Status"); it != j.end()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() != 0) abort();
    if (it->is_number_integer() && it->get<int64_t>() != 0) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckWire(data, size);
  CheckJSON(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
