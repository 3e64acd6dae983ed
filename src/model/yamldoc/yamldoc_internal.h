#pragma once
// What the reader of the document layer hands to comment attachment: the tree as built,
// the source spans its texts cover and the places comment lines may hang on.
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "model/yamldoc/yamldoc.h"

namespace qv::yamldoc::internal {

struct Span {
  size_t begin, end;
  bool keepTail = false;  // a "|+" text: its trailing blank lines are part of it
  int indent = -1;        // a block text: the indentation of its lines (a line of more spaces is text)
};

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
  // Where each flow collection closes and the slot of its last item: comment lines before
  // the closing bracket close that item.
  struct FlowEnd {
    int line;
    NodePtr last;
  };
  std::vector<FlowEnd> flowEnds;

  void Add(const NodePtr& n) {
    if (stack.empty()) {
      doc->Content.push_back(n);
      slots.push_back({n, n->Line, n->Column, false});
      return;
    }
    auto& parent = stack.back();
    bool flow = parent->Style == Style::kFlow;
    if (parent->Kind == Kind::kMapping) {
      bool isKey = expectKey.back();
      expectKey.back() = !isKey;
      // A block key stands at its mapping's column, where it is written, even when the
      // source put it elsewhere (after a "?" on the line above).
      if (isKey) slots.push_back({n, n->Line, flow || parent->Column < 0 ? n->Column : parent->Column, flow});
    } else {
      // A list item stands where its "-" does.
      slots.push_back({n, n->Line, flow ? n->Column : parent->Column, flow, !flow});
    }
    parent->Content.push_back(n);
  }

  void Open(const NodePtr& n) {
    Add(n);
    stack.push_back(n);
    expectKey.push_back(true);
  }
};

// The source line (0-based) that holds byte `pos`.
inline int LineOf(std::string_view src, size_t pos, const std::vector<size_t>& lineStarts) {
  (void)src;
  auto it = std::upper_bound(lineStarts.begin(), lineStarts.end(), pos);
  return static_cast<int>(it - lineStarts.begin()) - 1;
}
// Hangs the comment and blank lines of the source on the tree's nodes (head, line and foot
// comments); `docStartLine` is the line of an explicit "---" (-1 for none).
void AttachComments(Builder& b, const std::string& copy, const std::vector<size_t>& lineStarts,
                    int docStartLine);

// Why the emitter could not write this tree back as it reads ("" when it can).
std::string Unwritable(const Node& n);

}  // namespace qv::yamldoc::internal
