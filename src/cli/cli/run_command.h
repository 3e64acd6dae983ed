#pragma once
// `qv run`: the Core in the foreground, as the Guardian starts it. The command table
// declares its flags; this is its action.
#include "base/error.h"
#include "cli/cli/app.h"

namespace qv::cli {

base::Error runAction(Invocation& inv);

}  // namespace qv::cli
