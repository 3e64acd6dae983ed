#pragma once
// The whole life of the Core. Run builds the data plane in one fixed order, pushes an undo
// for every piece that changes the machine or holds a resource, then blocks until a signal,
// a shutdown request (the caller cancelling ctx) or the dead-man timer, and restores the
// machine by unwinding the undo steps newest first under the shutdown watchdog.
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "core/supervisor/options.h"
#include "model/config/config.h"

namespace qv::supervisor {

// No error after any of the three endings. A failed start step returns its error after
// what was registered so far has been undone; the error carries the step's start-failure
// tag where the step sets one.
base::Error Run(const base::Context& ctx, const config::Config& cfg, const Options& opts);

}  // namespace qv::supervisor
