#pragma once
// The build's version text. The Guardian and the Core compare it across processes, so
// every role reads it from here.
#include "base/releasesite/releasesite.h"

namespace qv::base {

using releasesite::kVersion;

}  // namespace qv::base
