// Fresh credentials, the server document and the client links.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "base/url.h"
#include "server/srvgen/srvgen.h"
#include "server/srvgen/srvgen_internal.h"

namespace qv::srvgen {

using nlohmann::json;

namespace {

base::Result<std::string> randomBytes(size_t n) {
  std::string b(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n)) != 1)
    return base::New("reading the secure random source failed");
  return b;
}

base::Error checkShared(const std::string& host, std::string& sni, int& port) {
  if (host.empty()) return base::New("host 不能为空");
  if (port <= 0) port = 443;
  if (port >= 65536) return base::Errorf("端口非法: %d", port);
  if (sni.empty()) sni = kDefaultSNI;
  return {};
}

std::string uuid4(std::string b) {
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  std::string h = base::HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

base::Error sslError(const char* what) {
  return base::Errorf("%s failed", what);
}

std::string bioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

struct KeyPair {
  std::string Private, Public;
};

base::Result<KeyPair> x25519() {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!key) return sslError("X25519 key generation");
  unsigned char priv[32], pub[32];
  size_t pl = sizeof priv, ul = sizeof pub;
  if (EVP_PKEY_get_raw_private_key(key.get(), priv, &pl) != 1 || pl != 32 ||
      EVP_PKEY_get_raw_public_key(key.get(), pub, &ul) != 1 || ul != 32)
    return sslError("X25519 key encoding");
  return KeyPair{base::Base64RawURLEncode(std::string_view(reinterpret_cast<char*>(priv), 32)),
                 base::Base64RawURLEncode(std::string_view(reinterpret_cast<char*>(pub), 32))};
}

// Ten calendar years on, in UTC.
time_t tenYearsAfter(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  tm.tm_year += 10;
  return timegm(&tm);
}

base::Result<std::pair<std::string, std::string>> selfSignedCert(const std::string& sni) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return sslError("ECDSA key generation");
  auto serialBytes = randomBytes(16);
  if (!serialBytes.ok()) return serialBytes.error();
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert) return sslError("certificate creation");
  X509_set_version(cert.get(), 2);
  BIGNUM* serial = BN_bin2bn(reinterpret_cast<const unsigned char*>(serialBytes->data()), 16, nullptr);
  ASN1_INTEGER* ai = serial ? BN_to_ASN1_INTEGER(serial, nullptr) : nullptr;
  BN_free(serial);
  if (!ai || X509_set_serialNumber(cert.get(), ai) != 1) {
    ASN1_INTEGER_free(ai);
    return sslError("certificate creation");
  }
  ASN1_INTEGER_free(ai);
  time_t lower = time(nullptr) - 3600;
  time_t upper = tenYearsAfter(time(nullptr));
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), lower) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), upper))
    return sslError("certificate creation");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(sni.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  std::string san = "DNS:" + sni;
  for (auto [nid, value] :
       {std::pair<int, const char*>{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
        {NID_ext_key_usage, "serverAuth"},
        {NID_subject_alt_name, san.c_str()}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return sslError("certificate creation");
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return sslError("certificate creation");
  std::unique_ptr<BIO, BioFree> cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  if (!cb || !kb || PEM_write_bio_X509(cb.get(), cert.get()) != 1) return sslError("certificate encoding");
  if (PEM_write_bio_PKCS8PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return sslError("key encoding");
  return std::make_pair(bioText(cb.get()), bioText(kb.get()));
}

std::string query(const std::vector<std::pair<std::string, std::string>>& sorted) {
  std::string q;
  for (const auto& [k, v] : sorted) {
    if (!q.empty()) q += "&";
    q += base::QueryEscape(k) + "=" + base::QueryEscape(v);
  }
  return q;
}

json realityInbound(const RealityParams& p) {
  return {{"type", "vless"},
          {"tag", "reality-in"},
          {"listen", "::"},
          {"listen_port", p.Port},
          {"users", json::array({{{"uuid", p.UUID}, {"flow", "xtls-rprx-vision"}}})},
          {"tls",
           {{"enabled", true},
            {"server_name", p.SNI},
            {"reality",
             {{"enabled", true},
              {"handshake", {{"server", p.SNI}, {"server_port", 443}}},
              {"private_key", p.PrivateKey},
              {"short_id", json::array({p.ShortID})}}}}}};
}

json hysteriaInbound(const HysteriaParams& p) {
  return {
      {"type", "hysteria2"},
      {"tag", "hy2-in"},
      {"listen", "::"},
      {"listen_port", p.Port},
      {"users", json::array({{{"password", p.Password}}})},
      {"obfs", {{"type", "salamander"}, {"password", p.ObfsPassword}}},
      {"tls", {{"enabled", true}, {"server_name", p.SNI}, {"certificate", p.CertPEM}, {"key", p.KeyPEM}}}};
}

}  // namespace

std::string serialise(const json& doc) {
  // nlohmann::json keeps its object keys in a std::map, so they come out in byte order;
  // the system's writer then gives the escaping and the indentation.
  return base::DumpHTMLSafe(base::Json(doc), 2);
}

base::Result<std::string> marshalServer(const std::vector<json>& inbounds) {
  json doc = {{"log", {{"level", "warn"}, {"timestamp", false}}},
              {"inbounds", inbounds},
              {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})},
              {"route", HardenedRoute()}};
  return serialise(doc);
}

json HardenedRoute() {
  return {
      {"rules", json::array({
                    {{"action", "resolve"}},
                    {{"ip_cidr", json::array({"127.0.0.1/32"})},
                     {"port", json::array({kBlobStorePort})},
                     {"action", "route"},
                     {"outbound", "direct"}},
                    {{"ip_is_private", true}, {"action", "reject"}},
                    {{"ip_cidr", json::array({"0.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "100.64.0.0/10",
                                              "::/128", "::1/128", "fe80::/10", "fc00::/7"})},
                     {"action", "reject"}},
                })},
      {"final", "direct"}};
}

base::Result<RealityParams> GenerateReality(const std::string& host, const std::string& sni, int port) {
  RealityParams p{host, port, sni, "", "", "", ""};
  if (auto e = checkShared(p.Host, p.SNI, p.Port)) return e;
  auto u = randomBytes(16);
  if (!u.ok()) return u.error();
  p.UUID = uuid4(*u);
  auto kp = x25519();
  if (!kp.ok()) return base::Errorf("生成 x25519: %w", kp.error());
  p.PrivateKey = kp->Private;
  p.PublicKey = kp->Public;
  auto sid = randomBytes(4);
  if (!sid.ok()) return sid.error();
  p.ShortID = base::HexEncode(*sid);
  return p;
}

base::Result<HysteriaParams> GenerateHysteria2(const std::string& host, const std::string& sni, int port) {
  HysteriaParams p{host, port, sni, "", "", "", ""};
  if (auto e = checkShared(p.Host, p.SNI, p.Port)) return e;
  auto pw = randomBytes(16);
  if (!pw.ok()) return pw.error();
  auto obfs = randomBytes(16);
  if (!obfs.ok()) return obfs.error();
  p.Password = base::Base64RawURLEncode(*pw);
  p.ObfsPassword = base::Base64RawURLEncode(*obfs);
  auto cert = selfSignedCert(p.SNI);
  if (!cert.ok()) return cert.error();
  p.CertPEM = cert->first;
  p.KeyPEM = cert->second;
  return p;
}

base::Result<std::string> ServerConfig(const RealityParams& p) {
  return marshalServer({realityInbound(p)});
}
base::Result<std::string> ServerConfig(const HysteriaParams& p) {
  return marshalServer({hysteriaInbound(p)});
}
base::Result<std::string> CombinedServerConfig(const CombinedParams& p) {
  return marshalServer({realityInbound(p.Reality), hysteriaInbound(p.Hysteria)});
}

std::string ClientLink(const RealityParams& p) {
  return "vless://" + p.UUID + "@" + p.Host + ":" + std::to_string(p.Port) + "?" +
         query({{"flow", "xtls-rprx-vision"},
                {"fp", "chrome"},
                {"pbk", p.PublicKey},
                {"security", "reality"},
                {"sid", p.ShortID},
                {"sni", p.SNI}});
}

std::string ClientLink(const HysteriaParams& p) {
  return "hysteria2://" + p.Password + "@" + p.Host + ":" + std::to_string(p.Port) + "?" +
         query(
             {{"insecure", "1"}, {"obfs", "salamander"}, {"obfs-password", p.ObfsPassword}, {"sni", p.SNI}});
}

}  // namespace qv::srvgen
