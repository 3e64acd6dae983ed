#pragma once
// One web window: its thread, message loop and web objects. Other threads reach the web
// objects only through the window's action queue, woken by a private window message.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/webview2/webview2.h"
#include "platform/winui/winui.h"
#include "tray/webwin/webwin.h"

namespace qv::webwin {

inline constexpr uint32_t kWakeMessage = platform::winui::WM_APP + 1;

struct WebWindow {
  WebPage page;
  uibridge::Bridge bridge;
  std::shared_ptr<TrayNative> native;
  std::shared_ptr<uibridge::GuardianClient> guardian;
  std::atomic<WebWindows*> set{nullptr};
  const webui::FileSet* files = nullptr;
  std::function<std::optional<placement::Rect>()> iconRect;
  std::function<void()> onDismiss;  // the panel's only

  // On the window's thread only.
  std::shared_ptr<platform::webview2::Environment> env;
  std::shared_ptr<platform::webview2::Controller> controller;
  std::shared_ptr<platform::webview2::WebView> view;
  platform::winui::Rect bounds;

  std::mutex mu;  // hwnd, closed and queue
  platform::winui::HWND hwnd = 0;
  // Its window is destroyed: the set still holds it until its thread has ended.
  bool closed = false;
  std::vector<std::function<void()>> queue;

  std::mutex readyMu;
  std::condition_variable readyCv;
  std::optional<base::Error> ready;  // decided once
};

// Drops the action when the window has no handle (not yet made, or gone).
void PostAction(const std::shared_ptr<WebWindow>& w, std::function<void()> action);
void CloseWindow(WebWindow& w);
// Whether its window has been destroyed (its thread may still be ending).
bool Closed(WebWindow& w);
// On the window's thread.
void Navigate(WebWindow& w, const std::string& entry);
void BringForward(WebWindow& w);
void ExecuteScript(WebWindow& w, const std::string& script);
void StartWindowThread(const std::shared_ptr<WebWindow>& w, const std::string& entry,
                       EnvironmentCreator creator);
// The ready value, or none when it did not come in time.
std::optional<base::Error> WaitReady(WebWindow& w, std::chrono::milliseconds limit);

}  // namespace qv::webwin
