// The decision path of one connection: the name from a fake address, the router's
// decision, the counters and the dial call, with a transport that answers at once so
// that no network time is measured.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "core/stats/stats.h"
#include "outbound/dialer/dialer.h"
#include "outbound/fakeip/fakeip.h"
#include "outbound/netconn/run_sync.h"

namespace {

using namespace qv;

// Measures the dialer with the network replaced by stubs: the transport hands back a connection
// that does nothing, so the time left is the dialer's own work. One benchmark dials a rotating set
// of fake addresses against large domain lists; the other asks for an explanation of a single
// address with an empty router. Both set the router and the transport and allocate their fake
// addresses before the timed loop.
struct NullConn : netconn::Conn {
  boost::asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t>) override {
    co_return netconn::ErrEOF;
  }
  boost::asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> b) override {
    co_return b.size();
  }
  base::Error CloseWrite() override { return {}; }
  base::Error Close() override { return {}; }
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }
};

// Completes without suspending, so a dial never waits on the io_context; its cost is one small
// allocation for the connection.
struct Instant : netconn::ContextDialer {
  boost::asio::awaitable<base::Result<netconn::ConnPtr>> DialContext(base::Context, std::string,
                                                                     std::string) override {
    co_return netconn::ConnPtr(std::make_unique<NullConn>());
  }
};

void BM_DialFakeAddress(benchmark::State& state) {
  dialer::Dialer d({.Fake = *fakeip::New("198.18.0.0/15"), .Stats = std::make_shared<stats::Counters>()});
  auto r = std::make_shared<route::Router>();
  std::vector<std::string> direct, china;
  // The names dialled below, www0.example.org and so on, are in neither list, so the domain sets
  // are measured on misses.
  for (int i = 0; i < 1000; i++) direct.push_back("site" + std::to_string(i) + ".example");
  for (int i = 0; i < 50000; i++) china.push_back("cn" + std::to_string(i) + ".example.cn");
  r->UserDirect = std::make_shared<route::DomainSet>(route::NewDomainSet(direct));
  r->ChinaDomain = std::make_shared<route::DomainSet>(route::NewDomainSet(china));
  d.SetRouter(r);
  d.SetTransport({std::make_shared<Instant>(), [] { return true; }});
  std::vector<base::IPAddr> fakes;
  // Allocated ahead of the loop, so that the timing covers looking a name up from its address and
  // not handing addresses out.
  for (int i = 0; i < 4096; i++) fakes.push_back(d.Fake()->Alloc("www" + std::to_string(i) + ".example.org"));
  boost::asio::io_context io;
  // The whole loop runs inside one coroutine, which keeps the cost of starting the io_context out
  // of the single iterations.
  netconn::RunSync(io, [&]() -> boost::asio::awaitable<int> {
    // Masking with 4095 works as a wrap because there are 4096 addresses, a power of two: dial
    // 4096 uses entry 0 again.
    size_t i = 0;
    for (auto _ : state) {
      // A named Meta: GCC 12 mis-copies aggregate temporaries written inside a co_await.
      route::Meta meta{.IP = fakes[i++ & 4095], .Port = 443};
      auto c = co_await d.Dial({}, meta);
      benchmark::DoNotOptimize(c);
    }
    co_return 0;
  }());
  state.SetLabel("ns per connection");
}
BENCHMARK(BM_DialFakeAddress);

// Unlike the dial benchmark, this needs no coroutine: Explain is called directly, with the same
// address each time.
void BM_Explain(benchmark::State& state) {
  dialer::Dialer d({.Fake = *fakeip::New("198.18.0.0/15")});
  d.SetRouter(std::make_shared<route::Router>());
  d.SetTransport({std::make_shared<Instant>(), [] { return true; }});
  auto ip = d.Fake()->Alloc("www.example.org");
  for (auto _ : state) benchmark::DoNotOptimize(d.Explain(route::Meta{.IP = ip, .Port = 443}));
}
BENCHMARK(BM_Explain);

}  // namespace

BENCHMARK_MAIN();
