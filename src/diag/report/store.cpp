/*
 * Keeps each report as one file and holds no state in memory beyond the folder and the limit, so
 * every call looks at the disk afresh. The file name is the record: Put builds it from the time
 * and the signature, marking a report renames it to another ending, and List reads time and state
 * back out of it. Stamps have a fixed width, so sorting by name sorts by time, which pruning and
 * Pending rely on. The rate limit lives beside the reports in rate.json and is separate: Put does
 * not consult it, so a caller has to ask Allow first.
 */
#include "diag/report/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/paths/paths.h"
#include "platform/syserr/syserr.h"

namespace qv::report {

const base::Error ErrBadReportName = base::New("bad report name");

base::Error NotPendingError(const std::string& name) {
  return base::Errorf("report %q is not pending", name);
}

std::string SafeSignature(std::string_view sig) {
  std::string out;
  for (size_t i = 0; i < sig.size();) {
    unsigned char c = static_cast<unsigned char>(sig[i]);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '_';
    // A multi-byte character is skipped whole and gives one underscore. The minimum of 1 keeps the
    // loop moving whatever length the decoder reports.
    i += c < 0x80 ? 1 : std::max<size_t>(1, base::DecodeRune(sig, i).second);
  }
  return out.empty() ? "unknown" : out;
}

std::string DefaultDir() {
  return platform::StateDir() + "/reports";
}

namespace {

// The time a report's name begins with: "20260102T030405Z-…" (UTC).
std::optional<base::Time> timeFromName(const std::string& name) {
  // Without a dash the whole name is tried as a stamp, which fails for a name such as "notes.json"
  // and gives no time.
  auto dash = name.find('-');
  std::string stamp = name.substr(0, dash);
  std::tm tm{};
  const char* end = strptime(stamp.c_str(), "%Y%m%dT%H%M%SZ", &tm);
  // The stamp has to be used up to its last character, so trailing text after the Z is refused
  // too.
  if (!end || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the local zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string stateOf(std::string_view name) {
  if (base::HasSuffix(name, ".sent.json")) return "sent";
  if (base::HasSuffix(name, ".rejected.json")) return "rejected";
  // Pending is what remains, so any other .json file in the folder counts as a pending report.
  return "pending";
}

std::string stamp(base::Time at) {
  std::time_t tt = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string utcDay(base::Time at) {
  std::time_t tt = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Creates the folder level by level. For "/a/b" the first part is empty and is skipped, then "/a"
// and "/a/b" are made. Levels that exist already keep their mode.
base::Error makeDir(const std::string& dir) {
  std::string cur;
  for (const auto& part : base::Split(dir, "/")) {
    cur += part;
    if (!cur.empty() && ::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
      return platform::ErrnoError(errno, "mkdir", cur);
    cur += "/";
  }
  // mkdir answers EEXIST for a plain file as well, so only this check shows that the path really
  // is a folder.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return platform::ErrnoError(errno, "stat", dir);
  if (!S_ISDIR(st.st_mode)) return platform::ErrnoError(ENOTDIR, "mkdir", dir);
  return {};
}

base::Error writeBundle(const std::string& path, const Bundle& b) {
  return base::WriteFileAtomic(path, EncodeBundle(b), base::AtomicWriteOptions{.Mode = 0600, .Sync = false});
}

// Both kinds of slash are refused on every platform. The leading dot covers "." and ".." as well
// as the hidden files that List passes over.
bool leavesFolder(const std::string& name) {
  return name.empty() || name[0] == '.' || name.find('/') != std::string::npos ||
         name.find('\\') != std::string::npos;
}

}  // namespace

std::pair<std::string, base::Error> Store::Put(const Bundle& b, base::Time at) const {
  if (base::Error e = makeDir(dir_)) return {"", e};
  std::string name = stamp(at) + "-" + SafeSignature(b.Signature) + ".json";
  if (base::Error e = writeBundle(dir_ + "/" + name, b)) return {"", e};
  // Pruning comes after the write so that the new report counts towards the limit.
  return {name, prune()};
}

// Removes from the front of List's order until the limit is met: 51 entries with a limit of 50
// cost one unlink. A file that has already vanished counts as removed.
base::Error Store::prune() const {
  auto entries = List();
  if (!entries.ok()) return entries.error();
  size_t n = entries->size();
  for (const auto& e : *entries) {
    if (n <= static_cast<size_t>(keep_)) break;
    if (::unlink(e.Path.c_str()) != 0 && errno != ENOENT)
      return platform::ErrnoError(errno, "remove", e.Path);
    --n;
  }
  return {};
}

base::Result<bool> Store::Rewrite(const std::string& name, const Bundle& b) const {
  if (leavesFolder(name) || base::HasSuffix(name, ".sent.json") || base::HasSuffix(name, ".rejected.json"))
    return ErrBadReportName;
  std::string path = dir_ + "/" + name;
  struct stat st {};
  // Writing without this check would create the file again, and a report already renamed to its
  // sent form would reappear as pending.
  if (::stat(path.c_str(), &st) != 0) return false;
  if (base::Error e = writeBundle(path, b)) return e;
  return true;
}

base::Result<std::vector<Entry>> Store::Pending() const {
  auto all = List();
  if (!all.ok()) return all.error();
  std::vector<Entry> out;
  for (auto& e : *all)
    if (e.State == "pending") out.push_back(std::move(e));
  return out;
}

base::Error Store::mark(const std::string& name, const char* ending) const {
  if (!base::HasSuffix(name, ".json") || base::HasSuffix(name, ".sent.json") ||
      base::HasSuffix(name, ".rejected.json") || leavesFolder(name))
    return NotPendingError(name);
  // Cuts the five characters of ".json", so "x.json" becomes "x.sent.json". The stamp at the front
  // survives, and the report keeps its place in the order.
  std::string base = name.substr(0, name.size() - 5);
  std::string from = dir_ + "/" + name, to = dir_ + "/" + base + ending;
  if (::rename(from.c_str(), to.c_str()) != 0) return platform::ErrnoError(errno, "rename", from);
  return {};
}

base::Error Store::MarkSent(const std::string& name) const {
  return mark(name, ".sent.json");
}
base::Error Store::MarkRejected(const std::string& name) const {
  return mark(name, ".rejected.json");
}

// Each refusal returns before the book is written, so it neither moves the signature's last time
// nor uses up the day's count. An accepted call is counted here, before any report exists.
bool Store::Allow(const std::string& signature, base::Time now) const {
  if (makeDir(dir_)) return false;
  std::string path = dir_ + "/rate.json";
  base::Json book = base::Json::object();
  // A file that is absent, unreadable or not a JSON object leaves the book empty, and the fields
  // are then checked one by one.
  if (auto raw = base::ReadFile(path); raw.ok()) {
    auto parsed = base::ParseJson(*raw);
    if (parsed.ok() && parsed->is_object()) book = *parsed;
  }
  base::Json last = book.contains("last_by_signature") && book["last_by_signature"].is_object()
                        ? book["last_by_signature"]
                        : base::Json::object();
  std::string today = utcDay(now);
  int64_t count = 0;
  // The count carries over only while the stored day equals today; on any other day it starts from
  // 0.
  if (book.contains("day") && book["day"].is_string() && book["day"].get<std::string>() == today &&
      book.contains("count") && book["count"].is_number_integer())
    count = book["count"].get<int64_t>();
  if (last.contains(signature) && last[signature].is_string()) {
    auto t = base::ParseRFC3339(last[signature].get<std::string>());
    // A last time in the future gives a negative difference, which is also below six hours and
    // refuses. Exactly six hours passes, and a stamp that does not parse is ignored.
    if (t.ok() && now - *t < std::chrono::hours(6)) return false;
  }
  if (count >= 10) return false;
  last[signature] = base::FormatRFC3339Nano(now);
  base::Json out;
  out["last_by_signature"] = std::move(last);
  out["day"] = today;
  out["count"] = count + 1;
  std::string text = base::DumpHTMLSafe(out);
  // Written in place: the book is tiny and a torn one only counts as empty.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    // Nothing was written when a signal interrupts, so the same range is tried again. A short
    // write goes on from off.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ::close(fd);
      return false;
    }
    off += static_cast<size_t>(w);
  }
  // A write error may surface only at close, so its result decides the answer.
  return ::close(fd) == 0;
}

base::Result<std::vector<Entry>> Store::List() const {
  std::vector<Entry> out;
  DIR* d = opendir(dir_.c_str());
  if (!d) {
    // The folder appears with the first Put or Allow, so its absence means there are no reports
    // yet.
    if (errno == ENOENT) return out;
    return platform::ErrnoError(errno, "open", dir_);
  }
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // rate.json has the same ending as a report and must be left out by name, or it would be
    // listed as pending and could be pruned.
    if (name.empty() || name[0] == '.' || name == "rate.json" || !base::HasSuffix(name, ".json")) continue;
    std::string path = dir_ + "/" + name;
    struct stat st {};
    // A file can be renamed or pruned between readdir and stat; it is skipped and does not fail
    // the listing.
    if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    out.push_back(Entry{name, path, stateOf(name), timeFromName(name)});
  }
  closedir(d);
  // readdir promises no order. Reports of the same second fall back to the order of their
  // signatures.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.Name < b.Name; });
  return out;
}

base::Result<std::string> Store::Read(const std::string& name) const {
  // Unlike Rewrite, this lets sent and rejected names through.
  if (leavesFolder(name)) return ErrBadReportName;
  std::string path = dir_ + "/" + name;
  // Opened here first so that a refusal keeps its error number (access denied is told apart).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::ErrnoError(errno, "open", path);
  ::close(fd);
  return base::ReadFile(path);
}

}  // namespace qv::report
