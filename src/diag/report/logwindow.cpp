// The log lines of a span of time, cut out of the Guardian's and the Core's log files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>

#include "diag/report/store.h"

namespace qv::report {

namespace {

constexpr off_t kTailLimit = 4 << 20;
constexpr size_t kLineLimit = 1 << 20;

// The last 4 MiB of the file, starting after the first line break when the file was cut.
std::optional<std::string> readTail(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  off_t start = st.st_size > kTailLimit ? st.st_size - kTailLimit : 0;
  std::string data;
  data.reserve(static_cast<size_t>(std::min<off_t>(st.st_size, kTailLimit)));
  char buf[65536];
  off_t pos = start;
  while (true) {
    ssize_t n = ::pread(fd, buf, sizeof buf, pos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    pos += n;
  }
  ::close(fd);
  if (start > 0) {
    auto nl = data.find('\n');
    data.erase(0, nl == std::string::npos ? data.size() : nl + 1);
  }
  return data;
}

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "2026/12/09 15:04:05" read in the local zone, as the program's log lines begin.
std::optional<base::Time> stampOf(std::string_view line) {
  if (line.size() < 19) return std::nullopt;
  std::string_view s = line.substr(0, 19);
  if (s[4] != '/' || s[7] != '/' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (!digits(s.substr(0, 4)) || !digits(s.substr(5, 2)) || !digits(s.substr(8, 2)) ||
      !digits(s.substr(11, 2)) || !digits(s.substr(14, 2)) || !digits(s.substr(17, 2)))
    return std::nullopt;
  auto num = [&](size_t at, size_t n) { return std::stoi(std::string(s.substr(at, n))); };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  tm.tm_isdst = -1;
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60)
    return std::nullopt;
  std::tm probe = tm;
  std::time_t tt = std::mktime(&probe);
  if (tt == static_cast<std::time_t>(-1)) return std::nullopt;
  // mktime normalises impossible dates (31 February); such a prefix is not a stamp.
  if (probe.tm_mday != tm.tm_mday || probe.tm_mon != tm.tm_mon) return std::nullopt;
  // Beyond what the clock holds (years past 2262): not a stamp of this program.
  constexpr std::time_t kClockLimit = 9'223'372'035;
  if (tt > kClockLimit || tt < -kClockLimit) return std::nullopt;
  return std::chrono::system_clock::from_time_t(tt);
}

struct Line {
  base::Time at;
  std::string text;
};

}  // namespace

std::vector<std::string> LogWindow(const std::vector<LogSource>& sources, base::Time from, base::Time to,
                                   size_t maxBytes) {
  std::vector<Line> kept;
  for (const auto& src : sources) {
    auto data = readTail(src.Path);
    if (!data) continue;
    std::optional<base::Time> current;
    // Log lines come many to a second: the local-time conversion is done once per stamp.
    std::string lastPrefix;
    std::optional<base::Time> lastStamp;
    size_t pos = 0;
    while (pos < data->size()) {
      size_t nl = data->find('\n', pos);
      size_t end = nl == std::string::npos ? data->size() : nl;
      if (end - pos > kLineLimit) break;
      std::string_view line(data->data() + pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = nl == std::string::npos ? data->size() : nl + 1;
      if (line.size() >= 19 && lastStamp && line.compare(0, 19, lastPrefix) == 0) {
        current = lastStamp;
      } else if (auto t = stampOf(line)) {
        current = t;
        lastStamp = t;
        lastPrefix.assign(line.substr(0, 19));
      }
      if (!current || *current < from || *current > to) continue;
      kept.push_back(Line{*current, "[" + src.Label + "] " + std::string(line)});
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Line& a, const Line& b) { return a.at < b.at; });
  size_t budget = maxBytes > 64 ? maxBytes - 64 : 0;
  size_t sum = 0, first = kept.size();
  while (first > 0) {
    size_t add = kept[first - 1].text.size() + 1;
    if (sum + add > budget) break;
    sum += add;
    --first;
  }
  std::vector<std::string> out;
  if (first > 0) out.push_back("… " + std::to_string(first) + " earlier lines in the window were left out");
  for (size_t i = first; i < kept.size(); ++i) out.push_back(std::move(kept[i].text));
  return out;
}

}  // namespace qv::report
