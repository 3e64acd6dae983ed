/*
 * Checks the tray's language choice and its Chinese text table. The first cases fix how a system
 * language number or the QV_TRAY_LANGUAGE variable selects Chinese or English, and how a text is
 * looked up and filled with arguments. The last two guard the table itself: one compares each key
 * with its value, the other scans the tray's sources for L(...) texts and demands a match in both
 * directions, so a text and its entry must change together.
 */
#include "tray/traylang/traylang.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

#include "support/run_program.h"

namespace {

using namespace qv::traylang;

TEST(TrayLang, UILanguageNumbers) {
  // The low ten bits name the language and the bits above them the sub-language: 0x0804 is
  // language 4, sub-language 2, while 0x0802 has the same sub-language but language 2, so both
  // parts must count.
  struct {
    uint16_t ui;
    const char* want;
  } cases[] = {
      {0x0804, kChinese},  // Chinese, PRC
      {0x1004, kChinese},  // Chinese, Singapore
      {0x0404, kEnglish},  // Chinese, Taiwan
      {0x0C04, kEnglish},  // Chinese, Hong Kong
      {0x1404, kEnglish},  // Chinese, Macao
      {0x0409, kEnglish},  // English, US
      {0x0411, kEnglish},  // Japanese
      {0x0802, kEnglish},  // sub-language 2 of another language
  };
  for (const auto& c : cases) EXPECT_EQ(PreferredTrayLangFor(c.ui), c.want) << std::hex << c.ui;
}

TEST(TrayLang, VariableMustMatchExactly) {
  qv::testing::TempRoot root;
  setenv("QV_PLATFORM_ROOT", root.path.c_str(), 1);
  setenv("QV_TRAY_LANGUAGE", "zh-Hans", 1);
  EXPECT_EQ(ResolveTrayLang(), kChinese);
  setenv("QV_TRAY_LANGUAGE", "ZH-HANS", 1);
  EXPECT_EQ(ResolveTrayLang(), kEnglish);  // the system (no description: US English) decides
  setenv("QV_TRAY_LANGUAGE", "en", 1);
  EXPECT_EQ(ResolveTrayLang(), kEnglish);
  // The environment belongs to the whole process, so both variables are cleared for later tests;
  // EXPECT checks let control reach here even after a failure.
  unsetenv("QV_TRAY_LANGUAGE");
  unsetenv("QV_PLATFORM_ROOT");
}

TEST(TrayLang, Localize) {
  EXPECT_EQ(LocalizeTray("Connect", {}, kChinese), "连接");
  EXPECT_EQ(LocalizeTray("Connect", {}, kEnglish), "Connect");
  EXPECT_EQ(LocalizeTray("Not a tray text", {}, kChinese), "Not a tray text");
  EXPECT_EQ(LocalizeTray("(could not read this log: %s)", {"权限不足"}, kChinese),
            "(读不到这份日志:权限不足)");
  EXPECT_EQ(LocalizeTray("qv is protecting · %dms · %s", {int64_t{42}, "tokyo"}, kChinese),
            "qv 保护中 · 延迟 42ms · tokyo");
  // no arguments: never read as a format
  EXPECT_EQ(LocalizeTray("100% sure %d", {}, kEnglish), "100% sure %d");
}

// Each value keeps its key's format verbs in order and the product word.
TEST(TrayLang, TableKeepsVerbsAndName) {
  std::regex verb("%[a-z]");
  auto verbs = [&](const std::string& s) {
    std::string out;
    for (std::sregex_iterator it(s.begin(), s.end(), verb), end; it != end; ++it) out += it->str();
    return out;
  };
  // Adding or removing an entry means changing this count too.
  EXPECT_EQ(ChineseTable().size(), 83u);
  for (const auto& [en, zh] : ChineseTable()) {
    EXPECT_EQ(verbs(en), verbs(zh)) << en;
    if (en.find("qv") != std::string::npos) EXPECT_NE(zh.find("qv"), std::string::npos) << en;
  }
}

// Every text the tray passes through L(...) in its sources has an entry, and every entry is used.
TEST(TrayLang, EveryTrayTextIsInTheTable) {
  const char* src = std::getenv("QV_SOURCE_DIR");
  ASSERT_TRUE(src);
  std::set<std::string> used;
  for (const auto& e : std::filesystem::recursive_directory_iterator(std::string(src) + "/src/tray")) {
    auto p = e.path().string();
    if (e.path().extension() != ".cpp" || p.find("_test.cpp") != std::string::npos) continue;
    std::string text = qv::testing::Slurp(p);
    for (size_t at = 0; (at = text.find("L(", at)) != std::string::npos; ++at) {
      // An L that ends a longer identifier, as in NULL(, is not the translation call.
      if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_')) continue;
      // one or more adjacent literals
      std::string lit;
      size_t i = at + 2;
      for (;;) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i >= text.size() || text[i] != '"') break;
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') {
            char c = text[++i];
            lit += c == 'n' ? '\n' : c;
          } else {
            lit += text[i];
          }
        }
        ++i;
      }
      if (!lit.empty()) used.insert(lit);
    }
  }
  // An empty set would pass the next loop untested, so the scan must first prove it found texts.
  EXPECT_GT(used.size(), 70u);
  for (const auto& t : used) EXPECT_TRUE(ChineseTable().count(t)) << "no entry for: " << t;
  for (const auto& [en, zh] : ChineseTable()) EXPECT_TRUE(used.count(en)) << "unused entry: " << en;
}

}  // namespace
