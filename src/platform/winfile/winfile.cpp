/*
 * Rename and Remove first ask ImageInUse about the file that would disappear, and the POSIX call
 * runs only on a no. A refusal carries a Windows code and a failed call its errno, each wrapped
 * with the paths.
 */
#include "platform/winfile/winfile.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "base/format.h"
#include "platform/syserr/syserr.h"

namespace qv::platform::winfile {

bool ImageInUse(const std::string& path) {
  struct stat target {};
  // A missing path or a directory counts as not in use.
  if (::stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return false;
  DIR* d = ::opendir("/proc");
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    struct stat image {};
    std::string exe = std::string("/proc/") + e->d_name + "/exe";
    // Device and inode together identify the file, so a renamed image still matches. Processes
    // whose exe cannot be read are passed over.
    if (::stat(exe.c_str(), &image) == 0 && image.st_dev == target.st_dev && image.st_ino == target.st_ino) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

base::Error Rename(const std::string& from, const std::string& to) {
  // Only the destination is checked, so a running image can be moved aside.
  if (ImageInUse(to)) return base::Errorf("rename %s %s: %w", from, to, WinError(kErrorAccessDenied));
  if (::rename(from.c_str(), to.c_str()) != 0)
    return base::Errorf("rename %s %s: %w", from, to, ErrnoError(errno));
  return {};
}

base::Error Remove(const std::string& path) {
  if (ImageInUse(path)) return base::Errorf("remove %s: %w", path, WinError(kErrorAccessDenied));
  if (::unlink(path.c_str()) != 0) return base::Errorf("remove %s: %w", path, ErrnoError(errno));
  return {};
}

}  // namespace qv::platform::winfile
