#pragma once
// The administrator's collector and report book. Member devices leave sealed statuses and
// problem reports on every fleet server's blob store; the collector reads them in rounds
// (every 900 s while protection is on, or when a members request finds its saved view
// stale), keeps the statuses it last read in members-view.json, files new reports in the
// report book (fleet/reports/<id>.json), and cleans from the stores what nobody needs any
// more: statuses silent for 30 days, reports the administrator deleted or the book evicted.
//
// Locks: the one-slot semaphore is held by whatever talks to the stores (a round, a
// collection for a members request, a report erasure); the worker never waits for it,
// requests wait within their context. The book lock guards every read-modify-write of the
// book's files and is never held while a store is called nor together with the fleet
// admin lock, which is taken only to read admin.json.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "fleet/fleet/fleet.h"
#include "guardian/fleetadmin/fleetadmin.h"
#include "guardian/fleetblob/fleet_blob.h"
#include "guardian/fleetstate/fleet_state.h"
#include "guardian/guardianapi/types.h"
#include "model/config/config.h"

namespace qv::fleetcollect {

inline const base::Error& ErrNoFleet = fleetadmin::ErrNoFleet;            // "no fleet on this machine"
inline const base::Error& ErrNoSuchReport = fleetadmin::ErrNoSuchReport;  // "no such fleet report"

// Reports kept in the book; the oldest above it are evicted.
inline constexpr size_t kMaxReports = 200;
// New reports fetched per member and server in one round.
inline constexpr size_t kReportsPerRound = 20;
// Prefixes per listing call.
inline constexpr size_t kPrefixChunk = 64;

// ---- members-view.json ----

struct CachedStatus {
  std::string Member;  // owner of the status prefix
  std::string Source;  // fleet server id it was read from
  std::string Device;  // the blob id after its prefix
  fleet::DeviceStatus Status;
  int64_t ChangedAt = 0;  // first seen with its present `at`; omitted when 0
};

struct MembersCache {
  int64_t CollectedAt = 0;
  std::vector<CachedStatus> Statuses;
  std::vector<std::string> Stale, CoreTooOld, Unreachable;  // server names
};

base::Json ToJSON(const MembersCache& c);
base::Error FromJSON(const base::Json& j, MembersCache* out);
std::string CachePath(const std::string& configPath);
// None when the file is missing, does not decode, or was never collected (collected_at 0).
std::optional<MembersCache> LoadCache(const std::string& configPath);

// ---- the report book's files ----

struct StoredReport {
  std::string Member;  // the administrator's name for the sender
  std::string Source;  // fleet server id it came from
  int64_t ReceivedAt = 0;
  bool Read = false;
  fleet::Diagnostic Report;  // its id set to the blob id
};
base::Json ToJSON(const StoredReport& r);
base::Error FromJSON(const base::Json& j, StoredReport* out);

struct Tombstone {
  int64_t At = 0;
  std::vector<std::string> Pending;  // server ids whose store may still hold it
};
struct EvictedReport {
  int64_t At = 0;
  std::string Source;
  int64_t Misses = 0;
};
struct ReportDeletes {
  std::map<std::string, Tombstone> Deleted;
  std::map<std::string, EvictedReport> EvictedReports;
};
base::Json ToJSON(const ReportDeletes& d);
// Takes the older "evicted" form (id to seconds) into EvictedReports.
base::Error FromJSON(const base::Json& j, ReportDeletes* out);

std::string ReportsDir(const std::string& configPath);
std::string ReportPath(const std::string& configPath, const std::string& id);
std::string ReportDeletesPath(const std::string& configPath);

// 32 lower-case hex digits.
bool ValidReportID(const std::string& id);

// One line of remote text: line breaks and tabs become spaces, other control and format
// characters go (the zero-width joiner stays), outer blanks are trimmed, at most limit
// characters remain.
std::string CleanReportText(const std::string& text, size_t limit);

// a < b as release versions ("v1.2.3", "1.2.3-rc1"); false when either is no version.
bool VersionLess(const std::string& a, const std::string& b);

// ---- one round ----

struct FetchedReport {
  std::string Member, Source;
  fleet::Diagnostic Report;
};

struct CollectRound {
  std::vector<CachedStatus> Statuses;
  std::vector<FetchedReport> Reports;
  std::map<std::string, std::vector<std::string>> DeletedOn;      // server id -> ids deleted
  std::map<std::string, std::vector<std::string>> EvictedSeenOn;  // server id -> evicted ids listed
  std::set<std::string> ReadServers;
  std::vector<std::string> Stale, CoreTooOld, Unreachable;  // server names
};

// The per-member views of the statuses at t.
std::vector<guardianapi::FleetMemberView> BuildMemberViews(const std::vector<CachedStatus>& statuses,
                                                           base::Time t, const std::string& programVersion,
                                                           const fleetstate::AdminState& st);

// ---- the collector ----

// A one-slot semaphore: taken at once or not, or waited for within a context.
class Slot {
 public:
  bool TryAcquire();
  bool Acquire(const base::Context& ctx);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

class Collector : public fleetadmin::ReportsBook {
 public:
  using SourceFunc =
      std::function<std::unique_ptr<fleetblob::BlobSource>(const base::Context&, const config::Config&)>;

  std::string ConfigPath;
  std::function<bool()> Protected;
  std::function<base::Time()> Now;  // the system clock when empty
  base::Duration Every = std::chrono::seconds(900);
  base::Duration Poll = std::chrono::seconds(60);
  SourceFunc Source;
  std::string AdminVersion;

  // The worker: a step every Poll until ctx ends.
  void Run(const base::Context& ctx);
  // The worker's parts, for callers that drive the clock themselves: Start once, then
  // SafeStep per tick.
  void Start();
  void SafeStep(const base::Context& ctx);

  // The answer of the members action.
  base::Result<guardianapi::FleetResponse> Members(const base::Context& ctx, bool refresh);
  // One collection; the caller holds Sem().
  base::Result<MembersCache> CollectLocked(const base::Context& ctx);
  Slot& Sem() { return sem_; }

  // The report book.
  base::Result<fleetadmin::ReportDeleteOutcome> DeleteReport(const base::Context& ctx,
                                                             const std::string& id) override;
  base::Result<fleet::Diagnostic> Report(const std::string& id) override;
  base::Result<std::vector<guardianapi::FleetReportSummary>> ReportSummaries() override;

  // The book's view for a round: stored ids, tombstoned ids, evicted ids, and per server id
  // the sorted tombstoned ids still pending there.
  struct Book {
    std::set<std::string> Stored, Deleted, Evicted;
    std::map<std::string, std::vector<std::string>> PendingOn;
  };
  Book LoadReportBook();
  // Files the round's reports, records confirmed deletions, evicts, prunes.
  void StoreRound(const CollectRound& round, const fleetstate::AdminState& st);

 private:
  base::Time now() const;
  void step(const base::Context& ctx);
  base::Result<fleetstate::AdminState> snapshotAdmin() const;
  CollectRound collectRoundFrom(const base::Context& ctx, const config::Config& cfg,
                                fleetblob::BlobSource& src, const Book& book,
                                const fleetstate::AdminState& st, base::Time t0,
                                const std::vector<CachedStatus>& previous);
  base::Result<ReportDeletes> loadReportDeletes() const;
  bool evictOldReports(ReportDeletes& d);
  bool pruneReportBook(const CollectRound& round, const fleetstate::AdminState& st, ReportDeletes& d);
  base::Error markReportDeleted(const std::string& id, const fleetstate::AdminState& st);
  std::map<std::string, base::Error> eraseReport(const base::Context& ctx, const std::string& id,
                                                 const fleetstate::AdminState& st);

  Slot sem_;
  std::mutex bookMu_;
  base::Time notBefore_{};
  base::Time next_{};
  bool wasProtected_ = false;
};

}  // namespace qv::fleetcollect
