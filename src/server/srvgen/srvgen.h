#pragma once
// The sing-box server configuration of a VPS: fresh credentials for a VLESS-REALITY inbound,
// a hysteria2 inbound or both on one port, the document that carries them with the hardened
// route, the client links that match, and edits of an existing document as text (users,
// hardening, listening ports). Nothing here reads or writes a file; the SNI check is the one
// network call.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qv::srvgen {

// The borrowed TLS site when none is given: a large public site with a small chain.
inline constexpr const char* kDefaultSNI = "www.cloudflare.com";
// A large site whose chain is known to be too big for the borrowed handshake.
inline constexpr const char* kOversizedChainSite = "www.microsoft.com";
// Sites with small chains, the first being the default.
inline constexpr const char* kSmallChainSites[] = {"www.cloudflare.com", "www.apple.com", "www.mozilla.org"};
// The biggest certificate chain (DER bytes summed) the borrowed handshake is trusted with.
inline constexpr int kMaxRealityChain = 4500;
// The loopback port of the fleet's blob store, the one loopback destination the tunnel may reach.
inline constexpr int kBlobStorePort = 51781;

struct RealityParams {
  std::string Host;
  int Port = 0;
  std::string SNI;
  std::string UUID;
  std::string ShortID;
  std::string PrivateKey;
  std::string PublicKey;
};

struct HysteriaParams {
  std::string Host;
  int Port = 0;
  std::string SNI;
  std::string Password;
  std::string ObfsPassword;
  std::string CertPEM;
  std::string KeyPEM;
};

struct CombinedParams {
  RealityParams Reality;
  HysteriaParams Hysteria;
};

base::Result<RealityParams> GenerateReality(const std::string& host, const std::string& sni, int port);
base::Result<HysteriaParams> GenerateHysteria2(const std::string& host, const std::string& sni, int port);

// The document with that one inbound; keys sorted, two-space indentation, < > & escaped,
// no final newline.
base::Result<std::string> ServerConfig(const RealityParams& p);
base::Result<std::string> ServerConfig(const HysteriaParams& p);
// REALITY first, then hysteria2.
base::Result<std::string> CombinedServerConfig(const CombinedParams& p);

std::string ClientLink(const RealityParams& p);
std::string ClientLink(const HysteriaParams& p);

// A new route object: resolve, the blob store allowed, private and special ranges rejected,
// final direct.
nlohmann::json HardenedRoute();

// ---- edits of an existing document ----

struct Listener {
  std::string Proto;  // "tcp" or "udp"
  int Port = 0;
  std::string String() const;  // "tcp/443"
  bool operator==(const Listener&) const = default;
};

// "hardened", "custom" or "no_rules".
base::Result<std::string> HardenState(const std::string& text);
struct HardenResult {
  std::string Text;
  bool Changed = false;
};
// The input unchanged when already hardened; else the route replaced by the hardened one.
base::Result<HardenResult> Harden(const std::string& text);
base::Result<std::vector<Listener>> Listeners(const std::string& text);

base::Result<std::string> AddRealityUser(const std::string& text, const std::string& uuid);
base::Result<std::string> RemoveRealityUser(const std::string& text, const std::string& uuid);
base::Result<bool> HasRealityUser(const std::string& text, const std::string& uuid);
base::Result<std::string> AddHysteria2User(const std::string& text, const std::string& password);
base::Result<std::string> RemoveHysteria2User(const std::string& text, const std::string& password);
// Many user edits in order, as AddRealityUser and AddHysteria2User (Add; a password only when
// not empty) or RemoveRealityUser and RemoveHysteria2User (each only where the user is there)
// would make them one by one, on one reading of the document. Changed counts the edits that
// changed it; the text comes back as given when none did. The errors of those functions.
struct UserEdit {
  std::string UUID, Password;
  bool Add = true;
};
struct UserEditResult {
  std::string Text;
  int64_t Changed = 0;
};
base::Result<UserEditResult> ApplyUserEdits(const std::string& text, const std::vector<UserEdit>& edits);

// Advice texts for a REALITY site (empty when it is fine): TLS 1.3 with X25519 must work
// against the system's trust store, and the chain must not be too large.
std::vector<std::string> CheckRealitySNI(const std::string& sni);

}  // namespace qv::srvgen
