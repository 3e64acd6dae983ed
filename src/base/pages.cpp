/*
 * Shrinks a range to its whole pages and discards those.
 */
#include "base/pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace qv::base {

size_t ReleasePages(void* p, size_t n) {
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  auto lo = reinterpret_cast<uintptr_t>(p);
  // With 4096-byte pages, offset 100 and length 12288 give 4096 to 12288, so 8192 bytes go.
  uintptr_t first = (lo + page - 1) & ~(page - 1);
  uintptr_t last = (lo + n) & ~(page - 1);
  if (p == nullptr || last <= first) return 0;
  if (madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) != 0) return 0;
  return last - first;
}

}  // namespace qv::base
