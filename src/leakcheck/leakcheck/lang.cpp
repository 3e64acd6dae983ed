// Rendering sentences in a language, the language of a request, and a report's translation.
#include "base/strings.h"
#include "leakcheck/leakcheck/leakcheck.h"
#include "leakcheck/leakcheck/leakcheck_internal.h"

namespace qv::leakcheck {

// Works in a single pass over the key, so text inserted from an argument is not scanned again and
// may itself contain "%s". Arguments beyond the last placeholder are dropped.
std::string render(std::string_view key, const std::vector<std::string>& args) {
  // Without arguments the key comes back untouched, so "%%" stays doubled here and becomes a
  // single "%" only when arguments are given.
  if (args.empty()) return std::string(key);
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '%' && i + 1 < key.size() && key[i + 1] == 's') {
      // A placeholder without its argument shows as it stands rather than as nothing.
      out += next < args.size() ? args[next] : "%!s(MISSING)";
      ++next;
      ++i;
    } else if (key[i] == '%' && i + 1 < key.size() && key[i + 1] == '%') {
      out += '%';
      ++i;
    } else {
      out += key[i];
    }
  }
  return out;
}

std::string renderSentences(const std::vector<Sentence>& sentences, const Lang& lang) {
  const bool zh = lang == kLangSimplifiedChinese;
  std::string out;
  for (const Sentence& s : sentences) {
    std::string_view key = s.Key;
    // A copy, because the loop below replaces arguments in place and the caller's sentences must
    // keep their English text.
    std::vector<std::string> args = s.Args;
    if (zh) {
      if (auto it = catalogue().find(s.Key); it != catalogue().end()) key = it->second;
      // An argument is translated only when the whole string matches a table entry; anything else,
      // such as a host name, passes through.
      for (std::string& a : args)
        if (auto it = argumentTable().find(a); it != argumentTable().end()) a = it->second;
    }
    if (!out.empty()) out += ' ';
    out += render(key, args);
  }
  return out;
}

// Matching is done on the trimmed, lower-case tag and needs a hyphen after "zh", so "zh_CN" gives
// English.
Lang ParseLang(std::string_view tag) {
  const std::string t = base::ToLower(base::TrimSpace(tag));
  if (t == "zh" || base::HasPrefix(t, "zh-")) {
    // A Traditional region outweighs a Simplified script: "zh-Hans-HK" ends in "-hk" and gives
    // English.
    if (base::Contains(t, "hant") || base::HasSuffix(t, "-tw") || base::HasSuffix(t, "-hk") ||
        base::HasSuffix(t, "-mo"))
      return std::string(kLangEnglish);
    return std::string(kLangSimplifiedChinese);
  }
  return std::string(kLangEnglish);
}

Report Localize(const Lang& lang, const Report& r) {
  Report out = r;
  if (lang != kLangSimplifiedChinese) return out;
  for (Finding& f : out.Findings) {
    if (auto it = catalogue().find(f.Title); it != catalogue().end()) f.Title = it->second;
    // A row without sentences keeps its Summary, since rendering an empty list would blank it.
    if (!f.Sentences.empty()) f.Summary = renderSentences(f.Sentences, lang);
  }
  return out;
}

std::map<std::string, std::string> TitleTranslations(const Lang& lang) {
  std::map<std::string, std::string> out;
  if (lang != kLangSimplifiedChinese) return out;
  for (const CheckOutline& row : Outline())
    if (auto it = catalogue().find(row.Title); it != catalogue().end()) out[row.Title] = it->second;
  return out;
}

}  // namespace qv::leakcheck
