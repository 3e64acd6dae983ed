/*
 * Drives live changes from end to end: requests go over a Unix socket to a control server with the
 * dead-man engine behind it, while the slots and the route capture are fakes that record what they
 * were asked to do. The engine's time is a counter that the tests advance by hand, and a deadline
 * takes effect when they call TickOnce. Tests then compare the answer, the links of the slots, the
 * routes mark and the captured log. These tests need root and are skipped without it; the last one
 * composes changes directly and needs no server.
 */
#include "core/livechange/livechange.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "core/coreapi/unix_http.h"
#include "core/deadman/deadman.h"

namespace qv::livechange {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A transport slot whose links come up unless told otherwise; a gate can hold a swap open.
class fakeSlot final : public LinkSwapper {
 public:
  explicit fakeSlot(std::string link) : cur_(std::move(link)) {}
  std::string CurrentLink() const override {
    std::lock_guard lk(mu_);
    return cur_;
  }
  base::Error SwapTo(const std::string& link) override {
    {
      std::unique_lock lk(mu_);
      // Recorded before the outcome is known, so Swaps lists failed attempts too.
      swaps_.push_back(link);
      // Waiting releases mu_, so CurrentLink and swaps to other links still work while this one is
      // held. cur_ keeps the old link until the wait is over.
      if (link == held_) {
        holding_ = true;
        cv_.notify_all();
        cv_.wait(lk, [&] { return held_.empty(); });
      }
      // Returns before cur_ is set, so a failed swap leaves the previous link in use, as
      // LinkSwapper demands.
      if (bad_.count(link)) return base::Errorf("%s did not become healthy", link);
      cur_ = link;
    }
    return {};
  }
  void Fail(const std::string& link) {
    std::lock_guard lk(mu_);
    bad_.insert(link);
  }
  // The next swap to link waits until Release.
  void Hold(const std::string& link) {
    std::lock_guard lk(mu_);
    held_ = link;
    // Reset so that WaitHolding reports a swap that arrives after this call and not an earlier
    // one.
    holding_ = false;
  }
  bool WaitHolding() {
    std::unique_lock lk(mu_);
    // Gives up after 5 s with false, so a swap that never comes fails the test instead of hanging
    // it.
    return cv_.wait_for(lk, 5s, [&] { return holding_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    // An empty held_ is what the waiting swap tests for; the notification alone would not let it
    // go on.
    held_.clear();
    cv_.notify_all();
  }
  std::vector<std::string> Swaps() const {
    std::lock_guard lk(mu_);
    return swaps_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string cur_, held_;
  bool holding_ = false;
  std::set<std::string> bad_;
  std::vector<std::string> swaps_;
};

// Records the arguments of the latest re-capture and returns next, whose default is no error. The
// fields are mutable because RehijackRoutes is const.
class fakePlat final : public capture::Rehijacker {
 public:
  base::Error RehijackRoutes(const capture::TUNHandle&, const std::vector<std::string>& serverBypass,
                             const std::vector<std::string>& userBypass) const override {
    calls++;
    lastBypass = serverBypass;
    lastUser = userBypass;
    return next;
  }
  mutable std::atomic<int> calls{0};
  mutable std::vector<std::string> lastBypass, lastUser;
  base::Error next;
};

// A status of 0 means that the request itself failed; body then holds the error message.
struct Answer {
  int status = 0;
  std::string body;
};

class LiveChange : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves dir empty, which is why TearDown checks it before removing anything.
    if (geteuid() != 0) GTEST_SKIP() << "the change routes need a root caller";
    char tmpl[] = "/tmp/qv-livechange-XXXXXX";
    dir = mkdtemp(tmpl);
    base::LogCaptureStart();
  }
  void TearDown() override {
    // Closed before the directory is removed, since its socket lies in there.
    if (server) server->Close();
    base::LogCaptureTake();
    if (!dir.empty()) fs::remove_all(dir);
  }
  // A control server with the real engine on a fake clock and the live mutator.
  void Start(bool withUDP, bool bypassChanges = false) {
    // Some tests call Start several times, and each server uses the same socket path, so the old
    // one has to be gone before the next is served.
    if (server) server->Close();
    server.reset();
    plat = std::make_shared<fakePlat>();
    main = std::make_shared<fakeSlot>("ss://a");
    if (withUDP) udp = std::make_shared<fakeSlot>("hy2://a-udp");
    // Each start begins with the routes marked installed, so a false mark later on comes from the
    // change under test.
    routes->store(true);
    // Engine and control server share this one mutex, which is what makes a new change wait for a
    // restore that is still running.
    auto lock = std::make_shared<std::mutex>();
    engine = std::make_shared<deadman::MutationEngine>(deadman::EngineOptions{
        .Now = [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(clock.load())); },
        .ControlLock = lock});
    Options mo;
    mo.Plat = plat;
    mo.Swap = main;
    mo.UDPSwap = udp;
    // No Store is set, so the mutator takes this fixed list as the server bypass.
    mo.ServerBypass = {"203.0.113.1/32"};
    mo.UserBypass = {"192.0.2.0/24"};
    mo.Routes = {[this] { return routes->load(); }, [this](bool v) { routes->store(v); }};
    mo.Label = [](const std::string& l) { return "label(" + l + ")"; };
    control::Options co;
    co.SocketPath = dir + "/qv.sock";
    co.Engine = engine;
    co.Lock = lock;
    co.Mutator = std::make_shared<LiveMutator>(mo);
    // Reports whether the server's addresses changed; with true the control server re-captures the
    // routes before it moves the slots.
    co.RefreshBypass = [bypassChanges](const base::Context&, const std::vector<std::string>&) {
      return base::Result<bool>(bypassChanges);
    };
    auto s = control::Server::Serve({}, std::move(co));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server = std::move(*s);
  }
  Answer Post(const std::string& path, const std::string& body = "") {
    auto r = coreapi::internal::UnixHttp({}, dir + "/qv.sock", "POST", path,
                                         body.empty() ? "" : "application/json", body, 1s, 10s);
    if (!r.ok()) return {0, r.error().Message()};
    return {r->Status, r->Body};
  }
  std::string MutationState() {
    auto r = coreapi::internal::UnixHttp({}, dir + "/qv.sock", "GET", "/v0/status", "", "", 1s, 5s);
    // The words returned on failure match no real state, so a failed comparison shows which step
    // went wrong.
    if (!r.ok()) return "unreachable";
    auto j = base::ParseJson(r->Body);
    return j.ok() ? j->value("mutation_state", "") : "unparsed";
  }
  void Expire() {
    // Moves the clock to the end of the confirmation window. TickOnce does the restore before it
    // returns, so callers can check the slots right after.
    clock += 240;
    engine->TickOnce();
  }

  std::string dir;
  std::atomic<int64_t> clock{0};
  std::shared_ptr<fakeSlot> main, udp;
  std::shared_ptr<fakePlat> plat = std::make_shared<fakePlat>();
  std::shared_ptr<std::atomic<bool>> routes = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<deadman::MutationEngine> engine;
  std::unique_ptr<control::Server> server;
};

const char* const kArmed = R"({"status":"armed","state":"armed"})"
                           "\n";

TEST_F(LiveChange, ATransportChangeRevertsWhenTheWindowEndsAndALateCommitIsRefused) {
  Start(false);
  ASSERT_EQ(Post("/v0/transport", R"({"link":"ss://b"})").body, kArmed);
  EXPECT_EQ(main->CurrentLink(), "ss://b");
  auto again = Post("/v0/transport", R"({"link":"ss://c"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(
      again.body,
      R"({"status":"error","error":"there is already a change waiting to be confirmed","state":"armed"})"
      "\n");
  // Shows the exact edge of the window: at 239 s the new link is still in use, and one second
  // later, at 240 s, it is taken back.
  clock += 239;
  engine->TickOnce();
  EXPECT_EQ(main->CurrentLink(), "ss://b");
  // Throws away what was logged so far, so the search below can only find a line from the
  // rollback.
  base::LogCaptureTake();
  base::LogCaptureStart();
  clock += 1;
  engine->TickOnce();
  EXPECT_EQ(main->CurrentLink(), "ss://a");
  EXPECT_NE(base::LogCapturePeek().find("dead-man rollback: restored to last-known-good"), std::string::npos);
  EXPECT_EQ(MutationState(), "reverted");
  auto late = Post("/v0/commit");
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, R"({"status":"error","error":"nothing to commit","state":"reverted"})"
                       "\n");
}

TEST_F(LiveChange, AFailingApplyIsRolledBackBeforeTheAnswer) {
  Start(true);
  // applyServer returns as soon as the main swap fails, so the UDP slot is never asked, as the
  // empty list of swaps shows.
  main->Fail("ss://dead");
  auto a = Post("/v0/server", R"({"link":"ss://dead"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(
      a.body,
      R"({"status":"error","error":"apply failed and was rolled back: swapping the main transport: ss://dead did not become healthy","state":"reverted"})"
      "\n");
  EXPECT_EQ(main->CurrentLink(), "ss://a");
  EXPECT_EQ(udp->Swaps(), std::vector<std::string>{}) << "nothing moved";

  main->Fail("ss://gone");
  a = Post("/v0/transport", R"({"link":"ss://gone"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(
      a.body,
      R"({"status":"error","error":"apply failed and was rolled back: ss://gone did not become healthy","state":"reverted"})"
      "\n");
}

TEST_F(LiveChange, ServerChangesMoveBothSlotsAndUndoBoth) {
  struct Case {
    const char* name;
    std::string body;
    std::string failUDP;
    std::string mainAfter, udpAfter;
    std::string logged;
  } cases[] = {
      {"no udp link: UDP follows the main link", R"({"link":"vless://b","udp":""})", "", "vless://b",
       "vless://b", ""},
      {"own udp link", R"({"link":"vless://b","udp":"hy2://b"})", "", "vless://b", "hy2://b", ""},
      {"udp link dead: UDP through the new main link", R"({"link":"vless://b","udp":"hy2://b"})", "hy2://b",
       "vless://b", "vless://b",
       "the new server's UDP transport did not come up (hy2://b did not become healthy); UDP goes through "
       "its "
       "main transport for now"},
  };
  for (const auto& c : cases) {
    Start(true);
    if (!c.failUDP.empty()) udp->Fail(c.failUDP);
    // Emptied after Start, so the text looked for below must come from this change.
    base::LogCaptureTake();
    base::LogCaptureStart();
    ASSERT_EQ(Post("/v0/server", c.body).body, kArmed) << c.name;
    EXPECT_EQ(main->CurrentLink(), c.mainAfter) << c.name;
    EXPECT_EQ(udp->CurrentLink(), c.udpAfter) << c.name;
    if (!c.logged.empty()) {
      EXPECT_NE(base::LogCapturePeek().find(c.logged), std::string::npos) << c.name;
    }
    EXPECT_EQ(plat->calls.load(), 0) << c.name << ": the bypass did not change";
    auto rb = Post("/v0/rollback");
    EXPECT_EQ(rb.body, R"({"status":"reverted","state":"reverted"})"
                       "\n")
        << c.name;
    // The rollback returns both slots to the links read when the change was prepared, also where
    // UDP had fallen back to the main link.
    EXPECT_EQ(main->CurrentLink(), "ss://a") << c.name;
    EXPECT_EQ(udp->CurrentLink(), "hy2://a-udp") << c.name;
  }

  // Neither the UDP link nor the main link serves UDP: the main slot goes back.
  Start(true);
  udp->Fail("hy2://b");
  udp->Fail("vless://b");
  auto a = Post("/v0/server", R"({"link":"vless://b","udp":"hy2://b"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(
      a.body.find("apply failed and was rolled back: swapping the UDP transport: hy2://b did not become "
                  "healthy (the main transport was put back to label(ss://a))"),
      std::string::npos)
      << a.body;
  EXPECT_EQ(main->CurrentLink(), "ss://a");
}

TEST_F(LiveChange, AServerWithNewAddressesIsRecapturedFirst) {
  Start(true, /*bypassChanges=*/true);
  ASSERT_EQ(Post("/v0/server", R"({"link":"vless://b"})").body, kArmed);
  EXPECT_EQ(plat->calls.load(), 1);
  EXPECT_EQ(plat->lastBypass, std::vector<std::string>{"203.0.113.1/32"});
  EXPECT_EQ(plat->lastUser, std::vector<std::string>{"192.0.2.0/24"});
  // The re-capture succeeded, so its apply has set the mark again after clearing it.
  EXPECT_TRUE(routes->load());
  Expire();
  EXPECT_EQ(main->CurrentLink(), "ss://a");
  EXPECT_FALSE(routes->load()) << "the repair re-installs the routes after the revert";

  // The server change fails after the re-capture: the re-capture is undone once.
  Start(true, true);
  // Start has set the mark to true again and the re-capture itself succeeds, so the false mark
  // below comes from its undo, run because the later server step failed.
  main->Fail("vless://c");
  auto a = Post("/v0/server", R"({"link":"vless://c"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_FALSE(routes->load());
}

TEST_F(LiveChange, AFailedRecaptureKeepsTheMarkOnlyWhenNoRouteWasTouched) {
  // The first error wraps ErrRehijackLeftRoutesUnchanged with %w, so base::Is finds it: apply puts
  // the mark back and the undo leaves it alone. The second is a plain error, after which the
  // routes may be half changed and the mark stays clear.
  struct Case {
    base::Error err;
    bool markAfter;
  } cases[] = {
      {base::Errorf("no physical route: %w", capture::ErrRehijackLeftRoutesUnchanged), true},
      {base::New("adding the route 203.0.113.1/32: refused"), false},
  };
  for (const auto& c : cases) {
    Start(false);
    plat->next = c.err;
    auto a = Post("/v0/rehijack");
    EXPECT_EQ(a.status, 500);
    EXPECT_NE(a.body.find("apply failed and was rolled back: " + c.err.Message()), std::string::npos)
        << a.body;
    EXPECT_EQ(routes->load(), c.markAfter) << c.err.Message();
  }
}

// A change armed while a deadline revert is still restoring waits for the restore, and so
// records the restored link as the one to go back to.
TEST_F(LiveChange, AnArmDuringARevertWaitsForTheRestore) {
  Start(false);
  ASSERT_EQ(Post("/v0/transport", R"({"link":"ss://b"})").body, kArmed);
  main->Hold("ss://a");  // the restore's swap back
  clock += 240;
  // On its own thread, because TickOnce blocks inside the held swap until Release.
  std::thread revert([this] { engine->TickOnce(); });
  ASSERT_TRUE(main->WaitHolding());
  EXPECT_EQ(MutationState(), "reverted") << "status does not wait on the control lock";
  EXPECT_TRUE(engine->ChangeUnsettled()) << "the repairs stand down while the restore runs";
  // A reconnect takes no control lock either.
  auto rc = std::async(std::launch::async, [this] { return Post("/v0/reconnect"); });
  ASSERT_EQ(rc.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(rc.get().body, R"({"status":"ok","state":"reconnected"})"
                           "\n");

  auto armed =
      std::async(std::launch::async, [this] { return Post("/v0/transport", R"({"link":"ss://c"})"); });
  EXPECT_EQ(armed.wait_for(300ms), std::future_status::timeout) << "the arm did not wait for the restore";
  main->Release();
  revert.join();
  ASSERT_EQ(armed.get().body, kArmed);
  EXPECT_EQ(main->CurrentLink(), "ss://c");
  ASSERT_EQ(Post("/v0/rollback").status, 200);
  EXPECT_FALSE(engine->ChangeUnsettled());
  EXPECT_EQ(main->CurrentLink(), "ss://a") << "the second change went back to the link the revert restored";
}

TEST(ComposeMutations, TheFirstUndoRunsAtMostOnce) {
  int firstUndos = 0, secondUndos = 0;
  auto firstUndo = [&] {
    firstUndos++;
    return base::Error{};
  };
  control::Change first{[] { return base::Error{}; }, firstUndo};
  control::Change failing{[] { return base::New("swap failed"); },
                          [&] {
                            secondUndos++;
                            return base::Error{};
                          }};
  auto c = control::ComposeMutations(first, failing);
  // The second step fails, so Apply itself undoes the first one before it returns the error.
  EXPECT_EQ(c.Apply().Message(), "swap failed");
  EXPECT_EQ(firstUndos, 1);
  // The engine runs Undo after a failed apply as well. By then the first undo is spent, so only
  // the second one runs and both counters end at 1.
  EXPECT_FALSE(c.Undo());
  EXPECT_EQ(firstUndos, 1);
  EXPECT_EQ(secondUndos, 1);

  // When the first step cannot be undone either, the message carries both errors, with the cause
  // of the failure in front.
  control::Change stuck{[] { return base::Error{}; }, [] { return base::New("stuck"); }};
  EXPECT_EQ(control::ComposeMutations(stuck, failing).Apply().Message(),
            "swap failed (rolling the previous step back failed too: stuck)");

  control::Change second{[] { return base::Error{}; }, [] { return base::New("second stuck"); }};
  auto both = control::ComposeMutations(stuck, second);
  EXPECT_FALSE(both.Apply());
  // Undo runs in reverse order, the second step before the first, and goes on after an error, so
  // both messages appear, one to a line.
  EXPECT_EQ(both.Undo().Message(), "second stuck\nstuck");

  // A first step that fails ends the apply: the second one is never started, and the first step's
  // own error is returned unchanged.
  control::Change refused{[] { return base::New("no route"); }, firstUndo};
  bool secondRan = false;
  control::Change watched{[&] {
                            secondRan = true;
                            return base::Error{};
                          },
                          nullptr};
  EXPECT_EQ(control::ComposeMutations(refused, watched).Apply().Message(), "no route");
  EXPECT_FALSE(secondRan);
}

}  // namespace
}  // namespace qv::livechange
