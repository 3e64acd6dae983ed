// The rebinding request over the Core's control socket.
#include "core/coreapi/coreapi.h"
#include "guardian/pathrecovery/pathrecovery.h"

namespace qv::pathrecovery {

base::Result<CoreSnapshot> ControlSocketPath::RecoverPath(const base::Context& ctx, const std::string& reason,
                                                          const std::string& generation) {
  auto r = coreapi::RecoverPathControl(ctx, socket_path_, reason, generation);
  if (r.Err) {
    if (auto* p = base::As<coreapi::PathRecoveryError>(r.Err))
      return base::Error(std::make_shared<CorePathError>(p->Code, p->Detail));
    return r.Err;
  }
  const auto& s = r.Snapshot;
  return CoreSnapshot{s.ID, s.State, s.Stage, s.Reason, s.Generation, s.ErrorCode, s.Detail, s.Attempt};
}

}  // namespace qv::pathrecovery
