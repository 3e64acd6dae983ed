#include "base/json.h"

#include <gtest/gtest.h>

namespace qv::base {
namespace {

TEST(Json, HTMLSafeDumpKeepsOrderAndEscapes) {
  Json j;
  j["z"] = "<b>&amp;</b>";
  j["a"] = 1;
  j["line"] =
      "a\xe2\x80\xa8"
      "b\xe2\x80\xa9";
  j["\xe4\xb8\xad"] = "\xe6\x96\x87";
  EXPECT_EQ(DumpHTMLSafe(j),
            "{\"z\":\"\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e\",\"a\":1,\"line\":\"a\\u2028b\\u2029\","
            "\"\xe4\xb8\xad\":\"\xe6\x96\x87\"}");
  EXPECT_EQ(DumpHTMLSafe(Json{{"k", {1, 2}}}, 2), "{\n  \"k\": [\n    1,\n    2\n  ]\n}");
  // Broken UTF-8 does not throw; each bad byte is replaced, a real U+FFFD stays as it is.
  EXPECT_EQ(DumpHTMLSafe(Json("a\xff\xe4\xb8|\xef\xbf\xbd")), "\"a\\ufffd\\ufffd\\ufffd|\xef\xbf\xbd\"");
  EXPECT_EQ(DumpHTMLSafe(Json{{"e", Json::object()}, {"l", Json::array()}, {"c", "\x01\t\"\\"}}, 1),
            "{\n \"e\": {},\n \"l\": [],\n \"c\": \"\\u0001\\t\\\"\\\\\"\n}");
  EXPECT_EQ(DumpHTMLSafe(Json{{"n", 1.5}, {"b", false}, {"z", nullptr}, {"i", -3}}),
            "{\"n\":1.5,\"b\":false,\"z\":null,\"i\":-3}");
  // An API answer: compact, < as it is, a bad byte replaced, one line end.
  EXPECT_EQ(JSONAnswerBody(Json{{"error", "a<b\xff"}, {"code", "x"}}),
            "{\"error\":\"a<b\xef\xbf\xbd\",\"code\":\"x\"}\n");
}

TEST(Json, SortedDumpUsesSortedKeys) {
  Json ordered = {{"b", 1}, {"a", {{"y", true}, {"x", nullptr}}}};
  EXPECT_EQ(DumpSorted(ordered, 2), "{\n  \"a\": {\n    \"x\": null,\n    \"y\": true\n  },\n  \"b\": 1\n}");
  EXPECT_EQ(DumpSorted(nlohmann::json::object(), 2), "{}");
}

TEST(Json, ParseReportsBadInputAndBoundsDepth) {
  auto ok = ParseJson(" {\"b\": [1, \"<\"], \"a\": {}} ");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->begin().key(), "b");  // document order kept
  for (const char* bad : {"", "{", "[1] x", "{'a':1}", "[1,]", "\"\xff\""}) {
    auto r = ParseJson(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message().rfind("invalid JSON: ", 0), 0u) << r.error().Message();
  }
  std::string deep(10001, '[');
  EXPECT_EQ(ParseJson(deep).error().Message(), "invalid JSON: exceeded max depth");
  std::string fine = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(ParseJson(fine).ok());
  // Brackets inside strings do not count.
  EXPECT_TRUE(ParseJson("\"" + deep + "\\\"\"").ok());
}

// One bound for every reader: arrays and objects count alike, at the bound a document is
// read, one level past it none is built, whichever of the two parsers reads it.
TEST(Json, OneDepthBoundForBothParsers) {
  auto nest = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += i % 2 ? "[" : "{\"k\":";
    s += "0";
    for (int i = levels - 1; i >= 0; --i) s += i % 2 ? "]" : "}";
    return s;
  };
  EXPECT_FALSE(CheckJSONDepth(nest(kMaxJSONDepth)));
  EXPECT_TRUE(ParseJson(nest(kMaxJSONDepth)).ok());
  EXPECT_TRUE(ParsePlainJson(nest(kMaxJSONDepth)).ok());
  for (int levels : {kMaxJSONDepth + 1, 100000}) {
    EXPECT_EQ(CheckJSONDepth(nest(levels)).Message(), "invalid JSON: exceeded max depth") << levels;
    EXPECT_EQ(ParseJson(nest(levels)).error().Message(), "invalid JSON: exceeded max depth") << levels;
    EXPECT_EQ(ParsePlainJson(nest(levels)).error().Message(), "invalid JSON: exceeded max depth") << levels;
  }
  EXPECT_EQ(ParsePlainJson("{\"b\":1,\"a\":2}")->begin().key(), "a");  // nlohmann's sorted objects
}

// Values come back as written, braces and quotes inside strings included; a repeated key is
// kept each time; anything but one valid object gives none.
TEST(Json, RawObjectMembersKeepTheValuesAsWritten) {
  auto m = RawObjectMembers(" {\"a\" : [1, {\"b\":\"}]\"}] ,\"s\":\"x\\\"}\",\"a\":null, \"n\" :-1.5e3}\n");
  ASSERT_TRUE(m.has_value());
  std::vector<std::pair<std::string, std::string_view>> want{
      {"a", "[1, {\"b\":\"}]\"}]"}, {"s", "\"x\\\"}\""}, {"a", "null"}, {"n", "-1.5e3"}};
  EXPECT_EQ(*m, want);
  EXPECT_EQ(RawObjectMembers("{}")->size(), 0u);
  for (const char* bad : {"", "[]", "{\"a\":}", "{\"a\":1} {}", "\"{}\"", "{\"a\":1"})
    EXPECT_FALSE(RawObjectMembers(bad).has_value()) << bad;
}

}  // namespace
}  // namespace qv::base
