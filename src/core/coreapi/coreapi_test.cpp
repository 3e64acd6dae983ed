/*
 * Starts the fake Core as a child process, polls its socket until it answers, checks the runtime
 * state it reports, and then ends it through ShutdownControl, which works only with the child's
 * own process id.
 */
#include "core/coreapi/coreapi.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

extern char** environ;

namespace qv::coreapi {
namespace {

namespace fs = std::filesystem;

TEST(CoreAPI, RuntimeStateAndShutdownAgainstARealSocket) {
  fs::path dir = fs::temp_directory_path() / ("qv-coreapi-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string sock = dir / "qv.sock";
  std::string cfg = dir / "cfg";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // child starts.
  std::ofstream(cfg) << "socket=" << sock << "\n";
  std::string exe = std::string(std::getenv("QV_BINARY_DIR")) + "/tests/fixtures/fake_core/qv";
  std::vector<std::string> args = {exe, "run", "-c", cfg, "--start-failure-file", dir / "f.json"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);

  // Starts as an error so that the loop runs at least once; 200 tries with 10 ms pauses give the
  // child about 2 s to listen.
  base::Result<RuntimeState> rt = base::New("not yet");
  for (int i = 0; i < 200 && !rt.ok(); ++i) {
    rt = FetchRuntimeState(sock);
    if (!rt.ok()) usleep(10000);
  }
  ASSERT_TRUE(rt.ok()) << rt.error().Message();
  EXPECT_EQ(rt->PID, pid);
  EXPECT_EQ(rt->Version, "v0.5.22");
  EXPECT_EQ(rt->ServerBypass, std::vector<std::string>{"203.0.113.7/32"});
  EXPECT_TRUE(rt->TunnelHealthy);

  EXPECT_EQ(ShutdownControl({}, sock, 0).Message(), "expected Core PID must be positive");
  EXPECT_EQ(ShutdownControl({}, sock, pid + 1).Message(),
            "the control plane /v0/shutdown returned 409: expected_pid does not match this Core");
  EXPECT_FALSE(ShutdownControl({}, sock, pid));
  int status = 0;
  // Reaping the child first makes sure it is gone before the next fetch is expected to fail.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_FALSE(FetchRuntimeState(sock).ok());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qv::coreapi
