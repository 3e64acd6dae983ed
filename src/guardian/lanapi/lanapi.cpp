/*
 * Answers the router's LAN HTTP API: a status route, signed management requests, and a pairing
 * that puts a phone's key into the trust store. ServeHTTP filters by source address and route,
 * then handles each path in place. A management call first fetches a nonce, then spends it in one
 * signed request. Pairing runs through start, finish and confirm on a single session; one that
 * times out or uses up its attempts counts towards a lockout. These requests and
 * StartConsolePairing share the state under mu, which is released before the pairing display is
 * called. LANAPIFor builds the object from the configuration.
 */
#include "guardian/lanapi/lanapi.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/setup/servers.h"
#include "guardian/lanpair/lanpair.h"

namespace qv::lanapi {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr size_t kBodyLimit = 4096;
constexpr auto kNonceLife = 30s;
constexpr size_t kMaxNonces = 64;
// Also the length of the window that add_manager opens. The answers give it as a literal 120 in
// expires_in and window_seconds, so those must change along with it.
constexpr auto kSessionLife = 120s;
// Used twice: how long a burned session is remembered, and how long pairing stays locked after the
// third.
constexpr auto kBurnWindow = 600s;
constexpr auto kStartSpacing = 60s;
constexpr int kMaxAttempts = 5;

Response PlainText(int status, std::string_view text) {
  Response r;
  r.Status = status;
  r.Headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.Body = std::string(text) + "\n";
  return r;
}

// Every JSON answer of the Guardian's APIs: compact JSON and one newline.
Response JSONAnswer(int status, const Json& body) {
  Response r;
  r.Status = status;
  r.Headers = {{"Content-Type", "application/json"}};
  r.Body = base::JSONAnswerBody(body);
  return r;
}

Response Code(int status, std::string_view code) {
  return JSONAnswer(status, Json{{"code", code}});
}

bool HasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// A request body of one of the LAN messages: an object of at most 4096 bytes whose keys are all
// known and whose values are texts (null counts as empty).
std::optional<std::map<std::string, std::string>> DecodeLANBody(
    std::string_view body, std::initializer_list<std::string_view> keys) {
  // The size is checked before parsing, so an oversized body costs no parser work.
  if (body.size() > kBodyLimit) return std::nullopt;
  auto parsed = base::ParsePlainJson(body);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& j = *parsed;
  std::map<std::string, std::string> out;
  for (auto& [k, v] : j.items()) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) return std::nullopt;
    // A null is left out of the map, and callers read with operator[], which yields an empty text.
    // So {"role":null} and {} are both taken as an empty role.
    if (v.is_null()) continue;
    if (!v.is_string()) return std::nullopt;
    out[k] = v.get<std::string>();
  }
  return out;
}

base::Result<std::string> RandomBytes(size_t n) {
  std::string b(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n)) != 1)
    return base::New("secure random source failed");
  return b;
}

std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ParseP256(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
  // d2i_PUBKEY moves p past what it read. Requiring p to stand at the end refuses a key with extra
  // bytes behind it, so one key cannot appear in several encodings that would differ only in their
  // tail.
  if (!key || p != reinterpret_cast<const unsigned char*>(der.data() + der.size()))
    return {nullptr, EVP_PKEY_free};
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return {nullptr, EVP_PKEY_free};
  char group[64] = {};
  size_t len = 0;
  // OpenSSL names P-256 prime256v1; an EC key on another curve is refused here.
  if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &len) != 1 ||
      std::string_view(group) != "prime256v1")
    return {nullptr, EVP_PKEY_free};
  return key;
}

// The key comes from the stored trust entry, not from the request. Any failure, from bad base64 to
// an unusable key, counts as a signature that does not match.
bool VerifyLANSignature(std::string_view text, std::string_view sigB64, const TrustEntry& e) {
  auto der = base::Base64Decode(e.Key);
  if (!der.ok()) return false;
  auto key = ParseP256(*der);
  if (!key) return false;
  auto sig = base::Base64Decode(sigB64);
  if (!sig.ok()) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                          reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
}

// Differences are gathered over the whole length without stopping at the first one, so the time
// taken does not tell how many leading bytes of a guess were right. Only a different length
// returns early.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The view of an entry that phones get to see: it names the key by its id and leaves out the key
// itself. An empty name is omitted, not sent as an empty text.
Json PublicJSON(const TrustEntry& e) {
  Json o;
  o["key_id"] = e.KeyID;
  o["role"] = e.Role;
  o["source"] = e.Source;
  if (!e.Name.empty()) o["name"] = e.Name;
  o["added_at"] = PublicAddedAt(e.AddedAt);
  return o;
}

// A context that keeps no cancellation of the caller and ends after d.
base::Context Detached(base::Duration d) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d);
  (void)cancel;  // ends by its deadline
  return ctx;
}

// Code points of a UTF-8 text; an invalid byte reads as U+FFFD, as it is shown.
std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = base::DecodeRune(s, i);
    out.push_back(r < 0 ? 0xfffd : static_cast<char32_t>(r));
    i += n;
  }
  return out;
}

bool IsUnicodeSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0d) || r == 0x20 || r == 0x85 || r == 0xa0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200a) || r == 0x2028 || r == 0x2029 || r == 0x202f || r == 0x205f ||
         r == 0x3000;
}

// General category Cf (format characters), Unicode 15.
bool IsFormat(char32_t r) {
  static constexpr std::pair<char32_t, char32_t> kCf[] = {
      {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},   {0x070f, 0x070f},
      {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x180e, 0x180e},   {0x200b, 0x200f},   {0x202a, 0x202e},
      {0x2060, 0x2064},   {0x2066, 0x206f},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
      {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
      {0xe0020, 0xe007f}};
  for (auto [lo, hi] : kCf)
    if (r >= lo && r <= hi) return true;
  return false;
}

// Standard base64 read quantum by quantum, keeping what was decoded before the first fault.
std::string Base64DecodePrefix(std::string_view text) {
  std::string out;
  for (size_t i = 0; i + 4 <= text.size(); i += 4) {
    auto q = base::Base64Decode(text.substr(i, 4));
    if (!q.ok()) break;
    out += *q;
    if (text.substr(i, 4).find('=') != std::string_view::npos) break;
  }
  return out;
}

bool IsControl(char32_t r) {
  return r < 0x20 || (r >= 0x7f && r < 0xa0);
}

}  // namespace

// The comparison ignores case and the first match wins. An absent header reads the same as an
// empty one.
std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers)
    if (base::EqualFold(k, name)) return v;
  return {};
}

// One pairing in progress; State holds at most one. Pend is filled by finish and consumed by
// confirm, and carries the phone's key, its cleaned name and the tag the phone must send to prove
// it knows the code.
struct PairSession {
  std::string ID, Code, Role;
  bool Coexist = false, ByConsole = false;
  base::Time Expires;
  int Attempts = 0;
  struct Pending {
    std::string PhoneKey, Name, Expect;
  };
  std::optional<Pending> Pend;
};

struct LANAPI::State {
  std::mutex mu;  // guards clients, nonces and the pairing state
  std::vector<base::IPPrefix> clients;
  // Maps each nonce to the time it was issued; an entry goes when it is used, too old, or pushed
  // out by newer ones.
  std::map<std::string, base::Time> nonces;
  std::optional<PairSession> session;
  base::Time lastStart{};
  // Tells whether lastStart has been set, so the first pairing is not held to the spacing rule.
  bool started = false;
  // Times at which recent sessions ended by timeout or by too many attempts; successful pairings
  // are not entered.
  std::vector<base::Time> burned;
  base::Time lockedUntil{};
  // Until this time one new manager may be added beside the existing ones. The next manager
  // session takes the permission and clears it.
  base::Time addUntil{};

  // Run's own timer for phone sessions.
  std::mutex timerMu;
  // Kept under its own mutex, and used only when the dependencies bring no After of their own.
  std::function<void(std::chrono::seconds, std::function<void()>)> runAfter;
};

// Fills in the clock, the switch lock and the interface lookup, which are used without a check.
// The other callbacks may stay empty, and the code tests them before each call.
LANAPI::LANAPI(Deps d) : d_(std::move(d)), s_(std::make_unique<State>()) {
  if (!d_.Now) d_.Now = [] { return std::chrono::system_clock::now(); };
  if (!d_.ServerSwitchLock) d_.ServerSwitchLock = std::make_shared<std::mutex>();
  if (!d_.IfaceAddrs) d_.IfaceAddrs = SystemIfaceAddrs;
}

// Defined here because destroying the unique_ptr needs the complete State type, which the header
// does not have.
LANAPI::~LANAPI() = default;

void LANAPI::SetRunTimer(std::function<void(std::chrono::seconds, std::function<void()>)> after) {
  std::lock_guard lock(s_->timerMu);
  s_->runAfter = std::move(after);
}

void LANAPI::SetClients(std::vector<base::IPPrefix> clients) {
  std::lock_guard lock(s_->mu);
  s_->clients = std::move(clients);
}

// Takes the remote as host:port and refuses it without a colon. "[fe80::1]:5000" is looked up as
// fe80::1, and an IPv4 address mapped into IPv6 as plain IPv4, so it can match an IPv4 prefix.
// With no client prefixes set, everyone is refused.
bool LANAPI::FromLAN(std::string_view remote) {
  std::string_view host = remote;
  size_t colon = remote.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = remote.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto ip = base::IPAddr::Parse(host);
  if (!ip) return false;
  auto addr = ip->Unmap();
  std::lock_guard lock(s_->mu);
  for (const auto& p : s_->clients)
    if (p.Contains(addr)) return true;
  return false;
}

// ---- pairing state (all under mu) ----

namespace {

// Records a failed session and locks pairing at the third within the window. Burns at 0, 200 and
// 500 seconds lock until 1100; burns at 0, 300 and 600 do not, because the first is exactly 600
// seconds old and is dropped. The list is emptied on locking, so counting starts afresh
// afterwards.
void BurnLocked(LANAPI::State& s, base::Time now) {
  std::erase_if(s.burned, [&](base::Time t) { return !(now - t < kBurnWindow); });
  s.burned.push_back(now);
  if (s.burned.size() >= 3) {
    s.lockedUntil = now + kBurnWindow;
    s.burned.clear();
    base::Logf("guardian_lan_pairing_locked until=%s", base::FormatRFC3339(s.lockedUntil));
  }
}

// Sessions end lazily: whoever takes mu for pairing calls this first. A timeout counts as a burn
// even if nobody tried the code. True tells the caller that a code may still be on the display and
// should be cleared once mu is released.
bool ExpireLocked(LANAPI::State& s, base::Time now) {
  if (s.session && !(now < s.session->Expires)) {
    s.session.reset();
    BurnLocked(s, now);
    return true;
  }
  return false;
}

// The pointer leads into s.session, so it holds only while mu is held and the session is not
// reset. The flag dropped is only ever raised here, for the caller to act on after unlocking.
PairSession* LiveSessionLocked(LANAPI::State& s, std::string_view id, base::Time now, bool& dropped) {
  dropped = ExpireLocked(s, now) || dropped;
  if (id.empty() || !s.session || s.session->ID != id) return nullptr;
  return &*s.session;
}

}  // namespace

namespace {

// Runs the display program with its own limit of 20 seconds, independent of the request. It can
// block that long, so callers must not hold mu. Without a display it returns an error, which makes
// a phone's pair/start fail.
struct ShowFn {
  const Deps& d;
  base::Error operator()(std::vector<std::string> words) const {
    auto ctx = Detached(20s);
    if (!d.Display) return base::New("no trusted router-mode-hook next to the config");
    return d.Display(ctx, words);
  }
};

}  // namespace

// Starts a session whose code goes back to the caller, so no display is needed. It skips the
// 60-second spacing that phones must keep but records its start, so a phone's next start is
// measured from it. The lockout and the limit of one session apply here too.
base::Result<ConsolePair> LANAPI::StartConsolePairing(const std::string& role) {
  if (role != "manager" && role != "viewer") return ErrPairRole;
  auto now = d_.Now();
  std::lock_guard lock(s_->mu);
  ExpireLocked(*s_, now);
  if (now < s_->lockedUntil) return ErrPairLocked;
  if (s_->session) return ErrPairBusy;
  auto code = lanpair::NewCode();
  if (!code.ok()) return code.error();
  auto id = RandomBytes(16);
  if (!id.ok()) return id.error();
  PairSession ses;
  ses.ID = base::Base64RawURLEncode(*id);
  ses.Code = *code;
  ses.Role = role;
  ses.Coexist = role == "manager" && now < s_->addUntil;
  if (ses.Coexist) s_->addUntil = {};
  ses.ByConsole = true;
  ses.Expires = now + kSessionLife;
  s_->session = std::move(ses);
  s_->lastStart = now;
  s_->started = true;
  base::Logf("guardian_lan_pairing_started role=%s coexist=%t by=console", role, s_->session->Coexist);
  return ConsolePair{*code, 120, d_.Identity.RouterID};
}

// Checks run from cheap to specific: source address, known path, trust store present, method, and
// only then the handler. Without a trust store the management and pairing paths answer 404, as if
// they did not exist.
Response LANAPI::ServeHTTP(const Request& r) {
  if (!FromLAN(r.Remote)) return PlainText(403, "forbidden");
  struct Route {
    std::string_view path, method;
    bool needsTrust;
  };
  static constexpr Route kRoutes[] = {
      {"/lan/v1/router", "GET", false},      {"/lan/v1/nonce", "GET", true},
      {"/lan/v1/manage", "POST", true},      {"/lan/v1/pair/start", "POST", true},
      {"/lan/v1/pair/finish", "POST", true}, {"/lan/v1/pair/confirm", "POST", true}};
  const Route* route = nullptr;
  for (const auto& rt : kRoutes)
    if (rt.path == r.Path) route = &rt;
  if (!route || (route->needsTrust && !d_.Trust)) return PlainText(404, "404 page not found");
  if (r.Method != route->method) {
    auto resp = PlainText(405, "method not allowed");
    resp.Headers.emplace_back("Allow", std::string(route->method));
    return resp;
  }
  auto now = d_.Now();
  ShowFn show{d_};

  if (r.Path == "/lan/v1/router") {
    Json info;
    info["schema_version"] = 1;
    info["qv"] = true;
    StatusView st = d_.Status ? d_.Status() : StatusView{};
    info["router_id"] = d_.Identity.RouterID;
    // Mode follows what is desired, not what is reached: it says tunnel as soon as protection is
    // wanted. The tunnel's health and server appear only if the core answers within a second, so a
    // stuck core delays this answer but does not fail it.
    info["mode"] = "direct";
    info["protection"] = st.ProtectionState;
    if (st.Desired == "on") {
      info["mode"] = "tunnel";
      if (d_.Core) {
        auto [cctx, cancel] = base::WithTimeout(r.Ctx, 1s);
        auto core = d_.Core(cctx);
        cancel({});
        if (core.ok() && core->Reachable) {
          if (core->TunnelHealthy) info["tunnel_healthy"] = *core->TunnelHealthy;
          if (!core->Server.empty()) info["server"] = core->Server;
        }
      }
    }
    info["version"] = d_.Version;
    Response resp;
    resp.Headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
    // Replacing invalid UTF-8 keeps dump from throwing when a status text or server name holds bad
    // bytes.
    resp.Body = info.dump(-1, ' ', false, Json::error_handler_t::replace);
    return resp;
  }

  if (r.Path == "/lan/v1/nonce") {
    auto raw = RandomBytes(32);
    if (!raw.ok()) return Code(500, "lan_internal");
    std::string nonce = base::Base64RawURLEncode(*raw);
    {
      std::lock_guard lock(s_->mu);
      std::erase_if(s_->nonces, [&](const auto& kv) { return now - kv.second > kNonceLife; });
      // Making room before the insert keeps the map at 64 entries or fewer. A client that asks for
      // many nonces pushes out the oldest, and their holders must fetch a new one.
      while (s_->nonces.size() >= kMaxNonces) {
        auto oldest = std::min_element(s_->nonces.begin(), s_->nonces.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        s_->nonces.erase(oldest);
      }
      s_->nonces[nonce] = now;
    }
    return JSONAnswer(200, Json{{"nonce", nonce}});
  }

  if (r.Path == "/lan/v1/manage") {
    auto body = DecodeLANBody(r.Body, {"action", "arg", "nonce", "key_id", "sig"});
    if (!body) return Code(400, "lan_bad_request");
    auto& b = *body;
    // The signed text joins its fields with line breaks, so a break inside a field would make it
    // ambiguous: action "a\nb" with arg "c" gives the same text as action "a" with arg "b\nc". The
    // signature itself is not part of that text and is not checked here.
    for (const char* k : {"action", "arg", "nonce", "key_id"})
      if (HasLineBreak(b[k])) return Code(400, "lan_bad_request");
    {
      std::lock_guard lock(s_->mu);
      auto it = s_->nonces.find(b["nonce"]);
      bool ok = it != s_->nonces.end() && now - it->second <= kNonceLife;
      // The nonce is spent on first sight, before the key and signature are looked at, so a
      // request cannot be replayed and a failed one needs a fresh nonce. Look-up and removal share
      // one lock, so two requests cannot both use it.
      if (it != s_->nonces.end()) s_->nonces.erase(it);
      if (!ok) return Code(403, "lan_nonce_invalid");
    }
    const std::string& action = b["action"];
    const std::string& arg = b["arg"];
    auto entry = d_.Trust->Find(b["key_id"]);
    if (!entry) {
      base::Logf("guardian_lan_manage_rejected reason=not_trusted key=%q action=%q", b["key_id"], action);
      return Code(403, "lan_not_trusted");
    }
    if (!VerifyLANSignature(SignedText(d_.Identity.RouterID, b["nonce"], action, arg), b["sig"], *entry)) {
      base::Logf("guardian_lan_manage_rejected reason=bad_signature key=%s action=%q", entry->KeyID, action);
      return Code(403, "lan_bad_signature");
    }
    // Viewers may only ask for status. An unknown action from a viewer therefore ends here with
    // 403, and only managers get lan_unknown_action.
    if (action != "status" && entry->Role != "manager") return Code(403, "lan_forbidden_role");
    std::string actor = "lan_key=" + entry->KeyID;
    if (action == "mode") {
      if (arg != "tunnel" && arg != "direct") return Code(400, "lan_bad_request");
      base::Logf("guardian_lan_mutation action=mode arg=%s key=%s name=%q", arg, entry->KeyID, entry->Name);
      // The change runs on its own 60-second context, so a phone that drops its connection does
      // not cancel it halfway.
      base::Error err = d_.SetMode ? d_.SetMode(Detached(60s), arg == "tunnel")
                                   : base::New("protection cannot be changed from the LAN in this build");
      if (err) {
        base::Logf("guardian_lan_mutation_failed action=mode arg=%s key=%s err=%v", arg, entry->KeyID, err);
        return Code(500, "lan_mode_failed");
      }
      return JSONAnswer(200, Json{{"mode", arg}});
    }
    if (action == "remove") {
      auto removed = d_.Trust->Remove(arg);
      if (!removed.ok()) return Code(500, "lan_trust_write_failed");
      if (!*removed) return Code(404, "lan_unknown_key");
      base::Logf("guardian_lan_mutation action=remove arg=%s key=%s name=%q", arg, entry->KeyID, entry->Name);
      return JSONAnswer(200, Json{{"removed", arg}});
    }
    if (action == "server") {
      // A switch already running is answered with 409 at once instead of queueing a second one.
      // The lock is held until this branch returns, so it covers the whole switch.
      std::unique_lock switchLock(*d_.ServerSwitchLock, std::try_to_lock);
      if (!switchLock.owns_lock()) return Code(409, "servers_switch_busy");
      base::Logf("guardian_lan_mutation action=server arg=%q key=%s name=%q", arg, entry->KeyID, entry->Name);
      if (!d_.SwitchServer)
        return JSONAnswer(501, Json{{"error", "server switch unavailable: not wired in this Guardian"}});
      auto ans = d_.SwitchServer(r.Ctx, arg, actor);
      Response resp;
      resp.Status = ans.Status;
      resp.Headers = {{"Content-Type", "application/json"}};
      resp.Body = ans.JSONBody;
      return resp;
    }
    if (action == "status") {
      Json out;
      out["you"] = PublicJSON(*entry);
      Json servers = Json::array();
      std::string current;
      // Lists that cannot be read are sent as empty arrays; status still succeeds and tells the
      // phone its own entry.
      if (d_.ListServers) {
        if (auto list = d_.ListServers(); list.ok()) {
          for (const auto& n : list->Names) servers.push_back(n);
          current = list->Current;
        }
      }
      out["servers"] = std::move(servers);
      if (!current.empty()) out["current"] = current;
      Json trusted = Json::array();
      if (auto all = d_.Trust->List(); all.ok())
        for (const auto& e : *all) trusted.push_back(PublicJSON(e));
      out["trusted"] = std::move(trusted);
      return JSONAnswer(200, out);
    }
    if (action == "add_manager") {
      {
        std::lock_guard lock(s_->mu);
        // Opens or extends the window in which the next manager pairing is added beside the
        // present managers instead of replacing those that were paired.
        s_->addUntil = now + kSessionLife;
      }
      base::Logf("guardian_lan_mutation action=add_manager key=%s name=%q", entry->KeyID, entry->Name);
      return JSONAnswer(200, Json{{"window_seconds", 120}});
    }
    return Code(400, "lan_unknown_action");
  }

  if (r.Path == "/lan/v1/pair/start") {
    auto body = DecodeLANBody(r.Body, {"role"});
    if (!body) return Code(400, "lan_bad_request");
    std::string role = (*body)["role"];
    if (role != "manager" && role != "viewer") return Code(400, "lan_bad_request");
    std::string code, id;
    bool coexist = false;
    {
      std::unique_lock lock(s_->mu);
      bool dropped = ExpireLocked(*s_, now);
      // Refusing releases mu before clearing the display, since that call may take seconds and
      // other requests need the lock.
      auto refuse = [&](int status, std::string_view c) {
        lock.unlock();
        if (dropped) (void)show({"pair-clear"});
        return Code(status, c);
      };
      if (now < s_->lockedUntil) return refuse(429, "pair_locked");
      // A session opened at the console is handed to a phone asking for the same role; the code is
      // not in the answer, so the user must still read it there. The remaining time is rounded
      // down: 75.9 seconds gives 75.
      if (s_->session && s_->session->ByConsole && s_->session->Role == role) {
        auto left = std::chrono::duration_cast<std::chrono::seconds>(s_->session->Expires - now).count();
        return JSONAnswer(200, Json{{"session", s_->session->ID}, {"expires_in", left}});
      }
      if (s_->session) return refuse(409, "pair_busy");
      if (s_->started && now - s_->lastStart < kStartSpacing) return refuse(429, "pair_rate_limited");
      auto c = lanpair::NewCode();
      auto raw = RandomBytes(16);
      if (!c.ok() || !raw.ok()) return Code(500, "lan_internal");
      PairSession ses;
      ses.ID = base::Base64RawURLEncode(*raw);
      ses.Code = *c;
      ses.Role = role;
      ses.Coexist = role == "manager" && now < s_->addUntil;
      if (ses.Coexist) s_->addUntil = {};
      ses.Expires = now + kSessionLife;
      code = ses.Code;
      id = ses.ID;
      coexist = ses.Coexist;
      // The session is stored before the code is shown, so a second start arriving while the
      // display program runs finds it and gets pair_busy.
      s_->session = std::move(ses);
      s_->lastStart = now;
      s_->started = true;
    }
    if (auto err = show({"pair-show", code})) {
      {
        std::lock_guard lock(s_->mu);
        // mu was free while the display ran, so the id is compared to avoid removing a newer
        // session. This end is not a burn, but the start still counts for the 60-second spacing.
        if (s_->session && s_->session->ID == id) s_->session.reset();
      }
      base::Logf("guardian_lan_pairing_no_screen err=%v", err);
      return Code(409, "pair_console_required");
    }
    base::Logf("guardian_lan_pairing_started role=%s coexist=%t", role, coexist);
    // Clears the display when time runs out and no further request comes. It holds this object and
    // its dependencies by reference, so both must outlive the timer. A session that was completed
    // or replaced has another id or is gone, and is left alone.
    auto expire = [this, id, show] {
      bool dropped = false;
      {
        std::lock_guard lock(s_->mu);
        // The added second makes a timer that fires slightly early still end the session: at 119.5
        // seconds the check sees 120.5, which is past 120.
        if (s_->session && s_->session->ID == id) dropped = ExpireLocked(*s_, d_.Now() + 1s);
      }
      if (dropped) (void)show({"pair-clear"});
    };
    std::function<void(std::chrono::seconds, std::function<void()>)> after = d_.After;
    if (!after) {
      std::lock_guard lock(s_->timerMu);
      after = s_->runAfter;
    }
    // With no timer at all the session still ends, at the next pairing call that runs
    // ExpireLocked.
    if (after) after(std::chrono::duration_cast<std::chrono::seconds>(kSessionLife), expire);
    return JSONAnswer(200, Json{{"session", id}, {"expires_in", 120}});
  }

  if (r.Path == "/lan/v1/pair/finish") {
    auto body = DecodeLANBody(r.Body, {"session", "msg_a", "phone_key", "name"});
    if (!body) return Code(400, "lan_bad_request");
    auto& b = *body;
    std::string code, role;
    {
      std::unique_lock lock(s_->mu);
      bool dropped = false;
      PairSession* ses = LiveSessionLocked(*s_, b["session"], now, dropped);
      if (!ses) {
        lock.unlock();
        if (dropped) (void)show({"pair-clear"});
        return Code(404, "pair_no_session");
      }
      // Each finish is one guess at the code and is counted before its contents are decoded, so
      // malformed messages use up attempts too. Five are allowed; the sixth ends the session and
      // burns it.
      if (++ses->Attempts > kMaxAttempts) {
        s_->session.reset();
        BurnLocked(*s_, now);
        lock.unlock();
        (void)show({"pair-clear"});
        base::Logf("guardian_lan_pairing_code_exhausted");
        return Code(403, "pair_code_exhausted");
      }
      code = ses->Code;
      role = ses->Role;
    }
    auto phoneKey = base::Base64Decode(b["phone_key"]);
    auto msgA = base::Base64Decode(b["msg_a"]);
    if (!phoneKey.ok() || !msgA.ok() || !IsP256SPKI(*phoneKey)) return Code(400, "pair_bad_message");
    // The exchange runs without mu on copies of the code and role. It is given the router id,
    // session, role and phone key along with the code.
    auto ex = lanpair::RouterExchange(code, *msgA, {d_.Identity.RouterID, b["session"], role, *phoneKey});
    if (!ex.ok()) return Code(400, "pair_bad_message");
    {
      std::lock_guard lock(s_->mu);
      // The session may have ended during the exchange, so its id is checked again. A repeated
      // finish overwrites the earlier pending exchange, and only the last one can be confirmed.
      if (s_->session && s_->session->ID == b["session"])
        s_->session->Pend = PairSession::Pending{*phoneKey, PairDeviceName(b["name"]), ex->PhoneTag};
    }
    return JSONAnswer(200, Json{{"msg_b", base::Base64Encode(ex->MsgB)},
                                {"confirm_router", base::Base64Encode(ex->RouterTag)}});
  }

  // /lan/v1/pair/confirm
  auto body = DecodeLANBody(r.Body, {"session", "confirm_phone"});
  if (!body) return Code(400, "lan_bad_request");
  auto& b = *body;
  // A tag that does not decode is compared by the bytes decoded before the fault.
  std::string tag = Base64DecodePrefix(b["confirm_phone"]);
  PairSession::Pending pend;
  std::string role;
  bool coexist = false;
  {
    std::unique_lock lock(s_->mu);
    bool dropped = false;
    PairSession* ses = LiveSessionLocked(*s_, b["session"], now, dropped);
    if (!ses || !ses->Pend) {
      lock.unlock();
      if (dropped) (void)show({"pair-clear"});
      return Code(404, "pair_no_session");
    }
    pend = std::move(*ses->Pend);
    // The pending exchange is taken before the tags are compared, so each finish allows one
    // confirm. After a wrong tag the session lives on, but the phone must run finish again, which
    // uses another attempt.
    ses->Pend.reset();
    if (!ConstantTimeEqual(tag, pend.Expect)) return Code(403, "pair_failed");
    role = ses->Role;
    coexist = ses->Coexist;
    // Ending the session under the same lock as the check means a code pairs one phone only. If
    // the trust store then fails to write, pairing has to start over.
    s_->session.reset();
  }
  TrustEntry e;
  e.KeyID = LANKeyID(pend.PhoneKey);
  e.Key = base::Base64Encode(pend.PhoneKey);
  e.Role = role;
  e.Source = "pairing";
  e.Name = pend.Name;
  e.AddedAt = base::FormatRFC3339Nano(now);
  // A new manager normally takes the place of the managers that came by pairing; it is added
  // beside them only if an add_manager window was open when the session started. Viewers are just
  // added.
  base::Error err = role == "manager" && !coexist ? d_.Trust->ReplacePairingManagers(e) : d_.Trust->Add(e);
  (void)show({"pair-clear"});
  if (err) {
    base::Logf("guardian_lan_pairing_trust_write_failed err=%v", err);
    return Code(500, "lan_trust_write_failed");
  }
  (void)show({"pair-done", pend.Name});
  base::Logf("guardian_lan_paired role=%s key=%s name=%q coexist=%t", role, e.KeyID, pend.Name, coexist);
  return JSONAnswer(200, Json{{"key_id", e.KeyID}, {"role", role}, {"router_id", d_.Identity.RouterID}});
}

ListenPlan LANListenAddrs(const std::vector<gateway::IfaceCIDR>& ifaces,
                          const std::vector<std::string>& lanCIDRs) {
  std::vector<std::string> texts = lanCIDRs.empty() ? gateway::SelectLANCIDRs(ifaces) : lanCIDRs;
  std::vector<base::IPPrefix> prefixes;
  for (const auto& t : texts) {
    auto p = base::IPPrefix::Parse(base::TrimSpace(t));
    if (!p || !p->Addr().Is4()) continue;
    prefixes.push_back(p->Masked());
  }
  ListenPlan plan;
  for (const auto& iface : ifaces) {
    std::string_view cidr = base::TrimSpace(iface.CIDR);
    auto slash = cidr.find('/');
    auto ip = base::IPAddr::Parse(cidr.substr(0, slash));
    if (!ip) continue;
    auto a = ip->Unmap();
    if (!a.Is4() || a.IsLoopback() || a.IsUnspecified()) continue;
    // An address found on two interfaces is taken once, since binding it twice would fail.
    if (std::find(plan.Addrs.begin(), plan.Addrs.end(), a) != plan.Addrs.end()) continue;
    for (const auto& p : prefixes) {
      if (p.Contains(a)) {
        plan.Addrs.push_back(a);
        plan.Clients.push_back(p);
        break;
      }
    }
  }
  return plan;
}

// Cleans a name sent by the phone before it is stored, logged and shown. Spaces at the ends go
// first, then control and format characters, which do not count towards the limit of 40 code
// points. A space, U+200B and "Ann" give "Ann"; a name with nothing left becomes "iPhone".
std::string PairDeviceName(std::string_view name) {
  auto runes = Runes(name);
  size_t lo = 0, hi = runes.size();
  while (lo < hi && IsUnicodeSpace(runes[lo])) ++lo;
  while (hi > lo && IsUnicodeSpace(runes[hi - 1])) --hi;
  std::string out;
  size_t kept = 0;
  for (size_t i = lo; i < hi && kept < 40; ++i) {
    if (IsControl(runes[i]) || IsFormat(runes[i])) continue;
    base::AppendRune(out, static_cast<int32_t>(runes[i]));
    ++kept;
  }
  return out.empty() ? "iPhone" : out;
}

bool IsP256SPKI(std::string_view der) {
  return ParseP256(der) != nullptr;
}

std::string SignedText(std::string_view routerID, std::string_view nonce, std::string_view action,
                       std::string_view arg) {
  std::string t = "qv-lan/1\n";
  t.append(routerID).append("\n").append(nonce).append("\n").append(action).append("\n").append(arg);
  return t;
}

// Used as the display when none is supplied. Since it always fails, phones cannot start pairing
// and get pair_console_required, while StartConsolePairing still works because it calls no
// display.
base::Error RouterHookRunner(const base::Context&, const std::vector<std::string>&) {
  return base::New("no trusted router-mode-hook next to the config");
}

// Returns null outside router mode, without a configuration path, or when the identity cannot be
// loaded, so callers must expect no API. The controller is kept as a plain pointer inside SetMode
// and must outlive the returned object.
std::unique_ptr<LANAPI> LANAPIFor(const config::Config* cfg, const std::string& configPath, Deps d,
                                  Controller* controller) {
  if (!cfg || cfg->Mode != "router" || configPath.empty()) return nullptr;
  // Keeps the trailing slash: /etc/qv/config.yaml gives /etc/qv/, and a bare config.yaml gives an
  // empty text, so the files are looked up in the working directory.
  std::string dir =
      configPath.substr(0, configPath.rfind('/') == std::string::npos ? 0 : configPath.rfind('/') + 1);
  auto id = LoadOrCreateRouterIdentity(dir + "router-identity.pem");
  if (!id.ok()) {
    base::Logf("guardian_lan_api_disabled err=%v", id.error());
    return nullptr;
  }
  d.Identity = std::move(*id);
  d.LANCIDRs = cfg->Router.LANCIDRs;
  if (controller) {
    d.Trust = std::make_shared<TrustStore>(dir + "router-trust.json");
    if (!d.Display) d.Display = RouterHookRunner;
    d.SetMode = [controller](const base::Context& ctx, bool on) {
      return on ? controller->Up(ctx) : controller->Down(ctx);
    };
    // The list is read from the configuration at each call, so servers added later show up without
    // a restart.
    d.ListServers = [configPath]() -> base::Result<ServerList> {
      auto list = setup::ListServers(configPath);
      if (!list.ok()) return list.error();
      ServerList out;
      for (const auto& s : list->Servers) out.Names.push_back(s.Name);
      out.Current = list->Current;
      return out;
    };
  }
  return std::make_unique<LANAPI>(std::move(d));
}

}  // namespace qv::lanapi
