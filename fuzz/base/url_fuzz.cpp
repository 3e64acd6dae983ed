// URLs and query strings come from links, the Guardian's requests and downloads: they
// parse or are refused without reading past their end, and an escaped text unescapes to
// what was escaped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace b = qv::base;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto u = b::ParseURL(in);
  if (u.ok()) {
    (void)u->String();
    (void)u->Redacted();
  }
  (void)b::ParseQuery(in);
  (void)b::PathUnescape(in);
  auto q = b::QueryUnescape(b::QueryEscape(in));
  if (!q.ok() || *q != in) std::abort();
  auto p = b::PathUnescape(b::PathEscape(in));
  if (!p.ok() || *p != in) std::abort();
  return 0;
}
