#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = qv::config::Parse(text);
  if (c.ok()) {
    // A parsed file always has a transport and its first entry is the server in use.
    if (c.value().Transports.empty() || c.value().Transports.front() != c.value().Server) __builtin_trap();
    (void)c.value().HostOverrides();
    (void)c.value().CurrentServer();
    (void)qv::config::TransportDigest(c.value().Server, c.value().UDP.Transport);
  }
  return 0;
}
