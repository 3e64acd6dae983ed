#pragma once
// What a test does when its rig (namespaces, peers, outside programs, a VPS) cannot be built.
// A run that is not root skips: the rigs need what only root may do. As root, on a machine
// the bootstrap has set up, every rig must stand, so one that cannot is a failure that says
// why, never a skip that reads as success.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace qv::testing {

// For a test program's own main: "SKIPPED: why" and CTest's skip status 77 when not root; as
// root the reason and 1.
inline int RigUnavailable(const std::string& why) {
  if (::geteuid() != 0) {
    std::printf("SKIPPED: %s\n", why.c_str());
    return 77;
  }
  std::printf("the test's rig could not start: %s\n", why.c_str());
  return 1;
}

}  // namespace qv::testing

// In a test body or a fixture's SetUp: skips when not root, fails with why as root; either way
// the test returns.
#define QV_RIG_UNAVAILABLE(why)                                      \
  do {                                                               \
    const std::string qvRigWhy_ = (why);                             \
    if (::geteuid() != 0) GTEST_SKIP() << qvRigWhy_;                 \
    GTEST_FAIL() << "the test's rig could not start: " << qvRigWhy_; \
  } while (0)
