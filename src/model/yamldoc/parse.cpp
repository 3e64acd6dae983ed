// The reader of the document layer: libfyaml's events built into a Node tree, with each
// text's source kept so that an untouched text is written back as it was.
#include <libfyaml.h>

#include <regex>

#include "base/format.h"
#include "base/strings.h"
#include "model/yamldoc/yamldoc.h"
#include "model/yamldoc/yamldoc_internal.h"

namespace qv::yamldoc {

using internal::Builder;
using internal::LineOf;
using internal::Span;

namespace {

std::string TagText(fy_token* t) {
  if (!t) return {};
  size_t hl = 0, sl = 0;
  const char* h = fy_tag_token_handle(t, &hl);
  const char* s = fy_tag_token_suffix(t, &sl);
  std::string out;
  if (h) out.append(h, hl);
  if (s) out.append(s, sl);
  if (out.rfind("tag:yaml.org,2002:", 0) == 0) out = "!!" + out.substr(18);
  return out;
}

// Where the text stops being a YAML stream: a byte that is not UTF-8, or a character
// YAML does not allow (NUL and the other control characters, U+FFFE, U+FFFF). libfyaml's
// scanner ends the input quietly at a NUL, so the rest of the file would be lost on the
// next write; a directive holding a stray byte never ends.
base::Error CheckCharacters(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = base::DecodeRune(s, i);
    bool ok = IsStreamChar(r);
    // NEL, LS and PS end a line for a YAML 1.1 reader but not for a 1.2 one: a file holding
    // one means two things, so it is refused (the writer always escapes them).
    if (r == 0x85 || r == 0x2028 || r == 0x2029) ok = false;
    if (!ok) {
      size_t line = 1 + static_cast<size_t>(std::count(s.begin(), s.begin() + static_cast<long>(i), '\n'));
      if (r < 0)
        return base::Errorf("yaml: line %d: invalid UTF-8 byte 0x%s", line,
                            base::Sprintf("%02X", static_cast<unsigned>(static_cast<unsigned char>(s[i]))));
      return base::Errorf("yaml: line %d: character U+%s is not allowed", line,
                          base::Sprintf("%04X", static_cast<unsigned>(r)));
    }
    i += n;
  }
  return {};
}

}  // namespace

base::Result<NodePtr> Parse(std::string_view bytes) {
  if (bytes.size() > kMaxBytes)
    return base::Errorf("yaml: the text is %d bytes, more than the %d a configuration may hold", bytes.size(),
                        kMaxBytes);
  if (auto e = CheckCharacters(bytes)) return e;
  // The reader's complaints are collected for the error, never printed.
  fy_diag_cfg dcfg;
  fy_diag_cfg_default(&dcfg);
  dcfg.fp = nullptr;
  dcfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
  fy_diag* diag = fy_diag_create(&dcfg);
  if (!diag) return base::New("yaml: cannot create parser");
  fy_diag_set_collect_errors(diag, true);
  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(ReaderFlags() | FYPCF_COLLECT_DIAG);
  cfg.diag = diag;
  fy_parser* fyp = fy_parser_create(&cfg);
  // The first complaint that refuses the text: a reserved directive before the document
  // is only noted by the library, and YAML reads past it.
  auto firstDiag = [&]() -> std::string {
    void* it = nullptr;
    while (fy_diag_error* de = fy_diag_errors_iterate(diag, &it)) {
      std::string msg = de->msg ? de->msg : "";
      if (IsIgnoredDirective(msg, bytes, de->line)) continue;
      if (msg.empty()) return "invalid YAML";
      return base::Sprintf("line %d column %d: %s", de->line, de->column, msg);
    }
    return "";
  };
  struct DiagRef {
    fy_diag* d;
    ~DiagRef() {
      fy_diag_set_collect_errors(d, false);  // frees what was collected
      fy_diag_unref(d);
    }
  } diagRef{diag};
  if (!fyp) return base::New("yaml: cannot create parser");
  // A CR alone ends a line for the reader; it is read (and written back) as a line feed
  // so that every line boundary here is the reader's.
  std::string copy;
  copy.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i)
    copy += bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n') ? '\n' : bytes[i];
  if (fy_parser_set_string(fyp, copy.data(), copy.size()) != 0) {
    fy_parser_destroy(fyp);
    return base::New("yaml: cannot read input");
  }
  Builder b;
  b.src = copy;
  b.doc = NewDocument(nullptr);
  std::vector<size_t> lineStarts{0};
  for (size_t i = 0; i < copy.size(); ++i)
    if (copy[i] == '\n') lineStarts.push_back(i + 1);
  auto firstBreak = copy.find('\n');
  b.doc->CRLF = firstBreak != std::string::npos && firstBreak > 0 && copy[firstBreak - 1] == '\r';
  auto lineText = [&](int l) {
    size_t begin = lineStarts[static_cast<size_t>(l)];
    size_t end = static_cast<size_t>(l) + 1 < lineStarts.size() ? lineStarts[static_cast<size_t>(l) + 1] - 1
                                                                : copy.size();
    std::string_view t(copy.data() + begin, end - begin);
    while (!t.empty() && t.back() == '\r') t.remove_suffix(1);
    return t;
  };

  int documents = 0;
  int docStartLine = -1;  // the line of an explicit "---"
  size_t lastPos = 0;
  std::vector<bool> colonPending;  // per open mapping: its last key's ":" is still to come
  std::string err;
  // The first byte from `pos` on that is no white space or comment (nor, in a flow, a
  // separator or an opening bracket).
  auto skipBlank = [&](size_t pos, bool flow) {
    while (pos < copy.size()) {
      char c = copy[pos];
      if (c == '#') {
        pos = copy.find('\n', pos);
        if (pos == std::string::npos) pos = copy.size();
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
                 (flow && (c == ',' || c == '{' || c == '['))) {
        ++pos;
      } else {
        break;
      }
    }
    return pos;
  };
  for (;;) {
    fy_event* ev = fy_parser_parse(fyp);
    if (!ev) {
      if (fy_parser_get_stream_error(fyp)) {
        err = firstDiag();
        if (err.empty()) err = "invalid YAML";
      }
      break;
    }
    const fy_mark* sm = fy_event_start_mark(ev);
    int line = sm ? LineOf(copy, sm->input_pos, lineStarts) : -1;
    // A key of a block mapping: its value's ":" is still to come unless the key was an
    // empty one standing at that ":".
    bool isKey = !b.stack.empty() && b.stack.back()->Kind == Kind::kMapping && b.expectKey.back() &&
                 (ev->type == FYET_SCALAR || ev->type == FYET_ALIAS || ev->type == FYET_MAPPING_START ||
                  ev->type == FYET_SEQUENCE_START);
    bool keyAtColon = false;
    // Where the tag and anchor of a scalar stand in the source ({npos, 0} for none).
    auto propsSpan = [&](fy_event* e) -> std::pair<size_t, size_t> {
      size_t at = std::string::npos, end = 0;
      if (e->type != FYET_SCALAR) return {at, end};
      for (fy_token* t : {e->scalar.anchor, e->scalar.tag}) {
        const fy_mark* s = t ? fy_token_start_mark(t) : nullptr;
        const fy_mark* f = t ? fy_token_end_mark(t) : nullptr;
        if (!s || !f || f->input_pos > copy.size() || s->input_pos > f->input_pos) continue;
        size_t p = s->input_pos;
        if (t == e->scalar.anchor && p > 0 && copy[p - 1] == '&') --p;
        at = std::min(at, p);
        end = std::max(end, static_cast<size_t>(f->input_pos));
      }
      return {at, end};
    };
    auto props = [&](const NodePtr& n, fy_token* anchor, fy_token* tag) {
      if (anchor) n->Anchor = TokenText(anchor, copy);
      if (tag) {
        n->Tag = TagText(tag);
        n->TagExplicit = true;
      }
    };
    switch (ev->type) {
      case FYET_DOCUMENT_START:
        ++documents;
        if (documents > 1) err = "more than one YAML document";
        // A %TAG directive is not written back, so its handles would name other tags on
        // the next read: such a file is refused and left as it is.
        if (err.empty() && ev->document_start.document_state &&
            fy_document_state_tags_explicit(ev->document_start.document_state)) {
          int at = 0;
          for (size_t l = 0; l < lineStarts.size(); ++l)
            if (lineText(static_cast<int>(l)).rfind("%TAG", 0) == 0) {
              at = static_cast<int>(l);
              break;
            }
          err = base::Sprintf("line %d: %%TAG directives are not supported", at + 1);
        }
        if (!ev->document_start.implicit) {
          b.doc->Value = "---";
          docStartLine = line;
        }
        break;
      case FYET_MAPPING_START:
      case FYET_SEQUENCE_START: {
        auto n = std::make_shared<Node>();
        bool map = ev->type == FYET_MAPPING_START;
        n->Kind = map ? Kind::kMapping : Kind::kSequence;
        n->Tag = map ? "!!map" : "!!seq";
        n->Style = fy_event_get_node_style(ev) == FYNS_FLOW ? Style::kFlow : Style::kBlock;
        n->Line = line;
        n->Column = sm ? sm->column : -1;
        if (map)
          props(n, ev->mapping_start.anchor, ev->mapping_start.tag);
        else
          props(n, ev->sequence_start.anchor, ev->sequence_start.tag);
        // A block collection inside another whose tag or anchor ends a line above its first
        // child ("- !t" or "? &a") stands at them: the comment and blank lines after them are
        // its first child's, and are written after them again.
        // So does one whose "-" stands alone on a line above it.
        if (!b.stack.empty() && n->Style == Style::kBlock && b.stack.back()->Kind == Kind::kSequence &&
            b.stack.back()->Style == Style::kBlock) {
          size_t dash = skipBlank(lastPos, false);
          if (dash < copy.size() && copy[dash] == '-' && LineOf(copy, dash, lineStarts) < n->Line)
            n->Line = LineOf(copy, dash, lineStarts);
        }
        if (!b.stack.empty() && n->Style == Style::kBlock) {
          fy_token* anchor = map ? ev->mapping_start.anchor : ev->sequence_start.anchor;
          fy_token* tag = map ? ev->mapping_start.tag : ev->sequence_start.tag;
          for (fy_token* t : {anchor, tag}) {
            const fy_mark* pm = t ? fy_token_start_mark(t) : nullptr;
            if (pm && pm->input_pos <= copy.size() && LineOf(copy, pm->input_pos, lineStarts) < n->Line)
              n->Line = LineOf(copy, pm->input_pos, lineStarts);
          }
        }
        // The reader keeps its own stack; every walk of the tree recurses once a level.
        if (static_cast<int>(b.stack.size()) >= kMaxDepth) {
          err = base::Sprintf("line %d: the document nests deeper than %d levels", line + 1, kMaxDepth);
          break;
        }
        b.Open(n);
        break;
      }
      case FYET_MAPPING_END:
      case FYET_SEQUENCE_END: {
        if (b.stack.empty()) break;
        auto n = b.stack.back();
        b.stack.pop_back();
        b.expectKey.pop_back();
        if (n->Style == Style::kFlow) {
          const fy_mark* em = fy_event_end_mark(ev);
          if (em) {
            int endLine = LineOf(copy, em->input_pos ? em->input_pos - 1 : 0, lineStarts);
            b.lineEnd[endLine] = n;
            size_t k = n->Kind == Kind::kMapping ? 2 : 1;
            if (n->Content.size() >= k) b.flowEnds.push_back({endLine, n->Content[n->Content.size() - k]});
          }
        }
        break;
      }
      case FYET_SCALAR:
      case FYET_ALIAS: {
        auto n = std::make_shared<Node>();
        fy_token* tok = ev->type == FYET_SCALAR ? ev->scalar.value : ev->alias.anchor;
        if (ev->type == FYET_SCALAR) {
          n->Kind = Kind::kScalar;
          if (CutsText(tok, copy)) {
            err = base::Sprintf("line %d: a text the YAML library reads cut short", line + 1);
            break;
          }
          n->Value = TokenText(tok, copy);
          // A block text holds no escapes, so a control character in it means the reader
          // went past what it read; such a file cannot be written back as it was.
          if (fy_token_scalar_style(tok) == FYSS_LITERAL || fy_token_scalar_style(tok) == FYSS_FOLDED) {
            // A block text with no lines at the end of the input is empty whatever the
            // reader's token says.
            const fy_mark* bs = fy_token_start_mark(tok);
            const fy_mark* be = fy_token_end_mark(tok);
            if (bs && be && be->input_pos <= bs->input_pos) n->Value.clear();
            // A block text only drops indentation and line breaks of its lines, so what
            // else it holds stands in the source in the same order; the reader has been
            // seen handing out bytes it never read (a comment line inside a folded text)
            // and leaving out a line it had taken into the text.
            if (bs && be && be->input_pos > bs->input_pos && be->input_pos <= copy.size()) {
              auto ink = [](std::string_view t) {
                std::string o;
                for (char c : t)
                  if (c != ' ' && c != '\t' && c != '\n' && c != '\r') o += c;
                return o;
              };
              std::string got = ink(n->Value);
              std::string src =
                  ink(std::string_view(copy).substr(bs->input_pos, be->input_pos - bs->input_pos));
              if (src != got && err.empty())
                err = base::Sprintf("line %d: a block text the reader cannot hold", bs->line + 1);
            }
            for (unsigned char c : n->Value)
              if (c < 0x20 && c != '\n' && c != '\t' && err.empty())
                err = "a block text the reader cannot hold";
          }
          switch (fy_token_scalar_style(tok)) {
            case FYSS_SINGLE_QUOTED:
              n->Style = Style::kSingleQuoted;
              break;
            case FYSS_DOUBLE_QUOTED:
              n->Style = Style::kDoubleQuoted;
              break;
            case FYSS_LITERAL:
              n->Style = Style::kLiteral;
              break;
            case FYSS_FOLDED:
              n->Style = Style::kFolded;
              break;
            default:
              n->Style = Style::kPlain;
              break;
          }
          props(n, ev->scalar.anchor, ev->scalar.tag);
        } else {
          n->Kind = Kind::kAlias;
          n->Value = TokenText(tok, copy);
        }
        const fy_mark* ts = tok ? fy_token_start_mark(tok) : nullptr;
        const fy_mark* te = tok ? fy_token_end_mark(tok) : nullptr;
        if (ts && te && te->input_pos >= ts->input_pos && te->input_pos <= copy.size()) {
          size_t rb = ts->input_pos, re = te->input_pos;
          // Quoted texts: the token covers what is inside the quotes; keep the quotes too.
          if ((n->Style == Style::kSingleQuoted || n->Style == Style::kDoubleQuoted) && rb > 0 &&
              re < copy.size() && (copy[rb - 1] == '"' || copy[rb - 1] == '\'')) {
            --rb;
            ++re;
          }
          std::string raw = copy.substr(rb, re - rb);
          n->Line = LineOf(copy, ts->input_pos, lineStarts);
          n->Column = static_cast<int>(ts->column) - static_cast<int>(ts->input_pos - rb);  // at its quote
          bool block = n->Style == Style::kLiteral || n->Style == Style::kFolded;
          if (block && ev->type == FYET_SCALAR) {
            // The token holds the lines of a block text; its indicator stands at the end
            // of the line before them.
            int hl = n->Line;
            if (ts->input_pos > 0 && copy[ts->input_pos - 1] == '\n') --hl;
            if (hl >= 0) {
              static const std::regex header(R"((?:^|[ \t])([|>][0-9+-]{0,2})[ \t]*(?:#.*)?$)");
              std::string ht(lineText(hl));
              if (static_cast<size_t>(hl) == static_cast<size_t>(n->Line) && ts->input_pos >= lineStarts[hl])
                ht.resize(std::min(ht.size(), ts->input_pos - lineStarts[hl]));
              std::smatch m;
              if (std::regex_search(ht, m, header)) {
                n->Raw = m[1].str() + "\n" + raw;
                n->Line = hl;
              }
            }
          }
          // An empty plain scalar (a key with no value) has no text in the source.
          // (A quoted empty text has its quotes.)
          if (ev->type == FYET_SCALAR && re > rb) {
            bool keep =
                block && n->Raw.find('+') != std::string::npos && n->Raw.find('+') < n->Raw.find('\n');
            int indent = -1;
            if (block) {
              // The fewest leading spaces of a line with text (a tab after them is text): a line of spaces
              // alone that has more is a line of the text, not a blank line after it.
              for (size_t p = rb; p < re;) {
                size_t e = std::min(copy.find('\n', p), re);
                std::string_view l(copy.data() + p, e - p);
                size_t lead = l.find_first_not_of(' ');
                if (lead != std::string_view::npos &&
                    l.find_first_not_of(" \r", lead) != std::string_view::npos)
                  indent = indent < 0 ? static_cast<int>(lead) : std::min(indent, static_cast<int>(lead));
                p = e + 1;
              }
              // An indentation indicator gives it, counted from the key's or the "-"'s column:
              // a line of spaces deeper than that is text even where no line is that shallow.
              std::string header = n->Raw.substr(0, n->Raw.find('\n'));
              if (size_t d = header.find_first_of("123456789"); d != std::string::npos)
                indent = (b.stack.empty() ? 0 : std::max(0, b.stack.back()->Column)) + (header[d] - '0');
            }
            // The reader takes lines at the indentation of the key or "-" into a block text,
            // and then reads them differently once they stand deeper: such a file has no
            // faithful form.
            if (block && indent >= 0 && !b.stack.empty() && b.stack.back()->Style != Style::kFlow &&
                indent <= b.stack.back()->Column && err.empty())
              err = base::Sprintf("line %d: a block text must be indented deeper than its key or \"-\"",
                                  n->Line + 2);
            b.spans.push_back({rb, re, keep, indent});
            if (!block) n->Raw = raw;
          }
          int endLine = LineOf(copy, re ? re - 1 : 0, lineStarts);
          // An empty key of a flow mapping stands at its ":", where it is written again, and
          // the comment at the end of that line is its own; other empty texts hold no place.
          bool flowKey = !b.stack.empty() && b.stack.back()->Style == Style::kFlow &&
                         b.stack.back()->Kind == Kind::kMapping && b.expectKey.back();
          if (!(re > rb) && ev->type == FYET_SCALAR) endLine = flowKey ? LineOf(copy, rb, lineStarts) : -1;
          // A block text's comment stands on its indicator's line, where it is written.
          if (block && ev->type == FYET_SCALAR && n->Line >= 0) endLine = n->Line;
          if (endLine >= 0) b.lineEnd[endLine] = n;
        } else {
          n->Line = line;
          // An empty key or list item has no place of its own in the reader's events: it
          // stands at the next indicator ("?", ":" or "-") after what came before, so that
          // the comment lines above it hang on it and not on whatever follows.
          bool flowParent = !b.stack.empty() && b.stack.back()->Style == Style::kFlow;
          if (ev->type == FYET_SCALAR && !b.stack.empty()) {
            bool keyOrItem = b.stack.back()->Kind == Kind::kSequence || b.expectKey.back();
            size_t pos = skipBlank(lastPos, flowParent);
            if (keyOrItem && pos < copy.size() &&
                (copy[pos] == '?' || copy[pos] == ':' || (copy[pos] == '-' && !flowParent))) {
              n->Line = LineOf(copy, pos, lineStarts);
              n->Column = static_cast<int>(pos - lineStarts[static_cast<size_t>(n->Line)]);
              b.lineEnd[n->Line] = n;  // "? # c": the comment is the key's
              lastPos = pos + 1;
              keyAtColon = copy[pos] == ':';
            } else if (auto [at, end] = propsSpan(ev); keyOrItem && at < end) {
              // An empty key with only a tag or an anchor ("&a : x") stands at them, and the
              // comment at the end of their line is the key's, as it is after a "?".
              n->Line = LineOf(copy, at, lineStarts);
              n->Column = static_cast<int>(at - lineStarts[static_cast<size_t>(n->Line)]);
              b.lineEnd[n->Line] = n;
            } else if (!keyOrItem && b.stack.size() <= colonPending.size() &&
                       colonPending[b.stack.size() - 1] && pos < copy.size() && copy[pos] == ':') {
              lastPos = pos + 1;  // the ":" of an empty value is no later key's
            }
          }
        }
        b.Add(n);
        break;
      }
      default:
        break;
    }
    if (isKey) {
      // (The key's own events may have opened a collection: its mapping is one level out.)
      size_t depth =
          b.stack.size() - (ev->type == FYET_MAPPING_START || ev->type == FYET_SEQUENCE_START ? 1 : 0);
      if (depth > 0) {
        colonPending.resize(std::max(colonPending.size(), depth));
        colonPending[depth - 1] = !keyAtColon;
      }
    }
    // Where the source read so far ends, for the place of an empty node that follows.
    if (ev->type == FYET_SCALAR || ev->type == FYET_ALIAS) {
      fy_token* tok = ev->type == FYET_SCALAR ? ev->scalar.value : ev->alias.anchor;
      if (const fy_mark* te = tok ? fy_token_end_mark(tok) : nullptr) {
        size_t end = te->input_pos;
        // A quoted text's token ends before its closing quote.
        if (ev->type == FYET_SCALAR && end < copy.size() && (copy[end] == '"' || copy[end] == '\'') &&
            (fy_token_scalar_style(tok) == FYSS_SINGLE_QUOTED ||
             fy_token_scalar_style(tok) == FYSS_DOUBLE_QUOTED))
          ++end;
        lastPos = std::max(lastPos, end);
      } else if (auto [at, end] = propsSpan(ev); at < end) {
        // An empty text's tag or anchor: a "-" or ":" after them belongs to what follows.
        lastPos = std::max(lastPos, end);
      }
    } else if (ev->type == FYET_MAPPING_START || ev->type == FYET_SEQUENCE_START) {
      if (sm) lastPos = std::max(lastPos, sm->input_pos);
    } else if (ev->type == FYET_MAPPING_END || ev->type == FYET_SEQUENCE_END) {
      if (const fy_mark* em = fy_event_end_mark(ev)) lastPos = std::max(lastPos, em->input_pos);
    }
    fy_parser_event_free(fyp, ev);
    if (!err.empty()) break;
  }
  // A warning (a directive inside a document) is refused as the config reader refuses it:
  // each reader of the system takes the same files.
  if (err.empty()) err = firstDiag();
  bool unsafe = false;
  void* it = nullptr;
  while (fy_diag_error* de = fy_diag_errors_iterate(diag, &it))
    if (de->msg && UnsafeToFree(de->msg)) unsafe = true;
  EndParser(fyp, unsafe);
  if (!err.empty()) return base::Errorf("yaml: %s", err);

  internal::AttachComments(b, copy, lineStarts, docStartLine);
  if (auto why = internal::Unwritable(*b.doc); !why.empty()) return base::Errorf("yaml: %s", why);
  return b.doc;
}

}  // namespace qv::yamldoc
