#pragma once
// One child process: standard input and output on the null device, standard error on a
// pipe the parent reads. The child is killed (SIGKILL) when the thread that started it
// ends, the process killed outright included, so Start belongs on a thread that lives at
// least as long as the child should (the tunnel's supervisor thread).
#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::tunnel {

struct Command {
  std::string Path;               // program to run
  std::vector<std::string> Args;  // arguments after the program name
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the command; on success *stderrFd is the read end of the child's standard error
  // (owned by the caller).
  base::Error Start(const Command& cmd, int* stderrFd);
  // Forced termination. Success without action when never started; an error once reaped.
  base::Error Kill();
  // Blocks until the child exits, then reaps it. The exit status as an error, or success.
  base::Error Wait();
  pid_t Pid() const { return pid_; }

 private:
  std::mutex mu_;  // guards reaped_ against Kill racing the reap (the pid is reusable once reaped)
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace qv::tunnel
