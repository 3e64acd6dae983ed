#pragma once
// Where the fleet files live, the rules a fleet administrator shares, and the atomic JSON writer.
#include <sys/types.h>

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/config/config.h"

namespace qv::fleetfile {

// The directory "fleet" beside the configuration file. Pure path arithmetic.
std::string Dir(std::string_view configPath);
// Dir joined with "shared-policy.json".
std::string SharedPolicyPath(std::string_view configPath);

// The shared rules as one configuration rule (or none). Never fails: problems are logged.
std::vector<config::Rule> LoadSharedRules(std::string_view configPath);

// Replaces the file with the value's JSON (two-space indent, final line feed) through a
// temporary file in the same directory; readers see the old or the new file, never a part.
base::Error WriteJSONAtomic(const std::string& path, const nlohmann::ordered_json& value, mode_t mode);
base::Error WriteJSONAtomic(const std::string& path, const nlohmann::json& value, mode_t mode);

}  // namespace qv::fleetfile
