/*
 * Checks the prefix table, the "brook" fallback and the TCP table of linkkind against literal
 * inputs and answers.
 */
#include "model/linkkind/linkkind.h"

#include <gtest/gtest.h>

namespace qv::linkkind {
namespace {

TEST(LinkKind, KindByPrefix) {
  struct Case {
    const char* link;
    const char* kind;
  } cases[] = {
      {"vless://u@h:443?security=reality", "reality"},
      {"hysteria2://p@h:443", "hysteria2"},
      {"hy2://p@h:443", "hysteria2"},
      {"trojan://p@h:443", "trojan"},
      {"ss://YWVzOnB3@h:8388", "shadowsocks"},
      {"vmess://eyJ2IjoiMiJ9", "vmess"},
      {"brook://server?server=1.2.3.4%3A9999", "brook"},
      {"", "brook"},
      {"VLESS://u@h:443", "brook"},
      {" vless://u@h:443", "brook"},
      {"qv://abc", "brook"},
  };
  // An upper-case scheme or a leading space ends as "brook", because prefixes are compared byte
  // for byte.
  for (const auto& c : cases) EXPECT_EQ(Kind(c.link), c.kind) << c.link;
}

TEST(LinkKind, IsClientLink) {
  for (const char* yes :
       {"brook://x", "vless://x", "hysteria2://x", "hy2://x", "trojan://x", "ss://x", "vmess://x"})
    EXPECT_TRUE(IsClientLink(yes)) << yes;
  for (const char* no : {"qv://abc", "1.2.3.4:9999", "", "brook:/x", " brook://x"})
    EXPECT_FALSE(IsClientLink(no)) << no;
}

TEST(LinkKind, AnswersTCP) {
  for (const char* k : {"reality", "trojan", "shadowsocks", "vmess", "brook"})
    EXPECT_TRUE(AnswersTCP(k)) << k;
  // Only "hysteria2" has a false row; the other three match no row and get the final false.
  for (const char* k : {"hysteria2", "", "wireguard", "BROOK"}) EXPECT_FALSE(AnswersTCP(k)) << k;
}

}  // namespace
}  // namespace qv::linkkind
