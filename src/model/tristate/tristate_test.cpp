/*
 * Pins the one-byte size, the words, the fallback for out-of-range values such as 7, and both JSON
 * routes: MarshalJSON's quoted text and the to_json that nlohmann finds by itself.
 */
#include "model/tristate/tristate.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::tristate {
namespace {

TEST(Tristate, TextsAndJSON) {
  EXPECT_EQ(sizeof(Tristate), 1u);
  EXPECT_EQ(Tristate().String(), "unknown");
  EXPECT_EQ(Tristate::True().String(), "true");
  EXPECT_EQ(Tristate::False().String(), "false");
  EXPECT_EQ(Tristate(7).String(), "unknown");
  EXPECT_EQ(Tristate::Of(false).MarshalJSON(), "\"false\"");
  EXPECT_EQ(Tristate(9).MarshalJSON(), "\"unknown\"");
  nlohmann::json j = {{"ok", Tristate::True()}};
  EXPECT_EQ(j.dump(), R"({"ok":"true"})");
}

}  // namespace
}  // namespace qv::tristate
