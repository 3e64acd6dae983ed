#pragma once
// JSON documents keep their keys in insertion order (Json); DumpSorted is for the few
// documents whose keys must come out sorted.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qv::base {

using Json = nlohmann::ordered_json;

// The system's JSON writer: compact (indent < 0) or indented text, keys in document
// order, strings as AppendJSONString writes them, so the text can sit inside HTML.
std::string DumpHTMLSafe(const Json& j, int indent = -1);

// The body of every JSON answer of the system's HTTP APIs: the document compact (keys in
// document order, < > & as they are, each byte that is not UTF-8 as U+FFFD) and one line end.
std::string JSONAnswerBody(const Json& j);

// Appends s as a JSON string: < > & written as \u003c \u003e \u0026 so it stays inert
// inside a web page, U+2028/U+2029 escaped, other control characters as \n, \t ... or
// \u00XX, each byte that is not UTF-8 as \ufffd.
void AppendJSONString(std::string& out, std::string_view s);

// Keys sorted, indented by `indent` spaces (compact when negative). Invalid UTF-8 becomes U+FFFD.
std::string DumpSorted(const nlohmann::json& j, int indent);

// The deepest nesting of arrays and objects any reader of outside JSON accepts. The library
// parses without recursion, but copying, comparing, printing and walking a value recurse once
// a level: a document is measured before any value is built, so that no later walk on any
// thread can run out of stack. Nothing this system writes or reads comes near it.
inline constexpr int kMaxJSONDepth = 1000;

// Refuses text whose arrays and objects nest deeper than kMaxJSONDepth ("invalid JSON:
// exceeded max depth"); brackets inside strings do not count. It reads nothing else.
Error CheckJSONDepth(std::string_view text);

// Parses one JSON value (surrounding whitespace allowed, nothing else after it), the depth
// checked first. Every reader of outside JSON parses through these two.
Result<Json> ParseJson(std::string_view text);
// The same for the readers that keep nlohmann's sorted objects.
Result<nlohmann::json> ParsePlainJson(std::string_view text);

// Whether a number anywhere in j was written with a fraction or an exponent. A reader of whole
// numbers refuses such a document: the library would cast 1e300 into an int, which is undefined.
bool HasFractionalNumber(const nlohmann::json& j);

// JSON kept as the text it came in. The end of the string token that starts at i (text[i]
// is its opening quote; the text's end when it is never closed).
size_t SkipJSONString(std::string_view text, size_t i);
// The members of a JSON object in order (a repeated key is kept each time), each value as the
// raw text it was written with; none unless text is exactly one valid JSON object.
std::optional<std::vector<std::pair<std::string, std::string_view>>> RawObjectMembers(std::string_view text);

}  // namespace qv::base
