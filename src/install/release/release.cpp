/*
 * Reads release metadata strictly, then answers questions about it. Load hands the file's text to
 * Parse, which returns an Info only when every field passes its rules. The caller then compares
 * the Info with a platform, or with a file's bytes through their SHA-256. Neither check changes
 * the Info, so they can run in either order.
 */
#include "install/release/release.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"

namespace qv::release {
namespace {

// 64 hexadecimal digits make 32 bytes; 62 digits decode to 31 and are refused.
base::Result<std::string> digestBytes(const std::string& hex) {
  auto d = base::HexDecode(hex);
  if (!d.ok() || d->size() != 32) return base::New("bad digest");
  return *d;
}

}  // namespace

base::Result<Info> Parse(const std::string& bytes) {
  // Depth is checked on the raw text, before a tree is built from it.
  if (auto err = base::CheckJSONDepth(bytes)) return base::Errorf("release metadata invalid: %w", err);
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(bytes);
  } catch (const std::exception& e) {
    return base::Errorf("release metadata invalid: %w", base::New(e.what()));
  }
  // Shape errors share this prefix; the value rules after the loop have messages of their own.
  auto invalid = [](const std::string& why) { return base::Errorf("release metadata invalid: %w", base::New(why)); };
  if (!j.is_object()) return invalid("not a JSON object");
  Info info;
  // nlohmann iterates keys in sorted order, so with several bad fields the one reported first
  // depends on its name, not its place in the file.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const auto& v = it.value();
    if (k == "schema_version") {
      if (!v.is_number_integer()) return invalid("schema_version is not an integer");
      info.SchemaVersion = v.get<int>();
    } else if (k == "version" || k == "platform") {
      if (!v.is_string()) return invalid(k + " is not a string");
      (k == "version" ? info.Version : info.Platform) = v.get<std::string>();
    } else if (k == "assets") {
      if (!v.is_object()) return invalid("assets is not an object");
      for (auto a = v.begin(); a != v.end(); ++a) {
        if (!a.value().is_string()) return invalid("asset digest is not a string");
        info.Assets[a.key()] = a.value().get<std::string>();
      }
    } else {
      return invalid(base::Sprintf("unknown field %q", k));
    }
  }
  // A missing key leaves its default (0 or empty), so these checks catch absent fields as well as
  // bad values.
  if (info.SchemaVersion != 1) return base::Errorf("release schema_version %d unsupported", info.SchemaVersion);
  if (info.Version.empty()) return base::New("release version empty");
  if (info.Platform.empty()) return base::New("release platform empty");
  if (info.Assets.empty()) return base::New("release assets empty");
  // One bad entry refuses the whole file, even if nobody asks for that asset.
  for (const auto& [name, digest] : info.Assets) {
    if (name.empty()) return base::New("release asset name empty");
    if (!digestBytes(digest).ok()) return base::Errorf("release asset %q digest invalid", name);
  }
  return info;
}

base::Result<Info> Load(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data.ok()) return data.error();
  return Parse(*data);
}

base::Error Info::MatchesPlatform(const std::string& system, const std::string& arch) const {
  // The comparison is exact, case included: "Windows/amd64" does not match "windows/amd64".
  std::string want = system + "/" + arch;
  if (Platform != want) return base::Errorf("release platform %q does not match %q", Platform, want);
  return {};
}

base::Error Info::VerifyAsset(const std::string& name, const std::string& bytes) const {
  auto it = Assets.find(name);
  if (it == Assets.end()) return base::Errorf("release has no asset %q", name);
  // Assets is a public field, so an Info not built by Parse may hold bad hexadecimal. Comparing
  // decoded bytes also makes upper and lower case digits equal.
  auto hex = base::HexDecode(it->second);
  if (!hex.ok()) return base::Errorf("release asset %q digest invalid", name);
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sum);
  // A digest of another length never matches; every byte is compared either way.
  bool same = hex->size() == sizeof sum && CRYPTO_memcmp(hex->data(), sum, sizeof sum) == 0;
  if (!same) return base::Errorf("release asset %q digest mismatch", name);
  return {};
}

}  // namespace qv::release
