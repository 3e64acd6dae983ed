#pragma once
// What the dialer is told of each flow: the routing model's connection metadata.
#include "model/route/route.h"

namespace qv::tun {
using Meta = route::Meta;
}  // namespace qv::tun
