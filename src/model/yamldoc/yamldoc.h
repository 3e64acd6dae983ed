#pragma once
// A YAML document tree that keeps what a person wrote: comments (above a node, at the
// end of its line, after the last node), key order, duplicate keys, styles, anchors
// and tags. Edits change this tree and Emit writes the whole document back with four
// spaces per level, so everything an edit did not touch reads back as it was.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct fy_parser;
struct fy_token;

namespace qv::yamldoc {

enum class Kind { kDocument, kSequence, kMapping, kScalar, kAlias };
enum class Style { kAny, kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded, kFlow, kBlock };

struct Node;
using NodePtr = std::shared_ptr<Node>;

struct Node {
  yamldoc::Kind Kind = yamldoc::Kind::kScalar;
  yamldoc::Style Style = yamldoc::Style::kAny;
  std::string Tag;               // "!!str", "!!bool", "!!map", ... ("" when the source gave none)
  bool TagExplicit = false;     // the source wrote the tag; it is written back
  std::string Value;             // a scalar's text, or an alias's anchor name
  std::string Anchor;            // "&name" without the ampersand
  std::vector<NodePtr> Content;  // a mapping alternates key, value; a document holds its top node

  // Comment lines as written ("# text"); head and foot lines may include "" for blank lines.
  std::vector<std::string> Head;
  std::string LineComment;  // "# text" at the end of the node's line
  // The document node: lines after the last node. A key or a list item: the comments
  // indented under its value that close it before the text dedents.
  std::vector<std::string> Foot;

  // The untouched source text of a scalar, so it is written back as it was: byte for
  // byte on one line; a text over several lines keeps its line breaks and is only
  // re-indented; a block text is its indicator ("|", ">-") and its lines. Any edit of
  // value or style must clear it (the setters here do).
  std::string Raw;
  int Line = -1;      // 0-based line where the node starts in the source
  int Column = -1;    // 0-based column where it starts (a block list: its first "-")
  bool CRLF = false;  // the document node: the source ended its lines with CR LF

  void SetScalar(std::string text, std::string tagName, yamldoc::Style st);
};

// Bounds on what either YAML reader of the system takes: a hostile or broken file is
// refused with a clear error before it costs much time, memory or stack.
inline constexpr size_t kMaxBytes = 4 << 20;
inline constexpr int kMaxDepth = 64;

// The libfyaml parse flags (fy_parse_cfg_flags) of both YAML readers of the system, so that
// a text means the same to the editor as it does to the Core.
unsigned ReaderFlags();

// Ends a libfyaml parser of either reader. After some complaints (a tab before a block
// indicator inside an explicit key, "?\n a:\t:") the library's own clean-up follows a broken
// pointer and takes the process down; a reader that saw one (`UnsafeToFree` of any of its
// complaints) passes true, and the parser is kept, reachable, for the life of the process: a
// file refused that way costs a few kilobytes, not the process.
bool UnsafeToFree(std::string_view complaint);
void EndParser(fy_parser* p, bool unsafeToFree);

// True when a reader's complaint about line `line` (1-based) of `input` is the warning for a
// reserved directive ("%FOO bar", "%YAM 1.1") that stands before the document, with only
// blank lines, comments and other directives above it: YAML ignores such a directive, and so
// do both readers. The same directive after the document has begun would make the library
// drop a line of the document, and stays refused.
bool IsIgnoredDirective(std::string_view complaint, std::string_view input, int line);

// The text of a token (a scalar, an anchor or an alias name) as both readers of the system
// read it; `input` is what the parser was given (the token's marks count into it). A
// single-quoted text is decoded here from its source: libfyaml reads every escape after the
// first of a run of "''" escapes as two quotes, cuts the text to the length it expected
// ('a''''b' comes out as "a'''") and leaks the buffer it grew on the way.
std::string TokenText(fy_token* t, std::string_view input);
// True when libfyaml would hand out the text of this scalar token of `input` cut short: it
// formats more text than it made room for (seen with tabs in block texts), and then also
// leaks the buffer it grew. Both readers refuse such a file before asking for the text.
bool CutsText(fy_token* t, std::string_view input);

// Parses one YAML document. An empty input gives a document node with no content.
base::Result<NodePtr> Parse(std::string_view bytes);
// Writes the document (or a bare top node) back.
base::Result<std::string> Emit(const NodePtr& doc);

NodePtr NewScalar(std::string text, std::string tag = "!!str");
NodePtr NewMapping();
NodePtr NewSequence(Style style = Style::kBlock);
NodePtr NewDocument(NodePtr top);

// Where `got` means something other than `want`: kinds, texts, anchors, aliases, tags, and
// plain or quoted where that decides what a text is ("" when they mean the same). Comments,
// styles and layout are not compared. Either may be a document node or its top node; an
// empty document is a null plain scalar.
std::string Differs(const Node& want, const Node& got);

// True when a plain scalar with this text would read back as something other than a
// text (a number, a boolean, null, a time).
bool ResolvesAsNonString(std::string_view text);

// True for a character a YAML stream may hold: tab, line feed, carriage return, NEL and
// the printable characters (not the other controls, surrogates, U+FFFE or U+FFFF).
// A negative rune (a byte that is not UTF-8) is not one.
bool IsStreamChar(int32_t r);

}  // namespace qv::yamldoc
