#pragma once
// The run's China list refresh: a background worker that keeps the data directory's lists
// current through the main transport and hot-reloads the routing brain.
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "model/config/config.h"

namespace qv::supervisor {

class liveTunnel;
class workerRegistry;

struct runListRefresh {
  const config::Config* cfg = nullptr;  // its data directory holds the lists
  bool global = false;
  bool userList = false;               // the brain was built from a list of the user's own
  std::shared_ptr<liveTunnel> main{};  // asked for health and for its SOCKS port at each refresh
  std::function<base::Error()> rebuild{};
  std::string site{};  // empty: the public list site
  base::Duration healthWait = std::chrono::seconds(2);
};

// Starts the worker "china-list-refresh" and logs "china list auto-refresh enabled:
// interval=%s", unless the run is global, auto_update is off or userList is set. True when
// it started.
bool startRunListRefresh(const base::Context& ctx, const runListRefresh& in, workerRegistry& workers);

}  // namespace qv::supervisor
