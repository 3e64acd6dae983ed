#include "diag/report/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/atomic_file.h"
#include "base/strings.h"
#include "platform/paths/paths.h"
#include "platform/syserr/syserr.h"

namespace qv::report {

const base::Error ErrBadReportName = base::New("bad report name");

std::string DefaultDir() {
  return platform::StateDir() + "/reports";
}

namespace {

// The time a report's name begins with: "20260102T030405Z-…" (UTC).
std::optional<base::Time> timeFromName(const std::string& name) {
  auto dash = name.find('-');
  std::string stamp = name.substr(0, dash);
  std::tm tm{};
  const char* end = strptime(stamp.c_str(), "%Y%m%dT%H%M%SZ", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string stateOf(std::string_view name) {
  if (base::HasSuffix(name, ".sent.json")) return "sent";
  if (base::HasSuffix(name, ".rejected.json")) return "rejected";
  return "pending";
}

}  // namespace

base::Result<std::vector<Entry>> Store::List() const {
  std::vector<Entry> out;
  DIR* d = opendir(dir_.c_str());
  if (!d) {
    if (errno == ENOENT) return out;
    return platform::ErrnoError(errno, "open", dir_);
  }
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.' || name == "rate.json" || !base::HasSuffix(name, ".json")) continue;
    std::string path = dir_ + "/" + name;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    out.push_back(Entry{name, path, stateOf(name), timeFromName(name)});
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.Name < b.Name; });
  return out;
}

base::Result<std::string> Store::Read(const std::string& name) const {
  if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos)
    return ErrBadReportName;
  std::string path = dir_ + "/" + name;
  // Opened here first so that a refusal keeps its error number (access denied is told apart).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::ErrnoError(errno, "open", path);
  ::close(fd);
  return base::ReadFile(path);
}

}  // namespace qv::report
