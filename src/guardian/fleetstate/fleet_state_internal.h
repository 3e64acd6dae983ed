#pragma once
// Text helpers the two state files share.
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::fleetstate {

// White space in the Unicode sense removed at both ends.
std::string TrimUnicodeSpace(std::string_view s);
// U+0000 to U+001F and U+007F to U+009F.
bool IsControlRune(int32_t r);

}  // namespace qv::fleetstate
