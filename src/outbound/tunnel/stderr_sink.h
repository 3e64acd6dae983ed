#pragma once
// Relays a transport child's standard error to the process log: one entry per line,
// prefixed with the transport's label, secrets hidden, long lines cut, and a line
// that repeats folded into one entry a minute. The newest lines stay available for
// error messages when a transport does not come up.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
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

  StderrSink(std::string label, const std::vector<std::string>& secrets);

  // Reads lines from fd until end of stream, a read error, or stopFd (when given) becomes
  // readable, then flushes. Closes neither.
  void Consume(int fd, int stopFd = -1);
  void WriteLine(std::string_view line);
  // Accounts for every suppressed repeat (end of the stream).
  void Flush();
  std::vector<std::string> RecentStderr() const;

  // Tests replace the clock before any line arrives.
  void SetClockForTest(Clock c) { now_ = std::move(c); }

 private:
  struct RepeatState {
    std::chrono::system_clock::time_point LastLogged;
    int Folded = 0;
  };
  // Under mu_: what to log now for this line (empty for nothing) and fold notices to log first.
  std::string admit(const std::string& line, std::vector<std::string>* notices);
  std::string redact(std::string_view raw) const;
  size_t safeCut(std::string_view pending, size_t max) const;
  std::vector<std::string> drainFoldedLocked(const std::function<bool(const RepeatState&)>& pred);
  void emit(const std::vector<std::string>& lines) const;

  std::string label_;
  std::vector<std::string> secrets_;
  Clock now_;
  mutable std::mutex mu_;  // guards recent_ and repeats_
  std::vector<std::string> recent_;
  std::map<std::string, RepeatState> repeats_;
};

std::string FoldNotice(std::string_view line, int count);

}  // namespace qv::tunnel
