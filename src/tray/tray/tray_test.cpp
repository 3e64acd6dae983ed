#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <set>
#include <thread>

#include "platform/clipboard/clipboard.h"
#include "platform/paths/paths.h"
#include "platform/scm/scm.h"
#include "platform/shell/shell.h"
#include "support/run_program.h"
#include "tray/tray/tray_internal.h"

namespace {

using namespace qv::tray;
using qv::base::Error;
namespace api = qv::guardianapi;

StateReaders readers(std::string service, Error serviceErr, bool present, Error configErr) {
  StateReaders r;
  r.service = [=] { return std::make_pair(service, serviceErr); };
  r.config = [=] { return std::make_pair(present, configErr); };
  return r;
}

api::Status statusOf(std::string protection, std::string display = "") {
  api::Status s;
  s.ProtectionState = std::move(protection);
  s.Display = std::move(display);
  return s;
}

api::CoreRuntime core(bool reachable, bool healthy, int64_t ms = 42, std::string server = "tokyo") {
  api::CoreRuntime c;
  c.Reachable = reachable;
  c.TunnelHealthy = healthy;
  c.LatencyMS = ms;
  c.Server = std::move(server);
  return c;
}

TEST(TrayState, WithoutTheGuardian) {
  Error fail = qv::base::New("dial: no such file");
  struct {
    const char* service;
    bool serviceErr, present, configErr;
    TrayState want;
  } cases[] = {
      {"inactive", false, false, false, kNotSetUp},     {"inactive", false, true, false, kOff},
      {"inactive", false, true, true, kUnconfirmed},    {"active", false, true, false, kUnconfirmed},
      {"active", false, false, false, kNeedsAttention}, {"active", false, true, true, kNeedsAttention},
      {"unknown", false, true, false, kUnconfirmed},    {"inactive", true, true, false, kUnconfirmed},
  };
  for (const auto& c : cases) {
    auto r = readers(c.service, c.serviceErr ? fail : Error{}, c.present, c.configErr ? fail : Error{});
    auto [s, d] = stateFrom(r, fail, true, nullptr);
    EXPECT_EQ(s, c.want) << c.service << " present=" << c.present;
    EXPECT_TRUE(d.server.empty() && d.tunnelDown.empty());
  }
}

TEST(TrayState, FromTheStatusDocument) {
  auto on = readers("active", {}, true, {});
  auto noConfig = readers("active", {}, false, {});
  struct {
    const char* name;
    api::Status st;
    const StateReaders* r;
    bool update;
    TrayState want;
  } cases[] = {
      {"off", statusOf("off"), &on, false, kOff},
      {"off without config", statusOf("off"), &noConfig, false, kNotSetUp},
      {"protected without core", statusOf("protected"), &on, false, kNeedsAttention},
      {"starting", statusOf("starting"), &on, false, kNeedsAttention},
      {"display reconnecting", statusOf("protected", "reconnecting"), &on, false, kNeedsAttention},
      {"display starting", statusOf("off", "starting"), &on, false, kNeedsAttention},
      {"blocked", statusOf("blocked"), &on, false, kNeedsAttention},
      {"recovering", statusOf("recovering"), &on, false, kNeedsAttention},
      {"needs attention", statusOf("needs_attention"), &on, false, kNeedsAttention},
      {"something new", statusOf("whatever"), &on, false, kUnconfirmed},
      {"display unknown", statusOf("protected", "unknown"), &on, true, kUnconfirmed},
  };
  for (auto& c : cases) EXPECT_EQ(stateFrom(*c.r, {}, c.update, &c.st).first, c.want) << c.name;

  auto healthy = statusOf("protected");
  healthy.Core = core(true, true);
  auto [s, d] = stateFrom(on, {}, false, &healthy);
  EXPECT_EQ(s, kProtecting);
  EXPECT_EQ(tooltipFor(s, d), "qv is protecting · 42ms · tokyo");
  EXPECT_EQ(stateFrom(on, {}, true, &healthy).first, kProtectingUpdate);
  EXPECT_EQ(tooltipFor(kProtectingUpdate, d), "qv is protecting · update available · 42ms · tokyo");
  EXPECT_EQ(stateFrom(noConfig, {}, false, &healthy).first, kNeedsAttention);
  // an unhealthy tunnel with no display code
  auto down = statusOf("protected");
  down.Core = core(true, false);
  EXPECT_EQ(stateFrom(on, {}, false, &down).first, kNeedsAttention);
  auto unreachable = statusOf("protected");
  unreachable.Core = core(false, false);
  EXPECT_EQ(displayCode(unreachable), "core_unavailable");
  EXPECT_EQ(detailFrom(unreachable).latencyMs, 0);  // an unreachable core lends no detail
  // configuration presence unreadable while the Guardian answers
  EXPECT_EQ(stateFrom(readers("active", {}, false, qv::base::New("EACCES")), {}, false, &healthy).first,
            kNeedsAttention);
}

TEST(TrayState, TunnelDownTexts) {
  struct {
    const char *cause, *server, *admin, *want;
  } cases[] = {
      {"server_tunnel_failed", "tokyo", "alice",
       "qv: tokyo does not accept this device (alice may have removed it)"},
      {"qv", "", "", "qv: its core is not answering; restarting it"},
      {"local_network", "tokyo", "", "qv: this network is not getting out (not the server, not qv)"},
      {"server_name_fails", "", "", "qv: the name of your server does not resolve"},
      {"server_unreachable", "tokyo", "", "qv: tokyo does not answer from this network (not qv)"},
      {"no_server_reachable", "", "", "qv: none of your servers answer from this network"},
      {"server_tunnel_failed", "tokyo", "", "qv: tokyo answers, but the tunnel cannot be set up"},
      {"undetermined", "tokyo", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnelDownTooltip(c.cause, c.server, c.admin), c.want) << c.cause;
  Detail d;
  d.tunnelDown = "qv: this network is not getting out (not the server, not qv)";
  EXPECT_EQ(tooltipFor(kNeedsAttention, d), d.tunnelDown);
  EXPECT_EQ(tooltipFor(kUnconfirmed, d), d.tunnelDown);
  EXPECT_EQ(tooltipFor(kOff, d), "qv is off");  // never in state 2
  EXPECT_EQ(tooltipFor(0, {}), "qv is not set up — copy a server link, then set it up from the menu");
}

TEST(TrayState, ItemsAndIcons) {
  using A = std::array<bool, 5>;
  EXPECT_EQ(menuItemsFor(0), (A{false, false, true, false, false}));
  EXPECT_EQ(menuItemsFor(kNotSetUp), (A{false, false, true, false, false}));
  EXPECT_EQ(menuItemsFor(kOff), (A{true, false, true, false, false}));
  EXPECT_EQ(menuItemsFor(kProtecting), (A{false, true, false, false, false}));
  EXPECT_EQ(menuItemsFor(kProtectingUpdate), (A{false, true, false, false, true}));
  EXPECT_EQ(menuItemsFor(kNeedsAttention), (A{false, true, false, true, false}));
  EXPECT_EQ(menuItemsFor(kUnconfirmed), (A{false, true, false, false, false}));
  EXPECT_STREQ(iconFor(kProtecting), kIconSolid);
  EXPECT_STREQ(iconFor(kProtectingUpdate), kIconDashed);
  EXPECT_STREQ(iconFor(kUnconfirmed), kIconDashed);
  EXPECT_STREQ(iconFor(kNeedsAttention), kIconCracked);
  EXPECT_STREQ(iconFor(kOff), kIconHollow);
  EXPECT_STREQ(iconFor(0), kIconHollow);
}

// Each picture is an icon file of four PNG images, 16 to 32 px, and the four differ.
TEST(TrayState, CompiledInPictures) {
  std::set<std::string> seen;
  for (const char* name : {kIconSolid, kIconDashed, kIconCracked, kIconHollow}) {
    std::string_view ico = iconImage(name);
    ASSERT_GT(ico.size(), 6u + 4 * 16) << name;
    auto u16 = [&](size_t at) {
      return static_cast<unsigned>(static_cast<unsigned char>(ico[at]) |
                                   (static_cast<unsigned char>(ico[at + 1]) << 8));
    };
    auto u32 = [&](size_t at) { return u16(at) | (u16(at + 2) << 16); };
    EXPECT_EQ(u16(0), 0u);
    EXPECT_EQ(u16(2), 1u);
    ASSERT_EQ(u16(4), 4u);
    const unsigned sizes[] = {16, 20, 24, 32};
    for (size_t i = 0; i < 4; ++i) {
      size_t e = 6 + 16 * i;
      EXPECT_EQ(static_cast<unsigned char>(ico[e]), sizes[i]) << name;
      size_t len = u32(e + 8), off = u32(e + 12);
      ASSERT_LE(off + len, ico.size());
      EXPECT_EQ(ico.substr(off, 8), std::string_view("\x89PNG\r\n\x1a\n", 8)) << name;
    }
    seen.insert(std::string(ico));
  }
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_TRUE(iconImage("nothing").empty());
}

TEST(TrayState, StatusMessage) {
  auto r = readers("active", {}, true, {});
  r.guardian = []() -> qv::base::Result<api::Status> { return qv::base::New("unreachable"); };
  EXPECT_EQ(statusMessageWith(r).error().Message(), "protection status cannot be confirmed");
  auto st = statusOf("starting");
  r.guardian = [st]() -> qv::base::Result<api::Status> { return st; };
  EXPECT_EQ(*statusMessageWith(r),
            "qv needs attention. The protection service is running, but the configuration or tunnel needs "
            "checking. Check the logs, or turn off qv protection.");
  r.guardian = []() -> qv::base::Result<api::Status> { return statusOf("off"); };
  EXPECT_EQ(*statusMessageWith(r), "qv is off");
}

TEST(UpdateCache, BeginFinishInstalled) {
  UpdateCache c;
  auto t0 = UpdateCache::Clock::now();
  auto b = c.begin(t0);
  EXPECT_TRUE(b.start);
  EXPECT_FALSE(b.available);
  EXPECT_FALSE(c.begin(t0 + std::chrono::hours(7)).start);  // one is running
  c.finish(b.generation, true);
  EXPECT_TRUE(c.begin(t0 + std::chrono::hours(1)).available);
  EXPECT_FALSE(c.begin(t0 + std::chrono::hours(1)).start);
  auto again = c.begin(t0 + std::chrono::hours(6));
  EXPECT_TRUE(again.start);
  c.installed();  // the next pass checks afresh; the older check is dropped when it ends
  EXPECT_FALSE(c.begin(t0 + std::chrono::hours(6)).available);
  c.installed();
  auto fresh = c.begin(t0 + std::chrono::hours(6));
  EXPECT_TRUE(fresh.start);
  c.finish(again.generation, true);
  EXPECT_FALSE(c.begin(t0 + std::chrono::hours(6)).available);
  c.finish(fresh.generation, false);
  EXPECT_FALSE(c.begin(t0 + std::chrono::hours(6)).available);
}

TEST(UpdateCheck, ParsesAndBounds) {
  EXPECT_EQ(parseUpdateCheckJSON(R"({"current":"1","latest":"2","available":true,"verified":true})"),
            std::make_pair(true, true));
  EXPECT_EQ(parseUpdateCheckJSON(R"({"available":"yes"})"), std::make_pair(false, true));
  EXPECT_EQ(parseUpdateCheckJSON("[true]"), std::make_pair(false, false));
  EXPECT_EQ(parseUpdateCheckJSON("not json"), std::make_pair(false, false));

  qv::testing::TempRoot dir;
  auto script = [&](const std::string& name, const std::string& body) {
    std::string p = dir.path + "/" + name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    chmod(p.c_str(), 0755);
    return p;
  };
  EXPECT_TRUE(checkUpdateAvailable(script("yes", R"(echo '{"available":true}')"), std::chrono::seconds(10)));
  EXPECT_FALSE(checkUpdateAvailable(script("fails", R"(echo '{"available":true}'; exit 1)"),
                                    std::chrono::seconds(10)));
  EXPECT_FALSE(checkUpdateAvailable(dir.path + "/missing", std::chrono::seconds(10)));
  EXPECT_FALSE(checkUpdateAvailable("", std::chrono::seconds(10)));
  // a check that hangs is ended and counts as no update: waited for, its update would count
  EXPECT_FALSE(checkUpdateAvailable(script("hangs", "echo '{\"available\":true}'; exec sleep 60"),
                                    std::chrono::milliseconds(300)));
}

TEST(TrayActions, SetupLinks) {
  struct {
    const char* text;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"  VLESS://id@host:443?security=reality#x \n", "VLESS://id@host:443?security=reality#x"},
      {"qv://eyJ2IjoxfQ", "qv://eyJ2IjoxfQ"},
      {"qvlink://abc", "qvlink://abc"},
      {"hysteria2://pw@h:1", "hysteria2://pw@h:1"},
      {"hy2://pw@h:1", "hy2://pw@h:1"},
      {"trojan://pw@h:1", "trojan://pw@h:1"},
      {"ss://YWVz@h:1", "ss://YWVz@h:1"},
      {"vmess://e30", "vmess://e30"},
      {"brook://server?x=1", "brook://server?x=1"},
      {"ss://a@h:1\\", "ss://a@h:1\\"},
      {"vless://id@host:443 trailing", nullptr},
      {"vless://a\tb", nullptr},
      {"vless://a\"b", nullptr},
      {"vless://a\r\nb", nullptr},
      {"https://example.com/", nullptr},
      {"", nullptr},
      {"vless:/missing", nullptr},
  };
  for (const auto& c : cases) {
    auto got = parseSetupLink(c.text);
    if (!c.want) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// What the elevated program receives is the link itself, trailing backslashes included.
TEST(TrayActions, QuotedArgumentsSplitBack) {
  for (std::string link :
       {"ss://a@h:1", "ss://a@h:1\\", "ss://a@h:1\\\\", "ss://a\\b@h", "brook://x\\\\y\\"}) {
    std::string line =
        "setup --service-autostart-only --owner-sid S-1-5-21-1-2-3-1000 " + quoteWindowsArgument(link);
    auto argv = qv::platform::scm::SplitCommandLine(line);
    ASSERT_EQ(argv.size(), 5u) << line;
    EXPECT_EQ(argv[4], link) << line;
  }
  EXPECT_EQ(quoteWindowsArgument("a\\"), "\"a\\\\\"");
  EXPECT_EQ(quoteWindowsArgument("a\\b"), "\"a\\b\"");
}

TEST(TrayActions, ClipboardText) {
  qv::testing::TempRoot root;
  setenv("QV_PLATFORM_ROOT", root.path.c_str(), 1);
  namespace cb = qv::platform::clipboard;
  EXPECT_EQ(*readClipboardText(), "");
  ASSERT_FALSE(cb::SetText("vless://ünï@h:1 🙂"));
  EXPECT_EQ(*readClipboardText(), "vless://ünï@h:1 🙂");
  ASSERT_FALSE(cb::SetData(cb::kFormatBitmap, "BM...."));
  EXPECT_EQ(*readClipboardText(), "");
  // an odd size is cut to whole units; text ends at the first NUL
  ASSERT_FALSE(cb::SetData(cb::kFormatUnicodeText, std::string("a\0b\0\0\0c\0d", 9)));
  EXPECT_EQ(*readClipboardText(), "ab");
  ASSERT_FALSE(cb::SetData(cb::kFormatUnicodeText, std::string("a", 1)));
  EXPECT_EQ(*readClipboardText(), "");
  unsetenv("QV_PLATFORM_ROOT");
}

TEST(TrayActions, RenderLogs) {
  api::LogsResponse r;
  api::LogTail a{"guardian", "C:\\ProgramData\\qv\\qv-guard.err.log", std::vector<std::string>{"one", "two"},
                 ""};
  api::LogTail b{"core", "C:\\ProgramData\\qv\\qv.log", std::nullopt, "access denied"};
  r.Logs = std::vector<api::LogTail>{a, b};
  EXPECT_EQ(renderLogs(r),
            "==== guardian (C:\\ProgramData\\qv\\qv-guard.err.log) ====\r\none\r\ntwo\r\n\r\n"
            "==== core (C:\\ProgramData\\qv\\qv.log) ====\r\n(could not read this log: access denied)\r\n");
}

// A Guardian that serves its logs: the tray writes them for Notepad, CR LF, private to the user.
TEST(TrayActions, OpenLogsWritesThemForNotepad) {
  qv::testing::TempRoot root;
  setenv("QV_PLATFORM_ROOT", root.path.c_str(), 1);
  qv::platform::MakeDirs(qv::platform::ProgramDataDir(), 0755);
  std::string sock = qv::platform::ProgramDataDir() + "/guardian.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  std::string asked;
  std::thread guardian([&] {
    int c = ::accept(fd, nullptr, nullptr);
    char buf[4096];
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n > 0) asked.assign(buf, static_cast<size_t>(n));
    std::string body =
        R"({"logs":[{"name":"guardian","path":"C:\\ProgramData\\qv\\qv-guard.err.log","lines":["a","b"]},)"
        R"({"name":"core","path":"C:\\ProgramData\\qv\\qv.log","unavailable":"file is locked"}]})";
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)!::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
    ::close(c);
  });
  EXPECT_FALSE(openLogs());
  guardian.join();
  ::close(fd);
  EXPECT_NE(asked.find("GET /v1/logs?lines=2000 "), std::string::npos) << asked;
  std::string dir = qv::platform::UserCacheDir() + "/qv";
  std::string file = dir + "/qv-logs.txt";
  EXPECT_EQ(qv::testing::Slurp(file),
            "==== guardian (C:\\ProgramData\\qv\\qv-guard.err.log) ====\r\na\r\nb\r\n\r\n"
            "==== core (C:\\ProgramData\\qv\\qv.log) ====\r\n(could not read this log: file is locked)\r\n");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto launches = qv::platform::shell::Launches();
  ASSERT_FALSE(launches.empty());
  EXPECT_EQ(launches.back(), (std::vector<std::string>{"notepad", file}));
  unsetenv("QV_PLATFORM_ROOT");
}

// ---- handle() with its dependencies recorded ----

struct Recorder {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard<std::mutex> l(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> l(mu);
    return std::exchange(events, {});
  }
};

struct Fixture {
  Recorder rec;
  ActionHandlers h;
  UpdateCache updates;
  bool confirmAnswer = true;
  Error ownerErr = qv::base::New("403");
  Error elevateErr;
  std::string clip;
  Error clipErr;
  qv::base::Result<std::pair<bool, int>> auto_ = std::make_pair(false, 2);
  qv::base::Result<bool> signIn = false;
  Error setErr;
  Fixture() {
    h.confirm = [this](const std::string& t, const std::string& x) {
      rec.add("confirm " + t + ": " + x);
      return confirmAnswer;
    };
    h.elevate = [this](const std::string& c) {
      rec.add("elevate " + c);
      return elevateErr;
    };
    h.show = [this](const std::string& t, const std::string& x) { rec.add("show " + t + ": " + x); };
    h.clipboard = [this]() -> qv::base::Result<std::string> {
      if (clipErr) return clipErr;
      return clip;
    };
    h.autostart = [this] { return signIn; };
    h.status = []() -> qv::base::Result<std::string> { return std::string("qv is off"); };
    h.logs = [] { return Error{}; };
    h.exePath = "C:\\Program Files\\qv\\qv.exe";
    h.setTrayLoginAutostart = [this](bool on) {
      rec.add(on ? "autostart on" : "autostart off");
      return setErr;
    };
    h.updates = &updates;
    h.quit = [this] { rec.add("quit"); };
    h.asOwner = [this](int id) {
      rec.add("owner " + std::to_string(id));
      return ownerErr;
    };
    h.autoSwitch = [this] { return auto_; };
    h.setAutoSwitch = [this](bool on) {
      rec.add(on ? "auto on" : "auto off");
      return Error{};
    };
    h.openWindow = [this](const std::string& k) {
      rec.add("open " + k);
      return Error(qv::base::MakeError<qv::base::ErrorRep>("x"));
    };
    h.currentState = [] { return kProtecting; };
    h.ownerSID = "S-1-5-21-1-2-3-1000";
  }
};

using Events = std::vector<std::string>;

TEST(TrayActions, OwnerFirstThenElevated) {
  Fixture f;
  f.ownerErr = {};
  f.h.handle(kConnect);
  EXPECT_EQ(f.rec.take(),
            (Events{"confirm Connect: qv will take over all traffic on this machine and split it by your "
                    "rules. Continue?",
                    "owner 0"}));
  f.ownerErr = qv::base::New("403");
  f.h.handle(kReconnect);
  EXPECT_EQ(f.rec.take(),
            (Events{"confirm Reconnect: Rebuild the connection and keep protection on. Continue?", "owner 3",
                    "elevate reconnect"}));
  f.confirmAnswer = false;
  f.h.handle(kDisconnect);
  EXPECT_EQ(f.rec.take(), (Events{"confirm Disconnect: Turn off qv protection. Continue?"}));
  f.confirmAnswer = true;
  f.elevateErr = ErrElevationCancelled;
  f.h.handle(kDisconnect);
  EXPECT_EQ(f.rec.take().back(), "show Disconnect: This operation was cancelled.");
  f.elevateErr = qv::base::MakeError<CommandExitError>(3u);
  f.h.handle(kConnect);
  EXPECT_EQ(f.rec.take().back(),
            "show Connect: The operation did not complete (exit code 3). Run the following command in an "
            "administrator command prompt to see the exact error:\n\n\"C:\\Program Files\\qv\\qv.exe\" up");
  f.elevateErr = qv::base::New("launch elevated command: no");
  f.h.exePath = "";
  f.h.handle(kConnect);
  EXPECT_EQ(f.rec.take().back(),
            "show Connect: Could not complete this operation. Check that the qv installation is available, "
            "and open "
            "Status to see the current protection state.");
}

TEST(TrayActions, SetUpAndUpdateCommands) {
  Fixture f;
  f.clip = " ss://a@h:1\\ ";
  f.h.handle(kSetUp);
  EXPECT_EQ(f.rec.take(),
            (Events{"confirm Set Up from Clipboard…: Configure qv from the link on the clipboard?",
                    "elevate setup --service-autostart-only --owner-sid S-1-5-21-1-2-3-1000 "
                    "\"ss://a@h:1\\\\\"",
                    "autostart on"}));
  f.h.ownerSID = "";
  f.setErr = qv::base::New("denied");
  f.clip = "vless://x@h:1";
  f.h.handle(kSetUp);
  auto ev = f.rec.take();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[1], "elevate setup --service-autostart-only \"vless://x@h:1\"");
  EXPECT_EQ(
      ev[3],
      "show Set Up from Clipboard…: Configuration saved. The tray icon was not added to your sign-in items; "
      "check “Show qv at Sign-In” in this menu to add it.");
  for (std::string bad : {"", "https://example.com", "vless://a b"}) {
    f.clip = bad;
    f.h.handle(kSetUp);
    EXPECT_EQ(f.rec.take(),
              (Events{"show Set Up from Clipboard…: Copy a server link that qv supports first, then "
                      "click here."}));
  }
  f.clipErr = qv::base::New("OpenClipboard: denied");
  f.h.handle(kSetUp);
  EXPECT_EQ(f.rec.take(),
            (Events{"show Set Up from Clipboard…: Could not read the clipboard. Try again in a moment."}));
  f.elevateErr = qv::base::MakeError<CommandExitError>(1u);
  f.clipErr = {};
  f.clip = "vless://x@h:1";
  f.h.exePath = "/opt/qv";
  f.h.handle(kSetUp);
  EXPECT_EQ(
      f.rec.take().back(),
      "show Set Up from Clipboard…: The operation did not complete (exit code 1). Run the following command "
      "in "
      "an administrator command prompt to see the exact error:\n\n\"/opt/qv\" setup --service-autostart-only "
      "\"<server link>\"\n\nReplace <server link> with the full link you copied.");

  f.elevateErr = {};
  f.h.ownerSID = "S-1";
  auto b = f.updates.begin(UpdateCache::Clock::now());
  f.h.handle(kUpdate);
  EXPECT_EQ(f.rec.take().back(), "elevate update --owner-sid S-1");
  EXPECT_TRUE(f.updates.begin(UpdateCache::Clock::now()).start);  // installed(): a fresh check
  (void)b;
  f.h.ownerSID = "";
  f.h.handle(kUpdate);
  EXPECT_EQ(f.rec.take().back(), "elevate update");
}

// One of Connect, Set Up, Reconnect and Update at a time, refused at once; Disconnect goes ahead.
TEST(TrayActions, OneOperationAtATime) {
  Fixture f;
  std::mutex m;
  std::condition_variable cv;
  bool inBox = false, release = false;
  f.h.confirm = [&](const std::string& t, const std::string&) {
    if (t != "Connect") return true;
    std::unique_lock<std::mutex> l(m);
    inBox = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    return false;
  };
  std::thread connect([&] { f.h.handle(kConnect); });
  {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return inBox; });
  }
  for (int id : {kReconnect, kUpdate, kSetUp}) f.h.handle(id);
  const std::string busy = ": Another operation is in progress. Wait for it to finish and try again.";
  EXPECT_EQ(f.rec.take(), (Events{"show Reconnect" + busy, "show Update to the Latest Version" + busy,
                                  "show Set Up from Clipboard…" + busy}));
  f.h.handle(kDisconnect);
  EXPECT_EQ(f.rec.take(), (Events{"owner 1", "elevate down"}));
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
  }
  cv.notify_all();
  connect.join();
  f.h.handle(kReconnect);
  EXPECT_EQ(f.rec.take(), (Events{"owner 3", "elevate reconnect"}));
}

TEST(TrayActions, OtherItems) {
  Fixture f;
  f.h.handle(kServers);
  EXPECT_EQ(f.rec.take(), (Events{"open servers",
                                  "show Servers…: Could not open this window. Try again in a moment; "
                                  "the tray keeps working."}));
  f.h.handle(kSignIn);
  EXPECT_EQ(f.rec.take(), (Events{"autostart on"}));
  f.signIn = true;
  f.setErr = qv::base::New("x");
  f.h.handle(kSignIn);
  EXPECT_EQ(f.rec.take(), (Events{"autostart off",
                                  "show Show qv at Sign-In: Could not change the sign-in setting. Try "
                                  "again in a moment."}));
  f.signIn = qv::base::New("unreadable");
  f.h.handle(kSignIn);
  EXPECT_EQ(f.rec.take(),
            (Events{"show Show qv at Sign-In: Could not confirm the sign-in setting. Try again in a "
                    "moment."}));
  f.h.handle(kOpenStatus);
  EXPECT_EQ(f.rec.take(), (Events{"show qv Status: qv is off"}));
  f.h.status = []() -> qv::base::Result<std::string> { return qv::base::New("cannot be confirmed"); };
  f.h.handle(kOpenStatus);
  EXPECT_EQ(f.rec.take(),
            (Events{"show qv Status: qv's protection status cannot be confirmed right now. Check the "
                    "logs, or turn off qv protection."}));
  f.h.logs = [] { return qv::base::New("no notepad"); };
  f.h.handle(kViewLogs);
  EXPECT_EQ(f.rec.take(),
            (Events{"show View Logs: Could not open the log. Check that Notepad and the qv installation "
                    "are available."}));
  f.h.handle(kCloseTray);
  EXPECT_EQ(f.rec.take(), (Events{"quit"}));
  // automatic switching: two paragraphs to turn on, nothing to turn off, a refusal with one server
  f.h.handle(kAutoSwitch);
  auto ev = f.rec.take();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].rfind(
                "confirm Switch Servers Automatically: Switching servers changes your public IP address.", 0),
            0u);
  EXPECT_NE(ev[0].find("flag the account.\n\nqv switches only when"), std::string::npos);
  EXPECT_EQ(ev[1], "auto on");
  f.auto_ = std::make_pair(true, 1);
  f.h.handle(kAutoSwitch);
  EXPECT_EQ(f.rec.take(), (Events{"auto off"}));
  f.auto_ = std::make_pair(false, 1);
  f.h.handle(kAutoSwitch);
  EXPECT_EQ(f.rec.take(),
            (Events{"show Switch Servers Automatically: Add a second server first: with one server "
                    "there is nothing to switch to."}));
  f.auto_ = qv::base::New("unreachable");
  f.h.handle(kAutoSwitch);
  EXPECT_EQ(f.rec.take(),
            (Events{"show Switch Servers Automatically: Could not read this setting from qv. Check that "
                    "protection is set up, then try again."}));
}

TEST(TrayActions, PanelSwitchAndReconnect) {
  Fixture f;
  EXPECT_FALSE(f.h.setProtection(true));  // state 3: Connect hidden, nothing happens
  EXPECT_TRUE(f.rec.take().empty());
  EXPECT_FALSE(f.h.setProtection(false));
  EXPECT_EQ(f.rec.take().front(), "confirm Disconnect: Turn off qv protection. Continue?");
  f.h.currentState = nullptr;  // no reader: state 6, Disconnect only
  EXPECT_FALSE(f.h.setProtection(true));
  EXPECT_TRUE(f.rec.take().empty());
  EXPECT_EQ(protectionSwitchAction(kOff, true), kConnect);
  EXPECT_EQ(protectionSwitchAction(kOff, false), -1);
  f.elevateErr = ErrElevationCancelled;
  EXPECT_TRUE(qv::base::Is(f.h.reconnectFromWindow(), ErrElevationCancelled));
  EXPECT_EQ(f.rec.take(), (Events{"owner 3", "elevate reconnect"}));
}

struct Item : AutostartMenu {
  std::string title, tooltip;
  bool checked = false, enabled = true;
  void Check() override { checked = true; }
  void Uncheck() override { checked = false; }
  void Enable() override { enabled = true; }
  void Disable() override { enabled = false; }
  void SetTitle(const std::string& t) override { title = t; }
  void SetTooltip(const std::string& t) override { tooltip = t; }
};

TEST(TrayActions, CheckBoxRefreshes) {
  Item sign;
  refreshAutostart(sign, [] { return qv::base::Result<bool>(true); });
  EXPECT_TRUE(sign.checked && sign.enabled);
  EXPECT_EQ(sign.title, "Show qv at Sign-In");
  refreshAutostart(sign, [] { return qv::base::Result<bool>(qv::base::New("x")); });
  EXPECT_EQ(sign.title, "Show qv at Sign-In · cannot be confirmed");
  EXPECT_EQ(sign.tooltip, "The sign-in setting cannot be confirmed.");
  EXPECT_TRUE(sign.checked);  // the mark stays as it was
  EXPECT_FALSE(sign.enabled);
  Item sw;
  refreshAutoSwitch(sw, [] { return qv::base::Result<std::pair<bool, int>>(std::make_pair(true, 2)); });
  EXPECT_TRUE(sw.checked && sw.enabled);
  refreshAutoSwitch(sw, [] { return qv::base::Result<std::pair<bool, int>>(qv::base::New("x")); });
  EXPECT_EQ(sw.title, "Switch Servers Automatically · cannot be confirmed");
  EXPECT_EQ(sw.tooltip, "This setting cannot be read from qv right now.");
  EXPECT_FALSE(sw.checked || sw.enabled);
}

TEST(TrayActions, RunElevatedCommand) {
  struct P : ElevatedProcess {
    qv::base::Result<uint32_t> code;
    bool* closed;
    P(qv::base::Result<uint32_t> c, bool* cl) : code(std::move(c)), closed(cl) {}
    Error Close() override {
      *closed = true;
      return {};
    }
    qv::base::Result<uint32_t> Wait() override { return code; }
  };
  bool closed = false;
  auto with = [&](qv::base::Result<uint32_t> code) {
    closed = false;
    return runElevatedCommand("up",
                              [&](const std::string&) -> qv::base::Result<std::unique_ptr<ElevatedProcess>> {
                                return std::unique_ptr<ElevatedProcess>(new P(code, &closed));
                              });
  };
  EXPECT_FALSE(with(0u));
  EXPECT_TRUE(closed);
  auto e = with(3u);
  ASSERT_TRUE(qv::base::As<CommandExitError>(e));
  EXPECT_EQ(e.Message(), "elevated command exited with code 3");
  EXPECT_TRUE(closed);
  EXPECT_EQ(with(qv::base::New("lost")).Message(), "wait for elevated command: lost");
  EXPECT_EQ(runElevatedCommand("up",
                               [](const std::string&) -> qv::base::Result<std::unique_ptr<ElevatedProcess>> {
                                 return std::unique_ptr<ElevatedProcess>();
                               })
                .Message(),
            "elevated command returned no process");
  EXPECT_TRUE(qv::base::Is(
      runElevatedCommand("up",
                         [](const std::string&) -> qv::base::Result<std::unique_ptr<ElevatedProcess>> {
                           return ErrElevationCancelled;
                         }),
      ErrElevationCancelled));
}

}  // namespace
