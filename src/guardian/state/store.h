#pragma once
// The Guardian's durable intent and update bookkeeping, in the administrators-only state
// directory: the desired state (guardian-state.json), the update journal
// (update/transaction.json) and the receipt of the last finished update
// (update/receipt.json). The Guardian and the command line each open their own Store
// over the same files; they rely on every replacement being atomic, not on a shared lock.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "guardian/state/hold.h"

namespace qv::state {

struct Paths {
  std::string Desired;
  std::string Transaction;
  std::string Receipt;
  std::string Staging;    // a directory
  std::string Snapshots;  // a directory
  std::string UpgradeIntent;
  std::string MaintenanceHold;
};

// The paths under C:\ProgramData\qv\state.
Paths DefaultPaths();

// "on" or "off".
bool ValidDesiredState(std::string_view s);
// One of the eight update phases.
bool ValidPhase(std::string_view s);

struct Transaction {
  std::string ID;
  std::string FromVersion;
  std::string ToVersion;
  std::string Phase;
  bool BarrierInstallIntent = false;
  std::string AssetDigest;
  std::string SnapshotPath;
  base::Time StartedAt = base::ZeroTime();
  base::Time UpdatedAt = base::ZeroTime();
  std::string LastError;
};

struct Receipt {
  std::string TransactionID;
  std::string FromVersion;
  std::string ToVersion;
  std::string AssetDigest;
  std::string Outcome;
  base::Time CompletedAt = base::ZeroTime();
};

// What the Manager needs of the store.
class DesiredStore {
 public:
  virtual ~DesiredStore() = default;
  virtual base::Result<bool> ClearMaintenanceHold() = 0;
  virtual base::Result<std::string> LoadDesired() = 0;
  virtual base::Result<IntentSnapshot> LoadIntentSnapshot(base::Time now) = 0;
  virtual base::Error SaveDesired(std::string_view state) = 0;
};

class Store : public DesiredStore {
 public:
  explicit Store(Paths paths);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A missing file reads as "off"; anything but "on" or "off" is an error, never "off".
  base::Result<std::string> LoadDesired() override;
  base::Error SaveDesired(std::string_view state) override;

  base::Result<std::optional<Transaction>> LoadTransaction();
  base::Error SaveTransaction(const Transaction& t);
  base::Error ClearTransaction();

  base::Result<std::optional<Receipt>> LoadReceipt();
  base::Error SaveReceipt(const Receipt& r);

  // The hold and the intent snapshot; every failure to read the hold inside a snapshot
  // wraps ErrMaintenanceHoldUnreadable.
  base::Error ArmMaintenanceHold(const std::string& reason, base::Time now);
  base::Result<HoldReading> LoadMaintenanceHold(base::Time now);
  // Whether a file was removed.
  base::Result<bool> ClearMaintenanceHold() override;
  base::Result<IntentSnapshot> LoadIntentSnapshot(base::Time now) override;
  struct Migration {
    LegacyMigration Result;
    base::Error Err;
  };
  Migration MigrateLegacyUpgradeIntent(base::Time now);

  Paths GuardianPaths() const { return paths_; }
  // Makes every directory of the store private (state, update, staging, snapshots).
  base::Error EnsureDirectories();

 protected:
  std::mutex mu_;  // taken by every operation that reads or writes one of the files
  Paths paths_;
};

// Compact JSON, mode 0600, replaced atomically; the directory must exist.
base::Error WriteJSONAtomically(const std::string& path, const base::Json& value);

}  // namespace qv::state
