#include "outbound/tunnel/stderr_sink.h"

#include <locale.h>
#include <poll.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"

namespace qv::tunnel {

namespace {

bool allSpace(const std::string& s) {
  for (unsigned char c : s)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) return false;
  return true;
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameFolded(std::string_view text, size_t at, std::string_view s, size_t n) {
  if (at + n > text.size() || n > s.size()) return false;
  for (size_t i = 0; i < n; ++i)
    if (lower(text[at + i]) != lower(s[i])) return false;
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The line with one layer of escapes undone: decoded byte i came from the bytes
// [from[i], to[i]) of the raw line.
struct view {
  std::string text;
  std::vector<size_t> from, to;
  void push(char c, size_t f, size_t t) {
    text.push_back(c);
    from.push_back(f);
    to.push_back(t);
  }
};

view identity(std::string_view raw) {
  view v;
  for (size_t i = 0; i < raw.size(); ++i) v.push(raw[i], i, i + 1);
  return v;
}

// Undoes one encoding over `in`, keeping the map to the raw line. `step` reads one unit at
// i and appends what it stands for, returning its length (0: not an escape).
template <class Step>
view undo(const view& in, Step step) {
  view out;
  const std::string& s = in.text;
  for (size_t i = 0; i < s.size();) {
    std::string dec;
    size_t n = step(s, i, dec);
    if (n == 0) {
      dec.assign(1, s[i]);
      n = 1;
    }
    for (char c : dec) out.push(c, in.from[i], in.to[i + n - 1]);
    i += n;
  }
  return out;
}

// "%3c" or "%3C": the byte it stands for.
size_t percentStep(const std::string& s, size_t i, std::string& dec) {
  if (s[i] != '%' || i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return 0;
  dec.assign(1, static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
  return 3;
}

int hex4(const std::string& s, size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = at; k < at + 4; ++k) {
    int d = hexValue(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// A JSON string escape ("\u003c", a surrogate pair, "\"", "\/", "\n"...), or a quote as a
// shell writes it inside single quotes ('\''): what it stands for.
size_t jsonStep(const std::string& s, size_t i, std::string& dec) {
  if (s.compare(i, 4, "'\\''") == 0) {
    dec = "'";
    return 4;
  }
  if (s[i] != '\\' || i + 1 >= s.size()) return 0;
  switch (s[i + 1]) {
    case '"':
    case '\\':
    case '/':
      dec.assign(1, s[i + 1]);
      return 2;
    case 'n':
      dec = "\n";
      return 2;
    case 't':
      dec = "\t";
      return 2;
    case 'r':
      dec = "\r";
      return 2;
    case 'b':
      dec = "\b";
      return 2;
    case 'f':
      dec = "\f";
      return 2;
    // Not JSON's, but printed the same way: a single-quoted string's \' and a C or Go
    // string's \xNN.
    case '\'':
      dec = "'";
      return 2;
    case 'x':
      if (i + 3 >= s.size() || hexValue(s[i + 2]) < 0 || hexValue(s[i + 3]) < 0) return 0;
      dec.assign(1, static_cast<char>(hexValue(s[i + 2]) * 16 + hexValue(s[i + 3])));
      return 4;
    case 'u': {
      int hi = hex4(s, i + 2);
      if (hi < 0) return 0;
      if (hi >= 0xD800 && hi < 0xDC00 && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
        int lo = hex4(s, i + 8);
        if (lo >= 0xDC00 && lo < 0xE000) {
          base::AppendRune(dec, static_cast<int32_t>(0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00)));
          return 12;
        }
      }
      base::AppendRune(dec, static_cast<int32_t>(hi));
      return 6;
    }
    default:
      return 0;
  }
}

bool isUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : hexValue(s[i]) < 0) return false;
  }
  return true;
}

std::string base64(std::string_view s, bool url, bool pad) {
  static const char* std64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static const char* url64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* t = url ? url64 : std64;
  std::string out;
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(s[i])) << 16) | (uint32_t(uint8_t(s[i + 1])) << 8) | uint8_t(s[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += t[(v >> k) & 63];
  }
  if (size_t left = s.size() - i; left > 0) {
    uint32_t v = uint32_t(uint8_t(s[i])) << 16;
    if (left == 2) v |= uint32_t(uint8_t(s[i + 1])) << 8;
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    if (left == 2) out += t[(v >> 6) & 63];
    if (pad) out += left == 2 ? "=" : "==";
  }
  return out;
}

// Every form in which a child may print the secret, apart from the escapes the views undo
// and the case the match ignores: a UUID without its dashes, the secret base64-encoded in
// either alphabet with or without padding, a base64 secret without its padding or in the
// other alphabet.
// The secret upper- or lower-cased by Unicode's rules, where they differ from ASCII's: the
// simple mappings of the C library's Unicode locale, and the few letters that become two
// ("ß" to "SS", the Latin ligatures).
std::string unicodeCase(const std::string& s, bool upper) {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = base::DecodeRune(s, i);
    if (r < 0) {
      out.append(s, i, n);
    } else if (r < 0x80) {
      out += upper ? static_cast<char>(r >= 'a' && r <= 'z' ? r - 32 : r) : lower(static_cast<char>(r));
    } else if (upper && r == 0xDF) {
      out += "SS";
    } else if (upper && r >= 0xFB00 && r <= 0xFB06) {
      static const char* const lig[] = {"FF", "FI", "FL", "FFI", "FFL", "ST", "ST"};
      out += lig[r - 0xFB00];
    } else {
      wint_t m = loc == static_cast<locale_t>(nullptr) ? static_cast<wint_t>(r)
                 : upper                               ? towupper_l(static_cast<wint_t>(r), loc)
                                                       : towlower_l(static_cast<wint_t>(r), loc);
      base::AppendRune(out, static_cast<int32_t>(m));
    }
    i += n;
  }
  return out;
}

std::string hexOf(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::vector<std::string> formsOf(const std::string& s) {
  std::vector<std::string> out{s};
  // A short secret's encodings are short enough to turn up in any line by chance.
  if (s.size() < 4) return out;
  auto add = [&](std::string f) {
    if (f.size() < 2) return;
    for (const auto& have : out)
      if (have == f) return;
    out.push_back(std::move(f));
  };
  // ASCII letters match in either case anyway; these add the rest of Unicode's.
  if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    add(unicodeCase(s, true));
    add(unicodeCase(s, false));
  }
  add(hexOf(s));
  if (isUUID(s)) {
    std::string bare;
    for (char c : s)
      if (c != '-') bare += c;
    add(bare);
  }
  for (bool url : {false, true})
    for (bool pad : {true, false}) add(base64(s, url, pad));
  std::string unpadded = s;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  std::string padded = unpadded;
  if (padded.size() % 4 >= 2) padded.append(4 - padded.size() % 4, '=');
  for (const std::string& f : {s, unpadded, padded}) {
    add(f);
    std::string other = f;
    for (char& c : other) c = c == '+' ? '-' : c == '/' ? '_' : c == '-' ? '+' : c == '_' ? '/' : c;
    add(other);
  }
  return out;
}

}  // namespace

std::string FoldNotice(std::string_view line, int count) {
  return base::Sprintf("%s [同一行重复 %d 次已折叠]", line, count);
}

StderrSink::StderrSink(std::string label, const std::vector<std::string>& secrets)
    : label_(std::move(label)), now_([] { return std::chrono::system_clock::now(); }) {
  for (const auto& s : secrets)
    if (!allSpace(s))
      for (auto& f : formsOf(s)) secrets_.push_back(std::move(f));
  // Longest first, so that a cut or a match prefers the form that holds another.
  std::stable_sort(secrets_.begin(), secrets_.end(),
                   [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

void StderrSink::Consume(int fd, int stopFd) {
  // A line longer than the buffer is cut into buffer-sized pieces, so the child never
  // blocks on a full pipe whatever it writes.
  std::string pending;
  char buf[kReadBuffer];
  for (;;) {
    pollfd pf[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    // A line held for the next one goes out once the child has been quiet a while.
    int ready = ::poll(pf, stopFd >= 0 ? 2 : 1, Holding() ? static_cast<int>(holdFor_.count()) : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      ReleaseHeld();
      continue;
    }
    if (pf[1].revents) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      WriteLine(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
    while (pending.size() >= kReadBuffer) {
      size_t cut = safeCut(pending, kReadBuffer);
      WriteLine(std::string_view(pending).substr(0, cut));
      pending.erase(0, cut);
    }
  }
  if (!pending.empty()) WriteLine(pending);
  Flush();
}

// Every form of every secret is looked for, its case ignored, in the line as printed, with
// its percent escapes undone, with its JSON escapes undone, and with both; the bytes a match
// covers in the printed line are hidden, and each run of hidden bytes becomes one marker.
std::string StderrSink::redact(std::string_view raw, size_t hideHead, size_t hideTail) const {
  if (secrets_.empty()) return std::string(raw);
  std::vector<bool> hidden = hiddenBytes(raw, hideHead, hideTail);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (!hidden[i]) {
      out += raw[i];
      continue;
    }
    out += "<redacted>";
    while (i + 1 < raw.size() && hidden[i + 1]) ++i;
  }
  return out;
}

std::vector<bool> StderrSink::hiddenBytes(std::string_view raw, size_t hideHead, size_t hideTail) const {
  std::vector<bool> hidden(raw.size(), false);
  for (size_t i = 0; i < std::min(hideHead, raw.size()); ++i) hidden[i] = true;
  for (size_t i = raw.size() - std::min(hideTail, raw.size()); i < raw.size(); ++i) hidden[i] = true;
  view plain = identity(raw);
  view json = undo(plain, jsonStep);
  const view views[] = {plain, undo(plain, percentStep), json, undo(json, percentStep)};
  // The forms by their first character, case folded, so each position tries only those.
  std::vector<const std::string*> byFirst[256];
  for (const auto& s : secrets_) byFirst[static_cast<unsigned char>(lower(s[0]))].push_back(&s);
  for (const auto& v : views)
    for (size_t i = 0; i < v.text.size(); ++i)
      for (const std::string* s : byFirst[static_cast<unsigned char>(lower(v.text[i]))])
        if (sameFolded(v.text, i, *s, s->size())) {
          for (size_t k = v.from[i]; k < v.to[i + s->size() - 1]; ++k) hidden[k] = true;
          break;
        }
  return hidden;
}

// The longest end of a line, none of it hidden, that is how some form of a secret begins
// (shorter than the form): the rest may come at the start of the next line.
size_t StderrSink::openTail(std::string_view raw, const std::vector<bool>& hidden) const {
  size_t best = 0;
  for (const auto& s : secrets_)
    for (size_t k = std::min(s.size() - 1, raw.size()); k > best; --k) {
      size_t at = raw.size() - k;
      if (sameFolded(raw, at, s, k) &&
          std::none_of(hidden.begin() + at, hidden.end(), [](bool b) { return b; })) {
        best = k;
        break;
      }
    }
  return best;
}

// A secret split over two lines: how many bytes of the end of the first and of the start of
// the second it takes (0 and 0 when none is).
std::pair<size_t, size_t> StderrSink::splitSecret(std::string_view first, std::string_view second) const {
  for (const auto& s : secrets_)
    for (size_t k = std::min(s.size() - 1, first.size()); k >= 1; --k)
      if (sameFolded(first, first.size() - k, s, k) &&
          sameFolded(second, 0, std::string_view(s).substr(k), s.size() - k))
        return {k, s.size() - k};
  return {0, 0};
}

// Where to cut an over-long line at or before max so that no secret, whole or still
// arriving, is split between two pieces: a split secret would be hidden in neither.
size_t StderrSink::safeCut(std::string_view pending, size_t max) const {
  size_t cut = max;
  for (bool moved = true; moved;) {
    moved = false;
    for (const auto& s : secrets_) {
      if (s.size() < 2) continue;
      size_t from = cut >= s.size() ? cut - s.size() + 1 : 1;
      for (size_t p = std::max<size_t>(from, 1); p < cut; p++) {
        size_t n = std::min(s.size(), pending.size() - p);
        if (sameFolded(pending, p, s, n)) {
          cut = p;
          moved = true;
          break;
        }
      }
    }
  }
  return cut;
}

void StderrSink::WriteLine(std::string_view raw) {
  while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  if (raw.empty()) return;
  std::lock_guard<std::mutex> order(lineMu_);
  size_t head = 0;
  if (held_) {
    // The held line's end and this line's start may be one secret.
    auto [tail, start] = splitSecret(*held_, raw);
    publish(redact(*held_, heldHead_, tail));
    held_.reset();
    head = start;
  }
  if (!secrets_.empty() && openTail(raw, hiddenBytes(raw, head, 0)) > 0) {
    held_ = std::string(raw);
    heldHead_ = head;
    return;
  }
  publish(redact(raw, head, 0));
}

bool StderrSink::ReleaseHeld() {
  std::lock_guard<std::mutex> order(lineMu_);
  if (!held_) return false;
  publish(redact(*held_, heldHead_, 0));
  held_.reset();
  return true;
}

bool StderrSink::Holding() const {
  std::lock_guard<std::mutex> order(lineMu_);
  return held_.has_value();
}

void StderrSink::publish(std::string line) {
  if (line.size() > kMaxLine) line.resize(kMaxLine);

  std::vector<std::string> notices;
  std::string toLog;
  {
    std::lock_guard<std::mutex> lk(mu_);
    recent_.push_back(line);
    if (recent_.size() > kRecentLines) recent_.erase(recent_.begin(), recent_.end() - kRecentLines);
    toLog = admit(line, &notices);
  }
  emit(notices);
  if (!toLog.empty()) base::Logf("%s: %s", label_, toLog);
}

std::string StderrSink::admit(const std::string& line, std::vector<std::string>* notices) {
  auto t = now_();
  auto it = repeats_.find(line);
  if (it != repeats_.end()) {
    auto& st = it->second;
    if (t - st.LastLogged < kFoldWindow) {
      st.Folded++;
      return {};
    }
    int n = st.Folded;
    st.LastLogged = t;
    st.Folded = 0;
    return n == 0 ? line : FoldNotice(line, n);
  }
  if (repeats_.size() >= kMaxWatched) {
    auto drained = drainFoldedLocked([&](const RepeatState& st) { return t - st.LastLogged >= kFoldWindow; });
    notices->insert(notices->end(), drained.begin(), drained.end());
  }
  if (repeats_.size() < kMaxWatched) repeats_[line] = RepeatState{t, 0};
  return line;
}

std::vector<std::string> StderrSink::drainFoldedLocked(const std::function<bool(const RepeatState&)>& pred) {
  std::vector<std::string> out;
  for (auto it = repeats_.begin(); it != repeats_.end();) {
    if (!pred(it->second)) {
      ++it;
      continue;
    }
    if (it->second.Folded > 0) out.push_back(FoldNotice(it->first, it->second.Folded));
    it = repeats_.erase(it);
  }
  return out;
}

void StderrSink::Flush() {
  ReleaseHeld();
  std::vector<std::string> notices;
  {
    std::lock_guard<std::mutex> lk(mu_);
    notices = drainFoldedLocked([](const RepeatState&) { return true; });
  }
  emit(notices);
}

void StderrSink::emit(const std::vector<std::string>& lines) const {
  for (const auto& l : lines) base::Logf("%s: %s", label_, l);
}

std::vector<std::string> StderrSink::RecentStderr() const {
  std::lock_guard<std::mutex> lk(mu_);
  return recent_;
}

}  // namespace qv::tunnel
