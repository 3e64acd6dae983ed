#pragma once
// The path and name rules behind process identity, for the package and its tests.
#include <string>
#include <string_view>
#include <vector>

namespace qv::procid {

// An image path that names an executable moved aside by an update ("...\qv.exe.old-123")
// maps back to the installed name ("...\qv.exe"); a " (deleted)" suffix is dropped.
std::string liveExecutablePath(std::string_view path);

bool isQvExecutableName(std::string_view name);
bool looksLikeCore(std::string_view executable, const std::vector<std::string>& args, int uid);

// Lexically cleaned form of an absolute path, for comparison: one separator ('\') between
// elements, "." and ".." resolved. Windows drive paths and this machine's paths both work.
std::string cleanPathForCompare(std::string_view path);

}  // namespace qv::procid
