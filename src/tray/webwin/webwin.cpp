/*
 * Finds the WebView2 runtime in the registry, picks a library that can create its environment, and
 * keeps at most one window per page key. An open looks the key up in byKey_: a live window is told
 * to navigate, a closing one is waited out, and otherwise a new one is registered, started on its
 * own thread and waited on. The map and the panel's dismissal time are shared between threads
 * under mu_, which is released before actions are posted or threads started. Calls from a page
 * come back through TrayNative, whose hooks are wired when its window is made.
 */
#include "tray/webwin/webwin.h"

#include <cstdio>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "guardian/guardianapi/client.h"
#include "platform/paths/paths.h"
#include "tray/qrimage/qrimage.h"
#include "tray/traylang/traylang.h"
#include "tray/webwin/webhost_internal.h"

namespace qv::webwin {

namespace {

using platform::registry::Root;
using platform::registry::View;
using traylang::L;
namespace wv = platform::webview2;

constexpr const char* kClientsKey =
    "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const char* kClientStateKey =
    "SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// Splits at forward slashes only: "/app/qv" gives "/app", and a bare name gives ".".
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

WebView2UnavailableError::WebView2UnavailableError(std::string reason)
    : base::ErrorRep("WebView2 Runtime unavailable: " + reason), Reason(std::move(reason)) {}

ClosedBeforeReadyError::ClosedBeforeReadyError() : base::ErrorRep("the window closed before it was ready") {}

RegistryReader SystemRegistry() {
  return [](Root root, View view, const std::string& key, const std::string& name) {
    return platform::registry::GetStringValueIn(root, view, key, name);
  };
}

base::Result<Runtime> FindWebView2Runtime(const RegistryReader& read) {
  const std::pair<Root, View> places[] = {{Root::kLocalMachine, View::k32},
                                          {Root::kLocalMachine, View::k64},
                                          {Root::kCurrentUser, View::kDefault}};
  for (const auto& [root, view] : places) {
    auto pv = read(root, view, kClientsKey, "pv");
    if (!pv.ok()) continue;
    std::string trimmed(base::TrimSpace(*pv));
    if (trimmed.empty() || trimmed == "0.0.0.0") continue;
    // Read from the place that gave the version, so that the two belong to the same install. A
    // missing location is no error: it stays empty, and then only a loader beside the executable
    // can serve.
    auto loc = read(root, view, kClientStateKey, "EBWebView");
    return Runtime{*pv, loc.ok() ? *loc : ""};
  }
  return base::MakeError<WebView2UnavailableError>("the runtime is not registered");
}

base::Error HResultError(const std::string& name, wv::HRESULT code) {
  // An HRESULT fails when its sign bit is set, so 1 (S_FALSE) passes as success. A failing code
  // therefore prints as eight digits after 0x, such as 0x80004005, which fits the buffer with its
  // terminator.
  if (code >= 0) return {};
  char hex[16];
  std::snprintf(hex, sizeof hex, "%#08x", static_cast<uint32_t>(code));
  return base::New(name + ": HRESULT " + hex);
}

base::Result<EnvironmentCreator> WebView2EnvironmentCreator(const std::string& exeDir,
                                                            const std::string& location) {
  auto wrap = [](wv::EntryPoint entry, std::string name) -> EnvironmentCreator {
    return [entry, name](const std::string& folder, wv::EnvironmentCompleted done) {
      return HResultError(name, entry(folder, std::move(done)));
    };
  };
  std::string dir = exeDir.empty() ? dirOf(platform::StartedExecutable()) : exeDir;
  if (auto e = wv::LoadEntryPoint(dir + "/WebView2Loader.dll", "CreateCoreWebView2EnvironmentWithOptions"))
    return wrap(*e, "CreateCoreWebView2EnvironmentWithOptions");
  if (!location.empty()) {
    std::string lib = platform::MapWindowsPath(location + "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
    if (auto e = wv::LoadEntryPoint(lib, "CreateWebViewEnvironmentWithOptionsInternal"))
      return wrap(*e, "CreateWebViewEnvironmentWithOptionsInternal");
  }
  return base::MakeError<WebView2UnavailableError>("no WebView2 loader entry point found");
}

// Built anew on each call so that L translates the titles at that moment. The sizes are for 96
// DPI: at 144 a 600 by 760 page opens 900 by 1140.
std::vector<WebPage> WebPages() {
  return {{"rules", "rules.html", L("Routing Rules"), 600, 760},
          {"servers", "servers.html", L("Servers"), 520, 680},
          {"apps", "apps.html", L("Traffic by App"), 760, 560},
          {"checks", "checks.html?run=1", L("Diagnostics"), 620, 720},
          {"devices", "devices.html", L("Devices"), 560, 640}};
}

std::optional<WebPage> WebPageFor(const std::string& key) {
  for (auto& p : WebPages())
    if (p.Key == key) return p;
  if (key == "panel") return WebPage{"panel", "panel.html", "qv", 300, 600};
  return std::nullopt;
}

std::string WindowOpenFailureMessage(const base::Error& err) {
  // As also finds the type inside a wrapped error, so adding context to a failure on its way up
  // keeps the install advice.
  if (base::As<WebView2UnavailableError>(err))
    return L(
        "This window needs the Microsoft Edge WebView2 Runtime, which is not installed on this PC. Install "
        "the "
        "WebView2 Runtime from Microsoft, then try again. The tray keeps working without it.");
  return L("Could not open this window. Try again in a moment; the tray keeps working.");
}

// ---- the window set ----

WebWindows::WebWindows(RegistryReader read, WebHostDeps deps, WebWindowsOptions opt)
    : read_(std::move(read)), deps_(std::move(deps)), opt_(std::move(opt)) {
  if (!opt_.Files) opt_.Files = &webui::EmbeddedFiles();
}

// Asks the windows to close, then polls up to 200 times 10 ms, about two seconds, for their
// threads to call Forget. The closing and the sleeping are done without mu_, because Forget needs
// it to empty the map.
WebWindows::~WebWindows() {
  std::vector<std::shared_ptr<WebWindow>> open;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [k, w] : byKey_) open.push_back(w);
  }
  for (auto& w : open) CloseWindow(*w);
  // Each window's thread forgets it as it ends; wait a little for that.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (byKey_.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard<std::mutex> l(mu_);
  for (auto& [k, w] : byKey_) w->set = nullptr;
}

base::Error WebWindows::Open(const std::string& key) {
  auto page = WebPageFor(key);
  if (!page) return base::Errorf("unknown window %q", key);
  return OpenEntry(*page, page->Entry);
}

base::Error WebWindows::OpenDiagnostics(const std::string& entry) {
  return OpenEntry(*WebPageFor("checks"), entry);
}

base::Error WebWindows::OpenEntry(const WebPage& page, const std::string& entry) {
  std::unique_lock<std::mutex> l(mu_);
  if (auto it = byKey_.find(page.Key); it != byKey_.end()) {
    // This reference keeps the old window in memory through the wait below, so a new window cannot
    // get the same address and be mistaken for it.
    auto w = it->second;
    if (Closed(*w)) {
      // Its window is gone but its thread is still ending (which a busy machine can draw
      // out): the new one waits for that, rather than the open being lost on the old.
      bool gone = forgotten_.wait_for(l, opt_.ReadyWait, [&] {
        // The wait gives up mu_ so that Forget can erase the entry. Another caller may have put a
        // new window under the key before this one wakes, which also means the old one is gone.
        auto now = byKey_.find(page.Key);
        return now == byKey_.end() || now->second != w;
      });
      if (!gone) return base::New("timed out waiting for the closed window to go");
      l.unlock();
      return OpenEntry(page, entry);
    }
    // A window still being made has no handle, so PostAction drops the request, yet the call still
    // reports success.
    l.unlock();
    PostAction(w, [w, entry] {
      Navigate(*w, entry);
      BringForward(*w);
    });
    return {};
  }
  // mu_ stays held from the lookup to the insertion, so two callers opening the same key cannot
  // both create a window. A missing runtime or entry point returns before anything is registered.
  auto rt = FindWebView2Runtime(read_);
  if (!rt.ok()) return rt.error();
  auto creator = WebView2EnvironmentCreator(opt_.ExeDir, rt->Location);
  if (!creator.ok()) return creator.error();

  auto w = std::make_shared<WebWindow>();
  w->page = page;
  w->set = this;
  w->files = opt_.Files;
  w->iconRect = deps_.IconRect;
  auto native = std::make_shared<TrayNative>();
  // The window owns native, so a strong pointer in this hook would form a cycle and keep both from
  // being freed.
  std::weak_ptr<WebWindow> weak = w;
  native->CloseWindow = [weak] {
    if (auto s = weak.lock()) CloseWindow(*s);
  };
  native->Reconnect = deps_.Reconnect;
  native->Clipboard = deps_.Clipboard;
  native->SetupLink = deps_.SetupLink;
  native->SetProtection = deps_.SetProtection;
  native->NetworkRate = deps_.NetworkRate;
  native->OpenDiagnostics = [this](const std::string& e) { return OpenDiagnostics(e); };
  native->OpenWindow = [this](const std::string& k) { return Open(k); };
  w->native = native;
  w->bridge.Guardian = deps_.Guardian.get();
  w->bridge.Native = native.get();
  w->guardian = deps_.Guardian;
  w->bridge.SettingsChanged = [this] { EmitStatus(); };
  if (page.Key == "panel") w->onDismiss = [this] { PanelDismissed(); };
  // Registered before its thread starts, so that the thread's Forget finds the entry however early
  // it ends.
  byKey_[page.Key] = w;
  l.unlock();

  StartWindowThread(w, entry, *creator);
  // Success is a ready value too, holding an empty error that the return below passes on; no value
  // at all means that the time ran out.
  if (auto ready = WaitReady(*w, opt_.ReadyWait)) {
    // Closed by its user before it was ready: nothing failed to open.
    if (base::As<ClosedBeforeReadyError>(*ready)) return {};
    return *ready;
  }
  return base::New("timed out waiting for the WebView2 window");
}

// The dismissal time is needed because a click on the tray icon takes the focus from an open panel
// and so closes it first; without it, the same click would open the panel again. Both values are
// copied under mu_, which is released because OpenEntry locks it itself.
base::Error WebWindows::TapPanel() {
  std::shared_ptr<WebWindow> panel;
  std::chrono::system_clock::time_point dismissed;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = byKey_.find("panel"); it != byKey_.end()) panel = it->second;
    dismissed = panelDismissedAt_;
  }
  // A panel whose window is gone is closed, though its thread may not have ended yet.
  bool open = panel != nullptr && !Closed(*panel);
  switch (placement::PanelTapAction(open, dismissed, std::chrono::system_clock::now())) {
    case placement::TapAction::kClose:
      CloseWindow(*panel);
      return {};
    case placement::TapAction::kOpen:
      return OpenEntry(*WebPageFor("panel"), "panel.html");
    default:
      return {};
  }
}

void WebWindows::PanelDismissed() {
  std::lock_guard<std::mutex> l(mu_);
  panelDismissedAt_ = std::chrono::system_clock::now();
}

// Compares the pointer and not just the key, so a late call from an old window cannot drop a newer
// one.
void WebWindows::Forget(const WebWindow* w) {
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = byKey_.find(w->page.Key);
    if (it != byKey_.end() && it->second.get() == w) byKey_.erase(it);
  }
  forgotten_.notify_all();
}

void WebWindows::EmitStatus() {
  std::vector<std::shared_ptr<WebWindow>> open;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [k, w] : byKey_) open.push_back(w);
  }
  if (open.empty()) return;
  std::string script = webui::WebEmitScript("status", base::Json::object());
  for (auto& w : open) PostAction(w, [w, script] { ExecuteScript(*w, script); });
}

// ---- native methods ----

base::Result<base::Json> TrayNative::Native(const base::Context&, const uibridge::NativeCall& call) {
  // A hook left empty lets its method fall through to ErrNotAvailable at the end, so a host offers
  // only what it wired. closeWindow is the exception and answers null either way.
  const std::string& m = call.Method;
  auto done = [](const base::Error& e) -> base::Result<base::Json> {
    if (e) return e;
    return base::Json(nullptr);
  };
  if (m == "native.qr") {
    auto uri = qrimage::QRDataURI(call.Text);
    if (!uri.ok()) return uri.error();
    return base::Json(*uri);
  }
  if (m == "native.appIcon") return base::Json(nullptr);
  if (m == "native.closeWindow") {
    if (CloseWindow) CloseWindow();
    return base::Json(nullptr);
  }
  if (m == "native.reconnect" && Reconnect) return done(Reconnect());
  if (m == "native.openWindow" && OpenWindow) return done(OpenWindow(call.Window));
  if (m == "native.setProtection" && SetProtection) return done(SetProtection(call.On));
  if (m == "native.openDiagnostics" && OpenDiagnostics)
    return done(OpenDiagnostics(webui::DiagnosticsEntry(call.Page, call.Highlight)));
  if (m == "native.networkRate" && NetworkRate) {
    auto r = NetworkRate();
    if (!r) return base::Json(nullptr);
    return base::Json{{"up", r->Up}, {"down", r->Down}};
  }
  // Text that SetupLink refuses answers null, so ordinary clipboard text is not handed to the
  // page; a failed read stays an error.
  if (m == "native.clipboardLink" && Clipboard) {
    auto text = Clipboard();
    if (!text.ok()) return text.error();
    auto link = SetupLink ? SetupLink(*text) : std::nullopt;
    if (!link) return base::Json(nullptr);
    return base::Json(*link);
  }
  return uibridge::ErrNotAvailable;
}

}  // namespace qv::webwin

namespace qv::webwin {
namespace {
class guardianBridgeClient : public uibridge::GuardianClient {
 public:
  explicit guardianBridgeClient(const std::string& socket)
      : client_(guardianapi::Client::WithTimeout(socket, std::chrono::seconds(300))) {}
  base::Result<std::string> Raw(const base::Context& ctx, const std::string& method, const std::string& path,
                                std::string_view body) override {
    // The context goes along so that the bridge's own deadline applies besides the client's 300
    // seconds.
    return client_.Raw(ctx, method, path, body);
  }

 private:
  guardianapi::Client client_;
};
}  // namespace

std::shared_ptr<uibridge::GuardianClient> GuardianClientFor(const std::string& socketPath) {
  return std::make_shared<guardianBridgeClient>(socketPath);
}
}  // namespace qv::webwin
