#pragma once
// The tray: the notification-area icon of the signed-in user, whose picture, tooltip and
// menu follow the Guardian's status, and the actions of its menu. It never changes the
// system itself: a change goes to the Guardian as the configured owner, or re-runs this
// program's own command through the elevation prompt.
#include "base/error.h"

namespace qv::tray {

// Runs the tray until "Close Tray (Leaves Protection On)"; protection is not touched.
base::Error Run();

}  // namespace qv::tray
