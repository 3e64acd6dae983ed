// Other programs write the clipboard: whatever text it holds is refused or gives one link that
// starts with a known scheme, holds no quote or blank, and reaches the elevated setup as
// exactly itself once quoted on its command line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/strings.h"
#include "platform/scm/scm.h"
#include "tray/tray/tray.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto link = qv::tray::ParseSetupLink(in);
  if (!link) return 0;
  if (link->empty() || link->find_first_of("\" \t\r\n") != std::string::npos) std::abort();
  if (*link != qv::base::TrimSpace(in)) std::abort();
  std::string low = qv::base::ToLower(*link);
  bool known = false;
  for (const char* s : {"qv://", "qvlink://", "vless://", "hysteria2://", "hy2://", "trojan://", "ss://",
                        "vmess://", "brook://"})
    known = known || low.rfind(s, 0) == 0;
  if (!known) std::abort();
  auto words =
      qv::platform::scm::SplitCommandLine("setup --service-autostart-only --owner-sid S-1-5-21-1-2-3-1000 " +
                                          qv::tray::QuoteWindowsArgument(*link));
  if (words.size() != 5 || words[4] != *link) std::abort();
  return 0;
}
