// The server's loopback blob store (run by its service unit): serves until serving fails.
#include "base/format.h"
#include "cli/cli/commands_internal.h"
#include "fleet/policysync/policysync.h"
#include "fleet/syncstore/syncstore.h"

namespace qv::cli {

base::Error serverSyncStoreAction(Invocation& inv) {
  syncstore::ServerOptions o;
  o.Addr = policysync::StoreAddr;
  o.Dir = "/var/lib/qv/sync";
  auto s = syncstore::Server::Start(o);
  if (!s.ok()) return s.error();
  inv.Err() << base::Sprintf("qv sync store listening on %s (loopback only), data in %s\n", o.Addr, o.Dir);
  inv.Err().flush();
  if (base::Error e = (*s)->Wait(inv.Ctx())) return e;
  return {};
}

}  // namespace qv::cli
