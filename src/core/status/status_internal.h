#pragma once
// Pieces of the status report shared by its builder, its renderer and its tests.
#include <string>
#include <string_view>

namespace qv::status {

// The label without its "@<server>" when that part is exactly the server.
std::string transportWithoutRedundantHost(std::string_view label, std::string_view server);

}  // namespace qv::status
