#pragma once
// The loop's pure pieces: the decision, the round comparison, the wait and the log texts; for the package and
// its tests.
#include <cstdint>
#include <string>
#include <vector>

#include "base/duration.h"
#include "guardian/reconcile/reconcile.h"

namespace qv::reconcile {

// The decision for a desired state and an observation; no side effects.
Decision decide(const std::string& desired, const Observation& o, const HeldConditions& held);

bool sameReconcileRound(const Round& a, const Round& b);

// The wait after n unchanged rounds: 30 s doubled n times, at most 600 s.
base::Duration nextReconcileInterval(int64_t unchanged);

std::string formatReconcileActions(const std::vector<std::string>& actions);
std::string formatCoreScan(const guardianapi::ReconcileCoreScan& scan);
std::string formatObserved(const Observation& o);

}  // namespace qv::reconcile
