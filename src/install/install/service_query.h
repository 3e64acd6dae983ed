#pragma once
// Read-only questions about the Windows service "qv", for the doctor: anyone may ask, and a
// service that cannot be opened reads as not there (inactive, disabled).
#include <string>
#include <string_view>

namespace qv::install {

// True when the service "qv" can be opened for querying its definition and its state.
bool WindowsServiceInstalled();

// "is-active": "active" while it runs, else "inactive"; "is-enabled": "enabled" when it starts
// automatically, else "disabled"; any other verb: "unknown".
std::string WindowsServiceState(std::string_view verb);

}  // namespace qv::install
