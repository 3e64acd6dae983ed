/*
 * Gathers device statuses and diagnostic reports from the fleet's servers, keeps them on disk, and
 * answers queries about members and reports. The background worker (Run, SafeStep, step) and an
 * on-demand Members call both end in CollectLocked, and the slot sem_ keeps their rounds from
 * overlapping. A round takes a copy of the admin state, the config, the last cache and the report
 * book, talks to each server in turn, then hands the result to StoreRound and writes a new members
 * cache. The lock bookMu_ guards the report files and the delete ledger, and is let go before
 * network calls. Deleting a report first records a tombstone locally, then tries the servers;
 * later rounds retry the servers still pending.
 */
#include "guardian/fleetcollect/fleet_collect.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/log.h"
#include "core/coreapi/blobvia.h"
#include "guardian/fleetadmin/fleetadmin.h"
#include "model/fleetfile/fleetfile.h"

namespace qv::fleetcollect {

using base::Error;
using guardianapi::FleetResponse;

namespace {

constexpr int64_t kDay = 24 * 3600;
// Serves two ends: how old an unchanged status may get before it is dropped, and how long a
// tombstone outlives its last pending server.
constexpr int64_t kForgetAfter = 30 * kDay;
constexpr int64_t kSharedInUse = 7 * kDay;
constexpr int64_t kOffline = 45 * 60;
constexpr int64_t kFresh = 60;
// Bounds the worker's rounds alone; a round started by Members runs under its caller's context
// instead.
constexpr auto kRound = std::chrono::seconds(120);

int64_t unix(base::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool deviceForgotten(int64_t at, int64_t t) {
  return at < t - kForgetAfter;
}

// Status.At comes from the device, ChangedAt from this collector's clock. A device whose clock
// runs 40 days behind still shows while its status keeps changing, and is forgotten only once
// nothing has changed for 3600 seconds. A ChangedAt of zero or less gives no such grace.
bool statusForgotten(const CachedStatus& s, int64_t t) {
  return (s.ChangedAt <= 0 || t - s.ChangedAt >= 3600) && deviceForgotten(s.Status.At, t);
}

bool hexID(const std::string& id) {
  return ValidReportID(id);
}

// The server is part of the key because one device may have a status on several servers, each with
// its own change time.
std::string statusKey(const std::string& member, const std::string& source, const std::string& device) {
  return member + "|" + source + "|" + device;
}

// Whose blobs an ID prefix stands for, and whether they are reports (Diag) or statuses.
struct Owner {
  std::string Name, Key;
  bool Diag = false;
};

// How the read of one server ended. Errors that match no known sentinel fall to Other, which
// callers show as unreachable.
enum class Kind { None, Stale, CoreTooOld, Partial, Other };

Kind classify(const Error& e) {
  if (!e) return Kind::None;
  if (base::Is(e, coreapi::ErrBlobListUnsupported)) return Kind::Stale;
  if (base::Is(e, coreapi::ErrBlobViaUnsupported)) return Kind::CoreTooOld;
  if (base::Is(e, fleetblob::ErrPartialBatch)) return Kind::Partial;
  return Kind::Other;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Removes a file; one already gone is no error.
Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return base::Errorf("remove %s: %s", path, std::string(std::strerror(errno)));
}

// A directory that cannot be opened gives an empty list, which is also the state before the first
// report is stored.
std::vector<std::string> storedReportIDs(const std::string& configPath) {
  std::vector<std::string> ids;
  DIR* d = ::opendir(ReportsDir(configPath).c_str());
  if (!d) return ids;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // 32 characters of ID plus the 5 of ".json" make 37, so files with longer or shorter names are
    // passed over.
    if (name.size() != 37 || name.compare(32, 5, ".json") != 0) continue;
    std::string id = name.substr(0, 32);
    if (!hexID(id)) continue;
    struct stat st;
    if (::stat(ReportPath(configPath, id).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    ids.push_back(id);
  }
  ::closedir(d);
  // readdir promises no order, so the sort makes the result repeatable.
  std::sort(ids.begin(), ids.end());
  return ids;
}

base::Result<StoredReport> loadStoredReport(const std::string& configPath, const std::string& id) {
  auto text = base::ReadFileAtMost(ReportPath(configPath, id), 4 << 20);
  if (!text.ok()) {
    // Checked only after the read failed, to tell an absent report from one that exists but cannot
    // be read.
    if (!fileExists(ReportPath(configPath, id))) return ErrNoSuchReport;
    return text.error();
  }
  auto j = base::ParseJson(*text);
  if (!j.ok()) return base::Errorf("reports/%s.json: %w", id, j.error());
  StoredReport r;
  if (Error e = FromJSON(*j, &r)) return base::Errorf("reports/%s.json: %w", id, e);
  return r;
}

Error saveStoredReport(const std::string& configPath, const std::string& id, const StoredReport& r) {
  return fleetstate::SaveFleetSecret(ReportPath(configPath, id), ToJSON(r));
}

std::map<std::string, std::string> serverNames(const fleetstate::AdminState& st) {
  std::map<std::string, std::string> m;
  for (const auto& s : st.Servers) m[s.ID] = s.Name;
  return m;
}

// Ends the holder's use of the semaphore on every way out.
struct Held {
  // The slot must already be acquired when this is built, since the destructor releases it without
  // checking.
  Slot& s;
  ~Held() { s.Release(); }
};

}  // namespace

// ---- the semaphore ----

bool Slot::TryAcquire() {
  std::lock_guard l(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

// Blocks until the slot is free or the context ends, and returns true only if the caller now holds
// it. The callback takes mu_ itself, so it is registered before the locked block and removed after
// it.
bool Slot::Acquire(const base::Context& ctx) {
  uint64_t id = ctx.OnDone([this] {
    // Taking mu_ here keeps the notification from falling between the waiter's check of its
    // condition and its going to sleep, where it would be lost.
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  bool got = false;
  {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !held_ || ctx.Done(); });
    // If the slot is free and the context has also ended, the ended context wins and the slot
    // stays free for others.
    if (!held_ && !ctx.Done()) {
      held_ = true;
      got = true;
    }
  }
  if (id) ctx.RemoveOnDone(id);
  return got;
}

void Slot::Release() {
  std::lock_guard l(mu_);
  held_ = false;
  // Wakes all waiters, because a single wake-up could go to one whose context has ended; it would
  // leave without the slot while another slept on.
  cv_.notify_all();
}

// ---- the worker ----

base::Time Collector::now() const {
  return Now ? Now() : std::chrono::system_clock::now();
}

// Holds back the worker's first round for 60 seconds; Members does not look at notBefore_.
void Collector::Start() {
  notBefore_ = now() + std::chrono::seconds(60);
}

void Collector::Run(const base::Context& ctx) {
  // Poll sets how often step looks at the conditions, while Every sets how far apart its rounds
  // are. The wait comes first, so no step runs right at start.
  Start();
  while (ctx.WaitFor(Poll)) SafeStep(ctx);
}

// Keeps an exception from ending the worker loop. Unwinding runs the Held in step, so a round that
// throws still gives the slot back.
void Collector::SafeStep(const base::Context& ctx) {
  try {
    step(ctx);
  } catch (const std::exception& e) {
    base::Logf("guardian_fleet_collect_panicked recovered=%v\n%s", std::string(e.what()),
               "(no stack: the exception was caught at the worker's step)");
  } catch (...) {
    base::Logf("guardian_fleet_collect_panicked recovered=%v\n%s", "unknown exception",
               "(no stack: the exception was caught at the worker's step)");
  }
}

void Collector::step(const base::Context& ctx) {
  if (!Protected || !Protected()) {
    // Cleared so that the next protected step counts as a fresh start and does not wait out an old
    // next_.
    wasProtected_ = false;
    return;
  }
  base::Time t = now();
  if (!wasProtected_) {
    wasProtected_ = true;
    // On becoming protected a round is due at once, but not before notBefore_. With Start at 1000,
    // protection at 1030 gives 1060, while protection at 2000 gives 2000 and the round runs in
    // this same step.
    next_ = std::max(t, notBefore_);
  }
  if (t < next_) return;
  // Moved on before the slot is tried, so a turn lost to a running round, or a round that fails,
  // waits a full Every and is not retried at the next poll.
  next_ = t + std::chrono::duration_cast<base::Time::duration>(Every);
  if (!sem_.TryAcquire()) return;
  Held h{sem_};
  auto [rctx, cancel] = base::WithTimeout(ctx, kRound);
  auto out = CollectLocked(rctx);
  cancel({});
  // Having no fleet is an ordinary state here, so it is not logged.
  if (!out.ok() && !base::Is(out.error(), ErrNoFleet))
    base::Logf("guardian_fleet_collect_failed err=%v", out.error());
}

// Holds the admin lock just for the load and returns a copy. Callers then work without that lock,
// and do not see admin changes made after the snapshot.
base::Result<fleetstate::AdminState> Collector::snapshotAdmin() const {
  std::lock_guard l(fleetstate::FleetAdminLock());
  auto loaded = fleetstate::LoadAdminState(fleetstate::AdminStatePath(ConfigPath));
  if (!loaded.ok()) return loaded.error();
  if (!loaded->Exists) return ErrNoFleet;
  return std::move(loaded->State);
}

// The caller must hold sem_. Errors are returned only for what stops the round before any server
// is asked; a server's own failure is recorded in the round, and the result is still a success.
base::Result<MembersCache> Collector::CollectLocked(const base::Context& ctx) {
  auto st = snapshotAdmin();
  if (!st.ok()) return st.error();
  auto cfg = fleetstate::ReadFleetConfig(ConfigPath);
  if (!cfg.ok()) return cfg.error();
  std::optional<MembersCache> prev = LoadCache(ConfigPath);
  if (!Source) return base::New("the fleet collector has no way to the stores");
  std::unique_ptr<fleetblob::BlobSource> src = Source(ctx, *cfg);
  if (!src) return base::New("the fleet collector has no way to the stores");
  Book book = LoadReportBook();
  base::Time t0 = now();
  static const std::vector<CachedStatus> none;
  CollectRound round = collectRoundFrom(ctx, *cfg, *src, book, *st, t0, prev ? prev->Statuses : none);
  StoreRound(round, *st);
  // Read again after the round, so the cache's age counts from its end, while the statuses carry
  // t0 as their change time.
  base::Time t1 = now();

  MembersCache c;
  c.CollectedAt = unix(t1);
  c.Statuses = round.Statuses;
  // Servers read in full have their old entries replaced; the others keep theirs while they stay
  // in the fleet. If A was read, B was unreachable and C has left the fleet, the cache gets A's
  // new statuses and B's old ones, and C's vanish. A partly read server has old and new entries
  // side by side, and BuildMemberViews picks the newest per device.
  if (prev) {
    for (const auto& s : prev->Statuses) {
      bool inFleet = std::any_of(st->Servers.begin(), st->Servers.end(),
                                 [&](const fleetstate::AdminServer& a) { return a.ID == s.Source; });
      if (inFleet && !round.ReadServers.count(s.Source)) c.Statuses.push_back(s);
    }
  }
  c.Stale = round.Stale;
  c.CoreTooOld = round.CoreTooOld;
  c.Unreachable = round.Unreachable;
  // A failed write is only logged, since the caller still gets the collected result.
  if (Error e = fleetfile::WriteJSONAtomic(CachePath(ConfigPath), ToJSON(c), 0600))
    base::Logf("guardian_fleet_members_cache_write_failed err=%v", e);
  base::Logf(
      "guardian_fleet_collected statuses=%d reports=%d read_servers=%d stale_servers=%d "
      "core_too_old_servers=%d "
      "unreachable_servers=%d",
      static_cast<int64_t>(c.Statuses.size()), static_cast<int64_t>(round.Reports.size()),
      static_cast<int64_t>(round.ReadServers.size()), static_cast<int64_t>(c.Stale.size()),
      static_cast<int64_t>(c.CoreTooOld.size()), static_cast<int64_t>(c.Unreachable.size()));
  return c;
}

CollectRound Collector::collectRoundFrom(const base::Context& ctx, const config::Config& cfg,
                                         fleetblob::BlobSource& src, const Book& book,
                                         const fleetstate::AdminState& st, base::Time t0,
                                         const std::vector<CachedStatus>& previous) {
  const int64_t t = unix(t0);
  std::map<std::string, const CachedStatus*> prevIndex;
  // Points into the caller's vector, which must stay unchanged while the index is in use.
  for (const auto& s : previous) prevIndex[statusKey(s.Member, s.Source, s.Device)] = &s;

  std::map<std::string, Owner> owners;
  std::vector<std::string> prefixes;
  for (const auto& m : st.Members) {
    if (m.Key.size() != fleet::kMemberKeySize) continue;
    // A revoked member loses its status prefix but keeps its report prefix, so its reports are
    // still collected and deleted.
    if (!m.Revoked) {
      std::string p = fleet::StatusPrefix(m.Key);
      // The prefix is added only if it is new to owners, which keeps the list free of repeats.
      if (owners.emplace(p, Owner{m.Name, m.Key, false}).second) prefixes.push_back(p);
    }
    std::string p = fleet::DiagPrefix(m.Key);
    if (owners.emplace(p, Owner{m.Name, m.Key, true}).second) prefixes.push_back(p);
  }

  CollectRound round;
  for (const auto& server : st.Servers) {
    // Once time has run out, the remaining servers are listed as unreachable without being tried.
    if (ctx.Done()) {
      round.Unreachable.push_back(server.Name);
      continue;
    }
    if (!fleetstate::AdminConfigServer(cfg.Servers, server)) {
      base::Logf("guardian_fleet_collect_skipped server=%s reason=not_in_config", server.ID);
      round.Unreachable.push_back(server.Name);
      continue;
    }

    // ---- one server ----
    std::vector<std::string> toDelete;
    // An ID can be wanted twice, once as pending in the book and again when the server lists it;
    // the set keeps it from being sent twice.
    std::set<std::string> deleting;
    auto addDelete = [&](const std::string& id) {
      if (deleting.insert(id).second) toDelete.push_back(id);
    };
    if (auto it = book.PendingOn.find(server.ID); it != book.PendingOn.end())
      for (const auto& id : it->second) addDelete(id);
    std::vector<std::string> evictedSeen;
    std::vector<std::string> statusIDs, reportIDs;
    std::map<std::string, size_t> chosenPerMember;
    Error listErr;
    // Asks for the prefixes in slices. If kPrefixChunk were 2, five prefixes would go out as 2, 2
    // and 1, and std::min stops the last slice at the end of the list. The first failing slice
    // ends the loop.
    for (size_t from = 0; from < prefixes.size() && !listErr; from += kPrefixChunk) {
      std::vector<std::string> chunk(
          prefixes.begin() + static_cast<std::ptrdiff_t>(from),
          prefixes.begin() + static_cast<std::ptrdiff_t>(std::min(prefixes.size(), from + kPrefixChunk)));
      std::set<std::string> inChunk(chunk.begin(), chunk.end());
      auto ids = src.List(ctx, server, chunk);
      if (!ids.ok()) {
        listErr = ids.error();
        break;
      }
      for (const auto& id : *ids) {
        if (!hexID(id)) continue;
        // The first 16 characters lead to the owner; for a status, the rest becomes the device's
        // ID.
        std::string p = id.substr(0, 16);
        // Drops IDs outside the prefixes just asked for, whatever the server sends back.
        if (!inChunk.count(p)) continue;
        auto o = owners.find(p);
        if (o == owners.end()) continue;
        if (o->second.Diag) {
          // The order of the cases matters: a tombstone beats everything, so a deleted report that
          // turns up again is deleted again, even on a server no longer pending.
          if (book.Deleted.count(id)) {
            addDelete(id);
          } else if (book.Evicted.count(id)) {
            // Noted apart from the deletion, because pruneReportBook must know that the server
            // still had it.
            evictedSeen.push_back(id);
            addDelete(id);
          } else if (book.Stored.count(id)) {
            // Already on disk, so it is not fetched again; the server's copy is left in place.
            continue;
          } else if (chosenPerMember[o->second.Name] >= kReportsPerRound) {
            // The count is per member on this server. What is left over comes in later rounds,
            // once the chosen ones count as stored.
            continue;
          } else {
            reportIDs.push_back(id);
            ++chosenPerMember[o->second.Name];
          }
        } else {
          statusIDs.push_back(id);
        }
      }
    }

    std::vector<std::string> deleted;
    Error err = listErr;
    // After a failed listing nothing is fetched or deleted on this server, not even for slices
    // that were listed well.
    if (!listErr) {
      Error getErr;
      std::vector<std::string> chosen = statusIDs;
      chosen.insert(chosen.end(), reportIDs.begin(), reportIDs.end());
      if (!chosen.empty()) {
        std::map<std::string, std::string> blobs;
        // The error is kept aside while the blobs that did arrive are used, so a partial batch
        // still yields its reports and statuses.
        getErr = src.Get(ctx, server, chosen, &blobs);
        for (const auto& id : chosen) {
          auto b = blobs.find(id);
          if (b == blobs.end()) continue;
          const Owner& o = owners.at(id.substr(0, 16));
          if (o.Diag) {
            fleet::Diagnostic d;
            // A true Error means failure. A blob that does not open is skipped and does not count
            // against the server.
            if (fleet::OpenReport(id, b->second, &d, o.Key)) {
              base::Logf("guardian_fleet_collect_report_unreadable server=%s member=%q", server.ID, o.Name);
              continue;
            }
            // The ID under which the blob was listed replaces whatever the report itself carries.
            d.ID = id;
            round.Reports.push_back({o.Name, server.ID, std::move(d)});
          } else {
            fleet::DeviceStatus ds;
            if (fleet::OpenReport(id, b->second, &ds, o.Key)) {
              base::Logf("guardian_fleet_collect_unreadable server=%s member=%q", server.ID, o.Name);
              continue;
            }
            CachedStatus cs{o.Name, server.ID, id.substr(16), std::move(ds), t};
            auto p = prevIndex.find(statusKey(cs.Member, cs.Source, cs.Device));
            // The same At as last time means nothing new, so the earlier ChangedAt is kept. A
            // status already 31 days old is thus kept when first seen, and dropped and deleted
            // from the server only when a later round finds it unchanged.
            if (p != prevIndex.end() && p->second->Status.At == cs.Status.At) {
              cs.ChangedAt = p->second->ChangedAt;
              if (deviceForgotten(cs.Status.At, t)) {
                addDelete(id);
                continue;
              }
            }
            round.Statuses.push_back(std::move(cs));
          }
        }
      }
      // Runs after the fetch so that statuses forgotten just above are included. A failure is
      // logged but leaves the server's outcome to the fetch; the IDs in deleted are used either
      // way.
      if (!toDelete.empty() && !ctx.Done()) {
        if (Error de = src.Delete(ctx, server, toDelete, &deleted))
          base::Logf("guardian_fleet_report_delete_failed server=%s err=%v", server.ID, de);
      }
      err = getErr;
    }
    if (!deleted.empty()) round.DeletedOn[server.ID] = deleted;
    if (!evictedSeen.empty()) round.EvictedSeenOn[server.ID] = evictedSeen;

    switch (classify(err)) {
      case Kind::None:
        round.ReadServers.insert(server.ID);
        break;
      case Kind::Stale:
        round.Stale.push_back(server.Name);
        break;
      case Kind::CoreTooOld:
        base::Logf("guardian_fleet_collect_failed server=%s reason=core_too_old", server.ID);
        round.CoreTooOld.push_back(server.Name);
        break;
      // The server goes on no list, neither read nor unreachable. Its old statuses are therefore
      // carried over, and its silence about an evicted report does not count as a miss.
      case Kind::Partial:
        base::Logf("guardian_fleet_collect_partial server=%s", server.ID);
        break;
      case Kind::Other:
        base::Logf("guardian_fleet_collect_failed server=%s err=%v", server.ID, err);
        round.Unreachable.push_back(server.Name);
        break;
    }
  }
  return round;
}

// ---- the members action ----

base::Result<FleetResponse> Collector::Members(const base::Context& ctx, bool refresh) {
  // Answers from the cache when it is fresh and no refresh is asked for, or when protection is
  // off, and otherwise runs a round. A failed round is returned as an error, with no fallback to
  // the old cache.
  auto view = LoadCache(ConfigPath);
  // A cache collected at 1000 is fresh up to 1059 and stale at 1060; a missing one is not fresh.
  auto fresh = [&](const std::optional<MembersCache>& v) {
    return v && unix(now()) - v->CollectedAt < kFresh;
  };
  if ((refresh || !fresh(view)) && Protected && Protected()) {
    if (!sem_.Acquire(ctx)) {
      // The context ended while waiting, so the caller gets the latest cache and no error.
      view = LoadCache(ConfigPath);
    } else {
      Held h{sem_};
      // Loaded again because the round that held the slot may have just written a fresh cache,
      // which makes a second round needless unless a refresh was asked for.
      view = LoadCache(ConfigPath);
      if (refresh || !fresh(view)) {
        auto c = CollectLocked(ctx);
        if (!c.ok()) return c.error();
        view = std::move(*c);
      }
    }
  }
  // Taken after the round, so admin changes made meanwhile show in the view.
  auto st = snapshotAdmin();
  if (!st.ok()) return st.error();
  FleetResponse r = fleetadmin::FleetView(*st);
  static const std::vector<CachedStatus> none;
  r.MemberViews = BuildMemberViews(view ? view->Statuses : none, now(), AdminVersion, *st);
  if (view) {
    r.StaleServers = view->Stale;
    r.CoreTooOldServers = view->CoreTooOld;
    r.UnreachableServers = view->Unreachable;
    r.CollectedAt = view->CollectedAt;
  }
  return r;
}

// Builds one view per member, and views[i] stays matched to st.Members[i] throughout; the later
// loops index both, so neither may be reordered.
std::vector<guardianapi::FleetMemberView> BuildMemberViews(const std::vector<CachedStatus>& statuses,
                                                           base::Time now, const std::string& programVersion,
                                                           const fleetstate::AdminState& st) {
  const int64_t t = unix(now);
  std::vector<guardianapi::FleetMemberView> views;
  std::map<std::string, size_t> byName;
  for (const auto& m : st.Members) {
    guardianapi::FleetMemberView v;
    v.Name = m.Name;
    v.Revoked = m.Revoked;
    // Set to an empty list because the loops below dereference Devices even for a member with
    // none.
    v.Devices = std::vector<guardianapi::FleetDevice>{};
    byName[m.Name] = views.size();
    views.push_back(std::move(v));
  }
  // The latest status per member and device; the first met wins a tie.
  std::map<std::pair<std::string, std::string>, const CachedStatus*> latest;
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& s : statuses) {
    auto m = byName.find(s.Member);
    // Statuses of unknown or revoked members are left out; a revoked member still gets a view,
    // with no devices.
    if (m == byName.end() || st.Members[m->second].Revoked) continue;
    if (statusForgotten(s, t)) continue;
    auto key = std::make_pair(s.Member, s.Device);
    auto it = latest.find(key);
    if (it == latest.end()) {
      latest[key] = &s;
      order.push_back(key);
    } else if (s.Status.At > it->second->Status.At) {
      it->second = &s;
    }
  }
  for (const auto& key : order) {
    const CachedStatus& s = *latest[key];
    size_t mi = byName[s.Member];
    const fleetstate::AdminMember& m = st.Members[mi];
    guardianapi::FleetDevice d;
    d.Device = s.Device;
    d.Name = fleetstate::CleanDeviceName(s.Status.Name);
    d.Platform = fleetstate::CleanDeviceName(s.Status.Platform);
    d.Version = fleetstate::CleanDeviceName(s.Status.Version);
    d.Outdated = VersionLess(s.Status.Version, programVersion);
    // Offline is tested first and hides the version state. A status 3000 seconds old is past the
    // 2700 limit and is offline whatever it applied; a recent one that applied 4 when the fleet is
    // at 5 is behind.
    if (s.Status.At < t - kOffline)
      d.State = "offline";
    else if (s.Status.Applied < st.Version)
      d.State = "behind";
    else
      d.State = "up_to_date";
    d.Server = fleetstate::CleanDeviceName(s.Status.Server);
    d.Healthy = s.Status.Healthy;
    d.LastSeen = s.Status.At;
    d.LastCode = fleetstate::CleanDeviceName(s.Status.LastCode);
    d.CredID = fleetstate::CleanDeviceName(s.Status.CredID);
    for (const auto& slot : m.Slots) {
      if (slot.ID != s.Device) continue;
      // A name given in the admin state wins over the one the device reports.
      if (!slot.Name.empty()) d.Name = slot.Name;
      d.Removed = slot.State == "removed";
    }
    // A status without a credential ID, seen within the last seven days, marks the member's shared
    // access as in use; the mark is taken back below if shared access is no longer on the servers.
    if (s.Status.CredID.empty() && s.Status.At >= t - kSharedInUse) views[mi].SharedInUse = true;
    views[mi].Devices->push_back(std::move(d));
  }
  auto names = serverNames(st);
  for (size_t i = 0; i < st.Members.size(); ++i) {
    const fleetstate::AdminMember& m = st.Members[i];
    auto& v = views[i];
    auto u = fleetstate::UnfinishedRemoval(names, m);
    v.StillOn = u.Servers;
    v.UnfinishedDevices = u.Slots;
    v.Self = !st.Self.empty() && st.Self == m.Name;
    v.SharedOnServers = !m.Ready.empty() && !m.SharedRetired;
    if (!v.SharedOnServers) v.SharedInUse = false;
    std::set<std::string> reported;
    for (const auto& d : *v.Devices) reported.insert(d.Device);
    // An issued slot without a shown device is listed as pending, which includes a device whose
    // status has been forgotten.
    for (const auto& slot : m.Slots)
      if (slot.State == "issued" && !reported.count(slot.ID))
        v.Pending.push_back({slot.ID, slot.Name, slot.IssuedAt});
    std::sort(v.Devices->begin(), v.Devices->end(),
              [](const guardianapi::FleetDevice& a, const guardianapi::FleetDevice& b) {
                return a.Name != b.Name ? a.Name < b.Name : a.Device < b.Device;
              });
  }
  return views;
}

// ---- the report book ----

base::Result<ReportDeletes> Collector::loadReportDeletes() const {
  // The caller must hold bookMu_. A missing file is an empty ledger, but an unreadable one is an
  // error: taken as empty, it would be written back without its tombstones.
  std::string path = ReportDeletesPath(ConfigPath);
  auto text = base::ReadFileAtMost(path, 16 << 20);
  if (!text.ok()) {
    if (!fileExists(path)) return ReportDeletes{};
    return text.error();
  }
  auto j = base::ParseJson(*text);
  if (!j.ok()) return base::Errorf("report-deletes.json: %w", j.error());
  ReportDeletes d;
  if (Error e = FromJSON(*j, &d)) return base::Errorf("report-deletes.json: %w", e);
  return d;
}

// Turns the ledger round: it records pending servers per report, while a round needs the pending
// reports per server.
Collector::Book Collector::LoadReportBook() {
  std::lock_guard l(bookMu_);
  Book b;
  for (auto& id : storedReportIDs(ConfigPath)) b.Stored.insert(id);
  auto d = loadReportDeletes();
  if (!d.ok()) {
    base::Logf("guardian_fleet_report_deletes_unreadable err=%v", d.error());
    // Without the ledger a round may fetch deleted reports again, but StoreRound stores nothing
    // while the ledger is unreadable, so they do not come back.
    return b;
  }
  for (const auto& [id, e] : d->EvictedReports) b.Evicted.insert(id);
  for (const auto& [id, t] : d->Deleted) {
    b.Deleted.insert(id);
    for (const auto& s : t.Pending) b.PendingOn[s].push_back(id);
  }
  for (auto& [s, ids] : b.PendingOn) std::sort(ids.begin(), ids.end());
  return b;
}

// Reads the ledger afresh under the lock, because reports may have been deleted since the round
// loaded its book. eraseReport also calls it, with just DeletedOn filled.
void Collector::StoreRound(const CollectRound& round, const fleetstate::AdminState& st) {
  std::lock_guard l(bookMu_);
  auto loaded = loadReportDeletes();
  if (!loaded.ok()) {
    base::Logf("guardian_fleet_report_deletes_unreadable err=%v", loaded.error());
    return;
  }
  ReportDeletes d = std::move(*loaded);
  const int64_t t = unix(now());
  for (const auto& f : round.Reports) {
    const std::string& id = f.Report.ID;
    if (!hexID(id) || d.Deleted.count(id) || d.EvictedReports.count(id)) continue;
    // Keeps the first copy when two servers carry the same report, and so also its read mark and
    // received time.
    if (fileExists(ReportPath(ConfigPath, id))) continue;
    StoredReport r{f.Member, f.Source, t, false, f.Report};
    // A report that could not be saved is not on disk, so the next round that lists it can fetch
    // it again.
    if (Error e = saveStoredReport(ConfigPath, id, r))
      base::Logf("guardian_fleet_report_store_failed err=%v", e);
    else
      base::Logf("guardian_fleet_report_received member=%q server=%s", f.Member, f.Source);
  }
  // Comes after storing, so the new arrivals count towards the limit.
  bool changed = evictOldReports(d);
  for (const auto& [server, ids] : round.DeletedOn) {
    for (const auto& id : ids) {
      auto it = d.Deleted.find(id);
      // Forgotten statuses are deleted through the same call and have no tombstone, so their IDs
      // are passed over here.
      if (it == d.Deleted.end()) continue;
      auto& p = it->second.Pending;
      auto pos = std::find(p.begin(), p.end(), server);
      if (pos == p.end()) continue;
      p.erase(pos);
      changed = true;
    }
  }
  // The prune call must stand first: with changed on the left, a true value would skip it.
  if (pruneReportBook(round, st, d) || changed) {
    if (Error e = fleetstate::SaveFleetSecret(ReportDeletesPath(ConfigPath), ToJSON(d)))
      base::Logf("guardian_fleet_report_deletes_write_failed err=%v", e);
  }
}

// Keeps the newest kMaxReports by received time, with the ID breaking ties. Files that cannot be
// loaded are neither counted nor evicted. Returns whether the ledger changed.
bool Collector::evictOldReports(ReportDeletes& d) {
  auto ids = storedReportIDs(ConfigPath);
  if (ids.size() <= kMaxReports) return false;
  struct Aged {
    std::string ID;
    int64_t At;
    std::string Source;
  };
  std::vector<Aged> aged;
  for (const auto& id : ids) {
    auto r = loadStoredReport(ConfigPath, id);
    if (r.ok()) aged.push_back({id, r->ReceivedAt, r->Source});
  }
  std::sort(aged.begin(), aged.end(),
            [](const Aged& a, const Aged& b) { return a.At != b.At ? a.At < b.At : a.ID < b.ID; });
  // Tested again because unreadable files dropped out; without this the unsigned subtraction below
  // could wrap round. If the limit were 100, 103 readable reports would lose the three oldest.
  if (aged.size() <= kMaxReports) return false;
  const int64_t t = unix(now());
  size_t evicted = 0;
  for (size_t i = 0; i < aged.size() - kMaxReports; ++i) {
    // A file that could not be removed gets no entry, so it still counts as stored.
    if (removeFile(ReportPath(ConfigPath, aged[i].ID))) continue;
    // The entry makes later rounds delete the server's copy where they would otherwise fetch it as
    // new.
    d.EvictedReports[aged[i].ID] = EvictedReport{t, aged[i].Source, 0};
    ++evicted;
  }
  if (evicted > 0) base::Logf("guardian_fleet_reports_evicted count=%d", static_cast<int64_t>(evicted));
  return evicted > 0;
}

bool Collector::pruneReportBook(const CollectRound& round, const fleetstate::AdminState& st,
                                ReportDeletes& d) {
  const int64_t t = unix(now());
  bool changed = false;
  for (auto it = d.Deleted.begin(); it != d.Deleted.end();) {
    // A tombstone goes only when no server is pending and it is over 30 days old, so a late copy
    // on some server is still refused in the meantime.
    if (it->second.Pending.empty() && it->second.At < t - kForgetAfter) {
      it = d.Deleted.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  std::set<std::string> seen;
  for (const auto& [s, ids] : round.EvictedSeenOn) seen.insert(ids.begin(), ids.end());
  for (auto it = d.EvictedReports.begin(); it != d.EvictedReports.end();) {
    EvictedReport& e = it->second;
    if (seen.count(it->first)) {
      if (e.Misses != 0) changed = true;
      // Seen again, so the count starts over; only misses without a sighting between them add up
      // to three.
      e.Misses = 0;
      ++it;
      continue;
    }
    bool sourceKnown = std::any_of(st.Servers.begin(), st.Servers.end(),
                                   [&](const fleetstate::AdminServer& s) { return s.ID == e.Source; });
    // The report's server has left the fleet and can no longer list it, so the entry goes at once.
    // An empty server list is not taken as proof of that.
    if (!e.Source.empty() && !st.Servers.empty() && !sourceKnown) {
      e.Misses = 3;
    } else if ((!e.Source.empty() && round.ReadServers.count(e.Source)) ||
               (e.Source.empty() && !round.ReadServers.empty())) {
      // A miss counts only when the source was read in full, or any server if no source is
      // recorded. Three such rounds take Misses from 0 to 3 and drop the entry.
      ++e.Misses;
    } else {
      // The source was not read, which says nothing about the report, so the count stands.
      ++it;
      continue;
    }
    if (e.Misses >= 3) {
      it = d.EvictedReports.erase(it);
      changed = true;
    } else {
      ++it;
      changed = true;
    }
  }
  return changed;
}

// The admin snapshot serves to refuse the call when there is no fleet; its lock is released before
// bookMu_ is taken.
base::Result<std::vector<guardianapi::FleetReportSummary>> Collector::ReportSummaries() {
  auto st = snapshotAdmin();
  if (!st.ok()) return st.error();
  std::lock_guard l(bookMu_);
  auto d = loadReportDeletes();
  if (!d.ok()) return d.error();
  struct Row {
    guardianapi::FleetReportSummary S;
    int64_t ReceivedAt;
  };
  std::vector<Row> rows;
  for (const auto& id : storedReportIDs(ConfigPath)) {
    // A tombstoned report may still have its file if the removal failed, and it stays hidden.
    if (d->Deleted.count(id)) continue;
    auto r = loadStoredReport(ConfigPath, id);
    // One unreadable report is logged and left out, so the rest of the list is still returned.
    if (!r.ok()) {
      base::Logf("guardian_fleet_report_unreadable err=%v", r.error());
      continue;
    }
    guardianapi::FleetReportSummary s;
    s.ID = id;
    s.Member = r->Member;
    s.DeviceName = fleetstate::CleanDeviceName(r->Report.DeviceName);
    s.At = r->Report.At;
    s.Note = CleanReportText(r->Report.Note, 200);
    s.Site = CleanReportText(r->Report.Site, 255);
    s.HasRecord = r->Report.RecordSeconds >= 1 || !r->Report.Record.empty();
    s.Read = r->Read;
    rows.push_back({std::move(s), r->ReceivedAt});
  }
  // Latest received first, then latest by the report's own time, then by ID, so equal times still
  // give a fixed order.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.ReceivedAt != b.ReceivedAt) return a.ReceivedAt > b.ReceivedAt;
    if (a.S.At != b.S.At) return a.S.At > b.S.At;
    return a.S.ID < b.S.ID;
  });
  std::vector<guardianapi::FleetReportSummary> out;
  for (auto& r : rows) out.push_back(std::move(r.S));
  return out;
}

base::Result<fleet::Diagnostic> Collector::Report(const std::string& id) {
  auto st = snapshotAdmin();
  if (!st.ok()) return st.error();
  // The ID becomes part of a file name, so it is checked before any path is built from it.
  if (!hexID(id)) return ErrNoSuchReport;
  std::lock_guard l(bookMu_);
  auto d = loadReportDeletes();
  if (!d.ok()) return d.error();
  if (d->Deleted.count(id)) return ErrNoSuchReport;
  auto r = loadStoredReport(ConfigPath, id);
  if (!r.ok()) return r.error();
  // Opening a report marks it read. If the mark cannot be saved, the report is still returned and
  // stays unread on disk.
  if (!r->Read) {
    r->Read = true;
    if (Error e = saveStoredReport(ConfigPath, id, *r))
      base::Logf("guardian_fleet_report_mark_read_failed err=%v", e);
  }
  fleet::Diagnostic out = r->Report;
  out.ID = id;
  out.Member = r->Member;
  return out;
}

// Can be repeated: with a tombstone already there, it keeps the pending list as it is and just
// tries the file again.
Error Collector::markReportDeleted(const std::string& id, const fleetstate::AdminState& st) {
  std::lock_guard l(bookMu_);
  auto d = loadReportDeletes();
  if (!d.ok()) return d.error();
  auto it = d->Deleted.find(id);
  if (it == d->Deleted.end()) {
    if (!fileExists(ReportPath(ConfigPath, id))) return ErrNoSuchReport;
    Tombstone t{unix(now()), {}};
    // Every server in the fleet starts as pending, not just the one the report came from, since
    // others may hold a copy.
    for (const auto& s : st.Servers) t.Pending.push_back(s.ID);
    it = d->Deleted.emplace(id, std::move(t)).first;
    // Saved before the file is removed. The other way round, a stop between the two would leave
    // neither file nor tombstone, and the next round would fetch the report as new.
    if (Error e = fleetstate::SaveFleetSecret(ReportDeletesPath(ConfigPath), ToJSON(*d))) return e;
  }
  if (Error e = removeFile(ReportPath(ConfigPath, id))) return e;
  base::Logf("guardian_fleet_report_deleted pending_servers=%d",
             static_cast<int64_t>(it->second.Pending.size()));
  return {};
}

// The caller must hold sem_. Copies the tombstone under bookMu_, then asks each pending server
// without that lock. Servers it does not reach stay pending and are taken up by later rounds
// through PendingOn.
std::map<std::string, Error> Collector::eraseReport(const base::Context& ctx, const std::string& id,
                                                    const fleetstate::AdminState& st) {
  std::map<std::string, Error> errs;
  Tombstone t;
  {
    std::lock_guard l(bookMu_);
    auto d = loadReportDeletes();
    if (!d.ok()) return errs;
    auto it = d->Deleted.find(id);
    if (it == d->Deleted.end()) return errs;
    t = it->second;
  }
  auto cfg = fleetstate::ReadFleetConfig(ConfigPath);
  if (!cfg.ok() || !Source) return errs;
  auto src = Source(ctx, *cfg);
  if (!src) return errs;
  CollectRound round;
  for (const auto& s : st.Servers) {
    if (ctx.Done()) break;
    if (std::find(t.Pending.begin(), t.Pending.end(), s.ID) == t.Pending.end()) continue;
    if (!fleetstate::AdminConfigServer(cfg->Servers, s)) continue;
    std::vector<std::string> deleted;
    if (Error e = src->Delete(ctx, s, {id}, &deleted)) {
      base::Logf("guardian_fleet_report_delete_failed server=%s err=%v", s.ID, e);
      errs[s.ID] = e;
    }
    // Looked at even after an error, so a deletion the server did confirm is not lost.
    if (std::find(deleted.begin(), deleted.end(), id) != deleted.end()) round.DeletedOn[s.ID].push_back(id);
  }
  StoreRound(round, st);
  return errs;
}

// Succeeds once the local deletion is done; the outcome names the servers where a copy may remain.
// If protection is off or the slot is not gained, no server is asked and they all stay pending.
base::Result<fleetadmin::ReportDeleteOutcome> Collector::DeleteReport(const base::Context& ctx,
                                                                      const std::string& id) {
  auto st = snapshotAdmin();
  if (!st.ok()) return st.error();
  if (!hexID(id)) return ErrNoSuchReport;
  if (Error e = markReportDeleted(id, *st)) return e;
  std::map<std::string, Error> errs;
  if (Protected && Protected() && sem_.Acquire(ctx)) {
    Held h{sem_};
    errs = eraseReport(ctx, id, *st);
  }
  // Read again because StoreRound has struck off the servers that confirmed.
  ReportDeletes d;
  {
    std::lock_guard l(bookMu_);
    auto loaded = loadReportDeletes();
    if (!loaded.ok()) return loaded.error();
    d = std::move(*loaded);
  }
  fleetadmin::ReportDeleteOutcome out;
  auto it = d.Deleted.find(id);
  if (it == d.Deleted.end()) return out;
  const auto& pending = it->second.Pending;
  for (const auto& s : st->Servers) {
    if (std::find(pending.begin(), pending.end(), s.ID) == pending.end()) continue;
    auto e = errs.find(s.ID);
    // A pending server without an error was not tried, and counts as unreachable. If A confirmed,
    // B timed out and C is not in the config, B and C are listed as unreachable and A nowhere.
    Kind k = e == errs.end() ? Kind::Other : classify(e->second);
    if (k == Kind::Stale)
      out.Stale.push_back(s.Name);
    else if (k == Kind::CoreTooOld)
      out.CoreTooOld.push_back(s.Name);
    else
      out.Unreachable.push_back(s.Name);
  }
  return out;
}

}  // namespace qv::fleetcollect
