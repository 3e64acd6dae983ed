#include "tray/webwin/webhost_internal.h"

#include <map>

#include "base/bounded_thread.h"
#include "base/context.h"
#include "base/format.h"
#include "platform/display/display.h"
#include "platform/paths/paths.h"
#include "tray/traylang/traylang.h"

namespace qv::webwin {

namespace {

namespace ui = platform::winui;
namespace wv = platform::webview2;

constexpr const char* kClassName = "qvWebWindow";
constexpr int32_t kPanelMargin = 12;

// Window handles to their windows, for the window procedure of every window thread.
std::mutex registryMu;
std::map<ui::HWND, std::shared_ptr<WebWindow>>& registry() {
  static auto* r = new std::map<ui::HWND, std::shared_ptr<WebWindow>>;
  return *r;
}
std::shared_ptr<WebWindow> lookup(ui::HWND h) {
  std::lock_guard<std::mutex> l(registryMu);
  auto it = registry().find(h);
  return it == registry().end() ? nullptr : it->second;
}

void signal(WebWindow& w, base::Error err) {
  std::lock_guard<std::mutex> l(w.readyMu);
  if (w.ready) return;
  w.ready = std::move(err);
  w.readyCv.notify_all();
}

void fail(WebWindow& w, base::Error err) {
  signal(w, std::move(err));
  ui::HWND h;
  {
    std::lock_guard<std::mutex> l(w.mu);
    h = w.hwnd;
  }
  if (h) ui::DestroyWindow(h);
}

void drain(WebWindow& w) {
  std::vector<std::function<void()>> actions;
  {
    std::lock_guard<std::mutex> l(w.mu);
    actions.swap(w.queue);
  }
  for (auto& a : actions) a();
}

void resize(WebWindow& w) {
  if (!w.controller) return;
  ui::HWND h;
  {
    std::lock_guard<std::mutex> l(w.mu);
    h = w.hwnd;
  }
  ui::GetClientRect(h, &w.bounds);
  w.controller->PutBounds(w.bounds);
}

void postWebMessage(WebWindow& w, const std::string& bytes) {
  if (w.view) w.view->PostWebMessageAsJson(bytes);
}

void dismiss(WebWindow& w) {
  if (w.onDismiss) w.onDismiss();
  CloseWindow(w);
}

void destroyed(WebWindow& w) {
  if (w.controller) w.controller->Close();
  w.view.reset();
  w.controller.reset();
  w.env.reset();
  {
    std::lock_guard<std::mutex> l(w.mu);
    w.hwnd = 0;
    w.closed = true;
    w.queue.clear();
  }
  // Whoever waits for the window is answered now, not once its thread has ended: a click that
  // follows then finds the window closed and waits for that end itself.
  signal(w, base::MakeError<ClosedBeforeReadyError>());
}

ui::LRESULT webWndProc(ui::HWND hwnd, uint32_t msg, ui::WPARAM wp, ui::LPARAM lp) {
  auto w = lookup(hwnd);
  if (!w) return ui::DefWindowProcW(hwnd, msg, wp, lp);
  bool panel = w->page.Key == "panel";
  if (panel && msg == ui::WM_ACTIVATE && (wp & 0xFFFF) == ui::WA_INACTIVE) dismiss(*w);
  if (panel && msg == ui::WM_KEYDOWN && wp == ui::VK_ESCAPE) {
    dismiss(*w);
    return 0;
  }
  switch (msg) {
    case ui::WM_DESTROY: {
      destroyed(*w);
      std::lock_guard<std::mutex> l(registryMu);
      registry().erase(hwnd);
      ui::PostQuitMessage(0);
      return 0;
    }
    case ui::WM_SIZE:
      resize(*w);
      return 0;
    case kWakeMessage:
      drain(*w);
      return 0;
    default:
      return ui::DefWindowProcW(hwnd, msg, wp, lp);
  }
}

base::Error registerWebWindowClass() {
  static base::Error err = [] {
    auto e = ui::RegisterClassExW({kClassName, webWndProc});
    return e ? base::Errorf("RegisterClassExW: %w", e) : base::Error{};
  }();
  return err;
}

int32_t scaled(int32_t v, uint32_t dpi) {
  return dpi <= 96 ? v : static_cast<int32_t>(int64_t{v} * dpi / 96);
}

void onResource(WebWindow& w, wv::WebResourceRequestedArgs& a) {
  if (!w.env) return;
  auto asset = webui::ServeUIAsset(*w.files, a.RequestUri);
  // The body sits in memory and is never written to disk.
  wv::Stream stream =
      asset.Body.empty() ? nullptr : std::make_shared<const std::string>(std::move(asset.Body));
  auto response = w.env->CreateWebResourceResponse(stream, asset.Status, asset.Reason, asset.Headers);
  if (response) a.Response = response;
}

void onWebMessage(const std::shared_ptr<WebWindow>& w, const wv::WebMessageReceivedArgs& a) {
  if (!webui::UIAssetPath(a.Source)) return;  // only the program's own pages get an answer
  std::string message = a.WebMessageAsJson;
  // Each message on a task of its own: the page pairs the replies by id.
  base::BoundedThread task([w, message] {
    std::string reply = w->bridge.HandleMessage(base::Context::Background(), message);
    PostAction(w, [w, reply] { postWebMessage(*w, reply); });
  });
  (void)task.JoinUntil(std::chrono::steady_clock::now(), w);
}

void controllerReady(const std::shared_ptr<WebWindow>& w, const std::string& entry, wv::HRESULT hr,
                     std::shared_ptr<wv::Controller> c) {
  // The window closed while its view was being made: nothing will ever show or close that
  // view but this.
  if (Closed(*w)) {
    if (c) c->Close();
    return;
  }
  if (auto e = HResultError("create WebView2 controller", hr)) return fail(*w, e);
  if (!c) return fail(*w, base::New("create WebView2 controller: no controller"));
  w->controller = c;
  w->view = c->GetCoreWebView2();
  if (!w->view) return fail(*w, base::New("WebView2 controller has no webview"));
  if (auto s = w->view->GetSettings()) {
    s->PutAreDevToolsEnabled(false);
    s->PutIsStatusBarEnabled(false);
    s->PutAreHostObjectsAllowed(false);
  }
  std::weak_ptr<WebWindow> weak = w;
  w->view->AddNavigationStarting([](wv::NavigationStartingArgs& a) {
    if (!webui::UIAssetPath(a.Uri)) a.Cancel = true;
  });
  w->view->AddNewWindowRequested([](wv::NewWindowRequestedArgs& a) { a.Handled = true; });
  w->view->AddWebMessageReceived([weak](const wv::WebMessageReceivedArgs& a) {
    if (auto s = weak.lock()) onWebMessage(s, a);
  });
  w->view->AddWebResourceRequested([weak](wv::WebResourceRequestedArgs& a) {
    if (auto s = weak.lock()) onResource(*s, a);
  });
  w->view->AddWebResourceRequestedFilter(std::string(webui::kUIOrigin) + "/*", wv::ResourceContext::kAll);
  c->PutIsVisible(true);
  resize(*w);
  if (w->page.Key == "panel") c->MoveFocus(wv::FocusReason::kProgrammatic);
  w->view->AddScriptToExecuteOnDocumentCreated(webui::WebBootstrapScript(traylang::CurrentTrayLang()),
                                               [weak, entry](wv::HRESULT, const std::string&) {
                                                 auto s = weak.lock();
                                                 if (!s) return;
                                                 Navigate(*s, entry);
                                                 signal(*s, {});
                                               });
}

base::Error create(const std::shared_ptr<WebWindow>& w, const std::string& entry,
                   const EnvironmentCreator& creator) {
  if (auto e = registerWebWindowClass()) return e;
  uint32_t dpi = platform::display::GetDpiForSystem().value_or(96);
  int32_t width = scaled(w->page.Width, dpi), height = scaled(w->page.Height, dpi);
  ui::CreateWindowParams p;
  p.ClassName = kClassName;
  p.Title = w->page.Title;
  bool panel = w->page.Key == "panel";
  if (panel) {
    auto r = placement::PopupBounds(width, height, scaled(kPanelMargin, dpi),
                                    w->iconRect ? w->iconRect() : std::nullopt);
    p.X = r.Left;
    p.Y = r.Top;
    p.Width = r.Right - r.Left;
    p.Height = r.Bottom - r.Top;
    p.ExStyle = ui::WS_EX_TOPMOST | ui::WS_EX_TOOLWINDOW;
    p.Style = ui::WS_POPUP | ui::WS_CLIPCHILDREN;
  } else {
    p.Width = width;
    p.Height = height;
    p.Style = ui::WS_OVERLAPPEDWINDOW;
  }
  auto h = ui::CreateWindowExW(p);
  if (!h.ok()) return base::Errorf("CreateWindowExW: %w", h.error());
  {
    std::lock_guard<std::mutex> l(w->mu);
    w->hwnd = *h;
  }
  {
    std::lock_guard<std::mutex> l(registryMu);
    registry()[*h] = w;
  }
  ui::ShowWindow(*h, ui::SW_SHOW);
  if (panel) ui::SetForegroundWindow(*h);

  std::string cache = platform::UserCacheDir();
  if (cache.empty()) return base::New("the user's cache folder cannot be found");
  std::string folder = cache + "/qv/WebView2";
  if (!platform::MakeDirs(folder, 0700)) return base::Errorf("create %s: the folder cannot be made", folder);

  std::weak_ptr<WebWindow> weak = w;
  return creator(folder, [weak, entry](wv::HRESULT hr, std::shared_ptr<wv::Environment> env) {
    auto s = weak.lock();
    if (!s || Closed(*s)) return;
    if (auto e = HResultError("create WebView2 environment", hr))
      return fail(*s, base::MakeError<WebView2UnavailableError>(e.Message()));
    if (!env)
      return fail(*s,
                  base::MakeError<WebView2UnavailableError>("create WebView2 environment: no environment"));
    s->env = env;
    ui::HWND hwnd;
    {
      std::lock_guard<std::mutex> l(s->mu);
      hwnd = s->hwnd;
    }
    auto hr2 = env->CreateCoreWebView2Controller(
        hwnd, [weak, entry](wv::HRESULT hr, std::shared_ptr<wv::Controller> c) {
          if (auto s = weak.lock()) controllerReady(s, entry, hr, std::move(c));
        });
    if (auto e = HResultError("CreateCoreWebView2Controller", hr2)) fail(*s, e);
  });
}

void forget(WebWindow& w) {
  if (auto* set = w.set.load()) set->Forget(&w);
  signal(w, base::MakeError<ClosedBeforeReadyError>());
}

void run(std::shared_ptr<WebWindow> w, std::string entry, EnvironmentCreator creator) {
  // The apartment of this thread is its message queue: every callback of the runtime comes
  // back through the loop below.
  if (auto e = create(w, entry, creator)) {
    signal(*w, e);
    ui::HWND h;
    {
      std::lock_guard<std::mutex> l(w->mu);
      h = w->hwnd;
    }
    if (h) ui::DestroyWindow(h);
    forget(*w);
    return;
  }
  ui::MSG msg;
  while (ui::GetMessageW(&msg) > 0) {
    ui::TranslateMessage(msg);
    ui::DispatchMessageW(msg);
  }
  forget(*w);
}

}  // namespace

void PostAction(const std::shared_ptr<WebWindow>& w, std::function<void()> action) {
  ui::HWND h;
  {
    std::lock_guard<std::mutex> l(w->mu);
    h = w->hwnd;
    if (!h) return;
    w->queue.push_back(std::move(action));
  }
  ui::PostMessageW(h, kWakeMessage, 0, 0);
}

void CloseWindow(WebWindow& w) {
  ui::HWND h;
  {
    std::lock_guard<std::mutex> l(w.mu);
    h = w.hwnd;
  }
  if (h) ui::PostMessageW(h, ui::WM_CLOSE, 0, 0);
}

bool Closed(WebWindow& w) {
  std::lock_guard<std::mutex> l(w.mu);
  return w.closed;
}

void Navigate(WebWindow& w, const std::string& entry) {
  if (w.view) w.view->Navigate(std::string(webui::kUIOrigin) + "/" + entry);
}

void BringForward(WebWindow& w) {
  ui::HWND h;
  {
    std::lock_guard<std::mutex> l(w.mu);
    h = w.hwnd;
  }
  ui::ShowWindow(h, ui::SW_RESTORE);
  ui::SetForegroundWindow(h);
}

void ExecuteScript(WebWindow& w, const std::string& script) {
  if (w.view) w.view->ExecuteScript(script, nullptr);
}

void StartWindowThread(const std::shared_ptr<WebWindow>& w, const std::string& entry,
                       EnvironmentCreator creator) {
  // Dedicated to the window for its whole life; it ends when the window is destroyed.
  base::BoundedThread t([w, entry, creator] { run(w, entry, creator); });
  (void)t.JoinUntil(std::chrono::steady_clock::now(), w);
}

std::optional<base::Error> WaitReady(WebWindow& w, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(w.readyMu);
  if (!w.readyCv.wait_for(l, limit, [&] { return w.ready.has_value(); })) return std::nullopt;
  return *w.ready;
}

}  // namespace qv::webwin
