/*
 * Fetches the recent log text of a unit, either from journalctl or from the client's own log
 * files. For the files, a request stats each known path, sorts the hits newest first, then prints
 * a header with the file's age and its last lines. One clock reading is passed through the whole
 * request, so the staleness mark and the printed age agree. A separate, quieter tail serves
 * callers that want a few lines of one file and no error.
 */
#include "install/install/logs.h"

#include <ostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "base/strings.h"
#include "install/install/install.h"
#include "install/install/install_internal.h"
#include "platform/paths/paths.h"
#include "platform/syserr/syserr.h"

namespace qv::install {

namespace {

constexpr off_t kListingWindow = 1 << 20;
constexpr off_t kTailWindow = 64 << 10;

struct Source {
  std::string path;  // the Windows path shown
  base::Time modified;
  bool stale = false;
};

// Paths that cannot be stat'ed are left out, so an empty result means no log could be found, and
// callers turn that into an error. Stale means last written strictly more than 24 hours before
// now.
std::vector<Source> clientLogSources(base::Time now) {
  std::vector<Source> out;
  for (const auto& p : ClientLogPaths()) {
    struct stat st {};
    if (stat(platform::MapWindowsPath(p).c_str(), &st) != 0) continue;
    base::Time m = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    out.push_back({p, m, now - m > std::chrono::hours(24)});
  }
  // Newest first; the stable sort keeps the ClientLogPaths order for files with equal times.
  std::stable_sort(out.begin(), out.end(),
                   [](const Source& a, const Source& b) { return a.modified > b.modified; });
  return out;
}

// The last n lines of the file's last MiB, each ended by a line break.
base::Result<std::string> tailFileLines(const std::string& path, int n) {
  std::string local = platform::MapWindowsPath(path);
  int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::ErrnoError(errno, "open", path);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return platform::ErrnoError(e, "stat", path);
  }
  // A 3 MiB file is read from offset 2 MiB, a 10 KiB file from 0.
  off_t start = st.st_size > kListingWindow ? st.st_size - kListingWindow : 0;
  std::string data;
  data.resize(static_cast<size_t>(st.st_size - start));
  size_t got = 0;
  // pread may return fewer bytes than asked, so the loop goes on until the buffer is full. A zero
  // return means the file shrank after fstat; the buffer is then cut to what arrived.
  while (got < data.size()) {
    ssize_t r = ::pread(fd, data.data() + got, data.size() - got, start + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int e = errno;
      ::close(fd);
      return platform::ErrnoError(e, "read", path);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  data.resize(got);
  std::vector<std::string> lines;
  size_t pos = 0;
  bool first = true;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    std::string line = data.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? data.size() : nl + 1;
    // Only a read that began mid-file drops its first piece; with start at 0 the first line is
    // whole.
    if (first && start > 0) {
      first = false;
      continue;  // a partial line
    }
    first = false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  // n must not be negative, since the cast would make it huge; both callers replace values of 0 or
  // less with 100. With 250 lines and n = 100, from is 150.
  size_t from = lines.size() > static_cast<size_t>(n) ? lines.size() - static_cast<size_t>(n) : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

std::string render(const std::vector<Source>& sources, base::Time now, int n) {
  std::string out;
  bool freshRead = false, staleRead = false, anyFresh = false;
  for (const auto& s : sources) {
    // The added half second rounds to the nearest second: 59.6 s becomes 60 and prints as 1m, not
    // 59s.
    auto age =
        std::chrono::duration_cast<std::chrono::seconds>(now - s.modified + std::chrono::milliseconds(500));
    if (s.stale)
      out += base::Sprintf("==> %s(最后写入 %s 前 —— **陈旧**,多半不是当前实例的日志)<==\n", s.path,
                           HumanAge(age));
    else
      out += base::Sprintf("==> %s(最后写入 %s 前)<==\n", s.path, HumanAge(age));
    anyFresh = anyFresh || !s.stale;
    auto text = tailFileLines(s.path, n);
    // A failed read is reported under its own header and the loop carries on, so one unreadable
    // file doesn't hide the others.
    if (!text.ok()) {
      out += base::Sprintf("(读取失败:%v)\n", text.error());
    } else {
      out += *text;
      (s.stale ? staleRead : freshRead) = true;
    }
    out += "\n";
  }
  // Warns only if a fresh file exists but none could be read. If every file is stale, the headers
  // already say so; a fresh file that is empty still counts as read.
  if (anyFresh && !freshRead) {
    out += "⚠ 一份**当前**日志都没读到 —— 上面能读到的内容来自已经停写的旧实例,**不代表现在的状态**。";
    if (staleRead) out += "\n  当前日志是 root-only(里面有服务器 IP 与旁路网段),用 `qv logs` 看。";
    out += "\n";
  }
  return out;
}

}  // namespace

std::vector<std::string> ClientLogPaths() {
  return {kGuardianLog, kCoreLog, kServiceLog};
}

// Picks by position, so reordering ClientLogPaths changes what this returns.
std::vector<std::string> GuardianLogPaths() {
  auto all = ClientLogPaths();
  return {all[0], all[1]};
}

// Units are cut down, not rounded: 3599 s gives 59m, 86399 s gives 23h and 90000 s gives 1天. A
// time in the future gives negative seconds.
std::string HumanAge(base::Duration age) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(age).count();
  if (s < 60) return base::Sprintf("%ds", s);
  if (s < 3600) return base::Sprintf("%dm", s / 60);
  if (s >= 24 * 3600) return base::Sprintf("%d天", s / 3600 / 24);
  return base::Sprintf("%dh", s / 3600);
}

namespace {

std::vector<std::string> journalArgs(const std::string& unit, int lines, bool follow) {
  std::vector<std::string> a = {"-u", unit, "--no-pager", "-n", std::to_string(lines)};
  if (follow) a.push_back("-f");
  return a;
}

}  // namespace

base::Result<std::string> TailLogsAt(const std::string& unit, int lines, base::Time now) {
  if (lines <= 0) lines = 100;
  // ClientLogsAreFiles is constantly true here, so the unit name alone decides: anything but
  // qv.service goes to journalctl.
  if (unit != "qv.service" || !ClientLogsAreFiles()) {
    std::vector<std::string> argv = {"journalctl"};
    for (auto& a : journalArgs(unit, lines, false)) argv.push_back(a);
    std::string out;
    if (auto e = RunTool(argv, &out)) return base::Errorf("journalctl: %w", e);
    return out;
  }
  auto sources = clientLogSources(now);
  if (sources.empty()) return base::New("未找到 qv 日志文件(服务可能尚未启动)");
  return render(sources, now, lines);
}

base::Result<std::string> TailLogs(const std::string& unit, int lines) {
  return TailLogsAt(unit, lines, std::chrono::system_clock::now());
}

base::Error ShowLogs(const std::string& unit, int lines, bool follow, std::ostream& out) {
  if (lines <= 0) lines = 100;
  if (unit != "qv.service" || !ClientLogsAreFiles()) {
    auto args = journalArgs(unit, lines, follow);
    std::vector<std::string> argv = {"journalctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Text already buffered in out must leave before journalctl runs, or it could appear after the
    // tool's output.
    out.flush();
    if (auto e = RunTool(argv, nullptr)) return base::Errorf("journalctl %s: %w", base::Join(args, " "), e);
    return {};
  }
  auto now = std::chrono::system_clock::now();
  auto sources = clientLogSources(now);
  if (sources.empty()) return base::New("未找到 qv 日志文件;服务可能尚未启动");
  // Checked after the search for files, so missing logs are reported ahead of the unsupported
  // follow.
  if (follow)
    return base::New("qv logs --follow is not available on Windows; run qv logs again to see new lines");
  out << render(sources, now, lines);
  return {};
}

bool ClientLogsAreFiles() {
  return true;
}

// Every failure yields an empty string, so a caller cannot tell a missing file from an empty one.
std::string GuardianLogTailAt(const std::string& path, int lines) {
  if (lines <= 0) return "";
  std::string local = platform::MapWindowsPath(path);
  int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size == 0) {
    ::close(fd);
    return "";
  }
  off_t start = st.st_size > kTailWindow ? st.st_size - kTailWindow : 0;
  std::string data(static_cast<size_t>(st.st_size - start), '\0');
  ssize_t r = ::pread(fd, data.data(), data.size(), start);
  ::close(fd);
  if (r < 0) return "";
  // Cuts off the zero filling if fewer bytes arrived than fstat promised.
  data.resize(static_cast<size_t>(r));
  while (!data.empty() && data.back() == '\n') data.pop_back();
  if (data.empty()) return "";
  // Trailing newlines are already gone, so they don't use up the line count: "a\nb\n\n" with lines
  // = 1 gives "b".
  auto parts = base::Split(data, "\n");
  size_t from = parts.size() > static_cast<size_t>(lines) ? parts.size() - static_cast<size_t>(lines) : 0;
  return base::Join(std::vector<std::string>(parts.begin() + static_cast<long>(from), parts.end()), "\n");
}

}  // namespace qv::install
