/*
 * Keeps the choice of active version in the file system alone: the "current" symlink holds a bare
 * folder name, and each lookup reads it afresh. Current checks that name, loads the folder's
 * metadata and makes sure the executable exists; SwitchCurrent applies the same name check before
 * it replaces the link. TrustedCurrent puts an ownership walk in front of Current, and the last
 * two functions turn its errors into a fallback path or an empty string.
 */
#include "install/runtimedir/runtimedir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/format.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "platform/paths/paths.h"

namespace qv::runtimedir {
namespace {

constexpr const char* kRootRelative = "Library/Application Support/qv/runtime";

// The name is joined to the root as one path component, so separators and ".." are refused.
// "current" would make the link point at itself, and the leading-dot rule also covers
// ".current-next".
base::Error validVersionName(const std::string& v) {
  if (v.empty() || v == "current" || base::Contains(v, "/") || base::Contains(v, "\\") || base::Contains(v, "..") ||
      v[0] == '.')
    return base::Errorf("runtime version name %q invalid", v);
  return {};
}


}  // namespace

std::string Root() { return platform::Root() + "/" + kRootRelative; }

const base::Error& ErrNotInstalled() {
  static const base::Error e = base::New("qv runtime not installed");
  return e;
}

base::Result<std::pair<release::Info, std::string>> Current(const std::string& root) {
  char buf[4096];
  ssize_t n = ::readlink((root + "/current").c_str(), buf, sizeof buf - 1);
  if (n < 0) return ErrNotInstalled();
  std::string target(buf, static_cast<size_t>(n));
  if (base::Error e = validVersionName(target)) return base::Errorf("runtime current link invalid: %w", e);
  std::string dir = root + "/" + target;
  auto info = release::Load(dir + "/release.json");
  if (!info.ok()) return base::Errorf("runtime metadata unreadable: %w", info.error());
  struct stat st {};
  if (::stat((dir + "/qv").c_str(), &st) != 0)
    return base::Errorf("runtime executable missing: %w", base::ErrnoError(errno, "stat", dir + "/qv"));
  return std::make_pair(std::move(*info), dir);
}

base::Error SwitchCurrent(const std::string& root, const std::string& version) {
  if (base::Error e = validVersionName(version)) return e;
  struct stat st {};
  std::string exe = root + "/" + version + "/qv";
  if (::stat(exe.c_str(), &st) != 0)
    return base::Errorf("runtime version %q not installed: %w", version, base::ErrnoError(errno, "stat", exe));
  std::string next = root + "/.current-next";
  if (::unlink(next.c_str()) != 0 && errno != ENOENT) return base::ErrnoError(errno, "remove", next);
  // The link text is the bare version, resolved relative to root, which is also the form Current
  // expects when it checks the name.
  if (::symlink(version.c_str(), next.c_str()) != 0) return base::ErrnoError(errno, "symlink", next);
  // rename replaces an existing link atomically, so a reader sees the old target or the new one,
  // never a missing link.
  if (::rename(next.c_str(), (root + "/current").c_str()) != 0) return base::ErrnoError(errno, "rename", next);
  return {};
}

base::Result<std::pair<release::Info, std::string>> TrustedCurrent() {
  std::string path = platform::Root();
  for (const std::string& part : base::Split(kRootRelative, "/")) {
    path += "/" + part;
    struct stat st {};
    // lstat reports a symlink as itself, so a linked folder fails the S_ISDIR test below instead
    // of being followed.
    if (::lstat(path.c_str(), &st) != 0) return ErrNotInstalled();
    bool trusted = S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (!trusted) return ErrNotInstalled();
  }
  return Current(path);
}

std::string GuardianExecutable() {
  auto cur = TrustedCurrent();
  if (cur.ok()) return Root() + "/current/qv";
  return platform::ProgramFilesExe();
}

std::string CurrentVersion() {
  auto cur = TrustedCurrent();
  if (!cur.ok() || base::TrimSpace(cur->first.Version).empty()) return "";
  return cur->first.Version;
}

}  // namespace qv::runtimedir
