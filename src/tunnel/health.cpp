#include "tunnel/health.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>

#include "base/context.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/netaddr.h"

namespace qv::tunnel {

namespace {

// Remembers when the first byte was read; everything else passes through.
class firstByteConn {
 public:
  explicit firstByteConn(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  IOResult Read(char* b, size_t n) {
    auto r = c_->Read(b, n);
    if (r.n > 0) {
      std::lock_guard<std::mutex> lk(mu_);
      if (!seen_) {
        seen_ = true;
        at_ = std::chrono::system_clock::now();
      }
    }
    return r;
  }
  IOResult Write(const char* b, size_t n) { return c_->Write(b, n); }
  std::pair<Time, bool> first() {
    std::lock_guard<std::mutex> lk(mu_);
    return {at_, seen_};
  }

 private:
  std::shared_ptr<Conn> c_;
  std::mutex mu_;  // guards at_ and seen_
  Time at_{};
  bool seen_ = false;
};

base::Error readFull(Conn& c, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = c.Read(buf + got, n - got);
    got += r.n;
    if (r.err && got < n) return r.err;
  }
  return {};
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

// One TLS client hello and whatever comes back, over the connection; the outcome of the
// handshake itself does not matter.
void tlsHello(firstByteConn& fc, const std::string& serverName) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL* ssl = SSL_new(ctx);
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_connect_state(ssl);
  if (!serverName.empty() && !base::IPAddr::Parse(serverName))
    SSL_set_tlsext_host_name(ssl, serverName.c_str());
  char buf[16384];
  for (;;) {
    int rc = SSL_do_handshake(ssl);
    bool wroteFailed = false;
    while (BIO_ctrl_pending(wbio) > 0) {
      int n = BIO_read(wbio, buf, sizeof buf);
      if (n <= 0) break;
      if (fc.Write(buf, static_cast<size_t>(n)).err) {
        wroteFailed = true;
        break;
      }
    }
    if (rc == 1 || wroteFailed) break;
    if (SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ) break;
    auto r = fc.Read(buf, sizeof buf);
    if (r.n > 0) BIO_write(rbio, buf, static_cast<int>(r.n));
    if (r.err) break;
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
}

}  // namespace

base::Result<std::shared_ptr<Conn>> socks5Connect(const base::Context& ctx, const std::string& socksAddr,
                                                  const std::string& target, Duration connectTimeout) {
  auto fail = [&](const base::Error& e) {
    return base::Errorf("socks connect tcp %s->%s: %w", socksAddr, target, e);
  };
  auto hp = base::SplitHostPort(target);
  if (!hp.ok()) return fail(hp.error());
  const auto& [host, portText] = *hp;
  int port = 0;
  for (char ch : portText) {
    if (ch < '0' || ch > '9' || port > 65535) return fail(base::Errorf("bad port %q", portText));
    port = port * 10 + (ch - '0');
  }
  if (portText.empty() || port > 65535) return fail(base::Errorf("bad port %q", portText));

  auto dialed = DialTCP(ctx, socksAddr, connectTimeout);
  if (!dialed.ok()) return fail(dialed.error());
  auto c = *dialed;
  // The exchange is bounded by the context's deadline and ends early when it is cancelled.
  if (auto d = ctx.Deadline())
    c->SetDeadline(std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(
                       *d - std::chrono::steady_clock::now()));
  auto watch = ctx.OnDone([c] { c->Close(); });
  auto done = [&](base::Result<std::shared_ptr<Conn>> r) {
    ctx.RemoveOnDone(watch);
    if (ctx.Done() && r.ok()) return base::Result<std::shared_ptr<Conn>>(fail(ctx.Err()));
    if (r.ok()) c->SetDeadline(Time{});
    return r;
  };

  std::string req("\x05\x01\x00", 3);
  if (auto w = c->Write(req.data(), req.size()); w.err) return done(fail(ctx.Done() ? ctx.Err() : w.err));
  char rep[4];
  if (auto e = readFull(*c, rep, 2)) return done(fail(ctx.Done() ? ctx.Err() : e));
  if (rep[0] != 5) return done(fail(base::New("unexpected protocol version")));
  if (rep[1] != 0) return done(fail(base::New("no acceptable authentication methods")));

  std::string conn("\x05\x01\x00", 3);
  auto ip = base::IPAddr::Parse(host);
  if (ip && ip->Is4()) {
    conn += '\x01';
    auto b = ip->bytes();
    conn.append(reinterpret_cast<const char*>(b.data()) + (b.size() - 4), 4);
  } else if (ip) {
    conn += '\x04';
    auto b = ip->bytes();
    conn.append(reinterpret_cast<const char*>(b.data()), 16);
  } else {
    if (host.size() > 255) return done(fail(base::New("FQDN too long")));
    conn += '\x03';
    conn += static_cast<char>(host.size());
    conn += host;
  }
  conn += static_cast<char>(port >> 8);
  conn += static_cast<char>(port & 0xff);
  if (auto w = c->Write(conn.data(), conn.size()); w.err) return done(fail(ctx.Done() ? ctx.Err() : w.err));
  if (auto e = readFull(*c, rep, 4)) return done(fail(ctx.Done() ? ctx.Err() : e));
  if (rep[0] != 5) return done(fail(base::New("unexpected protocol version")));
  if (rep[1] != 0) return done(fail(base::New(socksReply(static_cast<unsigned char>(rep[1])))));
  size_t rest = 0;
  switch (rep[3]) {
    case 1:
      rest = 4;
      break;
    case 4:
      rest = 16;
      break;
    case 3: {
      char l;
      if (auto e = readFull(*c, &l, 1)) return done(fail(e));
      rest = static_cast<unsigned char>(l);
      break;
    }
    default:
      return done(fail(base::New("unknown address type")));
  }
  char skip[258];
  if (auto e = readFull(*c, skip, rest + 2)) return done(fail(e));
  return done(c);
}

base::Result<int64_t> proveBytesFlow(const std::shared_ptr<Conn>& conn, const std::string& probeTarget,
                                     Time start, Duration firstByteLimit) {
  if (auto err =
          conn->SetDeadline(std::chrono::system_clock::now() +
                            std::chrono::duration_cast<std::chrono::system_clock::duration>(firstByteLimit)))
    return err;
  firstByteConn fc(conn);
  std::string name = probeTarget;
  if (auto hp = base::SplitHostPort(probeTarget); hp.ok()) name = hp->first;
  tlsHello(fc, name);
  auto [at, seen] = fc.first();
  if (seen) return std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count();
  return base::Errorf(std::string("连得上 %s,但 %s 内没有任何字节从隧道回来 —— "
                                  "隧道多半载不动数据(若探测目标不会应答任何数据,换一个,默认 ") +
                          kDefaultProbeTarget + ")",
                      probeTarget, base::FormatDuration(firstByteLimit));
}

HealthCheck socks5HealthWith(const std::string& probeTarget, probeLimits limits) {
  return [probeTarget, limits](const std::string& socksAddr) -> base::Result<int64_t> {
    auto start = std::chrono::system_clock::now();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limits.dial);
    auto c = socks5Connect(ctx, socksAddr, probeTarget, limits.connect);
    cancel({});
    if (!c.ok()) return c.error();
    auto r = proveBytesFlow(*c, probeTarget, start, limits.firstByte);
    (*c)->Close();
    return r;
  };
}

HealthCheck socks5Health(const std::string& probeTarget) {
  return socks5HealthWith(probeTarget, probeLimits{});
}

}  // namespace qv::tunnel
