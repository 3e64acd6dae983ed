#pragma once
// What kind of transport a server link is, decided by its scheme prefix alone.
#include <string>
#include <string_view>

namespace qv::linkkind {

// The kinds of transport links.
inline constexpr std::string_view kReality = "reality";
inline constexpr std::string_view kHysteria2 = "hysteria2";
inline constexpr std::string_view kTrojan = "trojan";
inline constexpr std::string_view kShadowsocks = "shadowsocks";
inline constexpr std::string_view kVmess = "vmess";
inline constexpr std::string_view kBrook = "brook";

// The kind of the first prefix row that the link begins with byte for byte, else "brook".
// No trimming and no case folding: callers trim first.
std::string Kind(std::string_view link);

// True for a link of a known prefix, or one that begins with "brook://".
bool IsClientLink(std::string_view text);

// Whether a server of this kind answers a plain TCP connection on its port.
bool AnswersTCP(std::string_view kind);

}  // namespace qv::linkkind
