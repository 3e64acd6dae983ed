#pragma once
// The routes the capture would install on the other desktop platform, as command lines,
// and the lines that would remove them. Only text: nothing here runs anything.
#include <string>
#include <utility>
#include <vector>

namespace qv::supervisor {

// (apply lines, cleanup lines); cleanup in reverse step order.
std::pair<std::vector<std::string>, std::vector<std::string>> DarwinRoutePlan(
    const std::string& tunName, const std::string& tunAddr, const std::string& gateway,
    const std::string& physIface, const std::vector<std::string>& serverBypass,
    const std::vector<std::string>& userBypass, bool blockIPv6);

}  // namespace qv::supervisor
