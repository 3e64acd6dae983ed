// A store's listing answer as the Guardian's client reads it: only valid ids under the
// prefix may come out.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/coreapi/blobvia.h"
#include "guardian/fleetblob/fleet_blob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto ids = qv::fleetblob::ListAnswerIDs(body, "0123abcd");
  if (ids.ok())
    for (const auto& id : *ids)
      if (!qv::coreapi::BlobIDHasPrefix(id, "0123abcd")) __builtin_trap();
  return 0;
}
