#pragma once
// The identity of one process, and the questions the Guardian asks about it: is this
// still the same process, is it the installed Core running as root, and which Cores
// run on this machine. A process id alone is never an identity: ids are reused the
// moment a process ends, so every decision rests on (PID, UID, Generation, Executable)
// read from the running process itself.
//
// Outcomes of an inspection come in three kinds: a Process; "not running"
// (ErrProcessNotRunning somewhere in the chain); and "not known" (any other error).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qv::procid {

inline const base::Error ErrProcessNotRunning = base::New("process is not running");

// A one-shot channel of an error: one value is sent, after which the channel is closed
// and every receiver sees that value. Safe from any thread.
class ErrorChannel {
 public:
  ErrorChannel();
  // The first send wins; later sends are ignored. Returns whether this one was first.
  bool Send(base::Error value);
  bool Closed() const;
  // Waits until the value is there (true, value stored in *out) or ctx ends (false).
  bool Receive(const base::Context& ctx, base::Error* out) const;
  // The value once sent ({} before).
  base::Error Value() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

struct Process {
  int PID = 0;
  // Absolute path of the image, with moved-aside names mapped back to the installed one.
  std::string Executable;
  // 0 for LocalSystem or an elevated token, else 65534.
  int UID = 0;
  // "windows:" and the creation time in nanoseconds since the Unix epoch.
  std::string Generation;
  // Set by the runner while it watches the process: one value when it has ended.
  std::shared_ptr<ErrorChannel> Exit;
  // The runner could not prove whether this process still runs or whose it is.
  bool Uncertain = false;
  // Set with Uncertain while a cleanup of a spawned child is still under way: later
  // delivers that cleanup's result ({}: the child was reaped and the marker cleared).
  std::shared_ptr<ErrorChannel> Resolution;

  bool empty() const { return PID == 0 && Executable.empty() && Generation.empty(); }
};

struct Inspection {
  procid::Process Process;
  std::vector<std::string> Args;  // only when asked for
};

// Reads the identity of a running process (and its arguments when wantArgs).
base::Result<Inspection> InspectWindowsProcess(int pid, bool wantArgs);

// Whether the observed process is the recorded one. Errors when either side lacks a
// generation or an absolute path: that is no verdict that the two differ.
base::Result<bool> SameProcessIdentity(const Process& recorded, const Process& observed);

// {} when the process is the installed Core (path equal after lexical cleaning) running as root.
base::Error VerifyInstalledProcess(const Process& p, std::string_view installedPath);

// Every running Core except the calling process, in table order. Fails as a whole rather
// than give a partial or blind answer. reason labels the log line ("lifecycle", "observe").
base::Result<std::vector<Process>> ScanRunningCores(std::string_view reason);

// "12, 34": the ids in list order.
std::string ScannedCorePIDs(const std::vector<Process>& cores);

bool IsAbsolutePath(std::string_view path);

}  // namespace qv::procid
