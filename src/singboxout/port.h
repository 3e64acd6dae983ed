#pragma once
// Port texts of links: decimal, 1..65535, leading zeros allowed.
#include <optional>
#include <string_view>

namespace qv::singboxout {

// The decimal value of text (an optional sign, then digits) when it fits in an int.
std::optional<long long> atoiStrict(std::string_view text);
// The port when text is a decimal integer in 1..65535.
std::optional<int> portInRange(std::string_view text);

}  // namespace qv::singboxout
