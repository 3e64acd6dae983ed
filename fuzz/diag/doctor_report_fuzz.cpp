// A doctor report read back from outside text: decoded, rendered and written again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "diag/doctor/doctor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::doctor;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = ParseReport(text);
  if (!r.ok()) return 0;
  for (const auto& c : r->Checks) {
    if (c.DetailPhrase) (void)c.DetailPhrase->String();
    if (c.HintPhrase) (void)c.HintPhrase->String();
  }
  auto again = ParseReport(ReportJSON(*r));
  if (!again.ok() || ReportJSON(*again) != ReportJSON(*r)) __builtin_trap();
  return 0;
}
