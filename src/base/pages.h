#pragma once
// Memory handed back to the system while its owner keeps the block.
#include <cstddef>

namespace qv::base {

// Gives the whole pages inside [p, p + n) back to the system; the block stays its owner's
// and stays valid. Bytes on those pages read as zero when next touched (which takes a page
// again); the bytes before the first and after the last whole page keep their values, so
// that an allocator's bookkeeping beside the block is never touched. For a large buffer that
// sits idle, whose contents no longer matter. Returns how many bytes were given back (0 when
// the range holds no whole page, or the system refused).
size_t ReleasePages(void* p, size_t n);

}  // namespace qv::base
