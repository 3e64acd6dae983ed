#pragma once
// The interrupt and termination signals as the end of a context. While a subscription
// lives, the first SIGINT or SIGTERM cancels its context with a cause naming the signal
// ("interrupt signal received", "terminated signal received"); the handlers in place before
// are restored when it goes. One subscription at a time per process.
#include <thread>
#include <utility>

#include "base/context.h"

namespace qv::supervisor {

class SignalSubscription {
 public:
  explicit SignalSubscription(const base::Context& parent);
  ~SignalSubscription();
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

  const base::Context& Context() const { return ctx_; }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  int pipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace qv::supervisor
