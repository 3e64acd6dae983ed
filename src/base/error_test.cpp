/*
 * Checks that an error keeps its identity, type and code while it is wrapped, joined or tagged,
 * and that a Result holds either a value or an error. The tests build small chains and question
 * the outermost error, so a pass shows that Is and As search the causes beneath it. They share one
 * sentinel constant, because Is compares identity and not text.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace qv::base {
namespace {

const Error ErrSentinel = New("sentinel");

struct StatusError : ErrorRep {
  int status;
  StatusError(std::string m, int s) : ErrorRep(std::move(m)), status(s) {}
};

TEST(Error, WrapKeepsSentinelIdentityThroughChains) {
  Error wrapped = Errorf("load %q: %w", "a.yaml", ErrSentinel);
  EXPECT_EQ(wrapped.Message(), "load \"a.yaml\": sentinel");
  EXPECT_TRUE(Is(wrapped, ErrSentinel));
  Error twice = Wrap(wrapped, "outer");
  EXPECT_EQ(twice.Message(), "outer: load \"a.yaml\": sentinel");
  EXPECT_TRUE(Is(twice, ErrSentinel));
  // Same text, different identity.
  EXPECT_FALSE(Is(New("sentinel"), ErrSentinel));
}

TEST(Error, JoinReachesBothCauses) {
  Error other = New("other");
  Error j = Join(ErrSentinel, other);
  EXPECT_EQ(j.Message(), "sentinel\nother");
  EXPECT_TRUE(Is(j, ErrSentinel));
  EXPECT_TRUE(Is(j, other));
  // Null errors are dropped: two of them join to a null error, and one leaves no stray newline in
  // the message.
  EXPECT_FALSE(Join(Error(), Error()));
  EXPECT_EQ(Join(Error(), other).Message(), "other");
  // Two %w in one format wrap both.
  Error two = Errorf("%w; %w", ErrSentinel, other);
  EXPECT_TRUE(Is(two, ErrSentinel) && Is(two, other));
}

TEST(Error, AsFindsTypedErrorsAndTagsKeepTheMessage) {
  Error typed = MakeError<StatusError>("forbidden", 403);
  // The tag sits outermost, yet As still has to find the StatusError two levels down.
  Error chain = Tag(Wrap(typed, "call"), "access_denied");
  EXPECT_EQ(chain.Message(), "call: forbidden");
  EXPECT_EQ(chain.Code(), "access_denied");
  auto* se = As<StatusError>(chain);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->status, 403);
  EXPECT_EQ(As<StatusError>(ErrSentinel), nullptr);
  // Wrapping adds text but lets the inner code show through.
  EXPECT_EQ(Wrap(NewCoded("x_y", "m"), "c").Code(), "x_y");
}

TEST(Error, ResultCarriesValueOrError) {
  Result<int> good = 3;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  Result<int> bad = ErrSentinel;
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), ErrSentinel));
  EXPECT_EQ(bad.value_or(7), 7);
}

}  // namespace
}  // namespace qv::base
