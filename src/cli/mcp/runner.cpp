/*
 * Runs a command as a child process and turns what it prints into a structured record.
 * RunQVJSONCommand picks the executable, takes a slot when the options carry a slot counter, lets
 * runChild spawn the process and collect stdout and stderr through one pipe, then reads the text
 * as JSON. The slot counter bounds how many children run together, and a wait for a slot ends with
 * the context. Failures come back inside the record.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/strings.h"
#include "cli/mcp/mcp.h"

extern char** environ;

namespace qv::mcp {

namespace {

// Past this much output the rest is read and dropped: a child cannot grow this process.
constexpr size_t kMaxOutput = 32 << 20;
const char* const kDetailHint = "run the matching qv CLI command directly for more detail";

struct ran {
  std::string output;
  std::string runError;  // "" when it exited 0
};

ran runChild(const base::Context& ctx, const std::string& exe, const std::vector<std::string>& args,
             std::chrono::nanoseconds deadline) {
  ran r;
  int p[2];
  // Close-on-exec keeps children spawned meanwhile by other threads from inheriting the write end,
  // which would hold back end of file here. The dup2 copies made for the child do not carry the
  // flag.
  if (::pipe2(p, O_CLOEXEC) != 0) {
    r.runError = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  // A group of its own, so that a kill takes whatever the child started too.
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&at, 0);
  std::vector<std::string> argv = {exe};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, &at, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  ::close(p[1]);
  if (rc != 0) {
    ::close(p[0]);
    r.runError = "fork/exec " + exe + ": " + std::strerror(rc);
    return r;
  }
  const auto end = std::chrono::steady_clock::now() + deadline;
  bool killed = false, exited = false;
  int status = 0;
  char buf[65536];
  for (;;) {
    // Killing does not leave the loop: the pipe is still drained until end of file or exit. The
    // child is not reaped yet, so its pid still names the group.
    if (!killed && (ctx.Done() || std::chrono::steady_clock::now() >= end)) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    pollfd pf{p[0], POLLIN, 0};
    int n = ::poll(&pf, 1, 50);
    if (n > 0) {
      ssize_t got = ::read(p[0], buf, sizeof buf);
      if (got > 0) {
        // With 10 bytes of room left, a read of 65536 appends 10. Reading goes on after that so
        // that the child does not block on a full pipe.
        if (r.output.size() < kMaxOutput) r.output.append(buf, std::min(static_cast<size_t>(got), kMaxOutput - r.output.size()));
        continue;
      }
      if (got == 0) break;  // every writer is gone
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    // Tested when the poll brought no data, so a process left in the background with the pipe open
    // cannot hide the child's exit.
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      // What the child left in the pipe, without waiting for anyone it left running.
      int fl = ::fcntl(p[0], F_GETFL);
      ::fcntl(p[0], F_SETFL, fl | O_NONBLOCK);
      for (;;) {
        ssize_t got = ::read(p[0], buf, sizeof buf);
        if (got <= 0) break;
        if (r.output.size() < kMaxOutput) r.output.append(buf, std::min(static_cast<size_t>(got), kMaxOutput - r.output.size()));
      }
      break;
    }
  }
  ::close(p[0]);
  // End of file can come before the exit was collected; this wait reaps the child and fills in
  // status.
  if (!exited) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (killed) {
    r.runError = "signal: killed";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    r.runError = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    r.runError = std::string("signal: ") + ::strsignal(WTERMSIG(status));
  }
  return r;
}

}  // namespace

// On false no slot was taken, even if one was free when the context ended, so the caller must not
// call Release. The callback takes the mutex so that its wake-up cannot fall between a waiter's
// test and its sleep.
bool ChildSlots::Acquire(const base::Context& ctx) {
  uint64_t wake = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    freed_.notify_all();
  });
  std::unique_lock l(mu_);
  freed_.wait(l, [&] { return free_ > 0 || ctx.Done(); });
  bool got = free_ > 0 && !ctx.Done();
  if (got) --free_;
  l.unlock();
  ctx.RemoveOnDone(wake);
  return got;
}

void ChildSlots::Release() {
  std::lock_guard l(mu_);
  ++free_;
  freed_.notify_one();
}

CommandRun RunQVJSONCommand(const base::Context& ctx, const std::vector<std::string>& args, const RunnerOptions& o) {
  CommandRun out;
  std::string exe = o.Executable;
  if (exe.empty()) {
    std::error_code ec;
    exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec || exe.empty()) {
      out.Command = {"qv"};
      out.Command.insert(out.Command.end(), args.begin(), args.end());
      out.Error = "finding the running executable: " + (ec ? ec.message() : std::string("no path"));
      out.Hint = "run qv from an installed binary";
      return out;
    }
  }
  out.Command = {exe};
  out.Command.insert(out.Command.end(), args.begin(), args.end());
  ran r;
  if (ctx.Done() || (o.Slots && !o.Slots->Acquire(ctx))) {
    r.runError = ctx.Err().Message();  // ended before its turn: nothing was started
  } else {
    // The deadline starts with the child, so time spent waiting for a slot does not count.
    r = runChild(ctx, exe, args, o.Deadline);
    if (o.Slots) o.Slots->Release();
  }
  auto doc = base::ParseJson(r.output);
  if (doc.ok()) {
    if (!doc->is_object()) {
      out.Error = "the command's JSON is not an object";
      out.Hint = kDetailHint;
      return out;
    }
    out.OK = true;
    out.JSON = *doc;
    // The document's own "ok" decides unless the run failed: {"ok":true} with exit status 1 gives
    // OK false and that status as the error, with the JSON kept.
    if (auto it = doc->find("ok"); it != doc->end() && it->is_boolean()) out.OK = it->get<bool>();
    if (!r.runError.empty()) {
      out.OK = false;
      out.Error = r.runError;
    }
    return out;
  }
  // Without JSON the text itself is the error: "no config" with exit status 2 gives "no config", a
  // newline, then "exit status 2".
  out.Error = r.runError.empty() ? std::string(base::TrimSpace(r.output))
                                 : std::string(base::TrimSpace(r.output + "\n" + r.runError));
  out.Hint = kDetailHint;
  return out;
}

}  // namespace qv::mcp
