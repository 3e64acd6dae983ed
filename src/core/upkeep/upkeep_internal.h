#pragma once
// The three repairs one by one, for the package and its tests; the run takes them
// together through NewRepairs.
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/control/control.h"
#include "core/upkeep/upkeep.h"

namespace qv::upkeep {

// The refollow hook: takes the lock itself and lets go of it before the rebuild. Outcome
// not attempted without a refresher or while a change is unsettled; checked when nothing
// moved or a step failed ("re-resolving the server bypass: %w", "preparing to reinstall
// the bypass routes: %w", "reinstalling the bypass routes: %w"); switched once the routes
// are back, with "the bypass was reinstalled, but rebuilding the transport failed (the
// tunnel's own reconnect keeps going): %w" when the rebuild failed.
control::RefollowResult refollowServerBypass(const RepairDeps& d, const base::Context& ctx,
                                             const std::vector<std::string>& links);
// The reinstall hook, for a caller that holds the control lock.
base::Error reinstallRoutesIfNotReady(const RepairDeps& d, const base::Context& ctx,
                                      const std::function<bool()>& ready);
// The reassert hook, for a caller that holds the control lock: nothing while a change is
// unsettled, else a re-capture.
base::Error reassertRoutes(const RepairDeps& d, const base::Context& ctx);

}  // namespace qv::upkeep
