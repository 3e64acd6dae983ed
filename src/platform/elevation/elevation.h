#pragma once
// The elevation prompt (ShellExecuteExW with the verb "runas"). Consent comes from a broker
// that runs as an administrator and plays the user in front of the prompt: a request is a
// file under the platform root; the broker declines it (ERROR_CANCELLED, as when the user
// says no) or runs the program as root with the parameters split by the rules Windows
// programs use, and reports the process's exit code back. Without a broker nobody can
// consent, and the launch fails.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace qv::platform::elevation {

inline constexpr uint32_t kErrorCancelled = 1223;

// The elevated process: its handle.
class Process {
 public:
  explicit Process(std::string id) : id_(std::move(id)) {}
  // Waits for the process without a time limit; its exit code.
  base::Result<uint32_t> Wait();
  base::Error Close();

 private:
  std::string id_;
};

// Starts file with the parameters elevated, hidden, and keeps its handle.
base::Result<std::unique_ptr<Process>> ShellExecuteRunAs(const std::string& file,
                                                         const std::string& parameters);

struct Request {
  std::string ID;
  uid_t UID = 0;                  // who asked
  std::string File;               // the program
  std::string Parameters;         // its command line as given
  std::vector<std::string> Argv;  // the words the program receives
  bool Accepted = false;
  int ExitCode = -1;   // once it ended
  std::string Output;  // what it wrote
};

// The consent side. decide says yes or no to each request; an accepted one runs as root
// with this process's environment. Needs root.
class Broker {
 public:
  // decide may also change what runs (File, Argv) for an accepted request.
  using Decide = std::function<bool(Request&)>;
  explicit Broker(Decide decide);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;
  // Every request seen so far, oldest first.
  std::vector<Request> Requests();

 private:
  void loop();
  void handle(const std::string& id);

  Decide decide_;
  std::mutex mu_;
  std::vector<Request> requests_;
  std::vector<std::thread> waiters_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qv::platform::elevation
