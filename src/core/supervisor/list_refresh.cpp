/*
 * Decides whether a run refreshes its China lists in the background and, if so, hands a periodic
 * loop to the worker registry. The loop asks the main transport for its health and fetches through
 * that transport's SOCKS port.
 */
#include "core/supervisor/list_refresh_internal.h"

#include "base/duration.h"
#include "base/log.h"
#include "core/listrefresh/listrefresh.h"
#include "core/supervisor/transport_internal.h"
#include "core/supervisor/workers_internal.h"
#include "platform/paths/paths.h"

namespace qv::supervisor {

bool startRunListRefresh(const base::Context& ctx, const runListRefresh& in, workerRegistry& workers) {
  // The null test on cfg must stay ahead of the read of Lists.
  if (in.global || !in.cfg || !in.cfg->Lists.AutoUpdateEnabled() || in.userList) return false;
  const base::Duration period = in.cfg->Lists.RefreshInterval();
  const std::string dir = platform::MapWindowsPath(in.cfg->DataDir);
  const std::string site = in.site.empty() ? listrefresh::kDefaultSite : in.site;
  // The worker outlives this call, so it captures copies and nothing of in; a null main reads as
  // unhealthy.
  auto main = in.main;
  auto rebuild = in.rebuild;
  auto healthWait = in.healthWait;
  workers.start(ctx, "china-list-refresh", [=](const base::Context& c) {
    listrefresh::RefreshLoop(
        c, period, [main] { return main && main->Healthy(); },
        [&c, main, site, dir, rebuild] {
          // The port of the transport in force now: a switch since the last refresh moved it.
          listrefresh::Client client{main->SocksAddr(), site};
          (void)listrefresh::RefreshOnce(c, client, dir, rebuild);
        },
        healthWait);
  });
  base::Logf("china list auto-refresh enabled: interval=%s", base::FormatDuration(period));
  return true;
}

}  // namespace qv::supervisor
