/*
 * Keeps one process's notification icon in two files named by its pid: a JSON state file that
 * other processes read, and a Unix socket on which they send one-line requests. The owner's calls
 * change the state under one mutex and rewrite the whole file each time. Loop polls the socket and
 * a wake pipe, and hands one connection at a time to serve, which checks the request, changes
 * state or runs a handler, then answers. The free functions at the end are the other side: they
 * read the file, or send a request and wait for its answer.
 */
#include "platform/notifyicon/notifyicon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include "base/atomic_file.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/json.h"
#include "base/syserr.h"
#include "platform/paths/paths.h"
#include "platform/syserr/syserr.h"

namespace qv::platform::notifyicon {

namespace {

using base::Json;

// Shared between users, so that owners running under different accounts can each put their files
// in the same folder.
std::string dir() {
  return SharedFacilityDir("notifyicon");
}
// Process 42 gets 42.json and, beside it, 42.sock; Icons() parses the pid back out of the socket's
// name, so the two must keep this form.
std::string statePathFor(pid_t pid) {
  return dir() + "/" + std::to_string(pid) + ".json";
}
std::string socketPathFor(pid_t pid) {
  return dir() + "/" + std::to_string(pid) + ".sock";
}

// The keys must match those fromJson reads, since a misspelt one would silently come back as its
// default. icon_rect is left out while no rectangle is known.
Json toJson(const IconState& s) {
  Json items = Json::array();
  for (const auto& i : s.Items)
    items.push_back({{"title", i.Title},
                     {"tooltip", i.Tooltip},
                     {"separator", i.Separator},
                     {"checkbox", i.CheckBox},
                     {"shown", i.Shown},
                     {"checked", i.Checked},
                     {"enabled", i.Enabled}});
  Json j = {{"pid", s.PID},
            {"changes", s.Changes},
            {"picture", s.Picture},
            {"picture_bytes", s.PictureBytes},
            {"tooltip", s.Tooltip},
            {"items", items},
            {"menu_opens", s.MenuOpens},
            {"removed", s.Removed}};
  if (s.IconRect) j["icon_rect"] = {s.IconRect->Left, s.IconRect->Top, s.IconRect->Right, s.IconRect->Bottom};
  return j;
}

// A missing key takes its default, which is true for shown and enabled as in ItemState. A value of
// the wrong type makes the JSON library throw, and that becomes an error result here rather than
// escaping to the caller.
base::Result<IconState> fromJson(const Json& j) {
  try {
    IconState s;
    s.PID = j.value("pid", 0);
    s.Changes = j.value("changes", uint64_t{0});
    s.Picture = j.value("picture", "");
    s.PictureBytes = j.value("picture_bytes", size_t{0});
    s.Tooltip = j.value("tooltip", "");
    s.MenuOpens = j.value("menu_opens", 0);
    s.Removed = j.value("removed", false);
    for (const auto& ji : j.value("items", Json::array())) {
      ItemState i;
      i.Title = ji.value("title", "");
      i.Tooltip = ji.value("tooltip", "");
      i.Separator = ji.value("separator", false);
      i.CheckBox = ji.value("checkbox", false);
      i.Shown = ji.value("shown", true);
      i.Checked = ji.value("checked", false);
      i.Enabled = ji.value("enabled", true);
      s.Items.push_back(std::move(i));
    }
    if (j.contains("icon_rect")) {
      auto r = j["icon_rect"].get<std::vector<int>>();
      // Any other count of numbers leaves the rectangle unset.
      if (r.size() == 4) s.IconRect = Rect{r[0], r[1], r[2], r[3]};
    }
    return s;
  } catch (const std::exception& e) {
    return base::Errorf("icon state: %s", e.what());
  }
}

// Whether the caller on fd has closed its end: it gave up waiting for the answer.
bool callerHungUp(int fd) {
  // The zero timeout makes this a check of the present moment, so it can be called with the icon's
  // mutex held.
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

bool sockaddrFor(const std::string& path, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too: the zeroed array must keep at least one NUL
  // after the copied bytes.
  if (path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.data(), path.size());
  return true;
}

// One request line, one answer line.
base::Error send(pid_t pid, const std::string& line) {
  sockaddr_un a;
  std::string path = socketPathFor(pid);
  if (!sockaddrFor(path, a)) return base::Errorf("icon socket path too long: %s", path);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return ErrnoError(errno, "socket");
  // Whatever the reason connect fails, the caller sees file-not-found, the same error ReadState
  // gives for a process without an icon.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return WinError(kErrorFileNotFound);
  // Connecting succeeds as soon as the socket's backlog has room, even while the owner is busy in
  // a handler, so the wait for the answer needs its own bound of 10 seconds.
  timeval tv{10, 0};
  (void)setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string msg = line + "\n";
  if (::send(fd.get(), msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size()))
    return ErrnoError(errno, "send");
  char buf[64];
  ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
  if (n <= 0) return base::New("the icon's owner did not answer");
  std::string got(buf, static_cast<size_t>(n));
  if (got.rfind("ok", 0) != 0) return base::Errorf("the icon's owner refused: %s", got);
  return {};
}

}  // namespace

// The socket is bound before the first state write, an order Icons() relies on. A socket file left
// by an earlier process with the same pid is unlinked first, because bind fails on an existing
// path. On an early error return the unique_ptr destroys the half-built icon, whose destructor
// closes only the descriptors that were opened.
base::Result<std::unique_ptr<Icon>> Icon::Add() {
  std::unique_ptr<Icon> icon(new Icon());
  pid_t pid = ::getpid();
  icon->statePath_ = statePathFor(pid);
  icon->socketPath_ = socketPathFor(pid);
  icon->state_.PID = pid;
  sockaddr_un a;
  if (!sockaddrFor(icon->socketPath_, a))
    return base::Errorf("icon socket path too long: %s", icon->socketPath_);
  ::unlink(icon->socketPath_.c_str());
  icon->listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (icon->listen_ < 0) return ErrnoError(errno, "socket");
  if (::bind(icon->listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(icon->listen_, 16) != 0)
    return ErrnoError(errno, "bind", icon->socketPath_);
  // The shell (any process of the desktop) may reach it.
  (void)chmod(icon->socketPath_.c_str(), 0666);
  if (::pipe2(icon->wake_, O_CLOEXEC) != 0) return ErrnoError(errno, "pipe");
  std::lock_guard<std::mutex> l(icon->mu_);
  icon->writeLocked();
  return icon;
}

// Loop must have returned before this runs, as it uses the mutex and descriptors released here.
// The removal is written before the socket is unlinked; after a normal Quit, Loop has done both
// already and repeating them only raises Changes.
Icon::~Icon() {
  {
    std::lock_guard<std::mutex> l(mu_);
    state_.Removed = true;
    writeLocked();
  }
  if (listen_ >= 0) ::close(listen_);
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
  ::unlink(socketPath_.c_str());
}

// The caller holds mu_, so the counter and the file's content belong to the same state. A failed
// write is ignored: the state in memory stands, and the next change writes it whole again.
void Icon::writeLocked() {
  ++state_.Changes;
  (void)base::WriteFileAtomic(statePath_, toJson(state_).dump(2), 0644);
}

// Returns the item's index in menu order. Separators take a number as well: an item, a separator
// and another item are 0, 1 and 2.
int Icon::AddItem(const std::string& title, const std::string& tooltip, bool checkBox) {
  std::lock_guard<std::mutex> l(mu_);
  ItemState i;
  i.Title = title;
  i.Tooltip = tooltip;
  i.CheckBox = checkBox;
  state_.Items.push_back(i);
  writeLocked();
  return static_cast<int>(state_.Items.size()) - 1;
}

void Icon::AddSeparator() {
  std::lock_guard<std::mutex> l(mu_);
  ItemState i;
  i.Separator = true;
  state_.Items.push_back(i);
  writeLocked();
}

// Setters share one rule: a number outside the menu is ignored, and setting the value already held
// neither rewrites the file nor raises Changes. Repeated calls with the same value therefore cost
// no disk write.
#define QV_ITEM_SETTER(NAME, FIELD, TYPE)                                  \
  void Icon::NAME(int item, TYPE v) {                                      \
    std::lock_guard<std::mutex> l(mu_);                                    \
    if (item < 0 || item >= static_cast<int>(state_.Items.size())) return; \
    if (state_.Items[item].FIELD == v) return;                             \
    state_.Items[item].FIELD = v;                                          \
    writeLocked();                                                         \
  }
QV_ITEM_SETTER(SetItemTitle, Title, const std::string&)
QV_ITEM_SETTER(SetItemTooltip, Tooltip, const std::string&)
QV_ITEM_SETTER(ShowItem, Shown, bool)
QV_ITEM_SETTER(CheckItem, Checked, bool)
QV_ITEM_SETTER(EnableItem, Enabled, bool)
#undef QV_ITEM_SETTER

void Icon::SetPicture(const std::string& picture, std::string_view image) {
  std::lock_guard<std::mutex> l(mu_);
  if (state_.Picture == picture) return;
  state_.Picture = picture;
  state_.PictureBytes = image.size();
  writeLocked();
}

void Icon::SetTooltip(const std::string& tooltip) {
  std::lock_guard<std::mutex> l(mu_);
  if (state_.Tooltip == tooltip) return;
  state_.Tooltip = tooltip;
  writeLocked();
}

void Icon::OnItemClick(std::function<void(int)> onClick) {
  std::lock_guard<std::mutex> l(mu_);
  onClick_ = std::move(onClick);
}

void Icon::OnLeftClick(std::function<void()> onLeft) {
  std::lock_guard<std::mutex> l(mu_);
  onLeft_ = std::move(onLeft);
}

std::optional<Rect> Icon::IconRect() {
  std::lock_guard<std::mutex> l(mu_);
  return state_.IconRect;
}

// Runs on the Loop thread. Reads at most 256 bytes up to a newline, giving up after 5 seconds
// without data so that a silent caller can't hold the loop for good.
void Icon::serve(int fd) {
  timeval tv{5, 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string line;
  char c;
  while (line.size() < 256 && ::recv(fd, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  std::string answer = "ok\n";
  // Filled under the lock, run after it. It holds a copy of the handler, so replacing the handler
  // meanwhile does not disturb a call in progress.
  std::function<void()> after;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The loop serves one caller at a time, so a caller may have waited its whole bound behind
    // a slow click handler (or this lock), reported its request as failed and gone; carrying it
    // out now would make a failed click happen after all, and twice once the caller clicks again.
    if (callerHungUp(fd)) return;
    if (verb == "click") {
      int item = -1;
      in >> item;
      if (item < 0 || item >= static_cast<int>(state_.Items.size()) || state_.Items[item].Separator)
        answer = "no such item\n";
      else if (!state_.Items[item].Shown || !state_.Items[item].Enabled)
        answer = "item not clickable\n";
      else if (onClick_)
        after = [f = onClick_, item] { f(item); };
    } else if (verb == "left" && onLeft_) {
      after = onLeft_;
    } else if (verb == "left" || verb == "right") {
      ++state_.MenuOpens;
      writeLocked();
    } else if (verb == "rect") {
      Rect r;
      // A bare "rect" fails at the first number and clears the rectangle; "rect 1 2 3 4" sets it.
      if (in >> r.Left >> r.Top >> r.Right >> r.Bottom)
        state_.IconRect = r;
      else
        state_.IconRect.reset();
      writeLocked();
    } else {
      answer = "unknown request\n";
    }
  }
  // The mutex is not recursive, so a handler that calls back into the icon, say CheckItem, would
  // deadlock if run with it held. The answer follows the handler: once ClickItem succeeds, the
  // handler has finished.
  if (after) after();
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
}

// quit_ is tested before every poll, so a Quit made before Loop starts also ends it.
base::Error Icon::Loop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (quit_) {
        // The icon leaves the notification area with the loop.
        state_.Removed = true;
        writeLocked();
        ::unlink(socketPath_.c_str());
        return {};
      }
    }
    pollfd p[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno, "poll");
    }
    // The wake pipe is looked at first, so connections still waiting at Quit are not served. Its
    // byte is never read, which does no harm as the next pass returns.
    if (p[1].revents) continue;
    if (p[0].revents & POLLIN) {
      base::UniqueFd c(::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC));
      if (c) serve(c.get());
    }
  }
}

// The flag alone would not end a poll that waits without limit; the byte in the pipe does, even
// when it is written between Loop's test of quit_ and its poll.
void Icon::Quit() {
  std::lock_guard<std::mutex> l(mu_);
  quit_ = true;
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
}

base::Result<IconState> ReadState(pid_t pid) {
  auto text = base::ReadFile(statePathFor(pid));
  if (!text.ok()) return WinError(kErrorFileNotFound);
  auto j = base::ParseJson(*text);
  if (!j.ok()) return j.error();
  return fromJson(*j);
}

std::vector<pid_t> Icons() {
  // Listed by their sockets, not their state files: the state file is renamed over on every
  // change, and a listing of the folder made meanwhile need not see a renamed-over name exactly
  // once, while the socket is bound before the icon's first state write, removed only after the
  // write that marks it removed, and never replaced.
  std::set<pid_t> pids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const auto& p = it->path();
    if (p.extension() != ".sock") continue;
    std::string stem = p.stem().string();
    pid_t pid = 0;
    auto [rest, err] = std::from_chars(stem.data(), stem.data() + stem.size(), pid);
    // The whole stem must be a number, so "12x.sock" is skipped. Zero and negative values must not
    // reach kill below, where they name process groups instead of one process.
    if (err != std::errc() || rest != stem.data() + stem.size() || pid <= 0) continue;
    pids.insert(pid);
  }
  std::vector<pid_t> out;
  for (pid_t pid : pids) {
    auto s = ReadState(pid);
    // Another user's owner cannot be signalled, but it is there.
    if (s.ok() && !s->Removed && (::kill(pid, 0) == 0 || errno == EPERM)) out.push_back(pid);
  }
  return out;
}

// The request is plain text, "click 2" for item 2. An item that is hidden, disabled or a separator
// comes back as an error carrying the owner's answer.
base::Error ClickItem(pid_t pid, int item) {
  return send(pid, "click " + std::to_string(item));
}
base::Error LeftClick(pid_t pid) {
  return send(pid, "left");
}
base::Error RightClick(pid_t pid) {
  return send(pid, "right");
}
base::Error SetIconRect(pid_t pid, std::optional<Rect> r) {
  if (!r) return send(pid, "rect");
  return send(pid, base::Sprintf("rect %d %d %d %d", r->Left, r->Top, r->Right, r->Bottom));
}

}  // namespace qv::platform::notifyicon
