#pragma once
// The exchange with a given secret scalar, so a test can pin a known vector.
#include <string_view>

#include "guardian/lanpair/lanpair.h"

namespace qv::lanpair::internal {

// wideScalar: 64 bytes read as a little-endian number and reduced modulo the group order.
base::Result<RouterResult> RouterExchangeWith(std::string_view code, std::string_view msgA, const Binding& b,
                                              std::string_view wideScalar);

}  // namespace qv::lanpair::internal
