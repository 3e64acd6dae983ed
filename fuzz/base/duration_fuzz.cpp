// Durations come from config.yaml, the command line and the Guardian's requests: a text
// parses or is refused, and what parses prints as a text that parses to the same length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto d = qv::base::ParseDuration(in);
  if (!d.ok()) return 0;
  auto back = qv::base::ParseDuration(qv::base::FormatDuration(*d));
  if (!back.ok() || *back != *d) std::abort();
  return 0;
}
