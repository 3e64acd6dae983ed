#include "base/json.h"

namespace qv::base {

namespace {

// Deeper documents are refused before parsing, so that no later recursive walk
// (printing, destroying) can exhaust the stack.
constexpr int kMaxDepth = 10000;

std::string HTMLSafe(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string DumpHTMLSafe(const Json& j, int indent) {
  // Outside strings a JSON text holds none of the replaced characters.
  return HTMLSafe(j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string DumpSorted(const nlohmann::json& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Json> ParseJson(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return New("invalid JSON: exceeded max depth");
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    if (size_t p = what.find("] "); p != std::string_view::npos && what.substr(0, 1) == "[")
      what.remove_prefix(p + 2);
    return New("invalid JSON: " + std::string(what));
  }
}

}  // namespace qv::base
