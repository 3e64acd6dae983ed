/*
 * Turns a server link into a blob id and a key, and seals a routing policy under them. Derive
 * picks the first REALITY link and stretches three of its values into one master secret, from
 * which the id and the key are made separately. Seal writes the policy as JSON and encrypts it
 * with that key, bound to that id. Nothing is kept between calls.
 */
#include "fleet/policysync/policysync.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "model/linkkind/linkkind.h"
#include "model/qvlink/qvlink.h"
#include "outbound/singboxout/vless.h"

namespace qv::policysync {
namespace {

// The four labels; each program that reads these blobs must use the same.
constexpr std::string_view kSaltLabel = "qv-policy-sync";  // 14 bytes
constexpr std::string_view kInfoLabel = "v1";              // 2 bytes
constexpr std::string_view kIDLabel = "blob-id";           // 7 bytes
constexpr std::string_view kKeyLabel = "key";              // 3 bytes
// A label changed by accident would move every id and key, and blobs already stored would no
// longer be found; this catches a change in length.
static_assert(kSaltLabel.size() == 14 && kInfoLabel.size() == 2 && kIDLabel.size() == 7 &&
              kKeyLabel.size() == 3);

// Starting from an array makes an empty list come out as [] and not null.
base::Json list(const std::vector<std::string>& v) {
  base::Json a = base::Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

base::Result<Derived> Derive(const std::string& text) {
  std::string t(base::TrimSpace(text));
  std::vector<std::string> links;
  if (base::HasPrefix(t, "qv://") || base::HasPrefix(t, "qvlink://")) {
    auto all = qvlink::DecodeAll(t);
    if (!all.ok()) return all.error();
    links = std::move(*all);
  } else {
    links.push_back(t);
  }
  // The order within a bundle decides which link is used. A REALITY link that does not parse ends
  // the search with its error; later links are not tried.
  for (const auto& l : links) {
    if (linkkind::Kind(l) != linkkind::kReality) continue;
    auto v = singboxout::ParseVless(l);
    if (!v.ok()) return v.error();
    std::string secret = v->UUID;
    // The zero bytes keep the parts apart: without them "ab" with "c" and "a" with "bc" would give
    // the same secret.
    secret.push_back('\0');
    secret += v->PublicKey;
    secret.push_back('\0');
    secret += v->ShortID;
    std::string master = base::HKDFSHA256(secret, kSaltLabel, kInfoLabel, 32);
    Derived d;
    // The HMAC is 32 bytes, 64 hex characters, of which the first 32 are kept, the length the
    // store demands. The store sees this id, and a separate label for the key means that the id
    // does not give the key away.
    d.BlobID = base::HexEncode(base::HMACSHA256(master, kIDLabel)).substr(0, 32);
    d.Key = base::HMACSHA256(master, kKeyLabel);
    return d;
  }
  return base::New(
      "rules can only be synced through a reality server link (vless://, or a qv:// link that contains one)");
}

std::string PolicyJSON(const Policy& p) {
  base::Json j = base::Json::object();
  j["version"] = p.Version;
  j["updated_at"] = p.UpdatedAt;
  j["global"] = p.Global;
  j["direct"] = list(p.Direct);
  j["proxy"] = list(p.Proxy);
  return base::DumpHTMLSafe(j);
}

base::Result<std::string> Seal(const std::string& blobID, const std::string& key, int64_t version,
                               const std::string& updatedAt, bool global,
                               const std::vector<std::string>& direct,
                               const std::vector<std::string>& proxy) {
  if (key.empty()) return base::New("no key");
  std::string text = PolicyJSON(Policy{version, updatedAt, global, direct, proxy});
  // The key is the same for every push from one link, and GCM breaks down when a nonce is used
  // twice under one key.
  auto nonce = base::RandomBytes(base::kGCMNonceSize);
  if (!nonce.ok()) return nonce.error();
  // With the id as additional data, a blob put under another id does not open.
  auto ct = base::AESGCMSeal(key, *nonce, text, blobID);
  if (!ct.ok()) return ct.error();
  return "qvps1" + *nonce + *ct;
}

}  // namespace qv::policysync
