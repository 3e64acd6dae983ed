#pragma once
// The policy pusher: once a minute while protection is on, it seals the rules of
// config.yaml and puts them on the store of the configured server when they differ from
// what it last pushed under that server's blob id.
//
// A push goes through the tunnel, so it lands on the store of the server the Core runs at
// that moment; while the Core runs another server (a fail-over) nothing is pushed or
// recorded, so the configured server still gets the rules once the Core is back on it.
//
// Failed puts back off (60 s doubling to 3,600 s); a repeated error text is logged once.
// One task runs Run; the pusher's fields are its own.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "core/coreapi/coreapi.h"
#include "guardian/fleetblob/fleet_blob.h"
#include "outbound/netconn/conn.h"

namespace qv::policypush {

// C:\ProgramData\qv\state\policy-sync.json
std::string DefaultStatePath();

// Lower-case hex SHA-256 of {"Global":..,"Direct":[..],"Proxy":[..]}: the rules alone, so an
// unchanged rule set keeps its digest from push to push.
std::string PolicyDigest(bool global, const std::vector<std::string>& direct,
                         const std::vector<std::string>& proxy);

class PolicyPusher {
 public:
  std::string ConfigPath;
  std::string StatePath;
  std::function<bool()> Protected;  // the Manager's protection_state is "protected"
  std::shared_ptr<netconn::ContextDialer> Dial;
  std::function<base::Time()> Now;
  // The Core's runtime state, to tell which server it runs now.
  std::function<base::Result<coreapi::RuntimeState>(const base::Context&)> Runtime;
  fleetblob::Target Store;  // where the puts go; the store address when empty
  base::Duration Tick = std::chrono::seconds(60);

  // Checks at once, then every Tick, until ctx ends.
  void Run(const base::Context& ctx);
  // One check; an error worth a log line, or none.
  base::Error PushIfChanged(const base::Context& ctx);

  // For tests: no push attempt before this time (zero: none).
  base::Time RetryAt() const { return retryAt_; }

 private:
  base::Error failed(const base::Error& e);
  std::map<std::string, std::string> loadState() const;
  void saveState(const std::map<std::string, std::string>& pushed) const;

  int64_t lastMod_ = 0;  // config.yaml's modification time in ns; 0 = unknown
  int failures_ = 0;
  base::Time retryAt_ = base::ZeroTime();
  std::string lastErr_;
  bool wasProtected_ = false;
};

}  // namespace qv::policypush
