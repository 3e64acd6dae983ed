#include "outbound/socks5/socks5.h"
#include "outbound/socks5/socks5_testing.h"

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <charconv>
#include <vector>

#include "base/format.h"
#include "base/netaddr.h"
#include "outbound/netconn/asio_conn.h"

namespace qv::socks5 {

using netconn::Conn;
using netconn::ConnPtr;
using netconn::use_tuple;

namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Appends address type, address and port as RFC 1928 writes them in requests and datagrams.
base::Error AppendAddr(std::string& out, std::string_view host, uint16_t port) {
  auto ip = base::IPAddr::Parse(host);
  if (ip && ip->Zone().empty()) {
    if (ip->Is4() || ip->Is4In6()) {
      auto b = ip->Unmap().Bytes();
      out += '\x01';
      out.append(reinterpret_cast<const char*>(b.data()), 4);
    } else {
      auto b = ip->Bytes();
      out += '\x04';
      out.append(reinterpret_cast<const char*>(b.data()), 16);
    }
  } else {
    if (host.size() >= 256) return base::New("domain too long");
    out += '\x03';
    out += static_cast<char>(host.size());
    out.append(host);
  }
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
  return {};
}

base::Result<uint16_t> ParsePort(std::string_view text) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v > 65535)
    return base::Errorf("bad port %q", text);
  return static_cast<uint16_t>(v);
}

// The bound address and port of a reply whose head and the address's first byte (its length,
// for a name) have been read: the rest in one read.
asio::awaitable<base::Result<AddrPort>> readReplyRest(Conn& c, uint8_t atyp, uint8_t first) {
  size_t n = 0;
  switch (atyp) {
    case 1:
      n = 4;
      break;
    case 4:
      n = 16;
      break;
    case 3:
      n = first;
      break;
    default:
      co_return base::Errorf("unsupported socks address type %d", atyp);
  }
  std::array<uint8_t, 256 + 2> buf{};
  buf[0] = first;
  size_t have = atyp == 3 ? 0 : 1;  // a name's first byte is its length, not part of it
  std::span<uint8_t> rest(buf.data() + have, n - have + 2);
  if (auto e = co_await c.ReadExactly(rest)) co_return base::Is(e, netconn::ErrEOF) ? netconn::ErrUnexpectedEOF : e;
  AddrPort ap;
  if (atyp == 3) {
    ap.Host.assign(reinterpret_cast<const char*>(buf.data()), n);
  } else {
    auto ip = base::IPAddr::FromBytes(std::span<const uint8_t>(buf.data(), n));
    ap.Host = ip ? ip->String() : std::string();
  }
  ap.Port = static_cast<uint16_t>((buf[n] << 8) | buf[n + 1]);
  co_return ap;
}

// What a reply's version and code say against it, from as much of it as arrived (the
// bytes not read are zero): a refusal cut short still reads as the refusal.
base::Error headError(std::span<const uint8_t, 5> head) {
  if (head[0] != 5) return base::Errorf("bad socks version %d", head[0]);
  if (head[1] != 0) return base::Errorf("socks5 reply code %d", head[1]);
  return {};
}

// Checks a reply's head (version, code, reserved, address type) and reads the rest of it;
// head[4] is the byte after the head. err is how reading the head ended.
asio::awaitable<base::Result<AddrPort>> finishReply(Conn& c, std::span<const uint8_t, 5> head, base::Error err) {
  if (err) {
    if (base::Is(err, netconn::ErrUnexpectedEOF) && head[0] != 0)
      if (auto e = headError(head)) co_return e;
    co_return err;
  }
  if (auto e = headError(head)) co_return e;
  co_return co_await readReplyRest(c, head[3], head[4]);
}

// One UDP association, presented as a datagram connection to one target.
class udpConn : public Conn {
 public:
  udpConn(ConnPtr control, asio::ip::udp::socket pc, asio::ip::udp::endpoint relay, std::string target)
      : control_(std::move(control)), pc_(std::move(pc)), relay_(relay), target_(std::move(target)) {
    boost::system::error_code ec;
    auto ep = pc_.local_endpoint(ec);
    if (!ec) local_ = netconn::EndpointText(ep);
    remote_ = netconn::EndpointText(relay_);
  }
  ~udpConn() override { (void)Close(); }

  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override {
    read_buf_.resize(buf.size() + 512);
    while (true) {
      if (closed_) co_return netconn::OpErr("read", "udp", remote_, netconn::ErrClosed);
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await pc_.async_receive_from(asio::buffer(read_buf_), from, use_tuple);
      if (ec) {
        co_return netconn::OpErr("read", "udp", remote_,
                                 closed_ ? netconn::ErrClosed : netconn::FromErrorCode(ec));
      }
      if (from != relay_) continue;  // only the relay may speak for the target
      std::string_view dg(reinterpret_cast<const char*>(read_buf_.data()), n);
      auto off = ParseUDPDatagram(dg);
      if (!off.ok()) co_return off.error();
      size_t len = std::min(buf.size(), n - *off);
      std::copy_n(read_buf_.data() + *off, len, buf.data());
      co_return len;
    }
  }

  asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (closed_) co_return netconn::OpErr("write", "udp", remote_, netconn::ErrClosed);
    auto dg =
        BuildUDPDatagram(target_, std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
    if (!dg.ok()) co_return dg.error();
    write_buf_ = std::move(*dg);
    auto [ec, n] = co_await pc_.async_send_to(asio::buffer(write_buf_), relay_, use_tuple);
    if (ec)
      co_return netconn::OpErr("write", "udp", remote_,
                               closed_ ? netconn::ErrClosed : netconn::FromErrorCode(ec));
    co_return buf.size();
  }

  base::Error CloseWrite() override { return netconn::ErrNotSupported; }

  base::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    base::Error first;
    boost::system::error_code ec;
    pc_.close(ec);
    if (ec) first = netconn::OpErr("close", "udp", local_, netconn::FromErrorCode(ec));
    // The proxy keeps the association while this connection is open, so it goes last.
    auto ce = control_->Close();
    return first ? first : ce;
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  ConnPtr control_;
  asio::ip::udp::socket pc_;
  asio::ip::udp::endpoint relay_;
  std::string target_;
  std::string local_, remote_;
  std::vector<uint8_t> read_buf_;
  std::string write_buf_;
  bool closed_ = false;
};

asio::awaitable<base::Result<AddrPort>> associate(Conn& c) {
  if (auto e = co_await SocksHandshake(c)) co_return e;
  static constexpr std::array<uint8_t, 10> kReq = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  if (auto e = co_await netconn::WriteAll(c, kReq)) co_return e;
  co_return co_await ReadReply(c);
}

constexpr std::array<uint8_t, 3> kHello = {5, 1, 0};

base::Error checkMethodReply(std::span<const uint8_t, 2> ans) {
  if (ans[0] != 5 || ans[1] != 0) return base::Errorf("socks5 no-auth rejected: [%d %d]", ans[0], ans[1]);
  return {};
}

asio::awaitable<base::Error> readMethodReply(Conn& c) {
  std::array<uint8_t, 2> ans{};
  if (auto e = co_await c.ReadExactly(ans)) co_return e;
  co_return checkMethodReply(ans);
}

asio::awaitable<base::Result<bool>> connectRequest(Conn& c, std::string request, bool pipelined) {
  if (pipelined) {
    request.insert(0, reinterpret_cast<const char*>(kHello.data()), kHello.size());
    if (auto e = co_await netconn::WriteAll(c, Bytes(request))) co_return e;
    // The method reply comes at once and the reply only once the proxy has reached the
    // target: one read for both wakes this side once, not twice.
    std::array<uint8_t, 7> got{};
    auto e = co_await c.ReadExactly(got);
    if (e && !base::Is(e, netconn::ErrUnexpectedEOF)) co_return e;
    // A refusal of the method may be all the proxy says before it hangs up.
    if (auto me = checkMethodReply(std::span<const uint8_t, 2>(got.data(), 2))) co_return me;
    auto r = co_await finishReply(c, std::span<const uint8_t, 5>(got.data() + 2, 5), e);
    if (!r.ok()) co_return r.error();
    co_return true;
  }
  if (auto e = co_await SocksHandshake(c)) co_return e;
  if (auto e = co_await netconn::WriteAll(c, Bytes(request))) co_return e;
  auto r = co_await ReadReply(c);
  if (!r.ok()) co_return r.error();
  co_return true;
}

}  // namespace

asio::awaitable<base::Error> SocksHandshake(Conn& c) {
  if (auto e = co_await netconn::WriteAll(c, kHello)) co_return e;
  co_return co_await readMethodReply(c);
}

// kUnknown until the first dial, then kProbing while the probe runs; it ends kProven or
// kWaits, or back at kUnknown when the proxy could not be reached at all (the next dial
// tries again).
struct Dialer::PipelineState {
  enum : int { kUnknown, kProbing, kProven, kWaits };
  std::atomic<int> state{kUnknown};
};

namespace {

asio::awaitable<base::Result<bool>> probeExchange(Conn& c) {
  static constexpr std::array<uint8_t, 13> kProbe = {5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  if (auto e = co_await netconn::WriteAll(c, kProbe)) co_return e;
  if (auto e = co_await readMethodReply(c)) co_return e;
  std::array<uint8_t, 2> head{};
  if (auto e = co_await netconn::ReadFull(c, head)) co_return e;
  co_return head[0] == 5;  // any reply code: the request was read
}

asio::awaitable<void> probePipelining(std::shared_ptr<Dialer::PipelineState> st, netconn::DialerPtr base,
                                      std::string addr) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), Dialer::kProbeLimit);
  auto c = co_await base->DialContext(ctx, "tcp", addr);
  if (!c.ok()) {
    cancel({});
    st->state.store(Dialer::PipelineState::kUnknown);
    co_return;
  }
  auto r = co_await netconn::WithContext<bool>(ctx, probeExchange(**c));
  cancel({});
  (void)(*c)->Close();
  st->state.store(r.ok() && *r ? Dialer::PipelineState::kProven : Dialer::PipelineState::kWaits);
}

}  // namespace

void Dialer::PipelineWhenProven() {
  if (!pipeline_) pipeline_ = std::make_shared<PipelineState>();
}

void ProvePipeliningForTest(Dialer& d) {
  d.PipelineWhenProven();
  d.pipeline_->state.store(Dialer::PipelineState::kProven);
}

bool Dialer::Pipelining() const {
  return pipeline_ && pipeline_->state.load() == PipelineState::kProven;
}

asio::awaitable<base::Result<AddrPort>> ReadReply(Conn& c) {
  // The head and the address's first byte: every reply has them.
  std::array<uint8_t, 5> head{};
  auto e = co_await c.ReadExactly(head);
  co_return co_await finishReply(c, head, e);
}

base::Result<std::string> BuildUDPDatagram(std::string_view target, std::string_view payload) {
  auto hp = base::SplitHostPort(target);
  if (!hp.ok()) return hp.error();
  auto port = ParsePort(hp->second);
  if (!port.ok()) return port.error();
  std::string out;
  out.reserve(3 + 1 + 1 + hp->first.size() + 2 + payload.size());
  out.append(3, '\0');
  if (auto e = AppendAddr(out, hp->first, *port)) return e;
  out.append(payload);
  return out;
}

base::Result<size_t> ParseUDPDatagram(std::string_view d) {
  if (d.size() < 4) return netconn::ErrUnexpectedEOF;
  if (d[0] != 0 || d[1] != 0 || d[2] != 0) return base::New("unsupported socks5 udp header");
  uint8_t atyp = static_cast<uint8_t>(d[3]);
  size_t need = 0;
  switch (atyp) {
    case 1:
      need = 1 + 4 + 2;
      break;
    case 4:
      need = 1 + 16 + 2;
      break;
    case 3:
      if (d.size() < 5) return netconn::ErrUnexpectedEOF;
      need = 1 + 1 + static_cast<uint8_t>(d[4]) + 2;
      break;
    default:
      return base::Errorf("unsupported socks address type %d", atyp);
  }
  if (d.size() - 3 < need) return netconn::ErrUnexpectedEOF;
  return 3 + need;
}

base::Result<std::shared_ptr<Dialer>> NewDialer(std::string addr, netconn::DialerPtr base) {
  auto hp = base::SplitHostPort(addr);
  if (!hp.ok()) return hp.error();
  if (!base) base = std::make_shared<netconn::NetDialer>(std::chrono::seconds(10));
  return std::make_shared<Dialer>(std::move(addr), std::move(base));
}

std::pair<base::Context, base::CancelFunc> Dialer::handshakeContext(const base::Context& ctx) const {
  if (ctx.Deadline() || handshake_limit_ <= base::Duration::zero()) return {ctx, [](base::Error) {}};
  return base::WithTimeout(ctx, handshake_limit_);
}

asio::awaitable<base::Result<ConnPtr>> Dialer::DialContext(base::Context ctx, std::string network,
                                                           std::string address) {
  if (network == "udp" || network == "udp4" || network == "udp6") co_return co_await dialUDP(ctx, address);
  co_return co_await dialTCP(ctx, address);
}

asio::awaitable<base::Result<ConnPtr>> Dialer::dialTCP(base::Context ctx, std::string address) {
  auto hp = base::SplitHostPort(address);
  if (!hp.ok()) co_return hp.error();
  auto port = ParsePort(hp->second);
  if (!port.ok()) co_return port.error();
  std::string req = {5, 1, 0};
  if (auto e = AppendAddr(req, hp->first, *port)) co_return e;

  bool pipelined = false;
  if (pipeline_) {
    int st = pipeline_->state.load();
    pipelined = st == PipelineState::kProven;
    if (st == PipelineState::kUnknown &&
        pipeline_->state.compare_exchange_strong(st, PipelineState::kProbing)) {
      asio::co_spawn(co_await asio::this_coro::executor, probePipelining(pipeline_, base_, addr_),
                     asio::detached);
    }
  }

  auto c = co_await base_->DialContext(ctx, "tcp", addr_);
  if (!c.ok()) co_return c.error();
  ConnPtr conn = std::move(*c);
  auto [hctx, hcancel] = handshakeContext(ctx);
  auto r = co_await netconn::WithContext<bool>(hctx, connectRequest(*conn, std::move(req), pipelined));
  hcancel({});
  if (!r.ok()) {
    (void)conn->Close();
    co_return r.error();
  }
  co_return conn;
}

asio::awaitable<base::Result<ConnPtr>> Dialer::dialUDP(base::Context ctx, std::string target) {
  auto c = co_await base_->DialContext(ctx, "tcp", addr_);
  if (!c.ok()) co_return c.error();
  ConnPtr control = std::move(*c);
  auto fail = [&](base::Error e) {
    (void)control->Close();
    return e;
  };

  auto [hctx, hcancel] = handshakeContext(ctx);
  auto bound = co_await netconn::WithContext<AddrPort>(hctx, associate(*control));
  hcancel({});
  if (!bound.ok()) co_return fail(bound.error());
  std::string host = bound->Host;
  if (host == "0.0.0.0" || host == "::") {
    auto hp = base::SplitHostPort(addr_);
    if (hp.ok()) host = hp->first;
  }

  auto addrs = co_await netconn::LookupHost(ctx, host);
  if (!addrs.ok()) co_return fail(addrs.error());
  asio::ip::address relay_ip = addrs->front();
  for (const auto& a : *addrs) {
    if (a.is_v4()) {
      relay_ip = a;
      break;
    }
  }
  if (relay_ip.is_v6() && relay_ip.to_v6().is_v4_mapped())
    relay_ip = asio::ip::make_address_v4(asio::ip::v4_mapped, relay_ip.to_v6());

  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket pc(ex);
  boost::system::error_code ec;
  pc.open(relay_ip.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  if (!ec)
    pc.bind(asio::ip::udp::endpoint(relay_ip.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), 0), ec);
  if (ec) co_return fail(netconn::OpErr("listen", "udp", "", netconn::FromErrorCode(ec)));
  co_return ConnPtr(std::make_unique<udpConn>(
      std::move(control), std::move(pc), asio::ip::udp::endpoint(relay_ip, bound->Port), std::move(target)));
}

}  // namespace qv::socks5
