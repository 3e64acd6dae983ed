/*
 * Turns a connected socket into a caller identity, a raw target into a path and query pairs, and a
 * result into a Response. The handlers work on these plain values alone. Decoding is lenient: a
 * bad pair is dropped and a bad path is kept as sent, leaving refusal to the route lookup and the
 * handlers.
 */
#include "guardian/localapi/http.h"

#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "base/url.h"
#include "platform/proc/caller.h"

namespace qv::localapi {

PeerCredentials IdentifyCaller(const platform::ConnectedCaller& caller, const std::string& owner_sid) {
  PeerCredentials p;
  if (!caller.Known()) return p;
  // The PID is kept even if the next check fails, so a log line can name the process while Got
  // stays false.
  p.PID = caller.PID() > 0 ? caller.PID() : 0;
  if (!caller.SameProcess()) return p;
  auto token = caller.Token();
  p.Got = true;
  // Root is tested first, so an elevated token of the owner counts as root.
  if (token.IsRoot()) {
    p.UID = kRootUID;
  } else if (!owner_sid.empty() && token.UserSID == owner_sid) {
    p.UID = kOwnerUID;
  } else {
    p.UID = kOtherUID;
  }
  return p;
}

PeerCredentials IdentifyPeer(int fd, const std::string& owner_sid) {
  return IdentifyCaller(platform::ConnectedCaller::Capture(fd), owner_sid);
}

void ParseTarget(Request& r) {
  std::string_view t = r.Target;
  size_t q = t.find('?');
  std::string_view raw_path = t.substr(0, q);
  auto path = base::PathUnescape(raw_path);
  // A path with a broken escape stays raw.
  r.Path = path.ok() ? *path : std::string(raw_path);
  r.Query.clear();
  if (q == std::string_view::npos) return;
  std::string_view rest = t.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // For "a=1&&b;c=2&d" this leaves a as "1" and d as "", since a key without "=" has an empty
    // value.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = base::QueryUnescape(pair.substr(0, eq));
    auto value = base::QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key.ok() || !value.ok()) continue;
    r.Query.emplace_back(*key, *value);
  }
}

std::string Request::QueryValue(std::string_view key) const {
  // A repeated key gives its first value: "lines=5&lines=9" reads as 5.
  for (const auto& [k, v] : Query)
    if (k == key) return v;
  return {};
}

bool Request::HasQuery(std::string_view key) const {
  for (const auto& kv : Query)
    if (kv.first == key) return true;
  return false;
}

std::string LogWord(const std::string& v) {
  bool plain = std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == ':' || c == '/';
  });
  // An empty value is quoted too, so the field stays visible in the log line.
  return plain && !v.empty() ? v : base::Quote(v);
}

Response PlainText(int status, std::string_view text) {
  Response r;
  r.Status = status;
  r.ContentType = "text/plain; charset=utf-8";
  r.Body = std::string(text) + "\n";
  return r;
}

Response JSONAnswer(int status, const nlohmann::ordered_json& body) {
  Response r;
  r.Status = status;
  r.ContentType = "application/json";
  r.Body = base::JSONAnswerBody(body);
  return r;
}

Response JSONText(int status, std::string encoded) {
  Response r;
  r.Status = status;
  r.ContentType = "application/json";
  r.Body = std::move(encoded);
  r.Body += '\n';
  return r;
}

}  // namespace qv::localapi
