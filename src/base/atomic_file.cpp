#include "base/atomic_file.h"

#include <dirent.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fd.h"
#include "base/format.h"

namespace qv::base {

namespace {

// "open /x: no such file or directory"
Error PathError(std::string_view op, const std::string& path, int errnum) {
  return ErrnoError(errnum, op, path);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A writer holds an exclusive lock on its temporary file from just after creating it until
// its rename is done, and the lock goes with the writer's process; so a temporary whose
// lock can be taken belongs to nobody alive. A name that no longer leads to the file locked
// is left alone: it is someone else's now.
void RemoveUnlocked(const std::string& dir, const std::string& prefix) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    struct stat before {};
    if (::fstatat(dfd, e->d_name, &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode)) continue;
    UniqueFd f(::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!f) continue;
    if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat held {
    }, now{};
    if (::fstat(f.get(), &held) != 0 || ::fstatat(dfd, e->d_name, &now, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (SameFile(held, now)) ::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(d);
}

// Creates the temporary file from tmpl and takes its lock. A cleaner that took the lock of
// the new name first (between the create and the lock) removes it, so that name is given up
// for another.
Result<std::pair<UniqueFd, std::string>> CreateLocked(const std::string& tmpl) {
  for (int attempt = 0;; ++attempt) {
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    UniqueFd f(::mkostemp(name.data(), O_CLOEXEC));
    if (!f) return PathError("open", tmpl, errno);
    std::string tmp(name.data());
    if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) {
      // Where the folder takes no locks, no cleaner can take one either and nothing removes it.
      if (errno != EWOULDBLOCK) return std::pair{std::move(f), std::move(tmp)};
      if (attempt >= 8) return PathError("lock", tmp, EWOULDBLOCK);
      continue;
    }
    struct stat held {
    }, now{};
    if (::fstat(f.get(), &held) == 0 && ::lstat(tmp.c_str(), &now) == 0 && SameFile(held, now))
      return std::pair{std::move(f), std::move(tmp)};
    if (attempt >= 8) return PathError("open", tmp, ENOENT);
  }
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& opts) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) return New("write " + path + ": is a directory");
  const std::string prefix = opts.TempPrefix.empty() ? "." + base + ".tmp-" : opts.TempPrefix;
  // What a crashed writer left goes with this write, before it can pile up.
  RemoveUnlocked(dir, prefix);
  std::string tmpl = (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + prefix + "XXXXXX";
  auto created = CreateLocked(tmpl);
  if (!created.ok()) return created.error();
  UniqueFd f = std::move(created->first);
  const std::string tmp = std::move(created->second);
  auto fail = [&](std::string_view op, int errnum) {
    ::unlink(tmp.c_str());
    return PathError(op, tmp, errnum);
  };

  if (opts.BeforeWrite) {
    if (auto err = opts.BeforeWrite(tmp)) {
      ::unlink(tmp.c_str());
      return err;
    }
  }
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(f.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fchmod(f.get(), opts.Mode) != 0) return fail("chmod", errno);
  if (opts.Sync && ::fsync(f.get()) != 0) return fail("sync", errno);
  // The lock stays with this second descriptor until the rename is done, while the close
  // below still reports a late write error.
  UniqueFd lockHeld(::fcntl(f.get(), F_DUPFD_CLOEXEC, 0));
  if (!f.close()) return fail("close", errno);
  if (opts.BeforeRename) {
    if (auto err = opts.BeforeRename(tmp)) {
      ::unlink(tmp.c_str());
      return err;
    }
  }
  const int placed = opts.NoReplace ? ::link(tmp.c_str(), path.c_str()) : ::rename(tmp.c_str(), path.c_str());
  const int e = errno;
  // A link leaves the temporary name behind, as does a rename that failed.
  if (placed != 0 || opts.NoReplace) ::unlink(tmp.c_str());
  if (placed != 0) {
    Error cause = PathError(opts.NoReplace ? "link" : "rename", path, e);
    auto rep = std::make_shared<RenameError>(cause.Message());
    rep->Causes.push_back(cause);
    return Error(std::move(rep));
  }
  if (!opts.Sync) return {};
  // Make the new name itself durable.
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) ::fsync(d.get());
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return PathError("open", path, errno);
  struct stat st {};
  if (::fstat(f.get(), &st) == 0 && S_ISDIR(st.st_mode)) return PathError("read", path, EISDIR);
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadFileAtMost(const std::string& path, size_t limit) {
  auto tooLarge = [&](uint64_t size) {
    auto rep = std::make_shared<ErrorRep>(
        Errorf("read %s: the file is %d bytes, more than the %d it may hold", path, size, limit).Message());
    rep->Causes = {ErrFileTooLarge};
    return Error(std::move(rep));
  };
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return PathError("open", path, errno);
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return PathError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return PathError("read", path, EISDIR);
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > limit) return tooLarge(st.st_size);
  Error failed;
  uint64_t seen = 0;
  {
    std::string out;
    if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
      // One byte past the limit tells a file that grew meanwhile from one that is full.
      size_t room = limit + 1 - out.size();
      ssize_t n = ::read(f.get(), buf, std::min(sizeof buf, room));
      if (n < 0) {
        if (errno == EINTR) continue;
        return PathError("read", path, errno);
      }
      if (n == 0) return out;
      out.append(buf, static_cast<size_t>(n));
      if (out.size() > limit) break;
    }
    seen = out.size();
    struct stat now {};
    if (::fstat(f.get(), &now) == 0 && static_cast<uint64_t>(now.st_size) > seen) seen = now.st_size;
    failed = tooLarge(seen);
  }
  // What the refused read took goes back at once instead of staying with the process.
  malloc_trim(0);
  return failed;
}

void RemoveStaleTemporaries(const std::string& path) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, std::max<size_t>(slash, 1));
  RemoveUnlocked(dir, "." + (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp-");
}

}  // namespace qv::base
