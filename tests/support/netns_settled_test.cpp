// The wait for a settled namespace (netns_settled.sh): it returns only once the links are up
// with their link-local addresses and nothing is tentative, and it names what never settles.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/netns.h"

namespace qv::nstest {
namespace {

const std::string kA = "qvst-a-" + std::to_string(getpid()), kB = "qvst-b-" + std::to_string(getpid());
const std::string kDevA = "st" + std::to_string(getpid()) + "a", kDevB = "st" + std::to_string(getpid()) + "b";

class Settled : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = CannotRunWith(false, {"/usr/sbin/ip"}); !why.empty()) QV_RIG_UNAVAILABLE(why);
    const char* src = std::getenv("QV_SOURCE_DIR");
    ASSERT_TRUE(src && *src) << "QV_SOURCE_DIR names the source tree";
    script_ = std::string(src) + "/tests/support/netns_settled.sh";
    DeleteNamespaces({kA, kB});
    std::string why;
    // Duplicate-address detection stays on, as a new namespace has it: the link-local
    // addresses are still tentative for a second or more after the links come up.
    ASSERT_TRUE(AddNamespaces({kA, kB}, &why)) << why;
    ASSERT_EQ(Sh("ip -n " + kA + " link set lo up && ip -n " + kB + " link set lo up && ip link add " + kDevA +
                 " netns " + kA + " type veth peer name " + kDevB + " netns " + kB),
              0);
  }
  void TearDown() override { DeleteNamespaces({kA, kB}); }
  testing::ProgramResult settle(const std::string& ns, int seconds) {
    return testing::RunProgram({"/usr/sbin/ip", "netns", "exec", ns, "/bin/sh", script_, std::to_string(seconds)});
  }
  std::string script_;
};

TEST_F(Settled, ReturnsOnceCarrierAndLinkLocalAddressesAreThereAndNothingIsTentative) {
  ASSERT_EQ(Sh("ip -n " + kA + " addr add fd72::1/64 dev " + kDevA + " && ip -n " + kA + " link set " + kDevA +
               " up && ip -n " + kB + " link set " + kDevB + " up"),
            0);
  for (const auto& ns : {kA, kB}) {
    auto r = settle(ns, 30);
    ASSERT_EQ(r.status, 0) << ns << ": " << r.err;
    const std::string dev = ns == kA ? kDevA : kDevB;
    EXPECT_NE(Out("ip -n " + ns + " -o link show dev " + dev).find(" state UP "), std::string::npos) << ns;
    EXPECT_NE(Out("ip -n " + ns + " -6 -o addr show dev " + dev + " scope link"), "") << ns;
    EXPECT_EQ(Out("ip -n " + ns + " -6 -o addr show tentative"), "") << ns;
  }
}

TEST_F(Settled, NamesWhatNeverSettles) {
  struct Case {
    const char* what;
    std::string steps;  // after kA's end of the pair is up
    std::string thenSettled;  // once both namespaces have settled, "" for none
    int bound;
    std::string said;
  } cases[] = {
      // The peer's end stays down: no carrier, ever.
      {"no carrier", "true", "", 2, kDevA + " has no carrier yet"},
      // The peer already holds the address: the detection fails, and that is said at once.
      {"a duplicate address",
       "ip -n " + kB + " link set " + kDevB + " up && ip -n " + kB + " addr add fd72::7/64 dev " + kDevB + " nodad",
       "ip -n " + kA + " addr add fd72::7/64 dev " + kDevA, 30,
       "fd72::7/64 on " + kDevA + " failed duplicate-address detection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Sh("ip -n " + kA + " link set " + kDevA + " up && " + c.steps), 0);
    if (!c.thenSettled.empty()) {
      for (const auto& ns : {kA, kB}) ASSERT_EQ(settle(ns, 30).status, 0) << ns;
      ASSERT_EQ(Sh(c.thenSettled), 0);
    }
    auto r = settle(kA, c.bound);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the network namespace did not settle"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    TearDown();
    ASSERT_NO_FATAL_FAILURE(SetUp());
  }
}

}  // namespace
}  // namespace qv::nstest
