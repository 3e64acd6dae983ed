#pragma once
// The machine's upload and download speed, measured from the byte counters of its physical
// network adapters every 2 s, independently of the Guardian and of protection.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qv::netrate {

struct NicRow {
  uint64_t LUID = 0;
  uint32_t Type = 0;
  bool OperUp = false;
  bool Hardware = false;
  bool Filter = false;
  std::string Description;
  uint64_t In = 0;   // bytes received
  uint64_t Out = 0;  // bytes sent
};

struct NicCounters {
  uint64_t In = 0;
  uint64_t Out = 0;
};

using Sample = std::map<uint64_t, NicCounters>;

struct NetRate {
  double Up = 0;  // bytes per second
  double Down = 0;
};

// The interface table.
base::Result<std::vector<NicRow>> ReadNICRows();
// The physical adapters among the rows: Ethernet, Wi-Fi or mobile broadband, up, hardware,
// no filter, and a description that does not look virtual.
Sample PhysicalNICs(const std::vector<NicRow>& rows);
bool LooksVirtual(const std::string& description);

class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;
  // Takes a sample (none after a failed read) taken at `at`.
  void Observe(const std::optional<Sample>& sample, Clock::time_point at);
  // The last rate, none when there is none or the last sample is more than 10 s older than now.
  std::optional<NetRate> Rate(Clock::time_point now);
  std::optional<NetRate> Current() { return Rate(Clock::now()); }

 private:
  std::mutex mu_;
  std::optional<Sample> last_;
  Clock::time_point lastAt_{};
  std::optional<NetRate> measured_;
};

// Samples the physical adapters into the meter at once and then every 2 s until ctx ends.
void SampleNetworkRate(RateMeter& meter, const base::Context& ctx);

}  // namespace qv::netrate
