// Rule patterns come from the user and from shared fleet files: whatever ParseRulePattern
// accepts has a text that parses again to the same pattern.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/policy/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)qv::policy::CoverageKey(in);
  (void)qv::policy::DirectRuleHazard(in);
  auto p = qv::policy::ParseRulePattern(in);
  if (!p.ok()) return 0;
  auto again = qv::policy::ParseRulePattern(p->Text);
  if (!again.ok() || again->Text != p->Text || again->Key != p->Key) __builtin_trap();
  return 0;
}
