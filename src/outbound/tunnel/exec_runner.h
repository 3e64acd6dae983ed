#pragma once
// The one Runner: an outside program started with its standard error relayed through a sink.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "outbound/tunnel/child_process.h"
#include "outbound/tunnel/runner.h"
#include "outbound/tunnel/stderr_sink.h"

namespace qv::tunnel {

class execRunner : public Runner, public stderrTailer {
 public:
  ~execRunner() override;
  base::Error Kill() override;
  base::Error Wait() override;
  std::vector<std::string> RecentStderr() const override;
  pid_t Pid() const { return cmd_.Pid(); }

 private:
  friend base::Result<std::shared_ptr<execRunner>> startWithStderr(const Command&, const std::string&,
                                                                   const std::vector<std::string>&);
  ChildProcess cmd_;
  std::shared_ptr<stderrSink> stderr_;
  std::thread reader_;
};

// Starts the command with its standard error relayed to the log as "<label>: <line>",
// every secret in a line replaced by "<redacted>".
base::Result<std::shared_ptr<execRunner>> startWithStderr(const Command& command, const std::string& label,
                                                          const std::vector<std::string>& secrets);

}  // namespace qv::tunnel
