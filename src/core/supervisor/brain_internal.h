#pragma once
// The first build of a run's routing brain, which finds the China lists and the fleet's
// shared rules, and the texts that name the routing mode.
#include <memory>
#include <string>

#include "base/error.h"
#include "core/supervisor/options.h"
#include "model/config/config.h"
#include "model/route/route.h"

namespace qv::supervisor {

struct splitBrain {
  std::shared_ptr<const route::Router> router;
  bool userList = false;  // a list path came from the flags or the configuration
  size_t domainLines = 0, cidrLines = 0;
};

// Fails with "building the routing brain: %w", tagged config_unusable.
base::Result<splitBrain> buildSplitBrain(const config::Config& cfg, const Options& opts);

// "global (...)" or "split (...)" of the start log.
std::string brainModeText(bool global);

// "router-global", "router", "global" or "split".
std::string modeText(const config::Config& cfg, bool global);

}  // namespace qv::supervisor
