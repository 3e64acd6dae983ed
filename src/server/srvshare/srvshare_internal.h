#pragma once
#include <string>

namespace qv::srvshare {

// The password of a hysteria2:// link ("" when it has none), and the link with another one.
std::string hysteria2Password(const std::string& link);
std::string swapHysteria2Password(const std::string& link, const std::string& password);

}  // namespace qv::srvshare
