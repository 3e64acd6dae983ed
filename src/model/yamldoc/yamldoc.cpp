#include "model/yamldoc/yamldoc.h"

#include <libfyaml.h>

#include <algorithm>
#include <map>
#include <regex>

#include "base/format.h"
#include "base/strings.h"

namespace qv::yamldoc {

void Node::SetScalar(std::string text, std::string tagName, Style st) {
  kind = Kind::kScalar;
  value = std::move(text);
  tag = std::move(tagName);
  tag_explicit = false;
  style = st;
  content.clear();
  raw.clear();
}

NodePtr NewScalar(std::string text, std::string tag) {
  auto n = std::make_shared<Node>();
  n->SetScalar(std::move(text), std::move(tag), Style::kPlain);
  return n;
}

NodePtr NewMapping() {
  auto n = std::make_shared<Node>();
  n->kind = Kind::kMapping;
  n->tag = "!!map";
  n->style = Style::kBlock;
  return n;
}

NodePtr NewSequence(Style style) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::kSequence;
  n->tag = "!!seq";
  n->style = style;
  return n;
}

NodePtr NewDocument(NodePtr top) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::kDocument;
  if (top) n->content.push_back(std::move(top));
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

namespace {

// ---------- parsing ----------

struct Span {
  size_t begin, end;
  bool keepTail = false;  // a "|+" text: its trailing blank lines are part of it
};

struct LineInfo {
  enum Type { kBlank, kComment, kContent } type = kBlank;
  std::string comment;  // trailing comment on a content line, or the comment of a comment line
  int column = 0;       // where a comment line's "#" stands
};

std::string TokenText(fy_token* t) {
  if (!t) return {};
  size_t len = 0;
  const char* s = fy_token_get_text(t, &len);
  return s ? std::string(s, len) : std::string();
}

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

struct Builder {
  std::string_view src;
  NodePtr doc;
  std::vector<NodePtr> stack;
  std::vector<bool> expectKey;     // per open mapping: next child is a key
  std::vector<Span> spans;         // source covered by scalar text
  std::map<int, NodePtr> lineEnd;  // line -> last node ending on it (line comments)
  // The nodes that comment lines hang on: block keys and list items, and the items
  // and keys of flow collections (those take comments only above them).
  struct Slot {
    NodePtr node;
    int line;
    int column;
    bool flow;
    bool item = false;  // a block list item
  };
  std::vector<Slot> slots;

  void Add(const NodePtr& n) {
    if (stack.empty()) {
      doc->content.push_back(n);
      slots.push_back({n, n->line, n->column, false});
      return;
    }
    auto& parent = stack.back();
    bool flow = parent->style == Style::kFlow;
    if (parent->kind == Kind::kMapping) {
      bool isKey = expectKey.back();
      expectKey.back() = !isKey;
      if (isKey) slots.push_back({n, n->line, n->column, flow});
    } else {
      // A list item stands where its "-" does.
      slots.push_back({n, n->line, flow ? n->column : parent->column, flow, !flow});
    }
    parent->content.push_back(n);
  }

  void Open(const NodePtr& n) {
    Add(n);
    stack.push_back(n);
    expectKey.push_back(true);
  }
};

int LineOf(std::string_view src, size_t pos, const std::vector<size_t>& lineStarts) {
  (void)src;
  auto it = std::upper_bound(lineStarts.begin(), lineStarts.end(), pos);
  return static_cast<int>(it - lineStarts.begin()) - 1;
}

}  // namespace

bool IsStreamChar(int32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0x7E) || r == 0x85 || (r >= 0xA0 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || r >= 0x10000;
}

namespace {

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
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_COLLECT_DIAG | FYPCF_DEFAULT_VERSION_1_1);
  cfg.diag = diag;
  fy_parser* fyp = fy_parser_create(&cfg);
  auto firstDiag = [&]() -> std::string {
    void* it = nullptr;
    if (fy_diag_error* de = fy_diag_errors_iterate(diag, &it); de && de->msg)
      return base::Sprintf("line %d column %d: %s", de->line + 1, de->column + 1, std::string(de->msg));
    return "invalid YAML";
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
  b.doc->crlf = firstBreak != std::string::npos && firstBreak > 0 && copy[firstBreak - 1] == '\r';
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
  std::string err;
  for (;;) {
    fy_event* ev = fy_parser_parse(fyp);
    if (!ev) {
      if (fy_parser_get_stream_error(fyp)) err = firstDiag();
      break;
    }
    const fy_mark* sm = fy_event_start_mark(ev);
    int line = sm ? LineOf(copy, sm->input_pos, lineStarts) : -1;
    auto props = [&](const NodePtr& n, fy_token* anchor, fy_token* tag) {
      if (anchor) n->anchor = TokenText(anchor);
      if (tag) {
        n->tag = TagText(tag);
        n->tag_explicit = true;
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
          b.doc->value = "---";
          docStartLine = line;
        }
        break;
      case FYET_MAPPING_START:
      case FYET_SEQUENCE_START: {
        auto n = std::make_shared<Node>();
        bool map = ev->type == FYET_MAPPING_START;
        n->kind = map ? Kind::kMapping : Kind::kSequence;
        n->tag = map ? "!!map" : "!!seq";
        n->style = fy_event_get_node_style(ev) == FYNS_FLOW ? Style::kFlow : Style::kBlock;
        n->line = line;
        n->column = sm ? sm->column : -1;
        if (map)
          props(n, ev->mapping_start.anchor, ev->mapping_start.tag);
        else
          props(n, ev->sequence_start.anchor, ev->sequence_start.tag);
        b.Open(n);
        break;
      }
      case FYET_MAPPING_END:
      case FYET_SEQUENCE_END: {
        if (b.stack.empty()) break;
        auto n = b.stack.back();
        b.stack.pop_back();
        b.expectKey.pop_back();
        if (n->style == Style::kFlow) {
          const fy_mark* em = fy_event_end_mark(ev);
          if (em) b.lineEnd[LineOf(copy, em->input_pos ? em->input_pos - 1 : 0, lineStarts)] = n;
        }
        break;
      }
      case FYET_SCALAR:
      case FYET_ALIAS: {
        auto n = std::make_shared<Node>();
        fy_token* tok = ev->type == FYET_SCALAR ? ev->scalar.value : ev->alias.anchor;
        if (ev->type == FYET_SCALAR) {
          n->kind = Kind::kScalar;
          n->value = TokenText(tok);
          // A block text holds no escapes, so a control character in it means the reader
          // went past what it read; such a file cannot be written back as it was.
          if (fy_token_scalar_style(tok) == FYSS_LITERAL || fy_token_scalar_style(tok) == FYSS_FOLDED) {
            // A block text with no lines at the end of the input is empty whatever the
            // reader's token says.
            const fy_mark* bs = fy_token_start_mark(tok);
            const fy_mark* be = fy_token_end_mark(tok);
            if (bs && be && be->input_pos <= bs->input_pos) n->value.clear();
            for (unsigned char c : n->value)
              if (c < 0x20 && c != '\n' && c != '\t' && err.empty()) err = "a block text the reader cannot hold";
          }
          switch (fy_token_scalar_style(tok)) {
            case FYSS_SINGLE_QUOTED:
              n->style = Style::kSingleQuoted;
              break;
            case FYSS_DOUBLE_QUOTED:
              n->style = Style::kDoubleQuoted;
              break;
            case FYSS_LITERAL:
              n->style = Style::kLiteral;
              break;
            case FYSS_FOLDED:
              n->style = Style::kFolded;
              break;
            default:
              n->style = Style::kPlain;
              break;
          }
          props(n, ev->scalar.anchor, ev->scalar.tag);
        } else {
          n->kind = Kind::kAlias;
          n->value = TokenText(tok);
        }
        const fy_mark* ts = tok ? fy_token_start_mark(tok) : nullptr;
        const fy_mark* te = tok ? fy_token_end_mark(tok) : nullptr;
        if (ts && te && te->input_pos >= ts->input_pos && te->input_pos <= copy.size()) {
          size_t rb = ts->input_pos, re = te->input_pos;
          // Quoted texts: the token covers what is inside the quotes; keep the quotes too.
          if ((n->style == Style::kSingleQuoted || n->style == Style::kDoubleQuoted) && rb > 0 &&
              re < copy.size() && (copy[rb - 1] == '"' || copy[rb - 1] == '\'')) {
            --rb;
            ++re;
          }
          std::string raw = copy.substr(rb, re - rb);
          n->line = LineOf(copy, ts->input_pos, lineStarts);
          n->column = ts->column;
          bool block = n->style == Style::kLiteral || n->style == Style::kFolded;
          if (block && ev->type == FYET_SCALAR) {
            // The token holds the lines of a block text; its indicator stands at the end
            // of the line before them.
            int hl = n->line;
            if (ts->input_pos > 0 && copy[ts->input_pos - 1] == '\n') --hl;
            if (hl >= 0) {
              static const std::regex header(R"((?:^|[ \t])([|>][0-9+-]{0,2})[ \t]*(?:#.*)?$)");
              std::string ht(lineText(hl));
              if (static_cast<size_t>(hl) == static_cast<size_t>(n->line) && ts->input_pos >= lineStarts[hl])
                ht.resize(std::min(ht.size(), ts->input_pos - lineStarts[hl]));
              std::smatch m;
              if (std::regex_search(ht, m, header)) {
                n->raw = m[1].str() + "\n" + raw;
                n->line = hl;
              }
            }
          }
          // An empty plain scalar (a key with no value) has no text in the source.
          if (ev->type == FYET_SCALAR && te->input_pos > ts->input_pos) {
            bool keep =
                block && n->raw.find('+') != std::string::npos && n->raw.find('+') < n->raw.find('\n');
            b.spans.push_back({rb, re, keep});
            if (!block) n->raw = raw;
          }
          int endLine = LineOf(copy, te->input_pos ? te->input_pos - 1 : 0, lineStarts);
          if (!(te->input_pos > ts->input_pos) && ev->type == FYET_SCALAR) endLine = -1;
          if (endLine >= 0) b.lineEnd[endLine] = n;
        } else {
          n->line = line;
        }
        b.Add(n);
        break;
      }
      default:
        break;
    }
    fy_parser_event_free(fyp, ev);
  }
  fy_parser_destroy(fyp);
  if (!err.empty()) return base::Errorf("yaml: %s", err);

  // Classify every line; text covered by scalars is content even when it looks like a comment.
  std::sort(b.spans.begin(), b.spans.end(), [](const Span& a, const Span& c) { return a.begin < c.begin; });
  std::vector<LineInfo> lines(lineStarts.size());
  std::vector<bool> covered(lineStarts.size(), false);
  for (const auto& sp : b.spans) {
    size_t last = sp.end ? sp.end - 1 : 0;
    if (!sp.keepTail)
      while (last > sp.begin && (copy[last] == '\n' || copy[last] == ' ' || copy[last] == '\r')) --last;
    int l0 = LineOf(copy, sp.begin, lineStarts), l1 = LineOf(copy, last, lineStarts);
    for (int l = l0; l <= l1; ++l) covered[l] = true;
  }
  size_t si = 0;
  for (size_t l = 0; l < lineStarts.size(); ++l) {
    size_t begin = lineStarts[l];
    size_t end = l + 1 < lineStarts.size() ? lineStarts[l + 1] - 1 : copy.size();
    std::string_view text(copy.data() + begin, end - begin);
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
      text.remove_suffix(1);
    size_t first = text.find_first_not_of(" \t");
    LineInfo& info = lines[l];
    if (first == std::string_view::npos) {
      info.type = covered[l] ? LineInfo::kContent : LineInfo::kBlank;
      continue;
    }
    info.type = LineInfo::kContent;
    for (size_t i = first; i < text.size(); ++i) {
      size_t pos = begin + i;
      while (si < b.spans.size() && b.spans[si].end <= pos) ++si;
      if (si < b.spans.size() && b.spans[si].begin <= pos) {
        i = b.spans[si].end - begin - 1;
        continue;
      }
      if (text[i] == '#' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t')) {
        info.comment = std::string(text.substr(i));
        info.column = static_cast<int>(i);
        if (i == first && !covered[l]) info.type = LineInfo::kComment;
        break;
      }
    }
  }

  // Line comments go to the last node that ends on their line; the rest to the next slot.
  std::vector<bool> used(lines.size(), false);
  for (size_t l = 0; l < lines.size(); ++l) {
    if (lines[l].type != LineInfo::kContent || lines[l].comment.empty()) continue;
    auto it = b.lineEnd.find(static_cast<int>(l));
    if (it != b.lineEnd.end()) {
      it->second->line_comment = lines[l].comment;
      used[l] = true;
    }
  }
  auto take = [&](std::vector<std::string>& into, size_t l) {
    const auto& li = lines[l];
    if (li.type == LineInfo::kBlank)
      into.push_back("");
    else if (li.type == LineInfo::kComment || (!used[l] && !li.comment.empty()))
      into.push_back(li.comment);
  };
  // The comment lines before slot `next` (at column `col`) that are indented deeper than
  // it close what came before: each goes to the foot of the last earlier block slot at
  // or left of its column, when that slot is deeper than `next`, and never to a deeper
  // foot than the line before it took, so the lines keep their order. What follows the
  // last such line stands above `next`.
  size_t cursor = 0;
  auto ownerOf = [&](size_t next, int commentCol, int col) -> const Builder::Slot* {
    for (size_t j = next; j-- > 0;) {
      const auto& q = b.slots[j];
      if (q.flow || q.line < 0 || q.column > commentCol) continue;
      return q.column > col ? &q : nullptr;
    }
    return nullptr;
  };
  auto feet = [&](size_t next, size_t to, int col) {
    size_t footEnd = cursor;
    for (size_t l = to; l-- > cursor;)
      if (lines[l].type == LineInfo::kComment && lines[l].column > col &&
          ownerOf(next, lines[l].column, col)) {
        footEnd = l + 1;
        break;
      }
    const Builder::Slot* owner = nullptr;
    std::vector<size_t> pending;
    for (; cursor < footEnd; ++cursor) {
      if (lines[cursor].type == LineInfo::kComment && lines[cursor].column > col) {
        auto q = ownerOf(next, lines[cursor].column, col);
        if (q && (!owner || q->column < owner->column)) owner = q;
      }
      if (!owner) {
        pending.push_back(cursor);
        continue;
      }
      for (size_t p : pending) take(owner->node->foot, p);
      pending.clear();
      take(owner->node->foot, cursor);
    }
  };
  if (docStartLine >= 0) {
    for (; cursor < static_cast<size_t>(docStartLine) && cursor < lines.size(); ++cursor)
      take(b.doc->head, cursor);
    ++cursor;
  }
  for (size_t si = 0; si < b.slots.size(); ++si) {
    auto& slot = b.slots[si];
    if (slot.line < 0) continue;
    size_t stop = std::min(static_cast<size_t>(slot.line), lines.size());
    if (cursor < stop && !slot.flow) feet(si, stop, slot.column);
    // Blank lines between a list item's "-" and its node are inside the item: the node is
    // written on the "-" line, so they are not kept (above the "-" they would read back as
    // another item's or be dropped on the next round).
    bool afterDash = false;
    for (; cursor < stop; ++cursor) {
      if (slot.item && lines[cursor].type == LineInfo::kContent) {
        std::string_view t = lineText(static_cast<int>(cursor));
        size_t c = static_cast<size_t>(std::max(0, slot.column));
        afterDash = c < t.size() && t[c] == '-' && t.find_first_not_of(" \t", c + 1) == std::string_view::npos;
      }
      if (afterDash && lines[cursor].type == LineInfo::kBlank) continue;
      take(slot.node->head, cursor);
    }
    cursor = std::max(cursor, stop);
  }
  // Below the last node, only what is indented deeper than the top node's own column
  // closes something: the top node is written at column 0, so a comment at its column
  // (or left of it) reads back as the file's own last lines, and is kept as those.
  int topCol = 0;
  if (!b.slots.empty() && !b.slots.front().flow && b.slots.front().line >= 0)
    topCol = std::max(0, b.slots.front().column);
  feet(b.slots.size(), lines.size(), topCol);
  for (; cursor < lines.size(); ++cursor) take(b.doc->foot, cursor);
  while (!b.doc->foot.empty() && b.doc->foot.back().empty()) b.doc->foot.pop_back();
  // The line after the last content line of the root is the file's own newline.
  if (!b.doc->content.empty()) {
    auto& h = b.doc->content.front()->head;
    while (!h.empty() && h.front().empty()) h.erase(h.begin());
  }
  return b.doc;
}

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
    // "-x", "?x" and ":x" are plain as long as a non-space follows.
    bool ok = (t.front() == '-' || t.front() == '?' || t.front() == ':') && t.size() > 1 && t[1] != ' ';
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

std::string ScalarText(const Node& n, bool inFlow, int indent) {
  bool blockStyle = n.style == Style::kLiteral || n.style == Style::kFolded;
  bool marker = n.raw.rfind("---", 0) == 0 || n.raw.rfind("...", 0) == 0;
  if (!n.raw.empty() && !blockStyle && !marker &&
      !(inFlow && n.style == Style::kPlain && !CanBePlain(n.value, true))) {
    if (n.raw.find('\n') == std::string::npos) return n.raw;
    if (!inFlow) return Reindent(n.raw, indent);
  }
  switch (n.style) {
    case Style::kSingleQuoted:
      if (!HasEscapes(n.value)) {
        std::string out = "'";
        for (char c : n.value) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
      }
      return DoubleQuote(n.value);
    case Style::kDoubleQuoted:
      return DoubleQuote(n.value);
    default:
      break;
  }
  bool wantsText = n.tag == "!!str" || (n.tag.empty() && n.style != Style::kPlain);
  if (CanBePlain(n.value, inFlow) && !(wantsText && ResolvesAsNonString(n.value))) return n.value;
  if (n.value.empty() && !wantsText && n.tag != "!!str") return "";
  return DoubleQuote(n.value);
}

std::string Props(const Node& n) {
  std::string p;
  if (n.tag_explicit && !n.tag.empty()) p += n.tag + " ";
  if (!n.anchor.empty()) p += "&" + n.anchor + " ";
  return p;
}

bool IsBlockCollection(const Node& n) {
  return (n.kind == Kind::kMapping || n.kind == Kind::kSequence) && n.style != Style::kFlow &&
         !n.content.empty();
}

bool IsBlockScalar(const Node& n) {
  if (n.kind != Kind::kScalar) return false;
  // libfyaml reads a block text with no lines at the end of a file as stray bytes; ""
  // reads as itself anywhere.
  if (n.value.empty()) return false;
  if (n.style != Style::kLiteral && n.style != Style::kFolded) return false;
  // A text kept or clipped at the very end of a file without its last line break: as a
  // block it would be written with one and gain it on the next read.
  if (!n.raw.empty() && n.value.back() != '\n' && n.raw.substr(0, n.raw.find('\n')).find('-') == std::string::npos)
    return false;
  return true;
}

bool HasComments(const Node& n) {
  for (const auto& h : n.head)
    if (!h.empty()) return true;
  return !n.line_comment.empty() || !n.foot.empty();
}

// A flow collection with comments on its items is written over several lines, one item
// a line, so that the comments keep their places.
bool FlowNeedsLines(const Node& n) {
  for (const auto& c : n.content) {
    if (HasComments(*c)) return true;
    if ((c->kind == Kind::kMapping || c->kind == Kind::kSequence) && FlowNeedsLines(*c)) return true;
  }
  return false;
}

struct Emitter {
  std::string out;

  static std::string Pad(int n) { return std::string(static_cast<size_t>(n), ' '); }

  void Lines(const std::vector<std::string>& lines, int indent) {
    for (const auto& l : lines) {
      // Blank lines before the first line of the file are not kept by the reader.
      if (l.empty() && out.empty()) continue;
      out += l.empty() ? "\n" : Pad(indent) + l + "\n";
    }
  }
  void Head(const Node& n, int indent) { Lines(n.head, indent); }

  // A node on the current line; `indent` is where its further lines go.
  std::string Inline(const Node& n, int indent) {
    std::string p = Props(n);
    switch (n.kind) {
      case Kind::kScalar: {
        std::string s = ScalarText(n, inFlow_, indent);
        // A tag or anchor before nothing: "!a" and "&a" would swallow a ":" or ","
        // written right after them, so an empty tagged text is written as "".
        if (s.empty() && n.tag_explicit) s = "\"\"";
        if (s.empty() && !p.empty()) p.pop_back();
        if (s.empty() && !p.empty()) return p + " ";
        return p + s;
      }
      case Kind::kAlias:
        return "*" + n.value;
      case Kind::kMapping:
      case Kind::kSequence: {
        bool map = n.kind == Kind::kMapping;
        bool was = inFlow_;
        inFlow_ = true;
        std::string s = map ? "{" : "[";
        if (FlowNeedsLines(n)) {
          size_t step = map ? 2 : 1;
          for (size_t i = 0; i < n.content.size(); i += step) {
            const Node& first = *n.content[i];
            const Node* last = &first;
            s += "\n";
            for (const auto& h : first.head) s += h.empty() ? "" : Pad(indent) + h + "\n";
            std::string item = Inline(first, indent + kIndent);
            if (map) {
              last = i + 1 < n.content.size() ? n.content[i + 1].get() : nullptr;
              item += ":";
              if (last) {
                std::string v = Inline(*last, indent + kIndent);
                if (!v.empty()) item += " " + v;
              }
            }
            s += Pad(indent) + item;
            if (i + step < n.content.size()) s += ",";
            std::string c = last && !last->line_comment.empty() ? last->line_comment : first.line_comment;
            if (!c.empty()) s += " " + c;
          }
          s += "\n" + Pad(indent);
        } else {
          for (size_t i = 0; i < n.content.size(); i += map ? 2 : 1) {
            if (i) s += ", ";
            s += Inline(*n.content[i], indent);
            if (map)
              s += ": " + (i + 1 < n.content.size() ? Inline(*n.content[i + 1], indent) : std::string());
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

  // A literal or folded text, its content at `indent`.
  void BlockScalar(const Node& n, int indent, const std::string& comment) {
    std::string header;
    std::vector<std::string> body;
    bool fromRaw = false;
    if (!n.raw.empty()) {
      // As read: its indicator and its lines, re-indented. A text whose indicator gives
      // its indentation is written from its value instead.
      auto nl = n.raw.find('\n');
      header = n.raw.substr(0, nl);
      if (header.find_first_of("123456789") == std::string::npos) {
        bool keep = header.find('+') != std::string::npos;
        std::string rest = nl == std::string::npos ? std::string() : n.raw.substr(nl + 1);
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
        size_t strip = std::string::npos;
        for (const auto& l : body)
          if (!blank(l)) {
            strip = l.find_first_not_of(' ');
            break;
          }
        if (strip == std::string::npos) {
          // No text at all: blank lines that are part of it (keep) or none.
          for (auto& l : body) l.clear();
          if (!keep) body.clear();
          fromRaw = true;
        } else if (strip > 0) {
          // Trailing blank lines that are not part of the text stand in the next node's head.
          if (!keep)
            while (!body.empty() && blank(body.back()) && body.back().size() <= strip) body.pop_back();
          for (auto& l : body) l = l.size() >= strip ? l.substr(strip) : std::string();
          fromRaw = true;
        }
      }
    }
    if (!fromRaw) {
      header = "|";
      body.clear();
      std::string v = n.value;
      size_t trailing = 0;
      while (!v.empty() && v.back() == '\n') {
        v.pop_back();
        ++trailing;
      }
      if (trailing == 0)
        header += "-";
      else if (trailing > 1)
        header += "+";
      if (!v.empty() && (v.front() == ' ' || v.front() == '\n')) header.insert(1, std::to_string(kIndent));
      size_t pos = 0;
      while (!v.empty() && pos <= v.size()) {
        auto e = v.find('\n', pos);
        if (e == std::string::npos) e = v.size();
        body.push_back(v.substr(pos, e - pos));
        pos = e + 1;
      }
      for (size_t k = 1; k < trailing; ++k) body.push_back("");
    }
    out += Props(n) + header;
    if (!comment.empty()) out += " " + comment;
    out += "\n";
    for (const auto& l : body) out += l.empty() ? "\n" : Pad(indent) + l + "\n";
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
      if (v.kind == Kind::kMapping)
        Mapping(v, indent + kIndent, false);
      else
        Sequence(v, indent + kIndent);
      return;
    }
    if (IsBlockScalar(v)) {
      out += " ";
      BlockScalar(v, indent + kIndent, v.line_comment.empty() ? keyComment : v.line_comment);
      return;
    }
    std::string text = Inline(v, indent + kIndent);
    if (!keyComment.empty() && !text.empty()) {
      // The key's line had a comment and the value stood below it: the value stays on its
      // own line, or the comment would read back as the value's and go with it on an edit.
      out += " " + keyComment + "\n" + Pad(indent + kIndent) + text;
      if (!v.line_comment.empty()) out += " " + v.line_comment;
      out += "\n";
      return;
    }
    if (!text.empty()) out += " " + text;
    if (!v.line_comment.empty()) out += " " + v.line_comment;
    else if (!keyComment.empty()) out += " " + keyComment;
    out += "\n";
  }

  void Mapping(const Node& m, int indent, bool firstInline) {
    for (size_t i = 0; i < m.content.size(); i += 2) {
      const Node& k = *m.content[i];
      static const Node empty = [] {
        Node n;
        n.kind = Kind::kScalar;
        n.style = Style::kPlain;
        return n;
      }();
      const Node& v = i + 1 < m.content.size() ? *m.content[i + 1] : empty;
      if (!(i == 0 && firstInline)) {
        Head(k, indent);
        out += Pad(indent);
      }
      bool complexKey = k.kind == Kind::kMapping || k.kind == Kind::kSequence;
      std::string keyText;
      if (!complexKey) {
        // A key stands on one line: a text read over several is written from its value.
        Node one = k;
        if (one.raw.find('\n') != std::string::npos) one.raw.clear();
        keyText = Inline(one, indent + kIndent);
        complexKey = keyText.find('\n') != std::string::npos || keyText.size() > 1000;
      }
      if (complexKey)
        out += "? " + Inline(k, indent + kIndent) + "\n" + Pad(indent);
      else
        out += keyText;
      // "*a:" would be the alias of an anchor named "a:".
      if (!complexKey && k.kind == Kind::kAlias) out += " ";
      out += ":";
      Value(v, indent, k.line_comment);
      Lines(k.foot, indent);
    }
  }

  void Sequence(const Node& s, int indent) {
    for (const auto& itemp : s.content) {
      const Node& item = *itemp;
      Head(item, indent);
      bool inlineMap = item.kind == Kind::kMapping && IsBlockCollection(item) && Props(item).empty();
      if (inlineMap) Head(*item.content[0], indent);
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
        if (item.kind == Kind::kMapping)
          Mapping(item, indent + 2, false);
        else
          Sequence(item, indent + 2);
      } else if (IsBlockScalar(item)) {
        out += " ";
        BlockScalar(item, indent + 2, item.line_comment);
      } else {
        std::string text = Inline(item, indent + kIndent);
        if (!text.empty()) out += " " + text;
        if (!item.line_comment.empty()) out += " " + item.line_comment;
        out += "\n";
      }
      Lines(item.foot, indent);
    }
  }

  void Top(const Node& n) {
    Head(n, 0);
    if (IsBlockCollection(n)) {
      std::string p = Props(n);
      if (!p.empty()) {
        p.pop_back();
        out += p + "\n";
      }
      if (n.kind == Kind::kMapping)
        Mapping(n, 0, false);
      else
        Sequence(n, 0);
    } else if (IsBlockScalar(n)) {
      BlockScalar(n, kIndent, n.line_comment);
    } else {
      out += Inline(n, kIndent);
      if (!n.line_comment.empty()) out += " " + n.line_comment;
      out += "\n";
    }
    Lines(n.foot, 0);
  }

  bool inFlow_ = false;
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
  if (!ok(n.value) || !ok(n.tag) || !ok(n.anchor) || !ok(n.line_comment)) return false;
  for (const auto& l : n.head)
    if (!ok(l)) return false;
  for (const auto& l : n.foot)
    if (!ok(l)) return false;
  for (const auto& c : n.content)
    if (!c || !AllUTF8(*c)) return false;
  return true;
}

}  // namespace

base::Result<std::string> Emit(const NodePtr& docOrTop) {
  if (!docOrTop) return base::New("yaml: no document");
  if (!AllUTF8(*docOrTop)) return base::New("yaml: a text is not valid UTF-8");
  Emitter e;
  if (docOrTop->kind == Kind::kDocument) {
    e.Lines(docOrTop->head, 0);
    bool marked = docOrTop->value == "---";
    if (marked) e.out += "---\n";
    for (const auto& n : docOrTop->content) {
      // After "---" an empty document is the marker alone: an empty line for its null
      // would move the comments below it down a line on each write.
      if (marked && n->kind == Kind::kScalar && n->value.empty() && n->raw.empty() &&
          n->style == Style::kPlain && !n->tag_explicit && n->anchor.empty() && n->line_comment.empty()) {
        e.Lines(n->head, 0);
        e.Lines(n->foot, 0);
        continue;
      }
      e.Top(*n);
    }
    for (const auto& l : docOrTop->foot) e.out += l.empty() ? "\n" : l + "\n";
  } else {
    e.Top(*docOrTop);
  }
  if (!docOrTop->crlf) return e.out;
  std::string crlf;
  crlf.reserve(e.out.size() + e.out.size() / 16);
  for (char c : e.out) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

}  // namespace qv::yamldoc
