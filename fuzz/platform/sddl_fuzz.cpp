// Access lists arrive as SDDL text from callers and from files other programs wrote. Whatever
// the text: it parses or is refused, and what parses writes back to text that parses to the
// same descriptor and writes the same again. Inheritance and owner lookups take any entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/security/security.h"

namespace sec = qv::platform::security;

namespace {

bool Same(const sec::SecurityDescriptor& a, const sec::SecurityDescriptor& b) {
  return a.owner == b.owner && a.group == b.group && a.has_dacl == b.has_dacl &&
         a.dacl_protected == b.dacl_protected && a.dacl == b.dacl;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto sd = sec::ParseSDDL(in);
  if (!sd.ok()) return 0;
  const std::string once = sec::ToSDDL(*sd);
  auto again = sec::ParseSDDL(once);
  if (!again.ok() || !Same(*sd, *again) || sec::ToSDDL(*again) != once) std::abort();
  for (bool dir : {false, true}) {
    for (const auto& a : sec::InheritedAces(sd->dacl, dir))
      if (!(a.flags & sec::kInherited)) std::abort();
  }
  if (sd->owner) {
    if (auto uid = sec::OwnerUidForSid(*sd->owner); uid.ok() && *uid == static_cast<uid_t>(-1)) std::abort();
    (void)sec::LookupAccountSid(*sd->owner);
  }
  return 0;
}
