#pragma once
// Where the panel opens: next to the tray icon, on the side away from the taskbar, inside
// the monitor's work area with a margin; and what a left click on the icon does to it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/display/display.h"

namespace qv::placement {

using Rect = platform::display::Rect;  // right and bottom exclusive
using Point = platform::display::Point;

enum class Edge { kBottom = 0, kTop = 1, kLeft = 2, kRight = 3 };
enum class TapAction { kOpen = 0, kClose = 1, kIgnore = 2 };

// The icon's rectangle when it is a real one (not empty), else the mouse position as an empty
// rectangle, else none.
std::optional<Rect> PanelAnchor(std::optional<Rect> iconRect);
// The monitor nearest the point and its work area; without the monitor calls, the screen
// and the primary work area (the screen when that is empty).
std::pair<Rect, Rect> MonitorAreas(int32_t x, int32_t y);
Edge TaskbarEdge(const Rect& monitor, const Rect& work, int32_t x, int32_t y);
Rect PanelPlacement(const Rect& anchor, const Rect& monitor, const Rect& work, int32_t width, int32_t height,
                    int32_t margin);
// The panel's bounds for a panel of that size (already scaled) beside the icon.
Rect PopupBounds(int32_t width, int32_t height, int32_t margin, std::optional<Rect> iconRect);
// A size scaled by the system DPI (value × DPI / 96 above 96 DPI, unscaled otherwise).
int32_t ScaleForDPI(int32_t value, std::optional<uint32_t> dpi);

// A left click: close an open panel; swallow the click that dismissed it (less than 500 ms
// after the dismissal); else open it. A dismissal time of zero means never.
using TimePoint = std::chrono::system_clock::time_point;
TapAction PanelTapAction(bool open, TimePoint dismissedAt, TimePoint now);

}  // namespace qv::placement
