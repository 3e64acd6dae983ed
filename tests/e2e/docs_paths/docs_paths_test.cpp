// The built program read as bytes: every docs/….md a text of it names is a file of the tree,
// so that no advice sends a user to a page that does not exist.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

namespace {

bool pathByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
         c == '_' || c == '-';
}

// Every match of docs/[A-Za-z0-9/._-]+\.md, read the way a regular expression search would
// (the longest match at each start, then on after it); a plain scan, since the program is
// far larger than a regular expression engine reads comfortably.
std::set<std::string> DocsPathsIn(const std::string& bytes) {
  const std::string prefix = "docs/";
  std::set<std::string> out;
  size_t at = bytes.find(prefix);
  while (at != std::string::npos) {
    size_t from = at + prefix.size(), end = from;
    while (end < bytes.size() && pathByte(bytes[end])) ++end;
    std::string_view run(bytes.data() + from, end - from);
    size_t md = run.rfind(".md");
    if (md != std::string_view::npos && md > 0) {
      out.insert(prefix + std::string(run.substr(0, md + 3)));
      at = bytes.find(prefix, from + md + 3);
    } else {
      at = bytes.find(prefix, at + 1);
    }
  }
  return out;
}

TEST(DocsPaths, TheScanFindsWhatTheExpressionFinds) {
  const std::regex expression(R"(docs/[A-Za-z0-9/._-]+\.md)");
  for (std::string text : {std::string("see docs/guide/a.md), or docs/b-c_d.md.\n"),
                           std::string("docs/x.md.md docs/.md docs/guide/ docs/y.mdz docs/a/docs/b.md"),
                           std::string("\0docs/z.md", 10) + std::string(1, '\0') + "docs/\xe2\x80\x94.md",
                           std::string("docs/")}) {
    std::set<std::string> want;
    for (std::sregex_iterator m(text.begin(), text.end(), expression), end; m != end; ++m)
      want.insert(m->str());
    EXPECT_EQ(DocsPathsIn(text), want) << text;
  }
}

TEST(DocsPaths, EveryGuideTheProgramNamesIsAFileOfTheTree) {
  const char* src = std::getenv("QV_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::ifstream exe(QV_EXE, std::ios::binary);
  ASSERT_TRUE(exe) << QV_EXE;
  const std::string bytes((std::istreambuf_iterator<char>(exe)), std::istreambuf_iterator<char>());
  const auto named = DocsPathsIn(bytes);
  ASSERT_FALSE(named.empty()) << "no docs/….md in " << QV_EXE;
  for (const auto& p : named)
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(src) / p)) << p;
}

}  // namespace
