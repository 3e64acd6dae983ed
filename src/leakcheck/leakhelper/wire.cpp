#include "leakcheck/leakhelper/wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/syserr.h"

namespace qv::leakhelper {

namespace {

// Appends what one read gives; false at the end of the stream or on an error.
bool fill(int fd, std::string& buf) {
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

base::Result<std::string> LineReader::ReadLine() {
  size_t scanned = 0;
  for (;;) {
    auto nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (buf_.size() > max_) return base::New("line too long");
    scanned = buf_.size();
    if (!fill(fd_, buf_)) return base::New("end of stream");
  }
}

base::Error LineWriter::WriteLine(const std::string& text) {
  std::string out = text + "\n";
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::ErrnoError(errno, "write");
    off += static_cast<size_t>(n);
  }
  return {};
}

base::Result<std::string> ValueReader::Next() {
  // Leading white space separates values.
  for (;;) {
    size_t i = buf_.find_first_not_of(" \t\r\n");
    if (i != std::string::npos) {
      buf_.erase(0, i);
      break;
    }
    buf_.clear();
    if (!fill(fd_, buf_)) return base::New("end of stream");
  }
  if (buf_[0] != '{' && buf_[0] != '[') {
    // A scalar is a value too, but never a reply: the stream is not ours.
    return base::New("not a JSON object");
  }
  // Scans to the close of the outermost bracket, strings and escapes included.
  size_t pos = 0;
  int depth = 0;
  bool inString = false, escaped = false;
  for (;;) {
    for (; pos < buf_.size(); ++pos) {
      char c = buf_[pos];
      if (inString) {
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') inString = false;
        continue;
      }
      if (c == '"') inString = true;
      else if (c == '{' || c == '[') ++depth;
      else if (c == '}' || c == ']') {
        if (--depth == 0) {
          std::string v = buf_.substr(0, pos + 1);
          buf_.erase(0, pos + 1);
          return v;
        }
      }
    }
    if (buf_.size() > max_) return base::New("reply too long");
    if (!fill(fd_, buf_)) return base::New("end of stream");
  }
}

int WaitAny(const std::vector<base::Context>& ctxs) {
  struct shared {
    std::mutex mu;
    std::condition_variable cv;
    bool any = false;
  };
  auto sh = std::make_shared<shared>();
  std::vector<uint64_t> ids;
  for (const auto& c : ctxs)
    ids.push_back(c.OnDone([sh] {
      std::lock_guard l(sh->mu);
      sh->any = true;
      sh->cv.notify_all();
    }));
  {
    std::unique_lock l(sh->mu);
    sh->cv.wait(l, [&] { return sh->any; });
  }
  for (size_t i = 0; i < ctxs.size(); ++i)
    if (ids[i]) ctxs[i].RemoveOnDone(ids[i]);
  for (size_t i = 0; i < ctxs.size(); ++i)
    if (ctxs[i].Done()) return static_cast<int>(i);
  return 0;
}

}  // namespace qv::leakhelper
