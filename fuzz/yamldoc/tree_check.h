#pragma once
// What the YAML fuzz targets hold a document tree to: two trees that mean the same, and
// a tree that means what libfyaml's own document reader makes of the text it came from.
#include <libfyaml.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/yamldoc/yamldoc.h"

namespace qv::fuzzcheck {

using yamldoc::Kind;
using yamldoc::Node;
using yamldoc::NodePtr;

[[noreturn]] inline void Fail(const std::string& what, std::string_view input, std::string_view out = {}) {
  std::fprintf(stderr, "FAULT: %s\n--- input (%zu bytes) ---\n%.*s\n--- emitted ---\n%.*s\n---\n",
               what.c_str(), input.size(), static_cast<int>(input.size()), input.data(),
               static_cast<int>(out.size()), out.data());
  std::abort();
}

inline NodePtr DeepClone(const NodePtr& n) {
  if (!n) return nullptr;
  auto c = std::make_shared<Node>(*n);
  for (auto& k : c->Content) k = DeepClone(k);
  return c;
}

// Every comment line in document order, with the place it hangs on.
inline void Comments(const Node& n, std::vector<std::string>& out) {
  for (const auto& h : n.Head)
    if (!h.empty()) out.push_back("head " + h);
  if (!n.LineComment.empty()) out.push_back("line " + n.LineComment);
  for (const auto& c : n.Content) Comments(*c, out);
  for (const auto& f : n.Foot)
    if (!f.empty()) out.push_back("foot " + f);
}

inline std::vector<std::string> CommentTexts(const Node& n) {
  std::vector<std::string> all, texts;
  Comments(n, all);
  // White space after a comment's text is not part of it.
  for (auto& c : all) {
    std::string t = c.substr(c.find(' ') + 1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
    texts.push_back(t);
  }
  return texts;
}

// Same kinds, texts, anchors, written tags and children, node for node. "" when they agree.
inline std::string SameTree(const Node& a, const Node& b, const std::string& where = "") {
  if (a.Kind != b.Kind)
    return where + ": kind " + std::to_string(int(a.Kind)) + " vs " + std::to_string(int(b.Kind));
  if (a.Value != b.Value) return where + ": value \"" + a.Value + "\" vs \"" + b.Value + "\"";
  if (a.Anchor != b.Anchor) return where + ": anchor " + a.Anchor + " vs " + b.Anchor;
  if (a.TagExplicit != b.TagExplicit) return where + ": tag written " + a.Tag + " vs " + b.Tag;
  if (a.TagExplicit && a.Tag != b.Tag) return where + ": tag " + a.Tag + " vs " + b.Tag;
  // Quoted or plain decides whether "true" is a text or a boolean.
  bool aq = a.Kind == Kind::kScalar && a.Style != yamldoc::Style::kPlain;
  bool bq = b.Kind == Kind::kScalar && b.Style != yamldoc::Style::kPlain;
  if (a.Kind == Kind::kScalar && !a.TagExplicit && aq != bq &&
      (yamldoc::ResolvesAsNonString(a.Value) || a.Value.empty()))
    return where + ": plain/quoted changed for \"" + a.Value + "\"";
  if (a.Content.size() != b.Content.size())
    return where + ": " + std::to_string(a.Content.size()) + " vs " + std::to_string(b.Content.size()) +
           " children";
  for (size_t i = 0; i < a.Content.size(); ++i)
    if (auto d = SameTree(*a.Content[i], *b.Content[i], where + "/" + std::to_string(i)); !d.empty())
      return d;
  return {};
}

// ---- libfyaml's document reader ----

struct FyDoc {
  fy_parser* parser = nullptr;
  fy_document* doc = nullptr;
  std::string text;
  explicit FyDoc(std::string_view in) : text(in) {
    fy_parse_cfg cfg{};
    cfg.flags = static_cast<fy_parse_cfg_flags>(qv::yamldoc::ReaderFlags());
    fy_diag_cfg dc;
    fy_diag_cfg_default(&dc);
    dc.fp = nullptr;
    dc.output_fn = [](fy_diag*, void*, const char*, size_t) {};
    cfg.diag = fy_diag_create(&dc);
    parser = fy_parser_create(&cfg);
    if (cfg.diag) fy_diag_unref(cfg.diag);
    if (!parser || fy_parser_set_string(parser, text.data(), text.size()) != 0) return;
    doc = fy_parse_load_document(parser);
    if (doc && fy_parser_get_stream_error(parser)) {
      fy_parse_document_destroy(parser, doc);
      doc = nullptr;
    }
  }
  ~FyDoc() {
    if (doc) fy_parse_document_destroy(parser, doc);
    if (parser) fy_parser_destroy(parser);
  }
  FyDoc(const FyDoc&) = delete;
  FyDoc& operator=(const FyDoc&) = delete;
  fy_node* root() const { return doc ? fy_document_root(doc) : nullptr; }
};

inline std::string FyTag(fy_node* n) {
  size_t len = 0;
  const char* t = fy_node_get_tag(n, &len);
  if (!t) return {};
  std::string s(t, len);
  if (s.rfind("tag:yaml.org,2002:", 0) == 0) s = "!!" + s.substr(18);
  return s;
}

// libfyaml's text of a scalar of a document read from `src`; none for a single-quoted text
// with more than one "''" escape, which the library may misread (and leak on) while both of
// the system's readers decode it themselves.
inline std::optional<std::string> FyText(fy_node* n, std::string_view src) {
  if (fy_node_get_type(n) == FYNT_SCALAR) {
    fy_token* t = fy_node_get_scalar_token(n);
    const fy_mark* b = t ? fy_token_start_mark(t) : nullptr;
    const fy_mark* e = t ? fy_token_end_mark(t) : nullptr;
    // A block text with no lines at the very end of the input: the library hands out a byte
    // past the input for it, while it holds nothing (the Core's reader reads it so too).
    if ((fy_node_get_style(n) == FYNS_LITERAL || fy_node_get_style(n) == FYNS_FOLDED) && b && e &&
        e->input_pos <= b->input_pos)
      return std::string();
    if (fy_node_get_style(n) == FYNS_SINGLE_QUOTED && b && e && b->input_pos <= e->input_pos &&
        e->input_pos <= src.size()) {
      // Two escapes are enough when lines of white space come between ("'\n\n''\n\n\n''\n\n'").
      std::string_view q = src.substr(b->input_pos, e->input_pos - b->input_pos);
      size_t escapes = 0;
      for (size_t i = q.find("''"); i != std::string_view::npos; i = q.find("''", i + 2)) ++escapes;
      if (escapes >= 2) return std::nullopt;
    }
  }
  // A text the library would cut short (and leak on), which both readers refuse; libfyaml
  // read `src` as it is, the document layer with a lone CR as a line feed.
  if (fy_node_get_type(n) == FYNT_SCALAR && fy_node_get_style(n) == FYNS_SINGLE_QUOTED &&
      src.find('\r') != std::string_view::npos)
    return std::nullopt;
  if (fy_node_get_type(n) == FYNT_SCALAR && yamldoc::CutsText(fy_node_get_scalar_token(n), src))
    return std::nullopt;
  size_t len = 0;
  const char* s = fy_node_get_scalar(n, &len);
  return s ? std::string(s, len) : std::string();
}

inline std::string FyAnchor(fy_node* n) {
  fy_anchor* a = fy_node_get_anchor(n);
  if (!a) return {};
  size_t len = 0;
  const char* t = fy_anchor_get_text(a, &len);
  return t ? std::string(t, len) : std::string();
}

// Our node against libfyaml's reading of the same place. A missing libfyaml node is an
// empty plain scalar (a key with no value); `src` is the text libfyaml read `f` from.
inline std::string MatchesFy(const Node& a, fy_node* f, std::string_view src, const std::string& where = "") {
  if (!f) {
    if (a.Kind == Kind::kScalar && a.Value.empty() && a.Style == yamldoc::Style::kPlain) return {};
    return where + ": libfyaml has no node";
  }
  if (fy_node_is_alias(f)) {
    if (a.Kind != Kind::kAlias || a.Value != FyText(f, src)) return where + ": alias differs";
    return {};
  }
  if (a.Anchor != FyAnchor(f)) return where + ": anchor " + a.Anchor + " vs libfyaml " + FyAnchor(f);
  if (a.TagExplicit && a.Tag != FyTag(f)) return where + ": tag " + a.Tag + " vs libfyaml " + FyTag(f);
  switch (fy_node_get_type(f)) {
    case FYNT_SCALAR: {
      if (a.Kind != Kind::kScalar) return where + ": libfyaml reads a scalar";
      if (auto t = FyText(f, src); t && a.Value != *t)
        return where + ": value \"" + a.Value + "\" vs libfyaml \"" + *t + "\"";
      bool plain = fy_node_get_style(f) == FYNS_PLAIN;
      // Plain or quoted decides what "true" or "" mean; for other texts it is only a style.
      if (!a.TagExplicit && plain != (a.Style == yamldoc::Style::kPlain) &&
          (a.Value.empty() || yamldoc::ResolvesAsNonString(a.Value)))
        return where + ": plain differs from libfyaml";
      return {};
    }
    case FYNT_SEQUENCE: {
      if (a.Kind != Kind::kSequence) return where + ": libfyaml reads a sequence";
      if (static_cast<size_t>(fy_node_sequence_item_count(f)) != a.Content.size())
        return where + ": item count differs from libfyaml";
      void* it = nullptr;
      for (size_t i = 0; i < a.Content.size(); ++i) {
        fy_node* c = fy_node_sequence_iterate(f, &it);
        if (auto d = MatchesFy(*a.Content[i], c, src, where + "/" + std::to_string(i)); !d.empty()) return d;
      }
      return {};
    }
    case FYNT_MAPPING: {
      if (a.Kind != Kind::kMapping) return where + ": libfyaml reads a mapping";
      if (static_cast<size_t>(fy_node_mapping_item_count(f)) * 2 != a.Content.size())
        return where + ": pair count differs from libfyaml";
      void* it = nullptr;
      for (size_t i = 0; i < a.Content.size(); i += 2) {
        fy_node_pair* p = fy_node_mapping_iterate(f, &it);
        if (!p) return where + ": libfyaml has fewer pairs";
        std::string w = where + "/" + std::to_string(i);
        if (auto d = MatchesFy(*a.Content[i], fy_node_pair_key(p), src, w + "k"); !d.empty()) return d;
        if (auto d = MatchesFy(*a.Content[i + 1], fy_node_pair_value(p), src, w + "v"); !d.empty()) return d;
      }
      return {};
    }
  }
  return where + ": unknown libfyaml node";
}

}  // namespace qv::fuzzcheck
