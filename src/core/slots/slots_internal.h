#pragma once
// The fail-over loop itself, for the package and its tests: RunFailover steps one on the
// run's clock, the tests step one on their own.
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "core/slots/failover.h"

namespace qv::slots {

class failoverLoop {
 public:
  failoverLoop(FailoverHost& host, std::vector<std::string> links, base::Duration unhealthyAfter,
               base::Duration retryEvery, LinkLabelFunc label);

  void step(FailoverTime now);
  // Schedules the first fail-back try after a fail-over to link.
  void noteFailover(const std::string& link, FailoverTime now);
  // On healthy steps: moves back to a more preferred link once a try is due.
  void tryFailback(const std::string& cur, FailoverTime now);

  // What the loop holds, for tests.
  const std::string& failedOverTo() const { return failedOverTo_; }
  std::optional<FailoverTime> failbackAt() const { return failbackAt_; }
  base::Duration failbackDelay() const { return failbackDelay_; }
  std::optional<FailoverTime> lastAttempt() const { return lastAttempt_; }
  std::optional<FailoverTime> unhealthySince() const { return unhealthySince_; }

 private:
  std::string label(const std::string& link) const;

  FailoverHost& host_;
  const std::vector<std::string> links_;
  const base::Duration unhealthyAfter_;
  const base::Duration retryEvery_;
  const base::Duration failbackBase_ = kFailbackBase;
  const base::Duration failbackMax_ = kFailbackMax;
  const base::Duration flapWindow_ = kFailoverFlapWindow;
  const LinkLabelFunc label_;

  std::optional<FailoverTime> unhealthySince_;
  std::optional<FailoverTime> lastAttempt_;
  std::string failedOverTo_;
  std::optional<FailoverTime> failbackAt_;
  base::Duration failbackDelay_{0};
  std::optional<FailoverTime> lastFailback_;
};

}  // namespace qv::slots
