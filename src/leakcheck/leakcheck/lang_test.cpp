/*
 * Checks language tags, sentence rendering and report translation, then the tables that they and
 * the judges read. The first tests compare exact strings, so rewording a catalogue entry used here
 * means changing the expected text too. The table tests pin entry counts and walk the entries, so
 * adding or removing a row means updating the numbers as well. No state is shared between tests,
 * and they can run in any order.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "leakcheck/leakcheck/leakcheck.h"
#include "leakcheck/leakcheck/leakcheck_internal.h"

namespace qv::leakcheck {
namespace {

// Counts "%s" without overlap by resuming the search two characters after each hit.
int Placeholders(std::string_view s) {
  int n = 0;
  for (size_t i = s.find("%s"); i != std::string_view::npos; i = s.find("%s", i + 2)) ++n;
  return n;
}

TEST(Lang, ParseLang) {
  for (const char* zh : {"zh", "ZH", "  zh-CN ", "zh-SG", "zh-hans", "zh-Hans-CN"})
    EXPECT_EQ(ParseLang(zh), "zh-Hans") << zh;
  for (const char* en :
       {"zh-TW", "zh-Hant", "zh-Hant-CN", "zh-HK", "zh-MO", "zh-Hans-HK", "zh_CN", "cn", "en-US", ""})
    EXPECT_EQ(ParseLang(en), "en") << en;
}

TEST(Lang, RenderSentences) {
  // With no arguments both the bare "%" and the unfilled "%s" must survive; the "MISSING" marker
  // appears only when some arguments were given.
  EXPECT_EQ(render("100% %s", {}), "100% %s");
  EXPECT_EQ(render("%s and %s", {"a", "b"}), "a and b");
  const Sentence clock{"Not checked: %s, so there is nothing to compare the clock against.",
                       {"the exit country was not observed"}};
  // Same key as the sentence above but with an argument absent from the argument table, so only
  // the text around it turns Chinese.
  const Sentence traced{clock.Key, {"HTTP 403 from trace"}};
  EXPECT_EQ(renderSentences({clock}, "zh-Hans"),
            "未检查:没有观测到出口所在国家,没有东西可以拿来和时钟比对。");
  EXPECT_EQ(renderSentences({traced}, "zh-Hans"), "未检查:HTTP 403 from trace,没有东西可以拿来和时钟比对。");
  EXPECT_EQ(renderSentences({clock}, "en"),
            "Not checked: the exit country was not observed, so there is nothing to "
            "compare the clock against.");
  const Sentence two{"qv can reach %s.", {"claude.ai"}};
  const Sentence also{"It is reachable directly too.", {}};
  EXPECT_EQ(renderSentences({two, also}, "zh-Hans"), "qv 能连上 claude.ai。 直连也能到。");
  // A key the catalogue lacks stays English inside a Chinese report.
  EXPECT_EQ(renderSentences({two, {"Unknown sentence.", {}}}, "zh-Hans"),
            "qv 能连上 claude.ai。 Unknown sentence.");
}

TEST(Lang, LocalizeCopiesAndKeepsEvidence) {
  BrowserReport b;
  b.ExitCountry = "DE";
  b.Timezone = "Asia/Shanghai";
  LocalFacts f;
  f.DefaultRouteV4 = {"en0", "", ""};
  const Report en = Judge({}, b, f);
  // Reports are compared through their JSON, which leaves out the Sentences field, so a change to
  // that field alone would not show here.
  const std::string before = base::DumpHTMLSafe(base::Json(en));
  EXPECT_EQ(base::DumpHTMLSafe(base::Json(Localize("en", en))), before);
  const Report zh = Localize("zh-Hans", en);
  EXPECT_EQ(base::DumpHTMLSafe(base::Json(en)), before);  // the caller's English report is untouched
  ASSERT_EQ(zh.Findings.size(), en.Findings.size());
  // Rows are addressed by their position in the report, so inserting or reordering rows in Judge
  // shifts this index and the one for "claude.ai".
  EXPECT_EQ(zh.Findings[6].Title, "时钟与出口所在地");
  EXPECT_EQ(
      zh.Findings[6].Summary,
      "你的流量从 DE 出去,但这个浏览器的时钟设在 Asia/Shanghai。任何网站都能读到这两样,这个组合足够少见,"
      "即使什么都没泄漏也能把你单独认出来。");
  // The ten fixed rows take indexes 0 to 9, so 11 is the second reach target. Its title is a name
  // that reads the same in both languages.
  EXPECT_EQ(zh.Findings[11].Title, "claude.ai");
  for (size_t i = 0; i < zh.Findings.size(); ++i) {
    EXPECT_EQ(zh.Findings[i].Evidence, en.Findings[i].Evidence);
    EXPECT_EQ(zh.Findings[i].Verdict, en.Findings[i].Verdict);
    // A summary equal to its English text means that none of the row's sentences was found in the
    // catalogue.
    EXPECT_NE(zh.Findings[i].Summary, en.Findings[i].Summary) << en.Findings[i].Summary;
  }
  EXPECT_EQ(zh.Evidence, en.Evidence);
  EXPECT_EQ(zh.AnomalyCount, en.AnomalyCount);
}

TEST(Lang, TitleTranslations) {
  EXPECT_EQ(base::DumpHTMLSafe(base::Json(TitleTranslations("en"))), "{}");
  const auto zh = TitleTranslations("zh-Hans");
  // One entry for each of the fourteen outline rows. Titles missing from the catalogue are left
  // out of the map, so even "OpenAI API" needs an entry that maps to itself.
  EXPECT_EQ(zh.size(), 14u);
  EXPECT_EQ(zh.at("DNS path"), "DNS 路径");
  EXPECT_EQ(zh.at("OpenAI API"), "OpenAI API");
}

TEST(Catalogue, EntriesAndPlaces) {
  EXPECT_EQ(catalogue().size(), 115u);
  for (const auto& [en, zh] : catalogue()) {
    // Arguments are filled in by order, so a translation with fewer placeholders would lose one
    // and a translation with more would print the "MISSING" marker.
    EXPECT_EQ(Placeholders(en), Placeholders(zh)) << en;
    EXPECT_FALSE(zh.empty()) << en;
    // Placeholders sit among ASCII punctuation: no full-width parenthesis or colon around them.
    for (const char* wide : {"\uFF08%s", "%s\uFF09", "\uFF1A%s", "%s\uFF0C"})
      EXPECT_FALSE(base::Contains(zh, wide)) << zh;
  }
  EXPECT_EQ(catalogue().at("Looking at your normal traffic…"), "正在看平时的流量…");
  EXPECT_TRUE(
      catalogue().count("Turn on your VPN app's kill switch (often called \"Kill Switch\", \"Always-on VPN\" "
                        "or \"Block connections "
                        "without VPN\"), then run the deep test again."));
  EXPECT_EQ(argumentTable().size(), 1u);
}

TEST(Countries, Tables) {
  EXPECT_EQ(countryLanguages().size(), 42u);
  EXPECT_EQ(countryRegions().size(), 71u);
  int regionOnly = 0;
  for (const auto& [country, langs] : countryLanguages()) {
    // Each country with a language list must also have a region list; the reverse does not hold,
    // and the loop below covers those countries.
    EXPECT_TRUE(countryRegions().count(country)) << country;
    EXPECT_NE(std::find(langs.begin(), langs.end(), "en"), langs.end()) << country;
  }
  for (const auto& [country, regions] : countryRegions()) {
    if (countryLanguages().count(country)) continue;
    ++regionOnly;
    // Such an exit gets a judged clock and an unchecked language.
    BrowserReport b;
    b.ExitCountry = country;
    // The city is made up: the region before the slash is enough for the clock to be judged as
    // matching.
    b.Timezone = regions[0] + "/Somewhere";
    b.Languages = {"en"};
    EXPECT_EQ(judgeTimezone(b, {}).Verdict, Verdict::kOK) << country;
    EXPECT_EQ(judgeLanguage(b, {}).Verdict, Verdict::kNotChecked) << country;
  }
  // The 71 countries with regions less the 42 that also have languages leave 29.
  EXPECT_EQ(regionOnly, 29);
  // Stops the test on null, because the next line dereferences the result. The padded lower-case
  // code shows that lookup trims and ignores case.
  ASSERT_NE(languagesFor(" cn "), nullptr);
  EXPECT_EQ(*languagesFor(" cn "), (std::vector<std::string>{"zh", "en"}));
  EXPECT_EQ(*regionsFor("cn"), std::vector<std::string>{"Asia"});
  EXPECT_EQ(*regionsFor("FR"), (std::vector<std::string>{"Europe", "Indian", "America", "Pacific"}));
  // A code found in neither table gives a null pointer rather than an empty list, so callers must
  // check before dereferencing.
  EXPECT_EQ(languagesFor("XK"), nullptr);
  EXPECT_EQ(regionsFor("XK"), nullptr);
  EXPECT_EQ(*languagesFor("NO"), (std::vector<std::string>{"no", "nb", "nn", "en"}));
  EXPECT_EQ(*languagesFor("FI"), (std::vector<std::string>{"fi", "sv", "en"}));
  // These countries must accept an American clock as well, whatever other regions they list.
  for (const char* c : {"BR", "US", "CA", "FR", "NL", "DK"}) {
    const auto* r = regionsFor(c);
    EXPECT_NE(std::find(r->begin(), r->end(), "America"), r->end()) << c;
  }
  // The opposite case to the loop above: a European clock does not match an exit in "IS", so the
  // row is judged bad rather than left unchecked.
  BrowserReport b;
  b.ExitCountry = "IS";
  b.Timezone = "Europe/London";
  EXPECT_EQ(judgeTimezone(b, {}).Verdict, Verdict::kBad);
}

}  // namespace
}  // namespace qv::leakcheck
