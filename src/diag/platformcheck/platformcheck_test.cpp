#include "diag/platformcheck/platformcheck.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace qv::platformcheck {
namespace {

void clearProxyVariables() {
  for (const char* n : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy", "https_proxy",
                        "all_proxy", "no_proxy"})
    ::unsetenv(n);
}

TEST(TerminalProxy, NotSetThenBothSpellingsRedacted) {
  clearProxyVariables();
  auto none = TerminalProxyChecks();
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].Name, "terminal_proxy");
  EXPECT_EQ(none[0].Status, "info");
  EXPECT_EQ(none[0].Detail, "not set");

  ::setenv("HTTPS_PROXY", "  http://user:p%40ss@proxy.example:3128 ", 1);
  ::setenv("no_proxy", "   ", 1);  // blank: skipped
  auto set = TerminalProxyChecks();
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].Status, "ok");
  EXPECT_EQ(
      set[0].Detail,
      "HTTPS_PROXY=http://<redacted>@proxy.example:3128; https_proxy=http://<redacted>@proxy.example:3128");
  EXPECT_EQ(set[0].DetailPhrase->Key, "{0}");
  EXPECT_EQ(set[0].Detail.find("user"), std::string::npos);
  clearProxyVariables();
}

TEST(TerminalProxy, RedactionAndShortening) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://proxy:8080", "http://proxy:8080"},
      {"u:p@host:1", "<redacted>@host:1"},
      {"@host:1", "@host:1"},
      {"socks5://a@b@host:1", "socks5://<redacted>@host:1"},
      {"a@b://host", "<redacted>@b://host"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactProxyValue(c.in), c.want) << c.in;

  EXPECT_EQ(TruncateDetail(" a\n\tb  c \r\n"), "a b c");
  std::string long200(200, 'x');
  auto cut = TruncateDetail(long200);
  EXPECT_EQ(cut.size(), 180u);
  EXPECT_EQ(cut.substr(177), "...");
  EXPECT_EQ(TruncateDetail(std::string(180, 'y')).size(), 180u);
}

}  // namespace
}  // namespace qv::platformcheck
