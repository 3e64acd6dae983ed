#include "outbound/tunnel/stderr_sink.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "base/log.h"

namespace qv::tunnel {

namespace {

bool allSpace(const std::string& s) {
  for (unsigned char c : s)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) return false;
  return true;
}

}  // namespace

std::string foldNotice(std::string_view line, int count) {
  return base::Sprintf("%s [同一行重复 %d 次已折叠]", line, count);
}

stderrSink::stderrSink(std::string label, const std::vector<std::string>& secrets)
    : label_(std::move(label)), now_([] { return std::chrono::system_clock::now(); }) {
  for (const auto& s : secrets)
    if (!allSpace(s)) secrets_.push_back(s);
}

void stderrSink::consume(int fd) {
  // A line longer than the buffer is cut into buffer-sized pieces, so the child never
  // blocks on a full pipe whatever it writes.
  std::string pending;
  char buf[kReadBuffer];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      writeLine(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
    while (pending.size() >= kReadBuffer) {
      size_t cut = safeCut(pending, kReadBuffer);
      writeLine(std::string_view(pending).substr(0, cut));
      pending.erase(0, cut);
    }
  }
  if (!pending.empty()) writeLine(pending);
  flush();
}

// One pass, the longest secret at each position first: a secret that contains another (the
// link holds its own password) is hidden whole, and a marker is never searched again.
std::string stderrSink::redact(std::string_view raw) const {
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    size_t best = 0;
    for (const auto& s : secrets_)
      if (s.size() > best && raw.compare(i, s.size(), s) == 0) best = s.size();
    if (best > 0) {
      out += "<redacted>";
      i += best;
    } else {
      out += raw[i++];
    }
  }
  return out;
}

// Where to cut an over-long line at or before max so that no secret, whole or still
// arriving, is split between two pieces: a split secret would be hidden in neither.
size_t stderrSink::safeCut(std::string_view pending, size_t max) const {
  size_t cut = max;
  for (bool moved = true; moved;) {
    moved = false;
    for (const auto& s : secrets_) {
      if (s.size() < 2) continue;
      size_t from = cut >= s.size() ? cut - s.size() + 1 : 1;
      for (size_t p = std::max<size_t>(from, 1); p < cut; p++) {
        size_t n = std::min(s.size(), pending.size() - p);
        if (pending.compare(p, n, s, 0, n) == 0) {
          cut = p;
          moved = true;
          break;
        }
      }
    }
  }
  return cut;
}

void stderrSink::writeLine(std::string_view raw) {
  while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  if (raw.empty()) return;
  std::string line = redact(raw);
  if (line.size() > kMaxLine) line.resize(kMaxLine);

  std::vector<std::string> notices;
  std::string toLog;
  {
    std::lock_guard<std::mutex> lk(mu_);
    recent_.push_back(line);
    if (recent_.size() > kRecentLines) recent_.erase(recent_.begin(), recent_.end() - kRecentLines);
    toLog = admit(line, &notices);
  }
  emit(notices);
  if (!toLog.empty()) base::Logf("%s: %s", label_, toLog);
}

std::string stderrSink::admit(const std::string& line, std::vector<std::string>* notices) {
  auto t = now_();
  auto it = repeats_.find(line);
  if (it != repeats_.end()) {
    auto& st = it->second;
    if (t - st.lastLogged < kFoldWindow) {
      st.folded++;
      return {};
    }
    int n = st.folded;
    st.lastLogged = t;
    st.folded = 0;
    return n == 0 ? line : foldNotice(line, n);
  }
  if (repeats_.size() >= kMaxWatched) {
    auto drained = drainFoldedLocked([&](const repeatState& st) { return t - st.lastLogged >= kFoldWindow; });
    notices->insert(notices->end(), drained.begin(), drained.end());
  }
  if (repeats_.size() < kMaxWatched) repeats_[line] = repeatState{t, 0};
  return line;
}

std::vector<std::string> stderrSink::drainFoldedLocked(const std::function<bool(const repeatState&)>& pred) {
  std::vector<std::string> out;
  for (auto it = repeats_.begin(); it != repeats_.end();) {
    if (!pred(it->second)) {
      ++it;
      continue;
    }
    if (it->second.folded > 0) out.push_back(foldNotice(it->first, it->second.folded));
    it = repeats_.erase(it);
  }
  return out;
}

void stderrSink::flush() {
  std::vector<std::string> notices;
  {
    std::lock_guard<std::mutex> lk(mu_);
    notices = drainFoldedLocked([](const repeatState&) { return true; });
  }
  emit(notices);
}

void stderrSink::emit(const std::vector<std::string>& lines) const {
  for (const auto& l : lines) base::Logf("%s: %s", label_, l);
}

std::vector<std::string> stderrSink::RecentStderr() const {
  std::lock_guard<std::mutex> lk(mu_);
  return recent_;
}

}  // namespace qv::tunnel
