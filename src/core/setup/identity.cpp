#include "core/setup/identity.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/netaddr.h"
#include "base/strings.h"
#include "base/url.h"
#include "core/setup/setup_internal.h"
#include "model/qvlink/qvlink.h"
#include "outbound/singboxout/vless.h"
#include "outbound/tunnel/kinds.h"

namespace qv::setup {

namespace {

std::vector<std::string> Candidates(const std::string& link) {
  std::string t(base::TrimSpace(link));
  auto all = qvlink::DecodeAll(t);
  if (all.ok() && !all->empty()) return *all;
  return {t};
}

}  // namespace

namespace {

struct foldPair {
  uint32_t from, to;
};
constexpr foldPair kSimpleFold[] = {
#include "core/setup/casefold_table.inc"
};

// The simple case fold of one code point (itself when it has none).
int32_t SimpleFold(int32_t r) {
  if (r < 0) return r;
  auto u = static_cast<uint32_t>(r);
  auto it = std::lower_bound(std::begin(kSimpleFold), std::end(kSimpleFold), u,
                             [](const foldPair& p, uint32_t v) { return p.from < v; });
  return it != std::end(kSimpleFold) && it->from == u ? static_cast<int32_t>(it->to) : r;
}

}  // namespace

bool SameServerName(const std::string& a, const std::string& b) {
  std::string_view x = base::TrimSpace(a), y = base::TrimSpace(b);
  size_t i = 0, j = 0;
  while (i < x.size() && j < y.size()) {
    auto [r1, n1] = base::DecodeRune(x, i);
    auto [r2, n2] = base::DecodeRune(y, j);
    // A byte that is not UTF-8 matches only the same byte.
    if (r1 < 0 || r2 < 0) {
      if (r1 >= 0 || r2 >= 0 || x[i] != y[j]) return false;
    } else if (SimpleFold(r1) != SimpleFold(r2)) {
      return false;
    }
    i += n1;
    j += n2;
  }
  return i == x.size() && j == y.size();
}

std::string ServerIdentity(const std::string& link) {
  for (const auto& c : Candidates(link)) {
    auto id = singboxout::ServerIdentity(c);
    if (!id.empty()) return id;
  }
  return {};
}

std::string ServerMatchKey(const std::string& link) {
  std::string id = ServerIdentity(link);
  auto last = id.rfind(':');
  if (id.empty() || last == std::string::npos || last <= 8) return {};
  return id.substr(0, last);
}

const config::Server* SameDeployment(const std::vector<config::Server>& list, const std::string& link) {
  std::string id = ServerIdentity(link);
  if (id.empty()) return nullptr;
  for (const auto& s : list)
    if (ServerIdentity(s.Link) == id) return &s;
  return nullptr;
}

const config::Server* SameServerOtherCredential(const std::vector<config::Server>& list, const std::string& link) {
  std::string key = ServerMatchKey(link);
  if (key.empty()) return nullptr;
  const config::Server* found = nullptr;
  for (const auto& s : list) {
    if (ServerMatchKey(s.Link) != key) continue;
    if (found) return nullptr;
    found = &s;
  }
  return found;
}

std::string DecodeLink(const std::string& link) { return Candidates(link).front(); }

std::optional<std::string> WithCredentialOf(const std::string& link, const std::string& source) {
  auto u = base::ParseURL(DecodeLink(link));
  if (!u.ok() || u->Scheme.empty() || u->Host.empty()) return std::nullopt;
  auto s = base::ParseURL(DecodeLink(source));
  if (!s.ok() || !s->HasUser) return std::nullopt;
  std::string userinfo = s->Username + (s->HasPassword ? ":" + s->Password : "");
  if (userinfo.empty()) return std::nullopt;
  u->HasUser = true;
  u->Username = s->Username;
  u->HasPassword = s->HasPassword;
  u->Password = s->Password;
  return u->String();
}

bool looksLikeHost(const std::string& text) {
  if (text.empty()) return false;
  if (base::IPAddr::Parse(text)) return true;
  bool alnum = false;
  for (unsigned char c : text) {
    bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (letterOrDigit) alnum = true;
    else if (c != '-' && c != '.' && c != '_') return false;
  }
  return alnum;
}

std::optional<std::string> FindLinkHost(const std::string& link) {
  std::string t(base::TrimSpace(link));
  if (t.empty()) return std::nullopt;
  auto host = tunnel::ServerHost(DecodeLink(t));
  if (!host.ok()) return std::nullopt;
  std::string h(base::TrimSpace(*host));
  if (!looksLikeHost(h)) return std::nullopt;
  return h;
}

std::string LinkHost(const std::string& link) { return FindLinkHost(link).value_or(""); }

int LinkPort(const std::string& link) {
  std::string t(base::TrimSpace(link));
  if (t.empty()) return 0;
  auto p = tunnel::ServerPort(DecodeLink(t));
  return p.ok() ? *p : 0;
}

std::string MovedUDPLink(const std::string& udp, const std::string& oldMain, const std::string& newMain) {
  std::string t(base::TrimSpace(udp));
  if (t.empty()) return {};
  auto oldHost = FindLinkHost(oldMain), newHost = FindLinkHost(newMain), udpHost = FindLinkHost(t);
  if (!oldHost || !newHost || !udpHost || !base::EqualFold(*udpHost, *oldHost) || base::EqualFold(*oldHost, *newHost))
    return t;
  std::string decoded = DecodeLink(t);
  auto u = base::ParseURL(decoded);
  if (!u.ok() || (u->Scheme != "hysteria2" && u->Scheme != "hy2")) return {};
  std::string port = u->Port();
  if (port.empty()) return {};
  u->Host = newHost->find(':') != std::string::npos ? "[" + *newHost + "]:" + port : *newHost + ":" + port;
  std::string out = u->String();
  if (decoded != t) out = qvlink::Encode(out);
  return out;
}

}  // namespace qv::setup
