#pragma once
// The tray's web windows: finding the WebView2 runtime and its entry point, one thread per
// window with its own message loop, the web view locked to the private UI origin and served
// from the executable's own files, the page bridge carried in and out, the page table, the
// panel's toggle and the status push to every open page.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/registry/registry.h"
#include "platform/webview2/webview2.h"
#include "tray/netrate/netrate.h"
#include "tray/placement/placement.h"
#include "tray/uibridge/uibridge.h"
#include "tray/webui/webui.h"

namespace qv::webwin {

struct WebView2UnavailableError : base::ErrorRep {
  std::string Reason;
  explicit WebView2UnavailableError(std::string reason);
};

// The window was closed (by its user or its page) before it became ready: the ready value of
// such a window, which an open does not count as a failure.
struct ClosedBeforeReadyError : base::ErrorRep {
  ClosedBeforeReadyError();
};

// readRegistryString(root, view, key path, value name).
using RegistryReader = std::function<base::Result<std::string>(
    platform::registry::Root, platform::registry::View, const std::string&, const std::string&)>;
RegistryReader SystemRegistry();

struct Runtime {
  std::string Version;
  std::string Location;
};
// The runtime's version and location from its three registry places (the machine's 32-bit
// view, its 64-bit view, the current user); a WebView2UnavailableError when none has it.
base::Result<Runtime> FindWebView2Runtime(const RegistryReader& read);

// The environment entry point: takes the user data folder and the completion handler.
using EnvironmentCreator = std::function<base::Error(const std::string& userDataFolder,
                                                     platform::webview2::EnvironmentCompleted done)>;
// A loader beside the executable first, else the runtime's own library under its location.
base::Result<EnvironmentCreator> WebView2EnvironmentCreator(const std::string& exeDir,
                                                            const std::string& location);
// "%s: HRESULT %#08x"; none for a success code.
base::Error HResultError(const std::string& name, platform::webview2::HRESULT code);

struct WebPage {
  std::string Key;
  std::string Entry;
  std::string Title;  // translated at each lookup (the panel's is the product name)
  int32_t Width = 0;
  int32_t Height = 0;
};
std::vector<WebPage> WebPages();
// A key among the five pages and the panel; none when unknown.
std::optional<WebPage> WebPageFor(const std::string& key);

// The sentence for a failed open, in the tray's language.
std::string WindowOpenFailureMessage(const base::Error& err);

struct WebHostDeps {
  std::shared_ptr<uibridge::GuardianClient> Guardian;
  std::function<base::Error()> Reconnect;
  std::function<base::Result<std::string>()> Clipboard;
  // The clipboard's text as a server link the setup accepts; none when it is not one.
  std::function<std::optional<std::string>(const std::string& text)> SetupLink;
  std::function<base::Error(bool on)> SetProtection;
  std::function<std::optional<netrate::NetRate>()> NetworkRate;
  // Where the shell puts the icon, for the panel's place.
  std::function<std::optional<placement::Rect>()> IconRect;
};

struct WebWindowsOptions {
  std::string ExeDir;                     // the running executable's folder (empty: its own)
  const webui::FileSet* Files = nullptr;  // the embedded set unless given
  std::chrono::milliseconds ReadyWait{30000};
};

struct WebWindow;

class WebWindows {
 public:
  explicit WebWindows(RegistryReader read, WebHostDeps deps = {}, WebWindowsOptions opt = {});
  ~WebWindows();
  base::Error Open(const std::string& key);
  base::Error OpenEntry(const WebPage& page, const std::string& entry);
  base::Error OpenDiagnostics(const std::string& entry);
  base::Error TapPanel();
  void PanelDismissed();
  // Tells every open page that the status changed; nothing when none is open.
  void EmitStatus();
  void Forget(const WebWindow* w);

 private:
  RegistryReader read_;
  WebHostDeps deps_;
  WebWindowsOptions opt_;
  std::mutex mu_;
  std::condition_variable forgotten_;  // a window left byKey_
  std::map<std::string, std::shared_ptr<WebWindow>> byKey_;
  std::chrono::system_clock::time_point panelDismissedAt_{};
};

// The answers of the native methods a page may ask for, on this host.
class TrayNative : public uibridge::NativeHooks {
 public:
  std::function<void()> CloseWindow;
  std::function<base::Error()> Reconnect;
  std::function<base::Result<std::string>()> Clipboard;
  std::function<std::optional<std::string>(const std::string&)> SetupLink;
  std::function<base::Error(bool)> SetProtection;
  std::function<std::optional<netrate::NetRate>()> NetworkRate;
  std::function<base::Error(const std::string& entry)> OpenDiagnostics;
  std::function<base::Error(const std::string& key)> OpenWindow;
  base::Result<base::Json> Native(const base::Context& ctx, const uibridge::NativeCall& call) override;
};

}  // namespace qv::webwin

namespace qv::webwin {
// The Guardian's local API as the pages' bridge uses it: 1 s to connect, 300 s in all; each
// call's own deadline comes from the bridge.
std::shared_ptr<uibridge::GuardianClient> GuardianClientFor(const std::string& socketPath);
}  // namespace qv::webwin
