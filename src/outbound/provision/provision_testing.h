#pragma once
// The sing-box archive reader, for the tests and the fuzz target that feed it archives.
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::provision {

// The bytes of the sing-box program ("sing-box.exe" for "windows", else "sing-box") out of
// a release zip archive, whatever folder it sits in.
base::Result<std::string> ExtractSingbox(std::string_view zip, const std::string& os);

}  // namespace qv::provision
