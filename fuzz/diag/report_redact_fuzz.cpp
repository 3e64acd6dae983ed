// Redaction of failure-report texts: log lines come from other programs.
#include <cstddef>
#include <cstdint>
#include <string>

#include "diag/report/bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::report;
  std::string text(reinterpret_cast<const char*>(data), size);
  Bundle b;
  b.Doctor = {{"tunnel", "fail", text, text}};
  b.LogTail = {text, "[core] " + text};
  b.Failure.ErrorCode = text;
  Bundle r = Redact(b);
  if (r.Doctor.size() != 1 || r.LogTail.size() != 2 || !r.DoctorAfter.empty()) __builtin_trap();
  // A second pass finds nothing new to number: every address is a placeholder already.
  Bundle again = Redact(r);
  if (again.LogTail[0].find("<ip-") != std::string::npos && r.LogTail[0].find("<ip-") == std::string::npos)
    __builtin_trap();
  // Nor anything else: one pass is final.
  if (again.LogTail != r.LogTail || again.Doctor[0].Detail != r.Doctor[0].Detail ||
      again.Doctor[0].Hint != r.Doctor[0].Hint || again.Failure.ErrorCode != r.Failure.ErrorCode)
    __builtin_trap();
  (void)EncodeBundle(r);
  return 0;
}
