#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "base/bounded_thread.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "base/url.h"
#include "leakcheck/leakserve/deep.h"

namespace qv::leakserve {

namespace {

constexpr auto kFiringBudget = std::chrono::seconds(3);

std::string hostOf(const std::string& rawURL) {
  auto u = base::ParseURL(rawURL);
  if (!u.ok()) return "";
  auto hp = base::SplitHostPort(u->Host);
  if (hp.ok()) return hp->first;
  return u->Host;
}

std::string sharedParent(const std::string& a, const std::string& b) {
  auto la = base::Split(base::ToLower(a), "."), lb = base::Split(base::ToLower(b), ".");
  std::vector<std::string> common;
  for (size_t i = 1; i <= std::min(la.size(), lb.size()); ++i) {
    if (la[la.size() - i] != lb[lb.size() - i]) break;
    common.insert(common.begin(), la[la.size() - i]);
  }
  // The same host twice: its parent is what they share as a parent.
  if (common.size() == la.size() && !common.empty()) common.erase(common.begin());
  if (common.empty()) return "";
  return "." + base::Join(common, ".");
}

std::string randomHex(size_t n) {
  auto b = base::RandomBytes(n);
  return b.ok() ? base::HexEncode(*b) : std::string(2 * n, '0');
}

class liveCanary final : public Canary, public CanaryMarker {
 public:
  liveCanary(CanaryTargets t, LookupFunc lookup) : t_(std::move(t)), lookup_(std::move(lookup)) {}

  void Fire(const base::Context& parent) override {
    auto [ctx, cancel] = base::WithTimeout(parent, kFiringBudget);
    std::thread a([&] { fireTLS(ctx); });
    std::thread b([&] { fireUDP(ctx); });
    std::thread c([&] { fireDNS(ctx); });
    a.join();
    b.join();
    c.join();
    cancel({});
  }

  leakcheck::CanaryMarks Marks() override {
    std::lock_guard l(mu_);
    return marks_;
  }
  std::vector<TimePoint> Reached() override {
    std::lock_guard l(mu_);
    return reached_;
  }

 private:
  // The dial's socket hook records the connection's flow before it is made; this edition
  // has none, so the canary never opens a TLS connection here.
  static base::Error dialControl() { return base::New("the deep test is only on macOS for now"); }

  void fireTLS(const base::Context&) {
    if (dialControl()) return;
  }

  void markFlow(const std::string& proto, uint16_t port, const std::string& dst) {
    auto ip = base::IPAddr::Parse(dst);
    if (!ip) return;
    std::lock_guard l(mu_);
    marks_.Flows.insert(leakcheck::CanaryFlow{proto, port, ip->Unmap()});
  }

  void fireUDP(const base::Context& ctx) {
    std::string host = t_.UDPAddr, port;
    if (auto hp = base::SplitHostPort(t_.UDPAddr); hp.ok()) std::tie(host, port) = *hp;
    auto addrs = lookup_(ctx, host);
    if (addrs.empty() || ctx.Done()) return;
    auto ap = base::AddrPort::Parse(base::JoinHostPort(addrs[0].String(), port));
    if (!ap) return;
    const base::IPAddr dst = ap->Addr.Unmap();
    int fd = ::socket(dst.Is4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (dst.Is4()) {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
      s4->sin_family = AF_INET;
      s4->sin_port = htons(ap->Port);
      s4->sin_addr.s_addr = htonl(dst.V4());
      len = sizeof *s4;
    } else {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(ap->Port);
      auto b = dst.As16();
      std::memcpy(&s6->sin6_addr, b.data(), 16);
      len = sizeof *s6;
    }
    // Bound first, so the flow is marked with its real source port before anything leaves.
    sockaddr_storage any{};
    any.ss_family = ss.ss_family;
    sockaddr_storage local{};
    socklen_t ll = sizeof local;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) {
      ::close(fd);
      return;
    }
    uint16_t lport = ntohs(local.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&local)->sin_port
                                                      : reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    markFlow("udp", lport, dst.String());
    for (int i = 0; i < 4; ++i) {
      std::string p = STUNProbe();
      (void)::sendto(fd, p.data(), p.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
    }
    ::close(fd);
  }

  void fireDNS(const base::Context& ctx) {
    std::string name = randomHex(8) + t_.DNSSuffix;
    {
      std::lock_guard l(mu_);
      marks_.QNames.insert(name);
    }
    (void)lookup_(ctx, name);
  }

  CanaryTargets t_;
  LookupFunc lookup_;
  std::mutex mu_;  // guards marks_ and reached_
  leakcheck::CanaryMarks marks_;
  std::vector<TimePoint> reached_;
};

}  // namespace

CanaryTargets CanaryTargetsFor(const leakcheck::EndpointDisclosure& e) {
  CanaryTargets t;
  std::string trace = hostOf(e.Trace);
  std::string stun = std::string(base::TrimPrefix(e.STUN, "stun:"));
  std::string stunHost = stun;
  if (auto hp = base::SplitHostPort(stun); hp.ok()) stunHost = hp->first;
  else stun = base::JoinHostPort(stun, "3478");
  if (!trace.empty()) t.HTTPSAddr = base::JoinHostPort(trace, "443");
  t.ServerName = trace;
  t.UDPAddr = stun;
  t.DNSSuffix = sharedParent(trace, stunHost);
  return t;
}

std::vector<base::IPAddr> SystemLookup(const base::Context& ctx, const std::string& host) {
  struct shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<base::IPAddr> out;
  };
  auto sh = std::make_shared<shared>();
  // getaddrinfo cannot be interrupted: when the caller leaves first, its thread goes to the
  // keeper of overrun threads and finishes there.
  base::BoundedThread lookup([sh, host] {
    std::vector<base::IPAddr> out;
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_DGRAM;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
      for (auto* a = res; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
          auto* s = reinterpret_cast<sockaddr_in*>(a->ai_addr);
          out.push_back(base::IPAddr::FromV4(ntohl(s->sin_addr.s_addr)));
        } else if (a->ai_family == AF_INET6) {
          auto* s = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
          std::array<uint8_t, 16> b;
          std::memcpy(b.data(), &s->sin6_addr, 16);
          out.push_back(base::IPAddr::FromV6(b));
        }
      }
      ::freeaddrinfo(res);
    }
    std::lock_guard l(sh->mu);
    sh->out = std::move(out);
    sh->done = true;
    sh->cv.notify_all();
  });
  uint64_t id = ctx.OnDone([sh] {
    std::lock_guard l(sh->mu);
    sh->cv.notify_all();
  });
  std::unique_lock l(sh->mu);
  sh->cv.wait(l, [&] { return sh->done || ctx.Done(); });
  const bool answered = sh->done;
  auto out = answered ? sh->out : std::vector<base::IPAddr>{};
  l.unlock();
  if (id) ctx.RemoveOnDone(id);
  // An answered lookup is only returning; one still asking is not waited for.
  const auto now = std::chrono::steady_clock::now();
  (void)lookup.JoinUntil(answered ? now + std::chrono::seconds(1) : now, sh);
  return out;
}

std::pair<std::shared_ptr<Canary>, std::shared_ptr<CanaryMarker>> NewLiveCanary(CanaryTargets targets,
                                                                                LookupFunc lookup) {
  if (!lookup) lookup = SystemLookup;
  auto c = std::make_shared<liveCanary>(std::move(targets), std::move(lookup));
  return {c, c};
}

std::string STUNProbe() {
  std::string p(1200, '\0');
  auto put16 = [&](size_t off, uint16_t v) {
    p[off] = static_cast<char>(v >> 8);
    p[off + 1] = static_cast<char>(v);
  };
  put16(0, 0x0001);
  put16(2, 1180);
  p[4] = 0x21, p[5] = 0x12, p[6] = static_cast<char>(0xA4), p[7] = 0x42;
  auto id = base::RandomBytes(12);
  if (id.ok()) std::memcpy(&p[8], id->data(), 12);
  put16(20, 0x8888);
  put16(22, 1176);
  return p;
}

}  // namespace qv::leakserve
