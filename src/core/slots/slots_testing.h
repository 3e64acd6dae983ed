#pragma once
// Test rig for the transport slots: real transport children (the fake transport program
// serving a real SOCKS5 port), a real dialer that sends everything through the main slot,
// and an echo server behind it. Links whose host starts with "dead" get a child that never
// opens its port; links with "nohttp" in them get no private HTTP listener. Tests only.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "base/format.h"
#include "core/slots/slots.h"
#include "outbound/netconn/run_sync.h"
#include "outbound/tunnel/kinds.h"
#include "support/testpeers.h"

namespace qv::slots::testing {

// A process's command line, "" once it is gone. Not through a stream buffer: a process that
// ends while it is read fails the read with ESRCH, which such a buffer throws for.
inline std::string cmdlineOf(const char* pid) {
  auto cmd = base::ReadFile(std::string("/proc/") + pid + "/cmdline");
  return cmd.ok() ? *cmd : std::string();
}

// How many live processes have needle in their command line.
inline int processesWith(const std::string& needle) {
  int n = 0;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  while (auto* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string cmd = cmdlineOf(e->d_name);
    // A zombie keeps no command line; a process of this test must not count itself.
    if (std::to_string(getpid()) == e->d_name) continue;
    if (cmd.find(needle) != std::string::npos) ++n;
  }
  closedir(d);
  return n;
}

class holder : public TunnelHolder {
 public:
  std::shared_ptr<tunnel::Tunnel> Current() const override { return cur_.load(); }
  void Store(std::shared_ptr<tunnel::Tunnel> t) override { cur_.store(std::move(t)); }

 private:
  std::atomic<std::shared_ptr<tunnel::Tunnel>> cur_;
};

// Polls health every 20 ms up to the timeout.
inline base::Error PollHealthy(const base::Context& ctx, tunnel::Tunnel& t, base::Duration timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (t.Healthy()) return {};
    if (!ctx.WaitFor(std::chrono::milliseconds(20))) return ctx.Err();
  }
  if (t.Healthy()) return {};
  return base::Errorf("the qv tunnel health check timed out after %s: restarts=%d",
                      base::FormatDuration(timeout), t.Stats().Restarts);
}

struct transportRig {
  std::string dir;
  std::string fake;
  std::string linkA = "hy2://pw@127.0.0.1:8443";
  std::string linkB = "hy2://pw@127.0.0.2:8443";
  std::string linkC = "hy2://pw@127.0.0.3:8443";
  std::string deadLink = "hy2://pw@dead.invalid:8443";
  std::string noHTTPLink = "hy2://pw@127.0.0.4:8443?nohttp=1";
  testpeers::EchoServer echo;
  boost::asio::io_context io;
  std::shared_ptr<TransportGeneration> generation = std::make_shared<TransportGeneration>();
  std::shared_ptr<holder> live = std::make_shared<holder>();
  std::shared_ptr<holder> udpLive = std::make_shared<holder>();
  std::shared_ptr<dialer::Dialer> d;
  base::Duration healthTimeout = std::chrono::seconds(4);

  std::mutex mu;  // guards the records below
  std::vector<std::string> slots;
  std::vector<bool> wantedPrivate;
  std::vector<std::string> auxTargets;
  std::atomic<int> builds{0};
  std::atomic<int> concurrentBuilds{0};
  std::atomic<int> maxConcurrentBuilds{0};
  // The SOCKS ports of tunnels whose link is broken, by link, held until it is repaired: no
  // other test's listener can take one and answer for a child that never opens it.
  std::vector<std::pair<std::string, std::unique_ptr<testpeers::ReservedPort>>> deadPorts;
  std::map<std::string, std::string> socksBySlot;

  transportRig() {
    char tmpl[] = "/tmp/qv-slots-XXXXXX";
    dir = mkdtemp(tmpl);
    fake = std::string(std::getenv("QV_BINARY_DIR")) + "/tests/fixtures/fake_transport/fake_transport";
    d = std::make_shared<dialer::Dialer>(dialer::DialerDeps{},
                                         dialer::DialerOptions{.Killswitch = true, .UDPMode = "proxy"});
    auto r = std::make_shared<route::Router>();
    r->GlobalProxy = true;
    d->SetRouter(r);
  }
  ~transportRig() {
    for (const auto& l : {live, udpLive})
      if (auto t = l->Current()) (void)t->Stop(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    std::filesystem::remove_all(dir);
  }

  // The flag file that makes every start of link's child a dead one.
  std::string flagFor(const std::string& link) const {
    std::string f = link;
    for (auto& c : f)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return dir + "/broken-" + f;
  }
  // From now on link's children never open their port; a running one is killed, so its
  // restart comes up dead (the transport stops answering).
  void breakLink(const std::string& link, const std::string& runningSlot = "") {
    std::ofstream(flagFor(link)) << "1";
    if (runningSlot.empty()) return;
    killWith(configPath(runningSlot));
    std::string socks;
    {
      std::lock_guard<std::mutex> lk(mu);
      socks = socksBySlot[runningSlot];
    }
    // Held once the killed child has let go of it (bounded: a port still in TIME_WAIT is
    // closed to a pick of a free port anyway).
    for (int i = 0; i < 100 && !holdPort(link, socks); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Holds the port of socksAddr for link until it is repaired; false when it is taken.
  bool holdPort(const std::string& link, const std::string& socksAddr) {
    auto held = testpeers::ReservedPort::At(
        static_cast<uint16_t>(std::stoi(socksAddr.substr(socksAddr.rfind(':') + 1))));
    if (!held.ok()) return false;
    std::lock_guard<std::mutex> lk(mu);
    deadPorts.emplace_back(link, std::move(*held));
    return true;
  }
  std::string configPath(const std::string& slot) const { return dir + "/sing-box-hy2." + slot + ".json"; }
  // This rig's children of a slot (other tests run transports of their own meanwhile).
  int children(const std::string& slot) const { return processesWith(configPath(slot)); }
  void repairLink(const std::string& link) {
    std::filesystem::remove(flagFor(link));
    std::lock_guard<std::mutex> lk(mu);
    std::erase_if(deadPorts, [&](const auto& p) { return p.first == link; });
  }
  static void killWith(const std::string& needle) {
    DIR* d = opendir("/proc");
    if (!d) return;
    while (auto* e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::string cmd = cmdlineOf(e->d_name);
      if (cmd.find(needle) != std::string::npos && std::to_string(getpid()) != e->d_name)
        ::kill(std::atoi(e->d_name), SIGKILL);
    }
    closedir(d);
  }

  base::Result<std::shared_ptr<tunnel::Tunnel>> build(const std::string& link, const std::string& slot,
                                                      bool wantPrivate) {
    int now = concurrentBuilds.fetch_add(1) + 1;
    int seen = maxConcurrentBuilds.load();
    while (now > seen && !maxConcurrentBuilds.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
      std::lock_guard<std::mutex> lk(mu);
      slots.push_back(slot);
      wantedPrivate.push_back(wantPrivate);
    }
    // Every start of the child looks at the link's flag file.
    std::string bin = dir + "/bin-" + slot + ".sh";
    {
      std::ofstream s(bin);
      s << "#!/bin/sh\n[ -e '" << flagFor(link) << "' ] && FAKE_MODE=never exec " << fake << " \"$@\"\nexec "
        << fake << " \"$@\"\n";
    }
    std::filesystem::permissions(bin, std::filesystem::perms::owner_all);
    if (link.find("@dead") != std::string::npos) std::ofstream(flagFor(link)) << "1";
    std::string http;
    if (wantPrivate && link.find("nohttp") == std::string::npos) {
      auto p = tunnel::PickFreePort();
      if (p.ok()) http = "127.0.0.1:" + std::to_string(*p);
    }
    std::string path = configPath(slot);
    const bool dead = std::filesystem::exists(flagFor(link));
    auto t = tunnel::NewHysteria2(bin, link, "127.0.0.1:" + std::to_string(echo.tcp_port()), path, http);
    // The port the tunnel picked was free a moment ago; one taken since is picked again.
    for (int tries = 0; dead && t.ok() && tries < 20 && !holdPort(link, (*t)->SocksAddr()); ++tries)
      t = tunnel::NewHysteria2(bin, link, "127.0.0.1:" + std::to_string(echo.tcp_port()), path, http);
    if (t.ok()) {
      (*t)->CleanupFileOnStop(path);
      std::lock_guard<std::mutex> lk(mu);
      socksBySlot[slot] = (*t)->SocksAddr();
    }
    builds.fetch_add(1);
    concurrentBuilds.fetch_sub(1);
    return t;
  }

  std::vector<std::string> slotNames() {
    std::lock_guard<std::mutex> lk(mu);
    return slots;
  }

  SwapperDeps deps(bool udp, const std::string& link) {
    SwapperDeps s;
    s.Generation = generation;
    s.Live = udp ? udpLive : live;
    s.Dialer = d;
    s.Build = [this](const std::string& l, const std::string& slot, bool p) { return build(l, slot, p); };
    s.WaitHealthy = PollHealthy;
    if (!udp)
      s.SetAuxiliaryTarget = [this](const std::string& a) {
        std::lock_guard<std::mutex> lk(mu);
        auxTargets.push_back(a);
      };
    s.HealthTimeout = healthTimeout;
    s.UDP = udp;
    s.Link = link;
    s.UDPProbeEvery = [] { return base::Duration::zero(); };
    return s;
  }

  // A main swapper whose first transport (linkA, "active-main") is up and healthy.
  std::shared_ptr<TransportSwapper> mainSwapper() {
    auto t = build(linkA, "active-main", true);
    if (!t.ok()) return nullptr;
    (*t)->Start();
    (void)PollHealthy({}, **t, std::chrono::seconds(10));
    live->Store(*t);
    return std::make_shared<TransportSwapper>(deps(false, linkA));
  }
  // A UDP swapper with no transport yet.
  std::shared_ptr<TransportSwapper> udpSwapper() {
    return std::make_shared<TransportSwapper>(deps(true, ""));
  }

  // A TCP connection to the echo server through the dialer (so through the main slot).
  base::Result<netconn::ConnPtr> dialEcho() {
    route::Meta m;
    m.IP = *base::IPAddr::Parse("127.0.0.1");
    m.Port = echo.tcp_port();
    return netconn::RunSync(io, d->Dial(base::Context{}, m));
  }
  std::string roundTrip(netconn::Conn& c, const std::string& text) {
    auto w = netconn::RunSync(
        io, netconn::WriteAll(c, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
    if (w) return "write: " + w.Message();
    std::string got(text.size(), '\0');
    auto r = netconn::RunSync(io, netconn::ReadFull(c, {reinterpret_cast<uint8_t*>(got.data()), got.size()}));
    if (r) return "read: " + r.Message();
    return got;
  }
};

}  // namespace qv::slots::testing
