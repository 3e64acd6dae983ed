#pragma once
// The maintenance hold (maintenance-hold.json): while armed, the Guardian does not bring
// the Core up by itself. It expires 15 minutes after it was armed; expiry alone changes
// nothing else, and the file stays until it is cleared. The legacy upgrade intent
// (upgrade-intent.json), written by older versions, is migrated once per Guardian process
// into the desired state "on" and a hold with the reason "legacy_upgrade".
#include <string>

#include "base/error.h"
#include "base/timefmt.h"

namespace qv::state {

inline const base::Error ErrMaintenanceHoldUnreadable = base::New("maintenance hold unreadable");

struct MaintenanceHold {
  int SchemaVersion = 0;
  std::string Reason;
  base::Time ExpiresAt = base::ZeroTime();
  bool empty() const { return base::IsZero(ExpiresAt) && Reason.empty(); }
};

struct HoldReading {
  MaintenanceHold Hold;
  bool Armed = false;
};

struct IntentSnapshot {
  std::string Desired;
  MaintenanceHold Hold;
  bool HoldArmed = false;
};

struct LegacyMigration {
  bool Found = false;
  bool Stale = false;
  bool RestoredDesiredOn = false;
  bool HoldArmed = false;
};

}  // namespace qv::state
