#pragma once
// JSON kept as the text it came in: members of an object with their values as raw tokens,
// so the bridge passes ids and answers on without decoding and re-encoding them.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::uibridge {

std::string_view TrimJSONSpace(std::string_view s);
// The text without the white space that stands outside strings.
std::string CompactJSON(std::string_view s);
// The members of a JSON object in order (a later duplicate replaces nothing: all are kept),
// each value trimmed; none unless s is exactly one valid JSON object.
std::optional<std::vector<std::pair<std::string, std::string_view>>> ObjectMembers(std::string_view s);
// The code points of UTF-8 text; a byte that is not UTF-8 counts as U+FFFD.
std::u32string CodePoints(std::string_view s);

}  // namespace qv::uibridge
