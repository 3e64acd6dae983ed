#pragma once
// The enforcing mode's side of the machine model: carries a change of the model into
// the kernel of this network namespace (see platform/enforce).
#include "base/error.h"
#include "platform/iphlp/iphlp.h"

namespace qv::platform::iphlp::internal {

// Makes the kernel's routes, addresses and resolvers follow the change from before to
// after. Either all of it takes effect or, on the first refusal, what was done is undone
// and the refusal returned.
base::Error MirrorChange(const Machine& before, const Machine& after);

}  // namespace qv::platform::iphlp::internal
