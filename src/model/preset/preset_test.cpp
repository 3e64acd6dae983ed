/*
 * Checks the built-in preset table and the sorting of rules into it. The first test pins order,
 * titles and list sizes, the second runs the stored patterns through the policy parser and hazard
 * check, and the third hands Classify a mixed list. Presets are reached by position in name order,
 * so index 3 stands for gaming in two of the tests and a preset sorted ahead of it would shift
 * those checks.
 */
#include "model/preset/preset.h"

#include <gtest/gtest.h>

#include <set>

#include "model/policy/policy.h"

namespace qv::preset {
namespace {

TEST(Preset, AllInNameOrderWithTheirShapes) {
  for (int round = 0; round < 2; ++round) {
    auto all = All();
    ASSERT_EQ(all.size(), 5u);
    std::vector<std::string> names, titles;
    for (const auto& p : all) names.push_back(p.Name), titles.push_back(p.Title);
    EXPECT_EQ(names, (std::vector<std::string>{"apple", "china-cdn", "douban", "gaming", "tencent"}));
    EXPECT_EQ(titles, (std::vector<std::string>{"Apple", "China CDN", "Douban", "Steam", "Tencent"}));
    all[0].Direct.clear();  // a copy: the next call is whole again
  }
  auto all = All();
  EXPECT_EQ(all[0].Summary, "Apple 系统服务、Game Center、Arcade、iCloud 同步可用性");
  EXPECT_EQ(all[3].Summary.substr(0, std::string("只含**纯字节**:").size()), "只含**纯字节**:");
  std::vector<size_t> direct, retired;
  for (const auto& p : all) direct.push_back(p.Direct.size()), retired.push_back(p.Retired.size());
  // The 6 for apple also proves that clearing Direct in the loop above touched only that call's
  // list.
  EXPECT_EQ(direct, (std::vector<size_t>{6, 9, 3, 4, 9}));
  EXPECT_EQ(retired, (std::vector<size_t>{0, 0, 0, 2, 0}));
  EXPECT_EQ(all[3].AllDomains().size(), 6u);
  EXPECT_EQ(all[3].AllDomains().back(), all[3].Retired.back());
}

// Every entry must be stored exactly as the rule edits would store it, must not be refused
// as risky, and must belong to one group only.
TEST(Preset, EntriesAreValidSafeAndUnique) {
  // Declared outside the loop, so a repeat is caught across presets as well as within one.
  std::set<std::string> seen;
  for (const auto& p : All()) {
    int wildcards = 0;
    for (const auto& d : p.AllDomains()) {
      auto parsed = policy::ParseRulePattern(d);
      ASSERT_TRUE(parsed.ok()) << d << ": " << parsed.error().Message();
      EXPECT_EQ(parsed->Text, d);
      EXPECT_FALSE(policy::DirectRuleHazard(d).Risky) << d;
      EXPECT_TRUE(seen.insert(d).second) << d << " is in two presets";
      if (d.rfind("*.", 0) == 0) ++wildcards;
    }
    if (p.Name == "gaming") {
      EXPECT_EQ(wildcards, 3);  // two direct, one retired; the other three are exact hosts
      EXPECT_EQ(p.Retired[0].rfind("*.", 0), 0u);
      EXPECT_NE(p.Retired[1].rfind("*.", 0), 0u);
    } else {
      EXPECT_EQ(wildcards, static_cast<int>(p.Direct.size())) << p.Name;
    }
  }
}

TEST(Preset, ClassifyByWholeTextIgnoringCaseAndBlanks) {
  auto empty = Classify({});
  EXPECT_TRUE(empty.Groups.empty());
  EXPECT_TRUE(empty.Custom.empty());

  auto gaming = All()[3];
  // Results keep the text as written, and repeats stay. Plain "apple.com" lands in Custom because
  // the preset holds the wildcard form and matching is by whole text.
  auto c = Classify({" *.APPLE.com ", "apple.com", gaming.Retired[1], "mine.org", "*.apple.com", "mine.org",
                     "*.douban.com"});
  // The size comes first because operator[] below would add a missing group.
  EXPECT_EQ(c.Groups.size(), 3u);
  EXPECT_EQ(c.Groups["apple"], (std::vector<std::string>{" *.APPLE.com ", "*.apple.com"}));
  EXPECT_EQ(c.Groups["gaming"], (std::vector<std::string>{gaming.Retired[1]}));
  EXPECT_EQ(c.Groups["douban"], (std::vector<std::string>{"*.douban.com"}));
  EXPECT_EQ(c.Custom, (std::vector<std::string>{"apple.com", "mine.org", "mine.org"}));
}

}  // namespace
}  // namespace qv::preset
