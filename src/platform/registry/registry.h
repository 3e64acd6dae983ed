#pragma once
// The registry's string values, for the few keys the system writes (the signed-in user's
// Run key among them). Each hive is a file under the platform root; HKEY_CURRENT_USER is
// the calling user's own hive, which only that user (or an administrator) may change.
// Key paths are compared without regard to case, as the registry does.
#include <optional>
#include <string>

#include "base/error.h"

namespace qv::platform::registry {

enum class Root { kCurrentUser, kLocalMachine };

// Creates the key when missing. HKEY_LOCAL_MACHINE needs an administrator.
base::Error SetStringValue(Root root, const std::string& key, const std::string& name,
                           const std::string& data);
// ERROR_FILE_NOT_FOUND when the key or the value is not there.
base::Result<std::string> GetStringValue(Root root, const std::string& key, const std::string& name);
base::Error DeleteValue(Root root, const std::string& key, const std::string& name);

// The registry's two views of HKEY_LOCAL_MACHINE\SOFTWARE on a 64-bit machine: 32-bit programs
// see WOW6432Node under it. The current user's hive has one view.
enum class View { kDefault, k32, k64 };
base::Result<std::string> GetStringValueIn(Root root, View view, const std::string& key, const std::string& name);
base::Error SetStringValueIn(Root root, View view, const std::string& key, const std::string& name,
                             const std::string& data);

}  // namespace qv::platform::registry
