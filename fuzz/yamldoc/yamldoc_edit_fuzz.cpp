// Edits of a configuration's top mapping, through the store's helpers, then Emit and
// Parse: the edited keys read back as exactly the values set, and every other pair as
// it was. Input: a YAML document, a NUL byte, then the bytes that choose the edits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "core/setup/store.h"
#include "tree_check.h"

using namespace qv::fuzzcheck;
namespace yd = qv::yamldoc;

namespace {

// Ordinary configuration keys mixed with texts that YAML reads as something else when written
// bare, such as a boolean, a null, an alias or a comment. Emit has to quote or escape those for
// the key to read back.
const char* const kKeys[] = {
    "server", "transports", "servers", "killswitch", "global",    "current", "dns",   "rules",  "owner_sid",
    "a b",    "true",       "~",       "",           "中文",      "k:",      "#k",    "-",      "- x",
    "key: v", "\"q\"",      "'s'",     "tab\there",  "new\nline", "&a",      "*a",    "!!str",  "? x",
    "[x]",    "{x}",        "0755",    "null",       "x #c",      "x: ",     " lead", "trail ", "|",
    ">",      "%",          "@",       "`",          "..."};
// Values chosen for the same reason: lookalikes of other types, line breaks at either end, blanks,
// indicators and control characters.
const char* const kTexts[] = {"true",      "false",
                              "0755",      "~",
                              "- x",       "key: v",
                              "#",         "# c",
                              "\"",        "'",
                              "\"x\"",     "'x'",
                              "a\nb",      "\n",
                              "a\n",       "\n\nb\n\n",
                              "中文",      "\ttab",
                              "tab\t",     "a\tb",
                              "",          " ",
                              "  x  ",     "yes",
                              "no",        "on",
                              "1e3",       "0x1F",
                              ".inf",      "2024-01-02",
                              "12:30",     "vless://a@b:443?x=1#hk",
                              "[1, 2]",    "{a: 1}",
                              "&x",        "*x",
                              "!tag",      "|",
                              ">-",        "%x",
                              "@x",        "`x",
                              "---",       "...",
                              "x: y: z",   "a #b",
                              "a# b",      "\\",
                              "\\n",       "\x7f",
                              "\r",        "a\r\nb",
                              "é\xcc\x81", "\xe2\x80\xa8",
                              "-",         "?",
                              ":",         ",",
                              "null",      "Null",
                              "0",         "-1",
                              "+1",        "1_000",
                              "0b101",     "0o17",
                              ".5",        "1.",
                              "y",         "n",
                              "=",         "<<"};

// A cursor over the bytes that choose the edits. Past the end it gives zeros and shorter strings
// instead of failing, so every input is a usable list of edits.
struct Bytes {
  std::string_view s;
  size_t pos = 0;
  bool done() const { return pos >= s.size(); }
  uint8_t next() { return done() ? 0 : static_cast<uint8_t>(s[pos++]); }
  std::string take(size_t n) {
    // The length is cut to what is left, which keeps pos within s and substr from throwing: with 3
    // bytes left, take(10) returns 3.
    n = std::min(n, s.size() - std::min(pos, s.size()));
    std::string out(s.substr(pos, n));
    pos += n;
    return out;
  }
};

// Decodes one rune at a time and stops at the first negative one. Empty text counts as valid.
bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = qv::base::DecodeRune(s, i);
    if (r < 0) return false;
    i += n;
  }
  return true;
}

// One entry of the model, the expected top mapping in order. An edit sets touched, and the
// comments of such a pair are no longer compared.
struct Pair {
  NodePtr key, value;
  bool touched = false;
};

// Compares an expected node with the one read back, child by child, and returns the first
// difference or an empty string. The two sides are not interchangeable: want decides which rules
// apply.
std::string Means(const Node& want, const Node& got, const std::string& where) {
  if (want.Kind != got.Kind) return where + ": kind differs";
  if (want.Value != got.Value) return where + ": value \"" + want.Value + "\" vs \"" + got.Value + "\"";
  if (want.Anchor != got.Anchor) return where + ": anchor differs";
  // A negative line marks a node made by an edit; Loaded raises the lines of nodes from the file
  // to 0 or more.
  bool fresh = want.Line < 0;
  if (want.Kind == Kind::kScalar) {
    bool plain = got.Style == yd::Style::kPlain;
    bool special = want.Value.empty() || yd::ResolvesAsNonString(want.Value);
    // A text set to "true" must come back quoted or with a written !!str tag, since a plain true
    // would be a boolean.
    if (fresh && want.Tag == "!!str" && plain && special && !(got.TagExplicit && got.Tag == "!!str"))
      return where + ": text \"" + want.Value + "\" reads as another type";
    if (fresh && want.Tag == "!!bool" && !plain) return where + ": boolean written as a text";
    // For a node from the file, only a value whose type hangs on its quotes must keep them: a
    // plain ~ stays plain, while an ordinary word may change style.
    if (!fresh && special && !want.TagExplicit && plain != (want.Style == yd::Style::kPlain))
      return where + ": plain/quoted changed";
  }
  // An edit's node has a tag that need not be written out, so only tags from the file are
  // compared.
  if (!fresh && (want.TagExplicit != got.TagExplicit || (want.TagExplicit && want.Tag != got.Tag)))
    return where + ": tag differs";
  if (want.Content.size() != got.Content.size()) return where + ": child count differs";
  for (size_t i = 0; i < want.Content.size(); ++i)
    if (auto d = Means(*want.Content[i], *got.Content[i], where + "/" + std::to_string(i)); !d.empty())
      return d;
  return {};
}

// A clone of what the file held, marked as read (a text with no source, such as an empty
// key, has no line of its own, which would make it look like one an edit set).
NodePtr Loaded(const NodePtr& n) {
  // The clone keeps the model apart from the live tree, which the store's helpers change in place.
  auto c = DeepClone(n);
  std::vector<Node*> todo{c.get()};
  while (!todo.empty()) {
    Node* x = todo.back();
    todo.pop_back();
    if (x->Line < 0) x->Line = 0;
    for (auto& k : x->Content) todo.push_back(k.get());
  }
  return c;
}

// A mapping that uses a mapping or a list as a key. Comment lines around such keys are kept
// in their order (the round-trip target holds them to that) but may come back on a
// neighbouring pair.
bool CollectionKeys(const Node& n) {
  // Content alternates key and value, so a step of two visits the keys alone.
  if (n.Kind == Kind::kMapping)
    for (size_t i = 0; i < n.Content.size(); i += 2)
      if (n.Content[i]->Kind == Kind::kMapping || n.Content[i]->Kind == Kind::kSequence) return true;
  // One such key at any depth is enough to turn off the comment check for the whole document.
  for (const auto& c : n.Content)
    if (CollectionKeys(*c)) return true;
  return false;
}

NodePtr FreshSeq(const std::vector<std::string>& items) {
  auto s = yd::NewSequence();
  for (const auto& t : items) s->Content.push_back(yd::NewScalar(t));
  return s;
}

}  // namespace

// Applies each edit twice, to the parsed tree through the store's helpers and to a plain list of
// pairs, then emits the tree, parses it again and holds the result to the list.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t nul = all.find('\0');
  // Without a NUL the whole input is the document and there are no edits, which leaves a plain
  // round trip.
  std::string_view in = all.substr(0, nul);
  Bytes ops{nul == std::string_view::npos ? std::string_view() : all.substr(nul + 1)};

  auto loaded = qv::setup::ParseConfigRoot("config.yaml", std::string(in));
  if (!loaded.ok()) return 0;
  NodePtr root = loaded->Root;
  bool collectionKeys = CollectionKeys(*root);
  // The head lines are copied now because the comparison needs them as they were before the edits.
  auto rootHead = std::make_shared<Node>();
  rootHead->Head = root->Head;
  std::vector<Pair> model;
  std::vector<std::string> known;
  for (size_t i = 0; i + 1 < root->Content.size(); i += 2) {
    model.push_back({Loaded(root->Content[i]), Loaded(root->Content[i + 1])});
    if (root->Content[i]->Kind == Kind::kScalar) known.push_back(root->Content[i]->Value);
  }
  // The loop above would silently pass over a last key with no value.
  if (root->Content.size() % 2) Fail("root mapping with an odd number of children", in);

  bool notText = false;  // an edit set bytes that are not UTF-8: Emit must refuse them
  // The first byte picks the source: from 0xc0 up, its low five bits give the length of a raw key
  // (0xc3 takes 3 bytes); from 0x80, a key the file already has; otherwise the table, which also
  // serves when the file has no scalar key.
  auto key = [&]() -> std::string {
    uint8_t b = ops.next();
    if (b >= 0xc0) {
      std::string k = ops.take(b & 0x1f);
      notText |= !ValidUTF8(k);
      return k;
    }
    if (b >= 0x80 && !known.empty()) return known[b % known.size()];
    return kKeys[b % std::size(kKeys)];
  };
  // As for keys, but a raw text can be up to 63 bytes long, and every byte below 0xc0 indexes the
  // table.
  auto text = [&]() -> std::string {
    uint8_t b = ops.next();
    if (b >= 0xc0) {
      std::string t = ops.take(b & 0x3f);
      notText |= !ValidUTF8(t);
      return t;
    }
    return kTexts[b % std::size(kTexts)];
  };
  auto texts = [&]() {
    std::vector<std::string> v;
    for (int n = ops.next() % 4; n > 0; --n) v.push_back(text());
    return v;
  };
  // Returns the first match, so with duplicate keys the model expects an edit to act on the first
  // pair. The pointer goes stale once model grows or shrinks, which is why each step looks it up
  // anew.
  auto first = [&](const std::string& k) -> Pair* {
    for (auto& p : model)
      if (p.key->Kind == Kind::kScalar && p.key->Value == k) return &p;
    return nullptr;
  };
  std::string log;
  // A step that runs out of bytes halfway still completes, on zeros.
  for (int step = 0; step < 16 && !ops.done(); ++step) {
    uint8_t op = ops.next() % 5;
    std::string k = key();
    Pair* p = first(k);
    switch (op) {
      case 0: {
        std::string t = text();
        log += "SetScalar(" + k + ", " + t + ")\n";
        qv::setup::SetScalar(root, k, t);
        auto n = yd::NewScalar(t);
        if (p) {
          // The replaced value's anchor is expected to survive, as aliases elsewhere may refer to
          // it.
          n->Anchor = p->value->Anchor;
          p->value = n;
          p->touched = true;
        } else {
          model.push_back({yd::NewScalar(k), n, true});
        }
        break;
      }
      case 1: {
        bool b = ops.next() & 1;
        log += "SetBool(" + k + ")\n";
        qv::setup::SetBool(root, k, b);
        auto n = yd::NewScalar(b ? "true" : "false", "!!bool");
        if (p) {
          n->Anchor = p->value->Anchor;
          p->value = n;
          p->touched = true;
        } else {
          model.push_back({yd::NewScalar(k), n, true});
        }
        break;
      }
      case 2: {
        auto v = texts();
        log += "SetSequence(" + k + ")\n";
        qv::setup::SetSequence(root, k, v);
        if (p) {
          p->value = FreshSeq(v);
          p->touched = true;
        } else {
          model.push_back({yd::NewScalar(k), FreshSeq(v), true});
        }
        break;
      }
      case 3: {
        auto v = texts();
        log += "FindOrCreateSequence(" + k + ")\n";
        auto seq = qv::setup::FindOrCreateSequence(root, k);
        // The items go straight into the returned node, which is part of the document's tree.
        for (const auto& t : v) seq->Content.push_back(yd::NewScalar(t));
        if (p && p->value->Kind == Kind::kSequence) {
          for (const auto& t : v) p->value->Content.push_back(yd::NewScalar(t));
          p->touched = true;
        } else {
          // A value that is not a list is not converted in place: the model drops the old pair and
          // expects the new one at the end.
          if (p) model.erase(model.begin() + (p - model.data()));
          model.push_back({yd::NewScalar(k), FreshSeq(v), true});
        }
        break;
      }
      default:
        log += "RemoveKey(" + k + ")\n";
        // The return value must tell whether the key was there.
        if (qv::setup::RemoveKey(root, k) != (p != nullptr)) Fail("RemoveKey disagrees with the model", in);
        if (p) model.erase(model.begin() + (p - model.data()));
    }
  }

  auto out = yd::Emit(loaded->Doc);
  if (notText) {
    // Bytes that are not UTF-8 either were cut or overwritten by a later edit, or make Emit refuse.
    if (out.ok() && !ValidUTF8(*out)) Fail("Emit wrote bytes that are not UTF-8\n" + log, in, *out);
    return 0;
  }
  if (!out.ok()) Fail("Emit failed after edits:\n" + log, in);
  auto back = qv::setup::ParseConfigRoot("config.yaml", *out);
  if (!back.ok()) Fail("edited text does not parse: " + back.error().Message() + "\n" + log, in, *out);
  NodePtr got = back->Root;
  // Checked before the loop, which indexes got by the model's size.
  if (got->Content.size() != model.size() * 2) Fail("pair count differs after edits:\n" + log, in, *out);
  // Pairs are matched by position, so a changed order fails as well.
  for (size_t i = 0; i < model.size(); ++i) {
    std::string w = "pair " + std::to_string(i);
    if (auto d = Means(*model[i].key, *got->Content[2 * i], w + " key"); !d.empty())
      Fail(d + "\n" + log, in, *out);
    if (auto d = Means(*model[i].value, *got->Content[2 * i + 1], w + " value"); !d.empty())
      Fail(d + "\n" + log, in, *out);
    // Lines above the first key are written where the mapping's own head goes, so they
    // read back as either's.
    auto keyComments = [&](const Node& key, const Node& map) {
      auto c = CommentTexts(key);
      if (i == 0) {
        // A bare node with just the head lines keeps CommentTexts from descending into the
        // mapping's pairs.
        Node head;
        head.Head = map.Head;
        auto h = CommentTexts(head);
        c.insert(c.begin(), h.begin(), h.end());
      }
      return c;
    };
    if (!model[i].touched && !collectionKeys &&
        (keyComments(*model[i].key, *rootHead) != keyComments(*got->Content[2 * i], *got) ||
         CommentTexts(*model[i].value) != CommentTexts(*got->Content[2 * i + 1])))
      Fail(w + ": comments of an untouched pair changed\n" + log, in, *out);
  }
  // Comparing the emitted bytes also catches drift in layout, which Means does not look at.
  auto again = yd::Emit(back->Doc);
  if (!again.ok() || *again != *out) Fail("a second round changes the edited text\n" + log, in, *out);
  // libfyaml serves as a second reader only where it accepts the input; a document it refuses from
  // the start proves nothing about the edits.
  FyDoc fa(in);
  if (fa.doc) {
    FyDoc fb(*out);
    if (!fb.doc) Fail("libfyaml reads the input but not the edited text\n" + log, in, *out);
    // The source passed along must be the edited text, because token positions in fb refer to it.
    if (auto m = MatchesFy(*got, fb.root(), *out); !m.empty())
      Fail("libfyaml reads the edited text differently: " + m + "\n" + log, in, *out);
  }
  return 0;
}
