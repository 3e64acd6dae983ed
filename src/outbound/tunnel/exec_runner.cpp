#include "outbound/tunnel/exec_runner.h"

#include <unistd.h>

namespace qv::tunnel {

execRunner::~execRunner() {
  // The reader ends when the child's standard error closes; the supervisor always kills
  // and waits before it lets a runner go, so this join does not block for long.
  if (reader_.joinable()) reader_.join();
}

base::Error execRunner::Kill() {
  return cmd_.Kill();
}

base::Error execRunner::Wait() {
  auto err = cmd_.Wait();
  // The stream is fully relayed (and flushed) once the child is gone and the pipe drained,
  // unless a grandchild still holds the pipe; then the reader finishes when it lets go.
  return err;
}

std::vector<std::string> execRunner::RecentStderr() const {
  if (!stderr_) return {};
  return stderr_->RecentStderr();
}

base::Result<std::shared_ptr<execRunner>> startWithStderr(const Command& command, const std::string& label,
                                                          const std::vector<std::string>& secrets) {
  auto r = std::shared_ptr<execRunner>(new execRunner());
  r->stderr_ = std::make_shared<stderrSink>(label, secrets);
  int fd = -1;
  if (auto err = r->cmd_.Start(command, &fd)) return err;
  auto sink = r->stderr_;
  r->reader_ = std::thread([sink, fd] {
    sink->consume(fd);
    ::close(fd);
  });
  return r;
}

}  // namespace qv::tunnel
