// The live switch's outcomes against a scripted Core, and the switch's refusals and answers
// over a real config.yaml. The Core cannot yet arm, confirm or undo a change, so its side
// here is a test double of CoreSwitch.
#include "guardian/serverswitch/serverswitch.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"

namespace qv::serverswitch {
namespace {

using namespace std::chrono_literals;

// Returns the errors put into it and counts the calls, so a test can check both the outcome and
// the steps that led to it. An error left at its default means that the step succeeds.
struct ScriptedCore : CoreSwitch {
  base::Error arm, commit, rollback;
  int healthy_after = 0;  // tries before a report says healthy; -1: never
  int tries = 0, rollbacks = 0, commits = 0;
  std::string armed_link, armed_udp;
  base::Error Arm(const base::Context&, const std::string& link, const std::string& udp) override {
    armed_link = link;
    armed_udp = udp;
    return arm;
  }
  base::Result<bool> TunnelHealthy(const base::Context&) override {
    ++tries;
    // With healthy_after at 2, the calls with tries at 1 and 2 say unhealthy and the third says
    // healthy. With 0 the first call is already healthy.
    return healthy_after >= 0 && tries > healthy_after;
  }
  base::Error Commit(const base::Context&) override {
    ++commits;
    return commit;
  }
  base::Error Rollback(const base::Context&) override {
    ++rollbacks;
    return rollback;
  }
};

// Shortens the health wait so that a Core which stays unhealthy fails within about 300 ms instead
// of 12 s. The other budgets keep their defaults, because the scripted steps return at once.
LiveSwitchTiming Fast() {
  LiveSwitchTiming t;
  t.HealthWindow = 300ms;
  t.HealthPause = 10ms;
  return t;
}

// The tag goes in through %w so that base::Is finds it, while the inner error is added as text
// with %v.
base::Error Timeout() {
  return base::Errorf("%w: %v", ErrCoreTimeout, base::New("read: deadline"));
}
// Matches ErrNothingToRollBack through %w; the path and the 409 are just message text.
base::Error NothingArmed() {
  return base::Errorf("%w (the control plane %s returned %d)", ErrNothingToRollBack, "/v0/rollback", 409);
}

// Each row scripts the three errors and the health count, then names the expected code, number of
// rollbacks and piece of the message. The arm rows differ on purpose: a refusal is final and needs
// no undo, while a timeout leaves open whether the Core switched, so a rollback is expected. If
// that rollback finds nothing armed, the result is still "arm_failed"; if it fails in another way,
// it is "rollback_failed".
TEST(LiveServerSwitch, OutcomesOfEachStep) {
  struct Case {
    const char* what;
    base::Error arm, commit, rollback;
    int healthy_after;
    std::string code;
    int rollbacks;
    std::string text;  // a piece of the message
  } cases[] = {
      {"confirmed after two unhealthy reports", {}, {}, {}, 2, "", 0, ""},
      {"arm refused",
       base::New("the control plane /v0/server returned 409"),
       {},
       {},
       0,
       "arm_failed",
       0,
       "switching to b failed (nothing took effect, you are still on the previous server): the control plane "
       "/v0/server returned 409"},
      {"arm timed out, nothing to undo",
       Timeout(),
       {},
       NothingArmed(),
       0,
       "arm_failed",
       1,
       "nothing took effect"},
      {"arm timed out, undo failed",
       Timeout(),
       {},
       base::New("connection refused"),
       0,
       "rollback_failed",
       1,
       "asking it to undo the switch did not succeed either (connection refused)"},
      {"never healthy, undone",
       {},
       {},
       {},
       -1,
       "rolled_back",
       1,
       "it was ROLLED BACK to the previous server"},
      // Here even "nothing to roll back" means the undo could not be confirmed.
      {"never healthy, nothing to undo",
       {},
       {},
       NothingArmed(),
       -1,
       "rollback_failed",
       1,
       "the rollback failed too"},
      {"commit failed",
       {},
       base::New("nothing to commit"),
       {},
       0,
       "commit_failed",
       0,
       "took effect but could not be confirmed (nothing to commit)"},
  };
  // A new Core for each row keeps the counters and the armed links of one case out of the next.
  for (const auto& c : cases) {
    ScriptedCore core;
    core.arm = c.arm;
    core.commit = c.commit;
    core.rollback = c.rollback;
    core.healthy_after = c.healthy_after;
    base::Error err = LiveServerSwitch(core, "b", "vless://b", "hy2://b", Fast());
    EXPECT_EQ(core.armed_link, "vless://b") << c.what;
    EXPECT_EQ(core.rollbacks, c.rollbacks) << c.what;
    // An empty code marks the row that must succeed, which also has to have committed exactly
    // once.
    if (c.code.empty()) {
      EXPECT_FALSE(err) << c.what << ": " << err.Message();
      EXPECT_EQ(core.commits, 1);
      continue;
    }
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(SwitchOutcomeCode(err), c.code) << c.what;
    EXPECT_NE(err.Message().find(c.text), std::string::npos) << c.what << ": " << err.Message();
  }
  // The arm's own error stays reachable through the outcome.
  ScriptedCore core;
  // A timed-out arm with nothing to undo must match two tags at once: the outcome, and the timeout
  // that caused it.
  core.arm = Timeout();
  core.rollback = NothingArmed();
  base::Error err = LiveServerSwitch(core, "b", "l", "", Fast());
  EXPECT_TRUE(base::Is(err, ErrArmFailed));
  EXPECT_TRUE(base::Is(err, ErrCoreTimeout));
  EXPECT_EQ(SwitchOutcomeCode(base::New("other")), "servers_hot_switch_failed");
}

TEST(SwitchLock, IsOnlyTried) {
  SwitchLock lock;
  auto first = lock.Try();
  ASSERT_TRUE(first.owns_lock());
  EXPECT_FALSE(lock.Try().owns_lock());
  // Frees the mutex while first is still in scope, so the next Try can get it.
  first.unlock();
  EXPECT_TRUE(lock.Try().owns_lock());
}

// Writes past `bytes` fail with EFBIG while this lives (the signal is ignored meanwhile).
struct FileSizeLimit {
  rlimit old{};
  void (*old_handler)(int);
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Has to come before the limit is lowered: by default this signal ends the process, and the
    // test needs the write to return an error instead.
    old_handler = ::signal(SIGXFSZ, SIG_IGN);
    // Lowers the soft limit and keeps the old hard one, so that the destructor can raise the soft
    // limit again without special rights.
    rlimit small{bytes, old.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
  }
};

// Gives each test its own directory with a config of two servers, b being the current one. Switch
// fills in a request with the fixture's edit lock and a nudge counter, so a test supplies just the
// name and the live switch.
class SwitchToNamed : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qv-switch-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/config.yaml";
    Put("servers:\n"
        "    - name: Home\n"
        "      link: vless://u@192.0.2.10:443?security=reality&pbk=k1&sid=01\n"
        "    - name: b\n"
        "      link: socks5://198.51.100.7:1080\n"
        "current: b\n");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
  // text can be read back on the next line.
  void Put(const std::string& text) { std::ofstream(path_) << text; }
  std::string Get() {
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  SwitchAnswer Switch(const std::string& name, SwitchFunc live) {
    // Filled by position, so the values must follow the field order of SwitchRequest; the last
    // one, nullptr, is OnSaved.
    return SwitchToNamedServer(
        {path_, name, "uid=0", std::move(live), &edit_, [this] { ++nudges_; }, nullptr});
  }
  std::string dir_, path_;
  std::mutex edit_;
  int nudges_ = 0;
};

TEST_F(SwitchToNamed, CurrentIsWrittenWhateverTheLiveSwitchGives) {
  std::string got_name, got_link;
  // The spaces and the lower case check that the name is trimmed and matched without regard to
  // case, yet the stored spelling reaches the live switch and the file.
  auto a = Switch(" home ", [&](const std::string& n, const std::string& l, const std::string&) {
    got_name = n;
    got_link = l;
    return base::Error{};
  });
  ASSERT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body->Name, "Home");  // the stored spelling
  EXPECT_EQ(a.Body->Host, "192.0.2.10");
  EXPECT_TRUE(a.Body->Applied);
  EXPECT_EQ(got_name, "Home");
  EXPECT_EQ(got_link, "vless://u@192.0.2.10:443?security=reality&pbk=k1&sid=01");
  EXPECT_NE(Get().find("current: Home"), std::string::npos) << Get();
  EXPECT_EQ(nudges_, 1);

  // Now the live switch fails. The file said Home after the first switch, so finding b in it below
  // proves that the second choice was written and outlived the rollback.
  ScriptedCore never;
  never.healthy_after = -1;
  a = Switch("b", [&](const std::string& n, const std::string& l, const std::string& u) {
    return LiveServerSwitch(never, n, l, u, Fast());
  });
  ASSERT_EQ(a.Status, 200);
  EXPECT_FALSE(a.Body->Applied);
  EXPECT_EQ(a.Body->Outcome, "rolled_back");
  EXPECT_NE(Get().find("current: b"), std::string::npos) << Get();
}

// current was written: a failed read-back does not undo that, and the links read just before
// the write still reach the Core.
TEST_F(SwitchToNamed, AFailedReadBackStillSwitches) {
  std::string got;
  // OnSaved breaks the YAML right after the write, so the read-back fails and the link that
  // arrives must come from the list read before.
  auto a = SwitchToNamedServer({path_, "home", "uid=0",
                                [&](const std::string&, const std::string& l, const std::string&) {
                                  got = l;
                                  return base::Error{};
                                },
                                &edit_, nullptr, [this] { Put("servers: [unclosed\n"); }});
  ASSERT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body->Name, "Home");
  EXPECT_TRUE(a.Body->Applied);
  EXPECT_EQ(got, "vless://u@192.0.2.10:443?security=reality&pbk=k1&sid=01");
}

// Goes through the refusals in turn with a live switch that records being called; the last check
// shows that none of them got as far as the Core.
TEST_F(SwitchToNamed, RefusalsTellMissingFromUnreadableAndUnwritable) {
  bool called = false;
  auto live = [&](const std::string&, const std::string&, const std::string&) {
    called = true;
    return base::Error{};
  };
  EXPECT_EQ(Switch("nope", live).Code, "servers_unknown_name");
  std::string before = Get();
  // This config can be read but has no servers list, so the answer is 400 and not the 500 of an
  // unreadable file.
  Put("server: socks5://127.0.0.1:1080\n");
  auto a = Switch("b", live);
  EXPECT_EQ(a.Status, 400);
  EXPECT_EQ(a.Code, "servers_unknown_name");  // no list at all
  Put(before);
  {
    // A file size limit below the config's size makes every write fail, even for root.
    FileSizeLimit small(16);
    // The limit holds for the whole process, so its block covers this one call and ends before the
    // test touches files again.
    a = Switch("Home", live);
  }
  EXPECT_EQ(a.Status, 500);
  EXPECT_EQ(a.Code, "servers_write_failed");
  // A write that failed must leave the earlier config unchanged, including its current server.
  EXPECT_EQ(Get(), before);
  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);  // a path that is no file: unreadable for everyone
  a = Switch("b", live);
  EXPECT_EQ(a.Status, 500);
  EXPECT_EQ(a.Code, "servers_read_failed");
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace qv::serverswitch
