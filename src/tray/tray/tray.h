#pragma once
// The tray: the notification-area icon of the signed-in user, whose picture, tooltip and
// menu follow the Guardian's status, and the actions of its menu. It never changes the
// system itself: a change goes to the Guardian as the configured owner, or re-runs this
// program's own command through the elevation prompt.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::tray {

// Runs the tray until "Close Tray (Leaves Protection On)"; protection is not touched.
base::Error Run();

// The server link in text another program left on the clipboard, when it is one qv takes:
// trimmed, in one word, with a scheme qv knows.
std::optional<std::string> ParseSetupLink(std::string_view text);
// The link as one argument of a Windows command line.
std::string QuoteWindowsArgument(const std::string& arg);

}  // namespace qv::tray
