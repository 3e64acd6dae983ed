#include "platform/sysinfo/sysinfo.h"

#include <unistd.h>

#include "platform/registry/registry.h"
#include "platform/syserr/syserr.h"

namespace qv::platform::sysinfo {

namespace {
constexpr uint32_t kErrorMoreData = 234;

// UTF-16 units of a UTF-8 text: one per character, two for those beyond the basic plane.
size_t Utf16Units(const std::string& s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xc0) == 0x80) continue;
    n += c >= 0xf0 ? 2 : 1;
  }
  return n;
}
}  // namespace

base::Result<std::string> GetComputerNameEx(ComputerNameFormat format, size_t bufferUnits) {
  std::string name;
  if (format == ComputerNameFormat::kDnsHostname) {
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0) return ErrnoError(errno, "gethostname");
    name = host;
  } else {
    auto v = registry::GetStringValue(registry::Root::kLocalMachine, kTcpipParametersKey, "Domain");
    if (v.ok())
      name = *v;
    else if (WinCodeOf(v.error()) != kErrorFileNotFound)
      return v.error();
  }
  if (Utf16Units(name) + 1 > bufferUnits) return WinError(kErrorMoreData);
  return name;
}

}  // namespace qv::platform::sysinfo
