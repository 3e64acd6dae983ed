#include "support/guardian_host.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/iphlp/iphlp.h"
#include "support/netns.h"
#include "support/run_program.h"

namespace qv::nstest {

void EchoBack(int fd, const std::string&) {
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    if (!SendAll(fd, buf, static_cast<size_t>(n))) break;
}

SocketAnswer CallSocket(const std::string& sock, const std::string& method, const std::string& path,
                        const std::string& body, std::optional<uid_t> uid, int limitSeconds) {
  std::vector<std::string> argv = {"/usr/bin/curl",
                                   "-s",
                                   "-m",
                                   std::to_string(limitSeconds),
                                   "-X",
                                   method,
                                   "-w",
                                   "\n%{http_code}",
                                   "--unix-socket",
                                   sock,
                                   "http://local" + path};
  if (!body.empty()) argv.insert(argv.begin() + 1, {"-d", body});
  testing::ProgramOptions o;
  o.timeoutMs = (limitSeconds + 10) * 1000;
  o.uid = uid;
  auto r = testing::RunProgram(argv, o);
  SocketAnswer a;
  auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.code = std::atoi(r.out.c_str() + nl + 1);
  a.body = r.out.substr(0, nl);
  return a;
}

bool SeedOneAdapter(const std::string& addr, const std::string& gw) {
  std::string net = addr.substr(0, addr.rfind('.')) + ".0/24";
  auto m = platform::iphlp::ParseMachine(
      R"({"interfaces":[{"alias":"Ethernet","index":2,"type":6,"metric_v4":0,"metric_v6":0,"addresses":[")" +
      addr + R"(/24"],"dns":[")" + gw + R"("]}],"routes":[{"prefix":"0.0.0.0/0","next_hop":")" + gw +
      R"(","interface":"Ethernet"},{"prefix":")" + net +
      R"(","next_hop":"0.0.0.0","interface":"Ethernet","metric":256}]})");
  return m.ok() && !platform::iphlp::Seed(*m);
}

void EndProcessesUnder(const std::string& root) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == getpid()) continue;
    std::string cmd = testing::Slurp(e.path().string() + "/cmdline");
    if (cmd.find(root + "/") != std::string::npos) ::kill(std::stoi(name), SIGKILL);
  }
}

}  // namespace qv::nstest
