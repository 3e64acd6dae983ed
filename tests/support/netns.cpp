#include "support/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace qv::nstest {

using namespace std::chrono_literals;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string CannotRunWith(bool needTUN, const std::vector<std::string>& tools) {
  if (geteuid() != 0) return needTUN ? "needs root for network namespaces and a TUN device" : "needs root";
  if (needTUN && access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is unavailable";
  for (const auto& t : tools)
    if (access(t.c_str(), X_OK) != 0) return t + " is not installed";
  return "";
}

std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  return mkdtemp(tmpl.data()) ? tmpl : "";
}

bool AddNamespaces(const std::vector<std::string>& names, std::string* why) {
  std::string err = MakeTempDir("qv-netns-err");
  std::string cmd = "(true";
  for (const auto& n : names) cmd += " && ip netns add " + n;
  cmd += ") 2>" + err + "/err";
  bool ok = Sh(cmd) == 0;
  if (!ok && why) *why = Slurp(err + "/err");
  Sh("rm -rf " + err);
  return ok;
}

void DeleteNamespaces(const std::vector<std::string>& names) {
  for (const auto& n : names) Sh("ip netns del " + n + " 2>/dev/null");
}

bool JoinByVeth(const VethEnd& a, const VethEnd& b) {
  std::string cmd = "ip -n " + a.ns + " link set lo up && ip -n " + b.ns + " link set lo up && ip link add " +
                    a.dev + " netns " + a.ns + " type veth peer name " + b.dev + " netns " + b.ns;
  for (const VethEnd* e : {&a, &b}) {
    for (const auto& addr : e->addrs)
      cmd += " && ip -n " + e->ns + " addr add " + addr + " dev " + e->dev +
             (addr.find(':') != std::string::npos ? " nodad" : "");
    cmd += " && ip -n " + e->ns + " link set " + e->dev + " up";
  }
  return Sh(cmd) == 0;
}

std::thread InNs(const std::string& ns, std::function<void()> f) {
  return std::thread([ns, f = std::move(f)] {
    if (!EnterNetns(ns)) {
      std::fprintf(stderr, "cannot enter namespace %s\n", ns.c_str());
      return;
    }
    f();
  });
}

sockaddr_in Addr4(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

int Bound(int type, const char* ip, uint16_t port, int backlog) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Addr4(ip, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  if (type == SOCK_STREAM) listen(fd, backlog);
  return fd;
}

void Timeouts(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool SendAll(int fd, const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

namespace {

// Waits (bounded) until a server thread says whether it listens.
bool AwaitReady(const std::atomic<int>& ready) {
  for (int i = 0; i < 1000 && ready.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  return ready.load() == 1;
}

}  // namespace

bool TCPResponder::Start(const std::string& ns, const char* ip, uint16_t port, Handler handle,
                         bool concurrent, int connTimeoutMs) {
  std::string addr = ip;
  accepting_ = InNs(ns, [this, addr, port, handle = std::move(handle), concurrent, connTimeoutMs] {
    int l = Bound(SOCK_STREAM, addr.c_str(), port);
    if (l < 0) {
      ready_ = -1;
      return;
    }
    ready_ = 1;
    while (!stop_) {
      pollfd p{l, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      int fd = accept4(l, reinterpret_cast<sockaddr*>(&from), &fl, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Timeouts(fd, connTimeoutMs);
      char peer[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, peer, sizeof peer);
      auto run = [fd, handle, who = std::string(peer)] {
        handle(fd, who);
        close(fd);
      };
      if (!concurrent) {
        run();
        continue;
      }
      std::lock_guard lk(mu_);
      conns_.emplace_back(std::move(run));
    }
    close(l);
  });
  return AwaitReady(ready_);
}

void TCPResponder::Stop() {
  stop_ = true;
  if (accepting_.joinable()) accepting_.join();
  std::lock_guard lk(mu_);
  for (auto& t : conns_) t.join();
  conns_.clear();
}

bool UDPResponder::Start(const std::string& ns, const char* ip, uint16_t port, Handler handle) {
  std::string addr = ip;
  thread_ = InNs(ns, [this, addr, port, handle = std::move(handle)] {
    int fd = Bound(SOCK_DGRAM, addr.c_str(), port);
    if (fd < 0) {
      ready_ = -1;
      return;
    }
    Timeouts(fd, 100);
    ready_ = 1;
    while (!stop_) {
      char buf[2048];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) continue;
      char peer[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, peer, sizeof peer);
      std::string reply = handle(std::string_view(buf, static_cast<size_t>(n)), peer);
      if (!reply.empty()) sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
    close(fd);
  });
  return AwaitReady(ready_);
}

void UDPResponder::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

bool DNSResponder::Start(const std::string& ns, const char* ip, uint16_t port, const char* answer) {
  in_addr a{};
  inet_pton(AF_INET, answer, &a);
  return udp_.Start(ns, ip, port, [this, a](std::string_view q, const std::string&) -> std::string {
    if (q.size() < 12) return "";
    queries_++;
    // The question ends after its name, type and class.
    size_t end = 12;
    while (end < q.size() && q[end] != 0) end += static_cast<uint8_t>(q[end]) + 1;
    end += 5;
    if (end > q.size()) return "";
    bool typeA = q[end - 4] == 0 && q[end - 3] == 1;
    std::string r(q.substr(0, end));
    r[2] = '\x81';
    r[3] = '\x80';
    r[6] = 0;
    r[7] = typeA ? 1 : 0;
    r[8] = r[9] = r[10] = r[11] = 0;
    if (typeA) {
      r += std::string("\xc0\x0c\0\x01\0\x01\0\0\0\x3c\0\x04", 12);
      r.append(reinterpret_cast<const char*>(&a), 4);
    }
    return r;
  });
}

Program::~Program() {
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    reap(true);
  }
}

bool Program::Start(const std::vector<std::string>& argv, const std::string& outputPath) {
  out_ = outputPath;
  std::vector<std::string> copy = argv;
  std::vector<char*> cargv;
  for (auto& a : copy) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc = posix_spawnp(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

bool Program::reap(bool block) {
  if (pid_ <= 0) return true;
  if (status_ >= 0) return true;
  int st = 0;
  if (waitpid(pid_, &st, block ? 0 : WNOHANG) != pid_) return false;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return true;
}

bool Program::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (Output().find(text) != std::string::npos) return true;
    if (reap(false)) return Output().find(text) != std::string::npos;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

int Program::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    if (reap(false)) return status_;
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(50ms);
  }
}

int Program::Stop(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  if (status_ < 0) kill(pid_, SIGTERM);
  if (int st = Wait(limit); st >= 0) return st;
  kill(pid_, SIGKILL);
  reap(true);
  return -1;
}

}  // namespace qv::nstest
