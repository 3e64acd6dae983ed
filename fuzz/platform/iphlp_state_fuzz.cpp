// The IP Helper's machine state is one file that every process of the machine rewrites.
// Whatever it holds: it reads as a machine or is refused, and a machine that reads writes
// back to a state that reads the same, without throwing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/iphlp/iphlp.h"

namespace iphlp = qv::platform::iphlp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = iphlp::DecodeState(in);
  if (!m.ok()) return 0;
  auto once = iphlp::EncodeState(*m);
  if (!once.ok()) std::abort();
  auto again = iphlp::DecodeState(*once);
  if (!again.ok()) std::abort();
  auto twice = iphlp::EncodeState(*again);
  if (!twice.ok() || *twice != *once) std::abort();
  return 0;
}
