/*
 * Checks an update package and reads it into memory, and gives the update and recovery code their
 * coded errors, update slot and gateway lookup. ReadVerifiedUpdatePackage walks from the staging
 * directory down to the file, opens it, compares the open file with the name, and hashes the bytes
 * it returns, so the caller prepares from the data that was hashed. Failures travel as
 * UpdateError: a short code for status and journal, plus the cause. updateSlotFree_, guarded by
 * updateSlotMu_, admits one update at a time, and each successful acquire needs a release.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/log.h"
#include "base/syserr.h"
#include "guardian/guardianapi/wire.h"
#include "guardian/hooks/hooks.h"
#include "guardian/manager/manager.h"
#include "platform/paths/paths.h"

namespace qv::manager {

using base::Error;

namespace {

std::string UpdateErrorText(const std::string& code, const Error& cause) {
  return cause ? code + ": " + cause.Message() : code;
}

}  // namespace

UpdateError::UpdateError(std::string code, base::Error cause, std::string startFailure)
    : ErrorRep(UpdateErrorText(code, cause)), Code(std::move(code)), StartFailure(std::move(startFailure)) {
  if (cause) Causes = {cause};
}

Error NewUpdateError(const std::string& code, Error cause) {
  return Error(std::make_shared<UpdateError>(code, std::move(cause)));
}

// Errors are shared by pointer, so the start failure goes onto a copy and other holders of err see
// no change. An empty code, or an error that is no UpdateError, gives err back as it came.
Error WithStartFailure(const Error& err, const std::string& code) {
  if (code.empty()) return err;
  const UpdateError* u = base::As<UpdateError>(err);
  if (!u) return err;
  auto copy = std::make_shared<UpdateError>(*u);
  copy->StartFailure = code;
  return Error(copy);
}

// An empty code passes, since it stands for no error. Otherwise the code needs a lower-case first
// letter and at most 128 characters: "core_stop_failed" is kept, while "Stop failed" becomes
// "update_failed".
std::string SafeUpdateCode(const std::string& code) {
  static const std::regex kSafe("^[a-z][a-z0-9_.-]{0,127}$");
  if (code.empty() || std::regex_match(code, kSafe)) return code;
  return "update_failed";
}

namespace {

constexpr size_t kMaxPackage = size_t{128} << 20;
// The Guardian's numeric user id: this platform gives its service account none.
constexpr uid_t kNoUID = static_cast<uid_t>(-1);

Error PathInvalid(const std::string& why) {
  return Error(std::make_shared<UpdateError>("update_package_path_invalid", base::New(why)));
}

// Any group or other permission bit fails the test: 0600 and 0700 pass, 0640 leaves 040 and does
// not.
bool Private(const struct stat& st) {
  return (st.st_mode & 077) == 0;
}

}  // namespace

bool GuardianOwnsUpdatePath(const std::string& path, const struct stat& st) {
  if (!Private(st)) return false;
  hooks::FileOwner o = hooks::FileOwnerUID(path);
  return o.OK && o.UID == kNoUID;
}

base::Result<std::string> ReadVerifiedUpdatePackage(const guardianapi::UpdateRequest& req,
                                                    const state::Paths& paths,
                                                    const UpdateProtectionCheck& isProtected) {
  const std::string txDir = paths.Staging + "/" + req.TransactionID;
  const std::string pkg = platform::MapWindowsPath(req.PackagePath);
  // The slash belongs to the prefix: with transaction tx1, a path under tx10 does not match. The
  // size test also demands at least one character after the slash.
  if (pkg.size() <= txDir.size() + 1 || pkg.compare(0, txDir.size() + 1, txDir + "/") != 0)
    return PathInvalid("package outside the transaction's staging directory");
  const std::string rel = pkg.substr(txDir.size() + 1);
  auto privateDir = [&](const std::string& p, const char* why) -> Error {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !Private(st) || !isProtected(p, st))
      return PathInvalid(why);
    return {};
  };
  if (Error e = privateDir(paths.Staging, "invalid Guardian-owned directory")) return e;
  if (Error e = privateDir(txDir, "invalid transaction staging directory")) return e;
  std::string at = txDir;
  // Each element is checked before the next is appended: "a/b" tests a, which must be a directory,
  // then b. The bound includes rel.size(), so the trailing slash in "a/" yields an empty last
  // element and is refused.
  for (size_t start = 0; start <= rel.size();) {
    size_t slash = rel.find('/', start);
    std::string elem = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (elem.empty() || elem == "." || elem == "..") return PathInvalid("invalid package path");
    at += "/" + elem;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !Private(st) || !isProtected(at, st))
      return PathInvalid("symlinked package path");
    if (slash == std::string::npos) break;
    if (!S_ISDIR(st.st_mode)) return PathInvalid("non-directory package path");
    start = slash + 1;
  }
  // O_NOFOLLOW covers just the last element; the walk above has dealt with the directories before
  // it.
  base::UniqueFd fd(::open(pkg.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return NewUpdateError("update_package_read_failed", base::ErrnoError(errno, "open", pkg));
  struct stat opened {
  }, named{};
  // The name could have been pointed at another file between the walk and the open. Matching
  // device and inode shows that the open descriptor and the path still mean the same file.
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !Private(opened) ||
      !isProtected(pkg, opened) || ::lstat(pkg.c_str(), &named) != 0 || !S_ISREG(named.st_mode) ||
      named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
    return PathInvalid("the package is not a protected regular file");
  std::string data;
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewUpdateError("update_package_read_failed", base::ErrnoError(errno, "read", pkg));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Checked after the append, so the buffer can pass the limit by at most one 64 KiB read; a
    // package of exactly 128 MiB is accepted.
    if (data.size() > kMaxPackage)
      return NewUpdateError("update_package_read_failed", base::New("package exceeds 128 MiB"));
  }
  if (base::HexEncode(base::SHA256(data)) != req.AssetSHA256)
    return NewUpdateError("update_package_digest_mismatch");
  return data;
}

Error Manager::AcquireUpdateOperation(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  // The callback takes the mutex before notifying, so a cancellation cannot fall between the
  // waiter's test of the predicate and its going to sleep, where the wake-up would be lost.
  uint64_t id = ctx.OnDone([this] {
    std::lock_guard lock(updateSlotMu_);
    updateSlotCv_.notify_all();
  });
  std::unique_lock lock(updateSlotMu_);
  updateSlotCv_.wait(lock, [&] { return updateSlotFree_ || ctx.Done(); });
  // If the slot is free and the context is done at once, cancellation wins and the slot stays free
  // for another waiter.
  bool got = updateSlotFree_ && !ctx.Done();
  if (got) updateSlotFree_ = false;
  lock.unlock();
  ctx.RemoveOnDone(id);
  if (!got) return ctx.Err();
  return {};
}

void Manager::ReleaseUpdateOperation() {
  {
    std::lock_guard lock(updateSlotMu_);
    updateSlotFree_ = true;
  }
  updateSlotCv_.notify_all();
}

barrier::BarrierContext Manager::WithTodaysGateway(const base::Context& ctx,
                                                   const barrier::BarrierContext& bc) {
  // A barrier without a server bypass needs no gateway lookup. Otherwise the discovered gateway
  // replaces the persisted one, which may be out of date after a restart; if discovery fails or
  // gives nothing, the persisted one is kept.
  if (bc.ServerBypass.empty()) return bc;
  auto gw = gatewayProvider_(ctx);
  if (gw.ok() && !gw->empty()) {
    if (*gw != bc.Gateway)
      base::Logf("guardian_update_recovery_gateway source=discovered gateway=%s persisted=%s", *gw,
                 bc.Gateway);
    barrier::BarrierContext out = bc;
    out.Gateway = *gw;
    return out;
  }
  base::Logf("guardian_update_recovery_gateway source=persisted gateway=%s err=%s", bc.Gateway,
             gw.ok() ? std::string() : gw.error().Message());
  return bc;
}

}  // namespace qv::manager
