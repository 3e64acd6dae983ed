#pragma once
// Strict reading of one YAML document into plain records: every mapping names the keys it
// accepts, a key repeated within one mapping is refused, and scalars convert only to the
// types they spell. Internal to the config package.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/yamldoc/yamldoc.h"

struct fy_node;
struct fy_document;
struct fy_parser;
struct fy_diag;

namespace qv::config::yaml {

class Reader;
using Handler = std::function<bool(Reader&, fy_node*)>;
struct Field {
  const char* Key;
  Handler Read;
};

class Reader {
 public:
  Reader() = default;
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // At most this many anchors and aliases together: the library's tree costs time that
  // grows faster than their count, and a configuration needs few.
  static constexpr size_t kMaxAnchors = 1000;

  // Loads the stream's one document. False with Error() set on a syntax error anywhere in
  // the stream, a second document, a file past the size, depth or anchor bounds, or an
  // empty document.
  bool Load(std::string_view data);
  // As Load, but an empty document is not an error (Root() is then null or a null scalar).
  bool LoadStream(std::string_view data);
  fy_node* Root() const;
  // The loaded document as a document-layer tree (no comments; styles only plain or quoted).
  yamldoc::NodePtr Tree() const;

  // Each returns false with Error() set; a null node leaves the target as it was.
  bool Mapping(fy_node* n, const char* type, const std::vector<Field>& fields);
  bool AnyMapping(fy_node* n, std::map<std::string, std::string>& out);
  bool Text(fy_node* n, std::string& out);
  bool Bool(fy_node* n, bool& out);
  bool OptBool(fy_node* n, std::optional<bool>& out);
  bool Int64(fy_node* n, int64_t& out);
  bool TextList(fy_node* n, std::vector<std::string>& out);
  // Each element of a sequence read by `element`.
  bool Sequence(fy_node* n, const std::function<bool(Reader&, fy_node*)>& element);

  bool IsNull(fy_node* n);
  const std::string& Error() const { return error_; }

 private:
  fy_parser* NewParser(std::string_view data);
  bool Scan(std::string_view data);
  fy_node* Resolve(fy_node* n);
  bool Fail(fy_node* n, const std::string& msg);
  static int Line(fy_node* n);
  std::string Kind(fy_node* n);

  std::string input_;  // what the parser reads; outlives it
  fy_parser* parser_ = nullptr;
  fy_diag* diag_ = nullptr;
  fy_document* doc_ = nullptr;
  std::string error_;
  std::string diag_text_;
  bool unsafe_to_free_ = false;  // a complaint after which the library cannot free its parser
  bool ignoring_ = false;        // the complaint being written is one YAML ignores
  // Aliases may point at the same node many times; a bound on visits keeps a small file from
  // expanding into an endless read.
  size_t budget_ = 1'000'000;
  friend void DiagOut(fy_diag*, void*, const char*, size_t);
};

}  // namespace qv::config::yaml
