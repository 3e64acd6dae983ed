#pragma once
// Port texts of links: decimal, 1..65535, leading zeros allowed.
#include <optional>
#include <string_view>

#include "base/error.h"

namespace qv::singboxout {

// The decimal value of text (an optional sign, then digits) when it fits in an int.
std::optional<long long> AtoiStrict(std::string_view text);
// The port when text is a decimal integer in 1..65535.
std::optional<int> PortInRange(std::string_view text);

// The URL parser's reason without the text it was given: a link's parse error quotes the
// whole link, credentials included, and these errors are shown and logged.
base::Error URLCause(const base::Error& parseErr);

}  // namespace qv::singboxout
