#pragma once
// The process environment as the platform's programs see it: variable names are not
// case-sensitive, so "https_proxy" and "HTTPS_PROXY" name one variable. The Linux environment
// under this build may hold both spellings; a lookup takes the exact spelling first and
// otherwise the first entry whose name matches ignoring case, as one variable would read.
#include <optional>
#include <string>
#include <string_view>

namespace qv::platform::env {

// The value of the variable, or none when no spelling of its name is set.
std::optional<std::string> Lookup(std::string_view name);

}  // namespace qv::platform::env
