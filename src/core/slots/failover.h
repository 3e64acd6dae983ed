#pragma once
// Fail-over and fail-back of the main slot between the configured transports (in order of
// preference). A live transport seen unhealthy for unhealthyAfter is replaced by the next
// one that comes up healthy; once the loop has failed over it tries, on healthy steps, to
// move back to a more preferred transport after 300 s, then 600 s, 1200 s and every
// 1800 s. When no alternative works either, the loop keeps the current transport and
// waits retryEvery before the next attempt: all of them failing looks like a network
// problem, and swapping between equally dead transports would only add gaps.
//
// The loop acts only through its host (the main slot); its log lines are its record.
// Only the worker's own task touches a loop, so it needs no lock. Time is passed in, so
// tests step the loop on their own clock.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace qv::slots {

class TransportSwapper;

// What the loop drives.
class FailoverHost {
 public:
  virtual ~FailoverHost() = default;
  virtual std::string CurrentLink() const = 0;
  virtual bool Healthy() const = 0;
  virtual base::Error SwapTo(const std::string& link) = 0;
};

// The main slot as a fail-over host.
class SwapperFailoverHost : public FailoverHost {
 public:
  explicit SwapperFailoverHost(std::shared_ptr<TransportSwapper> s) : s_(std::move(s)) {}
  std::string CurrentLink() const override;
  bool Healthy() const override;
  base::Error SwapTo(const std::string& link) override;

 private:
  std::shared_ptr<TransportSwapper> s_;
};

using FailoverTime = std::chrono::steady_clock::time_point;
// Names a link in the log lines ("<kind>@<server host>").
using LinkLabelFunc = std::function<std::string(const std::string& link)>;

inline constexpr base::Duration kFailoverUnhealthyAfter = std::chrono::seconds(25);
inline constexpr base::Duration kFailoverRetryEvery = std::chrono::seconds(60);
inline constexpr base::Duration kFailoverPeriod = std::chrono::seconds(5);
inline constexpr base::Duration kFailbackBase = std::chrono::seconds(300);
inline constexpr base::Duration kFailbackMax = std::chrono::seconds(1800);
inline constexpr base::Duration kFailoverFlapWindow = std::chrono::seconds(600);

// The loop's clock: the time now, and a wait that answers false once ctx has ended.
struct FailoverClock {
  std::function<FailoverTime()> Now;
  std::function<bool(const base::Context&, base::Duration)> Sleep;
};

// Returns at once with fewer than two links; otherwise steps a loop every period until
// ctx ends. A step that takes longer than the period delays the next one.
void RunFailover(const base::Context& ctx, FailoverHost& host, const std::vector<std::string>& links,
                 base::Duration unhealthyAfter, base::Duration retryEvery, base::Duration period,
                 LinkLabelFunc label, FailoverClock clock = {});

}  // namespace qv::slots
