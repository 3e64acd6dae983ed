/*
 * Checks the barrier in two layers: validation and the permit list as plain functions, then the
 * installed filters on the simulated machine of the winfw test fixture. The machine tests ask
 * whether a foreign program's connection to an address would be permitted, before and after each
 * barrier call. The last test kills a child process that installed the floor, to show that the
 * filters do not depend on their owner.
 */
#include "guardian/barrier/barrier.h"
#include "guardian/barrier/barrier_internal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/winfw/test_support.h"
#include "support/this_case.h"

namespace qv::barrier {
namespace {

using BarrierTest = winfw::testing::MachineTest;

BarrierContext BC(std::string gateway, std::vector<std::string> bypass, bool blockOnly = false) {
  BarrierContext bc;
  bc.Gateway = std::move(gateway);
  bc.ServerBypass = std::move(bypass);
  bc.BlockOnly = blockOnly;
  return bc;
}

TEST(BarrierContextTest, Validation) {
  struct Case {
    BarrierContext bc;
    // The expected error text; empty means the context is accepted.
    const char* want;
  } cases[] = {
      {BC("", {}, true), ""},
      {BC("", {}), "server bypass required"},
      {BC("0.0.0.0", {"203.0.113.7/32"}), "invalid barrier gateway: \"0.0.0.0\" is not an IPv4 address"},
      {BC("192.168.1.1", {"203.0.113.0/24"}), "invalid IPv4 /32 server bypass \"203.0.113.0/24\""},
      {BC("192.168.1.1", {"2001:db8::1/128"}), "invalid IPv4 /32 server bypass \"2001:db8::1/128\""},
  };
  for (const auto& c : cases) {
    auto r = validateBarrierContext(c.bc);
    EXPECT_EQ(r.ok() ? "" : r.error().Message(), c.want);
  }
  // The repeated first address is dropped and the order of the others is kept.
  auto ok =
      validateBarrierContext(BC("192.168.1.1", {"203.0.113.7/32", "198.51.100.1/32", "203.0.113.7/32"}));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Gateway, "192.168.1.1");
  EXPECT_EQ(ok->Bypass, (std::vector<std::string>{"203.0.113.7/32", "198.51.100.1/32"}));
  EXPECT_TRUE(validateBarrierContext(BC("", {}, true))->Gateway.empty());

  auto permits = barrierPermits({"203.0.113.7/32", "198.51.100.9", "10.1.2.3/8", "bogus", "203.0.113.7/32"});
  EXPECT_EQ(permits.size(), 14u);
  EXPECT_EQ(permits[12], "203.0.113.7/32");
  EXPECT_EQ(permits[13], "198.51.100.9/32");
}

TEST_F(BarrierTest, InstallReplacesReleaseAndRemoveTakeItAway) {
  auto b = NewBarrier();
  BarrierContext first = BC("192.168.1.1", {"203.0.113.7/32"});
  BarrierContext second = BC("192.168.1.1", {"198.51.100.9/32"});
  // Shows that the address is open beforehand, so the later refusal comes from the floor.
  EXPECT_TRUE(Eval(Foreign("192.0.2.50")).permitted);
  ASSERT_FALSE(b->Install({}, first));
  EXPECT_TRUE(Eval(Foreign("203.0.113.7")).permitted);
  EXPECT_FALSE(Eval(Foreign("192.0.2.50")).permitted);
  EXPECT_TRUE(Eval(Foreign("192.168.5.5")).permitted);
  ASSERT_FALSE(b->Install({}, second));
  // The second install replaced the filters instead of adding to them, so the first server is
  // closed again.
  EXPECT_FALSE(Eval(Foreign("203.0.113.7")).permitted);
  EXPECT_TRUE(Eval(Foreign("198.51.100.9")).permitted);
  ASSERT_FALSE(b->ReassertBypass({}, first));
  EXPECT_TRUE(Eval(Foreign("203.0.113.7")).permitted);
  EXPECT_FALSE(Eval(Foreign("198.51.100.9")).permitted);
  // Even with a bypass to keep, no floor filter is left and the foreign address is open again.
  ASSERT_FALSE(b->Release({}, first, {"203.0.113.7/32"}));
  EXPECT_TRUE(Eval(Foreign("192.0.2.50")).permitted);
  EXPECT_TRUE(FloorFilters(winfw::kBarrierKeys).empty());
  ASSERT_FALSE(b->Remove({}, first));
  // Removing a floor that is already gone must succeed.
  ASSERT_FALSE(b->Remove({}, first));
}

// Set only for the child, where it carries the parent's machine root; its presence selects the
// owner's half of the test.
constexpr const char* kOwnerRootEnv = "QV_BARRIER_TEST_OWNER_ROOT";

TEST_F(BarrierTest, TheFloorOutlivesAKilledOwner) {
  if (const char* machine = std::getenv(kOwnerRootEnv)) {
    // The owner, on the test's machine rather than this run's own.
    std::filesystem::remove_all(root_);
    setenv("QV_PLATFORM_ROOT", machine, 1);
    // A failed install exits normally, which the parent's WIFSIGNALED check turns into a test
    // failure.
    if (NewBarrier()->Install({}, BC("", {}, true))) _exit(1);
    // SIGKILL cannot be caught, so neither destructors nor the fixture's teardown get a chance to
    // remove the floor.
    raise(SIGKILL);
  }
  pid_t child = qv::testing::SpawnThisCase({std::string(kOwnerRootEnv) + "=" + root_});
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  // The parent reads the same machine and finds the block-only floor still in force after the
  // owner's death.
  EXPECT_FALSE(Eval(Foreign("192.0.2.50")).permitted);
  ASSERT_FALSE(NewBarrier()->Remove({}, BC("", {})));
  EXPECT_TRUE(Eval(Foreign("192.0.2.50")).permitted);
}

}  // namespace
}  // namespace qv::barrier
