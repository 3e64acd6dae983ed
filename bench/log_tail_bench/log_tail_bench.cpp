// The last 200 lines of a 1 GiB log: the logs route's tail beside `tail -n 200` of the same
// file, each run in a child process of its own so that its peak RSS is its alone. The file
// is written once into the directory given (default /tmp) and removed at the end.
// Run: build/default/bench/log_tail_bench/qv_log_tail_bench [dir]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "guardian/localapi/diag_routes.h"

namespace {

// This program starts no thread, so a child may run the route's code.
void measure(const char* name, const std::function<int()>& work) {
  auto start = std::chrono::steady_clock::now();
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) _exit(work());
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-24s %9.3f ms  peak RSS %7ld KiB  %s\n", name, ms, ru.ru_maxrss,
              WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "ok" : "FAILED");
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "/tmp";
  std::string path = dir + "/qv-log-tail-bench-" + std::to_string(getpid()) + ".log";
  {
    std::ofstream f(path);
    std::string line(120, 'x');
    line.back() = '\n';
    const size_t total = size_t{1} << 30;
    for (size_t n = 0; n < total; n += line.size()) f << line;
  }
  for (int round = 0; round < 3; ++round) {
    measure("tailLines 200", [&] {
      auto lines = qv::localapi::TailLines(path, 200);
      return lines.ok() && lines->size() == 200 ? 0 : 1;
    });
    measure("tail -n 200", [&] {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execl("/usr/bin/tail", "tail", "-n", "200", path.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
  }
  std::filesystem::remove(path);
  return 0;
}
