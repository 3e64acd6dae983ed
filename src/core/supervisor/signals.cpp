#include "core/supervisor/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/error.h"

namespace qv::supervisor {

namespace {

std::atomic<int> gWriteFd{-1};
struct sigaction gOldInt, gOldTerm;

void onSignal(int sig) {
  int fd = gWriteFd.load();
  if (fd < 0) return;
  unsigned char b = static_cast<unsigned char>(sig);
  int saved = errno;
  (void)!::write(fd, &b, 1);
  errno = saved;
}

}  // namespace

SignalSubscription::SignalSubscription(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
  gWriteFd.store(pipe_[1]);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &gOldInt);
  sigaction(SIGTERM, &sa, &gOldTerm);
  int rd = pipe_[0];
  thread_ = std::thread([rd, cancel = cancel_] {
    for (;;) {
      unsigned char b = 0;
      ssize_t n = ::read(rd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 0) return;  // 0: the subscription is ending
      const char* name = b == SIGINT ? "interrupt" : b == SIGTERM ? "terminated" : "signal";
      cancel(base::New(std::string(name) + " signal received"));
    }
  });
}

SignalSubscription::~SignalSubscription() {
  if (pipe_[1] >= 0) {
    sigaction(SIGINT, &gOldInt, nullptr);
    sigaction(SIGTERM, &gOldTerm, nullptr);
    gWriteFd.store(-1);
    unsigned char stop = 0;
    (void)!::write(pipe_[1], &stop, 1);
  }
  if (thread_.joinable()) thread_.join();
  if (pipe_[0] >= 0) ::close(pipe_[0]);
  if (pipe_[1] >= 0) ::close(pipe_[1]);
  if (cancel_) cancel_({});
}

}  // namespace qv::supervisor
