#include "outbound/dns/message.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "outbound/dns/dns_test_util.h"

namespace qv::dns::msg {
namespace {

// A query whose question name is the given wire bytes (labels and the final zero or a
// pointer), then type AAAA, class IN.
Bytes WithName(const Bytes& nameWire) {
  Bytes q{0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  q.insert(q.end(), nameWire.begin(), nameWire.end());
  q.insert(q.end(), {0, 28, 0, 1});
  return q;
}

Bytes Label(const std::string& s) {
  Bytes b(s.size() + 1);
  b[0] = static_cast<uint8_t>(s.size());
  std::copy(s.begin(), s.end(), b.begin() + 1);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Plain names and those that need ldns's rules come out alike: the presentation form as
// received, the question's wire form without compression, the type and class.
TEST(ParseQuery, NamesInEveryForm) {
  std::string l60(60, 'x');
  struct Case {
    const char* what;
    Bytes name;
    std::string want;  // presentation form
  } cases[] = {
      {"plain, case kept", Cat({Label("Www"), Label("EXAMPLE-1"), Label("_tcp"), {0}}),
       "Www.EXAMPLE-1._tcp."},
      {"a byte that needs escaping", Cat({Label("a b"), Label("test"), {0}}), "a\\032b.test."},
      {"a dot inside a label", Cat({Label("a.b"), Label("test"), {0}}), "a\\.b.test."},
      {"the root", Bytes{0}, "."},
      {"near the length limit", Cat({Label(l60), Label(l60), Label(l60), Label(l60), {0}}),
       l60 + "." + l60 + "." + l60 + "." + l60 + "."},
  };
  for (const auto& c : cases) {
    Bytes wire = WithName(c.name);
    auto p = ParseQuery(wire);
    ASSERT_TRUE(p.ok()) << c.what << ": " << p.error().Message();
    EXPECT_EQ(p->ID, 0x1234) << c.what;
    EXPECT_EQ(p->Name, c.want) << c.what;
    EXPECT_EQ(p->QType, kTypeAAAA) << c.what;
    EXPECT_EQ(p->QClass, kClassIN) << c.what;
    EXPECT_EQ(p->QuestionWire, Cat({c.name, {0, 28, 0, 1}})) << c.what;
  }
}

// A compressed name (legal, if odd, in a query) is read through its pointer and kept
// uncompressed: two questions, the first "a" then a pointer to the second's "b.test".
TEST(ParseQuery, CompressedNameIsExpanded) {
  Bytes q{0x12, 0x34, 1, 0, 0, 2, 0, 0, 0, 0, 0, 0, 1, 'a', 0xc0, 20, 0, 1, 0, 1};
  Bytes second = Cat({Label("b"), Label("test"), {0}, {0, 1, 0, 1}});
  q.insert(q.end(), second.begin(), second.end());
  auto p = ParseQuery(q);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->Name, "a.b.test.");
  EXPECT_EQ(p->QuestionWire, Cat({Label("a"), Label("b"), Label("test"), {0}, {0, 1, 0, 1}}));
  EXPECT_EQ(p->QType, kTypeA);
}

TEST(ParseQuery, CutOrBadQuestionsAreRefused) {
  Bytes full = WithName(Cat({Label("abc"), Label("example"), {0}}));
  for (size_t cut : {size_t{13}, size_t{17}, full.size() - 4, full.size() - 1}) {
    Bytes q(full.begin(), full.begin() + static_cast<long>(cut));
    auto p = ParseQuery(q);
    ASSERT_FALSE(p.ok()) << cut;
    EXPECT_TRUE(p.error().Message().starts_with("DNS 查询无 question: ")) << p.error().Message();
  }
  Bytes longLabel = WithName(Cat({{64}, Bytes(64, 'a'), {0}}));
  EXPECT_FALSE(ParseQuery(longLabel).ok());
}

}  // namespace
}  // namespace qv::dns::msg
