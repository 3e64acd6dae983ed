#pragma once
// Programs of a test: one run to its end with what it wrote collected (standard output
// and standard error apart, and its exit status), or one that runs beside the test with its
// output in a file; files read whole, bounded waits, temporary roots.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

struct ProgramResult {
  std::string out;
  std::string err;
  int status = -1;  // the exit status; -1 when it was killed (the timeout included)
};

struct ProgramOptions {
  std::map<std::string, std::string> env;  // set on top of this process's environment
  std::vector<std::string> unset;          // removed from it
  std::optional<uid_t> uid;                // run as this user (needs root)
  std::string cwd;                         // the working directory ("" keeps this one's)
  int timeoutMs = 60000;                   // killed after this
  std::string input;                       // standard input (a few kilobytes at most), then its end
  bool errorsToOutput = false;             // standard error into out too, in the order written
};

// argv[0] is a path (no PATH lookup). The child is forked; everything it uses is made first.
ProgramResult RunProgram(const std::vector<std::string>& argv, const ProgramOptions& opts = {});

// A child forked by a test's process runs only async-signal-safe calls between the fork and
// its exec or _exit. Any test process may have threads (an in-process Guardian, an echo server,
// the timer thread that the first deadline under Background() starts), and one of them may
// hold a lock at the fork, the allocator's or the sanitizer's among them; the child's copy of
// that lock is never released, so a child that allocates, formats, logs or sets a variable
// can wait for good. So everything the child needs is made before the fork: argv and envp as
// arrays (ExecArgs), paths, socket addresses, the bytes it will send, with descriptors kept by
// number. A child that must run project code (a server, a library call) is a program of its
// own instead: the test binary run again for that part, or a helper program.

// This process's environment without the names in unset, with set ("NAME=value") on top (an
// entry of set stays even when unset names it: unset takes out only what this process has).
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& set,
                                         const std::vector<std::string>& unset = {});

// The environment RunProgram gives its program: opts.env on top of this process's, then the
// names of opts.unset taken out, those of opts.env included.
std::vector<std::string> EnvironmentFor(const ProgramOptions& opts);

// The path execvp would run for name (a name holding '/' is itself); "" when PATH has none.
std::string FindInPath(const std::string& name);

// argv and envp of one exec, made before a fork; the child only reads them. Neither copied nor
// moved: the arrays point into the strings held here.
class ExecArgs {
 public:
  // envp: this process's environment when not given.
  explicit ExecArgs(std::vector<std::string> argv);
  ExecArgs(std::vector<std::string> argv, std::vector<std::string> envp);
  ExecArgs(const ExecArgs&) = delete;
  ExecArgs& operator=(const ExecArgs&) = delete;
  const char* path() const { return argv_[0]; }
  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }
  // In the child: execve(argv[0]), then _exit(127) when that fails.
  [[noreturn]] void Exec() const;

 private:
  std::vector<std::string> args_, env_;
  std::vector<char*> argv_, envp_;
};

// v in decimal into buf, for a child that has to name a number it learns after the fork
// (a descriptor, a process id); the text, ending in '\0', or nullptr when buf is too small.
char* FormatDecimal(long v, char* buf, size_t size);

// The whole file ("" when it cannot be read).
std::string Slurp(const std::string& path);

// An HTTP answer: its status (0 when none came) and its body.
struct HTTPAnswer {
  int status = 0;
  std::string body;
};
// curl over the Unix socket sock as uid (0: as this process is): the child drops to uid and
// its group with setresuid before it runs curl, so the server sees a caller of that uid. A
// body goes as JSON.
HTTPAnswer CurlAs(uid_t uid, const std::string& sock, const std::string& method, const std::string& path,
                  const std::string& body = "");

// Asks done every `every` until it says yes or limit has passed; its last answer.
template <class F>
bool WaitUntil(F done, std::chrono::milliseconds limit,
               std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  return done();
}

// How a Program starts: environment entries ("NAME=value") set on top of this process's,
// names taken out of it, and whether its standard error goes to the output file too (else
// it stays this process's).
struct ProgramStart {
  std::vector<std::string> env;
  std::vector<std::string> unset;
  bool errorsToOutput = true;
};

// A program of the test (a `qv run`, a peer that says "ready", say) with its output in a file;
// it is killed and reaped, if still running, when this goes away. It is spawned without a
// fork of this process, so threads of the test may run meanwhile.
class Program {
 public:
  Program() = default;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program();
  // argv[0] is looked up in PATH.
  bool Start(const std::vector<std::string>& argv, const std::string& outputPath,
             const ProgramStart& how = {});
  pid_t pid() const { return pid_; }
  std::string Output() const { return Slurp(out_); }
  const std::string& OutputPath() const { return out_; }
  // True once text shows in the output; false after limit, or once the program ended without it.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
  // The next line of its output, without the line break; what is left of the last line once
  // the program has ended; "" when no whole line came within limit.
  std::string NextLine(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Sends sig (when still running).
  void Signal(int sig);
  // Sends sig and reaps the program, however long it takes to end (SIGKILL is quick).
  void Kill(int sig);
  // The exit status (128 + the signal for a killed program) once it has ended within limit,
  // else -1 (still running).
  int Wait(std::chrono::milliseconds limit);
  // SIGTERM, then SIGKILL once limit has passed; the exit status, or -1 when it had to be killed.
  int Stop(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  bool reap(bool block);
  pid_t pid_ = -1;
  int status_ = -1;  // once reaped
  std::string out_;
  size_t read_ = 0;  // how much of the output NextLine has handed out
};

// A fresh temporary directory removed with this value, once no other process names it in its
// environment or command line: children of this process are asked to end (SIGINT), others
// waited for, and those still running a minute on killed. A member that runs a program under
// the root is declared after it, so that it ends its program itself.
struct TempRoot {
  std::string path;
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
};

}  // namespace qv::testing
