#include "model/linkkind/linkkind.h"

#include <array>
#include <utility>

namespace qv::linkkind {

namespace {

struct PrefixRow {
  std::string_view prefix;
  std::string_view kind;
};

// Order matters only in that the first matching row wins.
constexpr std::array<PrefixRow, 6> kLinkPrefixes{{
    {"vless://", kReality},
    {"hysteria2://", kHysteria2},
    {"hy2://", kHysteria2},
    {"trojan://", kTrojan},
    {"ss://", kShadowsocks},
    {"vmess://", kVmess},
}};

// hysteria2 listens on UDP, so a TCP connect tells nothing about it.
constexpr std::array<std::pair<std::string_view, bool>, 6> kTCPKinds{{
    {kReality, true},
    {kHysteria2, false},
    {kTrojan, true},
    {kShadowsocks, true},
    {kVmess, true},
    {kBrook, true},
}};

}  // namespace

std::string Kind(std::string_view link) {
  for (const auto& row : kLinkPrefixes)
    if (link.substr(0, row.prefix.size()) == row.prefix) return std::string(row.kind);
  return std::string(kBrook);
}

bool IsClientLink(std::string_view text) {
  return Kind(text) != kBrook || text.substr(0, 8) == "brook://";
}

bool AnswersTCP(std::string_view kind) {
  for (const auto& [k, tcp] : kTCPKinds)
    if (k == kind) return tcp;
  return false;
}

}  // namespace qv::linkkind
