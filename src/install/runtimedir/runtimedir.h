#pragma once
// The versioned runtime layout: a root holding one folder per installed version and a link
// "current" naming the active one, switched in one rename.
#include <string>
#include <utility>

#include "base/error.h"
#include "install/release/release.h"

namespace qv::runtimedir {

// The runtime root, under the platform root.
std::string Root();
// "qv runtime not installed": the answer wherever no layout is present.
const base::Error& ErrNotInstalled();

// The active version's release.json and folder.
base::Result<std::pair<release::Info, std::string>> Current(const std::string& root);
// Points "current" at the named version folder (built beside it as ".current-next").
base::Error SwitchCurrent(const std::string& root, const std::string& version);
// Current of Root(), but only when every folder from the platform root down to it belongs to
// the administrator, is written by nobody else and is no link: a layout anyone could create
// there is not consulted.
base::Result<std::pair<release::Info, std::string>> TrustedCurrent();
// <root>/current/qv when the trusted layout answers, else C:\Program Files\qv\qv.exe.
std::string GuardianExecutable();
// The version of the trusted layout, "" when there is none.
std::string CurrentVersion();

}  // namespace qv::runtimedir
