#include "model/yamldoc/yamldoc.h"

#include "model/config/config.h"

#include <gtest/gtest.h>
#include <libfyaml.h>

#include <algorithm>

namespace qv::yamldoc {
namespace {

std::string RoundTrip(const std::string& in) {
  auto doc = Parse(in);
  EXPECT_TRUE(doc.ok()) << doc.error().Message();
  if (!doc.ok()) return {};
  auto out = Emit(*doc);
  EXPECT_TRUE(out.ok());
  return out.ok() ? *out : std::string();
}

TEST(YamlDoc, FourSpaceFileRoundTripsByteForByte) {
  const std::string in =
      "# qv configuration\n"
      "\n"
      "server: \"vless://a@b:443?x=1#hk\" # the main server\n"
      "killswitch: true\n"
      "servers:\n"
      "    # first\n"
      "    - name: hk\n"
      "      link: 'trojan://p@h:443'\n"
      "    - name: jp # tokyo\n"
      "      link: x\n"
      "rules:\n"
      "    - direct:\n"
      "          - \"*.cn\"\n"
      "          - 10.0.0.0/8\n"
      "      proxy: [a.com, b.com]\n"
      "empty: {}\n"
      "none:\n"
      "anchors: &a\n"
      "    k: v\n"
      "ref: *a\n"
      "note: |\n"
      "    line one\n"
      "      indented\n"
      "\n"
      "# trailing words\n";
  EXPECT_EQ(RoundTrip(in), in);
}

// Same kinds, texts, anchors and written tags, node for node.
void ExpectSameTree(const NodePtr& a, const NodePtr& b, const std::string& where) {
  ASSERT_EQ(a->Kind, b->Kind) << where;
  EXPECT_EQ(a->Value, b->Value) << where;
  EXPECT_EQ(a->Anchor, b->Anchor) << where;
  if (a->TagExplicit) EXPECT_EQ(a->Tag, b->Tag) << where;
  ASSERT_EQ(a->Content.size(), b->Content.size()) << where;
  for (size_t i = 0; i < a->Content.size(); ++i)
    ExpectSameTree(a->Content[i], b->Content[i], where + "/" + std::to_string(i));
}

std::vector<std::string> Comments(const Node& n) {
  std::vector<std::string> out(n.Head.begin(), n.Head.end());
  out.erase(std::remove(out.begin(), out.end(), std::string()), out.end());
  if (!n.LineComment.empty()) out.push_back(n.LineComment);
  for (const auto& c : n.Content) {
    auto sub = Comments(*c);
    out.insert(out.end(), sub.begin(), sub.end());
  }
  for (const auto& f : n.Foot)
    if (!f.empty()) out.push_back(f);
  return out;
}

// Files as people write them. Each is already in the four-space layout, so what comes
// back must be the same bytes, and it must read back as the same tree.
TEST(YamlDoc, HandWrittenFilesRoundTripAsWritten) {
  const std::string cases[] = {
      // Comments between list items, and commented-out entries closing a list.
      "servers:\n"
      "    # first\n"
      "    - name: hk # hong kong\n"
      "      # the link\n"
      "      link: x\n"
      "\n"
      "    # between\n"
      "    - name: jp\n"
      "      link: y\n"
      "      # end of jp\n"
      "    # - name: old\n"
      "    #   link: z\n"
      "\n"
      "current: hk\n",
      // Comments closing nested mappings at each depth, and one at the end of the file.
      "nested:\n"
      "    a:\n"
      "        b:\n"
      "            c: 1\n"
      "            # deep\n"
      "        # middle\n"
      "    # shallow\n"
      "rules:\n"
      "    proxy:\n"
      "        - google.com\n"
      "        # - old.com\n"
      "# the end\n",
      // A document start marker with comments above it, tabs inside comments.
      "# qv\n"
      "#\ttabbed\n"
      "\n"
      "---\n"
      "a: 1 # one\ttwo\n",
      // An empty document: its marker and a comment.
      "---\n"
      "# nothing yet\n",
      // Empty values of every kind.
      "a:\n"
      "b: ''\n"
      "c: \"\"\n"
      "d: ~\n"
      "e: {}\n"
      "f: []\n"
      "g: x\n",
      // Texts over several lines keep their line breaks.
      "plain: a plain\n"
      "    text over lines\n"
      "double: \"a quoted\n"
      "\n"
      "    text\"\n"
      "single: 'it''s\n"
      "    here' # after\n",
      // Block texts keep their indicator and their lines.
      "lit: |\n"
      "    one\n"
      "      two\n"
      "\n"
      "folded: >-\n"
      "    fold\n"
      "    me\n"
      "\n"
      "    again\n"
      "keep: |+ # kept\n"
      "    a\n"
      "\n"
      "\n"
      "list:\n"
      "    - >\n"
      "      item\n"
      "    - x\n",
      // A flow list with comments inside.
      "direct: [\n"
      "    a.com, # first\n"
      "    # own line\n"
      "    b.com\n"
      "    ] # after\n"
      "flow: {a: 1, b: [x, y]}\n",
      // Anchors, aliases, merge keys and written tags.
      "base: &b\n"
      "    k: v\n"
      "use:\n"
      "    <<: *b\n"
      "    n: !!str 123\n",
  };
  for (const auto& in : cases) {
    auto doc = Parse(in);
    ASSERT_TRUE(doc.ok()) << in << doc.error().Message();
    auto out = Emit(*doc);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, in);
    auto back = Parse(*out);
    ASSERT_TRUE(back.ok()) << *out;
    ExpectSameTree(*doc, *back, in);
  }
}

TEST(YamlDoc, WindowsLineEndingsAreKept) {
  const std::string in =
      "a: 1 # one\r\n"
      "list:\r\n"
      "    - p\r\n"
      "    # mid\r\n"
      "    - q\r\n"
      "lit: |\r\n"
      "    one\r\n"
      "    two\r\n"
      "text: \"over\r\n"
      "    lines\"\r\n";
  auto doc = Parse(in);
  ASSERT_TRUE(doc.ok());
  auto root = (*doc)->Content[0];
  EXPECT_EQ(root->Content[5]->Value, "one\ntwo\n");
  EXPECT_EQ(root->Content[7]->Value, "over lines");
  root->Content.push_back(NewScalar("new"));
  root->Content.push_back(NewScalar("v"));
  EXPECT_EQ(*Emit(*doc), in + "new: v\r\n");
}

TEST(YamlDoc, EditedMultiLineTextIsWrittenFromItsValue) {
  auto doc = Parse("a: first\n    second\nb: >\n    x\n    y\n");
  ASSERT_TRUE(doc.ok());
  auto root = (*doc)->Content[0];
  root->Content[1]->SetScalar("one", "!!str", Style::kPlain);
  root->Content[3]->SetScalar("true", "!!str", Style::kPlain);
  EXPECT_EQ(*Emit(*doc), "a: one\nb: \"true\"\n");
}

TEST(YamlDoc, TwoSpaceFileIsReindentedKeepingComments) {
  const std::string in =
      "a:\n"
      "  # about b\n"
      "  b: 1  # one\n"
      "  c:\n"
      "  - x\n"
      "  - y\n";
  const std::string want =
      "a:\n"
      "    # about b\n"
      "    b: 1 # one\n"
      "    c:\n"
      "        - x\n"
      "        - y\n";
  EXPECT_EQ(RoundTrip(in), want);
  const std::string lines =
      "a:\n"
      "  text: one\n"
      "   two\n"
      "  block: >\n"
      "   x\n"
      "   y\n"
      "  # closing a\n"
      "b: 1\n";
  EXPECT_EQ(RoundTrip(lines),
            "a:\n"
            "    text: one\n"
            "        two\n"
            "    block: >\n"
            "        x\n"
            "        y\n"
            "    # closing a\n"
            "b: 1\n");
  EXPECT_EQ(RoundTrip(want), want);
}

TEST(YamlDoc, DuplicateKeysAndHashesInsideTextsSurvive) {
  const std::string in =
      "k: 1\n"
      "k: 2\n"
      "url: \"http://h/#frag\"\n"
      "plain: a#b\n";
  EXPECT_EQ(RoundTrip(in), in);
  auto doc = Parse(in);
  ASSERT_TRUE(doc.ok());
  auto root = (*doc)->Content[0];
  ASSERT_EQ(root->Content.size(), 8u);
  EXPECT_EQ(root->Content[5]->Value, "http://h/#frag");
  EXPECT_TRUE(root->Content[5]->LineComment.empty());
}

TEST(YamlDoc, NewTextsThatWouldReadAsOtherTypesAreQuoted) {
  struct Case {
    std::string text;
    bool quoted;
  } cases[] = {{"true", true}, {"yes", true},  {"on", true},       {"0755", true},  {"1e3", true},
               {"~", true},    {"", true},     {"12", true},       {"null", true},  {"2024-01-02", true},
               {"hk", false},  {"a b", false}, {"1.2.3.4", false}, {"中文", false}, {"key: v", true},
               {"- x", true},  {"#x", true}};
  for (const auto& c : cases) {
    auto m = NewMapping();
    m->Content.push_back(NewScalar("k"));
    m->Content.push_back(NewScalar(c.text));
    auto out = Emit(NewDocument(m));
    ASSERT_TRUE(out.ok());
    std::string want = "k: " + (c.quoted ? "\"" + c.text + "\"" : c.text) + "\n";
    EXPECT_EQ(*out, want) << c.text;
    auto back = Parse(*out);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ((*back)->Content[0]->Content[1]->Value, c.text);
  }
  auto b = NewMapping();
  b->Content.push_back(NewScalar("k"));
  b->Content.push_back(NewScalar("true", "!!bool"));
  EXPECT_EQ(*Emit(NewDocument(b)), "k: true\n");
}

// A comment on a key's line with the value below it belongs to the key: a round keeps
// it there, so replacing the value keeps the comment.
TEST(YamlDoc, KeyCommentStaysWithTheKeyWhenTheValueIsBelow) {
  for (const std::string in : {"a: # about a\n  b\n", "a: # about a\n  [b]\n", "a: # about a\n  b # b\n",
                               // a block text below the key, with and without a comment of its own
                               "a: # about a\n  |\n  b\n", "a: # about a\n  >- # b\n  b\n",
                               // ... with a tag and an anchor, which then stand on a line of their own
                               "a: # about a\n  &y !!str\n  | # b\n  b\n"}) {
    auto doc = Parse(in);
    ASSERT_TRUE(doc.ok()) << in;
    auto back = Parse(*Emit(*doc));
    ASSERT_TRUE(back.ok()) << in;
    auto root = (*back)->Content[0];
    EXPECT_EQ(root->Content[0]->LineComment, "# about a") << in;
    root->Content[1] = NewScalar("c");
    auto out = Emit(*back);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, "a: # about a\n    c\n") << in;
  }
}

// The last lines of a file whose top mapping is indented: comments at the keys' column
// or between it and the value's are the file's own, not the last key's, so they read back
// in the same place and an edit of that key keeps them.
TEST(YamlDoc, LastCommentsOfAnIndentedFileStayTheFiles) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"    a: 1 # one\n    # o\n", "a: v # one\n# o\n"},
      {" s:\n  x\n  #\n", "s: v\n#\n"},
      {" s: x\n  # ", "s: v\n#\n"},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.in);
    ASSERT_TRUE(doc.ok()) << c.in;
    auto first = Emit(*doc);
    ASSERT_TRUE(first.ok());
    auto back = Parse(*first);
    ASSERT_TRUE(back.ok()) << *first;
    EXPECT_EQ((*doc)->Foot, (*back)->Foot) << c.in;
    EXPECT_EQ(Comments(**doc), Comments(**back)) << c.in;
    auto root = (*doc)->Content[0];
    auto value = NewScalar("v");
    value->LineComment = root->Content[1]->LineComment;
    root->Content[1] = value;
    EXPECT_EQ(*Emit(*doc), c.out) << c.in;
  }
}

TEST(YamlDoc, BadInputIsRefused) {
  EXPECT_FALSE(Parse("a: [1, 2\n").ok());
  // The reader's complaint names where the file went wrong.
  auto bad = Parse("a: 1\n b: 2\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "yaml: line 1 column 4: invalid multiline plain key");
  EXPECT_FALSE(Parse("a: 1\n---\nb: 2\n").ok());
  // The YAML library's clean-up after this complaint crashes; the reader must survive it.
  for (int i = 0; i < 2; ++i) {
    auto tab = Parse("?\n a:\t:");
    ASSERT_FALSE(tab.ok());
    EXPECT_EQ(tab.error().Message(), "yaml: line 2 column 4: cannot use tab for indentation of block entry");
  }
  auto empty = Parse("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE((*empty)->Content.empty());
}

// Bytes the reader would stop at or read otherwise than a later reader are refused, so
// the next write cannot drop or change the rest of the file.
TEST(YamlDoc, DeepOrHugeInputIsRefusedQuickly) {
  struct Case {
    std::string in, error;
  } cases[] = {
      {"x: " + std::string(40000, '[') + std::string(40000, ']') + "\n",
       "yaml: line 1: the document nests deeper than 64 levels"},
      {[] {
         std::string s;
         for (int i = 0; i < 100000; ++i) s += std::string(static_cast<size_t>(i % 200), ' ') + "-\n";
         return s.substr(0, 3 << 20);
       }(),
       "yaml: line 65: the document nests deeper than 64 levels"},
      {"k: " + std::string(kMaxBytes, 'x'),
       "yaml: the text is 4194307 bytes, more than the 4194304 a configuration may hold"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // Up to the bound the tree is kept and written back.
  std::string deep = "x: " + std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']') + "\n";
  EXPECT_EQ(RoundTrip(deep), deep);
}

TEST(YamlDoc, TextsTheReaderCannotKeepAreRefused) {
  struct Case {
    std::string in, message;
  } cases[] = {
      {std::string("server: brook://se\0\0rver?x=1\nkillswitch: true\n", 44),
       "yaml: line 1: character U+0000 is not allowed"},
      {"a: 1\nb: \xff\n", "yaml: line 2: invalid UTF-8 byte 0xFF"},
      {"# a\xc2\x85p: 1\n", "yaml: line 1: character U+0085 is not allowed"},
      {"a: x\xe2\x80\xa8y\n", "yaml: line 1: character U+2028 is not allowed"},
      // Its handles would name other tags once the directive is gone.
      {"# c\n%TAG !e! tag:example.com,2000:\n---\na: !e!x 1\n",
       "yaml: line 2: %TAG directives are not supported"},
      // The config reader refuses the reader's warnings too.
      {"server: x\n%x y\n", "yaml: line 2 column 2: Unsupported directive"},
      {"%FOO\n---\nserver: x\n%x y\n", "yaml: line 4 column 2: Unsupported directive"},
      // The library would hand out this block text cut short (and leak the buffer it grew).
      {std::string(16, '\r') + "..." + std::string(18, '\r') + "|" + std::string(11, '\r') + "|" +
           std::string(20, '\r') + " \n",
       "yaml: line 36: a text the YAML library reads cut short"},
      // Flow style has no way to write the empty item, block style no way to hold the inner key.
      {"? ? - \n",
       "yaml: line 1: a key that holds comments or keys of its own and an empty list item cannot be "
       "written back"},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.in);
    ASSERT_FALSE(doc.ok()) << c.in;
    EXPECT_EQ(doc.error().Message(), c.message);
  }
}

TEST(YamlDoc, LoneCarriageReturnEndsALine) {
  auto doc = Parse("transports: # t\rreports: \n    off\n");
  ASSERT_TRUE(doc.ok());
  auto root = (*doc)->Content[0];
  ASSERT_EQ(root->Content.size(), 4u);
  EXPECT_EQ(root->Content[2]->Value, "reports");
  EXPECT_EQ(root->Content[3]->Value, "off");
  EXPECT_EQ(*Emit(*doc), "transports: # t\nreports: off\n");
}

// Inputs whose written form once read back as another tree, lost a comment, or did not
// settle after one round.
TEST(YamlDoc, UnusualFormsReadBackAsTheSameTree) {
  const std::string cases[] = {
      "? !a\n",             // an empty tagged key: "!a:" would be a tag
      "a: &x 1\n*x : b\n",  // an alias key: "*x:" would name the anchor "x:"
      "\n  --- \n",         // a text that is a document marker
      "? ...  h\n",         // a key starting with one
      "\r\n  ---\rC",       // a text over lines starting with one
      "a: >\n",             // an empty block text, written as ""
      "g: |\nh: x\n",
      ">\n",
      "a: >1 #c\r",          // one with its indentation given, at the end of the input
      "?\n\n\nh\n",          // blank lines before the first key
      "1a: #k\n a #v\n",     // comments on the key's line and on the value's
      "?  e\n  e|3\n: v\n",  // a key read over two lines
      "---\n# s",            // an empty document after its marker, with a comment
      "---\n#\r",
      "---\n\n- \n\ns\n",  // blank lines between a list item's "-" and its text
      "- \n\n  a\n- b\n",
      "|+\n X ",  // a kept text at the end of the input without its line break
      "a: |\n  C",
      "? &a #a",                          // the comment of an empty key that has only an anchor
      "? \n  ? #c\n  a:\n",               // ... of an empty key in a key written in flow style
      "?\n : #\n g #",                    // a key and its value that each end a line with a comment
      "a: b\n c\n? \n: d\n",              // an empty key right after a plain text over lines
      "?\n : b\n  c\n ?\n",               // ... inside a block key
      ": |\n \t\n  \n:",                  // a line of a block text that holds a tab
      "\n\n-\t!\n\n\n -\t!\n\n\n  -\t!",  // blank lines after the tag of a list in a list
      "- - #\n  4",                       // a comment between a list's "-" and its first item
      " >-\n ?\n   ",                     // a last line of spaces that no line break ends
      "-\n- #\n\n~",                      // blank lines after an empty item, before the next
      "? : #\n  #p\n  p",                 // a key's comment when its value stands below it
      "? {} #",                           // the comment of a flow collection used as a key
      "? :\n   |+\n\n  :",                // a kept text of line breaks alone, a key after it
      ": |1\n  !\n  \n?",                 // a line of spaces in a text with its indentation given
      ":\n &|-\n\n -",                    // an anchor ending in "-" where the item's "-" stands
      ": &|-\n\n    - x\n",
      "a: # c\n  |\n    x\n      y\n",  // a commented key's block text whose last line stands deeper
  };
  for (const auto& in : cases) {
    auto doc = Parse(in);
    ASSERT_TRUE(doc.ok()) << in;
    auto out = Emit(*doc);
    ASSERT_TRUE(out.ok()) << in;
    auto back = Parse(*out);
    ASSERT_TRUE(back.ok()) << in << "\n---\n" << *out;
    ExpectSameTree(*doc, *back, in);
    EXPECT_EQ(Comments(**doc), Comments(**back)) << in;
    EXPECT_EQ(*Emit(*back), *out) << in;
  }
}

// The Core's reader reads the input as the document layer does, and what Emit writes as
// that same tree.
TEST(YamlDoc, WrittenTextReadsBackAsTheSameTreeWithTheConfigReader) {
  const std::string cases[] = {
      // block texts whose indentation is given, at every depth
      "server: vless://a@b:443\nrules:\n  - direct:\n      - |1\n         a.com\n",
      "- |1\n  explicit\n",
      "a:\n  b:\n    - - |2\n          x\n        - >1\n           y\n",
      "--- |1\n  top\n",
      "a: |+\n  # text\n\n    # deeper comment\nb: 1\n",
      // verbatim tags
      "--- !<tag:example.com,2000:invoice>\na: 1\n",
      "a: !<tag:example.com,2000:x> v\n",
      // an alias as a key of a flow mapping
      "a: &a 1\nb: {*a : x}\n",
      "a: &a 1\nb: {*a : x, # c\n  y: 2}\n",
      // a continuation line that looks like a directive is part of the text for both
      "a: b\n  %c\n",
      "a: &x 1\n*x : b\n",
      "k: !!str 1\nt: 'true'\nu: true\nn:\n",
      "|+\n",                  // a block text with no lines at the end of the input holds nothing
      "|+\n\n\n    ",          // two kept line breaks, then spaces no break ends
      "\t-\n",                 // the text "-": a tab is no indentation
      "\n\xef\xbb\xbfk: 1\n",  // a byte order mark that is part of a key
      "a: !!x%25y%0A 1\nb: !<tag:x,2000:a%20b> 2\n",  // tags with escapes
      "? -\n: v\n",                                   // a list as a key, with an empty item
      "? ? a\n  : b\n: c\n",                          // a key that holds a key of its own
      "a: 'x\n  y\n  '\r\nb: 1\r\n",                  // a quoted text of LF lines in a CR LF file
      "a: b\n c\n? \n: d\n",                          // an empty key right after a plain text over lines
      "a:\n- !!\n- ! # c\nb: !t\n",                   // tags with nothing after them
      // reserved directives before the document are ignored, as YAML says
      "%FOO bar baz\n---\na: 1\n",
      "%YAM 1.1\n---\na: 1\n",
      "# c\n%FOO\n\n%YAML 1.2\n---\na: 1\n",
      "\xef\xbb\xbf%FOO\r\n---\r\na: 1\r\n",
  };
  for (const auto& in : cases) {
    auto doc = Parse(in);
    ASSERT_TRUE(doc.ok()) << in << doc.error().Message();
    auto core = config::ReadTree(in);
    ASSERT_TRUE(core.ok()) << in << core.error().Message();
    EXPECT_EQ(Differs(**core, **doc), "") << in;
    auto out = Emit(*doc);
    ASSERT_TRUE(out.ok()) << in;
    auto back = config::ReadTree(*out);
    ASSERT_TRUE(back.ok()) << in << "\n---\n" << *out << back.error().Message();
    EXPECT_EQ(Differs(**doc, **back), "") << in << "\n---\n" << *out;
  }
  // A rule tagged "!!" with nothing after it is none to the Core, and stays so once written.
  auto tagged = Emit(*Parse("server: x\nrules:\n  - !!\n"));
  ASSERT_TRUE(tagged.ok());
  EXPECT_TRUE(config::Parse(*tagged).ok()) << *tagged;
  // What the comparison tells apart.
  auto tree = [](const char* t) { return *config::ReadTree(t); };
  EXPECT_EQ(Differs(*tree("a: |1\n   x\n"), *tree("a: \"  x\\n\"\n")), "");
  EXPECT_EQ(Differs(*tree("a: [x]\n"), *tree("a: [y]\n")), "a[0]: text \"x\" became \"y\"");
  EXPECT_EQ(Differs(*tree("a: true\n"), *tree("a: 'true'\n")),
            "a: text \"true\" changed its type (resolved to text)");
  EXPECT_EQ(Differs(*tree("a: !x 1\n"), *tree("a: !y 1\n")),
            "a: text \"1\" changed its type (tag !x to tag !y)");
  EXPECT_EQ(Differs(*tree("a: {b: 1}\n"), *tree("a: {b: 1, c: 2}\n")), "a: 1 pairs became 2");
  EXPECT_EQ(Differs(*tree("a: &p 1\nb: *p\n"), *tree("a: &q 1\nb: *q\n")), "a: anchor &p became &q");
}

void ScalarTexts(const Node& n, std::vector<std::string>& out) {
  if (n.Kind == Kind::kScalar) out.push_back(n.Value);
  for (const auto& c : n.Content) ScalarTexts(*c, out);
}

void LibraryTexts(fy_node* n, std::vector<std::string>& out) {
  if (!n) return;
  if (fy_node_is_scalar(n)) {
    size_t len = 0;
    const char* s = fy_node_get_scalar(n, &len);
    out.emplace_back(s ? s : "", s ? len : 0);
  }
  void* it = nullptr;
  if (fy_node_is_sequence(n))
    while (fy_node* c = fy_node_sequence_iterate(n, &it)) LibraryTexts(c, out);
  if (fy_node_is_mapping(n))
    while (fy_node_pair* p = fy_node_mapping_iterate(n, &it)) {
      LibraryTexts(fy_node_pair_key(p), out);
      LibraryTexts(fy_node_pair_value(p), out);
    }
}

// Single-quoted texts mean the same to both readers: escapes and the folding of their
// lines. Where the YAML library reads them right its own reading is the measure; a run of
// "''" escapes it misreads (and leaks on: the sanitizer build's leak check fails this test
// if either reader still asked the library for such a text).
TEST(YamlDoc, SingleQuotedTextsReadAlikeInBothReaders) {
  struct Case {
    std::string in;
    std::vector<std::string> want;  // every scalar's text in document order
    bool libraryAgrees;
  };
  const Case cases[] = {
      {"k: 'it''s'\n", {"k", "it's"}, true},
      {"k: 'x''y''z''a''b''c''d''e''f''g'\n", {"k", "x'y'z'a'b'c'd'e'f'g"}, true},
      {"k: 'a''''b'\n", {"k", "a''b"}, false},
      {"k: '" + std::string(18, '\'') + "'\n", {"k", std::string(9, '\'')}, false},
      {"'a''''''b': {'p''''q': ['''''''''']}\n", {"a'''b", "p''q", "''''"}, false},
      {"k: ''\nl: ' '\n", {"k", "", "l", " "}, true},
      // a lone line break is a space, each line of white space alone a line break; white
      // space around breaks goes, but not before the first line or the closing quote
      {"k: '  one  \n  two\n\n  three\n   \n\n  four  '\n", {"k", "  one two\nthree\n\nfour  "}, true},
      {"k: 'a \t\n  \tb'\n", {"k", "a b"}, true},
      {"k: 'a''\n  ''b'\n", {"k", "a' 'b"}, true},
      {"k: 'a''''\n  ''''b'\n", {"k", "a'' ''b"}, false},
      {"k: 'a\r\n  b\r\n\r\n  c'\r\n", {"k", "a b\nc"}, true},
      {"k: 'a\r\n  b \r\n  '\r\n", {"k", "a b\n"}, true},  // the last break after CR is kept
      {"k: '\r\n  a'\r\n", {"k", " a"}, true},
      {"- ['a\n  ', 'b\n\n  ', 'c\n \n ']\n", {"a ", "b\n", "c\n"}, true},
      {"k: '\n  a'\n", {"k", " a"}, true},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.in);
    ASSERT_TRUE(doc.ok()) << c.in << doc.error().Message();
    std::vector<std::string> got;
    ScalarTexts(**doc, got);
    EXPECT_EQ(got, c.want) << c.in;
    auto core = config::ReadTree(c.in);
    ASSERT_TRUE(core.ok()) << c.in << core.error().Message();
    got.clear();
    ScalarTexts(**core, got);
    EXPECT_EQ(got, c.want) << c.in;
    if (c.libraryAgrees) {
      fy_document* fyd = fy_document_build_from_string(nullptr, c.in.data(), c.in.size());
      ASSERT_NE(fyd, nullptr) << c.in;
      got.clear();
      LibraryTexts(fy_document_root(fyd), got);
      fy_document_destroy(fyd);
      EXPECT_EQ(got, c.want) << c.in;
    }
    auto out = Emit(*doc);
    ASSERT_TRUE(out.ok()) << c.in;
    EXPECT_EQ(Differs(**doc, **config::ReadTree(*out)), "") << c.in << "\n---\n" << *out;
  }
  // A new single-quoted text holding runs of quotes reads back as itself.
  auto m = NewMapping();
  m->Content.push_back(NewScalar("k"));
  m->Content.push_back(NewScalar("a''b''''c"));
  m->Content[1]->Style = Style::kSingleQuoted;
  auto out = Emit(NewDocument(m));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "k: 'a''''b''''''''c'\n");
  EXPECT_EQ((*config::ReadTree(*out))->Content[0]->Content[1]->Value, "a''b''''c");
}

TEST(YamlDoc, NewTextsAreWrittenAsUTF8WithEscapes) {
  auto m = NewMapping();
  m->Content.push_back(NewScalar("k"));
  m->Content.push_back(
      NewScalar("a\xc2\x85"
                "b\xe2\x80\xa8"
                "c\xc2\x9f"
                "d\xef\xbb\xbf"));
  auto out = Emit(NewDocument(m));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "k: \"a\\Nb\\Lc\\x9fd\\uFEFF\"\n");
  auto back = Parse(*out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)->Content[0]->Content[1]->Value, m->Content[1]->Value);
  // A text that is not UTF-8 has no YAML form: nothing is written.
  m->Content[1] = NewScalar("\xff\xfe");
  auto bad = Emit(NewDocument(m));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "yaml: a text is not valid UTF-8");
}

}  // namespace
}  // namespace qv::yamldoc
