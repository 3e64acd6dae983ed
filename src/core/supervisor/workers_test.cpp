#include "core/supervisor/workers_internal.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/log.h"

namespace qv::supervisor {
namespace {

TEST(Workers, OnlyThrowingWorkersAreListedInOrder) {
  base::LogCaptureStart();
  workerRegistry reg;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<bool> tsDone{false};
  reg.start(ctx, "returns", [](const base::Context&) {});
  reg.start(ctx, "tailscale-bypass", [&](const base::Context&) {
    tsDone = true;
    throw std::runtime_error("nil map");
  });
  while (!tsDone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  while (reg.stopped().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  reg.start(ctx, "mutation-engine", [](const base::Context&) { throw 7; });
  reg.start(ctx, "waits", [](const base::Context& c) { c.WaitFor(std::chrono::seconds(30)); });
  cancel({});
  reg.join();
  EXPECT_EQ(reg.stopped(), (std::vector<std::string>{"tailscale-bypass", "mutation-engine"}));
  EXPECT_EQ(reg.startedNames().size(), 4u);
  auto log = base::LogCaptureTake();
  EXPECT_NE(
      log.find(
          "the background worker \"tailscale-bypass\" panicked and was contained (that worker stops here; "
          "the rest of qv keeps running): nil map\n"),
      std::string::npos)
      << log;

  auto w = stoppedWorkersWarning(reg.stopped());
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Detail,
            "a background task stopped after an internal error: tailscale-bypass (the Tailscale bypass stays "
            "on its "
            "fallback table); mutation-engine (switching servers does not work)");
}

TEST(Workers, WarningForms) {
  EXPECT_FALSE(stoppedWorkersWarning({}));
  auto w = stoppedWorkersWarning({"rule-history"});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Name, "background_worker_stopped");
  EXPECT_EQ(w->Severity, "warn");
  EXPECT_EQ(
      w->Detail,
      "a background task stopped after an internal error: rule-history (rule usage is no longer counted)");
  EXPECT_EQ(w->Hint,
            "turn protection off and on again to restart it (qv down, then qv up); the error and its stack "
            "are in the "
            "qv log");
  EXPECT_EQ(w->Workers, (std::vector<std::string>{"rule-history"}));
  EXPECT_EQ(stoppedWorkersWarning({"unknown-one"})->Detail,
            "a background task stopped after an internal error: unknown-one");
}

}  // namespace
}  // namespace qv::supervisor
