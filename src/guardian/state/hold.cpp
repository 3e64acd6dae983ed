/*
 * Keeps a short-lived maintenance hold in a JSON file and converts an old upgrade intent file into
 * such a hold plus a saved desired state. Arming, loading and clearing each take the store's lock
 * for their own step; LoadIntentSnapshot and MigrateLegacyUpgradeIntent string these steps
 * together without holding it across them, so another thread can get in between. The caller passes
 * in the time, and whether a hold is armed is worked out on each load, so nothing has to run at
 * the moment it expires.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/log.h"
#include "guardian/state/state_internal.h"
#include "guardian/state/store.h"
#include "platform/syserr/syserr.h"

namespace qv::state {

using base::Error;
using base::Errorf;
using namespace std::chrono_literals;

namespace {

// Must stay within the 16 minutes that LoadMaintenanceHold accepts, or a hold just armed would be
// refused when it is read.
constexpr auto kHoldLife = 15min;

// ^[a-z][a-z0-9_]{0,63}$
bool ValidReason(const std::string& r) {
  // The first character has its own test because digits and underscores may only follow a letter:
  // "a1" passes, "1a" does not.
  if (r.empty() || r.size() > 64 || !(r[0] >= 'a' && r[0] <= 'z')) return false;
  for (char c : r)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// "hold.json" gives ".", "/hold.json" gives "/" and "/a/b/hold.json" gives "/a/b".
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Arming again writes a new file whose 15 minutes count from the new now, so a repeated call
// extends the hold.
Error Store::ArmMaintenanceHold(const std::string& reason, base::Time now) {
  if (!ValidReason(reason)) return Errorf("invalid maintenance hold reason %q", reason);
  std::lock_guard lock(mu_);
  if (paths_.MaintenanceHold.empty()) return base::New("guardian maintenance hold path required");
  if (Error e = ensurePrivateDirectory(DirOf(paths_.MaintenanceHold))) return e;
  base::Json j = base::Json::object();
  j["schema_version"] = 1;
  j["reason"] = reason;
  j["expires_at"] =
      base::FormatRFC3339Nano(now + std::chrono::duration_cast<base::Time::duration>(kHoldLife));
  return WriteJSONAtomically(paths_.MaintenanceHold, j);
}

// A missing file means no hold, but one that cannot be read, decoded or validated is an error, so
// that a damaged hold does not pass for an absent one.
base::Result<HoldReading> Store::LoadMaintenanceHold(base::Time now) {
  std::lock_guard lock(mu_);
  if (paths_.MaintenanceHold.empty()) return base::New("guardian maintenance hold path required");
  auto data = base::ReadFileAtMost(paths_.MaintenanceHold, base::kMaxStateFileBytes);
  if (!data.ok()) {
    if (base::Is(data.error(), base::ErrNotExist)) return HoldReading{};
    return Errorf("read maintenance hold: %w", data.error());
  }
  auto j = base::ParseJson(*data);
  if (!j.ok()) return Errorf("decode maintenance hold: %w", j.error());
  MaintenanceHold h;
  try {
    if (!j->is_object()) throw std::runtime_error("the hold is not a JSON object");
    // Absent and null fields keep their defaults (schema 0, empty reason, zero time), which the
    // checks after the try block refuse. A value of the wrong type throws and ends in the catch.
    if (auto it = j->find("schema_version"); it != j->end() && !it->is_null())
      h.SchemaVersion = it->get<int>();
    if (auto it = j->find("reason"); it != j->end() && !it->is_null()) h.Reason = it->get<std::string>();
    if (auto it = j->find("expires_at"); it != j->end() && !it->is_null()) {
      auto t = base::ParseRFC3339(it->get<std::string>());
      if (!t.ok()) return Errorf("decode maintenance hold: %w", t.error());
      h.ExpiresAt = *t;
    }
  } catch (const std::exception& e) {
    return Errorf("decode maintenance hold: %w", base::New(e.what()));
  }
  if (h.SchemaVersion != 1) return Errorf("unsupported maintenance hold schema %d", h.SchemaVersion);
  if (!ValidReason(h.Reason)) return base::New("invalid maintenance hold reason");
  if (base::IsZero(h.ExpiresAt)) return base::New("maintenance hold has no expiry");
  // The minute beyond the 15 lets a fresh hold stay readable if the clock is set back slightly
  // after arming.
  if (h.ExpiresAt > now + std::chrono::duration_cast<base::Time::duration>(16min))
    return base::New("maintenance hold expiry too far in the future");
  // At the exact expiry time the hold is already unarmed; its contents are returned all the same.
  return HoldReading{h, h.ExpiresAt > now};
}

// True means a file was removed, false that there was none, so clearing twice is no error.
base::Result<bool> Store::ClearMaintenanceHold() {
  std::lock_guard lock(mu_);
  if (paths_.MaintenanceHold.empty()) return base::New("guardian maintenance hold path required");
  if (::unlink(paths_.MaintenanceHold.c_str()) != 0) {
    if (errno == ENOENT) return false;
    return Errorf("remove maintenance hold: %w",
                  platform::ErrnoError(errno, "remove", paths_.MaintenanceHold));
  }
  return true;
}

namespace {

// The snapshot from any two readers of the desired state and the hold.
base::Result<IntentSnapshot> loadIntentSnapshot(
    const std::function<base::Result<std::string>()>& desired,
    const std::function<base::Result<HoldReading>(base::Time)>& hold, base::Time now) {
  auto d = desired();
  if (!d.ok()) return d.error();
  auto h = hold(now);
  // Wraps both the tag and the cause, so callers can match either. An error from the desired state
  // is passed on without this tag.
  if (!h.ok()) return Errorf("%w: %w", ErrMaintenanceHoldUnreadable, h.error());
  return IntentSnapshot{*d, h->Hold, h->Armed};
}

}  // namespace

base::Result<IntentSnapshot> Store::LoadIntentSnapshot(base::Time now) {
  return loadIntentSnapshot([this] { return LoadDesired(); },
                            [this](base::Time t) { return LoadMaintenanceHold(t); }, now);
}

// The order matters when a step fails: the hold is armed before the desired state becomes "on", so
// "on" is not saved without a hold in place, and the intent file goes last, so an earlier failure
// leaves it there for another try.
Store::Migration Store::MigrateLegacyUpgradeIntent(base::Time now) {
  const std::string& path = paths_.UpgradeIntent;
  if (path.empty()) return {{}, base::New("guardian upgrade intent path required")};
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return {{}, Errorf("stat legacy upgrade intent: %w", platform::ErrnoError(errno, "stat", path))};
  }
  auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  auto removeIntent = [&]() -> Error {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return platform::ErrnoError(errno, "remove", path);
    return {};
  };
  // An intent 25 hours old is removed without being read, whatever it asks for; one exactly 24
  // hours old still counts.
  if (mtime < now - std::chrono::duration_cast<base::Time::duration>(24h)) {
    LegacyMigration m{.Found = true, .Stale = true, .RestoredDesiredOn = false, .HoldArmed = false};
    if (Error e = removeIntent()) return {m, Errorf("remove stale legacy upgrade intent: %w", e)};
    return {m, {}};
  }
  auto data = base::ReadFileAtMost(path, base::kMaxStateFileBytes);
  if (!data.ok()) {
    if (base::Is(data.error(), base::ErrNotExist)) return {};
    return {LegacyMigration{.Found = true, .Stale = false, .RestoredDesiredOn = false, .HoldArmed = false},
            Errorf("read legacy upgrade intent: %w", data.error())};
  }
  // Restoring is the default, and just a well-typed schema 1 file whose desired_on is false or
  // absent turns it off. Broken JSON or schema 2 therefore still restores "on".
  bool restore = true;
  if (auto j = base::ParseJson(*data); j.ok() && j->is_object()) {
    auto sv = j->find("schema_version");
    auto on = j->find("desired_on");
    bool typed = (sv == j->end() || sv->is_number_integer()) && (on == j->end() || on->is_boolean());
    if (typed && sv != j->end() && sv->get<int>() == 1 && !(on != j->end() && on->get<bool>()))
      restore = false;
  }
  LegacyMigration m{.Found = true, .Stale = false, .RestoredDesiredOn = false, .HoldArmed = false};
  if (restore) {
    if (Error e = ArmMaintenanceHold("legacy_upgrade", now)) return {m, e};
    m.HoldArmed = true;
    if (Error e = SaveDesired("on")) return {m, e};
    m.RestoredDesiredOn = true;
  }
  if (Error e = removeIntent()) {
    // Takes the hold back because the migration did not finish, and reports it as armed again if
    // clearing fails too. The saved "on" stays, so RestoredDesiredOn remains true.
    m.HoldArmed = false;
    if (restore) {
      if (auto cleared = ClearMaintenanceHold(); !cleared.ok()) {
        base::Logf("guardian_legacy_upgrade_intent_hold_rollback_failed err=%v", cleared.error());
        m.HoldArmed = true;
      }
    }
    return {m, Errorf("remove legacy upgrade intent: %w", e)};
  }
  return {m, {}};
}

}  // namespace qv::state
