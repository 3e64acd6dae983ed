#pragma once
// The DNS responder as the engine's DNS hook: every query to port 53 is answered by it.
#include <memory>

#include "outbound/tun/engine.h"

namespace qv::dns {
class Responder;
}

namespace qv::tun {

std::shared_ptr<DNSResponder> FromResponder(std::shared_ptr<dns::Responder> r);

}  // namespace qv::tun
