/*
 * Writes JSON as text and reads it back within a fixed nesting limit. HTML-safe output goes
 * through a recursive writer that hands keys and strings to one escaper, while the other two dumps
 * use the library's serializer. Parsing measures the nesting first, then builds the value and
 * turns library exceptions into an error result. A separate scanner splits an object into its
 * members' raw text; it lets the library validate the text first, so its skipping helpers need no
 * error paths.
 */
#include "base/json.h"

#include "base/strings.h"

namespace qv::base {

namespace {

template <class J>
void Write(std::string& out, const J& j, int indent, int depth) {
  // An indent of 0 still counts as pretty: each element gets its own line, with no leading spaces.
  const bool pretty = indent >= 0;
  auto newline = [&](int level) {
    out.push_back('\n');
    out.append(static_cast<size_t>(indent) * static_cast<size_t>(level), ' ');
  };
  if (j.is_object()) {
    // Empty containers return early, otherwise indented output would put a line break between the
    // two brackets.
    if (j.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    // Explicit iterators are used here because a range-for over the document yields values without
    // their keys.
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!first) out.push_back(',');
      first = false;
      if (pretty) newline(depth + 1);
      AppendJSONString(out, it.key());
      out += pretty ? ": " : ":";
      Write(out, it.value(), indent, depth + 1);
    }
    if (pretty) newline(depth);
    out.push_back('}');
  } else if (j.is_array()) {
    if (j.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& v : j) {
      if (!first) out.push_back(',');
      first = false;
      if (pretty) newline(depth + 1);
      Write(out, v, indent, depth + 1);
    }
    if (pretty) newline(depth);
    out.push_back(']');
  } else if (j.is_string()) {
    AppendJSONString(out, j.template get_ref<const std::string&>());
  } else {
    out += j.dump();  // numbers, booleans, null
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // A negative rune marks a bad sequence. Advancing by one byte instead of n gives each bad byte
    // its own replacement, and decoding resumes at the very next byte. A real U+FFFD in the input
    // is not negative and is copied through.
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Older JavaScript treats these two as line terminators, which would break a string literal in
    // a script.
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string DumpHTMLSafe(const Json& j, int indent) {
  std::string out;
  Write(out, j, indent, 0);
  return out;
}

std::string JSONAnswerBody(const Json& j) {
  // The replace handler matters: by default the library throws on invalid UTF-8. The false leaves
  // non-ASCII text unescaped.
  std::string out = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  out += '\n';
  return out;
}

// The order comes from the parameter type, whose objects are sorted maps; passing an ordered
// document converts it first.
std::string DumpSorted(const nlohmann::json& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A flat scan with a counter, so the check itself uses no stack per level. Bracket kinds are not
// matched: "[}" passes here and is left for the parser to reject.
Error CheckJSONDepth(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skipping the character after a backslash keeps an escaped quote from ending the string
      // early.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The thousandth open level passes and the next one fails.
      if (++depth > kMaxJSONDepth) return New("invalid JSON: exceeded max depth");
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return {};
}

namespace {

template <class J>
Result<J> parseChecked(std::string_view text) {
  if (auto err = CheckJSONDepth(text)) return err;
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    // Library messages start with a bracketed exception id, as in
    // "[json.exception.parse_error.101] parse error ..."; it is cut so that callers see just the
    // description.
    if (size_t p = what.find("] "); p != std::string_view::npos && what.substr(0, 1) == "[")
      what.remove_prefix(p + 2);
    return New("invalid JSON: " + std::string(what));
  }
}

}  // namespace

Result<Json> ParseJson(std::string_view text) { return parseChecked<Json>(text); }

Result<nlohmann::json> ParsePlainJson(std::string_view text) { return parseChecked<nlohmann::json>(text); }

// The test is on the stored type, so 1.0 and 1e3 count as fractional too, and so does an integer
// too large for 64 bits, which the library stores as a float.
bool HasFractionalNumber(const nlohmann::json& j) {
  if (j.is_number_float()) return true;
  if (j.is_structured())
    for (const auto& v : j)
      if (HasFractionalNumber(v)) return true;
  return false;
}

namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipJSONSpace(std::string_view s, size_t i) {
  while (i < s.size() && isJSONSpace(s[i])) ++i;
  return i;
}

// The end of the (already validated) value that starts at i.
size_t skipJSONValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipJSONString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Strings are jumped over whole so that brackets inside them do not count. In [1,{"b":"}]"}]
    // the depth goes 1, 2, 1, 0, and the end is one past the last bracket.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = SkipJSONString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < s.size() && !isJSONSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

}  // namespace

// Also returns the text's end when a backslash is the last character.
size_t SkipJSONString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The returned values are views into the caller's text, which must outlive them; the keys are
// owned copies.
std::optional<std::vector<std::pair<std::string, std::string_view>>> RawObjectMembers(std::string_view s) {
  size_t b = skipJSONSpace(s, 0), e = s.size();
  while (e > b && isJSONSpace(s[e - 1])) --e;
  s = s.substr(b, e - b);
  // The loop below relies on this check: from here on each key is a closed string followed by a
  // colon and a value.
  if (s.empty() || s.front() != '{' || !nlohmann::json::accept(s)) return std::nullopt;
  std::vector<std::pair<std::string, std::string_view>> out;
  size_t i = skipJSONSpace(s, 1);
  while (i < s.size() && s[i] != '}') {
    size_t ke = SkipJSONString(s, i);
    std::string key = nlohmann::json::parse(s.substr(i, ke - i)).get<std::string>();
    i = skipJSONSpace(s, ke);
    i = skipJSONSpace(s, i + 1);  // the colon
    size_t ve = skipJSONValue(s, i);
    out.emplace_back(std::move(key), s.substr(i, ve - i));
    i = skipJSONSpace(s, ve);
    if (i < s.size() && s[i] == ',') i = skipJSONSpace(s, i + 1);
  }
  return out;
}

}  // namespace qv::base
