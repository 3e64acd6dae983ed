#include "outbound/tunnel/exec_runner.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "base/fd.h"

namespace qv::tunnel {

// What the runner and its reader thread share: the reader's end, and the signal that makes
// it let go of a stream that does not end.
struct ExecRunner::Reader {
  base::UniqueFd stop{::eventfd(0, EFD_CLOEXEC)};
  std::mutex mu;  // guards done
  std::condition_variable cv;
  bool done = false;
};

ExecRunner::~ExecRunner() {
  if (!reader_.joinable()) return;
  // The supervisor kills and reaps the child before it lets a runner go, so the stream has
  // ended unless a grandchild still holds it: that one gets a short grace, then the reader
  // stops reading.
  {
    std::unique_lock<std::mutex> l(reading_->mu);
    reading_->cv.wait_for(l, kReaderGrace, [this] { return reading_->done; });
  }
  uint64_t one = 1;
  if (reading_->stop) (void)!::write(reading_->stop.get(), &one, sizeof one);
  reader_.join();
}

base::Error ExecRunner::Kill() {
  return cmd_.Kill();
}

base::Error ExecRunner::Wait() {
  auto err = cmd_.Wait();
  // The stream is fully relayed (and flushed) once the child is gone and the pipe drained,
  // unless a grandchild still holds the pipe; then the reader finishes when it lets go.
  return err;
}

std::vector<std::string> ExecRunner::RecentStderr() const {
  if (!stderr_) return {};
  return stderr_->RecentStderr();
}

base::Result<std::shared_ptr<ExecRunner>> StartWithStderr(const Command& command, const std::string& label,
                                                          const std::vector<std::string>& secrets) {
  auto r = std::shared_ptr<ExecRunner>(new ExecRunner());
  r->stderr_ = std::make_shared<StderrSink>(label, secrets);
  r->reading_ = std::make_shared<ExecRunner::Reader>();
  int fd = -1;
  if (auto err = r->cmd_.Start(command, &fd)) return err;
  r->reader_ = std::thread([sink = r->stderr_, reading = r->reading_, fd] {
    sink->Consume(fd, reading->stop.get());
    ::close(fd);
    std::lock_guard<std::mutex> l(reading->mu);
    reading->done = true;
    reading->cv.notify_all();
  });
  return r;
}

}  // namespace qv::tunnel
