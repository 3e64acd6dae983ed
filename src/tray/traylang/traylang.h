#pragma once
// The tray's language: English or Simplified Chinese, chosen once per process, and the
// translation of its texts. Every text is written in English in the code and looked up,
// whole and with its format verbs, in one table; a text the table lacks shows in English.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace qv::traylang {

inline constexpr const char* kEnglish = "en";
inline constexpr const char* kChinese = "zh-Hans";

// The language of this process: decided at the first call, fixed afterwards.
const std::string& CurrentTrayLang();
// $QV_TRAY_LANGUAGE when it is exactly "en" or "zh-Hans", else the system's choice.
std::string ResolveTrayLang();
// The language for a Windows user-interface language number: Simplified Chinese for
// Chinese (primary language 4) of the PRC (2) or Singapore (4), English for everything else.
std::string PreferredTrayLangFor(uint16_t uiLanguage);

// The text in the language given; formatted only when arguments are given, so a text without
// arguments is never read as a format.
std::string LocalizeTray(std::string_view text, const std::vector<base::FmtArg>& args, std::string_view lang);

// The text in the current language.
inline std::string L(std::string_view text) {
  return LocalizeTray(text, {}, CurrentTrayLang());
}
template <class... A>
std::string L(std::string_view text, A&&... args) {
  return LocalizeTray(text, {base::FmtArg(std::forward<A>(args))...}, CurrentTrayLang());
}

// The Simplified Chinese table: English text → Chinese text.
const std::map<std::string, std::string>& ChineseTable();

}  // namespace qv::traylang
