// A desktop for the page tests: a platform root with the web view runtime registered (played
// by Debian's Chromium), the real local API routes of the Guardian on its socket, and the real
// `qv tray` signed in as the owner. The test drives it with one command per line on standard
// input and reads one JSON answer per line:
//   start [ENV=VALUE ...]   starts the tray; {"pid":..}
//   endpoint                the browser's DevTools address once the tray started it
//   windows                 the tray's windows
//   click N | left          a menu item, or a left click on the icon
//   send HWND MSG WPARAM    a window message, as the desktop delivers it
//   boxes                   the message boxes open now; "answer ID" presses OK
//   shown                   every message box the tray has shown, answered or not
//   targets                 the page target each tray window shows, by window handle
//   down                    `qv down` from the command line, as the owner
//   rules                   what config.yaml holds now
//   config JSON-TEXT        config.yaml replaced by the text
//   messages                the page messages the tray's windows received (method, params)
//   core [STATUS-JSON]      the fake Core on the Core's socket; it dials what it is asked to probe
//                           and answers its status report from STATUS-JSON (a file the test
//                           may rewrite with "corestatus")
//   corestatus STATUS-JSON  the fake Core's status report replaced
//   apps [JSON]             the fake Core's traffic report from now on (none without JSON)
// Its arguments: --guardian runs the built `qv guardian` as a child process under the platform
// root (the routes in process stay the default where a test needs answers of its own);
// --no-runtime and --no-library leave the web view runtime unusable; --stuck-runtime registers
// one that starts but never answers.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <sstream>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/strings.h"
#include "guardian/daemon/wiring_internal.h"
#include "guardian/localapi/fake_manager_test.h"
#include "guardian/localapi/localapi.h"
#include "guardian/localapi/server.h"
#include "platform/display/display.h"
#include "platform/msgbox/msgbox.h"
#include "platform/notifyicon/notifyicon.h"
#include "platform/paths/paths.h"
#include "platform/proc/token.h"
#include "platform/registry/registry.h"
#include "platform/webview2/webview2.h"
#include "platform/winui/winui.h"
#include "support/guardian.h"
#include "support/run_program.h"
#include "support/trees.h"
#include "tray/placement/placement.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace ni = platform::notifyicon;
namespace mb = platform::msgbox;
namespace ui = platform::winui;

constexpr uid_t kOwner = localapi::kOwnerUID;
constexpr const char* kRuntime =
    "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\120.0.2210.91";

struct Rig {
  testing::TempRoot root;
  std::string config;
  localapi::testing::FakeManager manager;
  testing::Guardian served;
  std::unique_ptr<testing::Program> tray;
  std::unique_ptr<testing::Program> core;
  std::unique_ptr<testing::Program> guardian;  // the real one, with --guardian

  Rig() {
    ::chmod(root.path.c_str(), 0755);
    setenv("QV_PLATFORM_ROOT", root.path.c_str(), 1);
    platform::MakeDirs(platform::StateDir(), 0755);
    for (const char* f :
         {"notifyicon", "msgbox", "clipboard", "elevation", "shell", "registry", "winui", "webview2"})
      platform::SharedFacilityDir(f);
    (void)platform::UserCacheDir();
    config = platform::ProgramDataDir() + "/config.yaml";
    (void)base::WriteFileAtomic(
        config,
        "server: \"ss://aes-128-gcm:pw@127.0.0.1:8388\"\nrules:\n    - direct:\n"
        "          - a.example\n    - proxy:\n          - b.example\n          - c.example\n",
        0644);
  }
  ~Rig() {
    if (tray) tray->Kill(SIGKILL);
    if (core) core->Kill(SIGKILL);
    served.Stop();
    if (guardian) guardian->Stop();
  }

  void RegisterRuntime(bool withLibrary, const std::string& browser = "/usr/bin/chromium") {
    (void)platform::registry::SetStringValueIn(
        platform::registry::Root::kLocalMachine, platform::registry::View::k32,
        "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}", "pv",
        "120.0.2210.91");
    (void)platform::registry::SetStringValueIn(
        platform::registry::Root::kLocalMachine, platform::registry::View::k32,
        "SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}", "EBWebView",
        kRuntime);
    if (withLibrary)
      (void)platform::webview2::WriteLibrary(
          platform::MapWindowsPath(std::string(kRuntime) + "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"),
          {"CreateWebViewEnvironmentWithOptionsInternal"}, browser);
  }

  // A browser that starts and never answers; it ends with the tray that started it.
  void RegisterStuckRuntime() {
    std::string stuck = root.path + "/stuck-browser.sh";
    (void)base::WriteFileAtomic(stuck, "#!/bin/sh\nwhile kill -0 $PPID 2>/dev/null; do sleep 0.2; done\n",
                                0755);
    RegisterRuntime(true, stuck);
  }

  // The built Guardian as its own process, root, under this platform root; the tray's user is
  // the owner config.yaml names.
  base::Error StartRealGuardian() {
    std::string text = testing::Slurp(config);
    (void)base::WriteFileAtomic(config, "owner_sid: " + platform::SidForUid(kOwner) + "\n" + text, 0644);
    guardian = std::make_unique<testing::Program>();
    if (!guardian->Start(
            {QV_EXE, "guardian", "--config", config, "--log-file", "C:\\ProgramData\\qv\\qv-guard.err.log"},
            root.path + "/guardian.out"))
      return base::New("qv guardian did not start");
    std::string sock = platform::ProgramDataDir() + "/guardian.sock";
    bool serving = testing::WaitUntil(
        [&] {
          auto r = testing::RunProgram({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                        "--unix-socket", sock, "http://local/v1/status"});
          return r.out == "200";
        },
        30s, 100ms);
    if (!serving)
      return base::New("qv guardian never served: " + guardian->Output() +
                       testing::Slurp(platform::ProgramDataDir() + "/qv-guard.err.log"));
    return {};
  }

  base::Error StartGuardian() {
    auto opt = testing::GuardianOptions(config, kOwner);
    // The Core as the Guardian reads it: nothing answers until a test starts the fake one.
    opt.CoreRuntime = [](const base::Context& ctx) { return daemon::fetchCoreRuntime(ctx); };
    return served.Start(localapi::ControllersOf(manager), opt, testing::PeersAsTheyAre(kOwner));
  }

  std::vector<std::string> asOwner(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kOwner),
                                     "--regid=" + std::to_string(kOwner), "--clear-groups", QV_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::WithTheWayOpen(argv);
  }

  base::Json Start(std::vector<std::string> env) {
    tray = std::make_unique<testing::Program>();
    env.push_back("QV_PLATFORM_ROOT=" + root.path);
    env.push_back("QV_WEBVIEW2_DEVTOOLS=1");  // so the test can look at the pages
    std::string out = root.path + "/tray.log";
    if (!tray->Start(asOwner({"tray"}), out, {.env = env, .unset = {"QV_TRAY_LANGUAGE"}}))
      return {{"error", "the tray did not start"}};
    pid_t pid = tray->pid();
    bool built = testing::WaitUntil(
        [&] {
          auto s = ni::ReadState(pid);
          return s.ok() && s->Items.size() == 19 && !s->Picture.empty();
        },
        15s);
    if (!built) return {{"error", "the tray's menu never came: " + testing::Slurp(out)}};
    return {{"pid", pid}, {"root", root.path}};
  }

  base::Json Handle(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    pid_t pid = tray ? tray->pid() : 0;
    auto result = [](const base::Error& e) {
      return e ? base::Json{{"error", e.Message()}} : base::Json{{"ok", true}};
    };
    if (cmd == "start") {
      std::vector<std::string> env;
      std::string kv;
      while (in >> kv) env.push_back(kv);
      return Start(env);
    }
    if (cmd == "endpoint") {
      std::string ep;
      testing::WaitUntil(
          [&] {
            auto e = platform::webview2::BrowserEndpoint(pid);
            if (e.ok()) ep = *e;
            return e.ok();
          },
          20s, 50ms);
      return ep.empty() ? base::Json{{"error", "no browser endpoint"}} : base::Json{{"endpoint", ep}};
    }
    if (cmd == "windows") {
      base::Json all = base::Json::array();
      auto ws = ui::ReadWindows(pid);
      if (ws.ok())
        for (auto& w : *ws)
          all.push_back({{"hwnd", w.Hwnd},
                         {"title", w.Title},
                         {"x", w.X},
                         {"y", w.Y},
                         {"width", w.Width},
                         {"height", w.Height},
                         {"ex_style", w.ExStyle},
                         {"foreground", w.Foreground},
                         {"default_position", w.DefaultPosition}});
      return {{"windows", all}};
    }
    if (cmd == "click") {
      int item = -1;
      in >> item;
      return result(ni::ClickItem(pid, item));
    }
    if (cmd == "left") return result(ni::LeftClick(pid));
    if (cmd == "icon") {
      ni::Rect r;
      in >> r.Left >> r.Top >> r.Right >> r.Bottom;
      return result(ni::SetIconRect(pid, r));
    }
    if (cmd == "send") {
      uint64_t hwnd = 0, w = 0;
      uint32_t msg = 0;
      in >> hwnd >> msg >> w;
      return result(ui::SendToWindow(pid, hwnd, msg, w, 0));
    }
    if (cmd == "boxes") {
      base::Json all = base::Json::array();
      for (auto& b : mb::Open())
        if (b.PID == pid) all.push_back({{"id", b.ID}, {"title", b.Title}, {"text", b.Text}});
      return {{"boxes", all}};
    }
    if (cmd == "shown") {
      base::Json all = base::Json::array();
      for (auto& s : mb::History())
        if (s.B.PID == pid) all.push_back({{"id", s.B.ID}, {"title", s.B.Title}, {"text", s.B.Text}});
      return {{"boxes", all}};
    }
    if (cmd == "targets") {
      auto t = platform::webview2::WindowTargets(pid);
      if (!t.ok()) return result(t.error());
      base::Json all = base::Json::array();
      for (auto& [h, target] : *t) all.push_back({{"hwnd", h}, {"target", target}});
      return {{"targets", all}};
    }
    if (cmd == "answer") {
      std::string id;
      in >> id;
      return result(mb::Answer(id, mb::kIDOK));
    }
    if (cmd == "down") {
      testing::Program p;
      std::string out = root.path + "/down.log";
      if (!p.Start(asOwner({"down"}), out, {.env = {"QV_PLATFORM_ROOT=" + root.path}}))
        return {{"error", "qv down did not start"}};
      int code = p.Wait(30s);
      return {{"exit", code}, {"output", testing::Slurp(out)}};
    }
    if (cmd == "display") {
      std::string json;
      std::getline(in, json);
      return result(platform::display::Seed(json));
    }
    if (cmd == "popup") {
      // Where the panel belongs for a panel of this size (already scaled) and margin.
      int32_t w = 0, h = 0, margin = 0;
      in >> w >> h >> margin;
      auto icon = ni::ReadState(pid);
      std::optional<placement::Rect> r;
      if (icon.ok() && icon->IconRect)
        r = placement::Rect{icon->IconRect->Left, icon->IconRect->Top, icon->IconRect->Right,
                            icon->IconRect->Bottom};
      auto b = placement::PopupBounds(w, h, margin, r);
      return {{"left", b.Left}, {"top", b.Top}, {"right", b.Right}, {"bottom", b.Bottom}};
    }
    if (cmd == "log") {
      base::Json j = {{"log", testing::Slurp(root.path + "/tray.log")}};
      if (guardian) j["guardian"] = testing::Slurp(platform::ProgramDataDir() + "/qv-guard.err.log");
      return j;
    }
    if (cmd == "rules") return {{"config", testing::Slurp(config)}};
    if (cmd == "messages") {
      auto m = platform::webview2::RecordedMessages(pid);
      base::Json all = base::Json::array();
      if (m.ok())
        for (auto& x : *m) all.push_back(x);
      return {{"messages", all}};
    }
    if (cmd == "config") {
      std::string json;
      std::getline(in, json);
      auto text = base::ParseJson(json);
      if (!text.ok() || !text->is_string()) return {{"error", "config wants a JSON text"}};
      return result(base::WriteFileAtomic(config, text->get<std::string>(), 0644));
    }
    if (cmd == "corestatus" || cmd == "core") {
      std::string json;
      std::getline(in, json);
      if (!base::TrimSpace(json).empty()) {
        auto report = base::ParseJson(json);
        if (!report.ok() || !report->is_object())
          return {{"error", "the status report must be a JSON object"}};
        if (auto e = base::WriteFileAtomic(root.path + "/core-status.json", report->dump(), 0644))
          return result(e);
      }
      if (cmd == "corestatus") return {{"ok", true}};
    }
    if (cmd == "core") {
      std::string cfg = root.path + "/fake-core.cfg";
      (void)base::WriteFileAtomic(cfg,
                                  "socket=" + platform::ProgramDataDir() +
                                      "/qv.sock\nstatus_file=" + root.path + "/core-status.json\napps_file=" +
                                      root.path + "/core-apps.json\n",
                                  0644);
      core = std::make_unique<testing::Program>();
      if (!core->Start({QV_FAKE_CORE, "run", "-c", cfg}, root.path + "/fake-core.log",
                       {.env = {}, .unset = {}, .errorsToOutput = true}))
        return {{"error", "the fake Core did not start"}};
      bool up = testing::WaitUntil(
          [&] { return std::filesystem::exists(platform::ProgramDataDir() + "/qv.sock"); }, 10s);
      return up ? base::Json{{"pid", core->pid()}} : base::Json{{"error", "the fake Core never served"}};
    }
    if (cmd == "apps") {
      std::string json;
      std::getline(in, json);
      return result(base::WriteFileAtomic(root.path + "/core-apps.json", json, 0644));
    }
    return {{"error", "unknown command " + cmd}};
  }
};

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::cout << R"({"skip":"the rig signs in as another user"})" << std::endl;
    return 0;
  }
  qv::Rig rig;
  bool runtime = true, library = true, stuck = false, realGuardian = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-runtime") runtime = false;
    if (a == "--no-library") library = false;
    if (a == "--stuck-runtime") stuck = true;
    if (a == "--guardian") realGuardian = true;
  }
  if (stuck)
    rig.RegisterStuckRuntime();
  else if (runtime)
    rig.RegisterRuntime(library);
  if (auto e = realGuardian ? rig.StartRealGuardian() : rig.StartGuardian()) {
    std::cout << qv::base::Json{{"error", e.Message()}}.dump() << std::endl;
    return 1;
  }
  std::cout << qv::base::Json{{"ready", true}, {"root", rig.root.path}}.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    std::cout << rig.Handle(line).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
              << std::endl;
  }
  return 0;
}
