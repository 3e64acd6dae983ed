// A request line as the helper reads it: it decodes or is refused, the check refuses only
// with the one refusal kind, and what decodes writes back to a line that decodes the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "leakcheck/leakhelper/leakhelper.h"

namespace lh = qv::leakhelper;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)lh::TokenMatches(in, "0123456789abcdef0123456789abcdef");
  auto r = lh::DecodeRequest(in);
  if (!r.ok()) return 0;
  auto err = lh::Validate(*r, [](const std::string& i) { return i == "en0"; },
                          [](const std::string& d) { return d == "en0"; });
  if (err && !qv::base::Is(err, lh::ErrRefused)) std::abort();
  qv::base::Json j;
  to_json(j, *r);
  auto again = lh::DecodeRequest(j.dump());
  if (!again.ok()) std::abort();
  qv::base::Json k;
  to_json(k, *again);
  if (k.dump() != j.dump()) std::abort();
  return 0;
}
