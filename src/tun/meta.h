#pragma once
// What the dialer is told of each flow.
#if __has_include("route/route.h")
#include "route/route.h"
namespace qv::tun {
using Meta = route::Meta;
}
#else
#include <cstdint>
#include <string>

#include "base/netaddr.h"
namespace qv::tun {
// The same fields as the routing model's Meta, until that package is in the tree.
struct Meta {
  std::string Domain;
  base::IPAddr IP;
  uint16_t Port = 0;
  bool UDP = false;
  uint16_t SrcPort = 0;
};
}  // namespace qv::tun
#endif
