// Addresses, prefixes and host:port texts come from config.yaml, links and the route
// table: each parses or is refused, and what parses prints as a text that parses to it again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/netaddr.h"

namespace {

template <class T>
void RoundTrip(std::string_view in) {
  auto v = T::Parse(in);
  if (!v) return;
  const std::string text = v->String();
  auto again = T::Parse(text);
  if (!again || again->String() != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace b = qv::base;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  RoundTrip<b::IPAddr>(in);
  RoundTrip<b::IPPrefix>(in);
  RoundTrip<b::AddrPort>(in);
  auto hp = b::SplitHostPort(in);
  if (hp.ok()) {
    auto again = b::SplitHostPort(b::JoinHostPort(hp->first, hp->second));
    if (!again.ok() || *again != *hp) std::abort();
  }
  return 0;
}
