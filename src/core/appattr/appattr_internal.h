#pragma once
// Pieces of the fan-out judgement that its tests reach directly.
#include <vector>

namespace qv::appattr {

// Nearest-rank 95th percentile; 0 for no samples.
int percentile95(std::vector<int> samples);

}  // namespace qv::appattr
