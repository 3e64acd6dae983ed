#include "platform/winui/winui.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/json.h"
#include "platform/paths/paths.h"
#include "platform/syserr/syserr.h"

namespace qv::platform::winui {

namespace {

struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<MSG> msgs;
  void push(MSG m) {
    std::lock_guard<std::mutex> l(mu);
    msgs.push_back(std::move(m));
    cv.notify_one();
  }
};

struct Window {
  WindowState st;
  std::shared_ptr<Queue> queue;
  WndProc proc;
};

struct Desktop {
  std::mutex mu;
  std::map<std::string, WndProc> classes;
  std::map<HWND, Window> windows;
  HWND next = 0x10010;
  bool serving = false;
  std::thread control;  // the desktop's input, for as long as the process lives
};

Desktop& desk() {
  static auto* d = new Desktop;  // lives as long as the process, as the desktop does
  return *d;
}

std::shared_ptr<Queue>& threadQueue() {
  thread_local std::shared_ptr<Queue> q = std::make_shared<Queue>();
  return q;
}

std::string dir() {
  return SharedFacilityDir("winui");
}
std::string statePath(pid_t pid) {
  return dir() + "/" + std::to_string(pid) + ".json";
}
std::string socketPath(pid_t pid) {
  return dir() + "/" + std::to_string(pid) + ".sock";
}

void writeLocked(Desktop& d) {
  base::Json all = base::Json::array();
  for (auto& [h, w] : d.windows) {
    auto& s = w.st;
    all.push_back({{"hwnd", s.Hwnd},
                   {"class", s.ClassName},
                   {"title", s.Title},
                   {"style", s.Style},
                   {"ex_style", s.ExStyle},
                   {"x", s.X},
                   {"y", s.Y},
                   {"width", s.Width},
                   {"height", s.Height},
                   {"default_position", s.DefaultPosition},
                   {"shown", s.Shown},
                   {"minimized", s.Minimized},
                   {"foreground", s.Foreground}});
  }
  (void)base::WriteFileAtomic(statePath(getpid()), base::DumpHTMLSafe(base::Json{{"windows", all}}, 2), 0644);
}

// The control socket: one JSON line per connection, answered "ok" or the error.
void serveControl(int fd) {
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::string line;
    char buf[512];
    while (line.find('\n') == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, n);
    }
    std::string answer = "ok\n";
    auto j = base::ParseJson(line.substr(0, line.find('\n')));
    if (!j.ok() || !j->is_object()) {
      answer = "error: not a JSON object\n";
    } else {
      HWND h = j->value("hwnd", uint64_t{0});
      if (j->contains("resize")) {
        auto& r = (*j)["resize"];
        bool found = false;
        {
          std::lock_guard<std::mutex> l(desk().mu);
          auto it = desk().windows.find(h);
          if (it != desk().windows.end()) {
            it->second.st.Width = r.at(0).get<int32_t>();
            it->second.st.Height = r.at(1).get<int32_t>();
            writeLocked(desk());
            found = true;
          }
        }
        if (!found || !PostMessageW(h, WM_SIZE, 0, 0)) answer = "error: no such window\n";
      } else if (!PostMessageW(h, j->value("message", 0u), j->value("wparam", uint64_t{0}),
                               j->value("lparam", int64_t{0}))) {
        answer = "error: no such window\n";
      }
    }
    (void)!::write(c, answer.data(), answer.size());
    ::close(c);
  }
}

void startControlLocked(Desktop& d) {
  if (d.serving) return;
  std::string path = socketPath(getpid());
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  ::chmod(path.c_str(), 0666);
  d.serving = true;
  d.control = std::thread(serveControl, fd);
}

}  // namespace

base::Error RegisterClassExW(const WndClassEx& cls) {
  std::lock_guard<std::mutex> l(desk().mu);
  if (desk().classes.count(cls.ClassName)) return WinError(kErrorClassAlreadyExists);
  desk().classes[cls.ClassName] = cls.Proc;
  return {};
}

base::Result<HWND> CreateWindowExW(const CreateWindowParams& p) {
  auto& d = desk();
  std::lock_guard<std::mutex> l(d.mu);
  auto cls = d.classes.find(p.ClassName);
  if (cls == d.classes.end()) return WinError(kErrorCannotFindWndClass);
  Window w;
  w.proc = cls->second;
  w.queue = threadQueue();
  w.st.Hwnd = d.next;
  d.next += 0x10;
  w.st.ClassName = p.ClassName;
  w.st.Title = p.Title;
  w.st.Style = p.Style;
  w.st.ExStyle = p.ExStyle;
  w.st.DefaultPosition = p.X == CW_USEDEFAULT;
  w.st.X = p.X == CW_USEDEFAULT ? 100 : p.X;
  w.st.Y = p.Y == CW_USEDEFAULT ? 100 : p.Y;
  w.st.Width = p.Width == CW_USEDEFAULT ? 800 : p.Width;
  w.st.Height = p.Height == CW_USEDEFAULT ? 600 : p.Height;
  HWND h = w.st.Hwnd;
  d.windows[h] = std::move(w);
  startControlLocked(d);
  writeLocked(d);
  return h;
}

bool ShowWindow(HWND hwnd, int cmd) {
  std::lock_guard<std::mutex> l(desk().mu);
  auto it = desk().windows.find(hwnd);
  if (it == desk().windows.end()) return false;
  bool was = it->second.st.Shown;
  it->second.st.Shown = true;
  it->second.st.Minimized = cmd == SW_MINIMIZE;
  writeLocked(desk());
  return was;
}

bool SetForegroundWindow(HWND hwnd) {
  std::lock_guard<std::mutex> l(desk().mu);
  if (!desk().windows.count(hwnd)) return false;
  for (auto& [h, w] : desk().windows) w.st.Foreground = h == hwnd;
  writeLocked(desk());
  return true;
}

bool DestroyWindow(HWND hwnd) {
  WndProc proc;
  {
    std::lock_guard<std::mutex> l(desk().mu);
    auto it = desk().windows.find(hwnd);
    if (it == desk().windows.end()) return false;
    proc = it->second.proc;
  }
  proc(hwnd, WM_DESTROY, 0, 0);
  std::lock_guard<std::mutex> l(desk().mu);
  desk().windows.erase(hwnd);
  writeLocked(desk());
  return true;
}

bool PostMessageW(HWND hwnd, uint32_t msg, WPARAM w, LPARAM l) {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard<std::mutex> g(desk().mu);
    auto it = desk().windows.find(hwnd);
    if (it == desk().windows.end()) return false;
    q = it->second.queue;
  }
  q->push(MSG{hwnd, msg, w, l, {}});
  return true;
}

void PostQuitMessage(int code) {
  threadQueue()->push(MSG{0, WM_QUIT, static_cast<WPARAM>(code), 0, {}});
}

bool GetClientRect(HWND hwnd, Rect* out) {
  std::lock_guard<std::mutex> l(desk().mu);
  auto it = desk().windows.find(hwnd);
  if (it == desk().windows.end()) return false;
  *out = Rect{0, 0, it->second.st.Width, it->second.st.Height};
  return true;
}

LRESULT DefWindowProcW(HWND hwnd, uint32_t msg, WPARAM, LPARAM) {
  if (msg == WM_CLOSE) DestroyWindow(hwnd);
  return 0;
}

int GetMessageW(MSG* msg) {
  auto q = threadQueue();
  std::unique_lock<std::mutex> l(q->mu);
  q->cv.wait(l, [&] { return !q->msgs.empty(); });
  *msg = std::move(q->msgs.front());
  q->msgs.pop_front();
  return msg->Message == WM_QUIT && !msg->Task ? 0 : 1;
}

void TranslateMessage(const MSG&) {}

LRESULT DispatchMessageW(const MSG& msg) {
  if (msg.Task) {
    msg.Task();
    return 0;
  }
  WndProc proc;
  {
    std::lock_guard<std::mutex> l(desk().mu);
    auto it = desk().windows.find(msg.Hwnd);
    if (it == desk().windows.end()) return 0;
    proc = it->second.proc;
  }
  return proc(msg.Hwnd, msg.Message, msg.WParam, msg.LParam);
}

bool PostWindowThreadTask(HWND hwnd, std::function<void()> task) {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard<std::mutex> g(desk().mu);
    auto it = desk().windows.find(hwnd);
    if (it == desk().windows.end()) return false;
    q = it->second.queue;
  }
  q->push(MSG{0, 0, 0, 0, std::move(task)});
  return true;
}

ThreadQueue CurrentThreadQueue() {
  return threadQueue();
}

void PostThreadTask(const ThreadQueue& q, std::function<void()> task) {
  static_cast<Queue*>(q.get())->push(MSG{0, 0, 0, 0, std::move(task)});
}

base::Result<std::vector<WindowState>> ReadWindows(pid_t pid) {
  auto text = base::ReadFile(statePath(pid));
  if (!text.ok()) return text.error();
  auto j = base::ParseJson(*text);
  if (!j.ok()) return j.error();
  std::vector<WindowState> out;
  for (auto& w : (*j)["windows"]) {
    WindowState s;
    s.Hwnd = w["hwnd"];
    s.ClassName = w["class"];
    s.Title = w["title"];
    s.Style = w["style"];
    s.ExStyle = w["ex_style"];
    s.X = w["x"];
    s.Y = w["y"];
    s.Width = w["width"];
    s.Height = w["height"];
    s.DefaultPosition = w["default_position"];
    s.Shown = w["shown"];
    s.Minimized = w["minimized"];
    s.Foreground = w["foreground"];
    out.push_back(s);
  }
  return out;
}

namespace {
base::Error control(pid_t pid, const base::Json& req) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socketPath(pid).c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    ::close(fd);
    return base::Errorf("connect to the windows of %d: %s", pid, std::strerror(e));
  }
  std::string line = req.dump() + "\n";
  (void)!::write(fd, line.data(), line.size());
  std::string answer;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, n);
  ::close(fd);
  if (answer != "ok\n") return base::New(answer.empty() ? "no answer" : answer.substr(0, answer.size() - 1));
  return {};
}
}  // namespace

base::Error SendToWindow(pid_t pid, HWND hwnd, uint32_t msg, WPARAM w, LPARAM l) {
  return control(pid, {{"hwnd", hwnd}, {"message", msg}, {"wparam", w}, {"lparam", l}});
}

base::Error ResizeWindow(pid_t pid, HWND hwnd, int32_t width, int32_t height) {
  return control(pid, {{"hwnd", hwnd}, {"resize", {width, height}}});
}

}  // namespace qv::platform::winui
