/*
 * Makes a random token for one run and judges requests against it and the bound address. New
 * leaves the address empty, so BindTo must run before Allow can pass a request; RequiresOrigin
 * turns a method into the flag Allow takes.
 */
#include "leakcheck/loopbackgate/loopbackgate.h"

#include "base/crypto.h"
#include "base/encoding.h"

namespace qv::loopbackgate {

Gate Gate::New() {
  Gate g;
  auto b = base::RandomBytes(32);
  if (b.ok()) {
    g.token_ = base::Base64URLEncode(*b);
    while (!g.token_.empty() && g.token_.back() == '=') g.token_.pop_back();
  }
  return g;
}

bool RequiresOrigin(const std::string& method) {
  return method != "GET" && method != "HEAD";
}

std::optional<Refusal> Gate::Allow(const Request& r, bool requireOrigin) const {
  if (token_.empty() || addr_.empty()) return Refusal{503, "leak check gate unavailable"};
  if (r.Host != addr_) return Refusal{403, "unexpected Host"};
  // An Origin that is present must match even where none is required.
  if (r.Origin) {
    if (*r.Origin != "http://" + addr_) return Refusal{403, "unexpected Origin"};
  } else if (requireOrigin) {
    return Refusal{403, "missing Origin"};
  }
  const std::string got = r.Token.value_or("");
  // Lengths must agree first, because the loop below indexes token_ by the length of got.
  if (got.size() != token_.size()) return Refusal{403, "bad token"};
  // Every byte is compared, so the time taken tells nothing about where a guess went wrong.
  unsigned char diff = 0;
  for (size_t i = 0; i < got.size(); ++i)
    diff |= static_cast<unsigned char>(got[i]) ^ static_cast<unsigned char>(token_[i]);
  if (diff != 0) return Refusal{403, "bad token"};
  return std::nullopt;
}

}  // namespace qv::loopbackgate
