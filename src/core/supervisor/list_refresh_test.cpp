/*
 * Runs the start decision of the list refresh through a table of run modes and checks the result,
 * the registered worker names and the log together.
 */
#include "core/supervisor/list_refresh_internal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "core/supervisor/workers_internal.h"

namespace qv::supervisor {
namespace {

using namespace std::chrono_literals;

TEST(StartRunListRefresh, OnlyForTheSeededListsInSplitMode) {
  config::Config cfg;
  cfg.DataDir = "/tmp";
  struct Case {
    const char* name;
    bool global, userList;
    std::optional<bool> autoUpdate;
    bool starts;
  } cases[] = {
      {"split", false, false, std::nullopt, true},
      {"global", true, false, std::nullopt, false},
      {"user list", false, true, std::nullopt, false},
      {"auto_update off", false, false, false, false},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    workerRegistry workers;
    // An unset value counts as on, as the first case shows; only an explicit false turns the
    // refresh off.
    cfg.Lists.AutoUpdate = c.autoUpdate;
    base::LogCaptureStart();
    // No tunnel: a started worker only waits for health and never downloads.
    bool started = startRunListRefresh(
        ctx, {.cfg = &cfg, .global = c.global, .userList = c.userList, .healthWait = 5ms}, workers);
    std::string log = base::LogCaptureTake();
    EXPECT_EQ(started, c.starts) << c.name;
    if (c.starts) {
      EXPECT_EQ(workers.startedNames(), std::vector<std::string>{"china-list-refresh"});
      // The configuration sets no interval, so this is the default of one day as FormatDuration
      // prints it.
      EXPECT_NE(log.find("china list auto-refresh enabled: interval=24h0m0s"), std::string::npos) << log;
    } else {
      EXPECT_TRUE(workers.startedNames().empty()) << c.name;
      EXPECT_EQ(log, "") << c.name;
    }
    // The cancel has to come before the join, which would otherwise wait for a loop whose context
    // is still live.
    cancel({});
    workers.join();
  }
}

}  // namespace
}  // namespace qv::supervisor
