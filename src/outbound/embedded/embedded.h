#pragma once
// The outside programs and default lists the executable carries. A product build carries
// sing-box, brook and Wintun only when its build names the files; otherwise the images are
// empty and provisioning falls back to a configured path or a checked download.
#include <string>
#include <string_view>

namespace qv::embedded {

// The plain sing-box image (decompressed once when the build carries it gzip-compressed).
std::string_view Singbox();
std::string_view BrookImage();
std::string_view WintunImage();
std::string SingboxVersion();
std::string BrookVersion();
std::string WintunVersion();
// The default split-routing lists, written only where no file exists yet.
std::string_view ChinaDomainList();
std::string_view ChinaCIDR4List();

}  // namespace qv::embedded
