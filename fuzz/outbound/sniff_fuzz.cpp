// The sniffers read only the buffer they are given and answer a name taken from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "outbound/dialer/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto tls = qv::dialer::SniffTLSClientHelloSNI(in);
  auto http = qv::dialer::SniffHTTPHost(in);
  auto both = qv::dialer::SniffDomain(in);
  if (tls.size() > size || http.size() > size) abort();
  if (both != (tls.empty() ? http : tls)) abort();
  qv::dialer::HostWithoutPort(in);
  return 0;
}
