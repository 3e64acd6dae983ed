// The filtering engine's state file is written by every process that opens an engine
// session, so any bytes may be found there: they decode or are refused, never read past
// their end, and what decodes writes back to bytes that decode to the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/wfp/codec.h"

namespace store = qv::platform::wfp::store;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  store::State st;
  if (!store::Decode(in, &st)) return 0;
  auto id = store::HeaderWriteId(in);
  if (!id) std::abort();  // decoded without a header
  const std::string once = store::Encode(st, *id);
  store::State again;
  if (!store::Decode(once, &again)) std::abort();
  if (store::Encode(again, *id) != once) std::abort();
  return 0;
}
