/*
 * Stamps log lines with the local time and sends them to stderr, a file or an in-memory capture.
 * One mutex guards both the destination and the capture, while the shaper is an atomic read
 * outside it. While a capture is on, nothing reaches the descriptor.
 */
#include "base/log.h"
#include "base/syserr.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

namespace qv::base {

namespace {
std::mutex log_mu;  // guards log_fd and capture
int log_fd = 2;
std::optional<std::string> capture;
// Constant-initialised, so a shaper set by another library's static initialiser is never lost.
std::atomic<LogShaper> shaper{nullptr};
}  // namespace

void SetLogShaper(LogShaper shape) {
  shaper.store(shape);
}

void LogToStderr() {
  std::lock_guard lk(log_mu);
  // Standard descriptors are left open.
  if (log_fd > 2) close(log_fd);
  log_fd = 2;
}

Error LogToFile(const std::string& path) {
  // Opened before the lock is taken, so a failure leaves the current destination in use.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("open log file %q: %w", path, ErrnoError(errno));
  std::lock_guard lk(log_mu);
  if (log_fd > 2) close(log_fd);
  log_fd = fd;
  return {};
}

void LogLine(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char prefix[32];
  strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = prefix;
  if (LogShaper shape = shaper.load())
    line += shape(text);
  else
    line.append(text);
  line += '\n';
  std::lock_guard lk(log_mu);
  if (capture) {
    *capture += line;
    return;
  }
  size_t off = 0;
  // The lock is held across partial writes, so a line finished in several calls stays whole.
  // Errors other than EINTR drop the rest of it.
  while (off < line.size()) {
    ssize_t n = write(log_fd, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

void LogCaptureStart() {
  std::lock_guard lk(log_mu);
  // Restarting discards lines already captured.
  capture = std::string();
}

std::string LogCaptureTake() {
  std::lock_guard lk(log_mu);
  // No capture and an empty one both give "".
  std::string out = capture.value_or("");
  capture.reset();
  return out;
}

std::string LogCapturePeek() {
  std::lock_guard lk(log_mu);
  return capture.value_or("");
}

bool DebugEnabled() {
  // Read once; later changes to the environment have no effect.
  static const bool on = [] {
    const char* v = std::getenv("QV_DEBUG");
    return v && *v;
  }();
  return on;
}

}  // namespace qv::base
