#include "tray/placement/placement.h"

#include <algorithm>

namespace qv::placement {

namespace pd = platform::display;

std::optional<Rect> PanelAnchor(std::optional<Rect> icon) {
  if (icon && icon->Left < icon->Right && icon->Top < icon->Bottom) return icon;
  if (auto p = pd::GetCursorPos()) return Rect{p->X, p->Y, p->X, p->Y};
  return std::nullopt;
}

std::pair<Rect, Rect> MonitorAreas(int32_t x, int32_t y) {
  if (auto m = pd::MonitorNearest(x, y)) return {m->Monitor, m->Work};
  Rect monitor{0, 0, pd::GetSystemMetrics(0), pd::GetSystemMetrics(1)};
  Rect work = pd::PrimaryWorkArea();
  if (!(work.Left < work.Right && work.Top < work.Bottom)) work = monitor;
  return {monitor, work};
}

Edge TaskbarEdge(const Rect& m, const Rect& w, int32_t x, int32_t y) {
  if (w.Bottom < m.Bottom) return Edge::kBottom;
  if (w.Top > m.Top) return Edge::kTop;
  if (w.Left > m.Left) return Edge::kLeft;
  if (w.Right < m.Right) return Edge::kRight;
  int64_t best = int64_t{m.Bottom} - y;
  Edge edge = Edge::kBottom;
  auto tryEdge = [&](int64_t d, Edge e) {
    if (d < best) {
      best = d;
      edge = e;
    }
  };
  tryEdge(int64_t{m.Right} - x, Edge::kRight);
  tryEdge(int64_t{y} - m.Top, Edge::kTop);
  tryEdge(int64_t{x} - m.Left, Edge::kLeft);
  return edge;
}

Rect PanelPlacement(const Rect& a, const Rect& monitor, const Rect& work, int32_t width, int32_t height,
                    int32_t margin) {
  int32_t cx = (a.Left + a.Right) / 2;
  int32_t cy = (a.Top + a.Bottom) / 2;
  Edge edge = TaskbarEdge(monitor, work, cx, cy);
  int32_t w = std::min(width, (work.Right - work.Left) - 2 * margin);
  int32_t h = std::min(height, (work.Bottom - work.Top) - 2 * margin);
  int32_t x = cx - w / 2;
  int32_t y = cy - h / 2;
  switch (edge) {
    case Edge::kBottom:
      y = std::min(a.Top, work.Bottom) - margin - h;
      break;
    case Edge::kTop:
      y = std::max(a.Bottom, work.Top) + margin;
      break;
    case Edge::kLeft:
      x = std::max(a.Right, work.Left) + margin;
      break;
    case Edge::kRight:
      x = std::min(a.Left, work.Right) - margin - w;
      break;
  }
  x = std::max(std::min(x, work.Right - margin - w), work.Left + margin);
  y = std::max(std::min(y, work.Bottom - margin - h), work.Top + margin);
  return {x, y, x + w, y + h};
}

Rect PopupBounds(int32_t width, int32_t height, int32_t margin, std::optional<Rect> iconRect) {
  auto anchor = PanelAnchor(iconRect);
  int32_t px = 0, py = 0;
  if (anchor) {
    px = (anchor->Left + anchor->Right) / 2;
    py = (anchor->Top + anchor->Bottom) / 2;
  }
  auto [monitor, work] = MonitorAreas(px, py);
  Rect a = anchor ? *anchor : Rect{work.Right, work.Bottom, work.Right, work.Bottom};
  return PanelPlacement(a, monitor, work, width, height, margin);
}

int32_t ScaleForDPI(int32_t value, std::optional<uint32_t> dpi) {
  if (!dpi || *dpi <= 96) return value;
  return static_cast<int32_t>(int64_t{value} * *dpi / 96);
}

TapAction PanelTapAction(bool open, TimePoint dismissedAt, TimePoint now) {
  if (open) return TapAction::kClose;
  if (dismissedAt != TimePoint{}) {
    auto since = now - dismissedAt;
    if (since >= std::chrono::milliseconds(0) && since < std::chrono::milliseconds(500))
      return TapAction::kIgnore;
  }
  return TapAction::kOpen;
}

}  // namespace qv::placement
