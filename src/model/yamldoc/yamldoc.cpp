#include "model/yamldoc/yamldoc.h"

#include <libfyaml.h>

#include <mutex>
#include <regex>

#include "base/format.h"

namespace qv::yamldoc {

void Node::SetScalar(std::string text, std::string tagName, yamldoc::Style st) {
  Kind = yamldoc::Kind::kScalar;
  Value = std::move(text);
  Tag = std::move(tagName);
  TagExplicit = false;
  Style = st;
  Content.clear();
  Raw.clear();
}

NodePtr NewScalar(std::string text, std::string tag) {
  auto n = std::make_shared<Node>();
  n->SetScalar(std::move(text), std::move(tag), Style::kPlain);
  return n;
}

NodePtr NewMapping() {
  auto n = std::make_shared<Node>();
  n->Kind = Kind::kMapping;
  n->Tag = "!!map";
  n->Style = Style::kBlock;
  return n;
}

NodePtr NewSequence(Style style) {
  auto n = std::make_shared<Node>();
  n->Kind = Kind::kSequence;
  n->Tag = "!!seq";
  n->Style = style;
  return n;
}

NodePtr NewDocument(NodePtr top) {
  auto n = std::make_shared<Node>();
  n->Kind = Kind::kDocument;
  if (top) n->Content.push_back(std::move(top));
  return n;
}

bool ResolvesAsNonString(std::string_view t) {
  static const std::regex special(
      R"(^(~|null|Null|NULL|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)$)");
  static const std::regex number(
      R"(^[-+]?(0|[0-9][0-9_]*)$|^[-+]?0[0-7_]+$|^[-+]?0o[0-7_]+$|^[-+]?0x[0-9a-fA-F_]+$|^[-+]?0b[01_]+$|^[-+]?([0-9][0-9_]*)?\.[0-9_]*([eE][-+]?[0-9]+)?$|^[-+]?[0-9][0-9_]*([eE][-+]?[0-9]+)$|^[-+]?\.(inf|Inf|INF)$|^\.(nan|NaN|NAN)$|^[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?$)");
  static const std::regex timestamp(R"(^[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt ].*)?$)");
  std::string s(t);
  if (s.empty()) return true;
  if (s == "." || s == "-" || s == "+") return false;
  return std::regex_match(s, special) || std::regex_match(s, number) || std::regex_match(s, timestamp);
}

bool IsStreamChar(int32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0x7E) || r == 0x85 ||
         (r >= 0xA0 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) || r >= 0x10000;
}

bool IsIgnoredDirective(std::string_view complaint, std::string_view input, int line) {
  if (complaint.find("Unsupported directive") == std::string_view::npos || line < 1) return false;
  if (input.substr(0, 3) == "\xef\xbb\xbf") input.remove_prefix(3);
  // Lines end as the library ends them: CR LF, CR or LF.
  size_t at = 0;
  for (int n = 1; at <= input.size(); ++n) {
    size_t end = input.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = input.size();
    std::string_view text = input.substr(at, end - at);
    if (n == line) return !text.empty() && text[0] == '%';
    size_t lead = text.find_first_not_of(" \t");
    if (lead != std::string_view::npos && text[lead] != '#' && text[0] != '%') return false;
    if (end == input.size()) break;
    at = end + (input.substr(end, 2) == "\r\n" ? 2 : 1);
  }
  return false;
}

bool UnsafeToFree(std::string_view complaint) {
  return complaint.find("cannot use tab for indentation of block entry") != std::string_view::npos;
}

void EndParser(fy_parser* p, bool unsafeToFree) {
  if (!p) return;
  if (!unsafeToFree) {
    fy_parser_destroy(p);
    return;
  }
  static std::mutex mu;
  static auto* kept = new std::vector<fy_parser*>();  // never freed: reachable, not leaked
  std::lock_guard<std::mutex> l(mu);
  kept->push_back(p);
}

unsigned ReaderFlags() {
  // YAML 1.2, libfyaml's own default; repeated keys are the config reader's to report, with
  // both lines, and the editor keeps them as written.
  return FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_ALLOW_DUPLICATE_KEYS;
}

namespace {

bool IsFlowWhite(char c) {
  return c == ' ' || c == '\t';
}

// What lies between the quotes of a single-quoted text, read as YAML reads it: "''" is one
// quote, and over several lines the white space around each line break goes, a lone break
// becomes a space and each line of white space alone becomes a line break. The last line
// keeps its white space before the closing quote. As libfyaml reads it, a lone CR LF before
// a last line of white space alone is a line break, not a space ('a\r\n' is "a\n").
std::string DecodeSingleQuoted(std::string_view s) {
  std::vector<std::string_view> lines;
  bool lastAfterCRLF = false;
  for (size_t i = 0, begin = 0;; ++i) {
    if (i == s.size()) {
      lines.push_back(s.substr(begin));
      break;
    }
    if (s[i] != '\n' && s[i] != '\r') continue;
    lines.push_back(s.substr(begin, i - begin));
    lastAfterCRLF = s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n';
    if (lastAfterCRLF) ++i;
    begin = i + 1;
  }
  auto unescape = [](std::string& out, std::string_view l) {
    for (size_t i = 0; i < l.size(); ++i) {
      out += l[i];
      if (l[i] == '\'' && i + 1 < l.size() && l[i + 1] == '\'') ++i;
    }
  };
  std::string out;
  int breaks = 0;
  for (size_t k = 0; k < lines.size(); ++k) {
    std::string_view l = lines[k];
    bool last = k + 1 == lines.size();
    if (k > 0)
      while (!l.empty() && IsFlowWhite(l.front())) l.remove_prefix(1);
    if (!last)
      while (!l.empty() && IsFlowWhite(l.back())) l.remove_suffix(1);
    if (k > 0) {
      if (l.empty() && !last) {
        ++breaks;
        continue;
      }
      if (breaks == 1)
        out += last && l.empty() && lastAfterCRLF ? '\n' : ' ';
      else
        out.append(static_cast<size_t>(breaks - 1), '\n');
    }
    unescape(out, l);
    breaks = 1;
  }
  return out;
}

}  // namespace

bool CutsText(fy_token* t, std::string_view input) {
  if (!t || fy_token_get_type(t) != FYTT_SCALAR || fy_token_scalar_style(t) == FYSS_SINGLE_QUOTED)
    return false;
  // An empty block text at the end of the input is empty to both readers, whatever the
  // library makes of it.
  const fy_mark* b = fy_token_start_mark(t);
  const fy_mark* e = fy_token_end_mark(t);
  if (!b || !e || e->input_pos <= b->input_pos) return false;
  fy_token_iter* it = fy_token_iter_create(t);
  if (!it) return false;
  size_t len = 0;
  int err = 0;
  for (const fy_iter_chunk* c = nullptr; (c = fy_token_iter_chunk_next(it, c, &err)) != nullptr;)
    len += c->len;
  fy_token_iter_destroy(it);
  size_t room = fy_token_get_text_length(t);
  // At the end of the input the library's two readings of a kept text with no last line
  // break differ by that break; the text handed out (without it) is what both readers take.
  if (e->input_pos >= input.size() && len == room + 1) return false;
  return len != room;
}

std::string TokenText(fy_token* t, std::string_view input) {
  if (!t) return {};
  if (fy_token_get_type(t) == FYTT_SCALAR && fy_token_scalar_style(t) == FYSS_SINGLE_QUOTED) {
    const fy_mark* b = fy_token_start_mark(t);
    const fy_mark* e = fy_token_end_mark(t);
    if (b && e && b->input_pos <= e->input_pos && e->input_pos <= input.size())
      return DecodeSingleQuoted(input.substr(b->input_pos, e->input_pos - b->input_pos));
  }
  size_t len = 0;
  const char* s = fy_token_get_text(t, &len);
  return s ? std::string(s, len) : std::string();
}

namespace {

// What decides the type of a scalar: its written tag, or for an untagged one whether it is
// plain with a text that resolves to something other than a string.
std::string ScalarClass(const Node& n) {
  if (n.TagExplicit) return "tag " + n.Tag;
  if (n.Style == Style::kPlain && n.Tag != "!!str" && ResolvesAsNonString(n.Value)) return "resolved";
  return "text";
}

const Node& NullScalar() {
  static const Node null = [] {
    Node e;
    e.Kind = Kind::kScalar;
    e.Style = Style::kPlain;
    return e;
  }();
  return null;
}

const Node& Top(const Node& n) {
  if (n.Kind != Kind::kDocument) return n;
  return n.Content.empty() || !n.Content[0] ? NullScalar() : *n.Content[0];
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c < 0x20) {
      out += base::Sprintf("\\x%02x", static_cast<unsigned>(c));
      continue;
    }
    out += static_cast<char>(c);
  }
  return out + "\"";
}

std::string DiffersAt(const Node& a, const Node& b, const std::string& where, int depth) {
  static const char* const kinds[] = {"document", "list", "mapping", "text", "alias"};
  std::string at = where.empty() ? "the top node" : where;
  if (depth > kMaxDepth + 2) return at + ": nested too deep to compare";
  if (a.Kind != b.Kind)
    return at + ": a " + kinds[static_cast<int>(a.Kind)] + " became a " + kinds[static_cast<int>(b.Kind)];
  if (a.Anchor != b.Anchor) return at + ": anchor &" + a.Anchor + " became &" + b.Anchor;
  if (a.Kind == Kind::kAlias) {
    if (a.Value != b.Value) return at + ": alias *" + a.Value + " became *" + b.Value;
    return {};
  }
  if (a.Kind == Kind::kScalar) {
    if (a.Value != b.Value) return at + ": text " + Quote(a.Value) + " became " + Quote(b.Value);
    if (ScalarClass(a) != ScalarClass(b))
      return at + ": text " + Quote(a.Value) + " changed its type (" + ScalarClass(a) + " to " +
             ScalarClass(b) + ")";
    return {};
  }
  if (a.TagExplicit != b.TagExplicit || (a.TagExplicit && a.Tag != b.Tag))
    return at + ": tag " + (a.TagExplicit ? a.Tag : "none") + " became " + (b.TagExplicit ? b.Tag : "none");
  bool map = a.Kind == Kind::kMapping;
  size_t na = map ? (a.Content.size() + 1) / 2 : a.Content.size();
  size_t nb = map ? (b.Content.size() + 1) / 2 : b.Content.size();
  if (na != nb)
    return at + ": " + std::to_string(na) + (map ? " pairs" : " items") + " became " + std::to_string(nb);
  // A mapping with an odd count ends in a key without its value: an empty plain scalar.
  size_t count = map ? 2 * na : na;
  auto child = [](const Node& n, size_t i) -> const Node& {
    return i < n.Content.size() && n.Content[i] ? *n.Content[i] : NullScalar();
  };
  for (size_t i = 0; i < count; ++i) {
    std::string w;
    if (!map)
      w = where + "[" + std::to_string(i) + "]";
    else if (i % 2 == 0)
      w = where + " key " + std::to_string(i / 2 + 1);
    else if (child(a, i - 1).Kind == Kind::kScalar)
      w = where + (where.empty() ? "" : ".") + child(a, i - 1).Value;
    else
      w = where + " value " + std::to_string(i / 2 + 1);
    if (auto d = DiffersAt(child(a, i), child(b, i), w, depth + 1); !d.empty()) return d;
  }
  return {};
}

}  // namespace

std::string Differs(const Node& want, const Node& got) {
  return DiffersAt(Top(want), Top(got), "", 0);
}

}  // namespace qv::yamldoc
