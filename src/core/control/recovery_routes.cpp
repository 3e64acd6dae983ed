// Network path recovery: a look at the latest snapshot, and a recovery run inside the request.
#include "base/json.h"
#include "core/control/control_internal.h"

namespace qv::control::internal {

// GET returns the current snapshot without identifying the caller; a method other than GET must
// pass RequireOwnerOrRoot, so only a POST from root or the owner reaches Recover, which runs
// before the answer is built.
Response Routes::PathRecovery(const Request& r) {
  Response out;
  if (r.Method == "GET") {
    if (!opts_.PathRecovery) return Answer(501, "error", "path recovery unavailable", "");
    return JSONResponse(200, coreapi::PathRecoverySnapshotJSON(opts_.PathRecovery->Current()));
  }
  if (!RequireOwnerOrRoot(r, &out)) return out;
  if (!opts_.PathRecovery) return Answer(501, "error", "path recovery unavailable", "");
  std::string reason, generation;
  auto j = base::ParseJson(r.Body);
  bool decoded = j.ok() && j->is_object();
  if (decoded) {
    // A missing or null field leaves its string empty, while one of another type, such as a
    // generation of 5, clears decoded and so ends in the same 400 as a missing reason.
    auto text = [&](const char* key, std::string* to) {
      auto it = j->find(key);
      if (it == j->end() || it->is_null()) return;
      if (!it->is_string()) {
        decoded = false;
        return;
      }
      *to = it->get<std::string>();
    };
    text("reason", &reason);
    text("generation", &generation);
  }
  if (!decoded || reason.empty()) return Answer(400, "error", "reason is required", "");
  auto [snap, err] = opts_.PathRecovery->Recover(base::Context::Background(), reason, generation);
  return JSONResponse(err ? 500 : 200, coreapi::PathRecoverySnapshotJSON(snap));
}

}  // namespace qv::control::internal
