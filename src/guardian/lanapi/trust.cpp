/*
 * Keeps the list of trusted keys in one JSON file and derives the short IDs that name them.
 * Nothing is cached: every lookup or change reads the file again under fileMu_, and a change edits
 * the loaded list and writes it back whole. LoadLocked and SaveLocked take no lock themselves, so
 * their caller must hold fileMu_ across both, or two changes could overwrite each other.
 */
#include "guardian/lanapi/trust.h"

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/log.h"
#include "guardian/lanapi/identity.h"

namespace qv::lanapi {

// Hashes the key with SHA-256 and keeps the first 8 of the 32 bytes, which gives 16 hex
// characters.
std::string LANKeyID(std::string_view spkiDER) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(spkiDER.data()), spkiDER.size(), digest);
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(digest), 8));
}

std::string PublicAddedAt(std::string_view t) {
  // "2026-01-02T03:04:05.123Z" -> "2026-01-02T03:04:05Z"; the zone stays as stored.
  size_t dot = t.find('.', 19);
  // The date and time to the second fill positions 0 to 18, so a fraction's dot can only be at 19;
  // other text comes back unchanged.
  if (dot == std::string_view::npos || dot != 19) return std::string(t);
  size_t end = dot + 1;
  while (end < t.size() && t[end] >= '0' && t[end] <= '9') ++end;
  return std::string(t.substr(0, dot)) + std::string(t.substr(end));
}

// A missing file is an empty list, but any other failure is an error, so Add and Remove stop
// before overwriting a list they could not read.
base::Result<std::vector<TrustEntry>> TrustStore::LoadLocked() {
  auto data = base::ReadFileAtMost(path_, base::kMaxStateFileBytes);
  if (!data.ok()) {
    if (base::Is(data.error(), base::ErrNotExist)) return std::vector<TrustEntry>{};
    return data.error();
  }
  auto parsed = base::ParsePlainJson(*data);
  const nlohmann::json j = parsed.ok() ? std::move(*parsed) : nlohmann::json(nlohmann::json::value_t::discarded);
  if (j.is_discarded() || !(j.is_array() || j.is_null()))
    return base::Errorf("decode %s: not a JSON array of trusted keys", path_);
  std::vector<TrustEntry> out;
  if (j.is_null()) return out;
  for (const auto& e : j) {
    if (!e.is_object()) return base::Errorf("decode %s: not a JSON array of trusted keys", path_);
    // An absent or null field reads as empty text; one of another type fails the whole load, not
    // just its entry.
    auto text = [&](const char* k) -> base::Result<std::string> {
      auto it = e.find(k);
      if (it == e.end() || it->is_null()) return std::string();
      if (!it->is_string()) return base::Errorf("decode %s: %s is not a text", path_, k);
      return it->get<std::string>();
    };
    TrustEntry t;
    for (auto [key, field] :
         {std::pair{"key_id", &t.KeyID}, std::pair{"key", &t.Key}, std::pair{"role", &t.Role},
          std::pair{"source", &t.Source}, std::pair{"name", &t.Name}, std::pair{"added_at", &t.AddedAt}}) {
      auto v = text(key);
      if (!v.ok()) return v.error();
      *field = std::move(*v);
    }
    out.push_back(std::move(t));
  }
  return out;
}

base::Error TrustStore::SaveLocked(const std::vector<TrustEntry>& entries) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json o;
    o["key_id"] = e.KeyID;
    o["key"] = e.Key;
    o["role"] = e.Role;
    o["source"] = e.Source;
    if (!e.Name.empty()) o["name"] = e.Name;
    o["added_at"] = e.AddedAt;
    arr.push_back(std::move(o));
  }
  // Invalid UTF-8 in a field is written as the replacement character; the default handler would
  // throw.
  return base::WriteFileAtomic(
      path_, arr.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace), AdminOnlyWrite());
}

base::Result<std::vector<TrustEntry>> TrustStore::List() {
  std::lock_guard lock(fileMu_);
  return LoadLocked();
}

// Takes the lock through List, so it must not be called with fileMu_ held.
std::optional<TrustEntry> TrustStore::Find(std::string_view keyID) {
  auto entries = List();
  if (!entries.ok()) {
    base::Logf("guardian_lan_trust_unreadable path=%s err=%v (trusting nobody)", path_, entries.error());
    return std::nullopt;
  }
  for (auto& e : *entries)
    if (e.KeyID == keyID) return e;
  return std::nullopt;
}

base::Error TrustStore::Add(const TrustEntry& e) {
  std::lock_guard lock(fileMu_);
  auto entries = LoadLocked();
  if (!entries.ok()) return entries.error();
  // Dropping the old entry before the size check lets a known key be updated even when the list is
  // full.
  std::erase_if(*entries, [&](const TrustEntry& x) { return x.KeyID == e.KeyID; });
  if (entries->size() >= kMaxTrusted) return base::New("trust list is full");
  entries->push_back(e);
  return SaveLocked(*entries);
}

base::Error TrustStore::ReplacePairingManagers(const TrustEntry& e) {
  std::lock_guard lock(fileMu_);
  auto entries = LoadLocked();
  if (!entries.ok()) return entries.error();
  // With pairing managers A and B and an admin C stored, adding D leaves C and D.
  std::erase_if(*entries, [&](const TrustEntry& x) {
    return x.KeyID == e.KeyID || (x.Source == "pairing" && x.Role == "manager");
  });
  entries->push_back(e);
  return SaveLocked(*entries);
}

base::Result<bool> TrustStore::Remove(std::string_view keyID) {
  std::lock_guard lock(fileMu_);
  auto entries = LoadLocked();
  if (!entries.ok()) return entries.error();
  size_t before = entries->size();
  std::erase_if(*entries, [&](const TrustEntry& x) { return x.KeyID == keyID; });
  // An unknown ID returns false without rewriting the file.
  if (entries->size() == before) return false;
  if (auto err = SaveLocked(*entries)) return err;
  return true;
}

}  // namespace qv::lanapi
