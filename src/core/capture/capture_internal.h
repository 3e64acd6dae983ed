#pragma once
// The capture step's pieces that its tests check on their own.
#include <string>

namespace qv::capture {

// The summary sentence the step logs.
std::string captureSummary(const std::string& mode, bool global, bool customChinaList);

}  // namespace qv::capture
