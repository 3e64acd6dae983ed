/*
 * Drives the guardian's manager through its public calls and a testing accessor, checking mutation
 * locking, barrier records, Core ownership proofs, DNS hand-over and updates. The fixture builds
 * options from shared collaborators: a scripted process scanner and a barrier that can be told to
 * fail, both still adjustable after a manager has been built on them. Each test performs
 * operations in a set order and then reads back the status, the captured log lines, the files on
 * disk or the verdict on sample traffic. Log capture has to be started before the operation whose
 * lines are wanted, and taking it yields the text to search.
 */
#include "guardian/manager/manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/log.h"
#include "guardian/manager/manager_testing.h"
#include "host/winfw/test_support.h"
#include "platform/paths/paths.h"

namespace qv::manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using barrier::BarrierContext;
using barrier::BarrierProof;

// Scans that answer from a script: each call takes the next answer (the last repeats).
class ScriptedScanner : public CoreScanner {
 public:
  std::deque<base::Result<std::vector<procid::Process>>> answers;
  // Both kinds of scan draw from one queue, so a script lists its answers purely in call order,
  // whichever kind the manager asks for.
  base::Result<std::vector<procid::Process>> ScanRunning() override { return Next(); }
  base::Result<std::vector<procid::Process>> ScanRunningObserved() override { return Next(); }

 private:
  base::Result<std::vector<procid::Process>> Next() {
    // An unscripted scanner reports a successful scan that found no process, not a failure.
    if (answers.empty()) return std::vector<procid::Process>{};
    // The answer is copied out first, because pop_front destroys the element that front() refers
    // to.
    auto a = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return a;
  }
};

// The real barrier, with failures on request for the error paths.
class FlakyBarrier : public barrier::Barrier {
 public:
  // Calls that are not told to fail reach this barrier, so tests can check the effect on traffic
  // as well as the manager's record.
  std::shared_ptr<barrier::Barrier> real = barrier::NewBarrier();
  bool failInstall = false, failRelease = false, failRemove = false;
  base::Error Install(const base::Context& c, const BarrierContext& bc) override {
    // The refusal comes before the real barrier is called, so whatever was enforced earlier stays
    // in force. The release check in BarrierProofLevels depends on that.
    return failInstall ? base::New("install refused") : real->Install(c, bc);
  }
  base::Error ReassertBypass(const base::Context& c, const BarrierContext& bc) override {
    return real->ReassertBypass(c, bc);
  }
  base::Error Release(const base::Context& c, const BarrierContext& bc,
                      const std::vector<std::string>& k) override {
    return failRelease ? base::New("release refused") : real->Release(c, bc, k);
  }
  base::Error Remove(const base::Context& c, const BarrierContext& bc) override {
    return failRemove ? base::New("remove refused") : real->Remove(c, bc);
  }
};

// Every call here succeeds but reports a state that does not fit it: "weird" after a takeover and
// "managed" after a restore. The manager can only notice by judging the state itself, not just the
// error.
class StrangeDNS : public hooks::DNSManager {
 public:
  std::string Baseline() override { return "not_needed"; }
  base::Result<hooks::DNSStatus> EnsureManaged(const base::Context&) override {
    return hooks::DNSStatus{"weird", "", {}};
  }
  base::Result<hooks::DNSStatus> Inspect(const base::Context&) override {
    return hooks::DNSStatus{"weird", "", {}};
  }
  base::Result<hooks::DNSStatus> Restore(const base::Context&) override {
    return hooks::DNSStatus{"managed", "", {}};
  }
};

// The collaborators are held as shared pointers here and in the options, so a test can change the
// scanner's script or the barrier's failure flags while a manager is using them.
class ManagerTest : public winfw::testing::MachineTest {
 protected:
  void SetUp() override {
    // The base fixture is set up before the default paths are resolved and the store is built on
    // them.
    MachineTest::SetUp();
    store_ = std::make_shared<state::Store>(state::DefaultPaths());
    corerunner::Options ro;
    ro.ExecutablePath = "/opt/qv/qv";
    ro.ConfigPath = "/opt/qv/config.yaml";
    runner_ = std::make_shared<corerunner::ExecCoreRunner>(ro);
    scanner_ = std::make_shared<ScriptedScanner>();
    barrier_ = std::make_shared<FlakyBarrier>();
    clock_ = std::make_shared<timing::VirtualClock>();
  }
  // Managers built from separate calls share the store, runner, scanner, barrier and clock, but
  // each call makes a fresh health checker and DNS manager. Tests change single fields of the
  // result before passing it on.
  ManagerOptions Opts() {
    ManagerOptions o;
    o.Store = store_;
    o.Runner = runner_;
    o.Scanner = scanner_;
    o.Health = std::make_shared<health::HealthChecker>();
    o.Barrier = barrier_;
    o.DNS = hooks::NewPlatformDNSManager("");
    o.CoreVersion = "v0.5.22";
    o.Clock = clock_;
    o.BarrierContext.BlockIPv6 = true;
    return o;
  }
  // For options that should be accepted; the refusal cases call NewManager directly to look at the
  // error.
  std::unique_ptr<Manager> New(ManagerOptions o) {
    auto m = Manager::NewManager(std::move(o));
    EXPECT_TRUE(m.ok()) << m.error().Message();
    return std::move(*m);
  }

  std::shared_ptr<state::Store> store_;
  std::shared_ptr<corerunner::ExecCoreRunner> runner_;
  std::shared_ptr<ScriptedScanner> scanner_;
  std::shared_ptr<FlakyBarrier> barrier_;
  std::shared_ptr<timing::VirtualClock> clock_;
};

TEST_F(ManagerTest, RefusalsAndDefaults) {
  struct Case {
    // Each case spoils otherwise complete options. The first removes both store and runner and
    // still expects the store message, which pins the order of the checks.
    void (*change)(ManagerOptions&);
    const char* want;
  } cases[] = {
      {[](ManagerOptions& o) { o.Store = nullptr, o.Runner = nullptr; }, "guardian desired store required"},
      {[](ManagerOptions& o) { o.Runner = nullptr; }, "guardian Core runner required"},
      {[](ManagerOptions& o) { o.Health = nullptr; }, "guardian health gate required"},
      {[](ManagerOptions& o) { o.Barrier = nullptr; }, "guardian barrier required"},
      {[](ManagerOptions& o) { o.DNS = nullptr; }, "guardian DNS manager required"},
      {[](ManagerOptions& o) { o.CoreVersion = ""; }, "guardian Core version required"},
  };
  for (const auto& c : cases) {
    ManagerOptions o = Opts();
    c.change(o);
    auto m = Manager::NewManager(o);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().Message(), c.want);
  }
  ManagerOptions o = Opts();
  // Zero and negative timeouts both give way to the default: 0 s and -1 s each come out as 25 s.
  // The hand-over timeout is left as the options have it and reads 60 s.
  o.RestartTimeout = 0s;
  o.CleanupTimeout = -1s;
  auto m = New(o);
  EXPECT_EQ(m->RestartTimeout(), 25s);
  EXPECT_EQ(ManagerTesting(*m).CleanupTimeout(), 25s);
  EXPECT_EQ(ManagerTesting(*m).UpdateHandoverTimeout(), 60s);
  EXPECT_EQ(ManagerTesting(*m).GuardianProtocol(), 1);
  // The options carry no gateway provider, and asking must then give an error, not an empty
  // gateway that a caller might take for an answer.
  EXPECT_EQ(ManagerTesting(*m).DefaultGateway({}).error().Message(), "default gateway unavailable");
  auto s = m->Status();
  EXPECT_EQ(s.Desired, "off");
  EXPECT_EQ(s.Phase, "idle");
  EXPECT_EQ(s.ProtectionState, "off");
  EXPECT_EQ(s.DNSState, "not_needed");
  EXPECT_FALSE(s.DNSManaged);
}

TEST_F(ManagerTest, TheMutationSlotAdmitsOneAtATime) {
  auto m = New(Opts());
  auto [ended, cancel] = base::WithCancel({});
  cancel({});
  // The slot is free at this point, yet a context that has already ended is refused. The error
  // matches both the busy error and the cancellation, so callers can test for either.
  base::Error busy = m->AcquireMutation(ended);
  EXPECT_EQ(busy.Message(), "guardian is busy with another operation: context canceled");
  EXPECT_TRUE(base::Is(busy, ErrGuardianBusy));
  EXPECT_TRUE(base::Is(busy, base::ErrCanceled));

  // Many threads: never two holders, and every way out gives the slot back.
  std::atomic<int> holders{0}, maxHolders{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto [ctx, c] = base::WithTimeout({}, 5s);
        auto slot = m->HoldMutation(ctx);
        // A thread that waits out its 5 s skips the round without counting it, so the total
        // checked after the joins also shows that no wait timed out.
        if (!slot.ok()) continue;
        int now = ++holders;
        int seen = maxHolders.load();
        // Raises the recorded maximum unless another thread has already stored one at least as
        // high. A failed exchange reloads seen, so the comparison is always made against the
        // current value.
        while (now > seen && !maxHolders.compare_exchange_weak(seen, now)) {
        }
        // The count drops while the slot is still held. Dropping it after the release would let
        // the next holder see this one as well and report two holders where there was one.
        --holders;
        // Mixing thread and round numbers makes different ways of giving the slot back meet each
        // other: thread 0 in round 1 and thread 1 in round 0 both release early.
        switch ((t + i) % 3) {
          case 0:
            break;  // scope end
          case 1:
            slot->reset();  // early release
            break;
          case 2: {
            // The new owner gives the slot back at the end of this block. The emptied one is
            // destroyed with the iteration and must not release again, or another thread could
            // enter beside a rightful holder.
            Manager::Slot moved = std::move(*slot);  // handed on
            break;
          }
        }
        ++done;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(maxHolders.load(), 1);
  EXPECT_EQ(done.load(), 16 * 50);
  // Free at the end, and a holder makes a short wait fail as busy.
  auto held = m->HoldMutation({});
  ASSERT_TRUE(held.ok());
  // The slot is held now, so this wait runs its full 50 ms and ends with the deadline as its
  // cause, where the earlier refusal named a cancellation.
  auto [short_, c2] = base::WithTimeout({}, 50ms);
  EXPECT_EQ(m->AcquireMutation(short_).Message(),
            "guardian is busy with another operation: context deadline exceeded");
  held->reset();
  // An error converts to true when it holds a failure, so EXPECT_FALSE means success here and in
  // the checks below. A slot taken this way has no owning object and must be handed back with
  // ReleaseMutation.
  EXPECT_FALSE(m->AcquireMutation({}));
  m->ReleaseMutation();
}

TEST_F(ManagerTest, NeedsAttentionGenerationsWakesAndReconcileRounds) {
  auto m = New(Opts());
  base::LogCaptureStart();
  ManagerTesting(*m).NeedsAttention("on", "core_health_failed");
  auto first = m->Status();
  ManagerTesting(*m).NeedsAttention("on", "core_start_failed");
  auto second = m->Status();
  // The generation goes up by one for the new failure, which lets a reader of the status tell a
  // fresh error from one it has already seen.
  EXPECT_EQ(second.LastErrorGeneration, first.LastErrorGeneration + 1);
  EXPECT_EQ(second.ProtectionState, "needs_attention");
  EXPECT_EQ(second.Phase, "needs_attention");
  EXPECT_EQ(second.LastError, "core_start_failed");
  EXPECT_NE(base::LogCaptureTake().find("guardian_needs_attention code=core_start_failed desired=on "
                                        "protection=needs_attention"),
            std::string::npos);
  guardianapi::Status s = second;
  // A status put together by a caller may carry generation 0. Publishing it must not wind the
  // manager's counter back, or a later error could repeat a generation already seen.
  s.LastErrorGeneration = 0;
  s.Phase = "committed";
  ManagerTesting(*m).SetStatus(s);
  EXPECT_EQ(m->Status().LastErrorGeneration, second.LastErrorGeneration);
  EXPECT_FALSE(m->Status().DNSManaged);

  ASSERT_FALSE(ManagerTesting(*m).InstallBarrier({}, BarrierContext{.Gateway = "",
                                                                    .ServerBypass = {},
                                                                    .BlockIPv6 = true,
                                                                    .RouterMode = false,
                                                                    .BlockOnly = true,
                                                                    .OnLinkIPv6 = {},
                                                                    .UplinkDev = ""}));
  // The call is the same as before, but a barrier is now held, so the protection state reads
  // "blocked" instead of "needs_attention".
  ManagerTesting(*m).NeedsAttention("on", "core_health_failed");
  EXPECT_EQ(m->Status().ProtectionState, "blocked");
  ASSERT_FALSE(ManagerTesting(*m).RemoveBarrier({}));

  EXPECT_FALSE(m->TakeReconcileWake());
  m->WakeReconcile();
  // Two wakes before anyone looks merge into one: the first take returns true and clears the flag,
  // the second finds nothing.
  m->WakeReconcile();
  EXPECT_TRUE(m->TakeReconcileWake());
  EXPECT_FALSE(m->TakeReconcileWake());

  // The round is published inside the status. The 1 comes back as the number of Cores scanned and
  // the closing 3 as the count of unchanged rounds.
  m->RecordReconcileRound({"start_core"}, "", {"dns_managed"}, true, 1, "",
                          guardianapi::ReconcileExecution{"start_core", "ok", ""}, 3);
  auto withRound = m->Status();
  ASSERT_TRUE(withRound.Reconcile);
  EXPECT_EQ(withRound.Reconcile->Actions, std::vector<std::string>{"start_core"});
  EXPECT_EQ(withRound.Reconcile->CoreScan.Cores, 1);
  EXPECT_EQ(withRound.Reconcile->UnchangedRounds, 3);
}

// Builds a context from the three fields these tests vary; the others, such as BlockIPv6, keep
// their defaults.
BarrierContext Ctx(std::string gw, std::vector<std::string> bypass, bool blockOnly = false) {
  BarrierContext bc;
  bc.Gateway = std::move(gw);
  bc.ServerBypass = std::move(bypass);
  bc.BlockOnly = blockOnly;
  return bc;
}

TEST_F(ManagerTest, BarrierProofLevels) {
  auto m = New(Opts());
  // Nothing held: a release does nothing.
  EXPECT_FALSE(ManagerTesting(*m).ReleaseBarrierToCore({}));
  // Removing a barrier that is not held succeeds too, so cleanup code can call this without first
  // checking for one.
  EXPECT_FALSE(ManagerTesting(*m).RemoveBarrier({}));

  // A failed install leaves proof 1, and a release is refused without touching anything.
  barrier_->failInstall = true;
  EXPECT_EQ(ManagerTesting(*m).InstallBarrier({}, Ctx("192.168.1.1", {"203.0.113.7/32"})).Message(),
            "install refused");
  // The attempt is recorded even though the install failed, since a failure does not show that
  // nothing was changed.
  EXPECT_EQ(ManagerTesting(*m).BarrierOwnership().Proof, BarrierProof::Attempted);
  EXPECT_EQ(ManagerTesting(*m).ReleaseBarrierToCore({}).Message(),
            "release maintenance barrier before installation was proven");
  barrier_->failInstall = false;

  // Two installs: the record merges both lists; the floor holds the second one's only.
  ASSERT_FALSE(ManagerTesting(*m).InstallBarrier({}, Ctx("192.168.1.1", {"203.0.113.7/32"})));
  ASSERT_FALSE(ManagerTesting(*m).InstallBarrier({}, Ctx("", {"198.51.100.9/32", "203.0.113.7/32"})));
  EXPECT_EQ(ManagerTesting(*m).BarrierOwnership().Proof, BarrierProof::Proven);
  EXPECT_EQ(ManagerTesting(*m).BarrierOwnership().Context.ServerBypass,
            (std::vector<std::string>{"203.0.113.7/32", "198.51.100.9/32"}));
  // The second install named no gateway, and an empty one does not wipe the gateway already
  // recorded.
  EXPECT_EQ(ManagerTesting(*m).BarrierOwnership().Context.Gateway, "192.168.1.1");
  // The record does not show what is enforced, so traffic is checked too: an address in neither
  // list is refused, while a listed server gets through.
  EXPECT_FALSE(Eval(Foreign("192.0.2.50")).permitted);
  EXPECT_TRUE(Eval(Foreign("198.51.100.9")).permitted);

  // A failed release leaves proof 3; the next one tries again and clears the record.
  barrier_->failRelease = true;
  EXPECT_EQ(ManagerTesting(*m).ReleaseBarrierToCore({}).Message(),
            "release maintenance barrier to Core: release refused");
  EXPECT_EQ(ManagerTesting(*m).BarrierOwnership().Proof, BarrierProof::ReleaseFailed);
  // The failed release must not have opened anything: an unlisted address is still refused.
  EXPECT_FALSE(Eval(Foreign("192.0.2.50")).permitted);
  barrier_->failRelease = false;
  ASSERT_FALSE(ManagerTesting(*m).ReleaseBarrierToCore({}));
  EXPECT_EQ(ManagerTesting(*m).BarrierOwnership().Proof, BarrierProof::None);
  // A cleared record has credential 0, which is why a live barrier must never be given that
  // number.
  EXPECT_EQ(ManagerTesting(*m).BarrierOwnership().Credential, 0u);
  EXPECT_TRUE(Eval(Foreign("192.0.2.50")).permitted);

  // A failed removal leaves proof 4, after which a release is refused.
  ASSERT_FALSE(ManagerTesting(*m).InstallBarrier({}, Ctx("", {}, true)));
  barrier_->failRemove = true;
  EXPECT_EQ(ManagerTesting(*m).RemoveBarrier({}).Message(), "remove maintenance barrier: remove refused");
  EXPECT_EQ(ManagerTesting(*m).BarrierOwnership().Proof, BarrierProof::RemovalFailed);
  // A half-removed barrier no longer counts as proven, so the refusal is the same as after a
  // failed install. Only another removal gets out of this state.
  EXPECT_EQ(ManagerTesting(*m).ReleaseBarrierToCore({}).Message(),
            "release maintenance barrier before installation was proven");
  barrier_->failRemove = false;
  ASSERT_FALSE(ManagerTesting(*m).RemoveBarrier({}));
  // Repeating a completed removal is harmless and succeeds.
  ASSERT_FALSE(ManagerTesting(*m).RemoveBarrier({}));

  // Credentials never wrap to 0.
  ManagerTesting(*m).SetBarrierGeneration(UINT64_MAX);
  ASSERT_FALSE(ManagerTesting(*m).InstallBarrier({}, Ctx("", {}, true)));
  // Adding one to UINT64_MAX gives 0, the credential of a cleared record, so the install moves on
  // to 1.
  EXPECT_EQ(ManagerTesting(*m).BarrierOwnership().Credential, 1u);
  ASSERT_FALSE(ManagerTesting(*m).RemoveBarrier({}));
}

TEST_F(ManagerTest, FailedStartBarrierAndReopening) {
  ManagerOptions o = Opts();
  std::string gateway = "192.168.1.1";
  // The provider captures gateway by reference, so assigning to the variable later changes what
  // the manager is told.
  o.GatewayProvider = [&](const base::Context&) -> base::Result<std::string> { return gateway; };
  auto m = New(o);
  base::LogCaptureStart();
  // An empty runtime state names no servers, so there is nobody to let through and the barrier
  // blocks everything.
  ManagerTesting(*m).HoldBarrierAfterFailedStart({}, coreapi::RuntimeState{});
  EXPECT_NE(
      base::LogCaptureTake().find("guardian_barrier_after_failed_start servers=0 block_only=true err=<nil>"),
      std::string::npos);
  EXPECT_TRUE(ManagerTesting(*m).BarrierOwnership().Context.BlockOnly);
  EXPECT_FALSE(Eval(Foreign("203.0.113.7")).permitted);

  // Once the servers are known, the block-only barrier lets them through.
  coreapi::RuntimeState rt;
  rt.ServerBypass = {"203.0.113.7/32"};
  // The reopening takes its servers from the manager's stored runtime state, so that has to be set
  // before the call.
  ManagerTesting(*m).SetRuntime(rt);
  base::LogCaptureStart();
  ManagerTesting(*m).ReopenBlockOnlyBarrierToServers({});
  EXPECT_NE(base::LogCaptureTake().find("guardian_barrier_reopened_to_servers gateway=192.168.1.1 servers=1"),
            std::string::npos);
  EXPECT_TRUE(Eval(Foreign("203.0.113.7")).permitted);
  EXPECT_FALSE(Eval(Foreign("192.0.2.50")).permitted);
  // The same gateway again: nothing to do. A new one: re-asserted.
  base::LogCaptureStart();
  ManagerTesting(*m).ReopenBlockOnlyBarrierToServers({});
  gateway = "192.168.1.254";
  ManagerTesting(*m).ReopenBlockOnlyBarrierToServers({});
  std::string log = base::LogCaptureTake();
  // The barrier stopped being block-only at the first reopening. A changed gateway therefore
  // counts as a refresh, and the reopening line must not appear a second time.
  EXPECT_EQ(log.find("guardian_barrier_reopened"), std::string::npos);
  EXPECT_NE(
      log.find("guardian_barrier_gateway_refreshed old_gateway=192.168.1.1 gateway=192.168.1.254 servers=1"),
      std::string::npos)
      << log;
  // With a proven barrier the failed-start barrier installs nothing new.
  uint64_t cred = ManagerTesting(*m).BarrierOwnership().Credential;
  ManagerTesting(*m).HoldBarrierAfterFailedStart({}, rt);
  EXPECT_EQ(ManagerTesting(*m).BarrierOwnership().Credential, cred);
  ASSERT_FALSE(ManagerTesting(*m).RemoveBarrier({}));
}

// An adopted Core runs stale links when its transports are not the configured ones, or,
// when it names none, its server is another host.
TEST_F(ManagerTest, AnAdoptedCoreRunsStaleLinksOnlyWhenTheyDiffer) {
  // Captured by reference and returned as the second half of the pair, where it tells the manager
  // whether the transport record can be used at all.
  bool configured = true;
  ManagerOptions o = Opts();
  o.ConfiguredTransport = [&] {
    return std::pair{ConfiguredTransportRecord{"vps.example", "aaaa", "bbbb"}, configured};
  };
  auto m = New(o);
  // Digests are compared with "aaaa" and, only when the Core reports none, hosts with
  // "vps.example". "VPS.example " matches once trimmed and lower-cased. With neither reported
  // there is nothing to compare, and the links are not called stale.
  struct Case {
    const char* digest;
    const char* host;
    bool stale;
  } cases[] = {
      {"aaaa", "other.example", false},  // the digest decides when there is one
      {"cccc", "vps.example", true},
      {"", "VPS.example ", false},  // the host, without case and white space
      {"", "other.example", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    coreapi::RuntimeState rt;
    rt.TransportDigest = c.digest;
    rt.ServerHost = c.host;
    EXPECT_EQ(ManagerTesting(*m).AdoptedCoreRunsStaleLinks(rt), c.stale) << c.digest << " " << c.host;
  }
  configured = false;  // a configuration that cannot be read calls nothing stale
  coreapi::RuntimeState rt;
  // This digest counted as stale in the table above, so only the unreadable configuration can
  // explain the different answer.
  rt.TransportDigest = "cccc";
  EXPECT_FALSE(ManagerTesting(*m).AdoptedCoreRunsStaleLinks(rt));
}

TEST_F(ManagerTest, RecoveryAdmission) {
  {
    auto m = New(Opts());
    m->BeginRecoveryShutdown();
    // With no recovery running the wait returns at once, and after the shutdown has begun no new
    // recovery is admitted.
    EXPECT_FALSE(m->WaitForRecoveries({}));
    EXPECT_FALSE(ManagerTesting(*m).AdmitRecovery().Admitted);
  }
  auto m = New(Opts());
  auto a = ManagerTesting(*m).AdmitRecovery();
  ASSERT_TRUE(a.Admitted);
  EXPECT_FALSE(a.Ctx.Done());
  m->BeginRecoveryShutdown();
  // Beginning the shutdown cancels the contexts of recoveries already admitted, so that they can
  // wind up early.
  EXPECT_TRUE(a.Ctx.Done());
  auto [shortCtx, c] = base::WithTimeout({}, 50ms);
  // A cancelled recovery is not a finished one: the wait goes on until Done is called, and here it
  // runs into its own deadline.
  EXPECT_TRUE(base::Is(m->WaitForRecoveries(shortCtx), base::ErrDeadlineExceeded));
  // Done comes from another thread while this one waits without a deadline, so the wait can only
  // end by being told of it.
  std::thread finisher([&] {
    std::this_thread::sleep_for(20ms);
    a.Done();
  });
  EXPECT_FALSE(m->WaitForRecoveries({}));
  // Joining first makes sure the call below really is the second one and does not run alongside
  // the first.
  finisher.join();
  a.Done();  // a second call changes nothing
}

// A process with the runner's own executable path and a generation that differs for each pid. Its
// Exit and Resolution channels stay unset unless a test adds them.
procid::Process Core(int pid) {
  procid::Process p;
  p.PID = pid;
  p.Executable = "/opt/qv/qv";
  p.Generation = "windows:" + std::to_string(pid);
  return p;
}

TEST_F(ManagerTest, OwnershipProofs) {
  auto m = New(Opts());
  using List = std::vector<procid::Process>;
  // A Core still ending at the first scan, gone 300 ms later: the stop is proven.
  scanner_->answers = {List{Core(7)}, List{}};
  EXPECT_TRUE(ManagerTesting(*m).ConfirmCoreStopped().Proven);
  // Still present at both scans, the Core has had its chance to end, and the stop counts as
  // failed.
  scanner_->answers = {List{Core(7)}, List{Core(7)}};
  base::LogCaptureStart();
  EXPECT_EQ(ManagerTesting(*m).ConfirmCoreStopped().Code, "core_still_running");
  EXPECT_NE(base::LogCaptureTake().find("guardian_core_still_running_after_down pids=7"), std::string::npos);
  scanner_->answers = {base::Result<List>(base::New("no table")), base::Result<List>(base::New("no table"))};
  // A scan that fails says nothing about whether a Core is running, so it gets its own code and
  // never counts as proof of a stop.
  EXPECT_EQ(ManagerTesting(*m).ConfirmCoreStopped().Code, "core_scan_failed");

  // Release needs two clean scans: a Core that appears between them fails it.
  scanner_->answers = {List{}, List{Core(9)}};
  base::LogCaptureStart();
  Proof p = ManagerTesting(*m).ConfirmNoCoreForRelease();
  EXPECT_FALSE(p.Proven);
  EXPECT_EQ(p.Code, "core_still_running");
  EXPECT_NE(base::LogCaptureTake().find("guardian_core_still_running_on_release attempt=1 pids=9"),
            std::string::npos);

  ManagerOptions noScan = Opts();
  // Without a scanner absence cannot be proven at all. The proofs then come back with a code
  // instead of taking silence for a stopped Core.
  noScan.Scanner = nullptr;
  auto blind = New(noScan);
  EXPECT_EQ(ManagerTesting(*blind).ConfirmCoreStopped().Code, "core_scan_unsupported");
  EXPECT_EQ(ManagerTesting(*blind).ConfirmNoCoreForRelease().Code, "core_scan_unsupported");
  EXPECT_EQ(blind->MeasureRunningCores().Reason, "scan_unsupported");
  scanner_->answers = {List{Core(1), Core(2)}};
  EXPECT_EQ(m->MeasureRunningCores().Cores, 2);
}

TEST_F(ManagerTest, TheLatchHoldsUntilProven) {
  auto m = New(Opts());
  using List = std::vector<procid::Process>;
  base::Error uncertain = corerunner::OwnershipUncertain(Core(11), base::New("cleanup not confirmed"));
  // Retaining the error latches the process: the manager keeps reporting it as the current Core,
  // marked uncertain, until its absence is proven.
  ManagerTesting(*m).RetainUncertain(uncertain, Core(11));
  ASSERT_TRUE(m->CurrentCore().Uncertain);

  // A Core that appears between the two scans keeps the latch.
  scanner_->answers = {List{}, List{Core(11)}};
  base::Error e = ManagerTesting(*m).RecheckOwnershipUncertain("up");
  ASSERT_TRUE(e);
  EXPECT_TRUE(base::Is(e, corerunner::ErrCoreOwnershipUncertain));
  // The new error keeps the first cause and adds why the re-check failed, so neither part of the
  // story is lost.
  EXPECT_NE(e.Message().find("cleanup not confirmed"), std::string::npos);
  EXPECT_NE(e.Message().find("re-verification did not prove absence (core_still_running)"),
            std::string::npos);
  EXPECT_TRUE(m->CurrentCore().Uncertain);
  EXPECT_EQ(m->Status().LastError, "core_ownership_uncertain");
  // Proven absence releases it.
  scanner_->answers = {List{}};
  // One scripted answer is enough, because the last one repeats and both scans see an empty list.
  EXPECT_FALSE(ManagerTesting(*m).RecheckOwnershipUncertain("up"));
  EXPECT_FALSE(m->CurrentCore().Uncertain);

  // A late resolution of the latched process releases it and clears last_error, not the phase.
  procid::Process withResolution = Core(12);
  // The channel lets word that the process has ended arrive long after the latch was set, without
  // a new scan.
  withResolution.Resolution = std::make_shared<procid::ErrorChannel>();
  ManagerTesting(*m).RetainUncertain(corerunner::OwnershipUncertain(withResolution, {}), withResolution);
  ManagerTesting(*m).NeedsAttention("on", "core_ownership_uncertain");
  withResolution.Resolution->Send({});
  // The release happens in the background after the send, so this polls for up to 200 times 5 ms,
  // one second, and stops as soon as the latch is gone.
  for (int i = 0; i < 200 && m->CurrentCore().Uncertain; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(m->CurrentCore().Uncertain);
  EXPECT_EQ(m->Status().LastError, "");
  EXPECT_EQ(m->Status().Phase, "needs_attention");

  // An exit that reports uncertainty keeps the latch; a resolution of an older process does nothing.
  procid::Process older = Core(13);
  older.Resolution = std::make_shared<procid::ErrorChannel>();
  ManagerTesting(*m).RetainUncertain({}, older);
  procid::Process newer = Core(14);
  newer.Exit = std::make_shared<procid::ErrorChannel>();
  ManagerTesting(*m).RetainUncertain({}, newer);
  // Process 14 has replaced 13 in the latch by now. Word about 13 proves nothing about 14 and must
  // not release it.
  older.Resolution->Send({});
  // The error names the process without its channels: a channel holding an error that holds the
  // channel would never be freed.
  procid::Process named = newer;
  named.Exit = nullptr;
  named.Resolution = nullptr;
  newer.Exit->Send(corerunner::OwnershipUncertain(named, {}));
  // The expected result is that nothing changes, which cannot be polled for, so any background
  // handling gets 50 ms to do its harm before the check.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(m->CurrentCore().Uncertain);
  EXPECT_EQ(m->CurrentCore().PID, 14);

  // A down that found this latch clears it; one set during the down stays.
  uint64_t seq = ManagerTesting(*m).UncertainSeq();
  // The sequence number and the process noted here stand for what a down saw when it began.
  procid::Process noted = m->CurrentCore();
  ManagerTesting(*m).LatchUncertain({}, Core(15));
  // Core 15 was latched after those values were noted, so they no longer match and the clear
  // leaves it alone. Passing the current values, as done next, does release it.
  ManagerTesting(*m).ClearOwnershipLatch(seq, noted);
  EXPECT_EQ(m->CurrentCore().PID, 15);
  ManagerTesting(*m).ClearOwnershipLatch(ManagerTesting(*m).UncertainSeq(), m->CurrentCore());
  EXPECT_FALSE(m->CurrentCore().Uncertain);
}

TEST_F(ManagerTest, MaintenanceHoldObserverAndRefusal) {
  auto m = New(Opts());
  auto at = [](const char* t) { return *base::ParseRFC3339(t); };
  // The hold is armed for 15 minutes: set at 10:00:00, it expires at 10:15:00, as the log lines
  // below confirm.
  ASSERT_FALSE(store_->ArmMaintenanceHold("legacy_upgrade", at("2026-01-01T10:00:00Z")));
  base::LogCaptureStart();
  EXPECT_TRUE(m->LoadIntentSnapshot(at("2026-01-01T10:14:59Z"))->HoldArmed);
  EXPECT_TRUE(m->LoadIntentSnapshot(at("2026-01-01T10:14:59.5Z"))->HoldArmed);
  // The expiry moment itself is already outside the hold: half a second before 10:15:00 it is
  // armed, at 10:15:00 exactly it is not.
  EXPECT_FALSE(m->LoadIntentSnapshot(at("2026-01-01T10:15:00Z"))->HoldArmed);
  EXPECT_FALSE(m->LoadIntentSnapshot(at("2026-01-01T10:20:00Z"))->HoldArmed);
  std::string log = base::LogCaptureTake();
  EXPECT_NE(
      log.find("guardian_maintenance_hold_armed reason=legacy_upgrade expires_at=2026-01-01T10:15:00Z in=1s"),
      std::string::npos)
      << log;
  EXPECT_NE(
      log.find(
          "guardian_maintenance_hold_expired reason=legacy_upgrade expires_at=2026-01-01T10:15:00Z ago=0s "
          "note=protection_not_restored_by_expiry"),
      std::string::npos);
  // Four loads give two lines, because only the change to armed and the change to expired are
  // logged. A reconcile loop can thus load the snapshot every round without filling the log.
  size_t lines = std::count(log.begin(), log.end(), '\n');
  EXPECT_EQ(lines, 2u) << log;

  // A hold 17 minutes out is unreadable, never an unarmed hold.
  std::ofstream(state::DefaultPaths().MaintenanceHold)
      << R"({"schema_version":1,"reason":"legacy_upgrade","expires_at":"2026-01-01T10:17:00Z"})";
  // The temporary stream above closes at the end of its statement, so the whole file is written
  // before it is read back.
  auto snap = m->LoadIntentSnapshot(at("2026-01-01T10:00:00Z"));
  ASSERT_FALSE(snap.ok());
  EXPECT_TRUE(base::Is(snap.error(), state::ErrMaintenanceHoldUnreadable));
  EXPECT_EQ(snap.error().Message(),
            "maintenance hold unreadable: maintenance hold expiry too far in the future");
}

TEST_F(ManagerTest, DNSHandOver) {
  auto m = New(Opts());
  ASSERT_FALSE(m->EnsureDNSManaged({}, {}));
  // DNS that needs no management does not stand in the way of a protected status.
  EXPECT_FALSE(ManagerTesting(*m).CheckDNSAllowsProtected());
  EXPECT_FALSE(m->RestoreDNS({}));
  ManagerTesting(*m).SetStatus(m->Status());
  EXPECT_EQ(m->Status().DNSState, "not_needed");
  EXPECT_FALSE(m->Status().DNSManaged);

  ManagerOptions o = Opts();
  o.DNS = std::make_shared<StrangeDNS>();
  auto strange = New(o);
  // The takeover itself reports success; only the check of the resulting state turns it into a
  // failure. The unfamiliar word goes into the error, while the status shows "unknown".
  base::Error e = strange->EnsureDNSManaged({}, {});
  EXPECT_EQ(e.Message(), "verify managed DNS: state is \"weird\"");
  EXPECT_EQ(strange->Status().LastError, "dns_verification_failed");
  EXPECT_EQ(strange->Status().DNSState, "unknown");
  EXPECT_EQ(strange->Status().ProtectionState, "blocked");  // behind the recovery barrier
  EXPECT_EQ(ManagerTesting(*strange).CheckDNSAllowsProtected().Message(),
            "cannot publish protected status with DNS state \"unknown\"");
  uint64_t cred = ManagerTesting(*strange).BarrierOwnership().Credential;
  (void)ManagerTesting(*strange).FailDNSActivation({}, "dns_takeover_failed", base::New("x"), {});
  EXPECT_EQ(ManagerTesting(*strange).BarrierOwnership().Credential, cred);  // no second barrier
  // A general restart failure must not cover the DNS code already recorded, since that one names
  // the actual cause.
  ManagerTesting(*strange).NeedsAttentionUnlessDNSActivationFailure("core_restart_failed");
  EXPECT_EQ(strange->Status().LastError, "dns_takeover_failed");
  // A restore that reports success but leaves DNS "managed" has not restored anything, so it is
  // turned into an error.
  EXPECT_EQ(strange->RestoreDNS({}).Message(), "DNS restore left state \"managed\"");
  ASSERT_FALSE(ManagerTesting(*strange).RemoveBarrier({}));
}

TEST(UpdateCodes, SafeCodesAndStartFailures) {
  struct Case {
    std::string code, want;
  };
  // A code passes if it starts with a lower-case letter, goes on with lower-case letters, digits,
  // dots, dashes or underscores, and has at most 128 characters. The letter a plus 127 more fits;
  // one further character does not. Anything else becomes update_failed, but an empty code stays
  // empty because it means there is no error.
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"old_core_stop_failed", "old_core_stop_failed"},
                                         {"a.b-c_9", "a.b-c_9"},
                                         {"Update_failed", "update_failed"},
                                         {"-update", "update_failed"},
                                         {"9lives", "update_failed"},
                                         {"a" + std::string(127, 'b'), "a" + std::string(127, 'b')},
                                         {"a" + std::string(128, 'b'), "update_failed"},
                                         {"bad code", "update_failed"}})
    EXPECT_EQ(SafeUpdateCode(c.code), c.want) << c.code;
  base::Error plain = NewUpdateError("update_unavailable");
  EXPECT_EQ(plain.Message(), "update_unavailable");
  base::Error caused = NewUpdateError("update_prepare_failed", base::New("bad package"));
  EXPECT_EQ(caused.Message(), "update_prepare_failed: bad package");
  // The update error is found through the wrapping, so the start failure can be added while the
  // original code survives.
  base::Error marked = WithStartFailure(base::Errorf("rollback: %w", caused), "config_invalid");
  ASSERT_TRUE(base::As<UpdateError>(marked));
  EXPECT_EQ(base::As<UpdateError>(marked)->StartFailure, "config_invalid");
  EXPECT_EQ(base::As<UpdateError>(marked)->Code, "update_prepare_failed");
  // Nothing is added for an empty start failure, nor to an error that holds no update error, as
  // the last check shows.
  EXPECT_EQ(WithStartFailure(caused, "").Message(), caused.Message());
  base::Error other = base::New("x");
  EXPECT_EQ(WithStartFailure(other, "config_invalid").Message(), "x");
}

TEST_F(ManagerTest, UpdateRefusesWithoutAHookAndLeavesNoJournal) {
  ManagerOptions o = Opts();
  o.UpdateStore = store_;
  auto m = New(o);
  // The request is well formed, down to a digest of 64 hex digits, so the refusals below come from
  // the manager's state or set-up and not from the metadata.
  guardianapi::UpdateRequest req{"tx-1", "v0.5.21", "v0.5.22", std::string(64, 'a'), "C:\\qv\\pkg.zip", "", 0, 0};
  auto ctx = base::Context::Background();
  ManagerTesting(*m).SetRecoveryBlocked(true);
  auto blocked = m->Update(ctx, req);
  ASSERT_FALSE(blocked.ok());
  // An unfinished startup recovery refuses the update before the missing hook is even noticed.
  EXPECT_TRUE(base::Is(blocked.error(), ErrStartupRecoveryIncomplete));
  ManagerTesting(*m).SetRecoveryBlocked(false);

  guardianapi::Status before = m->Status();
  auto r = m->Update(ctx, req);
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(base::As<UpdateError>(r.error()));
  EXPECT_EQ(base::As<UpdateError>(r.error())->Code, "update_unavailable");
  EXPECT_EQ(m->Status().ProtectionState, before.ProtectionState);
  // The refusal comes before the journal is written; a leftover journal would look like an
  // interrupted update at the next start.
  EXPECT_FALSE(fs::exists(store_->GuardianPaths().Transaction));

  auto bad = req;
  bad.AssetSHA256 = "xyz";
  // The same manager still has no hook, yet the answer is about the metadata, so the metadata is
  // checked first.
  EXPECT_EQ(base::As<UpdateError>(m->Update(ctx, bad).error())->Code, "update_metadata_invalid");

  // One update at a time: a second waits for the slot within its own context.
  ASSERT_FALSE(m->AcquireUpdateOperation(ctx));
  auto [short_ctx, cancel] = base::WithTimeout(ctx, 50ms);
  auto waited = m->Update(short_ctx, req);
  cancel({});
  // The operation is already held here, so the update waits and returns the deadline of its own 50
  // ms context.
  EXPECT_TRUE(base::Is(waited.error(), base::ErrDeadlineExceeded)) << waited.error().Message();
  m->ReleaseUpdateOperation();
  // A journal left by another edition is neither read nor touched by startup recovery.
  fs::create_directories(fs::path(store_->GuardianPaths().Transaction).parent_path());
  std::ofstream(store_->GuardianPaths().Transaction) << R"({"transaction_id":"tx-1","phase":"activating"})";
  // The time of the last write is noted so that a rewrite shows up even if the contents come out
  // the same.
  auto mtime = fs::last_write_time(store_->GuardianPaths().Transaction);
  m->BeginStartupRecovery();
  (void)m->RunStartupRecovery(ctx);
  EXPECT_FALSE(m->UpdateAttentionBlocked());
  EXPECT_EQ(fs::last_write_time(store_->GuardianPaths().Transaction), mtime);
}

// The new Core's start leaves the rest of the hand-over's budget to a rollback.
TEST_F(ManagerTest, TheNewCoresStartKeepsTimeForARollback) {
  auto m = New(Opts());
  // Time left until the context's deadline; the 500 ms tolerance in the checks covers what passes
  // between creating the context and reading it.
  auto left = [](const base::Context& c) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(*c.Deadline() -
                                                                 std::chrono::steady_clock::now());
  };
  auto [budget, cancel] = base::WithTimeout({}, 60s);
  auto [start, scancel] = ManagerTesting(*m).ReserveRollback(budget);
  // Of the 60 s, 42.5 s go to the start, which keeps 17.5 s back for the rollback.
  EXPECT_NEAR(left(start).count(), 42500, 500);  // 25 s + (60 s - 25 s) / 2
  scancel({});
  auto [brief, bcancel] = base::WithTimeout({}, 10s);
  auto [short_start, sscancel] = ManagerTesting(*m).ReserveRollback(brief);
  // A budget shorter than the 25 s restart timeout is still split: 7.5 s for the start and 2.5 s
  // for the rollback.
  EXPECT_NEAR(left(short_start).count(), 7500, 500);  // 5 s + (10 s - 5 s) / 2
  sscancel({});
  auto [open, ocancel] = ManagerTesting(*m).ReserveRollback(base::Context::Background());
  // A budget without a deadline has nothing to divide, so the start gets none either.
  EXPECT_FALSE(open.Deadline());
  ocancel({});
  bcancel({});
  cancel({});
}

TEST_F(ManagerTest, TodaysGatewayRefreshesOnlyAContextThatLetsServersThrough) {
  ManagerOptions o = Opts();
  // Counts the provider's calls, to show that it is not asked when the answer would make no
  // difference.
  int asked = 0;
  base::Result<std::string> answer = std::string("192.168.1.254");
  o.GatewayProvider = [&](const base::Context&) {
    ++asked;
    return answer;
  };
  auto m = New(o);
  BarrierContext bc;
  bc.Gateway = "192.168.1.1";
  base::LogCaptureStart();
  EXPECT_EQ(m->WithTodaysGateway({}, bc).Gateway, "192.168.1.1");
  // Without servers to let through, the gateway has no use, so it is neither looked up nor
  // replaced.
  EXPECT_EQ(asked, 0);
  bc.ServerBypass = {"203.0.113.7/32"};
  EXPECT_EQ(m->WithTodaysGateway({}, bc).Gateway, "192.168.1.254");
  EXPECT_EQ(m->WithTodaysGateway({}, bc).ServerBypass, bc.ServerBypass);
  answer = base::New("no default route");
  EXPECT_EQ(m->WithTodaysGateway({}, bc).Gateway, "192.168.1.1");
  // An empty answer is treated like a failed lookup: the persisted gateway is kept, since an empty
  // one would leave the servers without a route.
  answer = std::string();
  EXPECT_EQ(m->WithTodaysGateway({}, bc).Gateway, "192.168.1.1");
  std::string log = base::LogCaptureTake();
  EXPECT_NE(log.find("guardian_update_recovery_gateway source=discovered gateway=192.168.1.254 persisted=192.168.1.1"),
            std::string::npos);
  EXPECT_NE(log.find("guardian_update_recovery_gateway source=persisted gateway=192.168.1.1 err=no default route"),
            std::string::npos);
  // The line break right after err= pins the empty answer, which has no error text, and tells it
  // from the failed lookup above.
  EXPECT_NE(log.find("guardian_update_recovery_gateway source=persisted gateway=192.168.1.1 err=\n"),
            std::string::npos)
      << log;
}

TEST_F(ManagerTest, APendingAddressMoveKeepsAnAdoptedCoreOnTheOldTransport) {
  ManagerOptions o = Opts();
  // The provider copies this into each record it returns, so setting it later makes the same
  // manager see a pending move.
  std::optional<servermove::ServerAddressMove> move;
  o.ConfiguredTransport = [&] {
    return std::pair{ConfiguredTransportRecord{"198.51.100.9", "new", "new-primary", move}, true};
  };
  auto m = New(o);
  coreapi::RuntimeState rt;
  rt.TransportDigest = "old";
  EXPECT_TRUE(ManagerTesting(*m).AdoptedCoreRunsStaleLinks(rt));
  // The move names "old" among the digests from before it, so a Core still on that transport is
  // expected and not stale. A digest in neither place, such as "elsewhere", stays stale.
  move = servermove::ServerAddressMove{"s0", "new", "198.51.100.9", {"old"}, {"192.0.2.10"}};
  EXPECT_FALSE(ManagerTesting(*m).AdoptedCoreRunsStaleLinks(rt));
  rt.TransportDigest = "elsewhere";
  EXPECT_TRUE(ManagerTesting(*m).AdoptedCoreRunsStaleLinks(rt));
}

TEST_F(ManagerTest, PackageCheckKeepsToTheProtectedStagingFolder) {
  state::Paths paths = store_->GuardianPaths();
  ASSERT_FALSE(store_->EnsureDirectories());
  const std::string tx = paths.Staging + "/tx-1";
  fs::create_directories(tx + "/sub");
  // The folders are closed to everyone but the owner, so that each refusal below comes from the
  // one thing its case spoils.
  fs::permissions(tx, fs::perms::owner_all);
  fs::permissions(tx + "/sub", fs::perms::owner_all);
  // The stream closes at the end of its statement, so the data is written before the permissions
  // are narrowed to the owner.
  auto put = [](const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  };
  put(tx + "/sub/pkg.zip", "package bytes");
  const std::string win = "C:\\ProgramData\\qv\\state\\update\\staging\\tx-1\\";
  // If the mapping were off, the path cases would be refused for a missing file and still look
  // right, so it is settled first.
  ASSERT_EQ(platform::MapWindowsPath(win + "sub\\pkg.zip"), tx + "/sub/pkg.zip");
  // An ownership check the test can satisfy: it accepts whatever belongs to the user running the
  // test.
  auto mine = [](const std::string&, const struct stat& st) { return st.st_uid == ::geteuid(); };
  // The digest is taken from the data argument and not from the file, so passing other data yields
  // a request whose digest does not match.
  auto req = [&](const std::string& rel, const std::string& data) {
    return guardianapi::UpdateRequest{"tx-1", "v0.5.21", "v0.5.22", base::HexEncode(base::SHA256(data)), win + rel,
                                      "", 0, 0};
  };
  // Reduces a result to one word for the table. An error that is not an update error shows its
  // message, so an unexpected one is readable in the test output.
  auto code = [&](const guardianapi::UpdateRequest& r, const UpdateProtectionCheck& check) {
    auto got = ReadVerifiedUpdatePackage(r, paths, check);
    if (got.ok()) return std::string("ok");
    auto* u = base::As<UpdateError>(got.error());
    return u ? u->Code : got.error().Message();
  };
  EXPECT_EQ(*ReadVerifiedUpdatePackage(req("sub\\pkg.zip", "package bytes"), paths, mine), "package bytes");
  // The shipped check: this platform can never prove the Guardian owns the folder.
  EXPECT_EQ(code(req("sub\\pkg.zip", "package bytes"), GuardianOwnsUpdatePath), "update_package_path_invalid");
  // The link leads to the real folder inside staging, so its target is in order and only the link
  // itself can be refused.
  fs::create_symlink(tx + "/sub", tx + "/link");
  put(tx + "/open.zip", "x");
  fs::permissions(tx + "/open.zip", fs::perms::group_read, fs::perm_options::add);
  struct Case {
    const char* what;
    guardianapi::UpdateRequest r;
    const char* code;
  };
  auto wrong = req("sub\\pkg.zip", "other bytes");
  auto whole = req("", "x");
  // Dropping the final backslash leaves the path of the tx-1 folder itself, with no file named
  // below it.
  whole.PackagePath = win.substr(0, win.size() - 1);
  // The parent-element and linked-folder cases both lead to the genuine package and carry its
  // right digest, so only the form of the path can be the reason for refusing them.
  for (const auto& c : std::vector<Case>{
           {"the staging folder itself", whole, "update_package_path_invalid"},
           {"a parent element", req("sub\\..\\sub\\pkg.zip", "package bytes"), "update_package_path_invalid"},
           {"a linked folder", req("link\\pkg.zip", "package bytes"), "update_package_path_invalid"},
           {"group may read it", req("open.zip", "x"), "update_package_path_invalid"},
           {"no such file", req("sub\\none.zip", "x"), "update_package_path_invalid"},
           {"another digest", wrong, "update_package_digest_mismatch"},
       })
    EXPECT_EQ(code(c.r, mine), c.code) << c.what;

  // 128 MiB pass the size check, one byte more does not.
  std::string big(size_t{128} << 20, 'q');
  put(tx + "/big.zip", big);
  EXPECT_EQ(code(req("big.zip", big), mine), "ok");
  // The file is now 134,217,729 bytes long. Its digest is computed anew for the request, so the
  // refusal comes from the size and not from a mismatch.
  big.push_back('q');
  put(tx + "/big.zip", big);
  EXPECT_EQ(code(req("big.zip", big), mine), "update_package_read_failed");
  fs::remove(tx + "/big.zip");
}

}  // namespace
}  // namespace qv::manager
