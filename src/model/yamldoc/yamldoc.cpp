#include "model/yamldoc/yamldoc.h"

#include <regex>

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

bool IsStreamChar(int32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0x7E) || r == 0x85 ||
         (r >= 0xA0 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) || r >= 0x10000;
}

}  // namespace qv::yamldoc
