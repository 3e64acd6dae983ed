// `qv server fleet-member add|rm --stdin` on a fleet server: reads the input and hands it on.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cli/cli/commands_internal.h"
#include "server/srvconf/srvconf.h"
#include "server/srvops/srvops.h"
#include "server/srvshare/srvshare.h"

namespace qv::cli {

using srvshare::kFleetMemberInputMax;

base::Error serverFleetMemberAction(Invocation& inv, bool add) {
  if (!inv.Bool("stdin"))
    return base::New("--stdin is required: credentials are read from stdin, never from arguments");
  // One byte past the cap tells a longer input from one that fills it exactly.
  std::string buf;
  char chunk[8192];
  while (buf.size() <= kFleetMemberInputMax) {
    size_t want = std::min(sizeof chunk, kFleetMemberInputMax + 1 - buf.size());
    ssize_t n = ::read(0, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::New("could not read stdin");
    if (n == 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  bool over = buf.size() > kFleetMemberInputMax;
  srvshare::FleetMemberEnv env;
  env.File = srvconf::kSingboxServerFile;
  env.Host = srvops::LiveServerHost.get();
  env.StoreHook = [] { return srvshare::FleetStoreHook(); };
  return srvshare::RunFleetMember(buf, over, add, env, inv.Out());
}

}  // namespace qv::cli
