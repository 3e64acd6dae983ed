#include "diag/platformcheck/platformcheck.h"

#include <cctype>

#include "base/strings.h"
#include "platform/env/env.h"

namespace qv::platformcheck {

namespace {

constexpr const char* kProxyVariables[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
                                           "http_proxy", "https_proxy", "all_proxy", "no_proxy"};

std::string oneLine(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string RedactProxyValue(std::string_view value) {
  size_t at = value.rfind('@');
  if (at == std::string_view::npos || at == 0) return std::string(value);
  std::string scheme;
  size_t sep = value.find("://");
  if (sep != std::string_view::npos && sep < at) scheme = std::string(value.substr(0, sep + 3));
  return scheme + "<redacted>@" + std::string(value.substr(at + 1));
}

std::string TruncateDetail(std::string_view text) {
  std::string s(base::TrimSpace(oneLine(text)));
  if (s.size() > 180) s = s.substr(0, 177) + "...";
  return s;
}

std::vector<doctor::Check> TerminalProxyChecks() {
  std::vector<std::string> items;
  for (const char* name : kProxyVariables) {
    auto v = platform::env::Lookup(name);
    if (!v) continue;
    std::string value(base::TrimSpace(*v));
    if (value.empty()) continue;
    items.push_back(std::string(name) + "=" + RedactProxyValue(value));
  }
  if (items.empty()) return {doctor::Line("terminal_proxy", "info", doctor::Say("not set"))};
  return {doctor::Line("terminal_proxy", "ok", doctor::Raw(TruncateDetail(base::Join(items, "; "))))};
}

std::vector<doctor::Check> Collect(const base::Context&) {
  return TerminalProxyChecks();
}

}  // namespace qv::platformcheck
