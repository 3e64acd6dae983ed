#pragma once
// Pieces of hostnet that its tests reach directly.
#include <string>
#include <vector>

namespace qv::hostnet {

// Whether any of the interface prefixes lies in 100.64.0.0/10.
bool cgnatAmong(const std::vector<std::string>& prefixes);

}  // namespace qv::hostnet
