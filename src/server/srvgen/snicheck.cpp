// Whether a borrowed REALITY site works: TLS 1.3 with X25519 only, a chain that verifies, and a
// chain small enough for the borrowed handshake.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/format.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "server/srvgen/srvgen.h"
#include "server/srvgen/srvgen_internal.h"

namespace qv::srvgen {

namespace {

std::string lastSSLError(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256];
  if (e == 0) return what;
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + ": " + buf;
}

// A TCP connection to host:port within the timeout; -1 and why on failure.
int dialTCP(const std::string& address, int timeoutMs, std::string& why) {
  auto hp = base::SplitHostPort(address);
  if (!hp.ok()) {
    why = hp.error().Message();
    return -1;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res);
  if (rc != 0) {
    why = base::Sprintf("dial tcp %s: lookup %s: %s", address, hp->first, gai_strerror(rc));
    return -1;
  }
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int c = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = c == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, timeoutMs);
      if (n <= 0) {
        err = n == 0 ? ETIMEDOUT : errno;
      } else {
        socklen_t l = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l);
      }
    }
    if (err == 0) break;
    why = base::Sprintf("dial tcp %s: %s", address, std::strerror(err));
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd >= 0) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return fd;
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

}  // namespace

std::vector<std::string> realitySNIAdvice(const std::string& sni, const std::string& dialError,
                                          int chainSize) {
  if (!dialError.empty())
    return {
        base::Sprintf("⚠ 无法以 TLS1.3+X25519 连到 %s:443(reality 二者皆必需):%s\n"
                      "   换个 SNI 或确认它可达且支持 TLS1.3+X25519。",
                      sni, dialError)};
  if (chainSize <= kMaxRealityChain) return {};
  return {
      base::Sprintf("⚠ %s 证书链 %dB 偏大(>%dB),reality 借壳握手很可能失败(%s 实测就挂)。\n"
                    "   建议换更小证书的站:%s / %s / %s。",
                    sni, chainSize, kMaxRealityChain, kOversizedChainSite, kSmallChainSites[0],
                    kSmallChainSites[1], kSmallChainSites[2])};
}

std::vector<std::string> checkRealitySNIWith(const std::string& sni, const SNIDial& dial) {
  std::string address = dial.Address;
  if (address.empty()) address = base::Contains(sni, ":") ? "[" + sni + "]:443" : sni + ":443";
  std::string why;
  int fd = dialTCP(address, dial.TimeoutMs, why);
  if (fd < 0) return realitySNIAdvice(sni, why, 0);
  // The handshake gets the same bound as the dial: a site that accepts and then says
  // nothing must not hold an install up.
  timeval tv{dial.TimeoutMs / 1000, (dial.TimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    ::close(fd);
    return realitySNIAdvice(sni, lastSSLError("tls"), 0);
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set1_groups_list(ctx.get(), "X25519");
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (dial.CAFile.empty())
    SSL_CTX_set_default_verify_paths(ctx.get());
  else
    SSL_CTX_load_verify_locations(ctx.get(), dial.CAFile.c_str(), nullptr);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), fd);
  SSL_set_tlsext_host_name(ssl.get(), sni.c_str());
  if (base::IPAddr::Parse(sni))
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), sni.c_str());
  else
    SSL_set1_host(ssl.get(), sni.c_str());
  if (SSL_connect(ssl.get()) != 1) {
    std::string err;
    long v = SSL_get_verify_result(ssl.get());
    if (v != X509_V_OK)
      err = std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(v);
    else
      err = lastSSLError("tls handshake");
    ::close(fd);
    return realitySNIAdvice(sni, err, 0);
  }
  int total = 0;
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get())) {
    for (int i = 0; i < sk_X509_num(chain); i++) {
      int n = i2d_X509(sk_X509_value(chain, i), nullptr);
      if (n > 0) total += n;
    }
  }
  SSL_shutdown(ssl.get());
  ::close(fd);
  return realitySNIAdvice(sni, "", total);
}

std::vector<std::string> CheckRealitySNI(const std::string& sni) {
  return checkRealitySNIWith(sni, SNIDial{});
}

}  // namespace qv::srvgen
