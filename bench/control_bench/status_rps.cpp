// /v0/status requests per second on the control socket of a started `qv run` (fixture
// transport, --no-hijack), first with the Core idle, then while bulk TCP streams run through
// the Core's main transport. Each request is one connection, as every client of the
// socket makes them.
//
//   status_rps [seconds per round, default 5] [client threads, default 4] [streams, default 4]
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "core/coreapi/coreapi.h"
#include "support/testpeers.h"

// Starts a Core on a config written to a fresh temporary directory and polls its control socket
// until the tunnel is healthy. One pass of request threads gives the idle figure. A second pass
// runs while writer threads push data through the Core's SOCKS port into a local sink, and the two
// rates are printed side by side. The writers are joined before the sink goes away, and the Core
// has exited before its directory is removed.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A TCP sink on loopback that reads and drops whatever arrives.
class Sink {
 public:
  Sink() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one; getsockname below reads it back for
    // port().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 64);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        readers_.emplace_back([c] {
          char buf[65536];
          while (read(c, buf, sizeof buf) > 0) {
          }
          close(c);
        });
      }
    });
  }
  ~Sink() {
    // The shutdown makes the blocked accept return an error, which ends the accept thread. That
    // thread is joined first because it alone appends to readers_; after that the vector can be
    // walked. Each reader ends when its peer closes, so the writers must be finished before the
    // sink is destroyed.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    accept_.join();
    for (auto& t : readers_) t.join();
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread accept_;
  std::vector<std::thread> readers_;
};

// One SOCKS5 CONNECT to 127.0.0.1:port through the proxy; the connected socket or -1.
int SocksConnect(const std::string& proxy, uint16_t port) {
  // Only the port is taken from the proxy address; the connection goes to loopback whatever host
  // it names.
  auto colon = proxy.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(proxy.substr(colon + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return close(s), -1;
  // Greeting: version 5, one method offered, 0 for no authentication. A nonzero second byte in the
  // reply means the proxy chose something else.
  unsigned char hello[] = {5, 1, 0}, reply[10];
  if (write(s, hello, 3) != 3 || read(s, reply, 2) != 2 || reply[1] != 0) return close(s), -1;
  // CONNECT (1) to an IPv4 address (1), port in network order: 8080 is 0x1F90, sent as 31 and 144.
  // The reply is also 10 bytes when it carries an IPv4 address, and its second byte is 0 on
  // success.
  unsigned char req[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(port >> 8),
                           static_cast<unsigned char>(port & 0xff)};
  if (write(s, req, 10) != 10 || read(s, reply, 10) != 10 || reply[1] != 0) return close(s), -1;
  return s;
}

// Failed requests stay out of the rate and go to stderr. 50,000 answers over 5 s give 10,000
// requests/s, summed over the threads.
double Round(const std::string& sock, int seconds, int threads) {
  std::atomic<long> done{0}, failed{0};
  auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i)
    ts.emplace_back([&] {
      while (Clock::now() < end) {
        if (qv::coreapi::FetchStatusReportJSON({}, sock).ok()) {
          done++;
        } else {
          failed++;
        }
      }
    });
  for (auto& t : ts) t.join();
  if (failed) std::cerr << failed << " requests failed\n";
  return static_cast<double>(done) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  int streams = argc > 3 ? std::atoi(argv[3]) : 4;
  char tmpl[] = "/tmp/qv-status-rps-XXXXXX";
  std::string root = mkdtemp(tmpl);
  // Started before the command line is built, since its port goes into the --probe argument.
  qv::testpeers::EchoServer probe;
  std::string cfg = root + "/config.yaml";
  // The temporary stream closes at the end of this statement, so the config is complete before the
  // Core is spawned.
  std::ofstream(cfg) << "server: \"ss://aes-128-gcm:pw@127.0.0.1:8388\"\ndata_dir: " << root
                     << "/data\nsingbox_bin: " << QV_FAKE_TRANSPORT << "\nglobal: true\n";
  std::string out = root + "/out.log";
  std::vector<std::string> args = {QV_EXE, "run", "-c", cfg, "--no-hijack", "--probe",
                                   "127.0.0.1:" + std::to_string(probe.tcp_port())};
  std::vector<char*> cargv;
  // These pointers refer into the strings of args, which must not change or go away before the
  // spawn.
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::string rootEnv = "QV_PLATFORM_ROOT=" + root;
  std::vector<char*> env;
  // An inherited QV_PLATFORM_ROOT is dropped so that the child sees only the value added below; 17
  // is the length of the name with its equals sign.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "QV_PLATFORM_ROOT=", 17) != 0) env.push_back(*e);
  env.push_back(rootEnv.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  if (posix_spawn(&pid, QV_EXE, &fa, nullptr, cargv.data(), env.data()) != 0) return 1;
  const std::string sock = root + "/C/ProgramData/qv/qv.sock";
  std::string socks;
  // An empty socks means not healthy yet. 400 tries with 50 ms sleeps give the Core at least 20 s.
  for (int i = 0; i < 400 && socks.empty(); ++i) {
    auto rt = qv::coreapi::FetchRuntimeState(sock);
    if (rt.ok() && rt->TunnelHealthy) socks = rt->SocksAddr;
    std::this_thread::sleep_for(50ms);
  }
  int rc = 0;
  if (socks.empty()) {
    std::cerr << "the Core did not become healthy\n";
    rc = 1;
  } else {
    double idle = Round(sock, seconds, threads);
    Sink sink;
    std::atomic<bool> stop{false};
    std::atomic<long long> bytes{0};
    std::vector<std::thread> load;
    for (int i = 0; i < streams; ++i)
      load.emplace_back([&] {
        int s = SocksConnect(socks, sink.port());
        if (s < 0) return;
        std::vector<char> buf(65536, 'x');
        while (!stop) {
          ssize_t n = write(s, buf.data(), buf.size());
          if (n <= 0) break;
          // Counts what the local socket accepted, which may be ahead of what the sink has read.
          bytes += n;
        }
        close(s);
      });
    // Lets the streams get going, so that their start falls outside the byte count and the busy
    // round.
    std::this_thread::sleep_for(500ms);
    long long before = bytes;
    auto t0 = Clock::now();
    double busy = Round(sock, seconds, threads);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // Only bytes written during the round count: 1,250,000,000 in 5 s is 2000 Mbit/s.
    double mbps = static_cast<double>(bytes - before) * 8 / secs / 1e6;
    stop = true;
    for (auto& t : load) t.join();
    std::printf("/v0/status, %d client threads, one connection per request, %d s per round\n", threads, seconds);
    std::printf("  idle Core:                              %8.0f requests/s\n", idle);
    std::printf("  busy Core (%d streams, %7.0f Mbit/s):  %8.0f requests/s (%.2fx of idle)\n", streams, mbps, busy,
                idle > 0 ? busy / idle : 0);
  }
  // Reached on the unhealthy path too. The wait keeps the directory in place until the Core has
  // exited.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(root);
  return rc;
}
