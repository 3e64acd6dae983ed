/*
 * Decides whether an update manifest may be used, and reads the release tag a download site names.
 * ParseAndVerify decodes the key, checks the signature, cuts out the first JSON value, decodes it
 * and validates both lists; the first failure ends it. The decode helpers throw, and
 * ParseAndVerify turns the exceptions into returned errors, so they must be called inside its try
 * block. FindAsset then picks an entry from the result. Tags are judged by their text alone.
 */
#include "install/releasemanifest/releasemanifest.h"

#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

namespace qv::releasemanifest {
namespace {

// Compiled once, on first use. The longest match is 1 + 1 + 62 = 64 characters.
const std::regex& tagPattern() {
  static const std::regex re("^v[0-9][0-9A-Za-z.+-]{0,62}$");
  return re;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool verifyEd25519(const std::string& key, const std::string& msg, const std::string& sig) {
  // A raw Ed25519 signature is 64 bytes, so base64 text of one (88 characters) fails here.
  if (sig.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing; the message therefore goes in whole,
  // in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // OpenSSL can return 0 or a negative number on failure, so the result is compared with 1 and not
  // merely tested for non-zero.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

// Where the first JSON value of the text ends (one past it), or npos when it never closes.
// Only objects and arrays are scanned; anything else is left to the decoder to refuse.
size_t firstValueEnd(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) i++;
  if (i >= s.size() || (s[i] != '{' && s[i] != '[')) return std::string::npos;
  // One counter serves both bracket kinds, so `{]` counts as closed; the parser refuses such text
  // later. In `{"a":"}"}x` the brace at index 6 is inside a string and skipped, the one at index 8
  // brings the depth to 0, and 9 is returned.
  int depth = 0;
  bool inString = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (inString) {
      // Skips the escaped character, so `\"` does not end the string.
      if (c == '\\') i++;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') depth++;
    else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string::npos;
}

// Not derived from std::exception, so it needs its own catch clause; without one it would escape
// ParseAndVerify.
struct DecodeError {
  std::string Text;
};

// Null reads as an empty string, the same as a missing key, and is left to the later rules to
// refuse.
std::string str(const nlohmann::json& v, const char* field) {
  if (v.is_null()) return "";
  if (!v.is_string()) throw DecodeError{base::Sprintf("field %s: expected a string", field)};
  return v.get<std::string>();
}

Asset decodeAsset(const nlohmann::json& j, const char* list) {
  if (!j.is_object()) throw DecodeError{base::Sprintf("field %s: expected an object", list)};
  Asset a;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    if (k == "platform") a.Platform = str(*it, "platform");
    else if (k == "name") a.Name = str(*it, "name");
    else if (k == "sha256") a.SHA256 = str(*it, "sha256");
    else if (k == "size") {
      // Size stays 0, which ValidateAssets refuses.
      if (it->is_null()) continue;
      if (!it->is_number_integer()) throw DecodeError{"field size: expected a 64-bit integer"};
      // nlohmann stores non-negative integers as unsigned. 9223372036854775808 is one past
      // INT64_MAX and would turn negative in the conversion below.
      if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        throw DecodeError{"field size: number out of range"};
      a.Size = it->get<int64_t>();
    } else {
      throw DecodeError{base::Sprintf("unknown field %q", k)};
    }
  }
  return a;
}

// Null counts as an empty list: refused later for "assets", accepted for "packages".
std::vector<Asset> decodeList(const nlohmann::json& j, const char* list) {
  std::vector<Asset> out;
  if (j.is_null()) return out;
  if (!j.is_array()) throw DecodeError{base::Sprintf("field %s: expected a list", list)};
  for (const auto& e : j) out.push_back(decodeAsset(e, list));
  return out;
}

}  // namespace

// Entries are checked in list order and the first broken rule is returned, so later entries may go
// unchecked.
base::Error ValidateAssets(const std::vector<Asset>& assets) {
  std::set<std::string> seen;
  for (const Asset& a : assets) {
    if (base::TrimSpace(a.Platform).empty() || base::TrimSpace(a.Name).empty())
      return base::New("update manifest asset missing platform or name");
    // The platform is compared as written, not trimmed: "windows/amd64" and " windows/amd64" are
    // two platforms.
    if (!seen.insert(a.Platform).second) return base::Errorf("update manifest has duplicate platform %q", a.Platform);
    // Length comes before decoding, so 63 digits give this plain message, while 64 characters with
    // a "g" among them give the decoder's reason below.
    if (a.SHA256.size() != 64) return base::Errorf("update manifest asset %q has invalid SHA256", a.Name);
    auto hex = base::HexDecode(a.SHA256);
    if (!hex.ok()) return base::Errorf("update manifest asset %q has invalid SHA256: %w", a.Name, hex.error());
    if (a.Size <= 0) return base::Errorf("update manifest asset %q has invalid size", a.Name);
  }
  return {};
}

base::Result<Manifest> ParseAndVerify(const std::string& manifest, const std::string& signature,
                                      const std::string& publicKeyBase64) {
  auto key = base::Base64Decode(base::TrimSpace(publicKeyBase64));
  if (!key.ok()) return base::Errorf("decode update public key: %w", key.error());
  if (key->size() != 32) return base::New("invalid update public key length");
  // This must stay ahead of all decoding: the parser should see no text that the key has not
  // signed.
  if (!verifyEd25519(*key, manifest, signature)) return base::New("invalid update manifest signature");

  // nlohmann refuses text after the value, so it gets the first value alone and the rest is judged
  // below. Without an end, the whole text goes to the parser, which reports the error.
  size_t end = firstValueEnd(manifest);
  std::string first = end == std::string::npos ? manifest : manifest.substr(0, end);
  Manifest m;
  try {
    if (auto err = base::CheckJSONDepth(first)) throw DecodeError{err.Message()};
    nlohmann::json j = nlohmann::json::parse(first);
    if (!j.is_object()) throw DecodeError{"expected a JSON object"};
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string& k = it.key();
      if (k == "version") m.Version = str(*it, "version");
      else if (k == "assets") m.Assets = decodeList(*it, "assets");
      else if (k == "packages") m.Packages = decodeList(*it, "packages");
      else throw DecodeError{base::Sprintf("unknown field %q", k)};
    }
  } catch (const DecodeError& e) {
    return base::Errorf("decode update manifest: %w", base::New(e.Text));
  } catch (const std::exception& e) {
    return base::Errorf("decode update manifest: %w", base::New(e.what()));
  }
  // Looks at the first character past the object and its white space; a second object starts with
  // `{` and is refused.
  if (end != std::string::npos) {
    size_t i = end;
    while (i < manifest.size() && isSpace(manifest[i])) i++;
    if (i < manifest.size() && manifest[i] != ']' && manifest[i] != '}')
      return base::New("decode update manifest: trailing JSON");
  }
  if (base::TrimSpace(m.Version).empty()) return base::New("update manifest missing version");
  if (m.Assets.empty()) return base::New("update manifest has no assets");
  // Each call starts with an empty set of platforms, so one platform may appear in both lists.
  if (base::Error e = ValidateAssets(m.Assets)) return e;
  if (base::Error e = ValidateAssets(m.Packages)) return e;
  return m;
}

base::Result<Asset> FindAsset(const Manifest& m, const std::string& platform) {
  // Platforms are unique in a validated manifest, so the first match is the sole one.
  for (const Asset& a : m.Assets)
    if (a.Platform == platform) return a;
  return base::Errorf("update manifest has no asset for %q", platform);
}

bool ValidTag(const std::string& tag) {
  // The pattern lets dots through, so "v1..2" matches it and is refused by the second test.
  return std::regex_match(tag, tagPattern()) && !base::Contains(tag, "..");
}

base::Result<std::string> ParseLatestTag(const std::string& content) {
  std::string tag(base::TrimSpace(content));
  if (ValidTag(tag)) return tag;
  // The file may really be an error page; 80 bytes of it are enough for a message.
  std::string shown = tag.size() > 80 ? tag.substr(0, 80) + "…" : tag;
  return base::Errorf("the download site's latest file does not name a release (%q)", shown);
}

}  // namespace qv::releasemanifest
