#include "server/srvgen/srvgen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <thread>

#include "base/encoding.h"
#include "base/json.h"
#include "server/srvgen/srvgen_internal.h"
#include "support/run_program.h"

namespace qv::srvgen {
namespace {

using nlohmann::json;

json parse(const std::string& text) {
  return json::parse(text);
}

TEST(Generate, PortAndHostChecks) {
  struct Case {
    int port;
    int want;  // 0: refused
  } cases[] = {{0, 443}, {-7, 443}, {1, 1}, {65535, 65535}, {65536, 0}};
  for (auto c : cases) {
    auto r = GenerateReality("198.51.100.4", "", c.port);
    auto h = GenerateHysteria2("198.51.100.4", "", c.port);
    if (c.want == 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), "端口非法: 65536");
      ASSERT_FALSE(h.ok());
      EXPECT_EQ(h.error().Message(), "端口非法: 65536");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Port, c.want);
    EXPECT_NE(ClientLink(*r).find("@198.51.100.4:" + std::to_string(c.want) + "?"), std::string::npos);
    auto doc = parse(*ServerConfig(*r));
    EXPECT_EQ(doc["inbounds"][0]["listen_port"], c.want);
    // The borrowed handshake always goes to the site's own 443.
    EXPECT_EQ(doc["inbounds"][0]["tls"]["reality"]["handshake"]["server_port"], 443);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->Port, c.want);
  }
  auto empty = GenerateReality("", "x", 443);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "host 不能为空");
  EXPECT_EQ(GenerateHysteria2("", "x", 443).error().Message(), "host 不能为空");
}

TEST(Generate, DefaultSNIReachesEveryPlace) {
  auto r = *GenerateReality("h.example", "", 443);
  auto h = *GenerateHysteria2("h.example", "", 443);
  EXPECT_EQ(r.SNI, kDefaultSNI);
  EXPECT_EQ(h.SNI, kDefaultSNI);
  auto doc = parse(*CombinedServerConfig({r, h}));
  EXPECT_EQ(doc["inbounds"][0]["tls"]["server_name"], kDefaultSNI);
  EXPECT_EQ(doc["inbounds"][0]["tls"]["reality"]["handshake"]["server"], kDefaultSNI);
  EXPECT_EQ(doc["inbounds"][1]["tls"]["server_name"], kDefaultSNI);
  EXPECT_NE(ClientLink(r).find(std::string("sni=") + kDefaultSNI), std::string::npos);
  EXPECT_NE(ClientLink(h).find(std::string("sni=") + kDefaultSNI), std::string::npos);
  BIO* b = BIO_new_mem_buf(h.CertPEM.data(), static_cast<int>(h.CertPEM.size()));
  X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_check_host(cert, kDefaultSNI, 0, 0, nullptr), 1);
  X509_free(cert);
}

TEST(Generate, CredentialsAreFreshAndWellFormed) {
  auto a = *GenerateReality("h", "s", 443), b = *GenerateReality("h", "s", 443);
  EXPECT_NE(a.UUID, b.UUID);
  EXPECT_NE(a.ShortID, b.ShortID);
  EXPECT_NE(a.PrivateKey, b.PrivateKey);
  std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 50; i++) EXPECT_TRUE(std::regex_match(GenerateReality("h", "s", 1)->UUID, uuid));
  EXPECT_TRUE(std::regex_match(a.ShortID, std::regex("[0-9a-f]{8}")));
  EXPECT_EQ(a.PrivateKey.size(), 43u);
  EXPECT_EQ(a.PublicKey.size(), 43u);
  // The public key is the private key's own.
  auto priv = *base::Base64RawURLDecode(a.PrivateKey);
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(priv.data()), priv.size());
  ASSERT_TRUE(k);
  unsigned char pub[32];
  size_t n = sizeof pub;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(k, pub, &n), 1);
  EVP_PKEY_free(k);
  EXPECT_EQ(base::Base64RawURLEncode(std::string_view(reinterpret_cast<char*>(pub), n)), a.PublicKey);

  auto h = *GenerateHysteria2("h", "s", 443), g = *GenerateHysteria2("h", "s", 443);
  EXPECT_NE(h.Password, g.Password);
  EXPECT_NE(h.Password, h.ObfsPassword);
  EXPECT_EQ(h.Password.size(), 22u);
  EXPECT_EQ(h.ObfsPassword.size(), 22u);
}

TEST(Generate, CertificateAsTheServerNeedsIt) {
  time_t before = time(nullptr);
  auto h = *GenerateHysteria2("h", "site.example", 443);
  time_t after = time(nullptr);
  EXPECT_NE(h.KeyPEM.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  BIO* b = BIO_new_mem_buf(h.CertPEM.data(), static_cast<int>(h.CertPEM.size()));
  X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  b = BIO_new_mem_buf(h.KeyPEM.data(), static_cast<int>(h.KeyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_TRUE(cert && key);
  EXPECT_EQ(X509_check_private_key(cert, key), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 256);
  EXPECT_EQ(X509_check_host(cert, "site.example", 0, 0, nullptr), 1);
  char cn[256];
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "site.example");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
  EXPECT_EQ(X509_verify(cert, key), 1);
  EXPECT_EQ(X509_get_ext_by_NID(cert, NID_basic_constraints, -1), -1);
  EXPECT_EQ(X509_get_key_usage(cert), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(cert), static_cast<uint32_t>(XKU_SSL_SERVER));
  // One hour back, ten calendar years on.
  time_t lowFrom = before - 3601, lowTo = after - 3600;  // cmp_time: -1 when earlier or equal
  EXPECT_GE(X509_cmp_time(X509_get0_notBefore(cert), &lowFrom), 0);
  EXPECT_LE(X509_cmp_time(X509_get0_notBefore(cert), &lowTo), 0);
  struct tm tm {};
  gmtime_r(&before, &tm);
  tm.tm_year += 10;
  time_t tenFrom = timegm(&tm) - 1;
  gmtime_r(&after, &tm);
  tm.tm_year += 10;
  time_t tenTo = timegm(&tm) + 1;
  EXPECT_GT(X509_cmp_time(X509_get0_notAfter(cert), &tenFrom), 0);
  EXPECT_LT(X509_cmp_time(X509_get0_notAfter(cert), &tenTo), 0);
  X509_free(cert);
  EVP_PKEY_free(key);
}

RealityParams fixedReality(int port = 443, std::string sni = "s.example") {
  return {"198.51.100.4", port, sni, "11111111-2222-4333-8444-555555555555", "0a0b0c0d", "PRIV", "PUB"};
}
HysteriaParams fixedHysteria(int port = 443) {
  return {"198.51.100.4", port, "s.example", "pw", "ob", "CERT\n", "KEY\n"};
}

TEST(Document, TextIsSortedIndentedAndHTMLSafe) {
  std::string text = *ServerConfig(fixedReality(443, "a<b>&c"));
  EXPECT_EQ(text.substr(0, 19), "{\n  \"inbounds\": [\n ");
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("a\\u003cb\\u003e\\u0026c"), std::string::npos);
  EXPECT_EQ(text.find('<'), std::string::npos);
  // Top-level keys in byte order.
  size_t in = text.find("\"inbounds\""), log = text.find("\n  \"log\""), out = text.find("\n  \"outbounds\""),
         route = text.find("\n  \"route\"");
  EXPECT_LT(in, log);
  EXPECT_LT(log, out);
  EXPECT_LT(out, route);
  // Line breaks inside texts stay escaped.
  std::string hy = *ServerConfig(fixedHysteria());
  EXPECT_NE(hy.find("\"certificate\": \"CERT\\n\""), std::string::npos);
  // Parsed back, written again: the same bytes.
  EXPECT_EQ(serialise(parse(text)), text);
  EXPECT_EQ(*HardenState(text), "hardened");
}

TEST(Document, CombinedAndLinks) {
  auto doc = parse(*CombinedServerConfig({fixedReality(8443), fixedHysteria(8443)}));
  ASSERT_EQ(doc["inbounds"].size(), 2u);
  EXPECT_EQ(doc["inbounds"][0]["type"], "vless");
  EXPECT_EQ(doc["inbounds"][1]["type"], "hysteria2");
  EXPECT_EQ(doc["inbounds"][0]["listen_port"], 8443);
  EXPECT_EQ(doc["inbounds"][1]["listen_port"], 8443);
  EXPECT_EQ(doc["inbounds"][1]["obfs"], json({{"type", "salamander"}, {"password", "ob"}}));
  EXPECT_EQ(doc["log"], json({{"level", "warn"}, {"timestamp", false}}));
  EXPECT_EQ(doc["outbounds"], json::parse(R"([{"tag":"direct","type":"direct"}])"));
  EXPECT_EQ(doc["route"]["rules"][1]["port"], json::array({51781}));
  EXPECT_EQ(doc["route"]["final"], "direct");
  EXPECT_EQ(doc["route"]["rules"].size(), 4u);
  EXPECT_EQ(ClientLink(fixedReality(8443)),
            "vless://11111111-2222-4333-8444-555555555555@198.51.100.4:8443?flow=xtls-rprx-vision&fp=chrome&"
            "pbk=PUB&security=reality&sid=0a0b0c0d&sni=s.example");
  EXPECT_EQ(ClientLink(fixedHysteria(8443)),
            "hysteria2://pw@198.51.100.4:8443?insecure=1&obfs=salamander&obfs-password=ob&sni=s.example");
}

const char* kNoRoute = R"({"inbounds":[{"type":"vless","listen_port":443,"users":[{"uuid":"a"}]}]})";

TEST(Edit, HardenStates) {
  std::string fresh = *ServerConfig(fixedReality());
  json reordered = parse(fresh);
  std::string reindented = reordered.dump(7);  // other spacing, same document
  json oneLess = reordered, oneMore = reordered, empty = reordered, emptyRules = reordered;
  oneLess["route"]["rules"].erase(2);
  oneMore["route"]["rules"].push_back({{"action", "reject"}});
  empty["route"] = json::object();
  emptyRules["route"]["rules"] = json::array();
  struct Case {
    std::string text, want;
  } cases[] = {{fresh, "hardened"},
               {reindented, "hardened"},
               {oneLess.dump(), "custom"},
               {oneMore.dump(), "custom"},
               {kNoRoute, "no_rules"},
               {empty.dump(), "no_rules"},
               {emptyRules.dump(), "no_rules"}};
  for (const auto& c : cases) EXPECT_EQ(*HardenState(c.text), c.want) << c.text;
  for (const char* bad : {"{}", "null", R"({"route":{}})"}) {
    EXPECT_EQ(HardenState(bad).error().Message(), "not a sing-box server config (no inbounds)") << bad;
    EXPECT_EQ(Harden(bad).error().Message(), "not a sing-box server config (no inbounds)") << bad;
  }
  EXPECT_FALSE(HardenState("{").ok());

  auto same = *Harden(reindented);
  EXPECT_FALSE(same.Changed);
  EXPECT_EQ(same.Text, reindented);
  auto replaced = *Harden(oneMore.dump());
  EXPECT_TRUE(replaced.Changed);
  EXPECT_EQ(*HardenState(replaced.Text), "hardened");
  EXPECT_EQ(parse(replaced.Text)["inbounds"], reordered["inbounds"]);
}

TEST(Edit, Listeners) {
  auto l = *Listeners(*CombinedServerConfig({fixedReality(8443), fixedHysteria(8443)}));
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].String(), "tcp/8443");
  EXPECT_EQ(l[1].String(), "udp/8443");
  auto mixed = *Listeners(
      R"({"inbounds":[{"type":"tuic","listen_port":9},{"type":"x","listen_port":0},{"type":"y"},{"type":"hysteria","listen_port":7},{"listen_port":5}]})");
  ASSERT_EQ(mixed.size(), 3u);
  EXPECT_EQ(mixed[0], (Listener{"udp", 9}));
  EXPECT_EQ(mixed[1], (Listener{"udp", 7}));
  EXPECT_EQ(mixed[2], (Listener{"tcp", 5}));
  EXPECT_EQ(Listeners(R"({"inbounds":[{"type":"x"}]})").error().Message(),
            "the server config has no listening inbounds");
  EXPECT_EQ(Listeners(R"({})").error().Message(), "the server config has no listening inbounds");
  EXPECT_FALSE(Listeners(R"({"inbounds":{}})").ok());
  EXPECT_FALSE(Listeners(R"({"inbounds":[{"listen_port":"443"}]})").ok());
}

TEST(Edit, RealityUsers) {
  std::string text = *ServerConfig(fixedReality());
  const std::string id = "11111111-2222-4333-8444-555555555555";
  EXPECT_EQ(*AddRealityUser(text, id), text);
  std::string two = *AddRealityUser(text, "guest-id");
  EXPECT_EQ(parse(two)["inbounds"][0]["users"][1],
            json({{"uuid", "guest-id"}, {"flow", "xtls-rprx-vision"}}));
  EXPECT_TRUE(*HasRealityUser(two, "guest-id"));
  EXPECT_EQ(RemoveRealityUser(two, "nobody").error().Message(), "uuid nobody 不存在");
  std::string none = *RemoveRealityUser(*RemoveRealityUser(two, "guest-id"), id);
  EXPECT_EQ(parse(none)["inbounds"][0]["users"], json::array());
  EXPECT_FALSE(*HasRealityUser(none, id));
  // Every copy goes, and elements of other shapes stay.
  std::string dup = R"({"inbounds":[{"type":"vless","users":[{"uuid":"a"},7,{"uuid":"a"}]}]})";
  EXPECT_EQ(parse(*RemoveRealityUser(dup, "a"))["inbounds"][0]["users"], json::array({7}));
  EXPECT_EQ(AddRealityUser("{}", "a").error().Message(), "配置缺 inbounds");
  EXPECT_EQ(HasRealityUser(*ServerConfig(fixedHysteria()), "a").error().Message(),
            "配置里没有 vless(reality)入站");
}

TEST(Edit, Hysteria2Users) {
  std::string reality = *ServerConfig(fixedReality());
  EXPECT_EQ(*AddHysteria2User(reality, "p"), reality);
  EXPECT_EQ(AddHysteria2User("not json", "").error().Message(), "hysteria2 password 为空");
  std::string hy = *ServerConfig(fixedHysteria());
  EXPECT_EQ(*AddHysteria2User(hy, "pw"), hy);
  std::string two = *AddHysteria2User(hy, "guest");
  EXPECT_EQ(parse(two)["inbounds"][0]["users"][1], json({{"password", "guest"}}));
  EXPECT_EQ(*RemoveHysteria2User(two, "absent"), two);
  EXPECT_EQ(parse(*RemoveHysteria2User(two, "guest"))["inbounds"][0]["users"].size(), 1u);
  EXPECT_EQ(*RemoveHysteria2User(reality, "pw"), reality);
}

// ---- the SNI check against real TLS peers ----

struct Pki {
  std::string dir;
  EVP_PKEY* caKey = nullptr;
  X509* ca = nullptr;
  Pki() {
    char t[] = "/tmp/qv-sni-XXXXXX";
    dir = mkdtemp(t);
    caKey = EVP_RSA_gen(2048);
    ca = X509_new();
    X509_set_version(ca, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(ca), 1);
    X509_gmtime_adj(X509_getm_notBefore(ca), -3600);
    X509_gmtime_adj(X509_getm_notAfter(ca), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(ca), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("test ca"), -1, -1, 0);
    X509_set_issuer_name(ca, X509_get_subject_name(ca));
    X509_set_pubkey(ca, caKey);
    addExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    X509_sign(ca, caKey, EVP_sha256());
    writePEM(dir + "/ca.pem", ca);
  }
  ~Pki() {
    X509_free(ca);
    EVP_PKEY_free(caKey);
    std::filesystem::remove_all(dir);
  }
  static void addExt(X509* c, X509* issuer, int nid, const std::string& v) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, c, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, v.c_str());
    X509_add_ext(c, e, -1);
    X509_EXTENSION_free(e);
  }
  static void writePEM(const std::string& path, X509* c) {
    FILE* f = fopen(path.c_str(), "w");
    PEM_write_X509(f, c);
    fclose(f);
  }
  // A leaf for name whose DER is exactly `size` bytes (the RSA signature keeps its length
  // fixed, a comment pads); writes leaf-<size>.pem and its key.
  std::string leaf(const std::string& name, int size) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    for (int pad = 0; pad < 4000; pad++) {
      X509* c = X509_new();
      X509_set_version(c, 2);
      ASN1_INTEGER_set(X509_get_serialNumber(c), 2);
      X509_gmtime_adj(X509_getm_notBefore(c), -3600);
      X509_gmtime_adj(X509_getm_notAfter(c), 3600);
      X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
      X509_set_issuer_name(c, X509_get_subject_name(ca));
      X509_set_pubkey(c, key);
      addExt(c, ca, NID_subject_alt_name, "DNS:" + name);
      addExt(c, ca, NID_netscape_comment, std::string(pad + 1, 'x'));
      X509_sign(c, caKey, EVP_sha256());
      int n = i2d_X509(c, nullptr);
      if (n == size) {
        std::string base = dir + "/leaf-" + std::to_string(size);
        writePEM(base + ".pem", c);
        FILE* f = fopen((base + ".key").c_str(), "w");
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        fclose(f);
        X509_free(c);
        EVP_PKEY_free(key);
        return base;
      }
      X509_free(c);
      if (n > size) break;
    }
    EVP_PKEY_free(key);
    return "";
  }
};

struct TLSPeer {
  pid_t pid = -1;
  int port = 0;
  TLSPeer(const std::string& base, const std::vector<std::string>& extra) {
    for (int attempt = 0; attempt < 5 && pid < 0; attempt++) {
      port = 20000 + (getpid() * 7 + attempt * 131) % 30000;
      std::vector<std::string> args = {
          "openssl", "s_server",    "-quiet", "-accept",    "127.0.0.1:" + std::to_string(port),
          "-cert",   base + ".pem", "-key",   base + ".key"};
      args.insert(args.end(), extra.begin(), extra.end());
      args[0] = qv::testing::FindInPath("openssl");
      // Made before the fork: the child only points its standard streams away and execs.
      const qv::testing::ExecArgs exec(std::move(args));
      pid_t p = fork();
      if (p == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        exec.Exec();
      }
      for (int i = 0; i < 100; i++) {
        int status;
        if (waitpid(p, &status, WNOHANG) == p) break;
        auto r =
            checkRealitySNIWith("probe.invalid", {"127.0.0.1:" + std::to_string(port), "/nonexistent", 200});
        if (r.empty() || r[0].find("Connection refused") == std::string::npos) {
          pid = p;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (pid < 0) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
      }
    }
  }
  ~TLSPeer() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  std::vector<std::string> Check(const std::string& sni, const std::string& ca) {
    return checkRealitySNIWith(sni, {"127.0.0.1:" + std::to_string(port), ca, 3000});
  }
};

TEST(SNICheck, AgainstRealPeers) {
  Pki pki;
  std::string small = pki.leaf("sni.test", kMaxRealityChain),
              big = pki.leaf("sni.test", kMaxRealityChain + 1);
  ASSERT_FALSE(small.empty());
  ASSERT_FALSE(big.empty());
  std::string ca = pki.dir + "/ca.pem";
  std::vector<std::string> tls13 = {"-tls1_3", "-groups", "X25519"};
  {
    TLSPeer peer(small, tls13);
    ASSERT_GT(peer.pid, 0);
    EXPECT_TRUE(peer.Check("sni.test", ca).empty());
    // A chain that does not verify (another trust store, or another name) is the reach advice.
    auto untrusted = peer.Check("sni.test", "/nonexistent");
    ASSERT_EQ(untrusted.size(), 1u);
    EXPECT_EQ(untrusted[0].rfind("⚠ 无法以 TLS1.3+X25519 连到 sni.test:443(reality 二者皆必需):", 0), 0u);
    EXPECT_NE(untrusted[0].find("\n   换个 SNI 或确认它可达且支持 TLS1.3+X25519。"), std::string::npos);
    EXPECT_EQ(peer.Check("other.test", ca).size(), 1u);
  }
  {
    TLSPeer peer(big, tls13);
    ASSERT_GT(peer.pid, 0);
    auto advice = peer.Check("sni.test", ca);
    ASSERT_EQ(advice.size(), 1u);
    EXPECT_EQ(
        advice[0],
        "⚠ sni.test 证书链 4501B 偏大(>4500B),reality 借壳握手很可能失败(www.microsoft.com 实测就挂)。\n"
        "   建议换更小证书的站:www.cloudflare.com / www.apple.com / www.mozilla.org。");
  }
  {
    TLSPeer peer(small, {"-tls1_2"});
    ASSERT_GT(peer.pid, 0);
    auto advice = peer.Check("sni.test", ca);
    ASSERT_EQ(advice.size(), 1u);
    EXPECT_NE(advice[0].find("无法以 TLS1.3+X25519"), std::string::npos);
  }
  {
    // Only P-256 offered: X25519 is the one group asked for.
    TLSPeer peer(small, {"-tls1_3", "-groups", "P-256"});
    ASSERT_GT(peer.pid, 0);
    EXPECT_EQ(peer.Check("sni.test", ca).size(), 1u);
  }
}

TEST(SNICheck, IPv6LiteralIsBracketed) {
  auto advice = checkRealitySNIWith("::1", {"", "/nonexistent", 500});
  ASSERT_EQ(advice.size(), 1u);
  EXPECT_NE(advice[0].find("[::1]:443"), std::string::npos) << advice[0];
}

}  // namespace
}  // namespace qv::srvgen
