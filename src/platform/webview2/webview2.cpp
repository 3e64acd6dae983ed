#include "platform/webview2/webview2.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/paths/paths.h"

namespace qv::platform::webview2 {

namespace {

using Json = nlohmann::json;
using Callback = std::function<void(const Json& result, const Json& error)>;
using Listener = std::function<void(const std::string& method, const Json& params)>;

bool DevToolsPortWanted() {
  const char* v = std::getenv("QV_WEBVIEW2_DEVTOOLS");
  return v && std::string(v) == "1";
}

std::string endpointPath(pid_t pid) {
  return SharedFacilityDir("webview2") + "/" + std::to_string(pid) + ".endpoint";
}

std::string messagesPath(pid_t pid) {
  return SharedFacilityDir("webview2") + "/" + std::to_string(pid) + ".messages";
}

std::string targetsPath(pid_t pid) {
  return SharedFacilityDir("webview2") + "/" + std::to_string(pid) + ".targets";
}

// While the pages may be looked at, which page target each window's controller shows, from
// the controller's delivery to its close: a test then takes the page of a window that is
// open, never one left from a window that has gone.
void recordTarget(winui::HWND hwnd, const std::string& target, bool shown) {
  static std::mutex mu;
  static auto* byWindow = new std::map<winui::HWND, std::string>;
  std::lock_guard<std::mutex> l(mu);
  if (shown) {
    (*byWindow)[hwnd] = target;
  } else {
    auto it = byWindow->find(hwnd);
    if (it == byWindow->end() || it->second != target) return;
    byWindow->erase(it);
  }
  Json all = Json::array();
  for (auto& [h, t] : *byWindow) all.push_back({{"hwnd", h}, {"target", t}});
  (void)base::WriteFileAtomic(targetsPath(::getpid()), all.dump() + "\n", 0644);
}

// While the pages may be looked at (the DevTools mode of the tests), each page message is
// recorded, one JSON line: the sender, the method and the parameters, a server link's text
// left out, since it is a credential.
void recordMessage(const std::string& source, const std::string& payload) {
  static std::mutex mu;
  auto parsed = base::ParsePlainJson(payload);
  Json j = parsed.ok() ? std::move(*parsed) : Json();
  Json line = {{"source", source}, {"method", nullptr}, {"params", nullptr}};
  if (j.is_object()) {
    if (j.contains("method")) line["method"] = j["method"];
    if (j.contains("params")) line["params"] = j["params"];
  }
  if (line["params"].is_object())
    for (const char* secret : {"link", "udp"})
      if (line["params"].contains(secret)) line["params"][secret] = "(left out)";
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::lock_guard<std::mutex> l(mu);
  int fd = ::open(messagesPath(::getpid()).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

// One browser process and its DevTools pipe.
class Browser {
 public:
  // Starts the browser; false when it cannot be started.
  bool Start(const std::string& exe, const std::string& userData) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0) return false;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
      ::close(toChild[0]);
      ::close(toChild[1]);
      return false;
    }
    // The stand-in runs in containers without the namespaces the sandbox needs.
    std::vector<std::string> args = {exe,
                                     "--headless=new",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-breakpad",
                                     "--disable-crash-reporter",
                                     "--password-store=basic",
                                     "--disable-features=Translate",
                                     "--remote-debugging-pipe",
                                     "--user-data-dir=" + userData};
    // The loopback DevTools port lets any local process drive the pages, so it is opened only
    // for a test that asks for it.
    if (DevToolsPortWanted()) args.push_back("--remote-debugging-port=0");
    // A blank page of the browser's own keeps it running while no window is open.
    args.push_back("about:blank");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The browser ends with its owner, as the runtime's processes do: it quits when its end
    // of the pipe closes, which the owner's exit does.
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::dup2(toChild[0], 3);
      ::dup2(fromChild[1], 4);
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    pid_ = pid;
    wfd_ = toChild[1];
    rfd_ = fromChild[0];
    userData_ = userData;
    reader_ = std::thread([this] { readLoop(); });
    // Told of every target's changes and end, for the closes below.
    Send("Target.setDiscoverTargets", {{"discover", true}}, "", nullptr);
    return true;
  }

  // Closes a page target for good. A close the browser takes while the page's navigation is
  // committing can be lost: the page then goes on at its new address, a page no one owns. So
  // a target being closed is closed again at each change the browser reports of it, until it
  // reports the target's end (a bounded number of times: a page that changes without end
  // does not keep this going).
  void CloseTarget(const std::string& target) {
    {
      std::lock_guard<std::mutex> l(mu_);
      closing_[target] = 0;
    }
    Send("Target.closeTarget", {{"targetId", target}}, "", nullptr);
  }

  void Send(const std::string& method, Json params, const std::string& session, Callback cb) {
    std::unique_lock<std::mutex> l(mu_);
    if (closed_) {
      // Answered outside the lock: the answer may send again (a close after a failed step).
      l.unlock();
      if (cb) cb(Json(), Json{{"message", "the browser is gone"}});
      return;
    }
    int id = ++nextID_;
    if (cb) pending_[id] = std::move(cb);
    Json m = {
        {"id", id}, {"method", method}, {"params", params.is_null() ? Json::object() : std::move(params)}};
    if (!session.empty()) m["sessionId"] = session;
    std::string text = m.dump(-1, ' ', false, Json::error_handler_t::replace);
    text.push_back('\0');
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(wfd_, text.data() + off, text.size() - off);
      if (n <= 0) break;
      off += n;
    }
  }
  bool Alive() {
    std::lock_guard<std::mutex> l(mu_);
    return !closed_;
  }
  void Listen(const std::string& session, Listener l) {
    std::lock_guard<std::mutex> g(mu_);
    listeners_[session] = std::move(l);
  }
  void Unlisten(const std::string& session) {
    std::lock_guard<std::mutex> g(mu_);
    listeners_.erase(session);
  }
  // The DevTools port the browser listens on, written once it is known.
  void PublishEndpoint() {
    for (int i = 0; i < 100; ++i) {
      std::ifstream f(userData_ + "/DevToolsActivePort");
      std::string port, path;
      if (f && std::getline(f, port) && std::getline(f, path)) {
        (void)base::WriteFileAtomic(endpointPath(::getpid()), "ws://127.0.0.1:" + port + path + "\n", 0644);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  void readLoop() {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(rfd_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, n);
      size_t z;
      while ((z = buf.find('\0')) != std::string::npos) {
        std::string msg = buf.substr(0, z);
        buf.erase(0, z + 1);
        dispatch(msg);
      }
    }
    std::map<int, Callback> pending;
    {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
      pending.swap(pending_);
    }
    for (auto& [id, cb] : pending) cb(Json(), Json{{"message", "the browser is gone"}});
  }
  void dispatch(const std::string& text) {
    auto parsed = base::ParsePlainJson(text);
    if (!parsed.ok() || !parsed->is_object()) return;
    Json m = std::move(*parsed);
    if (m.contains("id")) {
      Callback cb;
      {
        std::lock_guard<std::mutex> l(mu_);
        auto it = pending_.find(m["id"].get<int>());
        if (it == pending_.end()) return;
        cb = std::move(it->second);
        pending_.erase(it);
      }
      cb(m.value("result", Json::object()), m.value("error", Json()));
      return;
    }
    std::string method = m.value("method", "");
    if (!m.contains("sessionId") &&
        (method == "Target.targetInfoChanged" || method == "Target.targetDestroyed")) {
      return targetChanged(method, m.value("params", Json::object()));
    }
    Listener l;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = listeners_.find(m.value("sessionId", ""));
      if (it == listeners_.end()) return;
      l = it->second;
    }
    l(method, m.value("params", Json::object()));
  }

  void targetChanged(const std::string& method, const Json& p) {
    constexpr int kCloseTries = 8;
    bool destroyed = method == "Target.targetDestroyed";
    std::string target =
        destroyed ? p.value("targetId", "") : p.value("targetInfo", Json::object()).value("targetId", "");
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = closing_.find(target);
      if (it == closing_.end()) return;
      if (destroyed || ++it->second > kCloseTries) {
        closing_.erase(it);
        return;
      }
    }
    Send("Target.closeTarget", {{"targetId", target}}, "", nullptr);
  }

  std::mutex mu_;
  pid_t pid_ = 0;
  int wfd_ = -1, rfd_ = -1;
  std::string userData_;
  int nextID_ = 0;
  bool closed_ = false;
  std::map<int, Callback> pending_;
  std::map<std::string, Listener> listeners_;
  std::map<std::string, int> closing_;  // target -> closes sent again
  std::thread reader_;
};

// One browser per user data folder for the process's life, as the runtime keeps one.
struct Browsers {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Browser>> byFolder;
  std::vector<std::shared_ptr<Browser>> gone;  // kept: their reader threads end with the pipe
};
Browsers& browsers() {
  static auto* b = new Browsers;
  return *b;
}

// The page's side of the runtime: the web view object, its messages and new windows.
constexpr const char* kShim = R"JS((() => {
  const post = globalThis.__qvwvPost, open = globalThis.__qvwvNewWindow;
  if (typeof post !== 'function') return;
  try { delete globalThis.__qvwvPost; delete globalThis.__qvwvNewWindow; } catch (e) {}
  const listeners = new Set();
  const webview = Object.freeze({
    postMessage(message) { post(JSON.stringify(message === undefined ? null : message)); },
    addEventListener(type, fn) { if (type === 'message' && typeof fn === 'function') listeners.add(fn); },
    removeEventListener(type, fn) { listeners.delete(fn); },
  });
  if (!window.chrome) window.chrome = {};
  Object.defineProperty(window.chrome, 'webview', { value: webview });
  Object.defineProperty(window, '__qvwvDeliver', { value: data => {
    const ev = new MessageEvent('message', { data });
    for (const l of [...listeners]) { try { l(ev); } catch (e) { setTimeout(() => { throw e; }); } }
  } });
  window.open = function (url) { open(JSON.stringify({ uri: url === undefined ? '' : String(url) })); return null; };
})();)JS";

bool globMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

class ViewImpl;

class ControllerImpl : public Controller, public std::enable_shared_from_this<ControllerImpl> {
 public:
  ControllerImpl(std::shared_ptr<Browser> b, winui::HWND hwnd) : browser_(std::move(b)), hwnd_(hwnd) {}
  std::shared_ptr<WebView> GetCoreWebView2() override;
  HRESULT PutIsVisible(bool) override { return S_OK; }
  HRESULT PutBounds(const winui::Rect& r) override {
    std::string target = targetID_;
    auto b = browser_;
    int w = r.Right - r.Left, h = r.Bottom - r.Top;
    b->Send("Browser.getWindowForTarget", {{"targetId", target}}, "",
            [b, w, h](const Json& res, const Json& err) {
              if (!err.is_null() || !res.contains("windowId")) return;
              b->Send("Browser.setWindowBounds",
                      {{"windowId", res["windowId"]}, {"bounds", {{"width", w}, {"height", h}}}}, "",
                      nullptr);
            });
    return S_OK;
  }
  HRESULT MoveFocus(FocusReason) override { return S_OK; }
  HRESULT Close() override {
    if (closed_.exchange(true)) return S_OK;
    if (DevToolsPortWanted()) recordTarget(hwnd_, targetID_, false);
    browser_->Unlisten(session_);
    browser_->CloseTarget(targetID_);
    return S_OK;
  }

  std::shared_ptr<Browser> browser_;
  winui::HWND hwnd_;
  std::string targetID_, session_;
  std::shared_ptr<ViewImpl> view_;
  std::atomic<bool> closed_{false};
};

class ViewImpl : public WebView, public std::enable_shared_from_this<ViewImpl> {
 public:
  ViewImpl(std::shared_ptr<Browser> b, winui::HWND hwnd, std::string target, std::string session)
      : browser_(std::move(b)), hwnd_(hwnd), target_(std::move(target)), session_(std::move(session)) {}

  std::shared_ptr<Settings> GetSettings() override { return settings_; }
  void AddNavigationStarting(std::function<void(NavigationStartingArgs&)> h) override {
    std::lock_guard<std::mutex> l(mu_);
    nav_.push_back(std::move(h));
  }
  void AddNewWindowRequested(std::function<void(NewWindowRequestedArgs&)> h) override {
    std::lock_guard<std::mutex> l(mu_);
    newWin_.push_back(std::move(h));
  }
  void AddWebMessageReceived(std::function<void(const WebMessageReceivedArgs&)> h) override {
    std::lock_guard<std::mutex> l(mu_);
    msg_.push_back(std::move(h));
  }
  void AddWebResourceRequested(std::function<void(WebResourceRequestedArgs&)> h) override {
    std::lock_guard<std::mutex> l(mu_);
    res_.push_back(std::move(h));
  }
  HRESULT AddWebResourceRequestedFilter(const std::string& pattern, ResourceContext) override {
    std::lock_guard<std::mutex> l(mu_);
    filters_.push_back(pattern);
    return S_OK;
  }
  HRESULT AddScriptToExecuteOnDocumentCreated(
      const std::string& script, std::function<void(HRESULT, const std::string&)> done) override {
    auto hwnd = hwnd_;
    browser_->Send("Page.addScriptToEvaluateOnNewDocument", {{"source", script}}, session_,
                   [hwnd, done](const Json& res, const Json& err) {
                     HRESULT hr = err.is_null() ? S_OK : E_FAIL;
                     std::string id = res.value("identifier", "");
                     if (done) winui::PostWindowThreadTask(hwnd, [done, hr, id] { done(hr, id); });
                   });
    return S_OK;
  }
  HRESULT Navigate(const std::string& uri) override {
    browser_->Send("Page.navigate", {{"url", uri}}, session_, nullptr);
    return S_OK;
  }
  HRESULT ExecuteScript(const std::string& script,
                        std::function<void(HRESULT, const std::string&)> done) override {
    auto hwnd = hwnd_;
    browser_->Send("Runtime.evaluate", {{"expression", script}, {"returnByValue", true}}, session_,
                   [hwnd, done](const Json& res, const Json& err) {
                     HRESULT hr = err.is_null() && !res.contains("exceptionDetails") ? S_OK : E_FAIL;
                     std::string value = "null";
                     if (res.contains("result") && res["result"].contains("value"))
                       value = res["result"]["value"].dump();
                     if (done) winui::PostWindowThreadTask(hwnd, [done, hr, value] { done(hr, value); });
                   });
    return S_OK;
  }
  HRESULT PostWebMessageAsJson(const std::string& json) override {
    auto j = base::ParsePlainJson(json);
    if (!j.ok()) return E_INVALIDARG;
    browser_->Send("Runtime.evaluate",
                   {{"expression", "window.__qvwvDeliver && window.__qvwvDeliver(" + j->dump() + ")"}},
                   session_, nullptr);
    return S_OK;
  }

  // Events of the page target, on the browser's reader thread.
  void OnEvent(const std::string& method, const Json& p) {
    if (method == "Fetch.requestPaused") {
      std::string id = p.value("requestId", "");
      std::string url = p["request"].value("url", "");
      if (p["request"].contains("urlFragment")) url += p["request"].value("urlFragment", "");
      bool navigation = p.value("resourceType", "") == "Document" && p.value("frameId", "") == target_;
      auto self = shared_from_this();
      if (!winui::PostWindowThreadTask(hwnd_,
                                       [self, id, url, navigation] { self->request(id, url, navigation); }))
        browser_->Send("Fetch.failRequest", {{"requestId", id}, {"errorReason", "Aborted"}}, session_,
                       nullptr);
    } else if (method == "Runtime.executionContextCreated") {
      auto& c = p["context"];
      auto aux = c.value("auxData", Json::object());
      std::lock_guard<std::mutex> l(mu_);
      if (aux.value("frameId", "") == target_ && aux.value("isDefault", false))
        mainContexts_.insert(c.value("id", 0));
    } else if (method == "Runtime.executionContextDestroyed") {
      std::lock_guard<std::mutex> l(mu_);
      mainContexts_.erase(p.value("executionContextId", 0));
    } else if (method == "Runtime.executionContextsCleared") {
      std::lock_guard<std::mutex> l(mu_);
      mainContexts_.clear();
    } else if (method == "Page.frameNavigated") {
      auto& f = p["frame"];
      if (!f.contains("parentId")) {
        std::lock_guard<std::mutex> l(mu_);
        mainURL_ = f.value("url", "") + f.value("urlFragment", "");
      }
    } else if (method == "Runtime.bindingCalled") {
      std::string name = p.value("name", ""), payload = p.value("payload", "");
      const int contextID = p.value("executionContextId", 0);
      {
        std::lock_guard<std::mutex> l(mu_);
        if (!mainContexts_.count(contextID)) return;  // not the top document
      }
      if (name == "__qvwvPost") {
        // The sender is the document that made the call, asked in its own context: the
        // frame's last navigation event may not have been read yet when the message is.
        auto self = shared_from_this();
        browser_->Send("Runtime.evaluate",
                       {{"expression", "location.href"}, {"contextId", contextID}, {"returnByValue", true}},
                       session_, [self, payload](const Json& res, const Json& err) {
                         if (!err.is_null() || !res.contains("result") || !res["result"].contains("value") ||
                             !res["result"]["value"].is_string())
                           return;  // the document is gone: nobody to answer
                         std::string source = res["result"]["value"].get<std::string>();
                         if (DevToolsPortWanted()) recordMessage(source, payload);
                         winui::PostWindowThreadTask(self->hwnd_, [self, source, payload] {
                           WebMessageReceivedArgs a{source, payload};
                           for (auto& h : self->handlers(self->msg_)) h(a);
                         });
                       });
      } else if (name == "__qvwvNewWindow") {
        auto j = base::ParsePlainJson(payload);
        std::string uri = j.ok() && j->is_object() ? j->value("uri", "") : "";
        auto self = shared_from_this();
        winui::PostWindowThreadTask(hwnd_, [self, uri] {
          NewWindowRequestedArgs a{uri};
          for (auto& h : self->handlers(self->newWin_)) h(a);
          // Unhandled, the runtime opens the popup in a window of its own.
          if (!a.Handled)
            self->browser_->Send("Target.createTarget", {{"url", uri}, {"newWindow", true}}, "", nullptr);
        });
      }
    }
  }

 private:
  template <class H>
  std::vector<H> handlers(const std::vector<H>& v) {
    std::lock_guard<std::mutex> l(mu_);
    return v;
  }
  // A paused request, on the window's thread: the navigation policy, then the resource filter.
  void request(const std::string& id, const std::string& url, bool navigation) {
    if (navigation) {
      NavigationStartingArgs a{url};
      for (auto& h : handlers(nav_)) h(a);
      if (a.Cancel) {
        browser_->Send("Fetch.failRequest", {{"requestId", id}, {"errorReason", "Aborted"}}, session_,
                       nullptr);
        return;
      }
    }
    bool filtered = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (auto& f : filters_) filtered = filtered || globMatch(f, url);
    }
    if (filtered) {
      WebResourceRequestedArgs a{url, nullptr};
      for (auto& h : handlers(res_)) h(a);
      if (a.Response) {
        Json headers = Json::array();
        for (auto& line : base::Split(a.Response->Headers, "\r\n")) {
          auto colon = line.find(':');
          if (colon == std::string::npos) continue;
          headers.push_back({{"name", std::string(base::TrimSpace(line.substr(0, colon)))},
                             {"value", std::string(base::TrimSpace(line.substr(colon + 1)))}});
        }
        Json f = {{"requestId", id},
                  {"responseCode", a.Response->StatusCode},
                  {"responseHeaders", headers},
                  {"body", base::Base64Encode(a.Response->Content ? *a.Response->Content : std::string())}};
        if (!a.Response->ReasonPhrase.empty()) f["responsePhrase"] = a.Response->ReasonPhrase;
        browser_->Send("Fetch.fulfillRequest", f, session_, nullptr);
        return;
      }
    }
    browser_->Send("Fetch.continueRequest", {{"requestId", id}}, session_, nullptr);
  }

  std::shared_ptr<Browser> browser_;
  winui::HWND hwnd_;
  std::string target_, session_;
  std::shared_ptr<Settings> settings_ = std::make_shared<Settings>();
  std::mutex mu_;
  std::vector<std::function<void(NavigationStartingArgs&)>> nav_;
  std::vector<std::function<void(NewWindowRequestedArgs&)>> newWin_;
  std::vector<std::function<void(const WebMessageReceivedArgs&)>> msg_;
  std::vector<std::function<void(WebResourceRequestedArgs&)>> res_;
  std::vector<std::string> filters_;
  std::set<int> mainContexts_;
  std::string mainURL_;
};

std::shared_ptr<WebView> ControllerImpl::GetCoreWebView2() {
  return view_;
}

// A made controller on its way to its window's thread. The completion takes it there; when it
// never runs (the window was gone before the task could be posted, or its thread ended with
// the task still queued), no one will ever own the page it made, and the page is closed here.
struct ControllerHandoff {
  std::shared_ptr<ControllerImpl> c;
  bool taken = false;
  ~ControllerHandoff() {
    if (!taken) c->Close();
  }
};

// Sends the commands one after the other; done gets the first error (or none).
void sendChain(std::shared_ptr<Browser> b, std::vector<std::pair<std::string, Json>> cmds, size_t i,
               std::string session, std::function<void(bool ok)> done) {
  if (i == cmds.size()) return done(true);
  auto [method, params] = cmds[i];
  b->Send(method, params, session, [b, cmds, i, session, done](const Json&, const Json& err) {
    if (!err.is_null()) return done(false);
    sendChain(b, cmds, i + 1, session, done);
  });
}

class EnvironmentImpl : public Environment {
 public:
  explicit EnvironmentImpl(std::shared_ptr<Browser> b) : browser_(std::move(b)) {}

  HRESULT CreateCoreWebView2Controller(
      winui::HWND parent, std::function<void(HRESULT, std::shared_ptr<Controller>)> done) override {
    winui::Rect r;
    if (!winui::GetClientRect(parent, &r)) return E_INVALIDARG;
    auto b = browser_;
    auto fail = [parent, done] { winui::PostWindowThreadTask(parent, [done] { done(E_FAIL, nullptr); }); };
    Json create = {{"url", "about:blank"}, {"newWindow", true}, {"width", r.Right}, {"height", r.Bottom}};
    b->Send("Target.createTarget", create, "", [b, parent, done, fail](const Json& res, const Json& err) {
      if (!err.is_null() || !res.contains("targetId")) return fail();
      std::string target = res["targetId"];
      b->Send("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, "",
              [b, parent, done, fail, target](const Json& res, const Json& err) {
                if (!err.is_null() || !res.contains("sessionId")) {
                  b->CloseTarget(target);
                  return fail();
                }
                std::string session = res["sessionId"];
                auto c = std::make_shared<ControllerImpl>(b, parent);
                c->targetID_ = target;
                c->session_ = session;
                c->view_ = std::make_shared<ViewImpl>(b, parent, target, session);
                std::weak_ptr<ViewImpl> weak = c->view_;
                b->Listen(session, [weak](const std::string& m, const Json& p) {
                  if (auto v = weak.lock()) v->OnEvent(m, p);
                });
                std::vector<std::pair<std::string, Json>> cmds = {
                    {"Page.enable", Json::object()},
                    {"Runtime.enable", Json::object()},
                    {"Runtime.addBinding", {{"name", "__qvwvPost"}}},
                    {"Runtime.addBinding", {{"name", "__qvwvNewWindow"}}},
                    {"Page.addScriptToEvaluateOnNewDocument", {{"source", kShim}}},
                    {"Fetch.enable",
                     {{"patterns", Json::array({{{"urlPattern", "*"}, {"requestStage", "Request"}}})}}},
                };
                sendChain(b, cmds, 0, session, [parent, done, c, fail](bool ok) {
                  if (!ok) {
                    c->Close();
                    return fail();
                  }
                  auto handoff = std::make_shared<ControllerHandoff>();
                  handoff->c = c;
                  winui::PostWindowThreadTask(parent, [done, handoff] {
                    handoff->taken = true;
                    auto c = handoff->c;
                    if (DevToolsPortWanted()) recordTarget(c->hwnd_, c->targetID_, true);
                    done(S_OK, c);
                  });
                });
              });
    });
    return S_OK;
  }

  std::shared_ptr<WebResourceResponse> CreateWebResourceResponse(Stream content, int status,
                                                                 const std::string& reason,
                                                                 const std::string& headers) override {
    auto r = std::make_shared<WebResourceResponse>();
    r->Content = std::move(content);
    r->StatusCode = status;
    r->ReasonPhrase = reason;
    r->Headers = headers;
    return r;
  }

 private:
  std::shared_ptr<Browser> browser_;
};

struct Library {
  std::set<std::string> exports;
  std::string browser;
};

std::optional<Library> readLibrary(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  Library lib;
  std::string line;
  while (std::getline(f, line)) {
    auto t = std::string(base::TrimSpace(line));
    if (t.rfind("export ", 0) == 0) lib.exports.insert(std::string(base::TrimSpace(t.substr(7))));
    if (t.rfind("browser ", 0) == 0) lib.browser = std::string(base::TrimSpace(t.substr(8)));
  }
  return lib;
}

HRESULT createEnvironment(const std::string& browserExe, const std::string& userDataFolder,
                          EnvironmentCompleted done) {
  auto queue = winui::CurrentThreadQueue();
  std::string folder = userDataFolder + "/EBWebView";
  std::shared_ptr<Browser> b;
  bool fresh = false;
  {
    std::lock_guard<std::mutex> l(browsers().mu);
    auto& slot = browsers().byFolder[folder];
    if (slot && !slot->Alive()) {
      browsers().gone.push_back(slot);
      slot = nullptr;
    }
    if (!slot) {
      if (!MakeDirs(folder, 0700)) return E_FAIL;
      auto nb = std::make_shared<Browser>();
      if (browserExe.empty() || ::access(browserExe.c_str(), X_OK) != 0 || !nb->Start(browserExe, folder)) {
        browsers().byFolder.erase(folder);
        browsers().gone.push_back(nb);
        return E_FAIL;
      }
      slot = nb;
      fresh = true;
    }
    b = slot;
  }
  b->Send("Browser.getVersion", Json::object(), "",
          [b, fresh, queue, done, folder](const Json&, const Json& err) {
            if (!err.is_null()) {
              {
                std::lock_guard<std::mutex> l(browsers().mu);
                if (browsers().byFolder[folder] == b) browsers().byFolder.erase(folder);
                browsers().gone.push_back(b);
              }
              winui::PostThreadTask(queue, [done] { done(E_FAIL, nullptr); });
              return;
            }
            if (fresh && DevToolsPortWanted()) b->PublishEndpoint();
            auto env = std::make_shared<EnvironmentImpl>(b);
            winui::PostThreadTask(queue, [done, env] { done(S_OK, env); });
          });
  return S_OK;
}

}  // namespace

std::optional<EntryPoint> LoadEntryPoint(const std::string& libraryPath, const std::string& exportName) {
  auto lib = readLibrary(libraryPath);
  if (!lib || !lib->exports.count(exportName)) return std::nullopt;
  std::string browser = lib->browser;
  return EntryPoint([browser](const std::string& folder, EnvironmentCompleted done) {
    return createEnvironment(browser, folder, std::move(done));
  });
}

base::Result<std::string> BrowserEndpoint(pid_t pid) {
  auto text = base::ReadFile(endpointPath(pid));
  if (!text.ok()) return text.error();
  return std::string(base::TrimSpace(*text));
}

base::Result<std::vector<base::Json>> RecordedMessages(pid_t pid) {
  auto text = base::ReadFile(messagesPath(pid));
  if (!text.ok()) return text.error();
  std::vector<base::Json> out;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    auto j = base::ParseJson(line);
    if (j.ok()) out.push_back(*j);
  }
  return out;
}

base::Result<std::map<winui::HWND, std::string>> WindowTargets(pid_t pid) {
  std::map<winui::HWND, std::string> out;
  auto text = base::ReadFile(targetsPath(pid));
  if (!text.ok()) return out;  // no window has shown a page yet
  auto j = base::ParseJson(*text);
  if (!j.ok()) return j.error();
  if (!j->is_array()) return base::New("the window targets are not a list");
  for (auto& e : *j)
    if (e.is_object()) out[e.value("hwnd", winui::HWND{0})] = e.value("target", "");
  return out;
}

base::Error WriteLibrary(const std::string& path, const std::vector<std::string>& exports,
                         const std::string& browser) {
  std::string text;
  for (auto& e : exports) text += "export " + e + "\n";
  if (!browser.empty()) text += "browser " + browser + "\n";
  auto slash = path.rfind('/');
  if (slash != std::string::npos) MakeDirs(path.substr(0, slash), 0755);
  return base::WriteFileAtomic(path, text, 0644);
}

}  // namespace qv::platform::webview2
