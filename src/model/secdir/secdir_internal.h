#pragma once
// Pieces of secdir that its tests reach directly.
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::secdir {

// The path check of Ensure.
base::Error validatePath(std::string_view path);

}  // namespace qv::secdir

namespace qv::secdir::internal {

bool trustedOwner(const std::string& sid);
std::string accountName(const std::string& sid);
base::Error requireTrustedOwner(const std::string& path, const std::string& shown);

// Runs between Ensure's first look at the path and its creation (tests plant objects there).
void SetBeforeCreateHookForTest(std::function<void()> hook);

}  // namespace qv::secdir::internal
