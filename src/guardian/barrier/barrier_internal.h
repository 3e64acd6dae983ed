#pragma once
// The checks and permit lists behind NewBarrier, for the package and its tests.
#include <string>
#include <vector>

#include "base/error.h"
#include "guardian/barrier/barrier.h"

namespace qv::barrier {

// The permits: the fixed local and private ranges, then each bypass entry that parses
// (masked, duplicates dropped, order kept).
std::vector<std::string> barrierPermits(const std::vector<std::string>& bypass);

struct ValidBarrierContext {
  std::string Gateway;
  std::vector<std::string> Bypass;
};
// With a bypass: a usable IPv4 gateway ("invalid barrier gateway: %w") and exact IPv4 /32
// entries ("invalid IPv4 /32 server bypass %q"), canonical, duplicates dropped. Without:
// valid only for a block-only barrier ("server bypass required").
base::Result<ValidBarrierContext> validateBarrierContext(const BarrierContext& bc);

}  // namespace qv::barrier
