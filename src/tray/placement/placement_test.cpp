#include "tray/placement/placement.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/run_program.h"

namespace {

using namespace qv::placement;
using namespace std::chrono_literals;

struct Case {
  const char* name;
  Rect anchor, monitor, work;
  int32_t width, height, margin;
  Rect want;
};

TEST(Placement, PanelBesideTheIcon) {
  const Case cases[] = {
      // taskbar at the bottom: centred on the icon, then clamped inside the work area
      {"bottom", {740, 570, 764, 594}, {0, 0, 800, 600}, {0, 0, 800, 560}, 300, 500, 12, {488, 48, 788, 548}},
      // taskbar on the left: 12 px right of the larger of the icon's right side and the work area's left
      {"left", {10, 500, 34, 524}, {0, 0, 800, 600}, {48, 0, 800, 600}, 300, 400, 12, {60, 188, 360, 588}},
      {"left, icon beyond the work area",
       {10, 500, 60, 524},
       {0, 0, 800, 600},
       {48, 0, 800, 600},
       300,
       400,
       12,
       {72, 188, 372, 588}},
      // taskbar at the top and on the right
      {"top", {700, 5, 724, 29}, {0, 0, 800, 600}, {0, 40, 800, 600}, 300, 400, 12, {488, 52, 788, 452}},
      {"right", {770, 300, 794, 324}, {0, 0, 800, 600}, {0, 0, 760, 600}, 300, 400, 12, {448, 112, 748, 512}},
      // auto-hidden taskbar at the top (work area = monitor), icon near the top edge: below the icon
      {"auto-hidden top",
       {400, 2, 424, 26},
       {0, 0, 800, 600},
       {0, 0, 800, 600},
       300,
       400,
       12,
       {262, 38, 562, 438}},
      // a work area smaller than the panel plus margins shrinks it
      {"shrunk", {740, 570, 764, 594}, {0, 0, 800, 600}, {0, 0, 800, 300}, 300, 500, 12, {488, 12, 788, 288}},
      // halves towards zero with negative coordinates (a monitor left of the primary)
      {"negative",
       {-801, 1170, -776, 1190},
       {-1600, 0, 0, 1200},
       {-1600, 0, 0, 1160},
       301,
       500,
       12,
       {-938, 648, -637, 1148}},
  };
  for (const auto& c : cases) {
    Rect got = PanelPlacement(c.anchor, c.monitor, c.work, c.width, c.height, c.margin);
    EXPECT_EQ(got, c.want) << c.name << ": " << got.Left << "," << got.Top << "," << got.Right << ","
                           << got.Bottom;
  }
}

TEST(Placement, TaskbarEdgeWithNothingReserved) {
  Rect m{0, 0, 800, 600};
  EXPECT_EQ(TaskbarEdge(m, m, 400, 590), Edge::kBottom);
  EXPECT_EQ(TaskbarEdge(m, m, 790, 300), Edge::kRight);
  EXPECT_EQ(TaskbarEdge(m, m, 400, 5), Edge::kTop);
  EXPECT_EQ(TaskbarEdge(m, m, 5, 300), Edge::kLeft);
  // ties go to bottom, then right, then top, then left
  EXPECT_EQ(TaskbarEdge(m, m, 700, 500), Edge::kBottom);
  EXPECT_EQ(TaskbarEdge({0, 0, 600, 600}, {0, 0, 600, 600}, 300, 300), Edge::kBottom);
  EXPECT_EQ(TaskbarEdge({0, 0, 600, 600}, {0, 0, 600, 600}, 550, 50), Edge::kRight);
}

TEST(Placement, TapRule) {
  auto t0 = std::chrono::system_clock::now();
  EXPECT_EQ(PanelTapAction(true, TimePoint{}, t0), TapAction::kClose);
  EXPECT_EQ(PanelTapAction(false, TimePoint{}, t0), TapAction::kOpen);
  EXPECT_EQ(PanelTapAction(false, t0, t0 + 300ms), TapAction::kIgnore);
  EXPECT_EQ(PanelTapAction(false, t0, t0), TapAction::kIgnore);
  EXPECT_EQ(PanelTapAction(false, t0, t0 + 500ms), TapAction::kOpen);
  EXPECT_EQ(PanelTapAction(false, t0, t0 + 600ms), TapAction::kOpen);
  EXPECT_EQ(PanelTapAction(false, t0, t0 - 100ms), TapAction::kOpen);  // clock set back
}

TEST(Placement, DPIScaling) {
  EXPECT_EQ(ScaleForDPI(300, std::nullopt), 300);
  EXPECT_EQ(ScaleForDPI(300, 96u), 300);
  EXPECT_EQ(ScaleForDPI(300, 72u), 300);
  EXPECT_EQ(ScaleForDPI(300, 144u), 450);
  EXPECT_EQ(ScaleForDPI(12, 120u), 15);
  EXPECT_EQ(ScaleForDPI(13, 120u), 16);  // 16.25 toward zero
}

// The anchor falls back from the icon to the mouse, then to the work area's corner; the
// monitor falls back to the screen and the primary work area.
TEST(Placement, PopupBoundsFallbacks) {
  qv::testing::TempRoot root;
  setenv("QV_PLATFORM_ROOT", root.path.c_str(), 1);
  ASSERT_FALSE(qv::platform::display::Seed(
      R"({"cursor":[700,580],"monitors":[{"monitor":[0,0,800,600],"work":[0,0,800,560]}]})"));
  EXPECT_EQ(PopupBounds(300, 500, 12, Rect{740, 570, 764, 594}), (Rect{488, 48, 788, 548}));
  // an empty icon rectangle: around the mouse
  EXPECT_EQ(PopupBounds(300, 500, 12, Rect{740, 570, 740, 594}), (Rect{488, 48, 788, 548}));
  // no mouse either: at the work area's bottom-right corner
  ASSERT_FALSE(
      qv::platform::display::Seed(R"({"monitors":[{"monitor":[0,0,800,600],"work":[0,0,800,560]}]})"));
  EXPECT_EQ(PopupBounds(300, 500, 12, std::nullopt), (Rect{488, 48, 788, 548}));
  // without the monitor calls: the screen and the primary work area, an empty one read as the screen
  ASSERT_FALSE(qv::platform::display::Seed(
      R"({"monitor_calls":false,"monitors":[{"monitor":[0,0,1000,700]}],"primary_work":[0,0,0,0]})"));
  auto [monitor, work] = MonitorAreas(10, 10);
  EXPECT_EQ(monitor, (Rect{0, 0, 1000, 700}));
  EXPECT_EQ(work, (Rect{0, 0, 1000, 700}));
  unsetenv("QV_PLATFORM_ROOT");
}

}  // namespace
