#pragma once
// The administrator's side of the fleet in the Guardian: the /v1/fleet request handler, the
// actions over servers, members and device slots, and the issuer that signs and seals one
// manifest per member and puts them on every fleet server's store.
//
// Locks, in the order they are taken: the issuer's own mutex, the fleet admin lock over
// admin.json (fleetstate::FleetAdminLock), the push-state lock over push-state.json.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "core/coreapi/blobvia.h"
#include "core/coreapi/coreapi.h"
#include "fleet/fleet/fleet.h"
#include "guardian/fleetstate/fleet_state.h"
#include "guardian/guardianapi/types.h"
#include "guardian/localapi/http.h"
#include "guardian/manager/manager.h"
#include "model/config/config.h"

namespace qv::fleetadmin {

// ---- the issuer's errors, compared by identity ----
extern const base::Error ErrIssueBusy;     // "a fleet push is already running"
extern const base::Error ErrNotProtected;  // "protection is not on, so nothing is pushed (...)"
inline const base::Error& ErrNoFleet = manager::ErrNoFleet;  // "no fleet on this machine"

// ---- push-state.json ----
struct PushState {
  int64_t IssuedAt = 0;
  std::map<std::string, int64_t> Pushed;
  bool Dirty = false;
  std::map<std::string, std::string> LastCode;
  // A digest per member of the unsealed manifest the version carried: a retry that would
  // build other content issues a new version instead.
  std::map<std::string, std::string> Digests;
};
std::string PushStatePath(const std::string& configPath);
// A missing or undecodable file reads as empty.
PushState LoadPushStateAt(const std::string& path);
base::Error SavePushStateAt(const std::string& path, const PushState& s);
// Under the push-state lock: sets dirty beside that admin.json unless it is set already.
void MarkFleetIssueOwed(const std::string& adminPath);

// ---- the manifests ----
// Member name to manifest, from the configuration and the admin state.
base::Result<std::map<std::string, fleet::Manifest>> BuildManifestsAt(const config::Config& cfg,
                                                                      int64_t version, int64_t issuedAt,
                                                                      const fleetstate::AdminState& st);
// The member's enrollment code (version 0, empty rules); empty when it lists no server.
base::Result<std::string> EnrollmentCode(const config::Config& cfg, const fleetstate::AdminSlot* slot,
                                         int64_t now, const fleetstate::AdminState& st,
                                         const fleetstate::AdminMember& m);

using PushOutcome = manager::FleetPushOutcome;

// The relay's request limits: a push through it is split to stay within both.
inline constexpr size_t kRelayItems = 256;
inline constexpr size_t kRelayBytes = 4 << 20;

class Issuer : public manager::FleetIssuer {
 public:
  using RelayFunc = std::function<base::Result<coreapi::BlobViaResponse>(const base::Context&,
                                                                         const coreapi::BlobViaRequest&)>;
  using PutFunc =
      std::function<base::Error(const base::Context&, const std::string& id, const std::string& body)>;

  std::string ConfigPath;
  std::function<bool()> Protected;
  std::function<base::Time()> Now;
  PutFunc PutCurrent;
  RelayFunc BlobVia;
  std::function<coreapi::RuntimeState(const base::Context&)> RunningState;
  base::Duration Coalesce = std::chrono::seconds(2);
  base::Duration RetryEvery = std::chrono::seconds(600);
  base::Duration BusyRetry = std::chrono::seconds(30);

  // The worker loop until ctx ends.
  void Run(const base::Context& ctx);
  // Takes the issuer's mutex (waiting) and issues a new version.
  base::Result<std::vector<PushOutcome>> Issue(const base::Context& ctx);
  // The same, but fails at once with ErrIssueBusy while another run holds the mutex.
  base::Result<std::vector<PushOutcome>> TryIssue(const base::Context& ctx) override;
  base::Result<std::vector<PushOutcome>> RetryPending(const base::Context& ctx);
  // Asks for an issue soon; a request already waiting absorbs it.
  void IssueSoon() override;

 private:
  base::Result<std::vector<PushOutcome>> issueLocked(const base::Context& ctx);
  std::vector<PushOutcome> push(const base::Context& ctx, const config::Config& cfg,
                                const std::map<std::string, fleet::Manifest>& manifests, PushState& ps,
                                const std::vector<std::string>* pending, const fleetstate::AdminState& st);
  struct Sealed {
    std::string Member, ID, Blob;
  };
  PushOutcome pushServer(const base::Context& ctx, const config::Config& cfg, std::optional<size_t> running,
                         const fleetstate::AdminServer& s, const std::vector<Sealed>& blobs);
  void finishPushState(const PushState& ps);
  void runLogged(const base::Context& ctx, bool retry);

  std::mutex mu_;
  std::mutex qmu_;
  std::condition_variable qcv_;
  bool trigger_ = false, busy_ = false;
};

// ---- the report book, as the handler reaches it ----
// "no such fleet report": an id that is invalid, unknown, deleted or evicted.
extern const base::Error ErrNoSuchReport;

// Servers whose store may still hold a deleted report, by the reason it is still there.
struct ReportDeleteOutcome {
  std::vector<std::string> Unreachable, Stale, CoreTooOld;
};

class ReportsBook {
 public:
  virtual ~ReportsBook() = default;
  virtual base::Result<ReportDeleteOutcome> DeleteReport(const base::Context& ctx, const std::string& id) = 0;
  // Marks the report read.
  virtual base::Result<fleet::Diagnostic> Report(const std::string& id) = 0;
  virtual base::Result<std::vector<guardianapi::FleetReportSummary>> ReportSummaries() = 0;
};

// ---- the handler ----
struct HandlerDeps {
  uint32_t OwnerUID = 0;
  std::string ConfigPath;
  std::function<base::Result<std::vector<PushOutcome>>(const base::Context&)> Issue;
  std::function<base::Time()> Now;  // the system clock when empty
  // The collector's member views (refresh: collect first); none: "members" is unavailable.
  std::function<base::Result<guardianapi::FleetResponse>(const base::Context&, bool refresh)> Members;
  // The collector's report book; none: the report actions are unavailable.
  std::shared_ptr<ReportsBook> Reports;
  // The member's report_send action; it takes no fleet admin lock.
  std::function<localapi::Response(localapi::Request&, const guardianapi::FleetRequest&)> ReportSend;
  // A member's actions, each taking its own locks; "join" and "leave" are not in this build
  // while they are empty.
  std::function<localapi::Response(const guardianapi::FleetRequest&)> Join;
  std::function<localapi::Response()> Leave;
  // One manifest pull at once, for a status that asks for a refresh.
  std::function<base::Error(const base::Context&)> PullNow;
};

// POST /v1/fleet.
localapi::Response ServeFleet(localapi::Request& r, const HandlerDeps& d);

// The answer of the "status" action: the fleet this machine runs (admin.json at adminPath),
// with what has not reached each server, and its membership; an error when admin.json
// cannot be read.
base::Result<guardianapi::FleetResponse> FleetStatusResponse(const std::string& adminPath,
                                                            const std::string& configPath);

// The view of the admin state that most answers start from: no key, credential or match key.
guardianapi::FleetResponse FleetView(const fleetstate::AdminState& st);

}  // namespace qv::fleetadmin
