#include "platform/display/display.h"

#include <cstdlib>

#include "base/atomic_file.h"
#include "base/json.h"
#include "platform/paths/paths.h"

namespace qv::platform::display {

namespace {

using base::Json;

std::string file() {
  return FacilityDir("display") + "/display.json";
}

Json load() {
  auto text = base::ReadFile(file());
  if (!text.ok()) return Json::object();
  auto j = base::ParseJson(*text);
  if (!j.ok() || !j->is_object()) return Json::object();
  return *j;
}

std::optional<Rect> rectOf(const Json& j) {
  if (!j.is_array() || j.size() != 4) return std::nullopt;
  for (const auto& v : j)
    if (!v.is_number_integer()) return std::nullopt;
  return Rect{j[0].get<int32_t>(), j[1].get<int32_t>(), j[2].get<int32_t>(), j[3].get<int32_t>()};
}

std::vector<MonitorInfo> monitors(const Json& d) {
  std::vector<MonitorInfo> out;
  for (const auto& m : d.value("monitors", Json::array())) {
    auto mon = rectOf(m.value("monitor", Json()));
    if (!mon) continue;
    auto work = rectOf(m.value("work", Json()));
    out.push_back({*mon, work ? *work : *mon});
  }
  if (out.empty()) out.push_back({{0, 0, 1024, 768}, {0, 0, 1024, 768}});
  return out;
}

int64_t distance(const Rect& r, int32_t x, int32_t y) {
  int64_t dx = x < r.Left ? r.Left - x : (x >= r.Right ? x - r.Right + 1 : 0);
  int64_t dy = y < r.Top ? r.Top - y : (y >= r.Bottom ? y - r.Bottom + 1 : 0);
  return dx * dx + dy * dy;
}

}  // namespace

uint16_t GetUserDefaultUILanguage() {
  Json d = load();
  return d.value("ui_language", uint16_t{0x0409});
}

std::optional<uint32_t> GetDpiForSystem() {
  Json d = load();
  if (!d.contains("dpi") || !d["dpi"].is_number_unsigned()) return std::nullopt;
  return d["dpi"].get<uint32_t>();
}

std::optional<Point> GetCursorPos() {
  Json d = load();
  auto c = d.value("cursor", Json());
  if (!c.is_array() || c.size() != 2) return std::nullopt;
  return Point{c[0].get<int32_t>(), c[1].get<int32_t>()};
}

std::optional<MonitorInfo> MonitorNearest(int32_t x, int32_t y) {
  Json d = load();
  if (!d.value("monitor_calls", true)) return std::nullopt;
  auto ms = monitors(d);
  const MonitorInfo* best = &ms[0];
  for (const auto& m : ms)
    if (distance(m.Monitor, x, y) < distance(best->Monitor, x, y)) best = &m;
  return *best;
}

int32_t GetSystemMetrics(int index) {
  auto m = monitors(load())[0].Monitor;
  if (index == 0) return m.Right - m.Left;
  if (index == 1) return m.Bottom - m.Top;
  return 0;
}

Rect PrimaryWorkArea() {
  Json d = load();
  if (d.contains("primary_work")) {
    if (auto r = rectOf(d["primary_work"])) return *r;
  }
  return monitors(d)[0].Work;
}

base::Error Seed(std::string_view json) {
  auto j = base::ParseJson(json);
  if (!j.ok()) return j.error();
  return base::WriteFileAtomic(file(), j->dump(2), 0644);
}

}  // namespace qv::platform::display
