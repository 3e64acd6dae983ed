/*
 * Turns YAML bytes into typed values through libfyaml and refuses whatever it cannot read exactly.
 * LoadStream checks size and characters, keeps a copy of the text, lets Scan run over the whole
 * stream as events, and only then has a second parser build the document; Load also insists that
 * there is something in it. The typed readers, such as Mapping, Sequence and Text, then walk the
 * nodes, following aliases through Resolve, which charges a shared budget. The first error is kept
 * in error_ and ends the walk. Tree instead copies the document as written, with its aliases left
 * in place.
 */
#include "model/config/yaml_reader.h"

#include <libfyaml.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/strings.h"
#include "model/yamldoc/yamldoc.h"

namespace qv::config::yaml {

namespace {

// The long form of the standard tags: "!!int" reaches this code as this prefix followed by "int".
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// `input` is what the parser was given.
std::string NodeText(fy_node* n, std::string_view input) {
  if (fy_node_get_type(n) == FYNT_SCALAR) {
    fy_token* t = fy_node_get_scalar_token(n);
    // The library misreads some single-quoted texts; both readers decode them alike.
    if (fy_node_get_style(n) == FYNS_SINGLE_QUOTED) return yamldoc::TokenText(t, input);
    // A block text with no lines at the very end of the input: the library's text for it
    // is a byte past the input, while it holds nothing.
    if (fy_node_get_style(n) == FYNS_LITERAL || fy_node_get_style(n) == FYNS_FOLDED) {
      // Marks may be missing; in that case the library's own text is used below.
      const fy_mark* b = t ? fy_token_start_mark(t) : nullptr;
      const fy_mark* e = t ? fy_token_end_mark(t) : nullptr;
      if (b && e && e->input_pos <= b->input_pos) return {};
    }
  }
  size_t len = 0;
  // The text is taken by its length, since it need not end in a NUL; a node without text gives an
  // empty string.
  const char* s = fy_node_get_scalar(n, &len);
  return s ? std::string(s, len) : std::string();
}

// Gives the short name of a standard tag, so "!!str" becomes "str", and returns other tags whole.
// The view points into the node's tag, so it must not outlive the document.
std::string_view ExplicitTag(fy_node* n) {
  size_t len = 0;
  const char* t = fy_node_get_tag(n, &len);
  if (!t) return {};
  std::string_view tag(t, len);
  if (tag.substr(0, kTagPrefix.size()) == kTagPrefix) return tag.substr(kTagPrefix.size());
  if (tag.substr(0, 2) == "!!") return tag.substr(2);
  return tag;
}

// Only plain scalars may stand for null, a boolean or a number without a tag. A quoted "true" is
// text.
bool Plain(fy_node* n) {
  return fy_node_get_style(n) == FYNS_PLAIN;
}

// The empty text covers a key with nothing after its colon. Other mixtures of case, such as
// "nULL", are ordinary text.
bool IsNullText(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// The offset of the first character that a YAML stream may not hold (NUL and the other control
// characters, U+FFFE, U+FFFF), or npos; `s` is valid UTF-8. The scanner would otherwise stop at a
// NUL without a word and drop the rest of the file.
size_t NonPrintableAt(std::string_view s, uint32_t& rune) {
  for (size_t i = 0; i < s.size();) {
    // Steps by whole characters, so the offset returned is the start of one. `rune` is set only
    // when a character is refused.
    auto [decoded, n] = base::DecodeRune(s, i);
    auto r = static_cast<uint32_t>(decoded);
    if (!yamldoc::IsStreamChar(decoded)) {
      rune = r;
      return i;
    }
    i += n;
  }
  return std::string_view::npos;
}

// The boolean words accepted for boolean keys, including the older y/yes/on and n/no/off.
std::optional<bool> BoolWord(std::string_view s) {
  // Lists the accepted spellings one by one, so a mixed form such as "yEs" is no boolean.
  static const std::set<std::string_view> yes = {"true", "True", "TRUE", "y",  "Y", "yes",
                                                 "Yes",  "YES",  "on",   "On", "ON"};
  static const std::set<std::string_view> no = {"false", "False", "FALSE", "n",   "N",  "no",
                                                "No",    "NO",    "off",   "Off", "OFF"};
  if (yes.count(s)) return true;
  if (no.count(s)) return false;
  return std::nullopt;
}

// Reads an optional sign, then decimal, 0x, 0o or 0b digits, with underscores ignored: "1_000"
// gives 1000 and "-0x10" gives -16. A leading zero alone does not mean octal, so "010" is 10.
// Returns nothing for other texts and for values that do not fit 64 signed bits.
std::optional<int64_t> IntWord(std::string_view s) {
  std::string t;
  for (char c : s)
    if (c != '_') t.push_back(c);
  if (t.empty()) return std::nullopt;
  bool neg = false;
  size_t i = 0;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  int base = 10;
  if (t.compare(i, 2, "0x") == 0)
    base = 16, i += 2;
  else if (t.compare(i, 2, "0o") == 0)
    base = 8, i += 2;
  else if (t.compare(i, 2, "0b") == 0)
    base = 2, i += 2;
  // Catches a sign or a base prefix with no digits after it, such as "+" or "0x".
  if (i >= t.size()) return std::nullopt;
  // Checks each digit before strtoull runs, because strtoull would skip blanks, take a second sign
  // and stop quietly at a foreign character. The value 99 exceeds every base, so characters that
  // are no digits are refused.
  for (size_t k = i; k < t.size(); ++k) {
    char c = t[k];
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : 99;
    if (d >= base) return std::nullopt;
  }
  // strtoull reports overflow through errno and does not reset it on success, so an old value must
  // be cleared first.
  errno = 0;
  char* end = nullptr;
  unsigned long long mag = std::strtoull(t.c_str() + i, &end, base);
  if (errno == ERANGE) return std::nullopt;
  if (neg) {
    // The lowest value has a magnitude one above INT64_MAX, so it cannot be made by negating an
    // int64_t and is returned as a constant.
    if (mag > 9223372036854775808ULL) return std::nullopt;
    return mag == 9223372036854775808ULL ? INT64_MIN : -static_cast<int64_t>(mag);
  }
  if (mag > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(mag);
}

// The offset of the first byte that is not part of valid UTF-8, or npos.
size_t InvalidUTF8At(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // DecodeRune answers a negative rune for bytes that do not form a character; otherwise n is
    // the length to step over.
    auto [r, n] = base::DecodeRune(s, i);
    if (r < 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

// The line of a complaint's first chunk, "<input>:2:1: warning: ...", or 0.
int DiagLine(std::string_view chunk) {
  size_t at = chunk.find(">:");
  if (at == std::string_view::npos) return 0;
  int line = 0;
  // Stops adding digits once the value reaches a million, which keeps the int from overflowing on
  // a long run of digits.
  for (at += 2; at < chunk.size() && chunk[at] >= '0' && chunk[at] <= '9' && line < 1'000'000; ++at)
    line = line * 10 + (chunk[at] - '0');
  return line;
}

}  // namespace

// Receives the library's complaints piece by piece, for both parsers. The flag about freeing is
// raised before anything is filtered out, so it also counts for a complaint that is then ignored.
// ignoring_ keeps its value between calls, because the source lines that follow a complaint must
// share its fate.
void DiagOut(fy_diag*, void* user, const char* buf, size_t len) {
  auto* r = static_cast<Reader*>(user);
  std::string_view chunk(buf, len);
  if (yamldoc::UnsafeToFree(chunk)) r->unsafe_to_free_ = true;
  // A complaint begins with its place; the chunks after it show the source. A reserved
  // directive before the document is only noted: YAML reads past it.
  if (!chunk.empty() && chunk[0] == '<')
    r->ignoring_ = yamldoc::IsIgnoredDirective(chunk, r->input_, DiagLine(chunk));
  if (r->ignoring_) return;
  // Only the first chunk of the first diagnostic carries the position and message.
  if (r->diag_text_.empty()) r->diag_text_.assign(buf, len);
}

// The document goes first, since it is handed back to the parser that loaded it, and the
// diagnostic object last, since the parser reports into it. Any of the three may be null after a
// failed load.
Reader::~Reader() {
  if (doc_) fy_parse_document_destroy(parser_, doc_);
  if (parser_) fy_parser_destroy(parser_);
  if (diag_) fy_diag_destroy(diag_);
}

namespace {

// "<memory-@...>:2:1: error: flow sequence without a closing bracket\n" -> "line 2, column 1: ..."
std::string DiagMessage(std::string t) {
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  // The skip is the length of the marker: 9 characters for ": error: " and 11 for ": warning: ". A
  // text with neither marker is returned as it is.
  size_t e = t.find(": error: "), skip = 9;
  if (e == std::string::npos) {
    // A warning (a directive inside a document) refuses the file as well.
    e = t.find(": warning: ");
    skip = 11;
  }
  if (e == std::string::npos) return t;
  std::string pos = t.substr(0, e);
  std::string msg = t.substr(e + skip);
  size_t c2 = pos.rfind(':');
  size_t c1 = c2 == std::string::npos ? std::string::npos : pos.rfind(':', c2 - 1);
  if (c1 == std::string::npos) return msg;
  return "line " + pos.substr(c1 + 1, c2 - c1 - 1) + ", column " + pos.substr(c2 + 1) + ": " + msg;
}

// The library counts lines from 0, and people from 1. A result of 0 means that the event has no
// place.
int EventLine(fy_event* ev) {
  const fy_mark* m = fy_event_start_mark(ev);
  return m ? m->line + 1 : 0;
}

}  // namespace

// Returns a parser already set on `data`, or null. `data` must stay in place while the parser is
// used.
fy_parser* Reader::NewParser(std::string_view data) {
  fy_diag_cfg dc;
  fy_diag_cfg_default(&dc);
  dc.fp = nullptr;
  dc.output_fn = DiagOut;
  dc.user = this;
  dc.colorize = false;
  dc.show_source = false;
  // The position must be shown: DiagLine and DiagMessage take the line and column from the text it
  // adds.
  dc.show_position = true;
  dc.show_type = false;
  dc.show_module = false;
  // Made once and shared by the parser in Scan and the one that builds the document, so both
  // report to the same Reader.
  if (!diag_) diag_ = fy_diag_create(&dc);
  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(yamldoc::ReaderFlags());
  cfg.diag = diag_;
  fy_parser* p = fy_parser_create(&cfg);
  // A parser that did not take the text is destroyed here, so the caller has nothing to release on
  // failure.
  if (p && fy_parser_set_string(p, data.data(), data.size()) != 0) {
    fy_parser_destroy(p);
    p = nullptr;
  }
  return p;
}

// Returns true only if the stream is well formed, within the limits and holds at most one
// document. When several things are wrong, a limit that is passed ends the scan at once, a syntax
// error comes next, and a second document is reported last.
bool Reader::Scan(std::string_view data) {
  // The whole stream is read as events first: a syntax error anywhere in it is reported as
  // one, with its place, and the cost of what a document may hold is bounded before any
  // node is built (the library's document tree is slow to build and free with many anchors).
  fy_parser* p = NewParser(data);
  if (!p) {
    error_ = "cannot start the YAML reader";
    return false;
  }
  int depth = 0, documents = 0;
  size_t anchors = 0;
  std::string second;  // reported unless the stream has a syntax error
  for (;;) {
    fy_event* ev = fy_parser_parse(p);
    if (!ev) break;
    // The place is read now, because the event is freed at the end of the round.
    int line = EventLine(ev);
    fy_token* anchor = nullptr;
    switch (ev->type) {
      case FYET_DOCUMENT_START:
        // Only noted here: the scan runs on, since a syntax error further down takes precedence
        // over this message.
        if (++documents == 2)
          second = "line " + std::to_string(line) + ": a second YAML document is not read";
        break;
      case FYET_MAPPING_START:
      case FYET_SEQUENCE_START:
        anchor = ev->type == FYET_MAPPING_START ? ev->mapping_start.anchor : ev->sequence_start.anchor;
        // The level is counted before the check, so 64 nested collections pass and the 65th is
        // refused.
        if (++depth > yamldoc::kMaxDepth)
          error_ = "line " + std::to_string(line) + ": the document nests deeper than " +
                   std::to_string(yamldoc::kMaxDepth) + " levels";
        break;
      case FYET_MAPPING_END:
      case FYET_SEQUENCE_END:
        --depth;
        break;
      case FYET_SCALAR:
        anchor = ev->scalar.anchor;
        if (yamldoc::CutsText(ev->scalar.value, data))
          error_ = "line " + std::to_string(line) + ": a text the YAML library reads cut short";
        break;
      case FYET_ALIAS:
        // Aliases count like anchors, because each can bring in a whole subtree when it is read.
        anchor = ev->alias.anchor;
        break;
      default:
        break;
    }
    if (anchor && ++anchors > kMaxAnchors)
      error_ = "line " + std::to_string(line) + ": more than " + std::to_string(kMaxAnchors) +
               " anchors and aliases";
    // The event is freed before the loop can end, so leaving on an error keeps none of them.
    fy_parser_event_free(p, ev);
    if (!error_.empty()) break;
  }
  // A parser stops with no event both at the end of the stream and on a fault, so the two are told
  // apart here. Any complaint kept by DiagOut refuses the file, warnings included.
  bool broken = error_.empty() && (fy_parser_get_stream_error(p) || !diag_text_.empty());
  // Passes on whether a complaint was seen after which the parser must not be freed in the usual
  // way.
  yamldoc::EndParser(p, unsafe_to_free_);
  if (broken) error_ = diag_text_.empty() ? "malformed YAML" : DiagMessage(diag_text_);
  if (error_.empty()) error_ = second;
  return error_.empty();
}

// Adds one demand to LoadStream: a stream that is empty, holds only comments or has a null root is
// an error here.
bool Reader::Load(std::string_view data) {
  if (!LoadStream(data)) return false;
  fy_node* root = Root();
  if (!root || IsNull(root)) {
    error_ = "document is empty";
    return false;
  }
  return true;
}

// Runs the checks from cheap to costly and stops at the first that fails. An empty stream is
// accepted and leaves Root null. error_, diag_text_ and budget_ are not reset here, so each text
// needs its own Reader.
bool Reader::LoadStream(std::string_view data) {
  if (data.size() > yamldoc::kMaxBytes) {
    error_ = "the file is " + std::to_string(data.size()) + " bytes, more than the " +
             std::to_string(yamldoc::kMaxBytes) + " a configuration may hold";
    return false;
  }
  // YAML text is Unicode; refusing other bytes up front also keeps the scanner off input
  // that it cannot finish (a directive holding such a byte never ends).
  if (size_t bad = InvalidUTF8At(data); bad != std::string_view::npos) {
    // The line is one more than the number of newlines before the byte.
    size_t line = 1;
    for (size_t i = 0; i < bad; ++i) line += data[i] == '\n';
    char hex[8];
    // The cast matters where char is signed: 0xFF would otherwise be widened to a negative number
    // and print as more than two digits.
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(data[bad]));
    error_ = "line " + std::to_string(line) + ": invalid UTF-8 byte 0x" + hex;
    return false;
  }
  uint32_t rune = 0;
  if (size_t bad = NonPrintableAt(data, rune); bad != std::string_view::npos) {
    size_t line = 1;
    for (size_t i = 0; i < bad; ++i) line += data[i] == '\n';
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", rune);
    error_ = "line " + std::to_string(line) + ": control character " + code + " is not allowed";
    return false;
  }
  // The library may look one byte past the text it is given: its own copy ends in a NUL.
  input_.assign(data);
  // From here on the view points into input_, which lives as long as the Reader. NodeText looks
  // into the same copy when values are read later.
  data = input_;
  if (!Scan(data)) return false;
  parser_ = NewParser(data);
  if (!parser_) {
    error_ = "cannot start the YAML reader";
    return false;
  }
  doc_ = fy_parse_load_document(parser_);
  // No document and no complaint means that the stream was empty, which is left to the caller to
  // judge.
  if (!doc_ && (fy_parser_get_stream_error(parser_) || !diag_text_.empty())) {
    error_ = diag_text_.empty() ? "malformed YAML" : DiagMessage(diag_text_);
    return false;
  }
  return true;
}

namespace {

// Like ExplicitTag, but keeps the "!!" of standard tags, since the tree holds tags the way they
// are written in a file.
std::string TagOf(fy_node* n) {
  size_t len = 0;
  const char* t = fy_node_get_tag(n, &len);
  if (!t) return {};
  std::string tag(t, len);
  if (tag.rfind(kTagPrefix, 0) == 0) tag = "!!" + tag.substr(kTagPrefix.size());
  return tag;
}

// Copies a node and everything under it. A missing node, such as the value of a key with nothing
// after it, becomes an empty plain scalar.
yamldoc::NodePtr TreeOf(fy_node* f, std::string_view input) {
  auto n = std::make_shared<yamldoc::Node>();
  if (!f) {
    n->Kind = yamldoc::Kind::kScalar;
    n->Style = yamldoc::Style::kPlain;
    return n;
  }
  // Must come before the switch on the type, or an alias would be copied as an ordinary scalar.
  // Its value is the anchor's name, and the target is not followed.
  if (fy_node_is_alias(f)) {
    n->Kind = yamldoc::Kind::kAlias;
    n->Value = NodeText(f, input);
    return n;
  }
  if (fy_anchor* a = fy_node_get_anchor(f)) {
    size_t len = 0;
    const char* t = fy_anchor_get_text(a, &len);
    if (t) n->Anchor.assign(t, len);
  }
  n->Tag = TagOf(f);
  n->TagExplicit = !n->Tag.empty();
  switch (fy_node_get_type(f)) {
    case FYNT_SCALAR:
      n->Kind = yamldoc::Kind::kScalar;
      n->Value = NodeText(f, input);
      // Single-quoted and block texts are marked as double-quoted too: the tree tells only plain
      // from not plain.
      n->Style = Plain(f) ? yamldoc::Style::kPlain : yamldoc::Style::kDoubleQuoted;
      break;
    case FYNT_SEQUENCE: {
      n->Kind = yamldoc::Kind::kSequence;
      void* it = nullptr;
      while (fy_node* c = fy_node_sequence_iterate(f, &it)) n->Content.push_back(TreeOf(c, input));
      break;
    }
    case FYNT_MAPPING: {
      n->Kind = yamldoc::Kind::kMapping;
      void* it = nullptr;
      // Keys and values alternate in Content: pair i lies at 2i and 2i + 1.
      while (fy_node_pair* p = fy_node_mapping_iterate(f, &it)) {
        n->Content.push_back(TreeOf(fy_node_pair_key(p), input));
        n->Content.push_back(TreeOf(fy_node_pair_value(p), input));
      }
      break;
    }
  }
  return n;
}

}  // namespace

yamldoc::NodePtr Reader::Tree() const {
  // Depth is bounded by Scan, so the walk's recursion is too.
  fy_node* root = Root();
  // An empty stream gives a document without content, not a null tree.
  return yamldoc::NewDocument(root ? TreeOf(root, input_) : nullptr);
}

fy_node* Reader::Root() const {
  return doc_ ? fy_document_root(doc_) : nullptr;
}

int Reader::Line(fy_node* n) {
  // Collections carry no position of their own here: use their first element's.
  for (int depth = 0; n && depth < 64; ++depth) {
    switch (fy_node_get_type(n)) {
      case FYNT_SCALAR: {
        fy_token* t = fy_node_get_scalar_token(n);
        const fy_mark* m = t ? fy_token_start_mark(t) : nullptr;
        return m ? m->line + 1 : 0;
      }
      case FYNT_SEQUENCE: {
        void* it = nullptr;
        n = fy_node_sequence_iterate(n, &it);
        break;
      }
      case FYNT_MAPPING: {
        void* it = nullptr;
        fy_node_pair* p = fy_node_mapping_iterate(n, &it);
        n = p ? fy_node_pair_key(p) : nullptr;
        break;
      }
    }
  }
  return 0;
}

// Keeps the first error, which is the one closest to the cause, and always returns false so that a
// reader can fail and return in one statement.
bool Reader::Fail(fy_node* n, const std::string& msg) {
  if (error_.empty()) error_ = "line " + std::to_string(Line(n)) + ": " + msg;
  return false;
}

// Every call costs one unit of the budget, so a list reached through ten aliases is paid for ten
// times. That bounds the work of reading and not just the size of the file. Returns null with
// error_ set on failure, but a null `n` comes back as null without an error.
fy_node* Reader::Resolve(fy_node* n) {
  if (budget_ == 0) {
    if (error_.empty()) error_ = "document is too large after expanding aliases";
    return nullptr;
  }
  --budget_;
  for (int hops = 0; n && fy_node_is_alias(n); ++hops) {
    // A chain of more than 64 aliases is treated like an unknown anchor, which also ends a loop of
    // aliases.
    fy_node* target = hops < 64 ? fy_node_resolve_alias(n) : nullptr;
    if (!target) {
      Fail(n, "unknown anchor '" + NodeText(n, input_) + "' referenced");
      return nullptr;
    }
    n = target;
  }
  return n;
}

// The readers ask this before Resolve, so a null costs no budget.
bool Reader::IsNull(fy_node* n) {
  if (!n) return true;
  if (fy_node_is_alias(n)) {
    fy_node* t = fy_node_resolve_alias(n);
    // An alias without a target is not null: the reader must go on to Resolve, which reports the
    // unknown anchor.
    if (!t || t == n) return false;
    return IsNull(t);
  }
  if (fy_node_get_type(n) != FYNT_SCALAR) return false;
  std::string_view tag = ExplicitTag(n);
  if (tag == "null") return true;
  // A quoted "" or a tagged "!!str" is an empty text, not a null.
  return tag.empty() && Plain(n) && IsNullText(NodeText(n, input_));
}

// Names a node's type for error messages only.
std::string Reader::Kind(fy_node* n) {
  switch (fy_node_get_type(n)) {
    case FYNT_SEQUENCE:
      return "!!seq";
    case FYNT_MAPPING:
      return "!!map";
    default:
      break;
  }
  std::string_view tag = ExplicitTag(n);
  if (!tag.empty()) return "!!" + std::string(tag);
  if (!Plain(n)) return "!!str";
  std::string s = NodeText(n, input_);
  // Words such as "yes" are called !!str here although boolean keys accept them.
  if (BoolWord(s) &&
      (s == "true" || s == "false" || s == "True" || s == "False" || s == "TRUE" || s == "FALSE"))
    return "!!bool";
  if (IntWord(s)) return "!!int";
  return "!!str";
}

// Reads a mapping with a fixed set of keys, handing each value to the field with that name in the
// order of the file. A null mapping is accepted and leaves every target as it was, which is how
// defaults survive. Unknown and repeated keys are errors.
bool Reader::Mapping(fy_node* n, const char* type, const std::vector<Field>& fields) {
  if (IsNull(n)) return true;
  n = Resolve(n);
  if (!n) return false;
  if (fy_node_get_type(n) != FYNT_MAPPING) return Fail(n, "cannot unmarshal " + Kind(n) + " into " + type);
  std::map<std::string, int> seen;
  void* it = nullptr;
  while (fy_node_pair* pair = fy_node_mapping_iterate(n, &it)) {
    fy_node* key = Resolve(fy_node_pair_key(pair));
    // Resolve can return null without an error for a missing key, which is reported here; an error
    // it did set is left alone.
    if (!key) return error_.empty() ? Fail(n, "mapping key is empty") : false;
    if (fy_node_get_type(key) != FYNT_SCALAR) return Fail(key, "mapping key must be a scalar");
    std::string k = NodeText(key, input_);
    if (auto s = seen.find(k); s != seen.end())
      return Fail(key, "mapping key \"" + k + "\" already defined at line " + std::to_string(s->second));
    // Remembers the line as well, so that a repeated key can point back to its first place.
    seen.emplace(k, Line(key));
    const Field* f = nullptr;
    for (const auto& field : fields)
      if (k == field.Key) f = &field;
    if (!f) return Fail(key, "field " + k + " not found in type " + type);
    // The value is passed on unresolved; its own reader checks for null and follows aliases.
    if (!f->Read(*this, fy_node_pair_value(pair))) return false;
  }
  return true;
}

// For mappings whose keys the user chooses. Keys are compared by their text after aliases are
// followed, and entries read before a failure stay in `out`.
bool Reader::AnyMapping(fy_node* n, std::map<std::string, std::string>& out) {
  if (IsNull(n)) return true;
  n = Resolve(n);
  if (!n) return false;
  if (fy_node_get_type(n) != FYNT_MAPPING)
    return Fail(n, "cannot unmarshal " + Kind(n) + " into map[string]string");
  std::map<std::string, int> seen;
  void* it = nullptr;
  while (fy_node_pair* pair = fy_node_mapping_iterate(n, &it)) {
    fy_node* keyNode = fy_node_pair_key(pair);
    std::string k;
    if (!Text(keyNode, k)) return false;
    if (auto s = seen.find(k); s != seen.end())
      return Fail(keyNode, "mapping key \"" + k + "\" already defined at line " + std::to_string(s->second));
    seen.emplace(k, Line(keyNode));
    std::string v;
    if (!Text(fy_node_pair_value(pair), v)) return false;
    out[k] = v;
  }
  return true;
}

// Takes any scalar by its text, so 123 and yes stay as written. Unlike the boolean and number
// readers, a null overwrites the target with an empty text.
bool Reader::Text(fy_node* n, std::string& out) {
  if (IsNull(n)) {
    out.clear();
    return true;
  }
  n = Resolve(n);
  if (!n) return false;
  if (fy_node_get_type(n) != FYNT_SCALAR) return Fail(n, "cannot unmarshal " + Kind(n) + " into string");
  out = NodeText(n, input_);
  return true;
}

// A null leaves `out` at the value the caller put there.
bool Reader::Bool(fy_node* n, bool& out) {
  std::optional<bool> v;
  if (!OptBool(n, v)) return false;
  if (v) out = *v;
  return true;
}

bool Reader::OptBool(fy_node* n, std::optional<bool>& out) {
  if (IsNull(n)) return true;
  n = Resolve(n);
  if (!n) return false;
  if (fy_node_get_type(n) == FYNT_SCALAR) {
    std::string_view tag = ExplicitTag(n);
    std::optional<bool> b = BoolWord(NodeText(n, input_));
    // The word counts only if plain or tagged !!bool, so a quoted "true" is refused even though
    // its text matches.
    if (b && (tag == "bool" || (tag.empty() && Plain(n)))) {
      out = *b;
      return true;
    }
    return Fail(n, "cannot unmarshal " + Kind(n) + " `" + NodeText(n, input_) + "` into bool");
  }
  return Fail(n, "cannot unmarshal " + Kind(n) + " into bool");
}

// Follows the rules of OptBool for whole numbers: null keeps the old value, and a quoted number
// needs the !!int tag. The text "ten" fails as !!str.
bool Reader::Int64(fy_node* n, int64_t& out) {
  if (IsNull(n)) return true;
  n = Resolve(n);
  if (!n) return false;
  if (fy_node_get_type(n) == FYNT_SCALAR) {
    std::string_view tag = ExplicitTag(n);
    std::optional<int64_t> v = IntWord(NodeText(n, input_));
    if (v && (tag == "int" || (tag.empty() && Plain(n)))) {
      out = *v;
      return true;
    }
    return Fail(n, "cannot unmarshal " + Kind(n) + " `" + NodeText(n, input_) + "` into int64");
  }
  return Fail(n, "cannot unmarshal " + Kind(n) + " into int64");
}

// Calls `element` once for each item and stops at the first false. The callback must have set an
// error by then, as nothing is added here. A null list has no items.
bool Reader::Sequence(fy_node* n, const std::function<bool(Reader&, fy_node*)>& element) {
  if (IsNull(n)) return true;
  n = Resolve(n);
  if (!n) return false;
  if (fy_node_get_type(n) != FYNT_SEQUENCE) return Fail(n, "cannot unmarshal " + Kind(n) + " into a list");
  void* it = nullptr;
  while (fy_node* item = fy_node_sequence_iterate(n, &it))
    if (!element(*this, item)) return false;
  return true;
}

// The list is emptied first, so a null and an empty list look the same afterwards; a caller that
// must tell them apart has to check for null before. A null item becomes an empty text: [a, ~]
// gives "a" and "".
bool Reader::TextList(fy_node* n, std::vector<std::string>& out) {
  out.clear();
  return Sequence(n, [&out](Reader& r, fy_node* item) {
    std::string s;
    if (!r.Text(item, s)) return false;
    out.push_back(std::move(s));
    return true;
  });
}

}  // namespace qv::config::yaml
