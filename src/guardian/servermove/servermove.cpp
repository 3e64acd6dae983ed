/*
 * Keeps the record of a pending server move in a JSON file beside the configuration, and tells
 * from that record whether a reported runtime state still dates from before the move. Saving and
 * the text form share one encoder; loading goes through the decoder, which yields no record when
 * an essential part is absent. Two further functions read the configuration's current server and
 * compare the endpoints of two links.
 */
#include "guardian/servermove/servermove.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "core/setup/identity.h"
#include "guardian/state/store.h"
#include "model/config/config.h"

namespace qv::servermove {

namespace {

std::string Lower(std::string_view s) {
  return base::ToLower(base::TrimSpace(s));
}

// Collects the keys whose value is true: {"a":true,"b":false} gives just a. False means the key is
// missing or no object; an empty object passes here and is turned down by the decoder's final
// check.
bool ReadSet(const nlohmann::json& j, const char* key, std::set<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return false;
  for (auto e = it->begin(); e != it->end(); ++e)
    if (e.value().is_boolean() && e.value().get<bool>()) out.insert(e.key());
  return true;
}

}  // namespace

bool ServerAddressMove::Matches(const std::string& name, const std::string& digest) const {
  return Digest == digest && setup::SameServerName(Name, name);
}

bool ServerAddressMove::OnPreviousTransport(const std::string& digest, const std::string& primaryDigest,
                                            const status::RuntimeState& rt) const {
  // A reported digest decides alone, whatever the host says. One listed as previous still counts
  // as current when it equals either digest given.
  if (!rt.TransportDigest.empty())
    return PreviousDigests.count(rt.TransportDigest) > 0 && rt.TransportDigest != digest &&
           rt.TransportDigest != primaryDigest;
  // Only the reported host is trimmed and lowered, so TargetHost and PreviousHosts must already be
  // in lower case to match.
  std::string host = Lower(rt.ServerHost);
  return host != TargetHost && PreviousHosts.count(host) > 0;
}

std::string MovePath(const std::string& configPath) {
  return configPath + ".server-move.json";
}

namespace {

base::Json EncodeJSON(const ServerAddressMove& m) {
  base::Json j;
  j["name"] = m.Name;
  j["digest"] = m.Digest;
  j["target_host"] = m.TargetHost;
  base::Json d = base::Json::object(), h = base::Json::object();
  for (const auto& s : m.PreviousDigests) d[s] = true;  // a set: already sorted
  for (const auto& s : m.PreviousHosts) h[s] = true;
  j["previous_digests"] = d;
  j["previous_hosts"] = h;
  j["retry_at"] = base::FormatRFC3339Nano(m.RetryAt);
  j["hold_alternative"] = m.HoldAlternative;
  return j;
}

}  // namespace

std::string EncodeServerAddressMove(const ServerAddressMove& m) {
  return EncodeJSON(m).dump();
}

std::optional<ServerAddressMove> DecodeServerAddressMove(std::string_view text) {
  auto parsed = base::ParsePlainJson(text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& j = *parsed;
  ServerAddressMove m;
  auto text_of = [&j](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  text_of("name", m.Name);
  text_of("digest", m.Digest);
  text_of("target_host", m.TargetHost);
  if (!ReadSet(j, "previous_digests", m.PreviousDigests) || !ReadSet(j, "previous_hosts", m.PreviousHosts))
    return std::nullopt;
  // Optional, like hold_alternative: if absent or malformed, RetryAt keeps its zero time and the
  // record still counts.
  if (auto it = j.find("retry_at"); it != j.end() && it->is_string()) {
    auto t = base::ParseRFC3339(it->get<std::string>());
    if (t.ok()) m.RetryAt = *t;
  }
  if (auto it = j.find("hold_alternative"); it != j.end() && it->is_boolean()) m.HoldAlternative = *it;
  // Text fields of the wrong type were left empty and are caught here, as are sets without a
  // member.
  if (m.Name.empty() || m.Digest.empty() || m.TargetHost.empty() || m.PreviousDigests.empty() ||
      m.PreviousHosts.empty())
    return std::nullopt;
  return m;
}

std::optional<ServerAddressMove> LoadServerAddressMove(const std::string& configPath) {
  if (configPath.empty()) return std::nullopt;
  auto data = base::ReadFileAtMost(MovePath(configPath), 1 << 20);
  if (!data.ok()) return std::nullopt;
  return DecodeServerAddressMove(*data);
}

base::Error SaveServerAddressMove(const std::string& configPath, const std::optional<ServerAddressMove>& m) {
  std::string path = MovePath(configPath);
  if (m) return state::WriteJSONAtomically(path, EncodeJSON(*m));
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) return base::ErrnoError(errno, "remove", path);
  return {};
}

CurrentPair ReadCurrentPair(const std::string& configPath) {
  // Each early return leaves OK false and the strings empty. Name and UDP may be empty even when
  // OK is true, since only the main link is checked.
  CurrentPair p;
  auto data = base::ReadFile(configPath);
  if (!data.ok()) return p;
  auto cfg = config::Parse(*data);
  if (!cfg.ok() || cfg->Server.empty()) return p;
  p.Name = cfg->Current;
  p.Link = cfg->Server;
  p.UDP = cfg->UDP.Transport;
  p.OK = true;
  return p;
}

bool ServerEndpointMoved(const std::string& oldLink, const std::string& newLink) {
  auto a = setup::FindLinkHost(oldLink), b = setup::FindLinkHost(newLink);
  // Without a host on both sides there is nothing to compare, which counts as not moved.
  if (!a || !b || a->empty() || b->empty()) return false;
  if (!base::EqualFold(*a, *b)) return true;
  // Port 0 stands for unknown: 443 against 8443 is a move, 443 against a link without a port is
  // not.
  int pa = setup::LinkPort(oldLink), pb = setup::LinkPort(newLink);
  return pa != 0 && pb != 0 && pa != pb;
}

}  // namespace qv::servermove
