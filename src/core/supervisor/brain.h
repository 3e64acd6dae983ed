#pragma once
// The routing brain of a run: the first build (which finds the China lists and the fleet's
// shared rules) and the rebuild that the list refresh and the reload use.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/supervisor/options.h"
#include "model/config/config.h"
#include "model/route/route.h"

namespace qv::supervisor {

struct splitBrain {
  std::shared_ptr<const route::Router> router;
  bool userList = false;  // a list path came from the flags or the configuration
  size_t domainLines = 0, cidrLines = 0;
};

// Fails with "building the routing brain: %w", tagged config_unusable.
base::Result<splitBrain> buildSplitBrain(const config::Config& cfg, const Options& opts);

// Every line of the file (blank and comment lines too); a line over 1 MiB ends the read.
// An empty path gives none; an unopenable file gives none and a log line.
std::vector<std::string> readListLines(const std::string& path);

// "global (...)" or "split (...)" of the start log.
std::string brainModeText(bool global);

// The two list files of the data directory, read whole; the configuration as given.
base::Result<std::shared_ptr<const route::Router>> rebuildRouterFromFiles(const config::Config& cfg,
                                                                          const std::string& domainPath,
                                                                          const std::string& cidrPath,
                                                                          bool global);

// Rebuilds the brain from the configuration file (when the run has its path) and the data
// directory's lists, and stores it. Read, build and store happen under one lock, so a
// rebuild that read the file before an edit can never store its router over one built
// from the edited file.
class routerRebuilder {
 public:
  using Store = std::function<void(std::shared_ptr<const route::Router>)>;
  routerRebuilder(config::Config started, bool global, Options opts, Store store);

  // The error leaves the stored router as it was.
  base::Error RebuildAndStore();

 private:
  const config::Config started_;
  const bool global_;
  const Options opts_;
  const Store store_;
  std::mutex mu_;  // serialises whole rebuilds
};

}  // namespace qv::supervisor
