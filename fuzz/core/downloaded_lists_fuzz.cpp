// What the Core downloads from public sites: the China lists (stored only once they read as a
// list of their kind) and the overlay's relay map. A body the refresh stores is read by the
// router as it says: every entry counted is matched (but for a name written with its trailing
// dot, which the router keeps as a pattern that matches no name). Every relay address taken from a map
// is one IPv4 host prefix, named once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/netaddr.h"
#include "base/strings.h"
#include "core/listrefresh/listrefresh.h"
#include "core/overlaybypass/overlaybypass_testing.h"
#include "model/route/route.h"

namespace {

namespace listrefresh = qv::listrefresh;

// The list's entries as the refresh counts them: lines without blanks and comments.
std::vector<std::string_view> Entries(std::string_view body) {
  std::vector<std::string_view> out;
  while (!body.empty()) {
    size_t nl = body.find('\n');
    std::string_view t = qv::base::TrimSpace(body.substr(0, nl));
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (!t.empty() && t[0] != '#') out.push_back(t);
  }
  return out;
}

std::vector<std::string> Lines(std::string_view body) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    size_t nl = body.find('\n', start);
    out.emplace_back(body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

void CheckLists(std::string_view body) {
  if (!listrefresh::CheckList(listrefresh::Kind::Domain, body)) {
    auto set = qv::route::NewDomainSet(Lines(body));
    for (auto e : Entries(body)) {
      if (e.rfind("*.", 0) == 0) e.remove_prefix(2);
      if (e.back() != '.' && !set.Match(e)) abort();
    }
  }
  if (!listrefresh::CheckList(listrefresh::Kind::CIDR, body)) {
    auto set = qv::route::NewCIDRSet(Lines(body));
    if (!set.ok()) abort();
    for (auto e : Entries(body)) {
      auto p = qv::base::IPPrefix::Parse(e);
      if (!p || !set->Contains(p->Addr())) abort();
    }
  }
}

void CheckRelayMap(std::string_view body) {
  std::set<std::string> seen;
  for (const auto& c : qv::overlaybypass::TailscaleDERPMapBypassCIDRs(body)) {
    auto p = qv::base::IPPrefix::Parse(c);
    if (!p || !p->IsValid() || !p->Addr().Is4() || p->Bits() != 32 || !seen.insert(c).second) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  CheckLists(body);
  CheckRelayMap(body);
  return 0;
}
