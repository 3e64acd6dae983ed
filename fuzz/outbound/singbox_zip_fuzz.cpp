// The sing-box release archive is downloaded, and checked only when the configuration gives
// its digest. Whatever the bytes: the extractor finds the program or says why not, and
// frees what it read either way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "outbound/provision/provision_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const char* os : {"windows", "linux"}) {
    auto r = qv::provision::ExtractSingbox(in, os);
    if (r.ok() && r->size() > (size_t{1} << 32)) std::abort();
  }
  return 0;
}
