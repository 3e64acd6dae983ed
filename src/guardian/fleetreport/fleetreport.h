#pragma once
// A member device's reports to its fleet's administrator.
//
//  - The device status: after each pull that reached the current server's store, one sealed
//    DeviceStatus under StatusPrefix(member key) + device id, so each new status replaces the
//    last; then the outbox is flushed through the same tunnel.
//  - Problem reports: a draft from `qv fleet report` becomes a sealed Diagnostic (device
//    identity, version, the Guardian's doctor verdict with addresses and links removed, how
//    the Core routes the site), cut to one blob and delivered through the tunnel ("current"),
//    through another fleet server by the Core's relay once the tunnel has been down a while
//    ("other"), or into the outbox on disk ("queued").
//
// Nothing here leaves the machine outside a tunnel: the status and the flush need protection
// on, the relay is the Core's own. Sends may run side by side; the member apply lock is held
// only while member.json is read and its device id filled, the sender's mutex only around the
// fallback memory. Queue writes appear by an atomic rename, so a flush on the puller's task
// needs no lock shared with them.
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
#include "base/timefmt.h"
#include "core/coreapi/blobvia.h"
#include "core/coreapi/coreapi.h"
#include "diag/doctor/doctor.h"
#include "fleet/fleet/fleet.h"
#include "guardian/fleetstate/fleet_state.h"
#include "guardian/guardianapi/types.h"
#include "guardian/localapi/http.h"

namespace qv::fleetreport {

using PutFunc =
    std::function<base::Error(const base::Context&, const std::string& id, const std::string& body)>;
using DelFunc = std::function<base::Error(const base::Context&, const std::string& id)>;
using RelayFunc = std::function<base::Result<coreapi::BlobViaResponse>(const base::Context&,
                                                                       const coreapi::BlobViaRequest&)>;

// ---- the device status ----

// What the status writer needs of the Core and the store.
struct StatusDeps {
  std::function<base::Result<coreapi::RuntimeState>(const base::Context&)> Runtime;
  PutFunc Put;                              // through the tunnel to the current server's store
  std::function<std::string()> DeviceName;  // empty name when absent
};
// The live hooks: the Core's runtime state on its control socket, the blob client's put
// through the tunnel, the host name.
StatusDeps LiveStatusDeps();

// The writer the manifest puller calls after each pull that reached the store. It writes
// nothing without Status hooks, while protection is off, for a machine that is no member or
// was revoked, or while the Core does not answer.
class StatusWriter {
 public:
  std::string ConfigPath;
  std::function<bool()> Protected;  // absent: not protected
  std::function<base::Time()> Now;  // the system clock when absent
  std::optional<StatusDeps> Status;

  // Writes the status (30 s for the runtime read and the put together); after a written
  // status, flushes the outbox. A failure is logged: guardian_fleet_status_write_failed.
  // True when a status was written.
  bool ReportAfterPull(const base::Context& ctx);
  // Builds, seals and puts one status.
  base::Error ReportStatus(const base::Context& ctx, const fleetstate::MemberState& m);
};

// The record as it is written; LastCode is last_rejected when set, else last_error.
fleet::DeviceStatus BuildDeviceStatus(const std::string& server, base::Time now,
                                      const fleetstate::MemberState& m, const coreapi::RuntimeState& rt);
// The name of the one configured server the running Core's transport belongs to; empty when
// config.yaml cannot be read or no single server matches.
std::string StatusServerName(const std::string& configPath, const coreapi::RuntimeState& rt);

// ---- problem reports ----

// "invalid report": every refusal of a draft wraps it ("invalid report: the note is ...").
extern const base::Error ErrInvalidReport;
extern const base::Error ErrNotAMember;     // "this machine is not a fleet member"
extern const base::Error ErrMemberRevoked;  // "the admin removed this member"

inline constexpr int64_t kMaxRecordSeconds = 120;
inline constexpr size_t kMaxSiteBytes = 255;
inline constexpr size_t kMaxOutbox = 20;

struct ReportDraft {
  std::string Note;
  std::string Site;
  std::vector<fleet::RecordRow> Record;
  int64_t RecordSeconds = 0;
  std::string RecordGap;  // "", "record_interrupted" or "core_unreachable"
  int64_t Truncated = 0;
};

// The first rule the draft breaks, in order: the note's length (code points) and control
// characters (line feed and tab allowed), the site's length and white space, a negative
// Truncated, the recording's length, the gap word. The rows are CapDiagnostic's to bound.
base::Error ValidateFleetReportDraft(const ReportDraft& d);

// The verdict as JSON with every check's detail and hint through the failure-report
// redaction (one redactor for the whole report), phrases dropped, order and count kept.
base::Result<std::string> RedactedDoctorJSON(const doctor::Report& r);

struct BuiltDiagnostic {
  std::string Sealed;
  fleet::Diagnostic Diag;  // as finally cut
};
// CapDiagnostic, then seal until the blob is at most 196,608 bytes, cutting one more thing
// each round: the last row, then the explain answer, then the doctor verdict (replaced by
// {"omitted":"too_large"}); then "the report does not fit in one blob".
base::Result<BuiltDiagnostic> BuildDiagnostic(const std::string& id, const std::string& memberKey,
                                              fleet::Diagnostic d);

struct SendResult {
  std::string ID;
  std::string Delivered;  // "current", "other" or "queued"
};

// One per Guardian. Any dependency may be absent; each step says what it does then.
class ReportSender {
 public:
  std::string ConfigPath;
  std::function<bool()> Protected;
  std::function<std::optional<guardianapi::TunnelDown>()> TunnelDown;
  std::function<base::Result<doctor::Report>(const base::Context&)> Doctor;
  std::function<base::Result<std::string>(const base::Context&, const std::string& target)> Explain;
  PutFunc Put;
  DelFunc Del;
  RelayFunc BlobVia;
  std::function<std::string()> DeviceName;
  std::function<base::Time()> Now;

  // Validates, reads the membership (ErrNotAMember, ErrMemberRevoked), fills and seals the
  // report and delivers it. Other errors are failures to build, seal or queue.
  base::Result<SendResult> Send(const base::Context& ctx, const ReportDraft& draft);
  // Deletes one blob from the current server's store through the tunnel, only while
  // protected with no known outage.
  base::Error EraseStatus(const base::Context& ctx, const std::string& id);

  // The delivery word, or the queueing error.
  base::Result<std::string> Deliver(const base::Context& ctx, const std::string& id,
                                    const std::string& sealed, const fleetstate::MemberState& m);
  // True when a relayed write through another fleet server answered 204.
  bool PutThroughAnotherServer(const base::Context& ctx, const std::string& id, const std::string& sealed,
                               const fleetstate::MemberState& m, const guardianapi::TunnelDown& down);
  // Whether a relayed write through server may be tried now: each server once per 180 s for
  // every report of one outage (named by its since), the memory starting over with a new one.
  bool ClaimFallback(const std::string& since, const std::string& server, base::Time now);

 private:
  base::Time now() const;

  std::mutex mu_;  // guards the two below
  std::string fallbackSegment_;
  std::optional<std::map<std::string, base::Time>> fallbackAt_;
};

// The sender with the live Core, store and host name; the three given hooks from the daemon.
std::shared_ptr<ReportSender> NewFleetReportSender(
    const std::string& configPath, std::function<bool()> isProtected,
    std::function<std::optional<guardianapi::TunnelDown>()> tunnelDown,
    std::function<base::Result<doctor::Report>(const base::Context&)> doctor);

// ---- the outbox ----
// One file per queued report, named by its blob id, holding the sealed bytes as one JSON
// string (standard Base64) and a line feed; oldest first by modification time, then name.

std::string FleetOutboxDir(const std::string& configPath);
// "not a blob id" for a name that is not 32 lower-case hex digits; the write's error; then
// the oldest entries beyond 20 removed (guardian_fleet_report_outbox_dropped_oldest each).
base::Error QueueFleetReport(const std::string& configPath, const std::string& id, const std::string& sealed);
// Regular files whose names do not begin with a dot, oldest first; none when unreadable.
std::vector<std::string> FleetOutboxEntries(const std::string& configPath);
// Sends the entries oldest first (30 s each): unreadable, undecodable and foreign ones (not
// this member's report prefix) are removed unsent; the first failed put stops the flush and
// keeps the rest.
void FlushFleetOutbox(const base::Context& ctx, const std::string& configPath, const PutFunc& put,
                      const std::string& memberKey);

// ---- the report_send action of /v1/fleet ----

using SendFunc = std::function<base::Result<SendResult>(const base::Context&, const ReportDraft&)>;
// The draft of the request (400 fleet_invalid "no report in the request" without one), sent
// under 120 s detached from the caller and ended with the Guardian; the answers by outcome.
localapi::Response FleetReportAction(const localapi::Request& r, const SendFunc& send,
                                     const guardianapi::FleetRequest& req);

}  // namespace qv::fleetreport
