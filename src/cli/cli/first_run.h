#pragma once
// Pieces the first-run commands share.
#include <iosfwd>
#include <string>

#include "base/error.h"

namespace qv::cli {

// The cleartext-credential warning for the link as given and the protocol advice for its
// first plain link, on standard error.
void PrintLinkWarnings(std::ostream& err, const std::string& given, const std::string& firstPlain);

// The per-user directory for a probe's working files: the local application data folder
// joined with "qv".
base::Result<std::string> UserRuntimeDir();

}  // namespace qv::cli
