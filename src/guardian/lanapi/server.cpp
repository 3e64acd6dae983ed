// The LAN API's listeners: one TLS server on port 8091 of each LAN address, re-scanned on a
// timer. Requests are parsed here and answered by ServeHTTP on a small pool, because a handler may
// wait up to a minute for the Manager (protection on or off) and must not hold the I/O thread.
#include <ifaddrs.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <list>
#include <map>
#include <set>

#include "base/format.h"
#include "base/log.h"
#include "guardian/lanapi/lanapi.h"

namespace qv::lanapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::vector<gateway::IfaceCIDR> SystemIfaceAddrs() {
  std::vector<gateway::IfaceCIDR> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_netmask || !(i->ifa_flags & IFF_UP)) continue;
    int bits = 0;
    std::optional<base::IPAddr> ip;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      auto* m = reinterpret_cast<sockaddr_in*>(i->ifa_netmask);
      ip = base::IPAddr::FromV4(ntohl(a->sin_addr.s_addr));
      bits = __builtin_popcount(m->sin_addr.s_addr);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      auto* m = reinterpret_cast<sockaddr_in6*>(i->ifa_netmask);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &a->sin6_addr, 16);
      ip = base::IPAddr::FromV6(b);
      for (int k = 0; k < 16; ++k) bits += __builtin_popcount(m->sin6_addr.s6_addr[k]);
    }
    if (ip) out.push_back({i->ifa_name, base::Sprintf("%s/%d", ip->String(), bits)});
  }
  freeifaddrs(list);
  return out;
}

namespace {

using Stream = beast::ssl_stream<beast::tcp_stream>;

// Connection bounds. A pending TLS connection costs over 100 kB, and the handshake limit alone
// bounds only how long each one lasts, not how many there are: each source may hold a few,
// all together a few hundred. A new source that finds them all taken gets the oldest of the
// largest holder's, so a host that is not flooding still gets in.
constexpr size_t kSourceConnections = 16;
constexpr size_t kAllConnections = 256;
// Out of descriptors (or memory) the listener keeps reporting the same connection: wait this
// long before the next try, doubling up to a second.
constexpr auto kAcceptBackoffFirst = 50ms;
constexpr auto kAcceptBackoffMost = 1s;
// After a burst, once what is open has fallen to a quarter of its peak, the freed memory goes
// back to the system.
constexpr size_t kTrimAfterPeak = 64;

const char* const kBadRequestAnswer =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 27\r\nConnection: "
    "close\r\n\r\n{\"code\":\"lan_bad_request\"}\n";

struct Listener {
  tcp::acceptor acceptor;
  std::set<std::shared_ptr<Stream>> open;  // closed with the listener
  explicit Listener(asio::io_context& io) : acceptor(io) {}
  void Close() {
    beast::error_code ec;
    acceptor.close(ec);
    for (auto& s : open) beast::get_lowest_layer(*s).socket().close(ec);
    open.clear();
  }
};

// One run of the listeners: its I/O context, TLS context and handler pool. Coroutines are member
// functions taking their state as parameters, never capturing lambdas, so their frames own
// everything they touch.
struct RunState {
  LANAPI& api;
  const Deps& d;
  const base::Context& ctx;
  asio::thread_pool handlers{4};
  ssl::context tls{ssl::context::tls_server};
  // Declared after the TLS context and the pool and destroyed first (at the end of Run), so the
  // connections still pending when it stops go while what they use is still there.
  std::optional<asio::io_context> io{std::in_place};
  std::map<base::IPAddr, std::shared_ptr<Listener>> servers;
  std::optional<asio::steady_timer> rescan;
  bool stopping = false;
  // Every open connection of every listener, by source, oldest first (I/O thread only).
  std::map<asio::ip::address, std::list<std::shared_ptr<Stream>>> bySource;
  size_t total = 0;
  size_t peak = 0;  // the most open since memory was last given back

  // Takes a slot for a new connection from source, making room when needed; false when the
  // source already holds its share.
  bool Admit(const asio::ip::address& source, const std::shared_ptr<Stream>& stream) {
    auto& mine = bySource[source];
    if (mine.size() >= kSourceConnections) {
      if (mine.empty()) bySource.erase(source);
      return false;
    }
    if (total >= kAllConnections) {
      auto largest = bySource.end();
      for (auto it = bySource.begin(); it != bySource.end(); ++it)
        if (largest == bySource.end() || it->second.size() > largest->second.size()) largest = it;
      if (largest == bySource.end() || largest->second.size() <= mine.size() + 1) {
        if (mine.empty()) bySource.erase(source);
        return false;
      }
      auto victim = largest->second.front();
      largest->second.pop_front();
      --total;
      beast::error_code ec;
      beast::get_lowest_layer(*victim).socket().close(ec);  // its session ends on the closed socket
    }
    mine.push_back(stream);
    ++total;
    peak = std::max(peak, total);
    return true;
  }

  void Release(const asio::ip::address& source, const std::shared_ptr<Stream>& stream) {
    auto it = bySource.find(source);
    if (it == bySource.end()) return;
    auto& list = it->second;
    for (auto s = list.begin(); s != list.end(); ++s) {
      if (*s == stream) {
        list.erase(s);
        --total;
        break;
      }
    }
    if (list.empty()) bySource.erase(it);
    if (peak >= kTrimAfterPeak && total <= peak / 4) {
      ::malloc_trim(0);
      peak = total;
    }
  }

  static asio::awaitable<Response> Serve(LANAPI* api, Request r) { co_return api->ServeHTTP(r); }

  asio::awaitable<void> Session(std::shared_ptr<Listener> l, std::shared_ptr<Stream> stream,
                                std::string remote, asio::ip::address source) {
    l->open.insert(stream);
    auto& lowest = beast::get_lowest_layer(*stream);
    try {
      lowest.expires_after(10s);
      co_await stream->async_handshake(ssl::stream_base::server, asio::use_awaitable);
      beast::flat_buffer buf;
      bool first = true;
      for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(8192);
        parser.body_limit(64 * 1024);
        lowest.expires_after(first ? 10s : 60s);
        first = false;
        beast::error_code readErr;
        co_await http::async_read(*stream, buf, parser, asio::redirect_error(asio::use_awaitable, readErr));
        if (readErr) {
          // A request that does not parse (or is over the limits) is answered, then the
          // connection closes; one that ended or ran out of time is not.
          if (readErr.category() == http::make_error_code(http::error::bad_method).category() &&
              readErr != http::error::end_of_stream && readErr != http::error::partial_message) {
            lowest.expires_after(5s);
            co_await asio::async_write(*stream, asio::buffer(std::string_view(kBadRequestAnswer)),
                                       asio::use_awaitable);
            lowest.expires_after(2s);
            co_await stream->async_shutdown(asio::use_awaitable);
          }
          break;
        }
        auto& req = parser.get();
        Request r;
        r.Method = std::string(req.method_string());
        std::string target(req.target());
        r.Path = target.substr(0, target.find('?'));
        r.Remote = remote;
        r.Body = req.body();
        r.Ctx = ctx;
        bool keep = req.keep_alive();
        lowest.expires_never();
        Response resp = co_await asio::co_spawn(handlers, Serve(&api, std::move(r)), asio::use_awaitable);
        http::response<http::string_body> out{static_cast<http::status>(resp.Status), req.version()};
        for (const auto& [k, v] : resp.Headers) out.set(k, v);
        out.body() = std::move(resp.Body);
        out.keep_alive(keep);
        out.prepare_payload();
        lowest.expires_after(90s);
        co_await http::async_write(*stream, out, asio::use_awaitable);
        if (!keep) {
          lowest.expires_after(2s);
          co_await stream->async_shutdown(asio::use_awaitable);
          break;
        }
      }
    } catch (const std::exception&) {
      // Handshake and connection errors are not logged.
    }
    l->open.erase(stream);
    Release(source, stream);
  }

  asio::awaitable<void> Accept(std::shared_ptr<Listener> l) {
    std::chrono::milliseconds backoff{0};
    for (;;) {
      tcp::socket sock(*io);
      beast::error_code e;
      co_await l->acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, e));
      if (e == asio::error::operation_aborted || !l->acceptor.is_open()) co_return;
      if (e) {
        // Whatever failed (descriptors or memory run out, most often) fails again at once:
        // wait, longer each time, instead of spinning on it.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(kAcceptBackoffFirst)
                                       : std::min<std::chrono::milliseconds>(backoff * 2, kAcceptBackoffMost);
        asio::steady_timer pause(*io, backoff);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, e));
        if (!l->acceptor.is_open()) co_return;
        continue;
      }
      backoff = std::chrono::milliseconds(0);
      auto ep = sock.remote_endpoint(e);
      if (e) continue;
      auto source = ep.address();
      if (source.is_v6() && source.to_v6().is_v4_mapped())
        source = asio::ip::make_address_v4(asio::ip::v4_mapped, source.to_v6());
      std::string remote = ep.address().is_v6()
                               ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                               : ep.address().to_string() + ":" + std::to_string(ep.port());
      auto stream = std::make_shared<Stream>(std::move(sock), tls);
      if (!Admit(source, stream)) continue;  // the socket closes with the stream
      asio::co_spawn(*io, Session(l, stream, std::move(remote), source), asio::detached);
    }
  }

  void Scan() {
    if (stopping) return;
    auto plan = LANListenAddrs(d.IfaceAddrs(), d.LANCIDRs);
    api.SetClients(plan.Clients);
    for (const auto& a : plan.Addrs) {
      if (servers.count(a)) continue;
      auto l = std::make_shared<Listener>(*io);
      beast::error_code e;
      tcp::endpoint ep(asio::ip::make_address_v4(a.V4()), d.Port);
      l->acceptor.open(ep.protocol(), e);
      if (!e) l->acceptor.set_option(asio::socket_base::reuse_address(true), e);
      if (!e) l->acceptor.bind(ep, e);
      if (!e) l->acceptor.listen(asio::socket_base::max_listen_connections, e);
      if (e) {
        base::Logf("guardian_lan_api_listen_failed addr=%s err=%v", a.String(), base::New(e.message()));
        continue;
      }
      servers[a] = l;
      base::Logf("guardian_lan_api_listening addr=%s router_id=%s",
                 base::Sprintf("%s:%d", a.String(), d.Port), d.Identity.RouterID);
      asio::co_spawn(*io, Accept(l), asio::detached);
    }
    for (auto it = servers.begin(); it != servers.end();) {
      if (std::find(plan.Addrs.begin(), plan.Addrs.end(), it->first) == plan.Addrs.end()) {
        it->second->Close();
        base::Logf("guardian_lan_api_stopped addr=%s (no longer a LAN address)", it->first.String());
        it = servers.erase(it);
      } else {
        ++it;
      }
    }
    rescan->expires_after(d.RescanEvery);
    rescan->async_wait([this](beast::error_code e) {
      if (!e) Scan();
    });
  }
};

}  // namespace

void LANAPI::Run(const base::Context& ctx) {
  RunState st{*this, d_, ctx};
  st.tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  beast::error_code ec;
  st.tls.use_certificate(asio::buffer(d_.Identity.CertDER), ssl::context::asn1, ec);
  if (!ec) st.tls.use_private_key(asio::buffer(d_.Identity.KeyDER), ssl::context::asn1, ec);
  if (ec) {
    base::Logf("guardian_lan_api_disabled err=%v", base::New("load router certificate: " + ec.message()));
    return;
  }
  asio::io_context& io = *st.io;
  st.rescan.emplace(io);
  SetRunTimer([&io](std::chrono::seconds d, std::function<void()> fn) {
    auto t = std::make_shared<asio::steady_timer>(io, d);
    t->async_wait([t, fn = std::move(fn)](beast::error_code e) {
      if (!e) fn();
    });
  });
  asio::post(io, [&st] { st.Scan(); });
  auto work = asio::make_work_guard(io);
  uint64_t done = ctx.OnDone([&] {
    asio::post(io, [&] {
      st.stopping = true;
      st.rescan->cancel();
      for (auto& [a, l] : st.servers) l->Close();
      st.servers.clear();
      work.reset();
      io.stop();
    });
  });
  io.run();
  ctx.RemoveOnDone(done);
  SetRunTimer(nullptr);
  st.handlers.join();
  st.servers.clear();
  st.bySource.clear();  // the connections go before the I/O context they were made on
  st.rescan.reset();
  st.io.reset();
}

}  // namespace qv::lanapi
