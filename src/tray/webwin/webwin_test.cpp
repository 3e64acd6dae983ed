/*
 * Checks how windows are found, opened, reused and closed, first without a browser and then with a
 * real one. The plain tests use a made-up registry and libraries written under a temporary root,
 * and send JSON through the bridge to read TrayNative's answers. The browser tests put Chromium,
 * or a script that never answers, behind the same library names and watch the result from outside,
 * by reading this process's windows and sending them messages. They need QV_PLATFORM_ROOT set
 * before a Windows path is mapped or a window made.
 */
#include "tray/webwin/webwin.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/atomic_file.h"
#include "platform/display/display.h"
#include "platform/paths/paths.h"
#include "platform/syserr/syserr.h"
#include "platform/webview2/webview2.h"
#include "platform/winui/winui.h"
#include "support/rig.h"
#include "support/run_program.h"
#include "tray/webwin/webhost_internal.h"

namespace {

using namespace qv::webwin;
using qv::platform::registry::Root;
using qv::platform::registry::View;

// Spelled out again rather than shared with the code under test, so a mistyped key there makes
// these lookups miss.
const std::string kClients =
    "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
const std::string kState =
    "SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// A registry of (place, key, value) → text.
RegistryReader fake(std::map<std::string, std::string> values) {
  return [values](Root root, View view, const std::string& key,
                  const std::string& name) -> qv::base::Result<std::string> {
    // The current user is told apart by the root alone; for the machine the view decides. A
    // version in the 32-bit view is thus stored as "HKLM32|pv|pv": the place, a short form of the
    // key path, and the value name.
    std::string place = root == Root::kCurrentUser ? "HKCU" : view == View::k32 ? "HKLM32" : "HKLM64";
    auto it = values.find(place + "|" + (key == kClients ? "pv" : key == kState ? "loc" : "?") + "|" + name);
    // An absent entry fails as a missing registry value does, not as empty text, so both ways of
    // having no version can be tested.
    if (it == values.end()) return qv::platform::WinError(qv::platform::kErrorFileNotFound);
    return it->second;
  };
}

// The last case puts a location in the 32-bit view and a version in the 64-bit one: the location
// must come back empty, since mixing places would point at another install.
TEST(WebWin, RuntimeDiscovery) {
  struct {
    const char* name;
    std::map<std::string, std::string> reg;
    std::string version, location;  // empty version: unavailable
  } cases[] = {
      {"none", {}, "", ""},
      {"32-bit machine view first",
       {{"HKLM32|pv|pv", "120.0.1"}, {"HKLM32|loc|EBWebView", "C:\\wv32"}, {"HKLM64|pv|pv", "121.0"}},
       "120.0.1",
       "C:\\wv32"},
      {"blank and zero versions are skipped",
       {{"HKLM32|pv|pv", "  "},
        {"HKLM64|pv|pv", "0.0.0.0"},
        {"HKCU|pv|pv", " 119.0 "},
        {"HKCU|loc|EBWebView", "u"}},
       " 119.0 ",
       "u"},
      {"location from the same place, empty when unreadable",
       {{"HKLM64|pv|pv", "121.0"}, {"HKLM32|loc|EBWebView", "other"}},
       "121.0",
       ""},
  };
  for (const auto& c : cases) {
    auto rt = FindWebView2Runtime(fake(c.reg));
    if (c.version.empty()) {
      ASSERT_FALSE(rt.ok()) << c.name;
      EXPECT_EQ(rt.error().Message(), "WebView2 Runtime unavailable: the runtime is not registered");
      EXPECT_TRUE(qv::base::As<WebView2UnavailableError>(rt.error()));
      continue;
    }
    ASSERT_TRUE(rt.ok()) << c.name;
    EXPECT_EQ(rt->Version, c.version) << c.name;
    EXPECT_EQ(rt->Location, c.location) << c.name;
  }
}

TEST(WebWin, OpenFailureMessages) {
  WebWindows none(fake({}));
  // The empty registry makes Open fail before a window or thread is made, so this needs no
  // browser.
  auto err = none.Open("servers");
  EXPECT_TRUE(qv::base::As<WebView2UnavailableError>(err));
  EXPECT_EQ(
      WindowOpenFailureMessage(err),
      "This window needs the Microsoft Edge WebView2 Runtime, which is not installed on this PC. Install the "
      "WebView2 Runtime from Microsoft, then try again. The tray keeps working without it.");
  // a wrapped one is still the runtime's
  EXPECT_EQ(WindowOpenFailureMessage(qv::base::Wrap(err, "open")), WindowOpenFailureMessage(err));
  EXPECT_EQ(WindowOpenFailureMessage(qv::base::New("CreateWindowExW: access denied")),
            "Could not open this window. Try again in a moment; the tray keeps working.");
  EXPECT_EQ(none.Open("nope").Message(), "unknown window \"nope\"");
  // a registered runtime without an entry point is unavailable too
  WebWindows some(fake({{"HKCU|pv|pv", "120.0"}}), {}, {.ExeDir = "/nonexistent"});
  // The version is found, but there is no location to try and no loader in the given folder, so
  // the open gets past the registry and ends at the entry point.
  auto tapped = some.TapPanel();
  EXPECT_EQ(tapped.Message(), "WebView2 Runtime unavailable: no WebView2 loader entry point found");
  ASSERT_TRUE(WebPageFor("checks"));
  EXPECT_EQ(WebPageFor("checks")->Entry, "checks.html?run=1");
  EXPECT_EQ(WebPageFor("panel")->Title, "qv");
}

namespace wv = qv::platform::webview2;
namespace ui = qv::platform::winui;
using namespace std::chrono_literals;

TEST(WebWin, EntryPointChoice) {
  qv::testing::TempRoot root;
  // The mapping of Windows paths depends on this variable, so it is set before the library's path
  // is worked out.
  setenv("QV_PLATFORM_ROOT", root.path.c_str(), 1);
  std::string exeDir = root.path + "/exe";
  std::string runtimeLib = qv::platform::MapWindowsPath("C:\\wv\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
  EXPECT_EQ(WebView2EnvironmentCreator(exeDir, "C:\\wv").error().Message(),
            "WebView2 Runtime unavailable: no WebView2 loader entry point found");
  // WriteLibrary returns an error value, so ASSERT_FALSE means that the write worked. The browser
  // path does not exist, which lets the entry point load but makes the calls to it fail.
  ASSERT_FALSE(
      wv::WriteLibrary(runtimeLib, {"CreateWebViewEnvironmentWithOptionsInternal"}, "/nonexistent/browser"));
  auto c = WebView2EnvironmentCreator(exeDir, "C:\\wv");
  ASSERT_TRUE(c.ok());
  // its failing answer names the entry point that was used
  EXPECT_EQ((*c)(root.path + "/x", nullptr).Message(),
            "CreateWebViewEnvironmentWithOptionsInternal: HRESULT 0x80004005");
  EXPECT_FALSE(WebView2EnvironmentCreator(exeDir, "").ok()) << "no location, no runtime library";
  // a loader that lacks the export does not count; one that has it wins over the runtime's
  ASSERT_FALSE(wv::WriteLibrary(exeDir + "/WebView2Loader.dll", {"Other"}, "/nonexistent/browser"));
  // Loading the file is not enough: its export has another name, so the choice falls to the
  // runtime's library, as the message shows.
  EXPECT_EQ((*WebView2EnvironmentCreator(exeDir, "C:\\wv"))(root.path + "/x", nullptr).Message(),
            "CreateWebViewEnvironmentWithOptionsInternal: HRESULT 0x80004005");
  ASSERT_FALSE(wv::WriteLibrary(exeDir + "/WebView2Loader.dll", {"CreateCoreWebView2EnvironmentWithOptions"},
                                "/nonexistent/browser"));
  EXPECT_EQ((*WebView2EnvironmentCreator(exeDir, "C:\\wv"))(root.path + "/x", nullptr).Message(),
            "CreateCoreWebView2EnvironmentWithOptions: HRESULT 0x80004005");
  EXPECT_FALSE(HResultError("x", 0));
  EXPECT_FALSE(HResultError("x", 1)) << "S_FALSE is a success";
  unsetenv("QV_PLATFORM_ROOT");
}

TEST(WebWin, NativeAnswers) {
  std::string opened;
  TrayNative n;
  n.OpenDiagnostics = [&](const std::string& e) {
    opened = e;
    return qv::base::Error{};
  };
  n.Clipboard = [] { return std::string(""); };
  n.SetupLink = [](const std::string& t) -> std::optional<std::string> {
    if (t.rfind("vless://", 0) == 0) return t;
    return std::nullopt;
  };
  n.NetworkRate = [] { return std::optional<qv::netrate::NetRate>(); };
  // Going through HandleMessage rather than calling Native directly also covers how the bridge
  // reads parameters and wraps results and errors.
  qv::uibridge::Bridge b{nullptr, &n, nullptr};
  auto send = [&](const std::string& m) { return b.HandleMessage(qv::base::Context::Background(), m); };
  EXPECT_EQ(
      send(
          R"({"id":1,"method":"native.openDiagnostics","params":{"page":"logs","highlight":"core exited"}})"),
      R"({"id":1,"ok":true,"result":null})");
  // The page and highlight become a query, with the space as a plus sign; the checks page alone
  // maps to its usual entry instead.
  EXPECT_EQ(opened, "checks.html?page=logs&highlight=core+exited");
  send(R"({"id":1,"method":"native.openDiagnostics","params":{"page":"checks"}})");
  EXPECT_EQ(opened, "checks.html?run=1");
  EXPECT_EQ(send(R"({"id":2,"method":"native.clipboardLink"})"), R"({"id":2,"ok":true,"result":null})");
  n.Clipboard = [] { return std::string("vless://x@h:1"); };
  EXPECT_EQ(send(R"({"id":2,"method":"native.clipboardLink"})"),
            R"({"id":2,"ok":true,"result":"vless://x@h:1"})");
  n.Clipboard = [] { return qv::base::Result<std::string>(qv::base::New("OpenClipboard: access denied")); };
  EXPECT_EQ(
      send(R"({"id":2,"method":"native.clipboardLink"})"),
      R"({"id":2,"ok":false,"result":null,"code":"native_failed","message":"OpenClipboard: access denied"})");
  EXPECT_EQ(send(R"({"id":3,"method":"native.networkRate"})"), R"({"id":3,"ok":true,"result":null})");
  n.NetworkRate = [] { return std::optional<qv::netrate::NetRate>(qv::netrate::NetRate{10, 2048}); };
  EXPECT_EQ(send(R"({"id":3,"method":"native.networkRate"})"),
            R"({"id":3,"ok":true,"result":{"up":10.0,"down":2048.0}})");
  // TrayNative knows setProtection, but no hook was set here, so it gets the same answer as a name
  // it does not know. These messages carry no id, and so the answers have none either.
  for (const char* m : {"native.quit", "native.openDeploy", "native.panelState", "native.setProtection"}) {
    std::string params = std::string(m) == "native.setProtection" ? R"(,"params":{"on":true})" : "";
    EXPECT_EQ(send(std::string(R"({"method":")") + m + "\"" + params + "}"),
              std::string(R"({"ok":false,"result":null,"code":"unsupported","message":")") + m + "\"}")
        << "a host without the hook does not offer it";
  }
  auto qr = send(R"({"id":4,"method":"native.qr","params":{"text":"hello"}})");
  EXPECT_EQ(qr.rfind(R"({"id":4,"ok":true,"result":"data:image/svg+xml;base64,)", 0), 0u) << qr;
}

// A Guardian that answers the rules read and counts the calls.
struct CountingGuardian : qv::uibridge::GuardianClient {
  // Atomic because the page's calls arrive off the test's thread while that thread polls the
  // count.
  std::atomic<int> calls{0};
  qv::base::Result<std::string> Raw(const qv::base::Context&, const std::string&, const std::string& path,
                                    std::string_view) override {
    ++calls;
    if (path == "/v1/rules") return std::string(R"({"direct":["a.com"],"proxy":["b.com","c.com"]})");
    return std::string("{}");
  }
};

// The window set against a real browser: made, reused, closed and made anew; sized for the
// system DPI; the panel dismissed by the window model's deactivation.
class WebWinBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/chromium", X_OK) != 0) QV_RIG_UNAVAILABLE("no chromium");
    setenv("QV_PLATFORM_ROOT", root.path.c_str(), 1);
    ASSERT_FALSE(
        wv::WriteLibrary(qv::platform::MapWindowsPath("C:\\wv\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"),
                         {"CreateWebViewEnvironmentWithOptionsInternal"}, "/usr/bin/chromium"));
  }
  void TearDown() override { unsetenv("QV_PLATFORM_ROOT"); }
  // Matches the exact title, so the windows a test tells apart need titles of their own, such as
  // Hello and qv.
  static std::optional<ui::WindowState> window(const std::string& title) {
    auto ws = ui::ReadWindows(getpid());
    if (!ws.ok()) return std::nullopt;
    for (auto& w : *ws)
      if (w.Title == title) return w;
    return std::nullopt;
  }
  // A loader beside the executable whose browser starts and never answers.
  void useStuckRuntime() {
    // The script turns into a 30-second sleep, so the process starts but says nothing. It sits
    // behind the loader's name because a loader beside the executable is tried before the runtime
    // that SetUp wrote; a test must pass root.path as ExeDir to meet it.
    std::string stuck = root.path + "/stuck.sh";
    ASSERT_FALSE(qv::base::WriteFileAtomic(stuck, "#!/bin/sh\nexec sleep 30\n", 0755));
    ASSERT_FALSE(wv::WriteLibrary(root.path + "/WebView2Loader.dll",
                                  {"CreateCoreWebView2EnvironmentWithOptions"}, stuck));
  }
  qv::testing::TempRoot root;
  // Points at C:\wv, where SetUp writes its library, so an open without a loader goes through the
  // runtime's own entry point.
  RegistryReader reg = fake({{"HKCU|pv|pv", "120.0"}, {"HKCU|loc|EBWebView", "C:\\wv"}});
};

TEST_F(WebWinBrowser, WindowsComeGoAndComeBack) {
  // Seeded before the first window is made: 144 is one and a half times 96, so the 600 by 760 page
  // must measure 900 by 1140.
  ASSERT_FALSE(qv::platform::display::Seed(R"({"dpi":144})"));
  auto guardian = std::make_shared<CountingGuardian>();
  WebHostDeps deps;
  deps.Guardian = guardian;
  WebWindows set(reg, deps, {.ExeDir = root.path});
  WebPage hello{"rules", "hello.html", "Hello", 600, 760};
  auto opened = set.OpenEntry(hello, "hello.html");
  ASSERT_FALSE(opened) << opened.Message();
  auto w = window("Hello");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Width, 900);
  EXPECT_EQ(w->Height, 1140);
  EXPECT_TRUE(w->DefaultPosition);
  EXPECT_EQ(w->Style, ui::WS_OVERLAPPEDWINDOW);
  // the page loaded its kit from the origin and asked the Guardian through the bridge
  EXPECT_TRUE(qv::testing::WaitUntil([&] { return guardian->calls >= 1; }, 20s)) << "the page never called";
  auto folder = qv::platform::UserCacheDir() + "/qv/WebView2";
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // a second open reuses the window and loads the page again
  {
    auto e = set.OpenEntry(hello, "hello.html");
    ASSERT_FALSE(e) << e.Message();
  }
  // A second call from the page shows that it was loaded again; the unchanged handle below shows
  // that the window was kept.
  EXPECT_TRUE(qv::testing::WaitUntil([&] { return guardian->calls >= 2; }, 20s));
  EXPECT_EQ(window("Hello")->Hwnd, w->Hwnd);

  // closed by the user, it is made anew
  ASSERT_FALSE(ui::SendToWindow(getpid(), w->Hwnd, ui::WM_CLOSE, 0, 0));
  // The window vanishes before its thread has ended, so the next open may find the old entry still
  // in the set and has to wait for Forget.
  EXPECT_TRUE(qv::testing::WaitUntil([&] { return !window("Hello"); }, 10s));
  // an open while its thread is still ending waits for that end and makes a new one
  {
    auto e = set.OpenEntry(hello, "hello.html");
    ASSERT_FALSE(e) << e.Message();
  }
  ASSERT_TRUE(window("Hello"));
  // A new handle proves a new window; posting to the old entry would have dropped the navigation
  // and left nothing on screen.
  EXPECT_NE(window("Hello")->Hwnd, w->Hwnd);

  // the panel: placed, topmost, and gone on deactivation; the click that took its focus is swallowed
  ASSERT_FALSE(qv::platform::display::Seed(R"({"dpi":96})"));
  ASSERT_FALSE(set.TapPanel());
  auto panel = window("qv");
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->ExStyle, ui::WS_EX_TOPMOST | ui::WS_EX_TOOLWINDOW);
  EXPECT_EQ(panel->Width, 300);
  EXPECT_TRUE(panel->Foreground);
  // Deactivation is what a click elsewhere, the tray icon included, does to the panel. The time of
  // it is recorded, so the tap that follows at once is taken for that same click.
  ASSERT_FALSE(ui::SendToWindow(getpid(), panel->Hwnd, ui::WM_ACTIVATE, ui::WA_INACTIVE, 0));
  EXPECT_TRUE(qv::testing::WaitUntil([&] { return !window("qv"); }, 10s));
  ASSERT_FALSE(set.TapPanel());
  EXPECT_FALSE(window("qv")) << "a click within half a second of the dismissal opens nothing";
  // Longer than the half second, so the next tap counts as a new click and opens the panel.
  std::this_thread::sleep_for(600ms);
  ASSERT_FALSE(set.TapPanel());
  ASSERT_TRUE(window("qv"));
  ASSERT_FALSE(set.TapPanel());  // a click on an open panel closes it
  EXPECT_TRUE(qv::testing::WaitUntil([&] { return !window("qv"); }, 10s));
}

TEST_F(WebWinBrowser, AWindowThatNeverGetsReady) {
  // a runtime that starts but never answers
  ASSERT_NO_FATAL_FAILURE(useStuckRuntime());
  // Half a second is far short of the script's 30, so the wait for readiness is sure to run out
  // first.
  WebWindows set(reg, {}, {.ExeDir = root.path, .ReadyWait = 500ms});
  auto err = set.Open("servers");
  EXPECT_EQ(err.Message(), "timed out waiting for the WebView2 window");
  EXPECT_EQ(WindowOpenFailureMessage(err),
            "Could not open this window. Try again in a moment; the tray keeps working.");
  // still being made: a second open changes nothing and answers at once
  EXPECT_FALSE(set.Open("servers"));
}

TEST_F(WebWinBrowser, AWindowItsUserClosesBeforeItIsReadyIsNoFailure) {
  // a runtime that never answers, so the window cannot become ready before its close
  ASSERT_NO_FATAL_FAILURE(useStuckRuntime());
  WebWindows set(reg, {}, {.ExeDir = root.path, .ReadyWait = 20s});
  // Open blocks its own thread, so the close has to come from another. That thread first waits for
  // the window to appear, since before that there is no handle to post to.
  std::thread user([&] {
    // (posted here: the desktop's control socket serves the platform root of this process's first window)
    if (qv::testing::WaitUntil([&] { return window("Servers").has_value(); }, 20s))
      ui::PostMessageW(window("Servers")->Hwnd, ui::WM_CLOSE, 0, 0);
  });
  // Running out of time would give the timeout error, so an empty one also shows that the close
  // ended the wait.
  auto err = set.Open("servers");
  user.join();
  // answered at the close, not after the wait, and with nothing to tell the user
  EXPECT_FALSE(err) << err.Message();
}

}  // namespace
