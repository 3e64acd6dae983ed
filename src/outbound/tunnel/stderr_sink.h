#pragma once
// Relays a transport child's standard error to the process log: one entry per line,
// prefixed with the transport's label, secrets hidden, long lines cut, and a line
// that repeats folded into one entry a minute. The newest lines stay available for
// error messages when a transport does not come up.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::tunnel {

class StderrSink {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr size_t kMaxLine = 512;
  static constexpr size_t kRecentLines = 20;
  static constexpr size_t kMaxWatched = 64;
  static constexpr std::chrono::seconds kFoldWindow{60};
  static constexpr size_t kReadBuffer = 4096;
  // How long a line whose end may be the start of a secret waits for the next line.
  static constexpr std::chrono::milliseconds kHoldFor{1000};

  StderrSink(std::string label, const std::vector<std::string>& secrets);

  // Reads lines from fd until end of stream, a read error, or stopFd (when given) becomes
  // readable, then flushes. Closes neither.
  void Consume(int fd, int stopFd = -1);
  // A line that ends with how a secret begins is held until the next line shows whether the
  // secret goes on there (both parts are hidden then), until Flush, or, in Consume, until the
  // child has said nothing for kHoldFor.
  void WriteLine(std::string_view line);
  // Logs the held line, if any, as it is; true when there was one.
  bool ReleaseHeld();
  // Logs the held line and accounts for every suppressed repeat (end of the stream).
  void Flush();
  std::vector<std::string> RecentStderr() const;

  // Tests replace the clock before any line arrives.
  void SetClockForTest(Clock c) { now_ = std::move(c); }
  void SetHoldForTest(std::chrono::milliseconds d) { holdFor_ = d; }

 private:
  struct RepeatState {
    std::chrono::system_clock::time_point LastLogged;
    int Folded = 0;
  };
  // Under mu_: what to log now for this line (empty for nothing) and fold notices to log first.
  std::string admit(const std::string& line, std::vector<std::string>* notices);
  // The line with its secrets hidden, and its first hideHead and last hideTail bytes too.
  std::string redact(std::string_view raw, size_t hideHead = 0, size_t hideTail = 0) const;
  std::vector<bool> hiddenBytes(std::string_view raw, size_t hideHead, size_t hideTail) const;
  size_t openTail(std::string_view raw, const std::vector<bool>& hidden) const;
  std::pair<size_t, size_t> splitSecret(std::string_view first, std::string_view second) const;
  bool Holding() const;
  void publish(std::string line);
  size_t safeCut(std::string_view pending, size_t max) const;
  std::vector<std::string> drainFoldedLocked(const std::function<bool(const RepeatState&)>& pred);
  void emit(const std::vector<std::string>& lines) const;

  std::string label_;
  std::vector<std::string> secrets_;
  Clock now_;
  std::chrono::milliseconds holdFor_ = kHoldFor;
  mutable std::mutex lineMu_;  // keeps lines in order; guards held_ and heldHead_
  std::optional<std::string> held_;
  size_t heldHead_ = 0;    // bytes of held_'s start that finish a secret of the line before
  mutable std::mutex mu_;  // guards recent_ and repeats_
  std::vector<std::string> recent_;
  std::map<std::string, RepeatState> repeats_;
};

std::string FoldNotice(std::string_view line, int count);

}  // namespace qv::tunnel
