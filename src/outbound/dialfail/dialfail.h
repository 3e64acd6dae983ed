#pragma once
// The short failure class of a failed dial, kept by the per-rule counters.
#include <string>

#include "base/error.h"

namespace qv::dialfail {

// "" for no error, else "unreachable", "refused", "reset", "canceled", "dns_nxdomain",
// "dns", "timeout" or "other": the first of these that the error or any error it
// wraps shows.
std::string Classify(const base::Error& err);

}  // namespace qv::dialfail
