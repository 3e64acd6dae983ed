#pragma once
// Top-level windows and their threads' message queues, as the few windowing calls of the
// tray's web windows use them. There is no desktop here: each window is a record in a state
// file of its process under the platform root (class, title, styles, place, size, shown,
// foreground), rewritten on every change, and another process (a test playing the user) posts
// messages to a window through a control socket beside it: activation, keys, size, close.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::platform::winui {

using HWND = uint64_t;
using WPARAM = uint64_t;
using LPARAM = int64_t;
using LRESULT = int64_t;

inline constexpr uint32_t WM_DESTROY = 0x0002, WM_SIZE = 0x0005, WM_ACTIVATE = 0x0006, WM_CLOSE = 0x0010,
                          WM_QUIT = 0x0012, WM_KEYDOWN = 0x0100, WM_APP = 0x8000;
inline constexpr WPARAM WA_INACTIVE = 0, WA_ACTIVE = 1, VK_ESCAPE = 0x1B;
inline constexpr int SW_SHOW = 5, SW_RESTORE = 9, SW_MINIMIZE = 6;
inline constexpr uint32_t WS_OVERLAPPEDWINDOW = 0x00CF0000, WS_POPUP = 0x80000000,
                          WS_CLIPCHILDREN = 0x02000000;
inline constexpr uint32_t WS_EX_TOPMOST = 0x00000008, WS_EX_TOOLWINDOW = 0x00000080;
inline constexpr int32_t CW_USEDEFAULT = static_cast<int32_t>(0x80000000);
inline constexpr uint32_t kErrorClassAlreadyExists = 1410, kErrorCannotFindWndClass = 1407,
                          kErrorInvalidWindowHandle = 1400;

struct Rect {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
};

using WndProc = std::function<LRESULT(HWND, uint32_t, WPARAM, LPARAM)>;

struct WndClassEx {
  std::string ClassName;
  WndProc Proc;
};
base::Error RegisterClassExW(const WndClassEx& cls);

struct CreateWindowParams {
  uint32_t ExStyle = 0;
  std::string ClassName;
  std::string Title;
  uint32_t Style = 0;
  int32_t X = CW_USEDEFAULT, Y = CW_USEDEFAULT, Width = CW_USEDEFAULT, Height = CW_USEDEFAULT;
};
// The window belongs to the calling thread: its messages reach that thread's GetMessageW.
base::Result<HWND> CreateWindowExW(const CreateWindowParams& p);
bool ShowWindow(HWND hwnd, int cmd);
bool SetForegroundWindow(HWND hwnd);
// Sends WM_DESTROY to the window procedure, then forgets the window.
bool DestroyWindow(HWND hwnd);
bool PostMessageW(HWND hwnd, uint32_t msg, WPARAM w, LPARAM l);
void PostQuitMessage(int code);
bool GetClientRect(HWND hwnd, Rect* out);
LRESULT DefWindowProcW(HWND hwnd, uint32_t msg, WPARAM w, LPARAM l);

struct MSG {
  HWND Hwnd = 0;
  uint32_t Message = 0;
  WPARAM WParam = 0;
  LPARAM LParam = 0;
  std::function<void()> Task;  // work of the runtime's own, run by DispatchMessageW
};
// Waits for the calling thread's next message; 0 for WM_QUIT.
int GetMessageW(MSG* msg);
void TranslateMessage(const MSG& msg);
LRESULT DispatchMessageW(const MSG& msg);

// The thread a window belongs to, for the runtimes that call back on it (as COM's
// apartment does): the task runs inside that thread's message loop. False when the window
// is gone.
bool PostWindowThreadTask(HWND hwnd, std::function<void()> task);
// The same for the calling thread's own queue.
using ThreadQueue = std::shared_ptr<void>;
ThreadQueue CurrentThreadQueue();
void PostThreadTask(const ThreadQueue& q, std::function<void()> task);

// ---- what a test (another process) sees and does ----
struct WindowState {
  HWND Hwnd = 0;
  std::string ClassName, Title;
  uint32_t Style = 0, ExStyle = 0;
  int32_t X = 0, Y = 0, Width = 0, Height = 0;
  bool DefaultPosition = false;
  bool Shown = false, Minimized = false, Foreground = false;
};
base::Result<std::vector<WindowState>> ReadWindows(pid_t pid);
// Posts a message to a window of process pid, as the system would deliver it.
base::Error SendToWindow(pid_t pid, HWND hwnd, uint32_t msg, WPARAM w, LPARAM l);
// The user drags the window to a new size: the size changes, then WM_SIZE arrives.
base::Error ResizeWindow(pid_t pid, HWND hwnd, int32_t width, int32_t height);

}  // namespace qv::platform::winui
