// JSON arrives from every peer of the system (the Guardian's clients, fleet files, state
// files): it parses or is refused, and what parses is written as text that parses back to
// the same document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace b = qv::base;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto j = b::ParseJson(in);
  if (!j.ok()) return 0;
  const std::string text = b::DumpHTMLSafe(*j);
  auto again = b::ParseJson(text);
  if (!again.ok() || b::DumpHTMLSafe(*again) != text) std::abort();
  return 0;
}
