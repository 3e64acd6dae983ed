#pragma once
// The user's desktop as the windowing calls see it: the user-interface language, the
// monitors with their work areas (the part the taskbar leaves), the system DPI and the
// mouse position. One description file under the platform root holds it all; a test seeds it.
//   {"ui_language":2052, "dpi":144, "cursor":[400,300],
//    "monitors":[{"monitor":[0,0,800,600],"work":[0,0,800,560]}], "monitor_calls":true}
// A field left out is what a machine without it answers: no DPI call, no cursor, one
// 1024 x 768 monitor with no taskbar, US English.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::platform::display {

struct Rect {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  bool operator==(const Rect&) const = default;
};
struct Point {
  int32_t X = 0, Y = 0;
};
struct MonitorInfo {
  Rect Monitor;
  Rect Work;
};

// GetUserDefaultUILanguage.
uint16_t GetUserDefaultUILanguage();
// GetDpiForSystem; none where the entry point is missing.
std::optional<uint32_t> GetDpiForSystem();
// GetCursorPos; none when it fails.
std::optional<Point> GetCursorPos();
// MonitorFromPoint with the "nearest" default and GetMonitorInfoW; none when the calls are
// missing or fail.
std::optional<MonitorInfo> MonitorNearest(int32_t x, int32_t y);
// GetSystemMetrics(SM_CXSCREEN / SM_CYSCREEN) and SystemParametersInfoW(SPI_GETWORKAREA) of
// the primary monitor.
int32_t GetSystemMetrics(int index);
Rect PrimaryWorkArea();

// Replaces the description.
base::Error Seed(std::string_view json);

}  // namespace qv::platform::display
