// Comment attachment: every comment and blank line of the source goes to the node it
// belongs to, so that Emit puts it back in the same place relative to that node.
#include "model/yamldoc/yamldoc_internal.h"

namespace qv::yamldoc::internal {

namespace {

struct LineInfo {
  enum Type { kBlank, kComment, kContent } type = kBlank;
  std::string comment;  // trailing comment on a content line, or the comment of a comment line
  int column = 0;       // where a comment line's "#" stands
};

// Whether what stands left of column c on a line is only white space and the block
// indicators "-", "?" and ":" of a compact entry ("- - ", "? - "). A "-" at c is then an
// item's dash; after anything else (": &|-", an anchor or tag ending in "-") it is not.
bool OnlyIndicatorsBefore(std::string_view line, size_t c) {
  for (size_t i = 0; i < c; ++i) {
    char ch = line[i];
    if (ch == ' ' || ch == '\t') continue;
    if (ch != '-' && ch != '?' && ch != ':') return false;
    if (line[i + 1] != ' ' && line[i + 1] != '\t') return false;
  }
  return true;
}

}  // namespace

void AttachComments(Builder& b, const std::string& copy, const std::vector<size_t>& lineStarts,
                    int docStartLine) {
  auto lineText = [&](int l) {
    size_t begin = lineStarts[static_cast<size_t>(l)];
    size_t end = static_cast<size_t>(l) + 1 < lineStarts.size() ? lineStarts[static_cast<size_t>(l) + 1] - 1
                                                                : copy.size();
    std::string_view t(copy.data() + begin, end - begin);
    while (!t.empty() && t.back() == '\r') t.remove_suffix(1);
    return t;
  };
  // Classify every line; text covered by scalars is content even when it looks like a comment.
  std::sort(b.spans.begin(), b.spans.end(), [](const Span& a, const Span& c) { return a.begin < c.begin; });
  std::vector<LineInfo> lines(lineStarts.size());
  std::vector<bool> covered(lineStarts.size(), false);
  for (const auto& sp : b.spans) {
    size_t last = sp.end ? sp.end - 1 : 0;
    if (!sp.keepTail && sp.indent < 0) {
      while (last > sp.begin && (copy[last] == '\n' || copy[last] == ' ' || copy[last] == '\r')) --last;
    } else if (!sp.keepTail) {
      // Trailing lines of no more spaces than the indentation are blank lines after the text.
      size_t e = sp.end;
      while (e > sp.begin) {
        size_t le = e;
        if (copy[le - 1] == '\n') --le;
        while (le > sp.begin && copy[le - 1] == '\r') --le;
        size_t ls = le > sp.begin ? copy.rfind('\n', le - 1) : std::string::npos;
        ls = ls == std::string::npos || ls < sp.begin ? sp.begin : ls + 1;
        std::string_view l(copy.data() + ls, le - ls);
        if (l.find_first_not_of(' ') != std::string_view::npos || l.size() > static_cast<size_t>(sp.indent))
          break;
        e = ls;
      }
      last = e > sp.begin ? e - 1 : sp.begin;
    }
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
      it->second->LineComment = lines[l].comment;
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
      for (size_t p : pending) take(owner->node->Foot, p);
      pending.clear();
      take(owner->node->Foot, cursor);
    }
  };
  if (docStartLine >= 0) {
    for (; cursor < static_cast<size_t>(docStartLine) && cursor < lines.size(); ++cursor)
      take(b.doc->Head, cursor);
    ++cursor;
  }
  std::stable_sort(b.flowEnds.begin(), b.flowEnds.end(),
                   [](const Builder::FlowEnd& x, const Builder::FlowEnd& y) { return x.line < y.line; });
  size_t fe = 0;
  auto closeFlows = [&](size_t upto) {
    for (; fe < b.flowEnds.size() && static_cast<size_t>(b.flowEnds[fe].line) < upto; ++fe)
      for (size_t end = std::min(static_cast<size_t>(b.flowEnds[fe].line), lines.size()); cursor < end;
           ++cursor)
        if (lines[cursor].type != LineInfo::kBlank) take(b.flowEnds[fe].last->Foot, cursor);
  };
  for (size_t si = 0; si < b.slots.size(); ++si) {
    auto& slot = b.slots[si];
    if (slot.line < 0) continue;
    closeFlows(static_cast<size_t>(slot.line));
    size_t stop = std::min(static_cast<size_t>(slot.line), lines.size());
    if (cursor < stop && !slot.flow) feet(si, stop, slot.column);
    // Blank lines between a list item's "-" and its node are inside the item: the node is
    // written on the "-" line, so they are not kept (above the "-" they would read back as
    // another item's or be dropped on the next round).
    // (The "-" of an empty item before it, alone on its line, is that item's.)
    int prevItemLine = -1;
    for (size_t j = si; slot.item && j-- > 0;)
      if (b.slots[j].item && b.slots[j].column == slot.column && b.slots[j].line >= 0) {
        prevItemLine = b.slots[j].line;
        break;
      }
    bool afterDash = false;
    for (; cursor < stop; ++cursor) {
      if (static_cast<int>(cursor) == prevItemLine) {
        afterDash = false;
      } else if (slot.item && lines[cursor].type == LineInfo::kContent) {
        std::string_view t = lineText(static_cast<int>(cursor));
        size_t c = static_cast<size_t>(std::max(0, slot.column));
        afterDash = c < t.size() && t[c] == '-' &&
                    t.find_first_not_of(" \t", c + 1) == std::string_view::npos && OnlyIndicatorsBefore(t, c);
      }
      if (afterDash && lines[cursor].type == LineInfo::kBlank) continue;
      take(slot.node->Head, cursor);
    }
    cursor = std::max(cursor, stop);
  }
  // Below the last node, only what is indented deeper than the top node's own column
  // closes something: the top node is written at column 0, so a comment at its column
  // (or left of it) reads back as the file's own last lines, and is kept as those.
  closeFlows(lines.size());
  int topCol = 0;
  if (!b.slots.empty() && !b.slots.front().flow && b.slots.front().line >= 0)
    topCol = std::max(0, b.slots.front().column);
  feet(b.slots.size(), lines.size(), topCol);
  for (; cursor < lines.size(); ++cursor) take(b.doc->Foot, cursor);
  while (!b.doc->Foot.empty() && b.doc->Foot.back().empty()) b.doc->Foot.pop_back();
  // The line after the last content line of the root is the file's own newline.
  if (!b.doc->Content.empty()) {
    auto& h = b.doc->Content.front()->Head;
    while (!h.empty() && h.front().empty()) h.erase(h.begin());
  }
}

}  // namespace qv::yamldoc::internal
