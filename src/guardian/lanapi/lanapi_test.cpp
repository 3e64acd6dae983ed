#include "guardian/lanapi/lanapi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/log.h"
#include "guardian/lanpair/phone_side.h"
#include "model/secdir/secdir.h"
#include "support/rig.h"
#include "support/run_program.h"

namespace qv::lanapi {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/qv-lanapi-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// A phone's own P-256 key: its SubjectPublicKeyInfo and signatures over the management text.
struct PhoneKey {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ~PhoneKey() { EVP_PKEY_free(key); }
  std::string SPKI() const {
    unsigned char* out = nullptr;
    int n = i2d_PUBKEY(key, &out);
    std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    return der;
  }
  std::string Sign(const std::string& text) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
    size_t len = 0;
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EVP_MD_CTX_free(md);
    sig.resize(len);
    return base::Base64Encode(sig);
  }
};

struct Fixture {
  TempDir dir;
  base::Time now = base::Time(std::chrono::seconds(1'800'000'000));
  std::vector<std::vector<std::string>> shown;
  bool screenWorks = false;
  StatusView status{"off", "off"};
  std::vector<bool> modes;
  std::unique_ptr<LANAPI> api;
  std::shared_ptr<TrustStore> trust;
  bool routerTagMatched = false;

  explicit Fixture(bool withTrust = true) {
    auto id = LoadOrCreateRouterIdentity(dir.path + "/router-identity.pem");
    EXPECT_TRUE(id.ok());
    Deps d;
    d.Identity = *id;
    d.Status = [this] { return status; };
    d.Now = [this] { return now; };
    if (withTrust) trust = std::make_shared<TrustStore>(dir.path + "/router-trust.json");
    d.Trust = trust;
    d.Display = [this](const base::Context&, const std::vector<std::string>& w) -> base::Error {
      shown.push_back(w);
      return screenWorks ? base::Error{} : base::New("no trusted router-mode-hook next to the config");
    };
    d.SetMode = [this](const base::Context&, bool on) -> base::Error {
      modes.push_back(on);
      return {};
    };
    d.ListServers = []() -> base::Result<ServerList> { return ServerList{{"home", "work"}, "home"}; };
    d.Version = "v0.5.22";
    api = std::make_unique<LANAPI>(std::move(d));
    api->SetClients({*base::IPPrefix::Parse("192.168.1.0/24")});
  }

  Response Call(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& remote = "192.168.1.20:50000") {
    return api->ServeHTTP({method, path, remote, body, base::Context::Background()});
  }
  json Body(const Response& r) { return json::parse(r.Body); }
  std::string Nonce() { return Body(Call("GET", "/lan/v1/nonce"))["nonce"]; }

  Response Manage(const PhoneKey& k, const std::string& action, const std::string& arg,
                  std::string nonce = "") {
    if (nonce.empty()) nonce = Nonce();
    json req{{"action", action},
             {"arg", arg},
             {"nonce", nonce},
             {"key_id", LANKeyID(k.SPKI())},
             {"sig", k.Sign(SignedText(api->RouterID(), nonce, action, arg))}};
    return Call("POST", "/lan/v1/manage", req.dump());
  }

  void Trust(const PhoneKey& k, const std::string& role, const std::string& source = "pairing") {
    ASSERT_FALSE(trust->Add(
        {LANKeyID(k.SPKI()), base::Base64Encode(k.SPKI()), role, source, "", "2026-01-02T03:04:05.5Z"}));
  }

  // One exchange and confirmation as a phone that believes the code is `code`.
  Response Pair(const std::string& session, const std::string& code, const PhoneKey& k,
                const std::string& role, const std::string& name = "Pixel") {
    lanpair::testing::PhoneSide phone(code, {api->RouterID(), session, role, k.SPKI()});
    auto fin = Call("POST", "/lan/v1/pair/finish",
                    json{{"session", session},
                         {"msg_a", base::Base64Encode(phone.MsgA())},
                         {"phone_key", base::Base64Encode(k.SPKI())},
                         {"name", name}}
                        .dump());
    if (fin.Status != 200) return fin;
    auto msgB = base::Base64Decode(Body(fin)["msg_b"].get<std::string>());
    auto [routerTag, phoneTag] = phone.Finish(*msgB);
    routerTagMatched = base::Base64Encode(routerTag) == Body(fin)["confirm_router"];
    return Call("POST", "/lan/v1/pair/confirm",
                json{{"session", session}, {"confirm_phone", base::Base64Encode(phoneTag)}}.dump());
  }
};

std::string CodeOf(const Response& r) {
  return json::parse(r.Body).value("code", "");
}

TEST(RouterIdentity, CreatedOnceStableAndSelfSigned) {
  TempDir dir;
  std::string path = dir.path + "/router-identity.pem";
  auto a = LoadOrCreateRouterIdentity(path);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_TRUE(std::regex_match(a->RouterID, std::regex("[a-z2-7]{16}"))) << a->RouterID;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  if (geteuid() == 0) {
    EXPECT_TRUE(*secdir::OwnedByAdministrators(path));
  }
  auto pem = base::ReadFile(path);
  EXPECT_EQ(pem->rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
  auto b = LoadOrCreateRouterIdentity(path);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->RouterID, b->RouterID);

  const auto* p = reinterpret_cast<const unsigned char*>(b->CertDER.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(b->CertDER.size()));
  ASSERT_NE(cert, nullptr);
  char cn[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_EQ(std::string(cn), "qv router " + a->RouterID);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
  EXPECT_EQ(X509_get_ext_by_NID(cert, NID_subject_alt_name, -1), -1);
  EXPECT_TRUE(X509_get_extended_key_usage(cert) & XKU_SSL_SERVER);
  X509_free(cert);

  std::filesystem::remove(path);
  auto c = LoadOrCreateRouterIdentity(path);
  ASSERT_TRUE(c.ok());
  EXPECT_NE(c->RouterID, a->RouterID);
}

TEST(RouterIdentity, RefusesOtherPEMBlocks) {
  TempDir dir;
  std::string path = dir.path + "/router-identity.pem";
  ASSERT_FALSE(
      base::WriteFileAtomic(path, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", 0600));
  auto id = LoadOrCreateRouterIdentity(path);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Message(), "router identity " + path + " is not an EC private key");
  ASSERT_FALSE(base::WriteFileAtomic(
      path, "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n", 0600));
  EXPECT_EQ(LoadOrCreateRouterIdentity(path).error().Message().rfind("parse router identity: ", 0), 0u);
}

TEST(LANListenAddrs, ChoosesLANAddressesAndPrefixes) {
  std::vector<gateway::IfaceCIDR> ifaces = {{"lo", "127.0.0.1/8"},      {"br-lan", "192.168.1.1/24"},
                                            {"eth0", "203.0.113.5/24"}, {"br-lan", "fe80::1/64"},
                                            {"br-x", "192.168.1.1/24"}, {"wlan", "::ffff:10.1.2.3/104"}};
  auto plan = LANListenAddrs(ifaces, {"192.168.1.7/24", "fd00::/8", "junk", " 10.0.0.0/8 "});
  ASSERT_EQ(plan.Addrs.size(), 2u);
  EXPECT_EQ(plan.Addrs[0].String(), "192.168.1.1");
  EXPECT_EQ(plan.Clients[0].String(), "192.168.1.0/24");
  EXPECT_EQ(plan.Addrs[1].String(), "10.1.2.3");
  EXPECT_EQ(plan.Clients[1].String(), "10.0.0.0/8");
  EXPECT_TRUE(LANListenAddrs({{"eth0", "192.168.5.1/24"}}, {}).Addrs.empty());  // no br- interface
  EXPECT_EQ(LANListenAddrs({{"br-lan", "192.168.5.1/24"}}, {}).Clients.at(0).String(), "192.168.5.0/24");
}

TEST(LANAPI, DispatchOrder) {
  Fixture f;
  struct Case {
    std::string method, path, remote;
    int status;
    std::string body, allow;
  };
  for (const auto& c : std::vector<Case>{
           {"GET", "/lan/v1/router", "10.9.9.9:1", 403, "forbidden\n", ""},
           {"GET", "/nope", "10.9.9.9:1", 403, "forbidden\n", ""},
           {"GET", "/lan/v1/router/", "192.168.1.2:1", 404, "404 page not found\n", ""},
           {"GET", "/lan/v1/manage", "192.168.1.2:1", 405, "method not allowed\n", "POST"},
           {"POST", "/lan/v1/nonce", "192.168.1.2:1", 405, "method not allowed\n", "GET"},
           {"GET", "/lan/v1/router", "[::ffff:192.168.1.2]:1", 200, "", ""},
       }) {
    auto r = f.Call(c.method, c.path, "", c.remote);
    EXPECT_EQ(r.Status, c.status) << c.method << " " << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(r.Body, c.body) << c.path;
    }
    EXPECT_EQ(r.Header("Allow"), c.allow) << c.path;
  }
  Fixture noTrust(false);
  EXPECT_EQ(noTrust.Call("GET", "/lan/v1/nonce").Status, 404);
  EXPECT_EQ(noTrust.Call("GET", "/lan/v1/router").Status, 200);
}

TEST(LANAPI, RouterInformation) {
  Fixture f;
  auto r = f.Call("GET", "/lan/v1/router");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_EQ(r.Body, R"({"schema_version":1,"qv":true,"router_id":")" + f.api->RouterID() +
                        R"(","mode":"direct","protection":"off","version":"v0.5.22"})");
  f.status = {"on", "protected"};
  EXPECT_EQ(f.Body(f.Call("GET", "/lan/v1/router"))["mode"], "tunnel");
  EXPECT_FALSE(f.Body(f.Call("GET", "/lan/v1/router")).contains("tunnel_healthy"));
}

TEST(LANAPI, NoncesAreSingleUseAndLiveThirtySeconds) {
  Fixture f;
  PhoneKey k;
  f.Trust(k, "manager");
  std::string n = f.Nonce();
  EXPECT_EQ(n.size(), 43u);
  EXPECT_EQ(f.Manage(k, "status", "", n).Status, 200);
  EXPECT_EQ(CodeOf(f.Manage(k, "status", "", n)), "lan_nonce_invalid");

  std::string exact = f.Nonce();
  std::string late = f.Nonce();
  f.now += 30s;
  EXPECT_EQ(f.Manage(k, "status", "", exact).Status, 200);
  f.now += 1s;
  EXPECT_EQ(CodeOf(f.Manage(k, "status", "", late)), "lan_nonce_invalid");

  std::string first = f.Nonce();
  f.now += 1ms;
  for (int i = 0; i < 64; ++i) f.Nonce();
  EXPECT_EQ(CodeOf(f.Manage(k, "status", "", first)), "lan_nonce_invalid");
}

TEST(LANAPI, ManagementChecks) {
  Fixture f;
  PhoneKey manager, viewer, stranger;
  f.Trust(manager, "manager");
  f.Trust(viewer, "viewer", "console");

  // A line break refuses before the nonce is spent.
  std::string n = f.Nonce();
  EXPECT_EQ(CodeOf(f.Manage(manager, "status", "x\n", n)), "lan_bad_request");
  EXPECT_EQ(f.Manage(manager, "status", "", n).Status, 200);
  // An unknown key spends it.
  n = f.Nonce();
  EXPECT_EQ(CodeOf(f.Manage(stranger, "status", "", n)), "lan_not_trusted");
  EXPECT_EQ(CodeOf(f.Manage(manager, "status", "", n)), "lan_nonce_invalid");

  // Signed over another router's id.
  n = f.Nonce();
  json forged{{"action", "status"},
              {"arg", ""},
              {"nonce", n},
              {"key_id", LANKeyID(manager.SPKI())},
              {"sig", manager.Sign(SignedText("zzzzzzzzzzzzzzzz", n, "status", ""))}};
  EXPECT_EQ(CodeOf(f.Call("POST", "/lan/v1/manage", forged.dump())), "lan_bad_signature");

  for (const char* a : {"mode", "server", "remove", "add_manager", "frob"})
    EXPECT_EQ(CodeOf(f.Manage(viewer, a, "tunnel")), "lan_forbidden_role") << a;
  EXPECT_EQ(f.Manage(viewer, "status", "").Status, 200);
  EXPECT_EQ(CodeOf(f.Manage(manager, "frob", "")), "lan_unknown_action");
  EXPECT_EQ(CodeOf(f.Manage(manager, "mode", "on")), "lan_bad_request");
  EXPECT_EQ(f.Manage(manager, "mode", "tunnel").Body, "{\"mode\":\"tunnel\"}\n");
  EXPECT_EQ(f.modes, std::vector<bool>{true});
  // A Guardian built without the live switch says so.
  auto sw = f.Manage(manager, "server", "ss://x");
  EXPECT_EQ(sw.Status, 501);
  EXPECT_EQ(sw.Body, "{\"error\":\"server switch unavailable: not wired in this Guardian\"}\n");
  EXPECT_EQ(f.Body(f.Manage(manager, "add_manager", ""))["window_seconds"], 120);

  auto st = f.Body(f.Manage(viewer, "status", ""));
  EXPECT_EQ(st["you"].dump(),
            R"({"key_id":")" + LANKeyID(viewer.SPKI()) +
                R"(","role":"viewer","source":"console","added_at":"2026-01-02T03:04:05Z"})");
  EXPECT_EQ(st["servers"], json({"home", "work"}));
  EXPECT_EQ(st["current"], "home");
  EXPECT_EQ(st["trusted"].size(), 2u);

  auto before = base::ReadFile(f.trust->Path());
  EXPECT_EQ(f.Manage(manager, "remove", "0000000000000000").Status, 404);
  EXPECT_EQ(*base::ReadFile(f.trust->Path()), *before);
  EXPECT_EQ(f.Body(f.Manage(manager, "remove", LANKeyID(viewer.SPKI())))["removed"], LANKeyID(viewer.SPKI()));

  EXPECT_EQ(CodeOf(f.Call("POST", "/lan/v1/manage", std::string(4097, ' '))), "lan_bad_request");
  EXPECT_EQ(CodeOf(f.Call("POST", "/lan/v1/manage", R"({"action":"status","extra":1})")), "lan_bad_request");
}

TEST(TrustStore, LimitsAndManagerReplacement) {
  TempDir dir;
  TrustStore s(dir.path + "/router-trust.json");
  auto entry = [](int i, const std::string& role, const std::string& source) {
    return TrustEntry{base::Sprintf("%016x", i), "a2V5", role, source, "", "2026-01-02T03:04:05Z"};
  };
  for (int i = 0; i < 16; ++i) ASSERT_FALSE(s.Add(entry(i, "viewer", "pairing")));
  EXPECT_EQ(s.Add(entry(99, "viewer", "pairing")).Message(), "trust list is full");
  EXPECT_FALSE(s.Add(entry(3, "manager", "pairing")));  // the same id again replaces and moves it
  EXPECT_EQ(s.List()->back().KeyID, base::Sprintf("%016x", 3));
  EXPECT_FALSE(s.ReplacePairingManagers(entry(50, "manager", "pairing")));
  auto all = *s.List();
  EXPECT_EQ(all.size(), 16u);  // entry 3 (a pairing manager) went, 50 came
  EXPECT_FALSE(s.Find(base::Sprintf("%016x", 3)));
  auto text = *base::ReadFile(s.Path());
  EXPECT_EQ(text.rfind("[\n  {\n    \"key_id\"", 0), 0u);
  EXPECT_NE(text.back(), '\n');
  ASSERT_FALSE(base::WriteFileAtomic(s.Path(), "[]", 0600));
  EXPECT_FALSE(s.Find(base::Sprintf("%016x", 50)));
}

TEST(PairDeviceName, CleansNames) {
  EXPECT_EQ(PairDeviceName(std::string(50, 'a')), std::string(40, 'a'));
  EXPECT_EQ(PairDeviceName("  \u200b\u200e "), "iPhone");
  EXPECT_EQ(PairDeviceName(" Ann\x07's \u202ePhone\u00ad "), "Ann's Phone");
  EXPECT_EQ(PairDeviceName("\xc3\xa4\xc3\xb6"), "\xc3\xa4\xc3\xb6");
}

TEST(Pairing, ConsolePairingStoresThePhoneKey) {
  Fixture f;
  auto c = f.api->StartConsolePairing("manager");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->ExpiresIn, 120);
  // A phone start with the same role joins the console session.
  f.now += 10s;
  auto start = f.Body(f.Call("POST", "/lan/v1/pair/start", R"({"role":"manager"})"));
  EXPECT_EQ(start["expires_in"], 110);
  std::string session = start["session"];
  EXPECT_EQ(session.size(), 22u);
  EXPECT_EQ(CodeOf(f.Call("POST", "/lan/v1/pair/start", R"({"role":"viewer"})")), "pair_busy");

  PhoneKey k;
  std::string wrong = c->Code == "000000" ? "000001" : "000000";
  EXPECT_EQ(CodeOf(f.Pair(session, wrong, k, "manager")), "pair_failed");
  auto ok = f.Pair(session, c->Code, k, "manager", " My\u200b Phone ");
  ASSERT_EQ(ok.Status, 200) << ok.Body;
  EXPECT_TRUE(f.routerTagMatched);
  EXPECT_EQ(
      ok.Body,
      json({{"key_id", LANKeyID(k.SPKI())}, {"role", "manager"}, {"router_id", f.api->RouterID()}}).dump() +
          "\n");
  auto stored = f.trust->Find(LANKeyID(k.SPKI()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Name, "My Phone");
  EXPECT_EQ(stored->Source, "pairing");
  EXPECT_EQ(f.Manage(k, "status", "").Status, 200);
  // The session is gone after its confirmation.
  EXPECT_EQ(CodeOf(f.Call("POST", "/lan/v1/pair/confirm",
                          json{{"session", session}, {"confirm_phone", ""}}.dump())),
            "pair_no_session");
}

TEST(Pairing, SixthExchangeBurnsAndThreeBurnsLock) {
  Fixture f;
  PhoneKey k;
  for (int burn = 0; burn < 3; ++burn) {
    auto c = f.api->StartConsolePairing("viewer");
    ASSERT_TRUE(c.ok()) << c.error().Message();
    auto start = f.Body(f.Call("POST", "/lan/v1/pair/start", R"({"role":"viewer"})"));
    std::string session = start["session"];
    // A bad message still counts as an attempt.
    auto bad = f.Call("POST", "/lan/v1/pair/finish",
                      json{{"session", session},
                           {"msg_a", base::Base64Encode(std::string(47, 'x'))},
                           {"phone_key", base::Base64Encode(k.SPKI())},
                           {"name", ""}}
                          .dump());
    EXPECT_EQ(CodeOf(bad), "pair_bad_message");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(CodeOf(f.Pair(session, "999999x", k, "viewer")), "pair_failed");
    EXPECT_EQ(CodeOf(f.Pair(session, "999999", k, "viewer")), "pair_code_exhausted");
    EXPECT_EQ(CodeOf(f.Pair(session, "999999", k, "viewer")), "pair_no_session");
    f.now += 61s;
  }
  EXPECT_TRUE(base::Is(f.api->StartConsolePairing("viewer").error(), ErrPairLocked));
  EXPECT_EQ(CodeOf(f.Call("POST", "/lan/v1/pair/start", R"({"role":"viewer"})")), "pair_locked");
  f.now += 600s;
  EXPECT_TRUE(f.api->StartConsolePairing("viewer").ok());
}

TEST(Pairing, PhoneStartNeedsAScreenAndIsSpaced) {
  Fixture f;
  EXPECT_EQ(CodeOf(f.Call("POST", "/lan/v1/pair/start", R"({"role":"manager"})")), "pair_console_required");
  ASSERT_FALSE(f.shown.empty());
  EXPECT_EQ(f.shown[0][0], "pair-show");
  f.now += 30s;
  EXPECT_EQ(CodeOf(f.Call("POST", "/lan/v1/pair/start", R"({"role":"manager"})")), "pair_rate_limited");
  EXPECT_EQ(CodeOf(f.Call("POST", "/lan/v1/pair/start", R"({"role":"admin"})")), "lan_bad_request");
  EXPECT_TRUE(base::Is(f.api->StartConsolePairing("admin").error(), ErrPairRole));

  // With a screen the session opens; a console session left alone burns at the next request.
  f.now += 31s;
  f.screenWorks = true;
  auto ok = f.Call("POST", "/lan/v1/pair/start", R"({"role":"viewer"})");
  EXPECT_EQ(ok.Status, 200) << ok.Body;
  EXPECT_EQ(f.shown.back()[0], "pair-show");
  EXPECT_EQ(f.shown.back()[1].size(), 6u);
}

TEST(Pairing, ManagerPairingReplacesPairedManagersUnlessWindowOpen) {
  Fixture f;
  PhoneKey oldMgr, byHand, viewer, first, second;
  f.Trust(oldMgr, "manager");
  f.Trust(byHand, "manager", "console");
  f.Trust(viewer, "viewer");
  auto c = f.api->StartConsolePairing("manager");
  auto session =
      f.Body(f.Call("POST", "/lan/v1/pair/start", R"({"role":"manager"})"))["session"].get<std::string>();
  ASSERT_EQ(f.Pair(session, c->Code, first, "manager").Status, 200);
  EXPECT_FALSE(f.trust->Find(LANKeyID(oldMgr.SPKI())));
  EXPECT_TRUE(f.trust->Find(LANKeyID(byHand.SPKI())));
  EXPECT_TRUE(f.trust->Find(LANKeyID(viewer.SPKI())));

  EXPECT_EQ(f.Manage(first, "add_manager", "").Status, 200);
  c = f.api->StartConsolePairing("manager");
  session =
      f.Body(f.Call("POST", "/lan/v1/pair/start", R"({"role":"manager"})"))["session"].get<std::string>();
  ASSERT_EQ(f.Pair(session, c->Code, second, "manager").Status, 200);
  EXPECT_TRUE(f.trust->Find(LANKeyID(first.SPKI())));
  EXPECT_TRUE(f.trust->Find(LANKeyID(second.SPKI())));
}

// Set in the environment of the test program run again for one case's child part: the folder
// it works in.
constexpr const char* kChildMode = "QV_LANAPI_TEST_CHILD";

// The running case played again, alone, by a program of its own with kChildMode set to dir:
// its exit status (-1 when it was killed) and what it wrote to standard error. The child's part
// runs a whole server in a namespace of its own, which a child forked from this process cannot
// do safely: earlier cases leave threads behind, and one may hold a lock at the fork. The folder
// is this process's to remove once the child is reaped: the child ends with _exit, and may be
// killed at the timeout, so a folder of its own would stay behind.
qv::testing::ProgramResult RunThisCaseAsChild(const TempDir& dir) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  qv::testing::ProgramOptions o;
  o.env = {{kChildMode, dir.path}};
  o.timeoutMs = 240000;
  return qv::testing::RunProgram(
      {"/proc/self/exe", std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()}, o);
}

// Real TLS on a LAN address, in a network namespace of this test's own child.
TEST(LANAPIServer, ServesTLSOnLANAddressesOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  if (std::getenv(kChildMode)) {  // the child's part, in the program run again for it alone
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    if (system("ip link set lo up && ip link add br-qvtest type veth peer name qvpeer && ip link set qvpeer "
               "up && ip addr add 192.168.77.1/24 dev br-qvtest "
               "&& ip addr add 10.66.0.1/24 dev br-qvtest && ip link set br-qvtest up") != 0)
      _exit(77);
    const std::string dir = std::getenv(kChildMode);
    auto id = LoadOrCreateRouterIdentity(dir + "/router-identity.pem");
    Deps d;
    d.Identity = *id;
    d.Status = [] { return StatusView{"off", "off"}; };
    d.LANCIDRs = {"192.168.77.0/24"};
    d.RescanEvery = 1s;
    LANAPI api(std::move(d));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread run([&, c = ctx] { api.Run(c); });

    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    auto get = [&](const std::string& host) -> std::string {
      try {
        asio::io_context io;
        asio::ssl::context tls(asio::ssl::context::tls_client);
        beast::ssl_stream<beast::tcp_stream> s(io, tls);
        beast::get_lowest_layer(s).expires_after(std::chrono::seconds(3));
        beast::get_lowest_layer(s).connect(asio::ip::tcp::endpoint(asio::ip::make_address(host), kPort));
        s.handshake(asio::ssl::stream_base::client);
        X509* peer = SSL_get_peer_certificate(s.native_handle());
        char cn[128] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
        X509_free(peer);
        http::request<http::empty_body> req{http::verb::get, "/lan/v1/router", 11};
        req.set(http::field::host, host);
        http::write(s, req);
        beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(s, buf, res);
        return std::string(cn) + "|" + std::to_string(res.result_int()) + "|" + res.body();
      } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
      }
    };
    std::string lan;
    for (int i = 0; i < 50 && lan.rfind("qv router", 0) != 0; ++i) {
      std::this_thread::sleep_for(100ms);
      lan = get("192.168.77.1");
    }
    std::string other = get("10.66.0.1");  // an address of the router outside its LAN prefixes is not served
    // A client that is not ours, pinning the router's public key as a phone does.
    unsigned char digest[32];
    SHA256(reinterpret_cast<const unsigned char*>(api.Identity().SPKIDER.data()),
           api.Identity().SPKIDER.size(), digest);
    std::string pin = base::Base64Encode(std::string_view(reinterpret_cast<char*>(digest), 32));
    std::string curlCmd = "curl -sS -k --tlsv1.2 --max-time 5 --pinnedpubkey sha256//" + pin +
                          " https://192.168.77.1:8091/lan/v1/router 2>&1";
    std::string curlOut;
    if (FILE* p = popen(curlCmd.c_str(), "r")) {
      char buf[512];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) curlOut.append(buf, n);
      pclose(p);
    }
    std::string wrongPin = "curl -sS -k --max-time 5 --pinnedpubkey sha256//" +
                           base::Base64Encode(std::string(32, 'x')) +
                           " https://192.168.77.1:8091/lan/v1/router >/dev/null 2>&1";
    bool wrongRefused = system(wrongPin.c_str()) != 0;
    cancel({});
    run.join();
    bool okLAN = lan.rfind("qv router " + api.RouterID() + "|200|{\"schema_version\":1", 0) == 0;
    bool okOther = other.rfind("error:", 0) == 0;
    bool okCurl =
        curlOut.rfind("{\"schema_version\":1,\"qv\":true,\"router_id\":\"" + api.RouterID(), 0) == 0;
    if (!okLAN || !okOther || !okCurl || !wrongRefused) {
      fprintf(stderr, "lan=%s\nother=%s\ncurl=%s\nwrongRefused=%d\n", lan.c_str(), other.c_str(),
              curlOut.c_str(), wrongRefused);
      _exit(1);
    }
    _exit(0);
  }
  TempDir dir;
  auto child = RunThisCaseAsChild(dir);
  ASSERT_GE(child.status, 0) << "killed: " << child.err;
  if (child.status == 77) QV_RIG_UNAVAILABLE("no network namespace here");
  EXPECT_EQ(child.status, 0) << child.err;
}

// A TLS connection flood from many LAN hosts, in a network namespace of this test's own child:
// each source keeps a share, the whole stays bounded, a host that is not flooding is still
// served, a malformed request is answered, and the accept loop waits while descriptors run
// out instead of spinning.
TEST(LANAPIServer, AConnectionFloodStaysBounded) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  if (std::getenv(kChildMode)) {  // the child's part, in the program run again for it alone
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    std::string dev = "qvf" + std::to_string(getpid() % 100000);
    std::string cmd = "ip link set lo up && ip link add " + dev + " type veth peer name " + dev +
                      "p && ip link set " + dev + "p up && ip link set " + dev +
                      " up && ip addr add 10.77.0.1/16 dev " + dev;
    for (int i = 1; i <= 20; ++i) cmd += " && ip addr add 10.77.1." + std::to_string(i) + "/16 dev " + dev;
    if (system(cmd.c_str()) != 0) _exit(77);
    const std::string dir = std::getenv(kChildMode);
    auto id = LoadOrCreateRouterIdentity(dir + "/router-identity.pem");
    Deps d;
    d.Identity = *id;
    d.Status = [] { return StatusView{"off", "off"}; };
    d.LANCIDRs = {"10.77.0.0/16"};
    d.RescanEvery = 1s;
    LANAPI api(std::move(d));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread run([&, c = ctx] { api.Run(c); });

    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    std::vector<std::string> faults;
    auto fault = [&](const std::string& f) { faults.push_back(f); };
    // A TLS request from a source; the status and body, or the error.
    auto ask = [&](const std::string& source, const std::string& raw) -> std::string {
      try {
        asio::io_context io;
        asio::ssl::context tls(asio::ssl::context::tls_client);
        beast::ssl_stream<beast::tcp_stream> s(io, tls);
        auto& sock = beast::get_lowest_layer(s).socket();
        sock.open(asio::ip::tcp::v4());
        sock.bind(asio::ip::tcp::endpoint(asio::ip::make_address(source), 0));
        beast::get_lowest_layer(s).expires_after(std::chrono::seconds(5));
        beast::get_lowest_layer(s).connect(
            asio::ip::tcp::endpoint(asio::ip::make_address("10.77.0.1"), kPort));
        s.handshake(asio::ssl::stream_base::client);
        asio::write(s, asio::buffer(raw));
        beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(s, buf, res);
        return std::to_string(res.result_int()) + "|" + res.body();
      } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
      }
    };
    const std::string get = "GET /lan/v1/router HTTP/1.1\r\nHost: 10.77.0.1\r\n\r\n";
    std::string first;
    for (int i = 0; i < 50 && first.rfind("200|", 0) != 0; ++i) {
      std::this_thread::sleep_for(100ms);
      first = ask("10.77.0.1", get);
    }
    if (first.rfind("200|", 0) != 0) fault("never served: " + first);
    // Plain TCP connections that never start their handshake.
    auto flood = [](const std::string& source, int n) {
      std::vector<int> fds;
      for (int i = 0; i < n; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in src{}, dst{};
        src.sin_family = dst.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &src.sin_addr);
        inet_pton(AF_INET, "10.77.0.1", &dst.sin_addr);
        dst.sin_port = htons(kPort);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
          ::close(fd);
          continue;
        }
        fds.push_back(fd);
      }
      return fds;
    };
    auto stillOpen = [](const std::vector<int>& fds) {
      int open = 0;
      for (int fd : fds) {
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 0) == 0) ++open;
      }
      return open;
    };
    auto closeAll = [](std::vector<int>& fds) {
      for (int fd : fds) ::close(fd);
      fds.clear();
    };
    // Counted without opening one, since some checks run out of them.
    auto fdCount = [] {
      long n = 0;
      for (int fd = 0; fd < 8192; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) ++n;
      return n;
    };
    const auto baseline = fdCount();
    // The server turns the excess away as its accept loop comes to them, which on a loaded
    // machine can take a while: each figure is read once it has settled, within a bound.
    auto settled = [](const std::function<bool()>& done) {
      for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
      return done();
    };

    // One source: a share of 16.
    auto one = flood("10.77.1.1", 40);
    settled([&] { return stillOpen(one) <= 16; });
    if (int open = stillOpen(one); open != 16) fault("one source kept " + std::to_string(open));
    // Nineteen more: 256 in all, and a host that is not flooding still gets in.
    std::vector<std::vector<int>> many;
    for (int i = 2; i <= 20; ++i) many.push_back(flood("10.77.1." + std::to_string(i), 16));
    auto floodOpen = [&] {
      int open = stillOpen(one);
      for (auto& m : many) open += stillOpen(m);
      return open;
    };
    settled([&] { return floodOpen() <= 256; });
    if (int open = floodOpen(); open > 256) fault("the flood kept " + std::to_string(open));
    // Our own ends are 40 + 304; the server's beyond them stay within the bound.
    auto serverHeld = [&] { return fdCount() - baseline - 344; };
    settled([&] { return serverHeld() <= 256 + 8; });
    if (auto server = serverHeld(); server > 256 + 8)
      fault("the server holds " + std::to_string(server) + " descriptors for the flood");
    std::string during = ask("10.77.0.1", get);
    if (during.rfind("200|", 0) != 0) fault("a host not flooding was not served: " + during);
    std::string bad = ask("10.77.0.1", "NOT HTTP AT ALL\r\n\r\n");
    if (bad != "400|{\"code\":\"lan_bad_request\"}\n") fault("a malformed request got: " + bad);
    closeAll(one);
    for (auto& m : many) closeAll(m);
    std::this_thread::sleep_for(500ms);

    // Descriptors run out: the accept loop waits instead of spinning.
    for (int i = 0; i < 100 && fdCount() > baseline + 4; ++i) std::this_thread::sleep_for(50ms);
    rlimit was{};
    getrlimit(RLIMIT_NOFILE, &was);
    rlimit low = was;
    low.rlim_cur = static_cast<rlim_t>(fdCount() + 40);
    setrlimit(RLIMIT_NOFILE, &low);
    std::vector<std::vector<int>> starved;
    for (int i = 1; i <= 3; ++i) starved.push_back(flood("10.77.1." + std::to_string(i), 12));
    settled([&] { return fdCount() + 2 >= static_cast<long>(low.rlim_cur); });
    if (fdCount() + 2 < static_cast<long>(low.rlim_cur)) fault("descriptors did not run out");
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(1s);
    getrusage(RUSAGE_SELF, &after);
    auto cpu = [](const rusage& r) {
      return r.ru_utime.tv_sec * 1e6 + r.ru_utime.tv_usec + r.ru_stime.tv_sec * 1e6 + r.ru_stime.tv_usec;
    };
    double used = (cpu(after) - cpu(before)) / 1e6;
    if (used > 0.3)
      fault("the accept loop used " + std::to_string(used) + " s of CPU in 1 s while out of descriptors");
    for (auto& m : starved) closeAll(m);
    setrlimit(RLIMIT_NOFILE, &was);
    std::string afterwards;
    for (int i = 0; i < 30 && afterwards.rfind("200|", 0) != 0; ++i) {
      afterwards = ask("10.77.0.1", get);
      if (afterwards.rfind("200|", 0) != 0) std::this_thread::sleep_for(100ms);
    }
    if (afterwards.rfind("200|", 0) != 0) fault("not served once descriptors were back: " + afterwards);

    cancel({});
    run.join();
    for (const auto& f : faults) fprintf(stderr, "%s\n", f.c_str());
    _exit(faults.empty() ? 0 : 1);
  }
  TempDir dir;
  auto child = RunThisCaseAsChild(dir);
  ASSERT_GE(child.status, 0) << "killed: " << child.err;
  if (child.status == 77) QV_RIG_UNAVAILABLE("no network namespace here");
  EXPECT_EQ(child.status, 0) << child.err;
}

}  // namespace
}  // namespace qv::lanapi
