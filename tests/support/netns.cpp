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

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace qv::nstest {

using namespace std::chrono_literals;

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
  if (Sh(cmd) != 0) return false;
  // Until the kernel has seen the carrier the pair sends nothing: a first packet would
  // wait for its neighbour's answer and leave a second or so later, long after the test
  // has moved on.
  return WaitUntil(
      [&] {
        return Sh("ip -n " + a.ns + " link show dev " + a.dev + " | grep -q 'state UP' && ip -n " + b.ns +
                  " link show dev " + b.dev + " | grep -q 'state UP'") == 0;
      },
      5s, 20ms);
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

sockaddr_storage SockAddr(const char* ip, uint16_t port, socklen_t* len) {
  sockaddr_storage ss{};
  if (std::string_view(ip).find(':') == std::string_view::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    *a = Addr4(ip, port);
    *len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a->sin6_addr);
    *len = sizeof *a;
  }
  return ss;
}

int Bound(int type, const char* ip, uint16_t port, int backlog) {
  socklen_t len = 0;
  sockaddr_storage a = SockAddr(ip, port, &len);
  int fd = socket(a.ss_family, type | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    close(fd);
    return -1;
  }
  if (type == SOCK_STREAM) listen(fd, backlog);
  return fd;
}

bool Connects(const char* ip, uint16_t port, int boundMs) {
  socklen_t len = 0;
  sockaddr_storage to = SockAddr(ip, port, &len);
  int fd = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  connect(fd, reinterpret_cast<sockaddr*>(&to), len);
  pollfd p{fd, POLLOUT, 0};
  int r = poll(&p, 1, boundMs);
  int err = 0;
  socklen_t el = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
  close(fd);
  return r > 0 && err == 0;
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

// The address of a peer as text.
std::string PeerText(const sockaddr_storage& from) {
  char peer[INET6_ADDRSTRLEN] = {};
  if (from.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(from).sin6_addr, peer, sizeof peer);
  else
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(from).sin_addr, peer, sizeof peer);
  return peer;
}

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
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      int fd = accept4(l, reinterpret_cast<sockaddr*>(&from), &fl, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Timeouts(fd, connTimeoutMs);
      auto run = [fd, handle, who = PeerText(from)] {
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

TCPResponder::Handler EchoUntilStopped(const TCPResponder& server) {
  return [&server](int fd, const std::string&) {
    char buf[512];
    pollfd q{fd, POLLIN, 0};
    while (!server.Stopping() && poll(&q, 1, 200) >= 0) {
      if (!(q.revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0 || !SendAll(fd, buf, static_cast<size_t>(n))) break;
    }
  };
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
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) continue;
      std::string reply = handle(std::string_view(buf, static_cast<size_t>(n)), PeerText(from));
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

void DNSResponder::SetAnswer(const char* answer) {
  in_addr a{};
  inet_pton(AF_INET, answer, &a);
  answer_ = a.s_addr;
}

bool DNSResponder::Start(const std::string& ns, const char* ip, uint16_t port, const char* answer,
                         uint32_t ttl) {
  SetAnswer(answer);
  return udp_.Start(ns, ip, port, [this, ttl](std::string_view q, const std::string&) -> std::string {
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
      const uint32_t a = answer_.load();
      r += std::string("\xc0\x0c\0\x01\0\x01", 6);
      for (int shift = 24; shift >= 0; shift -= 8) r.push_back(static_cast<char>((ttl >> shift) & 0xff));
      r += std::string("\0\x04", 2);
      r.append(reinterpret_cast<const char*>(&a), 4);
    }
    return r;
  });
}

bool LoadCounters(const std::string& ns, const std::string& table) {
  FILE* f = popen(("ip netns exec " + ns + " nft -f -").c_str(), "w");
  if (!f) return false;
  bool wrote = fputs(table.c_str(), f) >= 0;
  return pclose(f) == 0 && wrote;
}

long CounterPackets(const std::string& ns, const std::string& name) {
  std::string out = Out("ip netns exec " + ns + " nft list counter inet count " + name);
  auto at = out.find("packets ");
  return at == std::string::npos ? -1 : std::atol(out.c_str() + at + 8);
}

void ResetCounters(const std::string& ns) {
  Sh("ip netns exec " + ns + " nft reset counters table inet count >/dev/null");
}

bool StartFilterDaemon(Program& p, const std::string& exe, const std::string& ns,
                       const std::string& outputPath) {
  return p.Start({"ip", "netns", "exec", ns, exe}, outputPath,
                 {.env = {}, .unset = {}, .errorsToOutput = false}) &&
         p.NextLine() == "ready";
}

std::vector<pid_t> RunningCores(const std::string& config) {
  std::vector<pid_t> out;
  const std::string needle = std::string("\0run\0-c\0", 8) + config + '\0';
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (Slurp(e.path().string() + "/cmdline").find(needle) != std::string::npos)
      out.push_back(std::stoi(name));
  }
  return out;
}

std::string MakePlatformRoot(const std::string& prefix, bool enforce) {
  std::string root = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  setenv("QV_PLATFORM_ROOT", root.c_str(), 1);
  if (enforce)
    setenv("QV_PLATFORM_ENFORCE", "1", 1);
  else
    unsetenv("QV_PLATFORM_ENFORCE");
  return root;
}

}  // namespace qv::nstest
