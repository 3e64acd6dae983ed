#include "base/pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace qv::base {
namespace {

const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

size_t Resident(uint8_t* region, size_t pages) {
  std::unique_ptr<unsigned char[]> v(new unsigned char[pages]);
  if (mincore(region, pages * kPage, v.get()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (size_t i = 0; i < pages; ++i) n += v[i] & 1;
  return n;
}

TEST(Pages, OnlyWholePagesInsideTheRangeGoAndTheEdgesKeepTheirBytes) {
  // A region of its own, so that what is resident can be asked page by page.
  constexpr size_t kPages = 8;
  auto* region = static_cast<uint8_t*>(
      mmap(nullptr, kPages * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(region, MAP_FAILED);
  struct Case {
    size_t off, len;   // the range, from the region's start
    size_t given;      // bytes given back
    size_t firstGone;  // the first byte that reads zero afterwards (with `given`)
  } cases[] = {
      {0, kPages * kPage, kPages * kPage, 0},  // all of it
      {100, kPage, 0, 0},                      // no whole page inside
      {100, 3 * kPage, 2 * kPage, kPage},      // unaligned both ends: the inner two
      {kPage, 2 * kPage - 1, kPage, kPage},    // aligned start, short end
      {kPage - 1, kPage + 2, kPage, kPage},    // a page with one byte either side
      {0, 0, 0, 0},                            // empty
  };
  for (const auto& c : cases) {
    std::memset(region, 0xab, kPages * kPage);
    ASSERT_EQ(Resident(region, kPages), kPages);
    EXPECT_EQ(ReleasePages(region + c.off, c.len), c.given) << c.off << "+" << c.len;
    EXPECT_EQ(Resident(region, kPages), kPages - c.given / kPage) << c.off << "+" << c.len;
    for (size_t i = 0; i < kPages * kPage; ++i) {
      bool gone = c.given > 0 && i >= c.firstGone && i < c.firstGone + c.given;
      if (region[i] != (gone ? 0 : 0xab)) {
        ADD_FAILURE() << "byte " << i << " of range " << c.off << "+" << c.len << " reads " << int(region[i]);
        break;
      }
    }
  }
  EXPECT_EQ(ReleasePages(nullptr, 1 << 20), 0u);
  munmap(region, kPages * kPage);
}

TEST(Pages, AHeapBlockStaysUsableAndItsNeighboursUntouched) {
  // Blocks on either side of a large one: their bytes (and the allocator's) must survive.
  constexpr size_t kLarge = 64 * 1024;
  auto* before = static_cast<uint8_t*>(std::malloc(64));
  auto* large = static_cast<uint8_t*>(std::malloc(kLarge));
  auto* after = static_cast<uint8_t*>(std::malloc(64));
  std::memset(before, 1, 64);
  std::memset(large, 2, kLarge);
  std::memset(after, 3, 64);
  size_t given = ReleasePages(large, kLarge);
  EXPECT_GE(given, kLarge - 2 * kPage);
  // Bytes on pages the block shares with its neighbours keep their values.
  size_t head = (kPage - reinterpret_cast<uintptr_t>(large) % kPage) % kPage;
  for (size_t i = 0; i < kLarge; ++i) {
    bool gone = i >= head && i < head + given;
    if (large[i] != (gone ? 0 : 2)) {
      ADD_FAILURE() << "byte " << i << " reads " << int(large[i]);
      break;
    }
  }
  for (int i = 0; i < 64; ++i) ASSERT_EQ(before[i] + after[i], 4);
  std::memset(large, 5, kLarge);  // usable again: the pages come back on touch
  EXPECT_EQ(large[kLarge / 2], 5);
  std::free(after);
  std::free(large);
  std::free(before);
}

}  // namespace
}  // namespace qv::base
