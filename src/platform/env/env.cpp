/*
 * Looks a variable up in two passes, getenv first and then a scan of environ, and returns a copy
 * that later changes to the environment do not touch.
 */
#include "platform/env/env.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/strings.h"

namespace qv::platform::env {

std::optional<std::string> Lookup(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos) return std::nullopt;
  std::string n(name);
  if (const char* v = std::getenv(n.c_str())) return std::string(v);
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    // An entry without '=' has no name to compare.
    if (eq == std::string_view::npos) continue;
    if (base::EqualFold(entry.substr(0, eq), name)) return std::string(entry.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace qv::platform::env
