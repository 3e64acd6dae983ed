#include "platform/syserr/syserr.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/format.h"

namespace qv::platform {
namespace {

TEST(SysError, NumbersStayReachableThroughWrapping) {
  auto e = base::Errorf("dial tcp: %w", WinError(kWSAENETUNREACH));
  EXPECT_EQ(WinCodeOf(e), kWSAENETUNREACH);
  EXPECT_FALSE(ErrnoOf(e).has_value());
  EXPECT_EQ(e.Message(), "dial tcp: A socket operation was attempted to an unreachable network.");

  auto f = base::Wrap(ErrnoError(ENOENT, "lstat", "/x/y"), "reading");
  EXPECT_EQ(f.Message(), "reading: lstat /x/y: no such file or directory");
  EXPECT_EQ(ErrnoOf(f), static_cast<uint32_t>(ENOENT));
  EXPECT_FALSE(WinCodeOf(f).has_value());
  EXPECT_EQ(WinError(kErrorObjectAlreadyExists).Message(), "The object already exists.");
}

}  // namespace
}  // namespace qv::platform
