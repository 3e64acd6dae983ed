#pragma once
// The connection path's dialer as the engine's: each flow is dialled with the bytes the
// application sent first, so that the dialer can find the name in them.
#include <memory>

#include "outbound/tun/engine.h"

namespace qv::dialer {
class Dialer;
}

namespace qv::tun {

std::shared_ptr<Dialer> FromDialer(std::shared_ptr<dialer::Dialer> d);

}  // namespace qv::tun
