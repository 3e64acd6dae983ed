/*
 * Pins the audit's refusal, both its text and its identity.
 */
#include "diag/sockaudit/sockaudit.h"

#include <gtest/gtest.h>

namespace qv::sockaudit {
namespace {

TEST(SocketAudit, RefusesWithTheFixedErrorByIdentity) {
  auto r = Collect();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrUnsupported()));
  // A new error with the same text must not match.
  EXPECT_FALSE(base::Is(base::New(ErrUnsupported().Message()), ErrUnsupported()));
  EXPECT_EQ(r.error().Message(), "looking at the socket table is only available on macOS for now");
}

}  // namespace
}  // namespace qv::sockaudit
