#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace qv::base {
namespace {

bool IsOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesOnceWhereverOwnershipEndsUp) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  UniqueFd kept;
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    kept = std::move(b);
  }  // neither moved-from owner closed it
  EXPECT_TRUE(IsOpen(raw));
  EXPECT_EQ(kept.get(), raw);
  EXPECT_TRUE(kept.close());
  EXPECT_FALSE(IsOpen(raw));
  EXPECT_TRUE(kept.close());  // nothing left to close

  int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd r(other);
  EXPECT_EQ(r.release(), other);
  r.reset();
  EXPECT_TRUE(IsOpen(other));  // released: the caller owns it now
  ::close(other);
}

}  // namespace
}  // namespace qv::base
