// setup: the first write of the configuration, the executable put in place, the service.
#include "cli/cli/commands.h"
#include "cli/cli/common.h"

namespace qv::cli {

base::Error setupAction(Invocation&) {
  return NotInThisBuild("setup");
}

}  // namespace qv::cli
