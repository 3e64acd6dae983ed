#pragma once
// Wall-clock instants and their RFC 3339 text, always written in UTC.
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::base {

using Time = std::chrono::system_clock::time_point;

// The "no time" value. It prints as "0001-01-01T00:00:00Z" and reads back as itself.
Time ZeroTime();
bool IsZero(Time t);

// "2006-01-02T15:04:05Z": UTC, whole seconds.
std::string FormatRFC3339(Time t);
// "2006-01-02T15:04:05.123456789Z" with trailing zeros of the fraction (and a bare dot) dropped.
std::string FormatRFC3339Nano(Time t);
// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". An instant the clock cannot hold
// (before 1678 or after 2262, except the zero time) is an error.
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace qv::base
