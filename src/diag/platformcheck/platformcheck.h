#pragma once
// The doctor's checks that depend on the platform. Here that is one line, "terminal_proxy":
// which proxy variables the terminal's programs would follow, credentials left out.
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "diag/doctor/doctor.h"

namespace qv::platformcheck {

// Always exactly one check: "ok" with NAME=value items joined by "; " (user and password
// before an "@" replaced by "<redacted>", the whole on one line and cut to 180 bytes), or
// "info" "not set". Names are read as the platform reads them, ignoring case, so a variable
// set once shows under both spellings.
std::vector<doctor::Check> TerminalProxyChecks();

// The platform checks of this build: TerminalProxyChecks.
std::vector<doctor::Check> Collect(const base::Context& ctx);

// A proxy value with its credentials replaced: everything before the last "@" but the scheme.
std::string RedactProxyValue(std::string_view value);
// Runs of white space to one blank, trimmed, and over 180 bytes cut to 177 and "...".
std::string TruncateDetail(std::string_view text);

}  // namespace qv::platformcheck
