/*
 * Checks that a lookup prefers the exact spelling, falls back to one that differs in case, and
 * tells an empty value from an unset name.
 */
#include "platform/env/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace qv::platform::env {
namespace {

TEST(Env, NamesIgnoreCaseExactSpellingFirst) {
  ::unsetenv("QV_ENV_TEST_A");
  ::setenv("qv_env_test_a", "lower", 1);
  EXPECT_EQ(Lookup("QV_ENV_TEST_A"), "lower");
  EXPECT_EQ(Lookup("Qv_Env_Test_A"), "lower");
  ::setenv("QV_ENV_TEST_A", "upper", 1);
  EXPECT_EQ(Lookup("QV_ENV_TEST_A"), "upper");
  // Both spellings are set here, so each query gets its own value.
  EXPECT_EQ(Lookup("qv_env_test_a"), "lower");
  ::unsetenv("QV_ENV_TEST_A");
  ::unsetenv("qv_env_test_a");
  EXPECT_FALSE(Lookup("QV_ENV_TEST_A"));
  ::setenv("QV_ENV_TEST_EMPTY", "", 1);
  EXPECT_EQ(Lookup("qv_env_test_empty"), "");
  EXPECT_FALSE(Lookup(""));
  EXPECT_FALSE(Lookup("A=B"));
}

}  // namespace
}  // namespace qv::platform::env
