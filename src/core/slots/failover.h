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

class transportSwapper;

// What the loop drives.
class failoverHost {
 public:
  virtual ~failoverHost() = default;
  virtual std::string CurrentLink() const = 0;
  virtual bool Healthy() const = 0;
  virtual base::Error SwapTo(const std::string& link) = 0;
};

// The main slot as a fail-over host.
class swapperFailoverHost : public failoverHost {
 public:
  explicit swapperFailoverHost(std::shared_ptr<transportSwapper> s) : s_(std::move(s)) {}
  std::string CurrentLink() const override;
  bool Healthy() const override;
  base::Error SwapTo(const std::string& link) override;

 private:
  std::shared_ptr<transportSwapper> s_;
};

using failoverTime = std::chrono::steady_clock::time_point;
// Names a link in the log lines ("<kind>@<server host>").
using linkLabelFunc = std::function<std::string(const std::string& link)>;

inline constexpr base::Duration kFailoverUnhealthyAfter = std::chrono::seconds(25);
inline constexpr base::Duration kFailoverRetryEvery = std::chrono::seconds(60);
inline constexpr base::Duration kFailoverPeriod = std::chrono::seconds(5);
inline constexpr base::Duration kFailbackBase = std::chrono::seconds(300);
inline constexpr base::Duration kFailbackMax = std::chrono::seconds(1800);
inline constexpr base::Duration kFailoverFlapWindow = std::chrono::seconds(600);

class failoverLoop {
 public:
  failoverLoop(failoverHost& host, std::vector<std::string> links, base::Duration unhealthyAfter,
               base::Duration retryEvery, linkLabelFunc label);

  void step(failoverTime now);
  // Schedules the first fail-back try after a fail-over to link.
  void noteFailover(const std::string& link, failoverTime now);
  // On healthy steps: moves back to a more preferred link once a try is due.
  void tryFailback(const std::string& cur, failoverTime now);

  // What the loop holds, for tests.
  const std::string& failedOverTo() const { return failedOverTo_; }
  std::optional<failoverTime> failbackAt() const { return failbackAt_; }
  base::Duration failbackDelay() const { return failbackDelay_; }
  std::optional<failoverTime> lastAttempt() const { return lastAttempt_; }
  std::optional<failoverTime> unhealthySince() const { return unhealthySince_; }

 private:
  std::string label(const std::string& link) const;

  failoverHost& host_;
  const std::vector<std::string> links_;
  const base::Duration unhealthyAfter_;
  const base::Duration retryEvery_;
  const base::Duration failbackBase_ = kFailbackBase;
  const base::Duration failbackMax_ = kFailbackMax;
  const base::Duration flapWindow_ = kFailoverFlapWindow;
  const linkLabelFunc label_;

  std::optional<failoverTime> unhealthySince_;
  std::optional<failoverTime> lastAttempt_;
  std::string failedOverTo_;
  std::optional<failoverTime> failbackAt_;
  base::Duration failbackDelay_{0};
  std::optional<failoverTime> lastFailback_;
};

// The loop's clock: the time now, and a wait that answers false once ctx has ended.
struct failoverClock {
  std::function<failoverTime()> now;
  std::function<bool(const base::Context&, base::Duration)> sleep;
};

// Returns at once with fewer than two links; otherwise steps a loop every period until
// ctx ends. A step that takes longer than the period delays the next one.
void runFailover(const base::Context& ctx, failoverHost& host, const std::vector<std::string>& links,
                 base::Duration unhealthyAfter, base::Duration retryEvery, base::Duration period,
                 linkLabelFunc label, failoverClock clock = {});

}  // namespace qv::slots
