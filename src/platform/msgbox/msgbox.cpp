#include "platform/msgbox/msgbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/atomic_file.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/json.h"
#include "base/syserr.h"
#include "platform/paths/paths.h"

namespace qv::platform::msgbox {

namespace {

using base::Json;

std::string dir() {
  return SharedFacilityDir("msgbox");
}

void appendHistory(const Json& j) {
  std::string line = j.dump() + "\n";
  int fd = ::open((dir() + "/history.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)fchmod(fd, 0666);
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::atomic<uint64_t> seq{0};

}  // namespace

int MessageBox(const std::string& title, const std::string& text, uint32_t flags) {
  if (title.find('\0') != std::string::npos || text.find('\0') != std::string::npos) return 0;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::string id = std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) + "-" +
                   std::to_string(::getpid()) + "-" + std::to_string(++seq);
  Json j = {{"id", id}, {"pid", ::getpid()}, {"title", title}, {"text", text}, {"flags", flags}};
  std::string box = dir() + "/" + id + ".box";
  std::string answer = dir() + "/" + id + ".answer";
  if (base::WriteFileAtomic(box, j.dump(), 0644)) return 0;
  appendHistory({{"open", j}});
  int button = 0;
  for (;;) {
    auto got = base::ReadFile(answer);
    if (got.ok()) {
      button = std::atoi(got->c_str());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    // Under the box's lock, so that a second press that found the box still there cannot
    // leave its answer behind once the first answer is gone.
    base::UniqueFd lock(::open(box.c_str(), O_RDONLY | O_CLOEXEC));
    if (lock.valid()) (void)::flock(lock.get(), LOCK_EX);
    ::unlink(box.c_str());
    ::unlink(answer.c_str());
  }
  appendHistory({{"closed", id}, {"button", button}});
  return button;
}

std::vector<Box> Open() {
  std::vector<Box> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir(), ec)) {
    if (e.path().extension() != ".box") continue;
    // The answer is looked for before the box is read: the owner removes the box before its
    // answer, so a box read after its answer was seen missing was still unanswered then. Read
    // the other way round, a box answered before the listing began could be read just before
    // its owner removed it and its answer looked for just after.
    std::string id = e.path().stem().string();
    if (std::filesystem::exists(dir() + "/" + id + ".answer")) continue;
    auto text = base::ReadFile(e.path().string());
    if (!text.ok()) continue;
    auto j = base::ParseJson(*text);
    if (!j.ok() || j->value("id", "") != id) continue;
    out.push_back({j->value("id", ""), j->value("pid", 0), j->value("title", ""), j->value("text", ""),
                   j->value("flags", 0u)});
  }
  std::sort(out.begin(), out.end(), [](const Box& a, const Box& b) { return a.ID < b.ID; });
  return out;
}

base::Error Answer(const std::string& id, int button) {
  std::string box = dir() + "/" + id + ".box";
  // The box's lock keeps its owner from closing it while the answer goes in; the box is
  // looked for again under it, as the owner may have closed it meanwhile.
  base::UniqueFd lock(::open(box.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st, now;
  if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0 || ::fstat(lock.get(), &st) != 0 ||
      ::stat(box.c_str(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev)
    return base::Errorf("no open box %q", id);
  std::string answer = dir() + "/" + id + ".answer";
  // Never written over: a box takes one answer only, and a second press, like one on a closed
  // box, finds none to give.
  auto e = base::WriteFileAtomic(
      answer, std::to_string(button),
      {.Mode = 0644,
       // The box's owner removes the answer with the box; in a shared folder only an owner may.
       .BeforeRename = [&](const std::string& tmp) -> base::Error {
         (void)!::chown(tmp.c_str(), st.st_uid, st.st_gid);
         return {};
       },
       .NoReplace = true});
  if (base::As<base::RenameError>(e) && base::ErrnoOf(e) == EEXIST)
    return base::Errorf("no open box %q: it was answered already", id);
  return e;
}

std::vector<Shown> History() {
  std::vector<Shown> out;
  std::ifstream in(dir() + "/history.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto j = base::ParseJson(line);
    if (!j.ok()) continue;
    if (j->contains("open")) {
      const Json& b = (*j)["open"];
      out.push_back({{b.value("id", ""), b.value("pid", 0), b.value("title", ""), b.value("text", ""),
                      b.value("flags", 0u)},
                     0});
    } else {
      for (auto& s : out)
        if (s.B.ID == j->value("closed", "")) s.Button = j->value("button", 0);
    }
  }
  return out;
}

}  // namespace qv::platform::msgbox
