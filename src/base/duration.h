#pragma once
// Durations are nanosecond counts and print the way our messages and settings
// show them: "20s", "1.5s", "250ms", "10m0s", "24h0m0s", "0s".
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::base {

using Duration = std::chrono::nanoseconds;

// The shortest text that reads back to d: "72h3m0.5s", "1.5µs", "0s".
std::string FormatDuration(Duration d);

// Reads a signed sequence of decimal numbers with optional fraction and a unit each
// ("300ms", "-1.5h", "2h45m"). Units: ns, us (or µs), ms, s, m, h. "0" needs no unit.
Result<Duration> ParseDuration(std::string_view s);

// d rounded to the nearest multiple of `multiple`, halfway values away from zero.
// A multiple <= 0 leaves d as it is; a result that overflows saturates.
Duration RoundDuration(Duration d, Duration multiple);

// d with everything below a multiple of `multiple` dropped (toward zero).
Duration TruncateDuration(Duration d, Duration multiple);

}  // namespace qv::base
