/*
 * Tells whether a tunnel carries data by making at least one byte come back through its SOCKS5
 * port. A check opens a CONNECT to the probe target, sends a TLS client hello over it, and reports
 * the time from the start of the probe to the first byte read, or an error. The connection passes
 * from socks5Connect to ProveBytesFlow, which wraps it so that the arrival of the first byte is
 * recorded apart from the handshake that provokes it. The dial and the wait for that byte have
 * separate limits that run one after the other.
 */
#include "outbound/tunnel/health.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <mutex>

#include "base/context.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/netaddr.h"
#include "outbound/netconn/asio_conn.h"
#include "outbound/netconn/run_sync.h"

namespace qv::tunnel {

namespace {

namespace asio = boost::asio;
using netconn::Conn;
using netconn::ConnPtr;

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Remembers when the first byte was read; writes pass through.
class firstByteConn {
 public:
  // Holds a reference only, so the connection must outlive the wrapper.
  explicit firstByteConn(Conn& c) : c_(c) {}
  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> b) {
    auto r = co_await c_.Read(b);
    // An empty or failed read is no evidence that the tunnel delivers data, so it leaves the mark
    // unset.
    if (r.ok() && *r > 0) {
      std::lock_guard<std::mutex> lk(mu_);
      if (!seen_) {
        seen_ = true;
        at_ = std::chrono::system_clock::now();
      }
    }
    co_return r;
  }
  asio::awaitable<base::Error> Write(std::span<const uint8_t> b) { return netconn::WriteAll(c_, b); }
  // The time means something only when the flag is true; before that it is the clock's epoch.
  std::pair<Time, bool> first() {
    std::lock_guard<std::mutex> lk(mu_);
    return {at_, seen_};
  }

 private:
  Conn& c_;
  std::mutex mu_;  // guards at_ and seen_
  Time at_{};
  bool seen_ = false;
};

// A SOCKS reply cut short reads as the end of the stream, whichever byte it stopped at.
asio::awaitable<base::Error> readFull(Conn& c, std::span<uint8_t> buf) {
  auto err = co_await netconn::ReadFull(c, buf);
  if (base::Is(err, netconn::ErrUnexpectedEOF)) co_return netconn::ErrEOF;
  co_return err;
}

const char* socksReply(unsigned char code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown error";
  }
}

// Greeting without authentication and CONNECT for host:port, up to the end of the reply.
asio::awaitable<base::Result<bool>> connectExchange(Conn& c, std::string host, int port) {
  // Version 5, one method offered, method 0 (no authentication).
  static constexpr std::array<uint8_t, 3> kHello = {5, 1, 0};
  if (auto e = co_await netconn::WriteAll(c, kHello)) co_return e;
  std::array<uint8_t, 4> rep{};
  if (auto e = co_await readFull(c, std::span(rep.data(), 2))) co_return e;
  if (rep[0] != 5) co_return base::New("unexpected protocol version");
  if (rep[1] != 0) co_return base::New("no acceptable authentication methods");

  std::string req("\x05\x01\x00", 3);
  auto ip = base::IPAddr::Parse(host);
  if (ip && ip->Is4()) {
    req += '\x01';
    auto b = ip->Bytes();
    // Taking the last four bytes gives the IPv4 address whether Bytes() yields the 4-byte or the
    // 16-byte mapped form.
    req.append(reinterpret_cast<const char*>(b.data()) + (b.size() - 4), 4);
  } else if (ip) {
    req += '\x04';
    auto b = ip->Bytes();
    req.append(reinterpret_cast<const char*>(b.data()), 16);
  } else {
    // The name's length travels in a single byte, so 255 is the longest that can be sent.
    if (host.size() > 255) co_return base::New("FQDN too long");
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  // High byte first: port 443 goes out as 0x01 0xBB.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  if (auto e = co_await netconn::WriteAll(c, bytes(req))) co_return e;
  if (auto e = co_await readFull(c, rep)) co_return e;
  if (rep[0] != 5) co_return base::New("unexpected protocol version");
  if (rep[1] != 0) co_return base::New(socksReply(rep[1]));
  // The bound address in the reply is not used, but it must be read off the stream, or its bytes
  // would be taken for the target's first answer and the probe would pass without any tunnel
  // traffic.
  size_t rest = 0;
  switch (rep[3]) {
    case 1:
      rest = 4;
      break;
    case 4:
      rest = 16;
      break;
    case 3: {
      std::array<uint8_t, 1> l{};
      if (auto e = co_await readFull(c, l)) co_return e;
      rest = l[0];
      break;
    }
    default:
      co_return base::New("unknown address type");
  }
  // The largest case is a 255-byte name plus the 2-byte port, 257 bytes, which fits. An 11-byte
  // name reads its length byte first and then 13 more.
  std::array<uint8_t, 258> skip{};
  if (auto e = co_await readFull(c, std::span(skip.data(), rest + 2))) co_return e;
  co_return true;
}

// RFC 1928 CONNECT without authentication through the SOCKS5 server at socksAddr. The
// probe keeps its own client because its failures read "socks connect tcp PROXY->TARGET:
// CAUSE" with the reply codes named, which is what LastError has always shown.
asio::awaitable<base::Result<ConnPtr>> socks5Connect(base::Context ctx, std::string socksAddr,
                                                     std::string target, Duration connectTimeout) {
  auto fail = [&](const base::Error& e) {
    return base::Errorf("socks connect tcp %s->%s: %w", socksAddr, target, e);
  };
  auto hp = base::SplitHostPort(target);
  if (!hp.ok()) co_return fail(hp.error());
  std::string host = hp->first;
  std::string portText = hp->second;
  int port = 0;
  for (char ch : portText) {
    // Testing the range before each multiplication keeps port from overflowing on long input:
    // "700001" is refused at its sixth digit, when port is already 70000. "70000" leaves the loop
    // and is caught by the check after it.
    if (ch < '0' || ch > '9' || port > 65535) co_return fail(base::Errorf("bad port %q", portText));
    port = port * 10 + (ch - '0');
  }
  if (portText.empty() || port > 65535) co_return fail(base::Errorf("bad port %q", portText));

  // connectTimeout limits just the TCP connection to the SOCKS port; ctx bounds that and the
  // exchange together.
  netconn::NetDialer direct(connectTimeout);
  auto dialed = co_await direct.DialContext(ctx, "tcp", socksAddr);
  if (!dialed.ok()) co_return fail(dialed.error());
  ConnPtr c = std::move(*dialed);
  // The exchange is bounded by the context and ends early when it is cancelled.
  auto ex = co_await netconn::WithContext<bool>(ctx, connectExchange(*c, std::move(host), port));
  if (!ex.ok()) {
    (void)c->Close();
    // When the context has ended, its own error is the real cause, and whatever the interrupted
    // exchange returned is only a consequence.
    co_return fail(ctx.Done() ? ctx.Err() : ex.error());
  }
  // The context may end just as the exchange succeeds; the connection is then dropped, so a caller
  // never gets one after its deadline was seen to pass.
  if (ctx.Done()) {
    (void)c->Close();
    co_return fail(ctx.Err());
  }
  co_return c;
}

// One deleter with an overload for each OpenSSL type, so that unique_ptr can own either.
struct sslFree {
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// One TLS client hello and whatever comes back, over the connection; the outcome of the
// handshake itself does not matter.
asio::awaitable<base::Result<bool>> tlsHello(firstByteConn& fc, std::string serverName) {
  std::unique_ptr<SSL_CTX, sslFree> ctx(SSL_CTX_new(TLS_client_method()));
  // Setup failures also return true: the caller ignores this result and looks only at whether a
  // byte was seen.
  if (!ctx) co_return true;
  // The certificate has no bearing on the result, since the probe sends no application data and
  // only times the first byte.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  std::unique_ptr<SSL, sslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) co_return true;
  // OpenSSL works on memory buffers and never touches a socket; the loop below carries bytes
  // between them and the connection, so waiting suspends the coroutine instead of blocking.
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), rbio, wbio);  // the SSL owns both from here
  SSL_set_connect_state(ssl.get());
  if (!serverName.empty() && !base::IPAddr::Parse(serverName))
    SSL_set_tlsext_host_name(ssl.get(), serverName.c_str());
  std::vector<uint8_t> buf(16384);
  for (;;) {
    int rc = SSL_do_handshake(ssl.get());
    bool writeFailed = false;
    // Output is sent before rc is examined: the first call returns "want read" with the client
    // hello still waiting in wbio, and reading without sending it would wait for an answer to
    // nothing.
    while (BIO_ctrl_pending(wbio) > 0) {
      int n = BIO_read(wbio, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) break;
      if (co_await fc.Write(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)))) {
        writeFailed = true;
        break;
      }
    }
    if (rc == 1 || writeFailed) break;
    if (SSL_get_error(ssl.get(), rc) != SSL_ERROR_WANT_READ) break;
    auto r = co_await fc.Read(buf);
    if (!r.ok()) break;
    BIO_write(rbio, buf.data(), static_cast<int>(*r));
  }
  // OpenSSL's error queue belongs to the thread, so entries left by a failed handshake could
  // mislead later TLS calls on it.
  ERR_clear_error();
  co_return true;
}

asio::awaitable<base::Result<int64_t>> probe(std::string socksAddr, std::string probeTarget,
                                             ProbeLimits limits) {
  // Taken before the dial, so the reported latency includes the SOCKS exchange as well as the TLS
  // answer.
  auto start = std::chrono::system_clock::now();
  auto dial = base::WithTimeout(base::Context::Background(), limits.Dial);
  auto c = co_await socks5Connect(dial.first, socksAddr, probeTarget, limits.Connect);
  // Ends the dial's context now, as its deadline has no say over the next stage.
  dial.second({});
  if (!c.ok()) co_return c.error();
  auto r = co_await ProveBytesFlow(**c, probeTarget, start, limits.FirstByte);
  (void)(*c)->Close();
  co_return r;
}

}  // namespace

asio::awaitable<base::Result<int64_t>> ProveBytesFlow(Conn& conn, std::string probeTarget, Time start,
                                                      Duration firstByteLimit) {
  // The connection is borrowed; closing it stays with the caller.
  firstByteConn fc(conn);
  std::string name = probeTarget;
  // Only the host part serves as the TLS server name; a target that does not split is used whole.
  if (auto hp = base::SplitHostPort(probeTarget); hp.ok()) name = hp->first;
  // One limit for every read and write of the handshake.
  auto limit = base::WithTimeout(base::Context::Background(), firstByteLimit);
  // The result is dropped on purpose: a handshake that failed or ran out of time still proves the
  // tunnel if a byte arrived first.
  co_await netconn::WithContext<bool>(limit.first, tlsHello(fc, std::move(name)));
  limit.second({});
  auto first = fc.first();
  // The cast truncates, so a first byte 234.9 ms after start is reported as 234.
  if (first.second)
    co_return std::chrono::duration_cast<std::chrono::milliseconds>(first.first - start).count();
  co_return base::Errorf(
      "连得上 %s,但 %s 内没有任何字节从隧道回来 —— "
      "隧道多半载不动数据(若探测目标不会应答任何数据,换一个,默认 %s)",
      probeTarget, base::FormatDuration(firstByteLimit), kDefaultProbeTarget);
}

HealthCheck SOCKS5HealthWith(const std::string& probeTarget, ProbeLimits limits) {
  // Captures copies, because the returned check is called after this function has returned.
  return [probeTarget, limits](const std::string& socksAddr) -> base::Result<int64_t> {
    asio::io_context io;
    try {
      return netconn::RunSync(io, probe(socksAddr, probeTarget, limits));
    } catch (const std::exception& e) {
      // Exceptions become an ordinary failed check, so they do not reach the thread that runs it.
      return base::Errorf("health probe: %s", e.what());
    }
  };
}

HealthCheck SOCKS5Health(const std::string& probeTarget) {
  // With the default limits a silent tunnel is reported after at most about 8 s of dialing plus 8
  // s of waiting.
  return SOCKS5HealthWith(probeTarget, ProbeLimits{});
}

}  // namespace qv::tunnel
