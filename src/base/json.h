#pragma once
// JSON documents keep their keys in insertion order (Json); DumpSorted is for the few
// documents whose keys must come out sorted.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qv::base {

using Json = nlohmann::ordered_json;

// Compact (indent < 0) or indented text with < > & written as \u003c \u003e \u0026 (and
// U+2028/U+2029 escaped), so it can sit inside HTML. Invalid UTF-8 becomes U+FFFD.
std::string DumpHTMLSafe(const Json& j, int indent = -1);

// Keys sorted, indented by `indent` spaces (compact when negative). Invalid UTF-8 becomes U+FFFD.
std::string DumpSorted(const nlohmann::json& j, int indent);

// Parses one JSON value (surrounding whitespace allowed, nothing else after it).
Result<Json> ParseJson(std::string_view text);

}  // namespace qv::base
