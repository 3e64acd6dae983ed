// Remote text and version numbers: what the collector and the book read from other devices.
#include <charconv>

#include "base/strings.h"
#include "guardian/fleetcollect/fleet_collect.h"

namespace qv::fleetcollect {

namespace {


// Covers 0x00 to 0x1F, 0x7F and 0x80 to 0x9F. A negative value would count as control too, which
// is why the caller tests cp >= 0 first.
bool isControl(int32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

struct Version {
  int64_t Part[3] = {0, 0, 0};
  std::string Pre;
  bool HasPre = false;
};

// " v1.2.3-rc1" gives the parts 1, 2, 3 and the Pre "rc1". Exactly three parts of digits are
// required, so "1.2" and "1..3" give nullopt.
std::optional<Version> parseFleetVersion(const std::string& text) {
  std::string s(base::TrimSpace(text));
  if (!s.empty() && s[0] == 'v') s.erase(0, 1);
  Version v;
  if (auto dash = s.find('-'); dash != std::string::npos) {
    v.Pre = s.substr(dash + 1);
    v.HasPre = true;
    s.resize(dash);
  }
  if (auto plus = s.find('+'); plus != std::string::npos) s.resize(plus);
  auto parts = base::Split(s, ".");
  if (parts.size() != 3) return std::nullopt;
  for (size_t i = 0; i < 3; ++i) {
    const std::string& p = parts[i];
    if (p.empty()) return std::nullopt;
    for (char c : p)
      if (c < '0' || c > '9') return std::nullopt;
    // A number too large for int64_t sets ec and makes the whole version unreadable instead of
    // wrapping.
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v.Part[i]);
    if (ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
  }
  return v;
}

}  // namespace

std::string CleanReportText(const std::string& text, size_t limit) {
  std::string kept;
  for (size_t i = 0; i < text.size();) {
    auto [cp, n] = base::DecodeRune(text, i);
    // These three are tested before the control characters; otherwise they would be dropped and
    // the words around them would run together.
    if (cp == '\n' || cp == '\r' || cp == '\t')
      kept += ' ';
    else if (cp == 0x200D || (cp >= 0 && !isControl(cp) && !base::IsUnicodeFormat(cp)))
      kept.append(text, i, n);
    else if (cp < 0)
      base::AppendRune(kept, 0xFFFD);
    i += n;
  }
  std::string trimmed(base::TrimSpace(kept));
  size_t count = 0, i = 0;
  // The limit counts code points, not bytes, and each step moves over a whole one, so the cut
  // cannot split a character. "a\tbc" with limit 3 gives "a b".
  while (i < trimmed.size() && count < limit) {
    i += base::DecodeRune(trimmed, i).second;
    ++count;
  }
  trimmed.resize(i);
  return trimmed;
}

// False also when either text is no version, so a false answer does not prove a >= b. With equal
// numbers the pre-release is the lesser: 1.2.3-rc1 comes before 1.2.3.
bool VersionLess(const std::string& a, const std::string& b) {
  auto va = parseFleetVersion(a), vb = parseFleetVersion(b);
  if (!va || !vb) return false;
  for (int i = 0; i < 3; ++i)
    if (va->Part[i] != vb->Part[i]) return va->Part[i] < vb->Part[i];
  if (va->HasPre == vb->HasPre && va->Pre == vb->Pre) return false;
  if (!va->HasPre) return false;
  if (!vb->HasPre) return true;
  return va->Pre < vb->Pre;
}

bool ValidReportID(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace qv::fleetcollect
