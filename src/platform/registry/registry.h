#pragma once
// The registry's string values, for the few keys the system writes (the signed-in user's
// Run key among them). Each hive is a file under the platform root; HKEY_CURRENT_USER is
// the calling user's own hive, which only that user (or an administrator) may change.
// Key paths are compared without regard to case, as the registry does.
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace qv::platform::registry {

inline constexpr uint32_t kErrorUnsupportedType = 1630;

enum class Root { kCurrentUser, kLocalMachine };

// Creates the key when missing. HKEY_LOCAL_MACHINE needs an administrator.
base::Error SetStringValue(Root root, const std::string& key, const std::string& name,
                           const std::string& data);
// A value of another type than text (REG_DWORD), for the readers that must refuse one.
base::Error SetDWordValue(Root root, const std::string& key, const std::string& name, uint32_t data);
// ERROR_FILE_NOT_FOUND when the key or the value is not there; ERROR_UNSUPPORTED_TYPE
// (1630) when the value is not text.
base::Result<std::string> GetStringValue(Root root, const std::string& key, const std::string& name);
base::Error DeleteValue(Root root, const std::string& key, const std::string& name);

// The registry's two views of HKEY_LOCAL_MACHINE\SOFTWARE on a 64-bit machine: 32-bit programs
// see WOW6432Node under it. The current user's hive has one view.
enum class View { kDefault, k32, k64 };
base::Result<std::string> GetStringValueIn(Root root, View view, const std::string& key, const std::string& name);
base::Error SetStringValueIn(Root root, View view, const std::string& key, const std::string& name,
                             const std::string& data);

}  // namespace qv::platform::registry
