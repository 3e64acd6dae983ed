#pragma once
// The program's web pages: files compiled into the executable and served under a private
// origin that no network can answer (a name under the reserved .invalid domain), with one
// content policy that lets a page run only the origin's own scripts and fetch only from it.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace qv::webui {

inline constexpr const char* kUIHost = "app.qv.invalid";
inline constexpr const char* kUIOrigin = "https://app.qv.invalid";
inline constexpr const char* kContentPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'";

// Slash-separated paths without a leading slash to file bytes.
using FileSet = std::map<std::string, std::string_view, std::less<>>;
const FileSet& EmbeddedFiles();

// The file a URL of the UI origin names; none for any other URL.
std::optional<std::string> UIAssetPath(std::string_view url);

struct Asset {
  int Status = 0;
  std::string Reason;
  std::string Headers;  // lines joined by CR LF, none after the last
  std::string Body;
};
Asset ServeUIAsset(const FileSet& files, std::string_view url);

// Run before every document: the language the page speaks.
std::string WebBootstrapScript(std::string_view language);
// An event pushed into a page whose bridge is connected.
std::string WebEmitScript(std::string_view name, const base::Json& payload);
// The checks window's entry for a diagnostics page and a highlight.
std::string DiagnosticsEntry(std::string_view page, std::string_view highlight);

}  // namespace qv::webui
