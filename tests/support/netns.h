#pragma once
// Scaffolding of the network-namespace tests: namespaces of the test's own joined by veth
// pairs, threads and sockets inside them, small servers that answer there, a program whose
// output goes to a file, and the checks that decide whether such a test can run at all.
// Every name a test makes should carry its pid, so that runs side by side never meet.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/enforce/netns_testing.h"
#include "support/rig.h"
#include "support/run_program.h"

namespace qv::nstest {

// Shell steps and entering a namespace: Sh (system's status), Out (standard output, trailing
// line breaks cut), EnterNetns (a name, or "" for the namespace the process started in).
using platform::enforce::testing::EnterNetns;
using platform::enforce::testing::Out;
using platform::enforce::testing::Sh;
// Programs of the test, files and bounded waits: see run_program.h.
using testing::Program;
using testing::ProgramStart;
using testing::Slurp;
using testing::WaitUntil;

// Why the suite cannot run here, "" when it can: root, /dev/net/tun when asked for, then each
// tool (an absolute path that must be executable).
std::string CannotRunWith(bool needTUN, const std::vector<std::string>& tools);
// A new folder /tmp/<prefix>-XXXXXX, or "" when none could be made.
std::string MakeTempDir(const std::string& prefix);

// Makes the namespaces; false (with the command's complaint in *why) when one cannot be made.
bool AddNamespaces(const std::vector<std::string>& names, std::string* why);
// Deletes them, quietly, whether or not they exist.
void DeleteNamespaces(const std::vector<std::string>& names);

// One end of a veth pair: its namespace, its device name and the addresses it gets
// ("10.0.0.1/24"; IPv6 ones without duplicate address detection).
struct VethEnd {
  std::string ns, dev;
  std::vector<std::string> addrs;
};
// Joins two existing namespaces with a veth pair: both loopbacks and both ends up, the
// addresses assigned. False when a step fails.
bool JoinByVeth(const VethEnd& a, const VethEnd& b);

// Runs f on a new thread inside the namespace; the threads and sockets it makes stay there.
std::thread InNs(const std::string& ns, std::function<void()> f);

sockaddr_in Addr4(const char* ip, uint16_t port);
// ip:port of either family (IPv6 when ip holds a colon); *len is the address's size.
sockaddr_storage SockAddr(const char* ip, uint16_t port, socklen_t* len);
// A socket bound to ip:port of either family (address reuse on; "::" takes IPv4 too),
// listening with backlog when a stream; -1 when it cannot be bound.
int Bound(int type, const char* ip, uint16_t port, int backlog = 512);
// Whether a stream from this thread's namespace to ip:port (either family) is accepted
// within boundMs.
bool Connects(const char* ip, uint16_t port, int boundMs = 5000);
// Receive and send time-outs of a socket.
void Timeouts(int fd, int ms);
bool SendAll(int fd, const void* p, size_t n);

// A TCP server on a thread inside a namespace. Each connection (its peer's address given) is handled on the
// accepting thread, or with concurrent on a thread of its own; it is closed when the handler returns. Stop
// (or the destructor) ends the accepting and waits for every handler.
class TCPResponder {
 public:
  using Handler = std::function<void(int fd, const std::string& peer)>;
  ~TCPResponder() { Stop(); }
  // Waits until the server listens; false when ip:port could not be bound in ns.
  bool Start(const std::string& ns, const char* ip, uint16_t port, Handler handle, bool concurrent,
             int connTimeoutMs);
  void Stop();
  // Whether stop has been asked: long handlers check it.
  bool Stopping() const { return stop_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> ready_{0};  // 1 listening, -1 failed
  std::thread accepting_;
  std::mutex mu_;  // guards conns_
  std::vector<std::thread> conns_;
};

// A handler of server's that sends back what it reads until the peer closes or server stops;
// a connection it holds does not keep Stop waiting.
TCPResponder::Handler EchoUntilStopped(const TCPResponder& server);

// A UDP server on a thread inside a namespace: each datagram (its sender's IPv4 address
// given) gets the handler's answer back, or nothing for an empty one.
class UDPResponder {
 public:
  using Handler = std::function<std::string(std::string_view datagram, const std::string& peer)>;
  ~UDPResponder() { Stop(); }
  // Waits until the server listens; false when ip:port could not be bound in ns.
  bool Start(const std::string& ns, const char* ip, uint16_t port, Handler handle);
  void Stop();

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> ready_{0};
  std::thread thread_;
};

// A DNS server: each A query, whatever the name, is answered with one record of the
// current answer (TTL ttl seconds), every other query with none. It counts the queries it got.
class DNSResponder {
 public:
  bool Start(const std::string& ns, const char* ip, uint16_t port, const char* answer, uint32_t ttl = 60);
  void Stop() { udp_.Stop(); }
  int Queries() const { return queries_.load(); }
  // The address of the answers from now on.
  void SetAnswer(const char* answer);

 private:
  std::atomic<int> queries_{0};
  std::atomic<uint32_t> answer_{0};  // network order
  UDPResponder udp_;
};

// The packet counters of an nftables table `inet count` in a namespace: Load puts the
// table (its text declares the counters and the rules that feed them), Packets reads one
// (-1 when it cannot), Reset zeroes them all.
bool LoadCounters(const std::string& ns, const std::string& table);
long CounterPackets(const std::string& ns, const std::string& name);
void ResetCounters(const std::string& ns);

// The enforcing platform's filter daemon (exe) in ns, its output in a file and its errors
// this process's; false unless it says it is ready. Stop it with Stop(), so it cleans up.
bool StartFilterDaemon(Program& p, const std::string& exe, const std::string& ns,
                       const std::string& outputPath);

// The processes running as a Core of config (`... run -c <config> ...`), by their command lines.
std::vector<pid_t> RunningCores(const std::string& config);

// A fresh platform root for this process, <temp>/<prefix>-<pid>, made and handed to the
// platform (QV_PLATFORM_ROOT), with the enforcing platform on or off (QV_PLATFORM_ENFORCE).
std::string MakePlatformRoot(const std::string& prefix, bool enforce);

// What every world of RunInWorld has: why it could not be built.
struct WorldBase {
  std::string error;
  // For Up's early returns: records why, answers false.
  bool fail(const std::string& why) {
    error = why;
    return false;
  }
};

// The main of a suite whose tests share one world (namespaces, peers, the program under
// test): builds it with Up() (its `error` tells why not; one starting "SKIPPED: " skips the
// suite with 77 when not root, and fails it as root: see rig.h), runs every test, then takes
// it down with Down() and removes the folder tmp, whatever happened.
template <class World>
int RunInWorld(World& w, const std::string& tmp) {
  int rc = 1;
  if (w.Up()) {
    rc = RUN_ALL_TESTS();
  } else if (w.error.starts_with("SKIPPED: ")) {
    rc = testing::RigUnavailable(w.error.substr(9));
  } else {
    std::printf("setting up failed: %s\n", w.error.c_str());
  }
  w.Down();
  std::filesystem::remove_all(tmp);
  return rc;
}

}  // namespace qv::nstest
