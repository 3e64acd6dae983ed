// A URL names a file of the embedded set only as a plain relative path: no empty, "." or ".."
// element, no backslash, and never for another scheme, host, port or user.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/strings.h"
#include "tray/webui/webui.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto path = qv::webui::UIAssetPath(in);
  auto asset = qv::webui::ServeUIAsset(qv::webui::EmbeddedFiles(), in);
  if (!path) {
    if (asset.Status != 404 || !asset.Body.empty()) std::abort();
    return 0;
  }
  if (path->empty() || path->find('\\') != std::string::npos) std::abort();
  for (auto& elem : qv::base::Split(*path, "/"))
    if (elem.empty() || elem == "." || elem == "..") std::abort();
  if (asset.Status == 200 && !qv::webui::EmbeddedFiles().count(*path)) std::abort();
  return 0;
}
