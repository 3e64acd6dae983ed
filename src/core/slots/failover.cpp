#include "core/slots/failover.h"
#include "core/slots/slots_internal.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "core/slots/slots.h"

namespace qv::slots {

std::string SwapperFailoverHost::CurrentLink() const {
  return s_->CurrentLink();
}
bool SwapperFailoverHost::Healthy() const {
  return s_->Healthy();
}
base::Error SwapperFailoverHost::SwapTo(const std::string& link) {
  return s_->SwapTo(link);
}

failoverLoop::failoverLoop(FailoverHost& host, std::vector<std::string> links, base::Duration unhealthyAfter,
                           base::Duration retryEvery, LinkLabelFunc label)
    : host_(host),
      links_(std::move(links)),
      unhealthyAfter_(unhealthyAfter),
      retryEvery_(retryEvery),
      label_(std::move(label)) {}

std::string failoverLoop::label(const std::string& link) const {
  return label_ ? label_(link) : link;
}

namespace {

// The first position of link, or -1.
int positionOf(const std::vector<std::string>& links, const std::string& link) {
  auto it = std::find(links.begin(), links.end(), link);
  return it == links.end() ? -1 : static_cast<int>(it - links.begin());
}

}  // namespace

void failoverLoop::step(FailoverTime now) {
  const std::string cur = host_.CurrentLink();
  // Someone else moved the slot: there is nothing to fail back from any more.
  if (!failedOverTo_.empty() && failedOverTo_ != cur) failedOverTo_.clear();
  if (host_.Healthy()) {
    unhealthySince_.reset();
    tryFailback(cur, now);
    return;
  }
  if (!unhealthySince_) unhealthySince_ = now;
  const int i = positionOf(links_, cur);
  if (i < 0) return;  // a link outside the list is the user's choice: leave it alone
  if (now - *unhealthySince_ < unhealthyAfter_) return;
  if (lastAttempt_ && now - *lastAttempt_ < retryEvery_) return;
  const int n = static_cast<int>(links_.size());
  bool switched = false;
  for (int k = 1; k < n; ++k) {
    const std::string& link = links_[(i + k) % n];
    if (host_.SwapTo(link)) continue;  // the old transport stays live
    base::Logf("failover: the current transport stayed unhealthy, switched to %s", label(link));
    unhealthySince_.reset();
    noteFailover(link, now);
    switched = true;
    break;
  }
  if (!switched)
    base::LogLine(
        "failover: no alternative transport is usable, keeping the current one and blocking (this looks like "
        "a "
        "network problem, so it does not flap between them)");
  lastAttempt_ = now;
}

void failoverLoop::noteFailover(const std::string& link, FailoverTime now) {
  base::Duration delay = failbackBase_;
  if (lastFailback_ && now - *lastFailback_ < flapWindow_)
    delay =
        failbackDelay_ > base::Duration::zero() ? std::min(2 * failbackDelay_, failbackMax_) : failbackBase_;
  failedOverTo_ = link;
  failbackAt_ = now + delay;
  failbackDelay_ = delay;
}

void failoverLoop::tryFailback(const std::string& cur, FailoverTime now) {
  if (failedOverTo_.empty() || !failbackAt_ || now < *failbackAt_) return;
  const int i = positionOf(links_, cur);
  if (i < 1) {
    failedOverTo_.clear();
    return;
  }
  for (int p = 0; p < i; ++p) {
    if (host_.SwapTo(links_[p])) continue;
    base::Logf("failback: %s is usable again, switched back to it", label(links_[p]));
    failedOverTo_.clear();
    failbackAt_.reset();
    lastFailback_ = now;
    lastAttempt_ = now;
    return;
  }
  failbackDelay_ =
      failbackDelay_ > base::Duration::zero() ? std::min(2 * failbackDelay_, failbackMax_) : failbackBase_;
  failbackAt_ = now + failbackDelay_;
  base::Logf("failback: %s is still not usable, staying on %s; next try in %s", label(links_[0]), label(cur),
             base::FormatDuration(failbackDelay_));
}

void RunFailover(const base::Context& ctx, FailoverHost& host, const std::vector<std::string>& links,
                 base::Duration unhealthyAfter, base::Duration retryEvery, base::Duration period,
                 LinkLabelFunc label, FailoverClock clock) {
  if (links.size() < 2) return;
  if (!clock.Now) clock.Now = [] { return std::chrono::steady_clock::now(); };
  if (!clock.Sleep) clock.Sleep = [](const base::Context& c, base::Duration d) { return c.WaitFor(d); };
  failoverLoop loop(host, links, unhealthyAfter, retryEvery, std::move(label));
  while (clock.Sleep(ctx, period)) loop.step(clock.Now());
}

}  // namespace qv::slots
