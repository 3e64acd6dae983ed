#pragma once
// Pieces of the control client that tests drive on their own: the raw POST, for a control
// path the client has no call of its own for, and the health wait of a live switch.
#include <string>

#include "base/duration.h"
#include "core/coreapi/coreapi.h"

namespace qv::coreapi {

// POST with bodyJSON (empty: no body) to any control path within limit; a time-out wraps
// ErrCoreDidNotAnswer as "%w: %v".
ChangeResult PostControlBodyWithin(const std::string& socketPath, const std::string& path,
                                   const std::string& bodyJSON, base::Duration limit);

// PollHealthy over GET /v0/status of the Core at socketPath: its tunnel_healthy; a status
// that cannot be read counts as not healthy.
bool TunnelHealthyWithin(const std::string& socketPath, base::Duration limit);

}  // namespace qv::coreapi
