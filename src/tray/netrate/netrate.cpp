#include "tray/netrate/netrate.h"

#include "base/strings.h"
#include "platform/iphlp/iphlp.h"

namespace qv::netrate {

base::Result<std::vector<NicRow>> ReadNICRows() {
  auto table = platform::iphlp::GetIfTable2Ex();
  if (!table.ok()) return table.error();
  std::vector<NicRow> rows;
  for (const auto& r : *table)
    rows.push_back({r.luid, r.type, r.status == platform::iphlp::OperStatus::kUp, r.hardware, r.filter,
                    r.description, r.in_octets, r.out_octets});
  return rows;
}

bool LooksVirtual(const std::string& description) {
  std::string d = base::ToLower(description);
  for (const char* w : {"virtual", "wintun", "wireguard", "tap-windows", "tailscale", "zerotier", "vpn",
                        "loopback", "pseudo"})
    if (d.find(w) != std::string::npos) return true;
  return false;
}

Sample PhysicalNICs(const std::vector<NicRow>& rows) {
  Sample s;
  for (const auto& r : rows) {
    bool physicalType = r.Type == 6 || r.Type == 71 || r.Type == 243 || r.Type == 244;
    if (!physicalType || !r.OperUp || !r.Hardware || r.Filter || LooksVirtual(r.Description)) continue;
    s[r.LUID] = {r.In, r.Out};
  }
  return s;
}

void RateMeter::Observe(const std::optional<Sample>& sample, Clock::time_point at) {
  std::lock_guard<std::mutex> l(mu_);
  std::optional<Sample> prev = std::move(last_);
  Clock::time_point prevAt = lastAt_;
  last_ = sample;
  lastAt_ = at;
  measured_.reset();
  if (!sample || sample->empty() || !prev) return;
  double secs = std::chrono::duration<double>(at - prevAt).count();
  if (secs <= 0.5 || secs > 10) return;
  double up = 0, down = 0;
  bool counted = false;
  for (const auto& [luid, c] : *sample) {
    auto p = prev->find(luid);
    if (p == prev->end() || c.In < p->second.In || c.Out < p->second.Out) continue;
    up += static_cast<double>(c.Out - p->second.Out);
    down += static_cast<double>(c.In - p->second.In);
    counted = true;
  }
  if (counted) measured_ = NetRate{up / secs, down / secs};
}

std::optional<NetRate> RateMeter::Rate(Clock::time_point now) {
  std::lock_guard<std::mutex> l(mu_);
  if (!measured_ || now - lastAt_ > std::chrono::seconds(10)) return std::nullopt;
  return measured_;
}

void SampleNetworkRate(RateMeter& meter, const base::Context& ctx) {
  auto next = RateMeter::Clock::now();
  do {
    auto rows = ReadNICRows();
    auto now = RateMeter::Clock::now();
    if (rows.ok())
      meter.Observe(PhysicalNICs(*rows), now);
    else
      meter.Observe(std::nullopt, now);
    next += std::chrono::seconds(2);
    auto wait = next - RateMeter::Clock::now();
    if (wait < std::chrono::seconds(0)) wait = std::chrono::seconds(0);
    if (!ctx.WaitFor(std::chrono::duration_cast<base::Duration>(wait))) return;
  } while (true);
}

}  // namespace qv::netrate
