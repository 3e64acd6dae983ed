#pragma once
// How a Core run keeps its servers reachable past the capture: the server bypass store
// with its refresher, wired from the configuration the run started with.
#include <string>

#include "base/error.h"
#include "core/bypass/bypass.h"
#include "core/supervisor/options.h"
#include "model/config/config.h"

namespace qv::supervisor {

// The store holds every transport server's addresses as host prefixes; its refresher
// re-reads opts.ConfigPath. Fails with the resolution's error when a server in use does
// not resolve.
base::Result<bypass::wiredBypass> wireRunBypass(const config::Config& cfg, const Options& opts);

}  // namespace qv::supervisor
