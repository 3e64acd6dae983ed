// A transport child's standard error is outside input: any bytes, with secrets in any form.
// Input: a secret, a NUL byte, then what the child prints. The relay never fails, and a
// line that is the secret alone is hidden whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/log.h"
#include "outbound/tunnel/stderr_sink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nul = in.find('\0');
  if (nul == std::string_view::npos) return 0;
  std::string secret(in.substr(0, nul));
  std::string_view printed = in.substr(nul + 1);
  qv::base::LogCaptureStart();
  qv::tunnel::StderrSink sink("fuzz", {secret});
  size_t start = 0;
  while (start <= printed.size()) {
    size_t nl = printed.find('\n', start);
    if (nl == std::string_view::npos) nl = printed.size();
    sink.WriteLine(printed.substr(start, nl - start));
    start = nl + 1;
  }
  bool blank = secret.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
  if (!blank && secret.find_first_of("\r\n") == std::string::npos && secret.size() <= 400) {
    sink.WriteLine(secret);
    auto recent = sink.RecentStderr();
    if (recent.empty() || recent.back() != "<redacted>") __builtin_trap();
  }
  sink.Flush();
  (void)qv::base::LogCaptureTake();
  return 0;
}
