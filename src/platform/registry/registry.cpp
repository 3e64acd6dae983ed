/*
 * Keeps registry values in one JSON file per hive, as an object of keys that each hold an object
 * of values. A change checks permission, takes the hive's lock, loads the whole file, edits it in
 * memory and writes it back. Reads load the file without the lock. The functions that take a View
 * only rewrite the key and then use the plain ones.
 */
#include "platform/registry/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/paths/paths.h"
#include "platform/proc/token.h"
#include "platform/syserr/syserr.h"

namespace qv::platform::registry {

namespace {

using base::Json;

// The user hive follows the effective uid at the time of the call, so a process that switches
// users switches hives too.
std::string hivePath(Root root) {
  if (root == Root::kLocalMachine) return SharedFacilityDir("registry") + "/HKLM.json";
  return SharedFacilityDir("registry") + "/HKU-" + CurrentToken().UserSID + ".json";
}

// One writer at a time per hive; a read sees a whole file since writes replace it.
class HiveLock {
 public:
  // The lock lives in a file of its own because each write replaces the hive: a lock on the hive
  // would stay with the old file while the next writer locked the new one. The call blocks until
  // the lock is free, and err() must be checked before the hive is touched.
  explicit HiveLock(const std::string& hive) {
    fd_ = ::open((hive + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0)
      err_ = ErrnoError(errno, "open", hive + ".lock");
    else if (flock(fd_, LOCK_EX) != 0)
      err_ = ErrnoError(errno, "flock", hive + ".lock");
  }
  ~HiveLock() {
    // Closing the descriptor releases the flock, so the lock lasts until the end of the caller's
    // scope, past the write.
    if (fd_ >= 0) ::close(fd_);
  }
  const base::Error& err() const { return err_; }

 private:
  int fd_ = -1;
  base::Error err_;
};

base::Result<Json> load(const std::string& hive) {
  auto text = base::ReadFile(hive);
  if (!text.ok()) {
    // A hive that doesn't exist yet counts as empty, so the first write creates it. Text that
    // isn't a JSON object is an error instead, which stops a writer from replacing a damaged hive
    // with a nearly empty one.
    if (base::Is(text.error(), base::ErrNotExist)) return Json::object();
    return WinError(kErrorAccessDenied);
  }
  auto j = base::ParseJson(*text);
  if (!j.ok() || !j->is_object()) return WinError(kErrorInvalidParameter);
  return *j;
}

std::string keyOf(const std::string& key) {
  // Lower-casing makes lookups ignore case: "Software\App" and "SOFTWARE\app" are the same entry.
  return base::ToLower(key);
}

// Everyone reads HKEY_LOCAL_MACHINE; a user's own hive is that user's.
mode_t hiveMode(Root root) {
  return root == Root::kLocalMachine ? 0644 : 0600;
}

base::Error mayChange(Root root) {
  if (root == Root::kLocalMachine && !CurrentToken().IsRoot()) return WinError(kErrorAccessDenied);
  return {};
}

}  // namespace

base::Error SetStringValue(Root root, const std::string& key, const std::string& name,
                           const std::string& data) {
  // Checked before the lock is opened, so a refused caller doesn't leave a lock file behind.
  if (auto e = mayChange(root)) return e;
  std::string hive = hivePath(root);
  HiveLock lock(hive);
  if (lock.err()) return lock.err();
  // Loaded under the lock; a copy read earlier could lack another writer's change and would undo
  // it when written back. The value is filed under its lower-case name, and the caller's spelling
  // is kept in "name".
  auto db = load(hive);
  if (!db.ok()) return db.error();
  (*db)[keyOf(key)][base::ToLower(name)] = {{"name", name}, {"type", "REG_SZ"}, {"data", data}};
  return base::WriteFileAtomic(hive, db->dump(2), hiveMode(root));
}

// The data is stored as a JSON number with its own type, which GetStringValue answers with
// kErrorUnsupportedType.
base::Error SetDWordValue(Root root, const std::string& key, const std::string& name, uint32_t data) {
  if (auto e = mayChange(root)) return e;
  std::string hive = hivePath(root);
  HiveLock lock(hive);
  if (lock.err()) return lock.err();
  auto db = load(hive);
  if (!db.ok()) return db.error();
  (*db)[keyOf(key)][base::ToLower(name)] = {{"name", name}, {"type", "REG_DWORD"}, {"data", data}};
  return base::WriteFileAtomic(hive, db->dump(2), 0600);
}

base::Result<std::string> GetStringValue(Root root, const std::string& key, const std::string& name) {
  auto db = load(hivePath(root));
  if (!db.ok()) return db.error();
  auto k = db->find(keyOf(key));
  // A missing key and a missing value give the same error, so callers can't tell them apart.
  if (k == db->end()) return WinError(kErrorFileNotFound);
  auto v = k->find(base::ToLower(name));
  if (v == k->end()) return WinError(kErrorFileNotFound);
  std::string type = v->value("type", "REG_SZ");
  if (type != "REG_SZ" && type != "REG_EXPAND_SZ") return WinError(kErrorUnsupportedType);
  return v->value("data", "");
}

base::Error DeleteValue(Root root, const std::string& key, const std::string& name) {
  if (auto e = mayChange(root)) return e;
  std::string hive = hivePath(root);
  HiveLock lock(hive);
  if (lock.err()) return lock.err();
  auto db = load(hive);
  if (!db.ok()) return db.error();
  auto k = db->find(keyOf(key));
  if (k == db->end() || !k->contains(base::ToLower(name))) return WinError(kErrorFileNotFound);
  // The key stays in the hive even when its last value goes.
  k->erase(base::ToLower(name));
  return base::WriteFileAtomic(hive, db->dump(2), hiveMode(root));
}

namespace {

// This process is a 64-bit one: its default view is the 64-bit one.
std::string viewed(Root root, View view, const std::string& key) {
  if (root != Root::kLocalMachine || view != View::k32) return key;
  std::string low = base::ToLower(key);
  // The trailing backslash matters: "Software" alone is not redirected. A key already below
  // WOW6432Node is left as it is, so the node isn't inserted twice.
  if (low.rfind("software\\", 0) != 0 || low.rfind("software\\wow6432node\\", 0) == 0) return key;
  // "software\" has 9 characters, so "Software\App" becomes "Software\WOW6432Node\App". The mixed
  // case is harmless, since keyOf lowers it before the lookup.
  return key.substr(0, 9) + "WOW6432Node\\" + key.substr(9);
}

}  // namespace

base::Result<std::string> GetStringValueIn(Root root, View view, const std::string& key,
                                           const std::string& name) {
  return GetStringValue(root, viewed(root, view, key), name);
}

base::Error SetStringValueIn(Root root, View view, const std::string& key, const std::string& name,
                             const std::string& data) {
  return SetStringValue(root, viewed(root, view, key), name, data);
}

}  // namespace qv::platform::registry
