// The real tray against the real local API routes: what the icon shows for each state, what its
// items do as the owner and as another account, with the boxes answered and the elevation
// prompt consented to (or not) through the platform's stand-ins.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/atomic_file.h"
#include "base/json.h"
#include "guardian/localapi/fake_manager_test.h"
#include "guardian/localapi/localapi.h"
#include "guardian/localapi/server.h"
#include "platform/clipboard/clipboard.h"
#include "platform/display/display.h"
#include "platform/elevation/elevation.h"
#include "platform/msgbox/msgbox.h"
#include "platform/notifyicon/notifyicon.h"
#include "platform/paths/paths.h"
#include "platform/proc/token.h"
#include "platform/registry/registry.h"
#include "platform/scm/scm.h"
#include "platform/shell/shell.h"
#include "support/guardian.h"
#include "support/run_program.h"
#include "support/trees.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace ni = platform::notifyicon;
namespace mb = platform::msgbox;
namespace el = platform::elevation;
namespace api = guardianapi;

// StartGuardian hands this uid to the Guardian as the machine's owner. kOther is never given to
// it, so a tray run under kOther stands for an account the Guardian does not take orders from.
constexpr uid_t kOwner = localapi::kOwnerUID;
constexpr uid_t kOther = localapi::kOtherUID;

// Menu positions, separators counted.
enum Item {
  // The values index IconState::Items directly, so an item or separator added to the menu shifts
  // all that follow it. Positions 1, 6 and 12 are left out here because they are separators.
  kPanel = 0,
  kConnect = 2,
  kDisconnect = 3,
  kSetUp = 4,
  kReconnect = 5,
  kServers = 8,
  kSignIn = 13,
  kAutoSwitch = 14,
  kUpdate = 15,
  kStatus = 16,
  kLogs = 17,
  kClose = 18
};

// One simulated PC: a root directory, the service registry, a Guardian and the trays that run
// against it. The Guardian's callbacks capture this object and read core and extra, so the
// Guardian has to stop before those members go.
struct Machine {
  testing::TempRoot root;
  std::string config;
  localapi::testing::FakeManager manager;
  std::mutex coreMu;
  // Written by the test and read by the Guardian's CoreRuntime callback, so both sides hold
  // coreMu.
  std::optional<api::CoreRuntime> core;  // what the Core reports; none: it does not answer
  // Grows by one with each Tray() call. The size names the next log file, and back() is the tray
  // started last.
  std::vector<std::unique_ptr<testing::Program>> trays;
  // Routes this Guardian serves beyond the local API's (a route of a later build).
  std::map<std::string, std::string> extra;
  // Declared last so that it is destroyed first, while the members its callbacks use still exist.
  testing::Guardian guardian;

  Machine() {
    ::chmod(root.path.c_str(), 0755);
    // The platform calls made by the test itself work under this root, so it has to be set before
    // the first of them below. The trays get the same root through their own environment in
    // Tray().
    setenv("QV_PLATFORM_ROOT", root.path.c_str(), 1);
    platform::MakeDirs(platform::StateDir(), 0755);
    // What the desktop's users share is made by the administrator, as installing Windows does.
    for (const char* f : {"notifyicon", "msgbox", "clipboard", "elevation", "shell", "registry"})
      platform::SharedFacilityDir(f);
    EXPECT_FALSE(platform::UserCacheDir().empty());
    config = platform::ProgramDataDir() + "/config.yaml";
  }
  // On failure it prints the state of each tray before anything is stopped, because the icon
  // states and the box history live under the root. The trays are killed before the Guardian
  // stops, and the variable goes last, as the calls above depend on it.
  ~Machine() {
    if (::testing::Test::HasFailure())
      for (auto& t : trays) {
        auto st = ni::ReadState(t->pid());
        std::printf("tray %d: %s | %s\n%s\n", t->pid(), st.ok() ? st->Picture.c_str() : "?",
                    st.ok() ? st->Tooltip.c_str() : "?", t->Output().c_str());
        for (auto& h : mb::History())
          std::printf("box %s: %s = %d\n", h.B.Title.c_str(), h.B.Text.c_str(), h.Button);
      }
    for (auto& t : trays) t->Kill(SIGKILL);
    StopGuardian();
    unsetenv("QV_PLATFORM_ROOT");
  }
  // An error converts to true, so ASSERT_FALSE here means the write succeeded. A failed assertion
  // in a helper returns from the helper only; the calling test carries on with the failure
  // recorded.
  void Config(const std::string& text) { ASSERT_FALSE(base::WriteFileAtomic(config, text, 0644)); }
  // Can be called again to change the state, as when a test goes from stopped to running. The
  // result of CreateService is dropped so that the second call still gets as far as setting the
  // status.
  void Service(bool running) {
    platform::scm::Config c;
    c.binaryPathName = "\"C:\\Program Files\\qv\\qv.exe\" guardian --config C:\\ProgramData\\qv\\config.yaml";
    c.startType = platform::scm::StartType::kAuto;
    (void)platform::scm::CreateService("qv", c);
    platform::scm::Status st;
    st.state = running ? platform::scm::State::kRunning : platform::scm::State::kStopped;
    // A running service reports this test's own pid, which is sure to be a live process; a stopped
    // one reports 0.
    st.pid = running ? ::getpid() : 0;
    ASSERT_FALSE(platform::scm::SetServiceStatus("qv", st));
  }
  // Changes only what the Guardian's next query returns. The tray notices later, so callers have
  // to Await the new state before checking it.
  void SetCore(std::optional<api::CoreRuntime> c) {
    std::lock_guard<std::mutex> l(coreMu);
    core = std::move(c);
  }
  // The tests write the config before this call and may change the Core's answer at any time,
  // since the callback looks it up afresh on each query.
  void StartGuardian() {
    auto opt = testing::GuardianOptions(config, kOwner);
    opt.CoreRuntime = [this](const base::Context&) -> base::Result<api::CoreRuntime> {
      std::lock_guard<std::mutex> l(coreMu);
      if (!core) return base::New("the Core does not answer");
      return *core;
    };
    localapi::ServerOptions so;
    // An exact path in extra wins for GET; every other request goes to the real API. The map is
    // read without a lock, so it must be filled before the Guardian starts.
    so.Handler = [this](localapi::Request& r) {
      if (auto it = extra.find(r.Path); it != extra.end() && r.Method == "GET") {
        localapi::Response resp;
        resp.ContentType = "application/json";
        resp.Body = it->second;
        return resp;
      }
      return guardian.api().Serve(r);
    };
    // The owner tests need a tray running as kOwner to be obeyed with no prompt, and
    // ConnectAsAnotherAccount needs one running as kOther to be refused.
    so.Identify = testing::PeersAsTheyAre(kOwner);
    ASSERT_FALSE(guardian.Start(localapi::ControllersOf(manager), opt, so));
  }
  void StopGuardian() { guardian.Stop(); }
  // A tray as a signed-in user; its pid.
  pid_t Tray(uid_t uid, std::vector<std::string> env = {}) {
    auto p = std::make_unique<testing::Program>();
    env.push_back("QV_PLATFORM_ROOT=" + root.path);
    std::string out = root.path + "/tray-" + std::to_string(trays.size()) + ".log";
    // setpriv switches uid and gid, drops the supplementary groups and then execs the tray in its
    // place, so the pid stays the same. Changing to another user needs root, which is why the
    // fixture skips without it.
    std::vector<std::string> argv = {"/usr/bin/setpriv",
                                     "--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(uid),
                                     "--clear-groups",
                                     QV_EXE,
                                     "tray"};
    // QV_TRAY_LANGUAGE is removed from the inherited environment so that the runner's setting
    // cannot change the titles the tests compare. A value passed in env still takes effect, which
    // the zh-Hans tray depends on.
    EXPECT_TRUE(p->Start(testing::WithTheWayOpen(argv), out, {.env = env, .unset = {"QV_TRAY_LANGUAGE"}}));
    pid_t pid = p->pid();
    // Stored before the wait, so the destructor still kills the tray if it never becomes ready.
    trays.push_back(std::move(p));
    EXPECT_TRUE(testing::WaitUntil([&] { return WaitItems(pid); }, 15s)) << testing::Slurp(out);
    return pid;
  }
  // Its menu is built and its first status pass is done.
  bool WaitItems(pid_t pid) {
    auto s = ni::ReadState(pid);
    // 19 is kClose + 1, the full menu. Once this holds, the predicates given to Await can index
    // Items by any Item value.
    return s.ok() && s->Items.size() == 19 && !s->Picture.empty();
  }
};

// The icon's state once pred holds for it (the last one read otherwise, with the test failed).
template <class P>
ni::IconState Await(pid_t pid, P pred, std::chrono::milliseconds limit = 40s) {
  // Lives outside the lambda so that the failure message and the caller get the last state read.
  // If no read succeeded it is still default-made, without a picture or tooltip.
  ni::IconState last;
  bool ok = testing::WaitUntil(
      [&] {
        auto s = ni::ReadState(pid);
        if (!s.ok()) return false;
        last = *s;
        return pred(last);
      },
      limit, 50ms);
  EXPECT_TRUE(ok) << "picture " << last.Picture << ", tooltip " << last.Tooltip;
  return last;
}

// The order is Connect, Disconnect, Set Up, Reconnect, Update. For example {false, true, false,
// true, false} means that Disconnect and Reconnect are offered, the menu of a tunnel that needs
// attention.
std::array<bool, 5> StateItems(const ni::IconState& s) {
  return {s.Items[kConnect].Shown, s.Items[kDisconnect].Shown, s.Items[kSetUp].Shown,
          s.Items[kReconnect].Shown, s.Items[kUpdate].Shown};
}

// The next box the tray shows.
mb::Box AwaitBox(pid_t pid, std::chrono::milliseconds limit = 20s) {
  mb::Box got;
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        // Open() covers the boxes of all trays, hence the pid filter. The first match is returned,
        // so a box left open from an earlier step would be taken for the new one; callers answer
        // it and wait for it to go first.
        for (auto& b : mb::Open())
          if (b.PID == pid) {
            got = b;
            return true;
          }
        return false;
      },
      limit, 20ms))
      << "no box for " << pid << " among " << mb::Open().size() << " open, " << mb::History().size()
      << " shown";
  return got;
}

// Clicks an item until its box shows: a click that comes while the item's previous click is
// still being handled is dropped, as the user would see it.
mb::Box ClickForBox(pid_t pid, int item) {
  // Two nested waits: a click that reports an error is retried after 100ms, while a click that
  // went through gets 5s to produce a box before it is repeated. The whole attempt ends after 30s.
  // No box of this tray may be open beforehand, or that one is returned.
  mb::Box got;
  bool shown = testing::WaitUntil(
      [&] {
        auto e = ni::ClickItem(pid, item);
        if (e) {
          auto s = ni::ReadState(pid);
          std::printf("click %d: %s (%s)\n", item, e.Message().c_str(), s.ok() ? s->Tooltip.c_str() : "?");
          return false;
        }
        return testing::WaitUntil(
            [&] {
              for (auto& b : mb::Open())
                if (b.PID == pid) {
                  got = b;
                  return true;
                }
              return false;
            },
            // Long enough that a click the tray took is not repeated on a loaded machine: the
            // repeat would show a second box once the first is answered.
            5s, 20ms);
      },
      30s, 100ms);
  EXPECT_TRUE(shown) << "no box after clicking " << item;
  return got;
}

size_t OpenBoxes(pid_t pid) {
  size_t n = 0;
  for (auto& b : mb::Open()) n += b.PID == pid;
  return n;
}

// Routes and DNS are fine in every value built here, so Core(false, 0, "tokyo") brings on the
// attention state through the tunnel's health and not through another fault.
api::CoreRuntime Core(bool healthy, int64_t ms, std::string server) {
  api::CoreRuntime c;
  c.Reachable = true;
  c.TunnelHealthy = healthy;
  c.RoutesInstalled = c.DNSListening = true;
  c.LatencyMS = ms;
  c.Server = std::move(server);
  return c;
}

class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no Machine is built without root.
    if (geteuid() != 0) GTEST_SKIP() << "signs in as other users";
  }
};

// A single tray is taken through the states in turn: not set up, off, unconfirmed, protecting,
// needing attention, closed. Each step builds on the machine state left by the one before, so the
// steps cannot be reordered freely.
TEST_F(Tray, TheIconFollowsTheStatus) {
  Machine m;
  pid_t pid = m.Tray(kOwner);
  // nothing installed, no configuration, no Guardian
  auto s = Await(pid, [](auto& s) {
    return s.Picture == "shield-hollow" &&
           StateItems(s) == std::array<bool, 5>{false, false, true, false, false};
  });
  EXPECT_EQ(s.Tooltip, "qv is not set up — copy a server link, then set it up from the menu");
  EXPECT_GT(s.PictureBytes, 0u);  // the compiled-in image
  EXPECT_EQ(StateItems(s), (std::array<bool, 5>{false, false, true, false, false}));
  EXPECT_TRUE(s.Items[kPanel].Shown && s.Items[kServers].Shown && s.Items[kClose].Shown);
  EXPECT_EQ(s.Items[kPanel].Title, "Open qv Panel");
  EXPECT_TRUE(s.Items[1].Separator && s.Items[6].Separator && s.Items[12].Separator);
  EXPECT_TRUE(s.Items[kSignIn].CheckBox && s.Items[kAutoSwitch].CheckBox);
  EXPECT_FALSE(s.Items[kSignIn].Checked);
  // the Guardian cannot tell whether automatic switching is on
  EXPECT_EQ(s.Items[kAutoSwitch].Title, "Switch Servers Automatically · cannot be confirmed");
  EXPECT_FALSE(s.Items[kAutoSwitch].Enabled);

  m.Config("server: \"ss://aes-128-gcm:pw@127.0.0.1:8388\"\n");
  m.Service(false);
  s = Await(pid, [](auto& s) { return s.Tooltip == "qv is off" && s.Items[kConnect].Shown; });
  // With a configuration and a stopped service, Connect appears beside Set Up; setting up again
  // stays possible while qv is off.
  EXPECT_EQ(StateItems(s), (std::array<bool, 5>{true, false, true, false, false}));

  m.Service(true);  // the service runs, its socket does not answer
  s = Await(pid, [](auto& s) {
    return s.Tooltip == "qv status cannot be confirmed · open Status or turn off protection" &&
           !s.Items[kSetUp].Shown;
  });
  EXPECT_EQ(s.Picture, "shield-dashed");
  EXPECT_EQ(s.Tooltip, "qv status cannot be confirmed · open Status or turn off protection");
  // Only Disconnect is left: protection may be on, so the user must still be able to turn it off,
  // but nothing that assumes a known state is offered.
  EXPECT_EQ(StateItems(s), (std::array<bool, 5>{false, true, false, false, false}));

  // The Core's answer and the manager's state are in place before the Guardian starts, so its
  // first reply already says protecting. The 42 and tokyo reappear in the tooltip.
  m.SetCore(Core(true, 42, "tokyo"));
  m.manager.SetProtected();
  m.StartGuardian();
  s = Await(pid, [](auto& s) { return s.Tooltip == "qv is protecting · 42ms · tokyo"; });
  EXPECT_EQ(s.Picture, "shield-solid");
  EXPECT_EQ(s.Tooltip, "qv is protecting · 42ms · tokyo");
  EXPECT_EQ(StateItems(s), (std::array<bool, 5>{false, true, false, false, false}));

  m.SetCore(Core(false, 0, "tokyo"));
  s = Await(pid, [](auto& s) { return s.Picture == "shield-cracked" && s.Items[kReconnect].Shown; });
  EXPECT_EQ(s.Tooltip, "qv needs attention · open Status to check");
  EXPECT_EQ(s.Tooltip, "qv needs attention · open Status to check");
  EXPECT_EQ(StateItems(s), (std::array<bool, 5>{false, true, false, true, false}));

  // Open Status says the same
  auto box = ClickForBox(pid, kStatus);
  EXPECT_EQ(box.Title, "qv Status");
  EXPECT_EQ(box.Flags, 0x40u);
  EXPECT_NE(box.Text.find("qv needs attention. The protection service is running"), std::string::npos);
  ASSERT_FALSE(mb::Answer(box.ID, mb::kIDOK));

  // closing the tray leaves protection as it was
  auto before = m.manager.Status();
  ASSERT_FALSE(ni::ClickItem(pid, kClose));
  EXPECT_EQ(m.trays.back()->Wait(10s), 0);
  EXPECT_TRUE(ni::ReadState(pid)->Removed);
  // The sum covers the tray's whole run, so it shows that neither watching the status nor closing
  // the tray sent an Up or a Down.
  EXPECT_EQ(m.manager.Ups.load() + m.manager.Downs.load(), 0);
  EXPECT_EQ(m.manager.Status().Desired, before.Desired);
  EXPECT_EQ(m.manager.Status().ProtectionState, "protected");
}

TEST_F(Tray, ConnectAsTheOwner) {
  Machine m;
  m.Config("server: \"ss://aes-128-gcm:pw@127.0.0.1:8388\"\n");
  m.Service(false);
  m.StartGuardian();
  // Declines whatever it is asked and keeps a record. The empty record checked at the end proves
  // that the owner's Connect never went through elevation.
  el::Broker broker([](el::Request&) { return false; });

  pid_t owner = m.Tray(kOwner);
  Await(owner, [](auto& s) { return s.Tooltip == "qv is off" && s.Items[kConnect].Shown; });
  ASSERT_FALSE(ni::ClickItem(owner, kConnect));
  auto box = AwaitBox(owner);
  EXPECT_EQ(box.Title, "Connect");
  EXPECT_EQ(box.Text, "qv will take over all traffic on this machine and split it by your rules. Continue?");
  EXPECT_EQ(box.Flags, 0x21u);
  // a second click on Connect while its box is open is dropped
  EXPECT_FALSE(ni::ClickItem(owner, kConnect));
  // That a box does not appear cannot be waited for, so the test gives a wrongly accepted click
  // time to show one.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(OpenBoxes(owner), 1u);
  // the Guardian now needs attention: Reconnect is refused, Disconnect goes ahead
  m.manager.SetProtected();
  m.SetCore(Core(false, 0, "tokyo"));
  Await(owner, [](auto& s) { return s.Items[kReconnect].Shown; });
  ASSERT_FALSE(ni::ClickItem(owner, kReconnect));
  // The two boxes are the unanswered Connect question and the refusal of Reconnect. They are told
  // apart by title below, as their order in Open() is not relied on.
  ASSERT_TRUE(testing::WaitUntil([&] { return OpenBoxes(owner) == 2; }, 10s));
  bool refused = false;
  for (auto& b : mb::Open())
    if (b.Title == "Reconnect") {
      refused = b.Text == "Another operation is in progress. Wait for it to finish and try again.";
      ASSERT_FALSE(mb::Answer(b.ID, mb::kIDOK));
    }
  EXPECT_TRUE(refused);
  ASSERT_FALSE(ni::ClickItem(owner, kDisconnect));
  // Disconnect gets its own question even while Connect's box is still open. Cancel is the answer,
  // so the tray asks the Guardian for nothing here.
  bool asked = testing::WaitUntil(
      [&] {
        for (auto& b : mb::Open())
          if (b.Title == "Disconnect") return mb::Answer(b.ID, mb::kIDCancel).ok();
        return false;
      },
      10s);
  EXPECT_TRUE(asked);
  // OK on the first box: the Guardian takes it from the owner, with no prompt
  m.SetCore(std::nullopt);
  // The test takes the manager down itself, so that OK on the waiting Connect box starts from off.
  // That box has been open since the first click, so its ID still applies.
  ASSERT_FALSE(m.manager.Down(base::Context::Background(), {}));
  ASSERT_FALSE(mb::Answer(box.ID, mb::kIDOK));
  ASSERT_TRUE(testing::WaitUntil([&] { return m.manager.Ups.load() == 1; }, 10s));
  EXPECT_EQ(m.manager.Status().Desired, "on");
  EXPECT_TRUE(broker.Requests().empty());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(OpenBoxes(owner), 0u);
}

TEST_F(Tray, ConnectAsAnotherAccount) {
  Machine m;
  m.Config("server: \"ss://aes-128-gcm:pw@127.0.0.1:8388\"\n");
  m.Service(false);
  m.StartGuardian();
  std::mutex bmu;
  std::string mode = "accept";
  // Returning false plays a user who declines the prompt. Otherwise a shell with a chosen exit
  // code runs in place of the real command, while Parameters keeps what the tray asked for. The
  // mode and its mutex are declared earlier so that they outlive the broker.
  el::Broker broker([&](el::Request& r) {
    std::lock_guard<std::mutex> l(bmu);
    if (mode == "decline") return false;
    r.File = "/bin/sh";
    r.Argv = {"-c", mode == "exit3" ? "exit 3" : "exit 0"};
    return true;
  });
  // the Guardian refuses this account, the elevation prompt runs `up`
  pid_t other = m.Tray(kOther);
  auto connect = [&] {
    Await(other, [](auto& s) { return s.Tooltip == "qv is off"; });
    auto b = ClickForBox(other, kConnect);
    EXPECT_EQ(b.Title, "Connect");
    EXPECT_FALSE(mb::Answer(b.ID, mb::kIDOK));
  };
  connect();
  ASSERT_TRUE(testing::WaitUntil([&] { return broker.Requests().size() == 1; }, 10s));
  auto req = broker.Requests()[0];
  EXPECT_EQ(req.UID, kOther);
  EXPECT_EQ(req.Parameters, "up");
  // Argv is the callback's replacement, which shows that the substituted command was the one
  // recorded; the tray's own request is the "up" checked above.
  EXPECT_EQ(req.Argv, (std::vector<std::string>{"-c", "exit 0"}));
  EXPECT_EQ(m.manager.Ups.load(), 0);  // refused: the Guardian changed nothing
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(OpenBoxes(other), 0u);  // success shows nothing

  {
    // The lock is held for the assignment only. The broker's callback takes the same mutex during
    // connect(), so holding it any longer would block the request.
    std::lock_guard<std::mutex> l(bmu);
    mode = "decline";
  }
  connect();
  auto cancelled = AwaitBox(other);
  EXPECT_EQ(cancelled.Title, "Connect");
  EXPECT_EQ(cancelled.Text, "This operation was cancelled.");
  ASSERT_FALSE(mb::Answer(cancelled.ID, mb::kIDOK));
  {
    std::lock_guard<std::mutex> l(bmu);
    mode = "exit3";
  }
  // ClickForBox returns the first open box of this tray, so the answered one has to be gone before
  // the next round.
  ASSERT_TRUE(testing::WaitUntil([&] { return OpenBoxes(other) == 0; }, 5s));
  connect();
  auto failed = AwaitBox(other);
  // The message names the tray's executable by its resolved path, so symlinks in QV_EXE are
  // resolved before comparing.
  std::string exe = std::filesystem::canonical(QV_EXE).string();
  EXPECT_EQ(
      failed.Text,
      "The operation did not complete (exit code 3). Run the following command in an administrator command "
      "prompt to see the exact error:\n\n\"" +
          exe + "\" up");
  ASSERT_FALSE(mb::Answer(failed.ID, mb::kIDOK));
}

TEST_F(Tray, SetUpFromTheClipboard) {
  Machine m;
  m.Service(false);
  m.Config("server: \"ss://aes-128-gcm:pw@127.0.0.1:8388\"\n");
  // Argv is left as the tray's parameters were split, so the loop can check what setup would
  // receive. /bin/true ignores them and exits with 0, which the tray takes as a successful setup.
  el::Broker broker([&](el::Request& r) {
    r.File = "/bin/true";
    return true;
  });
  pid_t pid = m.Tray(kOther);
  Await(pid, [](auto& s) { return s.Items[kSetUp].Shown; });
  const std::string sid = platform::SidForUid(kOther);
  // The first link shows that outer blanks are trimmed and an upper-case scheme is accepted and
  // kept. The second ends in one backslash, which is doubled in params: before a closing quote a
  // single one would escape the quote, and splitting turns the pair back into one. The other cases
  // are refused: a different scheme, a blank inside the link, no content, and a picture.
  struct Case {
    std::string clip;  // "" with bitmap: a picture
    bool bitmap;
    std::string params;  // "" : refused
    std::string link;
  } cases[] = {
      {"  VLESS://id@example.net:443?security=reality#x \n", false,
       "setup --service-autostart-only --owner-sid " + sid +
           " \"VLESS://id@example.net:443?security=reality#x\"",
       "VLESS://id@example.net:443?security=reality#x"},
      {"ss://YWVzOnB3@example.net:8388\\", false,
       "setup --service-autostart-only --owner-sid " + sid + " \"ss://YWVzOnB3@example.net:8388\\\\\"",
       "ss://YWVzOnB3@example.net:8388\\"},
      {"https://example.com/", false, "", ""},
      {"vless://id@example.net:443 x", false, "", ""},
      {"", false, "", ""},
      {"", true, "", ""},
  };
  // Counts the accepted links and so is also the index of the next request in the broker's record.
  size_t seen = 0;
  for (const auto& c : cases) {
    // The case before this one clears the clipboard, so the picture is the only content the tray
    // can find.
    if (c.bitmap)
      ASSERT_FALSE(platform::clipboard::SetData(platform::clipboard::kFormatBitmap, "BM\x01\x02"));
    else if (c.clip.empty())
      ASSERT_FALSE(platform::clipboard::Clear());
    else
      ASSERT_FALSE(platform::clipboard::SetText(c.clip));
    auto box = ClickForBox(pid, kSetUp);
    EXPECT_EQ(box.Title, "Set Up from Clipboard…");
    if (c.params.empty()) {
      EXPECT_EQ(box.Text, "Copy a server link that qv supports first, then click here.") << c.clip;
      ASSERT_FALSE(mb::Answer(box.ID, mb::kIDOK));
      continue;
    }
    EXPECT_EQ(box.Text, "Configure qv from the link on the clipboard?");
    ASSERT_FALSE(mb::Answer(box.ID, mb::kIDOK));
    ASSERT_TRUE(testing::WaitUntil([&] { return broker.Requests().size() == seen + 1; }, 10s));
    auto r = broker.Requests()[seen++];
    EXPECT_EQ(r.Parameters, c.params);
    // what setup receives, split by the Windows rules
    ASSERT_EQ(r.Argv.size(), 5u);
    EXPECT_EQ(r.Argv[4], c.link);
    // Success shows no box, so this also waits out the confirmation before the next case clicks
    // again.
    ASSERT_TRUE(testing::WaitUntil([&] { return OpenBoxes(pid) == 0; }, 20s));
  }
  EXPECT_EQ(seen, 2u);
  // after a success the sign-in entry is there, for that user
  std::string hive = platform::Root() + "/.platform/registry/HKU-" + sid + ".json";
  ASSERT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(hive); }, 5s));
  auto j = base::ParseJson(testing::Slurp(hive));
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["software\\microsoft\\windows\\currentversion\\run"]["qv"]["data"],
            "\"C:\\Program Files\\qv\\qv.exe\" tray");
}

TEST_F(Tray, LogsCheckBoxesAndLanguage) {
  Machine m;
  m.Config("server: \"ss://aes-128-gcm:pw@127.0.0.1:8388\"\n");
  m.Service(false);
  m.StartGuardian();  // its logs route is not built yet
  pid_t pid = m.Tray(kOwner);
  Await(pid, [](auto& s) { return s.Tooltip == "qv is off"; });
  // Without a logs route the tray falls back to opening the log file itself in Notepad, under its
  // fixed path.
  ASSERT_FALSE(ni::ClickItem(pid, kLogs));
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        for (auto& l : platform::shell::Launches())
          if (l == std::vector<std::string>{"notepad", "C:\\ProgramData\\qv\\qv.log"}) return true;
        return false;
      },
      10s));

  // one server: nothing to switch to
  auto s = Await(pid, [](auto& s) { return s.Items[kAutoSwitch].Enabled; });
  EXPECT_FALSE(s.Items[kAutoSwitch].Checked);
  auto box = ClickForBox(pid, kAutoSwitch);
  EXPECT_EQ(box.Title, "Switch Servers Automatically");
  EXPECT_EQ(box.Text, "Add a second server first: with one server there is nothing to switch to.");
  ASSERT_FALSE(mb::Answer(box.ID, mb::kIDOK));

  // the sign-in entry is written for this user
  ASSERT_FALSE(ni::ClickItem(pid, kSignIn));
  std::string hive = platform::Root() + "/.platform/registry/HKU-" + platform::SidForUid(kOwner) + ".json";
  ASSERT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(hive); }, 10s));
  // This searches the raw JSON, where quotes and backslashes are escaped, so the pattern carries
  // one more level of escaping than the stored command.
  EXPECT_NE(testing::Slurp(hive).find("\\\"C:\\\\Program Files\\\\qv\\\\qv.exe\\\" tray"), std::string::npos);

  // no runtime registered: a left click opens the menu
  ASSERT_FALSE(ni::LeftClick(pid));
  EXPECT_EQ(ni::ReadState(pid)->MenuOpens, 1);

  // Simplified Chinese by the variable, not in capitals; by the system's language otherwise
  pid_t zh = m.Tray(kOwner, {"QV_TRAY_LANGUAGE=zh-Hans"});
  s = Await(zh, [](auto& s) { return s.Tooltip == "qv 已关闭"; });
  EXPECT_EQ(s.Items[kPanel].Title, "打开 qv 面板");
  EXPECT_EQ(s.Items[kConnect].Title, "连接");
  EXPECT_EQ(s.Items[kClose].Title, "关闭托盘（不关闭保护）");
  // The value is matched with its case, so ZH-HANS is not recognised and the system's language
  // decides, which is still English at this point.
  pid_t caps = m.Tray(kOwner, {"QV_TRAY_LANGUAGE=ZH-HANS"});
  EXPECT_EQ(ni::ReadState(caps)->Items[kConnect].Title, "Connect");
  // Seeded only after the first three trays have started, so their titles are unaffected; the tray
  // started next takes its language from it.
  ASSERT_FALSE(platform::display::Seed(R"({"ui_language":2052})"));
  pid_t sys = m.Tray(kOwner);
  EXPECT_EQ(ni::ReadState(sys)->Items[kConnect].Title, "连接");
  // every tray is its own icon
  EXPECT_GE(ni::Icons().size(), 4u);
}

// A Guardian that serves its logs: the tray as the owner writes them for Notepad into its own
// cache, CR LF, private to the user.
TEST_F(Tray, LogsFromAGuardianThatServesThem) {
  Machine m;
  m.Config("server: \"ss://aes-128-gcm:pw@127.0.0.1:8388\"\n");
  m.Service(false);
  // Set before StartGuardian because the handler reads the map without a lock. One log has lines
  // and the other a reason it is unavailable, so both forms of output are covered.
  m.extra["/v1/logs"] =
      R"({"logs":[{"name":"guardian","path":"C:\\ProgramData\\qv\\qv-guard.err.log","lines":["started","ready"]},)"
      R"({"name":"core","path":"C:\\ProgramData\\qv\\qv.log","unavailable":"file is locked"}]})";
  m.StartGuardian();
  pid_t pid = m.Tray(kOwner);
  Await(pid, [](auto& s) { return s.Tooltip == "qv is off"; });
  ASSERT_FALSE(ni::ClickItem(pid, kLogs));
  const std::string dir = m.root.path + "/C/Users/" + std::to_string(kOwner) + "/AppData/Local/qv";
  const std::string file = dir + "/qv-logs.txt";
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        // Only the file name is matched here; where the file really lies is checked through its
        // contents and modes below.
        for (auto& l : platform::shell::Launches())
          if (l.size() == 2 && l[0] == "notepad" && l[1].find("qv-logs.txt") != std::string::npos) return true;
        return false;
      },
      10s));
  // Each log gets a header line, its lines end in CR LF and an empty line parts the two logs. The
  // unreadable one still has its header, with the reason in place of lines.
  EXPECT_EQ(testing::Slurp(file),
            "==== guardian (C:\\ProgramData\\qv\\qv-guard.err.log) ====\r\nstarted\r\nready\r\n\r\n"
            "==== core (C:\\ProgramData\\qv\\qv.log) ====\r\n(could not read this log: file is locked)\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permissions: 0600 for the file and 0700 for
  // its directory keep other accounts from reading the logs.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, kOwner);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Tray, WindowsNeedTheRuntime) {
  Machine m;
  pid_t pid = m.Tray(kOwner);
  // No configuration or Guardian is set up, so the missing runtime is reported whatever the
  // protection state is.
  auto box = ClickForBox(pid, kServers);
  EXPECT_EQ(box.Title, "Servers…");
  EXPECT_EQ(
      box.Text,
      "This window needs the Microsoft Edge WebView2 Runtime, which is not installed on this PC. Install the "
      "WebView2 Runtime from Microsoft, then try again. The tray keeps working without it.");
  ASSERT_FALSE(mb::Answer(box.ID, mb::kIDOK));
  // with a runtime registered at start, a left click goes to the panel, which cannot open here
  ASSERT_FALSE(platform::registry::SetStringValueIn(
      platform::registry::Root::kLocalMachine, platform::registry::View::k32,
      "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}", "pv",
      "120.0.2210.91"));
  // A second tray is needed because the runtime is looked for at start; the first one began
  // without it.
  pid_t with = m.Tray(kOwner);
  ASSERT_FALSE(ni::LeftClick(with));
  box = AwaitBox(with);
  EXPECT_EQ(box.Title, "Open qv Panel");
  EXPECT_NE(box.Text.find("WebView2 Runtime"), std::string::npos);
  // The click went to the panel and ended in its error box, not in the menu. Without a runtime the
  // same click counts one menu opening, as LogsCheckBoxesAndLanguage checks.
  EXPECT_EQ(ni::ReadState(with)->MenuOpens, 0);
  ASSERT_FALSE(mb::Answer(box.ID, mb::kIDOK));
}

}  // namespace
}  // namespace qv
