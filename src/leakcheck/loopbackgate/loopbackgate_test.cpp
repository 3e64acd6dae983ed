/*
 * Checks the gate's verdicts with a table whose refused rows each spoil one part of a request that
 * would pass, then with a gate that was never bound.
 */
#include "leakcheck/loopbackgate/loopbackgate.h"

#include <gtest/gtest.h>

namespace qv::loopbackgate {
namespace {

TEST(Gate, RefusesInOrder) {
  Gate g = Gate::New();
  // 32 bytes encode to 44 Base64 characters, the last of them padding, which New strips.
  ASSERT_EQ(g.Token().size(), 43u);
  g.BindTo("127.0.0.1:4000");
  std::string wrong = g.Token();
  // Keeps the length and changes one character, so the byte comparison has to refuse it, not the
  // length check.
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  const std::string origin = "http://127.0.0.1:4000";
  struct Case {
    const char* name;
    Request r;
    int status;
    const char* text;
  };
  std::vector<Case> cases = {
      {"passes", {"GET", "127.0.0.1:4000", std::nullopt, g.Token()}, 0, ""},
      {"post with origin", {"POST", "127.0.0.1:4000", origin, g.Token()}, 0, ""},
      {"localhost", {"GET", "localhost:4000", std::nullopt, g.Token()}, 403, "unexpected Host"},
      {"foreign origin",
       {"GET", "127.0.0.1:4000", "http://evil.example", g.Token()},
       403,
       "unexpected Origin"},
      {"post without origin", {"POST", "127.0.0.1:4000", std::nullopt, g.Token()}, 403, "missing Origin"},
      {"no token", {"GET", "127.0.0.1:4000", std::nullopt, std::nullopt}, 403, "bad token"},
      {"one byte off", {"GET", "127.0.0.1:4000", std::nullopt, wrong}, 403, "bad token"},
      {"prefix", {"GET", "127.0.0.1:4000", std::nullopt, g.Token().substr(0, 42)}, 403, "bad token"},
  };
  for (const auto& c : cases) {
    auto got = g.Allow(c.r, RequiresOrigin(c.r.Method));
    if (c.status == 0) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->Status, c.status) << c.name;
      EXPECT_EQ(got->Text, c.text) << c.name;
    }
  }
  Gate unbound = Gate::New();
  // The empty Host equals the unset address, so only the check for an unbound gate can refuse this
  // request.
  EXPECT_EQ(unbound.Allow({"GET", "", std::nullopt, unbound.Token()}, false)->Status, 503);
  EXPECT_TRUE(RequiresOrigin("OPTIONS"));
  EXPECT_FALSE(RequiresOrigin("HEAD"));
}

}  // namespace
}  // namespace qv::loopbackgate
