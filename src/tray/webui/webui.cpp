#include "tray/webui/webui.h"

#include "base/url.h"

namespace qv::webui {

std::optional<std::string> UIAssetPath(std::string_view url) {
  auto u = base::ParseURL(url);
  if (!u.ok()) return std::nullopt;
  if (u->Scheme != "https" || u->Host != kUIHost || u->HasUser || !u->Opaque.empty()) return std::nullopt;
  std::string_view path = u->Path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty() || path.find('\\') != std::string_view::npos) return std::nullopt;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto elem = path.substr(start, end - start);
    if (elem.empty() || elem == "." || elem == "..") return std::nullopt;
    start = end + 1;
  }
  return std::string(path);
}

namespace {

std::string contentType(std::string_view path) {
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  auto ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  return "application/octet-stream";
}

}  // namespace

Asset ServeUIAsset(const FileSet& files, std::string_view url) {
  auto path = UIAssetPath(url);
  auto it = path ? files.find(*path) : files.end();
  if (it == files.end()) return {404, "Not Found", "Cache-Control: no-store", ""};
  return {200, "OK",
          "Content-Type: " + contentType(*path) + "\r\nContent-Security-Policy: " + kContentPolicy +
              "\r\nCache-Control: no-store",
          std::string(it->second)};
}

std::string WebBootstrapScript(std::string_view language) {
  return "window.qvLanguage = " + base::DumpHTMLSafe(base::Json(std::string(language))) + ";";
}

std::string WebEmitScript(std::string_view name, const base::Json& payload) {
  std::string p;
  try {
    p = payload.dump();
  } catch (...) {
    p = "null";
  }
  return "window.qv && window.qv.emit(" + base::DumpHTMLSafe(base::Json(std::string(name))) + ", " + p + ")";
}

std::string DiagnosticsEntry(std::string_view page, std::string_view highlight) {
  if (page != "logs") return "checks.html?run=1";
  std::string out = "checks.html?page=logs";
  if (!highlight.empty()) out += "&highlight=" + base::QueryEscape(highlight);
  return out;
}

}  // namespace qv::webui
