#pragma once
// `qv status` and its watch: the merged report as text or JSON, or, with --watch, one line
// (or one JSON document) per change of the Guardian's status generation, parked on the
// Guardian's long poll. The watch changes nothing and runs until it is interrupted.
#include <functional>
#include <iosfwd>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "cli/cli/app.h"
#include "guardian/guardianapi/types.h"

namespace qv::cli {

using StatusOp = std::function<base::Result<guardianapi::Status>(const base::Context&)>;
using WatchOp = std::function<base::Result<guardianapi::Status>(const base::Context&, uint64_t generation)>;
using BackoffOp = std::function<base::Duration(int failures)>;

base::Error RequireStatusWatchCapability(const base::Context& ctx, const StatusOp& status);
base::Duration WatchBackoff(int failures);
base::Error PrintWatchedStatus(std::ostream& out, bool json, const guardianapi::Status& st);

// The loop with its operations given. Dropped polls are told on `out` in text mode and on
// `err` in JSON mode, so the JSON stream stays one document per line.
base::Error StatusWatchLoopWith(const base::Context& ctx, std::ostream& out, std::ostream& err, bool json,
                                const StatusOp& status, const WatchOp& watch, const BackoffOp& backoff,
                                base::Duration idlePause);
base::Error StatusWatchLoop(const base::Context& ctx, std::ostream& out, std::ostream& err, bool json);

}  // namespace qv::cli
