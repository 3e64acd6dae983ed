#pragma once
// The routing brain of a run: the rebuild that the list refresh and the reload use.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "core/supervisor/options.h"
#include "model/config/config.h"
#include "model/route/route.h"

namespace qv::supervisor {

// The two list files of the data directory, read whole; the configuration as given.
base::Result<std::shared_ptr<const route::Router>> RebuildRouterFromFiles(const config::Config& cfg,
                                                                          const std::string& domainPath,
                                                                          const std::string& cidrPath,
                                                                          bool global);

// Rebuilds the brain from the configuration file (when the run has its path) and the data
// directory's lists, and stores it. Read, build and store happen under one lock, so a
// rebuild that read the file before an edit can never store its router over one built
// from the edited file.
class RouterRebuilder {
 public:
  using Store = std::function<void(std::shared_ptr<const route::Router>)>;
  RouterRebuilder(config::Config started, bool global, Options opts, Store store);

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
