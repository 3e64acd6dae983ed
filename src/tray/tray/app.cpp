// The tray's start: the icon and its menu, one task per item, the status loop and the rate
// sampler. Nothing is saved; the next start reads everything again.
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "base/bounded_thread.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "guardian/guardianapi/client.h"
#include "install/elevate/elevate.h"
#include "install/install/install.h"
#include "platform/notifyicon/notifyicon.h"
#include "platform/paths/paths.h"
#include "tray/netrate/netrate.h"
#include "tray/tray/tray.h"
#include "tray/tray/tray_internal.h"
#include "tray/traylang/traylang.h"
#include "tray/webwin/webwin.h"

namespace qv::tray {

namespace {

namespace ni = platform::notifyicon;

// A menu item as the actions and the refreshes see it.
class MenuItem : public AutostartMenu {
 public:
  // Keeps a reference to the icon, so the icon must outlive the item. App declares icon before
  // items, and members are destroyed in reverse order.
  MenuItem(ni::Icon& icon, int index) : icon_(icon), index_(index) {}
  int Index() const { return index_; }
  void Check() override { icon_.CheckItem(index_, true); }
  void Uncheck() override { icon_.CheckItem(index_, false); }
  void Enable() override { icon_.EnableItem(index_, true); }
  void Disable() override { icon_.EnableItem(index_, false); }
  void SetTitle(const std::string& t) override { icon_.SetItemTitle(index_, t); }
  void SetTooltip(const std::string& t) override { icon_.SetItemTooltip(index_, t); }
  void Show(bool shown) { icon_.ShowItem(index_, shown); }

 private:
  ni::Icon& icon_;
  int index_;
};

// One item's task: takes a click only while it waits for one, so a click that arrives while
// the previous one is still handled is dropped.
class ItemTask {
 public:
  // Returns false, and the click is lost, while the task is busy or already has a click to take.
  // Never blocks for the length of an action.
  bool Offer() {
    std::lock_guard<std::mutex> l(mu_);
    if (!waiting_ || pending_) return false;
    pending_ = true;
    cv_.notify_one();
    return true;
  }
  // Runs f for each click until ctx ends.
  void Serve(const base::Context& ctx, const std::function<void()>& f) {
    // Ending the context does not wake a condition variable by itself, so this hook sets stop_ and
    // notifies.
    uint64_t id = ctx.OnDone([this] {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
      cv_.notify_one();
    });
    for (;;) {
      {
        std::unique_lock<std::mutex> l(mu_);
        waiting_ = true;
        cv_.wait(l, [&] { return pending_ || stop_; });
        waiting_ = false;
        // Checked before the pending click, so a click that arrives together with shutdown is not
        // run.
        if (stop_) break;
        pending_ = false;
      }
      // Called without mu_, so Offer can turn clicks away at once however long the action takes.
      f();
    }
    // The hook points at this object and must not remain registered once Serve has returned.
    ctx.RemoveOnDone(id);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Ready from the start: a click that comes before the task first waits is not lost.
  bool waiting_ = true, pending_ = false, stop_ = false;
};

struct App {
  std::unique_ptr<ni::Icon> icon;
  base::Context ctx;
  base::CancelFunc cancel;
  std::string exePath;
  TrayReadings readings;
  UpdateCache updates;
  netrate::RateMeter meter;
  // Written by the poll loop and read from item tasks and window callbacks on other threads, hence
  // atomic.
  std::atomic<TrayState> state{kUnconfirmed};
  std::unique_ptr<webwin::WebWindows> windows;
  ActionHandlers actions;
  std::map<int, std::unique_ptr<MenuItem>> items;  // by action id
  // Map nodes do not move, so the task pointers handed to threads stay valid as items are added;
  // an ItemTask could not be moved anyway because of its mutex.
  std::map<int, ItemTask> tasks;
  std::mutex threadsMu;
  std::vector<base::BoundedThread> threads;

  // Called from onReady, the poll loop and the left-click handler, which run on different threads,
  // so the list is locked.
  void spawn(std::function<void()> f) {
    std::lock_guard<std::mutex> l(threadsMu);
    threads.emplace_back(std::move(f));
  }

  void addItem(int id, bool checkBox = false) {
    Presentation p = presentationFor(id);
    items[id] = std::make_unique<MenuItem>(*icon, icon->AddItem(p.title, p.tooltip, checkBox));
    // Creates the task in place.
    tasks[id];
  }

  void onReady();
  void pollLoop();
};

// Fills the menu from top to bottom, then the actions, then the windows, and only then starts the
// item tasks, the click handler and the poll loop. That order matters: the tasks use actions and
// windows without checking that they are set, and the poll loop expects its items to exist.
void App::onReady() {
  exePath = executablePath();
  addItem(kPanel);
  icon->AddSeparator();
  for (int id : {kConnect, kDisconnect, kSetUp, kReconnect}) addItem(id);
  icon->AddSeparator();
  for (int id : {kRules, kServers, kApps, kChecks, kDevices}) addItem(id);
  icon->AddSeparator();
  readings = trayReadingsFor(kConfigPath);
  addItem(kSignIn, true);
  refreshAutostart(*items[kSignIn], readings.autostart);
  addItem(kAutoSwitch, true);
  refreshAutoSwitch(*items[kAutoSwitch], guardianAutoSwitch);
  for (int id : {kUpdate, kOpenStatus, kViewLogs, kCloseTray}) addItem(id);
  spawn([this] { netrate::SampleNetworkRate(meter, ctx); });
  state.store(kUnconfirmed);

  actions.confirm = confirmBox;
  actions.elevate = elevateRun;
  actions.show = showBox;
  actions.clipboard = readClipboardText;
  actions.autostart = readings.autostart;
  actions.status = [this] { return statusMessageWith(readings.readers); };
  actions.logs = openLogs;
  actions.exePath = exePath;
  actions.setTrayLoginAutostart = install::SetTrayLoginAutostart;
  actions.updates = &updates;
  actions.quit = [this] { icon->Quit(); };
  actions.asOwner = ownerAction;
  actions.autoSwitch = guardianAutoSwitch;
  actions.setAutoSwitch = [this](bool on) {
    auto err = setGuardianAutoSwitch(on);
    // Read back even if the change failed, so the tick shows what the Guardian reports and not
    // what was asked for.
    refreshAutoSwitch(*items[kAutoSwitch], guardianAutoSwitch);
    return err;
  };
  actions.openWindow = [this](const std::string& key) { return windows->Open(key); };
  actions.currentState = [this] { return state.load(); };
  actions.ownerSID = elevate::CurrentUserSID();

  webwin::WebHostDeps web;
  web.Guardian = webwin::GuardianClientFor(platform::MapWindowsPath(kGuardianSocket));
  web.Reconnect = [this] { return actions.reconnectFromWindow(); };
  web.Clipboard = readClipboardText;
  web.SetupLink = [](const std::string& text) { return parseSetupLink(text); };
  web.SetProtection = [this](bool on) { return actions.setProtection(on); };
  web.NetworkRate = [this] { return meter.Current(); };
  web.IconRect = [this]() -> std::optional<placement::Rect> {
    auto r = icon->IconRect();
    if (!r) return std::nullopt;
    return placement::Rect{r->Left, r->Top, r->Right, r->Bottom};
  };
  webwin::WebWindowsOptions wo;
  // Runs of the tray under test need not sit out the whole wait for a window that never gets
  // ready; the setting can only shorten it.
  if (const char* v = std::getenv("QV_TRAY_WINDOW_READY_WAIT"); v && *v) {
    auto d = base::ParseDuration(v);
    // Text that does not parse, zero, negative values and anything not below the default are
    // ignored.
    if (d.ok() && d->count() > 0 && *d < wo.ReadyWait)
      wo.ReadyWait = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  }
  windows = std::make_unique<webwin::WebWindows>(webwin::SystemRegistry(), std::move(web), wo);
  // Without the WebView2 runtime no left-click handler is set, as the panel could not open.
  if (webwin::FindWebView2Runtime(webwin::SystemRegistry()).ok()) {
    icon->OnLeftClick([this] {
      // Opening the panel can take a while or end in a box, so it gets its own thread and the
      // icon's callback returns at once.
      spawn([this] {
        if (auto e = windows->TapPanel())
          showBox(traylang::L("Open qv Panel"), webwin::WindowOpenFailureMessage(e));
      });
    });
  }

  // The icon reports clicks by menu index while actions go by id. The finished map is copied into
  // the handler, so later reads need no lock.
  std::map<int, int> byIndex;
  for (auto& [id, item] : items) {
    byIndex[item->Index()] = id;
    ItemTask* task = &tasks[id];
    int action = id;
    spawn([this, task, action] { task->Serve(ctx, [this, action] { actions.handle(action); }); });
  }
  icon->OnItemClick([this, byIndex](int index) {
    auto it = byIndex.find(index);
    if (it != byIndex.end()) tasks[it->second].Offer();
  });
  spawn([this] { pollLoop(); });
}

// Each round reads the status and brings icon, tooltip and menu in line with it. The last
// generation seen goes into the next StatusWatch; after a failure it returns to 0, so the next
// good answer with a nonzero generation counts as a change and the windows are told.
void App::pollLoop() {
  auto client =
      guardianapi::Client::WithTimeout(platform::MapWindowsPath(kGuardianSocket), std::chrono::seconds(35));
  uint64_t generation = 0;
  std::optional<std::chrono::steady_clock::time_point> lastAutoSwitch;
  while (!ctx.Done()) {
    auto b = updates.begin(UpdateCache::Clock::now());
    if (b.start) {
      uint64_t gen = b.generation;
      // The check may take up to 120 seconds, so it runs beside the loop; the generation tells the
      // cache which begin the result belongs to.
      spawn([this, gen] { updates.finish(gen, checkUpdateAvailable(exePath, std::chrono::seconds(120))); });
    }
    auto st = client.StatusWatch(ctx, generation);
    if (ctx.Done()) return;
    if (st.ok() && st->StatusGeneration != generation) windows->EmitStatus();
    generation = st.ok() ? st->StatusGeneration : 0;
    auto [s, detail] = st.ok() ? stateFrom(readings.readers, {}, b.available, &*st)
                               : stateFrom(readings.readers, st.error(), b.available, nullptr);
    state.store(s);
    icon->SetPicture(iconFor(s), iconImage(iconFor(s)));
    icon->SetTooltip(tooltipFor(s, detail));
    auto shown = menuItemsFor(s);
    // Must keep the order of menuItemsFor, whose flags are matched by position.
    int ids[5] = {kConnect, kDisconnect, kSetUp, kReconnect, kUpdate};
    for (int i = 0; i < 5; ++i) items[ids[i]]->Show(shown[i]);
    refreshAutostart(*items[kSignIn], readings.autostart);
    auto now = std::chrono::steady_clock::now();
    // Unset at first, so the first round refreshes at once; after that at least 60 seconds pass
    // between reads, however often the status changes.
    if (!lastAutoSwitch || now - *lastAutoSwitch >= std::chrono::seconds(60)) {
      refreshAutoSwitch(*items[kAutoSwitch], guardianAutoSwitch);
      lastAutoSwitch = now;
    }
    // Without this pause a Guardian that is down would be asked again in a tight loop. The wait is
    // tied to the context, so quitting does not have to sit it out.
    if (!st.ok() && !ctx.WaitFor(std::chrono::seconds(3))) return;
  }
}

}  // namespace

// The icon's loop occupies this thread, so onReady fills the menu from another one. An error is
// returned only when the icon cannot be added; a loop that fails later is logged, and the shutdown
// runs as usual.
base::Error Run() {
  auto app = std::make_shared<App>();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  app->ctx = ctx;
  app->cancel = cancel;
  auto icon = ni::Icon::Add();
  if (!icon.ok()) return icon.error();
  app->icon = std::move(*icon);
  base::BoundedThread ready([app] { app->onReady(); });
  base::Error err = app->icon->Loop();
  if (err) base::LogLine("tray: the icon's message loop failed: " + err.Message());
  // Has to come before the joins: the item tasks and the poll loop end only when the context does.
  app->cancel({});
  // One deadline for all the joins together, so quitting waits about two seconds at most, not two
  // per thread.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  (void)ready.JoinUntil(deadline, app);
  std::vector<base::BoundedThread> threads;
  {
    // The list is moved out under the lock and joined without it, so a thread that is just then
    // calling spawn is not blocked by the joins.
    std::lock_guard<std::mutex> l(app->threadsMu);
    threads = std::move(app->threads);
  }
  // A task still inside a box or an elevated run is left to end with the process.
  for (auto& t : threads) (void)t.JoinUntil(deadline, app);
  return {};
}

}  // namespace qv::tray
