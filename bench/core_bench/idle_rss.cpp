// The idle resident memory of a capturing `qv run`: the Core takes over a network namespace
// of its own (one card towards an uplink namespace that holds the server's address, the
// enforcing platform's filter daemon beside it), its fixture transport becomes healthy, the
// process settles for 2 s, and its VmRSS is read. It fails, saying why, when it cannot run
// here (it needs root and network namespaces) or when the Core did not take over or had
// ended before its memory was read: a figure is printed only when one was measured.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/enforce/netns_testing.h"
#include "platform/iphlp/iphlp.h"
#include "support/netns.h"

namespace {

using namespace std::chrono_literals;
using namespace qv::nstest;

const std::string kHost = "qvrssh" + std::to_string(getpid());
const std::string kUplink = "qvrssu" + std::to_string(getpid());
constexpr const char* kServer = "203.0.113.30";

// The resident memory line of /proc/<pid>/status ("12345 kB"), or "" when there is none.
std::string ResidentMemory(pid_t pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(st, line);)
    if (line.rfind("VmRSS:", 0) == 0) {
      size_t at = line.find_first_not_of(" \t", 6);
      return at == std::string::npos ? "" : line.substr(at);
    }
  return "";
}

std::string Tail(const std::string& text, size_t lines) {
  size_t at = text.size();
  while (lines-- > 0 && at > 0) {
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) return text;
  }
  return text.substr(at + 1);
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "qv_core_idle_rss: FAILED: %s\n", why.c_str());
  return 1;
}

int Measure(const std::string& root, Program& daemon, Program& server) {
  auto m = qv::platform::iphlp::ParseMachine(R"({"interfaces":[
      {"alias":"Ethernet","index":2,"type":6,"metric_v4":0,"metric_v6":0,
       "addresses":["10.97.0.2/24"],"dns":["10.97.0.1"]}],
     "routes":[{"prefix":"0.0.0.0/0","next_hop":"10.97.0.1","interface":"Ethernet"},
               {"prefix":"10.97.0.0/24","next_hop":"0.0.0.0","interface":"Ethernet","metric":256}]})");
  if (!m.ok()) return Fail("the machine model: " + m.error().Message());
  if (auto e = qv::platform::iphlp::Seed(*m)) return Fail("seeding the machine model: " + e.Message());
  const std::string cfg = root + "/config.yaml";
  std::ofstream(cfg) << "server: \"ss://aes-128-gcm:pw@" << kServer << ":8388\"\ndata_dir: " << root
                     << "/data\nsingbox_bin: " << QV_FAKE_TRANSPORT << "\nglobal: true\n";
  Program core;
  if (!StartFilterDaemon(daemon, QV_FILTERD, kHost, root + "/filterd.log"))
    return Fail("the filter daemon did not start: " + Slurp(root + "/filterd.log"));
  // The tunnel's probe target: an echo server at the server's address.
  bool up = server.Start({"ip", "netns", "exec", kUplink, "python3", "-c",
                          "import socket,threading\n"
                          "def echo(c):\n"
                          " with c:\n"
                          "  try:\n"
                          "   while (b:=c.recv(65536)): c.sendall(b)\n"
                          "  except OSError: pass\n"
                          "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                          "s.bind(('0.0.0.0',443));s.listen(64)\n"
                          "print('ready',flush=True)\n"
                          "while True:\n"
                          " c,_=s.accept();threading.Thread(target=echo,args=(c,),daemon=True).start()\n"},
                         root + "/server.log") &&
            server.NextLine() == "ready";
  if (!up) return Fail("the probe target did not start: " + server.Output());
  if (!core.Start(
          {"ip", "netns", "exec", kHost, QV_EXE, "run", "-c", cfg, "--probe", std::string(kServer) + ":443"},
          root + "/core.log"))
    return Fail("cannot start " QV_EXE);
  if (!core.WaitForOutput("✅ qv has taken over this machine. ", 60s))
    return Fail("the Core did not take over its namespace; its last lines:\n" + Tail(core.Output(), 15));
  std::this_thread::sleep_for(2s);
  const std::string rss = core.Wait(0ms) == -1 ? ResidentMemory(core.pid()) : "";
  if (rss.empty())
    return Fail("the Core had ended before its memory was read; its last lines:\n" + Tail(core.Output(), 15));
  const int status = core.Stop(30s);
  if (status != 0)
    return Fail("the Core did not end cleanly (status " + std::to_string(status) + "); its last lines:\n" +
                Tail(core.Output(), 15));
  std::printf("qv run idle RSS after taking over (fixture transport): %s\n", rss.c_str());
  return 0;
}

}  // namespace

int main() {
  std::string why = qv::platform::enforce::testing::CannotRun();
  if (!why.empty())
    return Fail("cannot run here (" + why + "): it runs the Core in network namespaces of its own");
  const std::string root = MakePlatformRoot("qv-idle-rss", true);
  const bool made = AddNamespaces({kHost, kUplink}, &why) &&
                    JoinByVeth({kHost, "Ethernet", {"10.97.0.2/24"}}, {kUplink, "wan", {"10.97.0.1/24"}}) &&
                    Sh("ip -n " + kHost + " route add default via 10.97.0.1 dev Ethernet metric 0 && ip -n " +
                       kUplink + " addr add " + kServer + "/32 dev lo") == 0;
  Program daemon, server;
  const int rc = made ? Measure(root, daemon, server) : Fail("cannot make the namespaces " + why);
  // The filter daemon is stopped, not killed, so that it takes down what it put in place.
  daemon.Stop();
  server.Kill(SIGKILL);
  DeleteNamespaces({kHost, kUplink});
  std::filesystem::remove_all(root);
  return rc;
}
