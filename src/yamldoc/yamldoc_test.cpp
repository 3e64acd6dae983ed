#include "yamldoc/yamldoc.h"

#include <gtest/gtest.h>

namespace qv::yamldoc {
namespace {

std::string RoundTrip(const std::string& in) {
  auto doc = Parse(in);
  EXPECT_TRUE(doc.ok()) << doc.error().Message();
  if (!doc.ok()) return {};
  auto out = Emit(*doc);
  EXPECT_TRUE(out.ok());
  return out.ok() ? *out : std::string();
}

TEST(YamlDoc, FourSpaceFileRoundTripsByteForByte) {
  const std::string in =
      "# qv configuration\n"
      "\n"
      "server: \"vless://a@b:443?x=1#hk\" # the main server\n"
      "killswitch: true\n"
      "servers:\n"
      "    # first\n"
      "    - name: hk\n"
      "      link: 'trojan://p@h:443'\n"
      "    - name: jp # tokyo\n"
      "      link: x\n"
      "rules:\n"
      "    - direct:\n"
      "          - \"*.cn\"\n"
      "          - 10.0.0.0/8\n"
      "      proxy: [a.com, b.com]\n"
      "empty: {}\n"
      "none:\n"
      "anchors: &a\n"
      "    k: v\n"
      "ref: *a\n"
      "note: |\n"
      "    line one\n"
      "      indented\n"
      "\n"
      "# trailing words\n";
  EXPECT_EQ(RoundTrip(in), in);
}

TEST(YamlDoc, TwoSpaceFileIsReindentedKeepingComments) {
  const std::string in =
      "a:\n"
      "  # about b\n"
      "  b: 1  # one\n"
      "  c:\n"
      "  - x\n"
      "  - y\n";
  const std::string want =
      "a:\n"
      "    # about b\n"
      "    b: 1 # one\n"
      "    c:\n"
      "        - x\n"
      "        - y\n";
  EXPECT_EQ(RoundTrip(in), want);
  EXPECT_EQ(RoundTrip(want), want);
}

TEST(YamlDoc, DuplicateKeysAndHashesInsideTextsSurvive) {
  const std::string in =
      "k: 1\n"
      "k: 2\n"
      "url: \"http://h/#frag\"\n"
      "plain: a#b\n";
  EXPECT_EQ(RoundTrip(in), in);
  auto doc = Parse(in);
  ASSERT_TRUE(doc.ok());
  auto root = (*doc)->content[0];
  ASSERT_EQ(root->content.size(), 8u);
  EXPECT_EQ(root->content[5]->value, "http://h/#frag");
  EXPECT_TRUE(root->content[5]->line_comment.empty());
}

TEST(YamlDoc, NewTextsThatWouldReadAsOtherTypesAreQuoted) {
  struct Case {
    std::string text;
    bool quoted;
  } cases[] = {{"true", true}, {"yes", true}, {"on", true}, {"0755", true}, {"1e3", true},
               {"~", true},    {"", true},    {"12", true}, {"null", true}, {"2024-01-02", true},
               {"hk", false},  {"a b", false}, {"1.2.3.4", false}, {"中文", false},
               {"key: v", true}, {"- x", true}, {"#x", true}};
  for (const auto& c : cases) {
    auto m = NewMapping();
    m->content.push_back(NewScalar("k"));
    m->content.push_back(NewScalar(c.text));
    auto out = Emit(NewDocument(m));
    ASSERT_TRUE(out.ok());
    std::string want = "k: " + (c.quoted ? "\"" + c.text + "\"" : c.text) + "\n";
    EXPECT_EQ(*out, want) << c.text;
    auto back = Parse(*out);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ((*back)->content[0]->content[1]->value, c.text);
  }
  auto b = NewMapping();
  b->content.push_back(NewScalar("k"));
  b->content.push_back(NewScalar("true", "!!bool"));
  EXPECT_EQ(*Emit(NewDocument(b)), "k: true\n");
}

TEST(YamlDoc, BadInputIsRefused) {
  EXPECT_FALSE(Parse("a: [1, 2\n").ok());
  EXPECT_FALSE(Parse("a: 1\n---\nb: 2\n").ok());
  auto empty = Parse("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE((*empty)->content.empty());
}

}  // namespace
}  // namespace qv::yamldoc
