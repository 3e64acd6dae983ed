#pragma once
// Whole-file reads and writes. A write never leaves a half-written file behind: readers
// see either the old content or the new one.
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/syserr.h"

namespace qv::base {

// The one way the system replaces a file: the data goes to a new temporary file in
// path's folder (a unique name, created exclusively, so two writers never share one and
// a leftover is never reused), gets its mode, is flushed to disk and renamed over path;
// then the folder is flushed so the new name is durable too. Readers see either the old
// content or the new one. On failure path is untouched and the temporary file is removed.
// The writer holds a lock on its temporary file until the rename is done; the temporary
// files of path that earlier writers left when their process died (no one holds their lock)
// are removed first, so crashes leave nothing that piles up.
struct AtomicWriteOptions {
  mode_t Mode = 0600;
  // Off only for state that need not outlive a machine crash (it is rebuilt at boot):
  // the rename alone still makes the change atomic.
  bool Sync = true;
  // Runs on the new, still empty temporary file before any byte is written, for access rules
  // that must hold before secret bytes go in; an error here leaves path untouched.
  std::function<Error(const std::string& tmp)> BeforeWrite{};
  // Runs on the finished temporary file just before it takes path's place, for access
  // rules beyond the mode; an error here leaves path untouched.
  std::function<Error(const std::string& tmp)> BeforeRename{};
  // The temporary file is named <TempPrefix>XXXXXX in path's folder instead of
  // .<name>.tmp-XXXXXX, for a folder whose cleanup looks for that prefix.
  std::string TempPrefix{};
  // The new file takes path only where no file is there yet (it is linked into place rather
  // than renamed over it), for a file that is written once and must never be overwritten: an
  // existing path is left as it is and the write fails with a RenameError carrying EEXIST.
  bool NoReplace = false;
};
// The failure of the last step, the rename over path (or the link to it): path still holds the
// old content and the temporary file is gone. Its text and cause are that call's own
// ("rename <path>: ...", "link <path>: ...").
struct RenameError : ErrorRep {
  using ErrorRep::ErrorRep;
};

Error WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& opts);
inline Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileAtomic(path, data, AtomicWriteOptions{.Mode = mode});
}

// Removes the temporary files that earlier writes of path left when their process died
// between creating one and renaming it (the default .<name>.tmp- names); WriteFileAtomic does
// this itself. A temporary file whose writer is still at work keeps its lock and so stays.
void RemoveStaleTemporaries(const std::string& path);

// The whole content of the file.
Result<std::string> ReadFile(const std::string& path);

// The bound of the small state files this system keeps for itself (JSON records, holds,
// identities): far above what they hold, low enough that a hostile one costs little.
inline constexpr size_t kMaxStateFileBytes = size_t{4} << 20;

// The whole content of a file that may hold at most limit bytes. Its size is checked before
// anything is read, and the read stops one byte past the limit, since a file can grow while
// it is read; over the limit it is refused ("read <path>: the file is N bytes, more than the
// L it may hold", ErrFileTooLarge among its causes) and the memory the read took goes back
// to the system.
inline const Error ErrFileTooLarge = New("file too large");
Result<std::string> ReadFileAtMost(const std::string& path, size_t limit);

}  // namespace qv::base
