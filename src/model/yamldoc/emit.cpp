// The writer of the document layer: the tree back to YAML text, four spaces a level,
// untouched texts as they were read and comments where they stood.
#include <algorithm>
#include <string>

#include "base/format.h"
#include "base/strings.h"
#include "model/yamldoc/yamldoc.h"
#include "model/yamldoc/yamldoc_internal.h"

namespace qv::yamldoc {

namespace {

// ---------- emitting ----------

constexpr int kIndent = 4;

// Characters a YAML file may hold only as an escape inside double quotes: the controls
// other than tab, and those a reader may take as a line break or a byte order mark.
bool NeedsEscape(int32_t r) {
  return (r < 0x20 && r != '\t') || (r >= 0x7f && r <= 0x9f) || r == 0x2028 || r == 0x2029 || r == 0xFEFF ||
         r == 0xFFFE || r == 0xFFFF;
}

bool HasEscapes(std::string_view t) {
  for (size_t i = 0; i < t.size();) {
    auto [r, n] = base::DecodeRune(t, i);
    if (r < 0 || NeedsEscape(r)) return true;
    i += n;
  }
  return false;
}

bool CanBePlain(const std::string& t, bool inFlow) {
  if (t.empty()) return false;
  if (HasEscapes(t)) return false;
  if (t.front() == ' ' || t.back() == ' ' || t.front() == '\t' || t.back() == '\t') return false;
  static const std::string leading = "-?:,[]{}#&*!|>'\"%@`";
  if (leading.find(t.front()) != std::string::npos) {
    // "-x" and "?x" are plain as long as a non-space follows. ":x" is too, but libfyaml
    // refuses it after a tag or an anchor inside brackets and after "!!" behind a flow key.
    bool ok = (t.front() == '-' || t.front() == '?') && t.size() > 1 && t[1] != ' ';
    if (!ok) return false;
  }
  for (size_t i = 0; i < t.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == ':' && (i + 1 == t.size() || t[i + 1] == ' ')) return false;
    if (c == '#' && i > 0 && t[i - 1] == ' ') return false;
    if (inFlow && (c == ',' || c == '[' || c == ']' || c == '{' || c == '}')) return false;
  }
  // A text starting with a document marker would end the document when it stands at a line start.
  if ((t.rfind("---", 0) == 0 || t.rfind("...", 0) == 0) && (t.size() == 3 || t[3] == ' ' || t[3] == '\t'))
    return false;
  return true;
}

std::string DoubleQuote(const std::string& t) {
  std::string out = "\"";
  for (size_t i = 0; i < t.size();) {
    auto [r, n] = base::DecodeRune(t, i);
    if (r >= 0x80) {
      if (r == 0x85)
        out += "\\N";
      else if (r == 0x2028)
        out += "\\L";
      else if (r == 0x2029)
        out += "\\P";
      else if (r <= 0x9f)
        out += base::Sprintf("\\x%02x", static_cast<unsigned>(r));
      else if (NeedsEscape(r))
        out += base::Sprintf("\\u%04X", static_cast<unsigned>(r));
      else
        out.append(t, i, n);
      i += n;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(t[i]);
    i += n;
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
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += base::Sprintf("\\x%02x", static_cast<unsigned>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// A text read over several lines, its line breaks kept and its later lines re-indented
// to `indent` (leading white space of those lines is not part of a plain or quoted text).
std::string Reindent(const std::string& raw, int indent) {
  std::string out;
  size_t pos = 0;
  bool first = true;
  while (pos <= raw.size()) {
    auto e = raw.find('\n', pos);
    if (e == std::string::npos) e = raw.size();
    std::string_view l(raw.data() + pos, e - pos);
    while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (first) {
      out += l;
    } else {
      while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
      out += "\n";
      if (!l.empty()) out += std::string(static_cast<size_t>(indent), ' ') + std::string(l);
    }
    first = false;
    pos = e + 1;
  }
  return out;
}

// True when a text read over several lines ended them otherwise than the file will be
// written: the reader folds the last line break of a quoted text differently after a CR.
bool OtherLineEnds(const std::string& raw, bool crlf) {
  for (size_t i = raw.find('\n'); i != std::string::npos; i = raw.find('\n', i + 1))
    if ((i > 0 && raw[i - 1] == '\r') != crlf) return true;
  return false;
}

std::string ScalarText(const Node& n, bool inFlow, int indent, bool crlf) {
  bool blockStyle = n.Style == Style::kLiteral || n.Style == Style::kFolded;
  bool marker = n.Raw.rfind("---", 0) == 0 || n.Raw.rfind("...", 0) == 0;
  // A plain text holding a character that is written escaped (a byte order mark in a key)
  // may mean something else where it lands (at the start of the file a mark is no text).
  std::string oneLine = n.Raw;
  std::erase_if(oneLine, [](char c) { return c == '\n' || c == '\r'; });
  bool plainEscapes = n.Style == Style::kPlain && HasEscapes(oneLine);
  // A plain text that stood where its first character was no indicator ("\t-" is the
  // text "-") would start a list or a key where it is written now.
  if (n.Style == Style::kPlain && !n.Raw.empty()) {
    std::string first = n.Raw.substr(0, n.Raw.find('\n'));
    while (!first.empty() && (first.back() == '\r' || first.back() == ' ' || first.back() == '\t'))
      first.pop_back();
    if (!CanBePlain(first, inFlow)) plainEscapes = true;
  }
  if (!n.Raw.empty() && !blockStyle && !marker && !plainEscapes &&
      !(inFlow && n.Style == Style::kPlain && !CanBePlain(n.Value, true))) {
    if (n.Raw.find('\n') == std::string::npos) return n.Raw;
    if (!inFlow && !OtherLineEnds(n.Raw, crlf)) return Reindent(n.Raw, indent);
  }
  switch (n.Style) {
    case Style::kSingleQuoted:
      if (!HasEscapes(n.Value)) {
        std::string out = "'";
        for (char c : n.Value) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
      }
      return DoubleQuote(n.Value);
    case Style::kDoubleQuoted:
      return DoubleQuote(n.Value);
    default:
      break;
  }
  bool wantsText = n.Tag == "!!str" || (n.Tag.empty() && n.Style != Style::kPlain);
  if (CanBePlain(n.Value, inFlow) && !(wantsText && ResolvesAsNonString(n.Value))) return n.Value;
  if (n.Value.empty() && !wantsText && n.Tag != "!!str") return "";
  return DoubleQuote(n.Value);
}

// A tag's text as the reader decoded it, with what may not stand in a tag written as a
// %XX escape again: a shorthand's suffix takes fewer characters than a verbatim tag.
std::string TagEscaped(std::string_view t, bool verbatim) {
  static const std::string_view shorthand = "-#;/?:@&=+$_.~*'()";
  std::string out;
  for (char ch : t) {
    auto c = static_cast<unsigned char>(ch);
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              shorthand.find(ch) != std::string_view::npos ||
              (verbatim && (ch == ',' || ch == '[' || ch == ']' || ch == '!'));
    if (ok)
      out += ch;
    else
      out += base::Sprintf("%%%02X", static_cast<unsigned>(c));
  }
  return out;
}

std::string TagText(const std::string& tag) {
  if (tag.rfind("!!", 0) == 0) return "!!" + TagEscaped(std::string_view(tag).substr(2), false);
  if (tag[0] == '!') return "!" + TagEscaped(std::string_view(tag).substr(1), false);
  // A tag that is no shorthand ("!x", "!!x") was written verbatim and is written back so.
  return "!<" + TagEscaped(tag, true) + ">";
}

std::string Props(const Node& n) {
  std::string p;
  if (n.TagExplicit && !n.Tag.empty()) p += TagText(n.Tag) + " ";
  if (!n.Anchor.empty()) p += "&" + n.Anchor + " ";
  return p;
}

bool IsBlockCollection(const Node& n) {
  return (n.Kind == Kind::kMapping || n.Kind == Kind::kSequence) && n.Style != Style::kFlow &&
         !n.Content.empty();
}

bool IsBlockScalar(const Node& n) {
  if (n.Kind != Kind::kScalar) return false;
  // libfyaml reads a block text with no lines at the end of a file as stray bytes; ""
  // reads as itself anywhere.
  if (n.Value.empty()) return false;
  if (n.Style != Style::kLiteral && n.Style != Style::kFolded) return false;
  // Line breaks alone have no line to take an indentation from: libfyaml takes the next
  // key's line at the same depth for one, and refuses an indentation given before a comment
  // line. They are written quoted.
  if (n.Value.find_first_not_of('\n') == std::string::npos) return false;
  // A text kept or clipped at the very end of a file without its last line break: as a
  // block it would be written with one and gain it on the next read.
  if (!n.Raw.empty() && n.Value.back() != '\n' &&
      n.Raw.substr(0, n.Raw.find('\n')).find('-') == std::string::npos)
    return false;
  return true;
}

bool HasComments(const Node& n) {
  for (const auto& h : n.Head)
    if (!h.empty()) return true;
  for (const auto& f : n.Foot)
    if (!f.empty()) return true;
  return !n.LineComment.empty();
}

// A flow collection with comments on its items is written over several lines, one item
// a line, so that the comments keep their places.
bool FlowNeedsLines(const Node& n) {
  for (const auto& c : n.Content) {
    if (HasComments(*c)) return true;
    if ((c->Kind == Kind::kMapping || c->Kind == Kind::kSequence) && FlowNeedsLines(*c)) return true;
  }
  return false;
}

bool IsCollection(const Node& n) {
  return n.Kind == Kind::kMapping || n.Kind == Kind::kSequence;
}

// A mapping somewhere inside that uses a mapping or a list as a key. Inside a block key such
// a key puts the reader off: the outer ":" that follows reads as a pair of its own.
bool HoldsCollectionKey(const Node& n) {
  if (n.Kind == Kind::kMapping)
    for (size_t i = 0; i < n.Content.size(); i += 2)
      if (IsCollection(*n.Content[i])) return true;
  for (const auto& c : n.Content)
    if (HoldsCollectionKey(*c)) return true;
  return false;
}

// Comments on anything inside. A block key's comment lines have no sure place: those
// below its last line read back as the value's, so such a key is written in flow style,
// whose brackets hold them.
bool HoldsComments(const Node& n) {
  for (const auto& c : n.Content)
    if (HasComments(*c) || HoldsComments(*c)) return true;
  return false;
}

// A key that cannot be written in block style.
bool NeedsFlowKey(const Node& k) {
  return HoldsCollectionKey(k) || HoldsComments(k);
}

// A list somewhere inside with an item that is nothing at all, which flow style cannot write.
const Node* EmptyListItem(const Node& n) {
  for (const auto& c : n.Content) {
    if (n.Kind == Kind::kSequence && c->Kind == Kind::kScalar && c->Value.empty() &&
        c->Style == Style::kPlain && !c->TagExplicit && c->Anchor.empty())
      return c.get();
    if (auto e = EmptyListItem(*c)) return e;
  }
  return nullptr;
}

struct Emitter {
  std::string out;

  static std::string Pad(int n) { return std::string(static_cast<size_t>(n), ' '); }

  void Lines(const std::vector<std::string>& lines, int indent) {
    for (const auto& l : lines) {
      // Blank lines before the first line of the file are not kept by the reader, nor
      // those between the top node's own tag or anchor line (or a block key's "?") and
      // its first child.
      if (l.empty() && (out.empty() || out.size() == noBlankAt_ || out.size() == keptEnd_)) continue;
      out += l.empty() ? "\n" : Pad(indent) + l + "\n";
    }
  }
  void Head(const Node& n, int indent) {
    if (std::find(headWritten_.begin(), headWritten_.end(), &n) == headWritten_.end()) Lines(n.Head, indent);
  }

  // A node on the current line; `indent` is where its further lines go.
  std::string Inline(const Node& n, int indent) {
    std::string p = Props(n);
    switch (n.Kind) {
      case Kind::kScalar: {
        std::string s = ScalarText(n, inFlow_, indent, crlf_);
        // A tag or anchor before nothing: "!a" and "&a" would swallow a ":" or ","
        // written right after them, so an empty tagged text is written as "" in a flow or
        // a key. At the end of a block line the tag alone stays as it was read: "- !!" is no
        // text "" to the Core's reader.
        if (s.empty() && n.TagExplicit) {
          if (inFlow_ || inKey_ || n.Style != Style::kPlain) {
            s = "\"\"";
          } else {
            if (!p.empty()) p.pop_back();
            return p;
          }
        }
        if (s.empty() && !p.empty()) p.pop_back();
        if (s.empty() && !p.empty()) return p + " ";
        return p + s;
      }
      case Kind::kAlias:
        return "*" + n.Value;
      case Kind::kMapping:
      case Kind::kSequence: {
        bool map = n.Kind == Kind::kMapping;
        bool was = inFlow_;
        inFlow_ = true;
        std::string s = map ? "{" : "[";
        if (FlowNeedsLines(n)) {
          size_t step = map ? 2 : 1;
          for (size_t i = 0; i < n.Content.size(); i += step) {
            const Node& first = *n.Content[i];
            const Node* last = &first;
            bool keyOwnLine = false;
            s += "\n";
            for (const auto& h : first.Head) s += h.empty() ? "" : Pad(indent) + h + "\n";
            std::string item = Inline(first, indent + kIndent);
            // A key over several lines (or a very long one) needs "?": an implicit key is one
            // short line.
            if (map && (item.find('\n') != std::string::npos || item.size() > 1000)) item = "? " + item;
            if (map) {
              last = i + 1 < n.Content.size() ? n.Content[i + 1].get() : nullptr;
              item += first.Kind == Kind::kAlias ? " :" : ":";
              if (last) {
                std::string v = Inline(*last, indent + kIndent);
                // A key that ends its line with a comment keeps it there, its value on the
                // line below: after the value the comment would read back as the value's.
                keyOwnLine = !v.empty() && !first.LineComment.empty();
                if (keyOwnLine)
                  item += " " + first.LineComment + "\n" + Pad(indent + kIndent) + v;
                else if (!v.empty())
                  item += " " + v;
              }
            }
            s += Pad(indent) + item;
            if (i + step < n.Content.size()) s += ",";
            std::string c = keyOwnLine                            ? last->LineComment
                            : last && !last->LineComment.empty() ? last->LineComment
                                                                  : first.LineComment;
            if (!c.empty()) s += " " + c;
            // Comments that closed an item in block style stand on the lines after it.
            for (const Node* f : {&first, last == &first ? nullptr : last})
              if (f)
                for (const auto& l : f->Foot)
                  if (!l.empty()) s += "\n" + Pad(indent) + l;
          }
          s += "\n" + Pad(indent);
        } else {
          for (size_t i = 0; i < n.Content.size(); i += map ? 2 : 1) {
            if (i) s += ", ";
            std::string item = Inline(*n.Content[i], indent);
            if (map && item.size() > 1000) item = "? " + item;
            s += item;
            // "*a:" would be the alias of an anchor named "a:".
            if (map && n.Content[i]->Kind == Kind::kAlias) s += " ";
            if (map)
              s += ": " + (i + 1 < n.Content.size() ? Inline(*n.Content[i + 1], indent) : std::string());
          }
        }
        inFlow_ = was;
        return p + s + (map ? "}" : "]");
      }
      case Kind::kDocument:
        return {};
    }
    return {};
  }

  // A literal or folded text, its content at `indent`; `parent` is the indentation its
  // indentation indicator counts from (the key's or the "-"'s column, 0 at the top).
  void BlockScalar(const Node& n, int indent, int parent, const std::string& comment, bool props = true) {
    if (quoteBlocks_) {
      out += (props ? Props(n) : std::string()) + DoubleQuote(n.Value);
      if (!comment.empty()) out += " " + comment;
      out += "\n";
      return;
    }
    wroteBlock_ = true;
    std::string header;
    std::vector<std::string> body;
    bool fromRaw = false;
    if (!n.Raw.empty()) {
      // As read: its indicator and its lines, re-indented. A text whose indicator gives
      // its indentation is written from its value instead.
      auto nl = n.Raw.find('\n');
      header = n.Raw.substr(0, nl);
      if (header.find_first_of("123456789") == std::string::npos) {
        bool keep = header.find('+') != std::string::npos;
        std::string rest = nl == std::string::npos ? std::string() : n.Raw.substr(nl + 1);
        size_t pos = 0;
        while (pos < rest.size()) {
          auto e = rest.find('\n', pos);
          if (e == std::string::npos) e = rest.size();
          std::string l = rest.substr(pos, e - pos);
          while (!l.empty() && l.back() == '\r') l.pop_back();
          body.push_back(std::move(l));
          pos = e + 1;
        }
        auto blank = [](const std::string& l) { return l.find_first_not_of(' ') == std::string::npos; };
        size_t lines = body.size();
        size_t strip = std::string::npos;
        for (const auto& l : body)
          if (!blank(l)) {
            strip = l.find_first_not_of(' ');
            break;
          }
        if (strip == std::string::npos) {
          // No text at all: the value alone says how many line breaks it holds (a last
          // line of spaces at the end of the file holds none).
          body.clear();
        } else if (strip > 0) {
          // Trailing blank lines that are not part of the text stand in the next node's head.
          if (!keep)
            while (!body.empty() && blank(body.back()) && body.back().size() <= strip) body.pop_back();
          // Nor is a last line of spaces at the end of the file, which no line break ends.
          if (keep && !rest.empty() && rest.back() != '\n' && !body.empty() && blank(body.back()) &&
              body.back().size() <= strip)
            body.pop_back();
          // A last line of spaces that no line break ends reads one space short at the end of
          // the file; written with its line break it would read in full.
          // (The spaces before the next line's text, which the token may end with, are none.)
          bool openLast = !rest.empty() && rest.back() != '\n' && body.size() == lines && !body.empty() &&
                          blank(body.back());
          for (auto& l : body) l = l.size() >= strip ? l.substr(strip) : std::string();
          fromRaw = !openLast;
          // libfyaml reads some lines of spaces otherwise at the top than they read where
          // they are written (" |\n x\n  \n" is "x\n"): a literal text whose lines as written
          // here mean something else is written from its value.
          if (header[0] == '|') {
            std::string meant;
            for (const auto& l : body) meant += l + "\n";
            bool chompAll = header.find('-') != std::string::npos;
            if (!keep) {
              while (!meant.empty() && meant.back() == '\n') meant.pop_back();
              if (!chompAll && !meant.empty()) meant += '\n';
            }
            if (meant != n.Value) fromRaw = false;
          }
        }
      }
    }
    // libfyaml reads some block texts wrongly and cuts them short (a folded text whose last
    // line stands deeper than the rest after a blank line, ">\n a\n\n  b\n"; some lines
    // with tabs), which both readers then refuse: a block text is written only in a form
    // whose lines read back as its value, else as a quoted text.
    auto readsBack = [&] {
      std::string probe = header + "\n";
      for (const auto& l : body) probe += l.empty() ? "\n" : Pad(indent - parent) + l + "\n";
      auto back = Parse(probe);
      return back.ok() && !(*back)->Content.empty() && (*back)->Content[0]->Value == n.Value;
    };
    if (fromRaw && !readsBack()) fromRaw = false;
    if (!fromRaw) {
      header = "|";
      body.clear();
      std::string v = n.Value;
      size_t trailing = 0;
      while (!v.empty() && v.back() == '\n') {
        v.pop_back();
        ++trailing;
      }
      // Line breaks alone are kept blank lines, one for each: a clipped text of blank
      // lines is empty.
      if (trailing == 0)
        header += "-";
      else if (trailing > 1 || v.empty())
        header += "+";
      if (!v.empty() && (v.front() == ' ' || v.front() == '\n'))
        header.insert(1, std::to_string(indent - parent));
      size_t pos = 0;
      while (!v.empty() && pos <= v.size()) {
        auto e = v.find('\n', pos);
        if (e == std::string::npos) e = v.size();
        body.push_back(v.substr(pos, e - pos));
        pos = e + 1;
      }
      for (size_t k = v.empty() ? 0 : 1; k < trailing; ++k) body.push_back("");
      if (!readsBack()) {
        out += (props ? Props(n) : std::string()) + DoubleQuote(n.Value);
        if (!comment.empty()) out += " " + comment;
        out += "\n";
        return;
      }
    }
    out += (props ? Props(n) : std::string()) + header;
    if (!comment.empty()) out += " " + comment;
    out += "\n";
    for (const auto& l : body) out += l.empty() ? "\n" : Pad(indent) + l + "\n";
    // A kept text takes the blank lines after it into itself.
    if (header.find('+') != std::string::npos) keptEnd_ = out.size();
  }

  // The value of a pair whose "key:" is already written.
  void Value(const Node& v, int indent, const std::string& keyComment) {
    if (IsBlockCollection(v)) {
      std::string p = Props(v);
      if (!p.empty()) {
        p.pop_back();
        out += " " + p;
      }
      if (!keyComment.empty()) out += " " + keyComment;
      out += "\n";
      if (v.Kind == Kind::kMapping)
        Mapping(v, indent + kIndent, false);
      else
        Sequence(v, indent + kIndent);
      return;
    }
    if (IsBlockScalar(v)) {
      // The key's line has a comment: the indicator goes on a line of its own, so that the
      // comment stays the key's (on the indicator's line it would read back as the text's, and
      // go with it on an edit) and one the indicator has is not lost either.
      // Its tag or anchor then stand on a line of their own too: on the indicator's line below
      // the key libfyaml refuses the text ("invalid value after mapping"). Its lines stand one
      // level deeper than the indicator: at the indicator's depth libfyaml drops the last line
      // break of a text whose last line stands deeper than the first, and loses track of the
      // keys after it.
      if (keyComment.empty()) {
        out += " ";
        BlockScalar(v, indent + kIndent, indent, v.LineComment);
        return;
      }
      out += " " + keyComment + "\n" + Pad(indent + kIndent);
      std::string p = Props(v);
      if (!p.empty()) {
        p.pop_back();
        out += p + "\n" + Pad(indent + kIndent);
      }
      BlockScalar(v, indent + 2 * kIndent, indent, v.LineComment, false);
      return;
    }
    std::string text = Inline(v, indent + kIndent);
    if (!keyComment.empty() && !text.empty()) {
      // The key's line had a comment and the value stood below it: the value stays on its
      // own line, or the comment would read back as the value's and go with it on an edit.
      out += " " + keyComment + "\n" + Pad(indent + kIndent) + text;
      if (!v.LineComment.empty()) out += " " + v.LineComment;
      out += "\n";
      MarkPlainLines(v, text);
      return;
    }
    if (!text.empty()) out += " " + text;
    if (!v.LineComment.empty())
      out += " " + v.LineComment;
    else if (!keyComment.empty())
      out += " " + keyComment;
    out += "\n";
    MarkPlainLines(v, text);
  }

  // A plain text over several lines that ends its last line: libfyaml takes such a text for
  // the key of a ":" that follows it with only white space between ("invalid multiline plain
  // key"), so an empty key written next puts it on one line (FoldPlainLines).
  void MarkPlainLines(const Node& n, const std::string& text) {
    if (n.Kind != Kind::kScalar || n.Style != Style::kPlain || text.find('\n') == std::string::npos) return;
    if (out.size() < text.size() + 1 || out.compare(out.size() - text.size() - 1, text.size(), text) != 0)
      return;
    plain_ = {&n, out.size() - text.size() - 1, out.size()};
  }
  void FoldPlainLines() {
    if (!plain_.node || plain_.end > out.size() ||
        out.find_first_not_of(" \n\r", plain_.end) != std::string::npos)
      return;
    Node one = *plain_.node;
    one.Raw.clear();
    std::string text = Inline(one, 0);
    out = out.substr(0, plain_.begin) + text + out.substr(plain_.end - 1);
    plain_ = {};
  }

  void Mapping(const Node& m, int indent, bool firstInline) {
    for (size_t i = 0; i < m.Content.size(); i += 2) {
      const Node& k = *m.Content[i];
      static const Node empty = [] {
        Node n;
        n.Kind = Kind::kScalar;
        n.Style = Style::kPlain;
        return n;
      }();
      const Node& v = i + 1 < m.Content.size() ? *m.Content[i + 1] : empty;
      if (!(i == 0 && firstInline)) {
        Head(k, indent);
        out += Pad(indent);
      }
      bool complexKey = k.Kind == Kind::kMapping || k.Kind == Kind::kSequence;
      bool keyCommentWritten = false;
      std::string keyText;
      if (!complexKey) {
        // A key stands on one line: a text read over several is written from its value.
        Node one = k;
        if (one.Raw.find('\n') != std::string::npos) one.Raw.clear();
        inKey_ = true;
        keyText = Inline(one, indent + kIndent);
        inKey_ = false;
        complexKey = keyText.find('\n') != std::string::npos || keyText.size() > 1000;
      }
      if (complexKey && IsBlockCollection(k) && !NeedsFlowKey(k)) {
        // A block key stays a block: in flow its empty items would have no way to be written.
        std::string p = Props(k);
        if (!p.empty()) p.pop_back();
        out += "?" + (p.empty() ? "" : " " + p) + (k.LineComment.empty() ? "" : " " + k.LineComment) + "\n";
        keyCommentWritten = !k.LineComment.empty();
        noBlankAt_ = out.size();  // blank lines after the "?" would read back as the key's own
        if (k.Kind == Kind::kMapping)
          Mapping(k, indent + kIndent, false);
        else
          Sequence(k, indent + kIndent);
        out += Pad(indent);
      } else if (complexKey) {
        // The key's comment stays on the "?" line, where it is read back as the key's.
        out += "? " + Inline(k, indent + kIndent) + (k.LineComment.empty() ? "" : " " + k.LineComment) +
               "\n" + Pad(indent);
        keyCommentWritten = !k.LineComment.empty();
      } else {
        out += keyText;
      }
      // "*a:" would be the alias of an anchor named "a:".
      if (!complexKey && k.Kind == Kind::kAlias) out += " ";
      if (!complexKey && keyText.empty()) FoldPlainLines();
      out += ":";
      Value(v, indent, keyCommentWritten ? std::string() : k.LineComment);
      Lines(k.Foot, indent);
    }
  }

  void Sequence(const Node& s, int indent) {
    for (const auto& itemp : s.Content) {
      const Node& item = *itemp;
      Head(item, indent);
      bool inlineMap = item.Kind == Kind::kMapping && IsBlockCollection(item) && Props(item).empty();
      if (inlineMap) Head(*item.Content[0], indent);
      out += Pad(indent) + "-";
      if (inlineMap) {
        out += " ";
        Mapping(item, indent + 2, true);
      } else if (IsBlockCollection(item)) {
        std::string p = Props(item);
        if (!p.empty()) {
          p.pop_back();
          out += " " + p;
        }
        out += "\n";
        if (item.Kind == Kind::kMapping)
          Mapping(item, indent + 2, false);
        else
          Sequence(item, indent + 2);
      } else if (IsBlockScalar(item)) {
        out += " ";
        BlockScalar(item, indent + 2, indent, item.LineComment);
      } else {
        std::string text = Inline(item, indent + kIndent);
        if (!text.empty()) out += " " + text;
        if (!item.LineComment.empty()) out += " " + item.LineComment;
        out += "\n";
        MarkPlainLines(item, text);
      }
      Lines(item.Foot, indent);
    }
  }

  void Top(const Node& n) {
    Head(n, 0);
    if (IsBlockCollection(n)) {
      std::string p = Props(n);
      if (!p.empty()) {
        // Comment lines between the top node's tag or anchor line and its first line read
        // back as the top node's own: they are written above it.
        const Node* first = n.Content[0].get();
        headWritten_.push_back(first);
        Lines(first->Head, 0);
        if (n.Kind == Kind::kSequence && first->Kind == Kind::kMapping && IsBlockCollection(*first) &&
            Props(*first).empty()) {
          headWritten_.push_back(first->Content[0].get());
          Lines(first->Content[0]->Head, 0);
        }
        p.pop_back();
        out += p + "\n";
        noBlankAt_ = out.size();
      }
      if (n.Kind == Kind::kMapping)
        Mapping(n, 0, false);
      else
        Sequence(n, 0);
    } else if (IsBlockScalar(n)) {
      // The tag or anchor of a text at the top stands on its own line: behind them on the
      // indicator's line libfyaml takes lines that stand less deep than the indicator for a
      // new document, and misreads the last line of those that stand deeper.
      if (std::string p = Props(n); !p.empty()) {
        p.pop_back();
        out += p + "\n";
      }
      BlockScalar(n, kIndent, 0, n.LineComment, false);
    } else {
      out += Inline(n, kIndent);
      if (!n.LineComment.empty()) out += " " + n.LineComment;
      out += "\n";
    }
    Lines(n.Foot, 0);
  }

  bool inFlow_ = false;
  bool inKey_ = false;        // writing a block mapping's key
  bool quoteBlocks_ = false;  // block texts are written as quoted texts
  bool wroteBlock_ = false;
  bool crlf_ = false;  // the file is written with CR LF line ends
  size_t noBlankAt_ = std::string::npos;
  size_t keptEnd_ = std::string::npos;  // where a kept ("|+") block text ends
  struct PlainLines {
    const Node* node = nullptr;
    size_t begin = 0, end = 0;  // its text in `out`, and the end of its line
  } plain_;
  std::vector<const Node*> headWritten_;  // head lines already written above the top's tag
};

}  // namespace

namespace {

// A YAML file is UTF-8 text: a text that is not has no way to be written.
bool AllUTF8(const Node& n) {
  auto ok = [](std::string_view s) {
    for (size_t i = 0; i < s.size();) {
      auto [r, len] = base::DecodeRune(s, i);
      if (r < 0) return false;
      i += len;
    }
    return true;
  };
  // A tag is written with escapes, so it may hold any bytes.
  if (!ok(n.Value) || !ok(n.Anchor) || !ok(n.LineComment)) return false;
  for (const auto& l : n.Head)
    if (!ok(l)) return false;
  for (const auto& l : n.Foot)
    if (!ok(l)) return false;
  for (const auto& c : n.Content)
    if (!c || !AllUTF8(*c)) return false;
  return true;
}

}  // namespace

namespace internal {

std::string Unwritable(const Node& n) {
  if (n.Kind == Kind::kMapping)
    for (size_t i = 0; i < n.Content.size(); i += 2) {
      const Node& k = *n.Content[i];
      if (IsCollection(k) && NeedsFlowKey(k))
        if (const Node* e = EmptyListItem(k))
          return base::Sprintf(
              "line %d: a key that holds comments or keys of its own and an empty list item cannot be "
              "written back",
              (e->Line >= 0 ? e->Line : k.Line) + 1);
    }
  for (const auto& c : n.Content)
    if (auto e = Unwritable(*c); !e.empty()) return e;
  return {};
}

}  // namespace internal

namespace {

std::string EmitWith(const NodePtr& docOrTop, bool quoteBlocks, bool* wroteBlock) {
  Emitter e;
  e.crlf_ = docOrTop->CRLF;
  e.quoteBlocks_ = quoteBlocks;
  if (docOrTop->Kind == Kind::kDocument) {
    e.Lines(docOrTop->Head, 0);
    bool marked = docOrTop->Value == "---";
    if (marked) {
      e.out += "---\n";
      e.noBlankAt_ = e.out.size();  // the reader keeps no blank line right after the marker
    }
    for (const auto& n : docOrTop->Content) {
      // After "---" an empty document is the marker alone: an empty line for its null
      // would move the comments below it down a line on each write.
      if (marked && n->Kind == Kind::kScalar && n->Value.empty() && n->Raw.empty() &&
          n->Style == Style::kPlain && !n->TagExplicit && n->Anchor.empty() && n->LineComment.empty()) {
        e.Lines(n->Head, 0);
        e.Lines(n->Foot, 0);
        continue;
      }
      e.Top(*n);
    }
    for (const auto& l : docOrTop->Foot)
      if (!(l.empty() && e.out.size() == e.keptEnd_)) e.out += l.empty() ? "\n" : l + "\n";
  } else {
    e.Top(*docOrTop);
  }
  if (wroteBlock) *wroteBlock = e.wroteBlock_;
  if (!docOrTop->CRLF) return e.out;
  std::string crlf;
  crlf.reserve(e.out.size() + e.out.size() / 16);
  for (char c : e.out) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

}  // namespace

base::Result<std::string> Emit(const NodePtr& docOrTop) {
  if (!docOrTop) return base::New("yaml: no document");
  if (!AllUTF8(*docOrTop)) return base::New("yaml: a text is not valid UTF-8");
  bool wroteBlock = false;
  std::string out = EmitWith(docOrTop, false, &wroteBlock);
  // Where the lines of a block text stand decides, in ways not worked out, whether libfyaml
  // reads it cut short (seen after other block texts with comments on their lines); a file
  // it would read so has its block texts written quoted instead.
  if (wroteBlock) {
    auto back = Parse(out);
    if (!back.ok() && back.error().Message().find("cut short") != std::string::npos)
      return EmitWith(docOrTop, true, nullptr);
  }
  return out;
}

}  // namespace qv::yamldoc
