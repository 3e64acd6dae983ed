#pragma once
// Pieces of the daemon that its tests reach directly.
#include <cstdint>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "guardian/daemon/daemon.h"

namespace qv::daemon {

// Removes an old socket only when it is provably dead; see daemon.h's opening comment.
base::Error removeStaleSocketWithDial(const std::string& path, uint32_t wantUID, const SocketDial& dial);

// The waits between recovery attempts: 0.1 s doubled while below 2.5 s, then 5 s.
base::Duration nextRecoveryDelay(base::Duration current);

}  // namespace qv::daemon
