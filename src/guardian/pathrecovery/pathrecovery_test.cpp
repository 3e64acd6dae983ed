// Path recovery's transactions against a scripted Core side (the Core of this platform has
// no path recoverer), with the status, the mutation slot and the retry wait in the test's
// hands.
#include "guardian/pathrecovery/pathrecovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qv::pathrecovery {
namespace {

namespace api = guardianapi;
using namespace std::chrono_literals;

// Answers like this platform's Core (no recoverer) unless told otherwise; can be held.
struct ScriptedCore : CorePath {
  std::atomic<int> calls{0};
  std::atomic<bool> hold{false};
  base::Result<CoreSnapshot> RecoverPath(const base::Context& ctx, const std::string&,
                                         const std::string&) override {
    ++calls;
    while (hold && !ctx.Done()) std::this_thread::sleep_for(2ms);
    if (ctx.Done()) return ctx.Err();
    return base::MakeError<CorePathError>("recovery_failed", "");
  }
};

struct Harness {
  std::mutex mu;
  api::Status status;
  std::vector<std::string> reports;
  std::vector<base::Duration> waits;
  std::shared_ptr<ScriptedCore> core = std::make_shared<ScriptedCore>();
  std::unique_ptr<PathRecovery> pr;

  explicit Harness(bool with_core = true) {
    status.Desired = "on";
    status.ProtectionState = "protected";
    Deps d;
    d.Status = [this] {
      std::lock_guard lock(mu);
      return status;
    };
    if (with_core) d.Core = core;
    d.Report = [this](const std::string& sig, const std::string&, const std::string&, const std::string&) {
      std::lock_guard lock(mu);
      reports.push_back(sig);
    };
    d.RetryWait = [this](const base::Context&, base::Duration delay) {
      std::lock_guard lock(mu);
      waits.push_back(delay);
      return true;
    };
    pr = std::make_unique<PathRecovery>(std::move(d));
  }
  void Set(const std::string& desired) {
    std::lock_guard lock(mu);
    status.Desired = desired;
  }
  api::RecoverySnapshot WaitFor(const std::string& state) {
    for (int i = 0; i < 2500; ++i) {
      auto s = pr->CurrentPathRecovery();
      if (s.State == state) return s;
      std::this_thread::sleep_for(2ms);
    }
    return pr->CurrentPathRecovery();
  }
  size_t Reports() {
    std::lock_guard lock(mu);
    return reports.size();
  }
};

api::RecoveryRequest Req(std::string reason, std::string generation = "") {
  return {std::move(reason), std::move(generation)};
}

TEST(PathRecovery, AManualRequestFailsAsThisPlatformsCoreCannotRebind) {
  Harness h;
  auto first = h.pr->RequestPathRecovery(Req("manual"));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->State, "accepted");
  EXPECT_EQ(first->Stage, "queued");
  EXPECT_EQ(first->RecoveryID, "recovery-1");
  auto failed = h.WaitFor("failed");
  EXPECT_EQ(failed.Stage, "failed");
  EXPECT_EQ(failed.LastErrorCode, "recovery_failed");
  for (int i = 0; i < 500 && h.Reports() == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(h.Reports(), 1u);
  EXPECT_EQ(h.reports[0], "recovery:failed:recovery_failed");
  // Protected and the Core ready: the failed snapshot gives way to idle.
  h.pr->RetireFailedPathRecovery(failed.RecoveryID);
  EXPECT_EQ(h.pr->CurrentPathRecovery().State, "idle");
}

TEST(PathRecovery, OffIsIgnoredAndASecondRequestJoinsTheRunningOne) {
  Harness h;
  h.Set("off");
  auto off = h.pr->RequestPathRecovery(Req("manual"));
  EXPECT_EQ(off->State, "ignored");
  EXPECT_EQ(off->Stage, "off");
  EXPECT_EQ(h.core->calls, 0);

  h.Set("on");
  h.core->hold = true;
  auto a = h.pr->RequestPathRecovery(Req("manual"));
  h.WaitFor("running");
  auto b = h.pr->RequestPathRecovery(Req("manual"));
  EXPECT_EQ(b->RecoveryID, a->RecoveryID);
  EXPECT_EQ(b->State, "running");
  h.core->hold = false;
  h.WaitFor("failed");
  EXPECT_EQ(h.core->calls, 1);
}

TEST(PathRecovery, NetworkChangesAreRetriedWithBackoffAndNotRunTwice) {
  Harness h;
  auto a = h.pr->RequestPathRecovery(Req("underlay_changed", "g1"));
  auto failed = h.WaitFor("failed");
  for (int i = 0; i < 500 && h.Reports() == 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(failed.RecoveryID, a->RecoveryID);
  EXPECT_EQ(failed.Attempt, 20);
  EXPECT_EQ(h.core->calls, 20);
  ASSERT_EQ(h.waits.size(), 19u);
  EXPECT_EQ(h.waits[0], base::Duration(100ms));
  EXPECT_EQ(h.waits[1], base::Duration(200ms));
  EXPECT_EQ(h.waits[5], base::Duration(3200ms));
  EXPECT_EQ(h.waits[6], base::Duration(5s));
  EXPECT_EQ(h.Reports(), 1u);
  // The same generation once finished is answered, not run again.
  auto again = h.pr->RequestPathRecovery(Req("underlay_changed", "g1"));
  EXPECT_EQ(again->RecoveryID, a->RecoveryID);
  EXPECT_EQ(h.core->calls, 20);
  EXPECT_EQ(h.pr->CurrentPathRecoveryWithGeneration().second, "g1");

  // Without a recoverer the failure is final.
  Harness none(false);
  none.pr->RequestPathRecovery(Req("underlay_changed", "g2")).value();
  auto s = none.WaitFor("failed");
  EXPECT_EQ(s.LastErrorCode, "recovery_unavailable");
  EXPECT_EQ(s.Attempt, 1);
  EXPECT_TRUE(none.waits.empty());
}

TEST(PathRecovery, ARequestDuringDownWaitsAndEndsIgnored) {
  Harness h;
  h.pr->BeginTransition(true);
  auto a = h.pr->RequestPathRecovery(Req("manual"));
  EXPECT_EQ(a->State, "accepted");
  EXPECT_EQ(h.pr->CurrentPathRecovery().RecoveryID, a->RecoveryID);
  h.Set("off");
  h.pr->EndTransition();
  auto s = h.pr->CurrentPathRecovery();
  EXPECT_EQ(s.State, "ignored");
  EXPECT_EQ(s.Stage, "off");
  EXPECT_EQ(h.core->calls, 0);
}

TEST(PathRecovery, RefusalsAndShutdown) {
  Harness h;
  for (auto r : {Req("reboot"), Req("manual", std::string(129, 'a')), Req("manual", "-g")})
    EXPECT_TRUE(base::Is(h.pr->RequestPathRecovery(r).error(), api::ErrInvalidRecoveryRequest)) << r.Reason;
  h.core->hold = true;
  h.pr->RequestPathRecovery(Req("manual")).value();
  h.WaitFor("running");
  h.pr->BeginPathRecoveryShutdown();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  EXPECT_FALSE(h.pr->WaitForPathRecoveries(ctx));
  cancel({});
  EXPECT_EQ(h.pr->CurrentPathRecovery().LastErrorCode, "recovery_canceled");
  EXPECT_TRUE(
      base::Is(h.pr->RequestPathRecovery(Req("manual")).error(), localapi::ErrPathRecoveryShuttingDown));
}

}  // namespace
}  // namespace qv::pathrecovery
