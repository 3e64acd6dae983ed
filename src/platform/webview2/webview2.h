#pragma once
// The web view runtime, played by Chromium over its DevTools protocol. It keeps the calls and
// events the tray's window host makes and gets (environment, controller, web view, settings,
// navigation, scripts, web messages, resource requests) and their threading: every
// completion and event is delivered on the thread that owns the window, through its message
// loop. One browser serves one user data folder, as the runtime shares one; each controller
// is one page target of it, attached through a pipe. When QV_WEBVIEW2_DEVTOOLS is "1" the
// browser also listens on a loopback DevTools port whose address it writes under the platform
// root, so a test can look at the pages the user would see.
//
// The runtime's entry points live in two "libraries", found by full path: here each is a
// text file whose lines "export <name>" list the functions it exports and "browser <path>"
// names the browser it starts. On Windows the host reaches the real runtime through its COM
// method tables behind this same seam.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/winui/winui.h"

namespace qv::platform::webview2 {

using HRESULT = int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);

enum class ResourceContext { kAll = 0 };
enum class FocusReason { kProgrammatic = 0 };

class WebResourceResponse;
class Environment;
class Controller;
class WebView;

class Settings {
 public:
  void PutAreDevToolsEnabled(bool v) { devTools_ = v; }
  void PutIsStatusBarEnabled(bool v) { statusBar_ = v; }
  void PutAreHostObjectsAllowed(bool v) { hostObjects_ = v; }
  bool DevToolsEnabled() const { return devTools_; }

 private:
  bool devTools_ = true, statusBar_ = true, hostObjects_ = true;
};

struct NavigationStartingArgs {
  std::string Uri;
  bool Cancel = false;
};
struct NewWindowRequestedArgs {
  std::string Uri;
  bool Handled = false;
};
struct WebMessageReceivedArgs {
  std::string Source;
  std::string WebMessageAsJson;
};
struct WebResourceRequestedArgs {
  std::string RequestUri;
  std::shared_ptr<WebResourceResponse> Response;  // put_Response
};

// A memory stream over a body, freed with its last reference.
using Stream = std::shared_ptr<const std::string>;

class WebResourceResponse {
 public:
  Stream Content;
  int StatusCode = 0;
  std::string ReasonPhrase;
  std::string Headers;  // "Name: value" lines joined by CR LF
};

class WebView {
 public:
  virtual ~WebView() = default;
  virtual std::shared_ptr<Settings> GetSettings() = 0;
  virtual void AddNavigationStarting(std::function<void(NavigationStartingArgs&)> h) = 0;
  virtual void AddNewWindowRequested(std::function<void(NewWindowRequestedArgs&)> h) = 0;
  virtual void AddWebMessageReceived(std::function<void(const WebMessageReceivedArgs&)> h) = 0;
  virtual void AddWebResourceRequested(std::function<void(WebResourceRequestedArgs&)> h) = 0;
  virtual HRESULT AddWebResourceRequestedFilter(const std::string& uriPattern, ResourceContext ctx) = 0;
  virtual HRESULT AddScriptToExecuteOnDocumentCreated(
      const std::string& script, std::function<void(HRESULT, const std::string& id)> done) = 0;
  virtual HRESULT Navigate(const std::string& uri) = 0;
  virtual HRESULT ExecuteScript(const std::string& script,
                                std::function<void(HRESULT, const std::string& resultJson)> done) = 0;
  virtual HRESULT PostWebMessageAsJson(const std::string& json) = 0;
};

class Controller {
 public:
  virtual ~Controller() = default;
  virtual std::shared_ptr<WebView> GetCoreWebView2() = 0;
  virtual HRESULT PutIsVisible(bool visible) = 0;
  virtual HRESULT PutBounds(const winui::Rect& bounds) = 0;
  virtual HRESULT MoveFocus(FocusReason reason) = 0;
  virtual HRESULT Close() = 0;
};

class Environment {
 public:
  virtual ~Environment() = default;
  // The controller's web view fills the window; completion on the window's thread.
  virtual HRESULT CreateCoreWebView2Controller(
      winui::HWND parent, std::function<void(HRESULT, std::shared_ptr<Controller>)> done) = 0;
  virtual std::shared_ptr<WebResourceResponse> CreateWebResourceResponse(Stream content, int status,
                                                                         const std::string& reason,
                                                                         const std::string& headers) = 0;
};

using EnvironmentCompleted = std::function<void(HRESULT, std::shared_ptr<Environment>)>;
// An exported entry point: takes the user data folder and the completion handler, which runs
// on the calling thread's message loop.
using EntryPoint = std::function<HRESULT(const std::string& userDataFolder, EnvironmentCompleted done)>;

// LoadLibraryExW by full path and GetProcAddress: none when the file is missing or does not
// export the name.
std::optional<EntryPoint> LoadEntryPoint(const std::string& libraryPath, const std::string& exportName);

// ---- what a test sees ----
// The DevTools address (ws://127.0.0.1:port/devtools/browser/...) of the browser that process
// pid started for its windows; an error while it has none.
base::Result<std::string> BrowserEndpoint(pid_t pid);
// The page messages process pid's windows received while their pages could be looked at, in
// order: each {source, method, params}, a server link's text left out.
base::Result<std::vector<base::Json>> RecordedMessages(pid_t pid);
// While the pages may be looked at, the page target each window of process pid shows, by
// window handle: from its controller's delivery to its close.
base::Result<std::map<winui::HWND, std::string>> WindowTargets(pid_t pid);
// Writes a library file that exports the names and starts that browser.
base::Error WriteLibrary(const std::string& path, const std::vector<std::string>& exports,
                         const std::string& browser);

}  // namespace qv::platform::webview2
