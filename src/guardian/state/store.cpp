/*
 * Keeps three small JSON files under one mutex: the desired state, the update journal and the
 * receipt. A load reads the file whole, parses it, copies the fields through typed readers and
 * then applies the same check as the save, so a value the save refuses is refused from disk too. A
 * save checks its argument first, then takes mu_, makes the directories private and hands the JSON
 * to an atomic write. A missing file is a normal result, "off" or an empty optional, while a file
 * that exists but does not decode is an error.
 */
#include "guardian/state/store.h"
#include "guardian/state/state_internal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/format.h"
#include "model/secdir/secdir.h"
#include "platform/paths/paths.h"
#include "platform/syserr/syserr.h"

namespace qv::state {

using base::Error;
using base::Errorf;
using base::Json;

namespace {

// Cuts at the last slash: "/a/b.json" gives "/a" and "/b.json" gives "/". A path without a slash,
// the empty path included, gives ".", which EnsureDirectories refuses.
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Compares plain character ranges, so unlike std::islower the answer does not depend on the
// locale.
bool IsLower(char c) {
  return c >= 'a' && c <= 'z';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsAlnum(char c) {
  return IsLower(c) || IsDigit(c) || (c >= 'A' && c <= 'Z');
}

// ^[a-z][a-z0-9_.-]{0,127}$
bool ValidErrorCode(std::string_view s) {
  // One letter plus at most 127 more characters makes the limit of 128. "core_health_failed"
  // passes, "Timeout" fails on its first character. The empty test has to come first because s[0]
  // is read after it.
  if (s.empty() || s.size() > 128 || !IsLower(s[0])) return false;
  for (char c : s.substr(1))
    if (!(IsLower(c) || IsDigit(c) || c == '_' || c == '.' || c == '-')) return false;
  return true;
}

// ^[A-Za-z0-9][A-Za-z0-9<extra>]{0,127}$
bool ValidName(std::string_view s, std::string_view extra) {
  // The extra characters count only from the second position on: with "._+-", "v0.5.22+build.1"
  // passes and ".v1" fails.
  if (s.empty() || s.size() > 128 || !IsAlnum(s[0])) return false;
  for (char c : s.substr(1))
    if (!IsAlnum(c) && extra.find(c) == std::string_view::npos) return false;
  return true;
}

// Only lowercase hex is taken, so a digest has one spelling and can be compared as text.
bool ValidDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!(IsDigit(c) || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// An empty LastError means none is recorded and skips the code check. An empty Phase is refused,
// which also catches a journal that lacks the field.
Error CheckTransaction(const Transaction& t) {
  if (!ValidPhase(t.Phase)) return Errorf("invalid transaction phase %q", t.Phase);
  if (!t.LastError.empty() && !ValidErrorCode(t.LastError))
    return base::New("invalid transaction last error");
  return {};
}

// This is where missing receipt fields are caught: the readers leave them empty or at the zero
// time, and each of those values fails here. A "+" is allowed in the versions but not in the
// transaction ID.
Error CheckReceipt(const Receipt& r) {
  bool ok = (r.Outcome == "committed" || r.Outcome == "rolled_back" || r.Outcome == "needs_attention") &&
            ValidName(r.TransactionID, "._-") && ValidName(r.FromVersion, "._+-") &&
            ValidName(r.ToVersion, "._+-") && ValidDigest(r.AssetDigest) && !base::IsZero(r.CompletedAt);
  return ok ? Error{} : base::New("invalid receipt");
}

// Reads a file whole; nullopt when it does not exist.
base::Result<std::optional<std::string>> ReadIfExists(const std::string& path) {
  auto data = base::ReadFileAtMost(path, base::kMaxStateFileBytes);
  if (!data.ok()) {
    // Only a missing file becomes nullopt. An empty file comes back as a present, empty string,
    // which the loads then fail to parse, so it is not mistaken for a missing one.
    if (base::Is(data.error(), base::ErrNotExist)) return std::optional<std::string>{};
    return data.error();
  }
  return std::optional<std::string>(std::move(*data));
}

// Gives a wrong JSON shape the same "decode ..." prefix that the loads put on a parse error.
Error DecodeError(std::string_view what, const std::string& detail) {
  return Errorf("decode %s: %w", what, base::New(detail));
}

// Field readers that fail like a typed decoder: a value of the wrong type is an error.
bool GetString(const Json& j, const char* key, std::string* out, std::string* err) {
  auto it = j.find(key);
  // An absent or null field succeeds and leaves *out at the caller's default, so whether a field
  // is required is decided by the checks that run after decoding.
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) {
    *err = std::string("field ") + key + " is not a string";
    return false;
  }
  *out = it->get<std::string>();
  return true;
}

bool GetBool(const Json& j, const char* key, bool* out, std::string* err) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  // Nothing is converted: the number 1 or the string "true" is an error here.
  if (!it->is_boolean()) {
    *err = std::string("field ") + key + " is not a boolean";
    return false;
  }
  *out = it->get<bool>();
  return true;
}

bool GetTime(const Json& j, const char* key, base::Time* out, std::string* err) {
  std::string text;
  if (!GetString(j, key, &text, err)) return false;
  // An empty or absent time keeps the caller's value, the zero time in both loads. A transaction
  // may carry that; a receipt is then refused by CheckReceipt.
  if (text.empty()) return true;
  auto t = base::ParseRFC3339(text);
  if (!t.ok()) {
    *err = std::string("field ") + key + ": " + t.error().Message();
    return false;
  }
  *out = *t;
  return true;
}

}  // namespace

Paths DefaultPaths() {
  // The directory is asked for on each call, so the paths follow whatever platform::StateDir()
  // returns at that moment. The intent and hold files share the directory of Desired, which is how
  // EnsureDirectories covers them without naming them.
  std::string dir = platform::StateDir();
  return Paths{
      .Desired = dir + "/guardian-state.json",
      .Transaction = dir + "/update/transaction.json",
      .Receipt = dir + "/update/receipt.json",
      .Staging = dir + "/update/staging",
      .Snapshots = dir + "/update/snapshots",
      .UpgradeIntent = dir + "/upgrade-intent.json",
      .MaintenanceHold = dir + "/maintenance-hold.json",
  };
}

bool ValidDesiredState(std::string_view s) {
  return s == "on" || s == "off";
}

bool ValidPhase(std::string_view s) {
  for (const char* p : {"idle", "prepared", "activating", "committed", "rolling_back", "rolled_back",
                        "barrier_active", "needs_attention"})
    if (s == p) return true;
  return false;
}

Store::Store(Paths paths) : paths_(std::move(paths)) {}

base::Result<std::string> Store::LoadDesired() {
  std::lock_guard lock(mu_);
  auto data = ReadIfExists(paths_.Desired);
  if (!data.ok()) return Errorf("read desired state: %w", data.error());
  // Returns before anything is created: a load on a fresh machine leaves no directory behind.
  if (!*data) return std::string("off");
  auto j = base::ParseJson(**data);
  if (!j.ok()) return Errorf("decode desired state: %w", j.error());
  if (!j->is_string()) return DecodeError("desired state", "the value is not a JSON string");
  std::string state = j->get<std::string>();
  // Matching is exact, so a file holding "ON" in quotes is valid JSON but still an error.
  if (!ValidDesiredState(state)) return Errorf("invalid desired state %q", state);
  return state;
}

Error Store::SaveDesired(std::string_view state) {
  // Checked before the lock and the directories, so a refused value leaves the disk as it was.
  if (!ValidDesiredState(state)) return Errorf("invalid desired state %q", state);
  std::lock_guard lock(mu_);
  // WriteJSONAtomically needs the directory to exist, so this must come first; it also narrows
  // permissions that were widened since the last save.
  if (Error e = EnsureDirectories()) return e;
  return WriteJSONAtomically(paths_.Desired, Json(std::string(state)));
}

base::Result<std::optional<Transaction>> Store::LoadTransaction() {
  std::lock_guard lock(mu_);
  auto data = ReadIfExists(paths_.Transaction);
  if (!data.ok()) return Errorf("read transaction: %w", data.error());
  if (!*data) return std::optional<Transaction>{};
  auto j = base::ParseJson(**data);
  if (!j.ok()) return Errorf("decode transaction: %w", j.error());
  if (!j->is_object()) return DecodeError("transaction", "the value is not a JSON object");
  Transaction t;
  std::string err;
  // The chain stops at the first field that fails, so err describes that field alone.
  bool ok = GetString(*j, "transaction_id", &t.ID, &err) &&
            GetString(*j, "from_version", &t.FromVersion, &err) &&
            GetString(*j, "to_version", &t.ToVersion, &err) && GetString(*j, "phase", &t.Phase, &err) &&
            GetBool(*j, "barrier_install_intent", &t.BarrierInstallIntent, &err) &&
            GetString(*j, "asset_digest", &t.AssetDigest, &err) &&
            GetString(*j, "snapshot_path", &t.SnapshotPath, &err) &&
            GetTime(*j, "started_at", &t.StartedAt, &err) && GetTime(*j, "updated_at", &t.UpdatedAt, &err) &&
            GetString(*j, "last_error", &t.LastError, &err);
  if (!ok) return DecodeError("transaction", err);
  if (Error e = CheckTransaction(t)) return e;
  return std::optional<Transaction>(std::move(t));
}

Error Store::SaveTransaction(const Transaction& t) {
  if (Error e = CheckTransaction(t)) return e;
  std::lock_guard lock(mu_);
  if (Error e = EnsureDirectories()) return e;
  // The order of these assignments is the order of the fields in the file, and the journal test
  // compares the text exactly.
  Json j = Json::object();
  j["transaction_id"] = t.ID;
  j["from_version"] = t.FromVersion;
  j["to_version"] = t.ToVersion;
  j["phase"] = t.Phase;
  // Left out when false; the load then finds no field and keeps the default of false, so the value
  // survives the round trip. An empty last_error is treated the same way below.
  if (t.BarrierInstallIntent) j["barrier_install_intent"] = true;
  j["asset_digest"] = t.AssetDigest;
  j["snapshot_path"] = t.SnapshotPath;
  j["started_at"] = base::FormatRFC3339Nano(t.StartedAt);
  j["updated_at"] = base::FormatRFC3339Nano(t.UpdatedAt);
  if (!t.LastError.empty()) j["last_error"] = t.LastError;
  return WriteJSONAtomically(paths_.Transaction, j);
}

Error Store::ClearTransaction() {
  std::lock_guard lock(mu_);
  if (Error e = EnsureDirectories()) return e;
  if (::unlink(paths_.Transaction.c_str()) != 0) {
    // Clearing a journal that is already gone succeeds, so the call can be repeated.
    if (errno == ENOENT) return {};
    return Errorf("clear transaction: %w", platform::ErrnoError(errno, "remove", paths_.Transaction));
  }
  if (Error e = syncGuardianDirectory(DirOf(paths_.Transaction)))
    return Errorf("sync cleared transaction: %w", e);
  return {};
}

base::Result<std::optional<Receipt>> Store::LoadReceipt() {
  std::lock_guard lock(mu_);
  auto data = ReadIfExists(paths_.Receipt);
  if (!data.ok()) return Errorf("read receipt: %w", data.error());
  if (!*data) return std::optional<Receipt>{};
  auto j = base::ParseJson(**data);
  if (!j.ok()) return Errorf("decode receipt: %w", j.error());
  if (!j->is_object()) return DecodeError("receipt", "the value is not a JSON object");
  Receipt r;
  std::string err;
  bool ok = GetString(*j, "transaction_id", &r.TransactionID, &err) &&
            GetString(*j, "from_version", &r.FromVersion, &err) &&
            GetString(*j, "to_version", &r.ToVersion, &err) &&
            GetString(*j, "asset_digest", &r.AssetDigest, &err) &&
            GetString(*j, "outcome", &r.Outcome, &err) && GetTime(*j, "completed_at", &r.CompletedAt, &err);
  if (!ok) return DecodeError("receipt", err);
  if (Error e = CheckReceipt(r)) return e;
  return std::optional<Receipt>(std::move(r));
}

Error Store::SaveReceipt(const Receipt& r) {
  if (Error e = CheckReceipt(r)) return e;
  std::lock_guard lock(mu_);
  if (Error e = EnsureDirectories()) return e;
  Json j = Json::object();
  j["transaction_id"] = r.TransactionID;
  j["from_version"] = r.FromVersion;
  j["to_version"] = r.ToVersion;
  j["asset_digest"] = r.AssetDigest;
  j["outcome"] = r.Outcome;
  j["completed_at"] = base::FormatRFC3339Nano(r.CompletedAt);
  return WriteJSONAtomically(paths_.Receipt, j);
}

// Takes no lock itself: the saves call it while holding mu_, and a std::mutex must not be locked
// twice by one thread.
Error Store::EnsureDirectories() {
  // With the default paths the journal and the receipt share a directory, which is then handled
  // twice with the same result.
  for (const std::string& dir : {DirOf(paths_.Desired), DirOf(paths_.Transaction), DirOf(paths_.Receipt),
                                 paths_.Staging, paths_.Snapshots}) {
    // DirOf turns an empty or bare file name into ".", and an empty Staging or Snapshots arrives
    // as it is. Refusing both keeps the chmod below from reaching the working directory.
    if (dir.empty() || dir == ".") return base::New("guardian store path required");
    if (Error e = ensurePrivateDirectory(dir)) return e;
  }
  return {};
}

Error ensurePrivateDirectory(const std::string& path) {
  if (!platform::MakeDirs(path, 0700))
    return Errorf("create guardian state directory: %w", platform::ErrnoError(errno, "mkdir", path));
  // The mode given to a mkdir is reduced by the umask and does not affect a directory that already
  // exists, so 0700 is set explicitly.
  if (::chmod(path.c_str(), 0700) != 0)
    return Errorf("restrict guardian state directory: %w", platform::ErrnoError(errno, "chmod", path));
  if (Error e = secdir::RestrictToAdministrators(path))
    return Errorf("restrict guardian state directory: %w", e);
  return {};
}

Error WriteJSONAtomically(const std::string& path, const Json& value) {
  std::string text;
  // An exception from dump() is turned into an Error like the other failures, and it comes before
  // the write, so the old file stays.
  try {
    text = value.dump();
  } catch (const std::exception& e) {
    return base::New(e.what());
  }
  return base::WriteFileAtomic(path, text, 0600);
}

Error syncGuardianDirectory(const std::string&) {
  return {};
}

}  // namespace qv::state
