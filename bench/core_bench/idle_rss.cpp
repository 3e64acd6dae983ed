// Starts `qv run` with the fixture transport under a temporary platform root, waits until
// the transport is healthy and the process has settled, and prints its resident memory.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "support/testpeers.h"

extern char** environ;

int main() {
  char tmpl[] = "/tmp/qv-idle-rss-XXXXXX";
  std::string root = mkdtemp(tmpl);
  qv::testpeers::EchoServer probe;
  std::string cfg = root + "/config.yaml";
  std::ofstream(cfg) << "server: \"ss://aes-128-gcm:pw@127.0.0.1:8388\"\ndata_dir: " << root
                     << "/data\nsingbox_bin: " << QV_FAKE_TRANSPORT << "\nglobal: true\n";
  std::string out = root + "/out.log";
  std::string probeAddr = "127.0.0.1:" + std::to_string(probe.tcp_port());
  std::vector<std::string> argv = {QV_EXE, "run", "-c", cfg, "--probe", probeAddr};
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::string rootEnv = "QV_PLATFORM_ROOT=" + root;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(rootEnv.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  if (posix_spawn(&pid, QV_EXE, &fa, nullptr, cargv.data(), env.data()) != 0) return 1;
  bool healthy = false;
  for (int i = 0; i < 200 && !healthy; ++i) {
    std::stringstream ss;
    ss << std::ifstream(out).rdbuf();
    healthy = ss.str().find("qv tunnel healthy") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::string rss = "?";
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(st, line);)
    if (line.rfind("VmRSS:", 0) == 0) rss = line.substr(6);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::filesystem::remove_all(root);
  if (!healthy) {
    std::cerr << "the Core did not become healthy\n";
    return 1;
  }
  std::cout << "qv run idle RSS after start (fixture transport):" << rss << "\n";
  return 0;
}
