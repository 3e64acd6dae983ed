#pragma once
// The one Runner: an outside program started with its standard error relayed through a sink.
//
// Threads: a reader thread of the runner's own relays the error stream (a blocking pipe
// that no event loop of the caller's need serve); the runner starts it with the child and
// joins it when it goes. By then the child has been reaped; whatever it wrote is relayed
// until the stream ends or, when a grandchild holds the stream open, for at most
// kReaderGrace, after which the reader lets go of it.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "outbound/tunnel/child_process.h"
#include "outbound/tunnel/runner.h"
#include "outbound/tunnel/stderr_sink.h"

namespace qv::tunnel {

class ExecRunner : public Runner {
 public:
  static constexpr std::chrono::milliseconds kReaderGrace{500};

  ~ExecRunner() override;
  base::Error Kill() override;
  base::Error Wait() override;
  std::vector<std::string> RecentStderr() const override;
  pid_t Pid() const { return cmd_.Pid(); }

 private:
  friend base::Result<std::shared_ptr<ExecRunner>> StartWithStderr(const Command&, const std::string&,
                                                                   const std::vector<std::string>&);
  struct Reader;
  ChildProcess cmd_;
  std::shared_ptr<StderrSink> stderr_;
  std::shared_ptr<Reader> reading_;
  std::thread reader_;
};

// Starts the command with its standard error relayed to the log as "<label>: <line>",
// every secret in a line replaced by "<redacted>".
base::Result<std::shared_ptr<ExecRunner>> StartWithStderr(const Command& command, const std::string& label,
                                                          const std::vector<std::string>& secrets);

}  // namespace qv::tunnel
