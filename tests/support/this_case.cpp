/*
 * Runs the current gtest case in a fresh copy of this executable with an extended environment, and
 * returns the child's pid, which the caller has to reap.
 */
#include "support/this_case.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>

#include "support/run_program.h"

namespace qv::testing {

pid_t SpawnThisCase(const std::vector<std::string>& env) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // Outside a running test there is no case to name in the filter.
  if (!test) return -1;
  const ExecArgs exec(
      {"/proc/self/exe", std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
      EnvironmentWith(env));
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, exec.path(), &quiet, nullptr, exec.argv(), exec.envp()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&quiet);
  return pid;
}

}  // namespace qv::testing
