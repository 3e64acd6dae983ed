// Every application of the machine (and, in router mode, every LAN host) writes raw packets
// into the TUN adapter. Whatever a packet holds, the engine takes it and keeps serving: after
// each one a DNS query to port 53 is still answered. Input: one byte of options (bit 0: put
// right IPv4 header and TCP/UDP checksums in, so mutations get past the stack's checks),
// then the packet.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/runtime.h"
#include "outbound/tun/engine.h"
#include "outbound/tun/link.h"
#include "platform/wintun/wintun.h"

namespace {

namespace asio = boost::asio;
namespace tun = qv::tun;
using Bytes = std::vector<uint8_t>;

class Refuse final : public tun::Dialer {
 public:
  asio::awaitable<qv::base::Result<qv::netconn::ConnPtr>> Dial(qv::base::Context, tun::Meta,
                                                               std::span<const uint8_t>) override {
    co_return qv::base::New("refused by the fuzz target");
  }
};

// Answers at once: the query with '!' appended.
class Echo final : public tun::DNSResponder {
 public:
  asio::awaitable<qv::base::Result<Bytes>> Respond(std::span<const uint8_t> q) override {
    co_return Answer(q);
  }
  std::optional<qv::base::Result<Bytes>> RespondNow(std::span<const uint8_t> q) override { return Answer(q); }

 private:
  static qv::base::Result<Bytes> Answer(std::span<const uint8_t> q) {
    Bytes a(q.begin(), q.end());
    a.push_back('!');
    return a;
  }
};

uint32_t Sum(const uint8_t* p, size_t n, uint32_t s = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) s += static_cast<uint32_t>(p[n - 1] << 8);
  return s;
}
uint16_t Fold(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Right checksums for an IPv4 packet, or the TCP/UDP checksum of an IPv6 one without
// extension headers, where the lengths allow.
void FixChecksums(Bytes& p) {
  if (p.empty()) return;
  size_t ihl = 0, l4 = 0;
  uint8_t proto = 0;
  uint32_t pseudo = 0;
  if (p[0] >> 4 == 4) {
    ihl = (p[0] & 0xf) * 4u;
    if (ihl < 20 || p.size() < ihl) return;
    p[10] = p[11] = 0;
    Put16(&p[10], Fold(Sum(p.data(), ihl)));
    proto = p[9];
    l4 = p.size() - ihl;
    pseudo = Sum(&p[12], 8) + proto + static_cast<uint32_t>(l4);
  } else if (p[0] >> 4 == 6) {
    ihl = 40;
    if (p.size() < ihl) return;
    proto = p[6];
    l4 = p.size() - ihl;
    pseudo = Sum(&p[8], 32) + proto + static_cast<uint32_t>(l4);
  } else {
    return;
  }
  size_t at = proto == 6 ? 16 : proto == 17 ? 6 : 0;
  if (!at || l4 < at + 2) return;
  uint8_t* seg = &p[ihl];
  seg[at] = seg[at + 1] = 0;
  uint16_t c = Fold(Sum(seg, l4, pseudo));
  if (proto == 17 && c == 0) c = 0xffff;
  Put16(&seg[at], c);
}

// 10.0.0.2:40000 -> 192.0.2.53:53, UDP.
Bytes Probe(const std::string& payload) {
  Bytes p(28 + payload.size());
  p[0] = 0x45;
  Put16(&p[2], static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = 17;
  const uint8_t src[] = {10, 0, 0, 2}, dst[] = {192, 0, 2, 53};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  Put16(&p[20], 40000);
  Put16(&p[22], 53);
  Put16(&p[24], static_cast<uint16_t>(8 + payload.size()));
  std::memcpy(&p[28], payload.data(), payload.size());
  FixChecksums(p);
  return p;
}

struct Harness {
  qv::base::Runtime runtime{{.Threads = 1, .Loops = 2}};
  std::shared_ptr<qv::platform::wintun::PipeHost> host;
  std::unique_ptr<tun::Engine> engine;
  std::function<void()> closeLink;
  uint64_t probes = 0;

  Harness() {
    auto pipe = qv::platform::wintun::NewPipe("qvfuzz0", 1500);
    host = pipe.Host;
    auto [link, close] =
        tun::NewWGEndpoint(std::shared_ptr<qv::platform::wintun::Device>(std::move(pipe.Device)), 1500);
    closeLink = close;
    (void)runtime.Start();
    auto e = tun::Engine::New({.Runtime = &runtime,
                               .Link = link,
                               .Dialer = std::make_shared<Refuse>(),
                               .DNS = std::make_shared<Echo>()});
    if (!e.ok()) std::abort();
    engine = std::move(*e);
  }
  ~Harness() {
    (void)engine->Stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    closeLink();
  }
};

Harness& H() {
  static Harness* h = [] {
    qv::base::LogCaptureStart();  // the engine's complaints about bad packets stay out of the output
    auto* made = new Harness();
    std::atexit([] { delete &H(); });
    return made;
  }();
  return *h;
}

// True when the probe's answer came back; what else the stack wrote is dropped.
bool Answered(Harness& h, const std::string& payload) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = h.host->Receive(std::chrono::milliseconds(100));
    if (!got || got->size() < 28 || (*got)[0] != 0x45 || (*got)[9] != 17) continue;
    std::string body(got->begin() + 28, got->end());
    if (body == payload + "!") return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1501) return 0;
  Harness& h = H();
  Bytes packet(data + 1, data + size);
  if (data[0] & 1) FixChecksums(packet);
  h.host->Send(packet);
  const std::string payload = "probe " + std::to_string(++h.probes);
  h.host->Send(Probe(payload));
  if (!Answered(h, payload)) std::abort();
  if ((h.probes & 1023) == 0) (void)qv::base::LogCaptureTake();
  return 0;
}
