#pragma once
// The running test case played again by a program of its own, for a child that must run
// project code: made so rather than forked, it waits on no lock a thread of this process held
// at a fork (run_program.h). The case tells the two parts apart by a variable of env.
#include <sys/types.h>

#include <string>
#include <vector>

namespace qv::testing {

// The test binary again, filtered to the running case, with env ("NAME=value") on top of this
// process's environment; its standard output (the framework's report) goes nowhere, its
// standard error is this process's. -1 when it could not be started.
pid_t SpawnThisCase(const std::vector<std::string>& env);

}  // namespace qv::testing
