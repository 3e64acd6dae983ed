#include "base/url.h"

#include <gtest/gtest.h>

namespace qv::base {
namespace {

struct Want {
  std::string scheme, opaque, user, pass, host, path, raw_path, raw_query, fragment;
  bool has_user = false, has_password = false;
};

TEST(URL, ParsesComponentsAndPrintsThemBack) {
  struct Case {
    const char* in;
    Want want;
    const char* out;  // nullptr: same as in
  } cases[] = {
      {"http://www.google.com", {.scheme = "http", .host = "www.google.com"}, nullptr},
      {"http://www.google.com/", {.scheme = "http", .host = "www.google.com", .path = "/"}, nullptr},
      {"http://www.google.com/file%20one%26two",
       {.scheme = "http", .host = "www.google.com", .path = "/file one&two", .raw_path = "/file%20one%26two"},
       nullptr},
      {"http://x/a%2fb", {.scheme = "http", .host = "x", .path = "/a/b", .raw_path = "/a%2fb"}, nullptr},
      {"http://x/a%20b", {.scheme = "http", .host = "x", .path = "/a b"}, nullptr},
      {"ftp://webmaster@www.google.com/",
       {.scheme = "ftp", .user = "webmaster", .host = "www.google.com", .path = "/", .has_user = true},
       nullptr},
      {"ftp://john%20doe@www.google.com/",
       {.scheme = "ftp", .user = "john doe", .host = "www.google.com", .path = "/", .has_user = true},
       nullptr},
      {"http://user:password@google.com",
       {.scheme = "http", .user = "user", .pass = "password", .host = "google.com", .has_user = true,
        .has_password = true},
       nullptr},
      {"http://j@ne:password@google.com",
       {.scheme = "http", .user = "j@ne", .pass = "password", .host = "google.com", .has_user = true,
        .has_password = true},
       "http://j%40ne:password@google.com"},
      {"http://jane:p@ssword@google.com",
       {.scheme = "http", .user = "jane", .pass = "p@ssword", .host = "google.com", .has_user = true,
        .has_password = true},
       "http://jane:p%40ssword@google.com"},
      {"http://www.google.com/?", {.scheme = "http", .host = "www.google.com", .path = "/"}, nullptr},
      {"http://www.google.com/?foo=bar?", {.scheme = "http", .host = "www.google.com", .path = "/", .raw_query = "foo=bar?"},
       nullptr},
      {"http://www.google.com/?q=go+language#foo%26bar",
       {.scheme = "http", .host = "www.google.com", .path = "/", .raw_query = "q=go+language", .fragment = "foo&bar"},
       nullptr},
      {"http://x/#a%20b", {.scheme = "http", .host = "x", .path = "/", .fragment = "a b"}, nullptr},
      {"http://x/#", {.scheme = "http", .host = "x", .path = "/"}, "http://x/"},
      {"mailto:webmaster@golang.org", {.scheme = "mailto", .opaque = "webmaster@golang.org"}, nullptr},
      {"/foo?query=http://bad", {.path = "/foo", .raw_query = "query=http://bad"}, nullptr},
      {"//foo", {.host = "foo"}, nullptr},
      {"//user@foo/path?a=b", {.user = "user", .host = "foo", .path = "/path", .raw_query = "a=b", .has_user = true},
       nullptr},
      {"///threeslashes", {.path = "///threeslashes"}, nullptr},
      {"file:///home/adg/rabbits", {.scheme = "file", .path = "/home/adg/rabbits"}, nullptr},
      {"file:/home/x", {.scheme = "file", .path = "/home/x"}, nullptr},
      {"HTTP://EXAMPLE.com/", {.scheme = "http", .host = "EXAMPLE.com", .path = "/"}, "http://EXAMPLE.com/"},
      {"http://[fe80::1%25en0]/", {.scheme = "http", .host = "[fe80::1%en0]", .path = "/"}, nullptr},
      {"http://[fe80::1%25%65%6e%301-._~]:8080/", {.scheme = "http", .host = "[fe80::1%en01-._~]:8080", .path = "/"},
       "http://[fe80::1%25en01-._~]:8080/"},
      {"http://192.168.0.1:8080/", {.scheme = "http", .host = "192.168.0.1:8080", .path = "/"}, nullptr},
      {"socks5://u:p@127.0.0.1:1080", {.scheme = "socks5", .user = "u", .pass = "p", .host = "127.0.0.1:1080",
                                       .has_user = true, .has_password = true}, nullptr},
      {"a/b:c", {.path = "a/b:c"}, nullptr},
      {"*", {.path = "*"}, nullptr},
      {"http://\xe4\xb8\xad\xe6\x96\x87.com/\xe8\xb7\xaf",
       {.scheme = "http", .host = "\xe4\xb8\xad\xe6\x96\x87.com", .path = "/\xe8\xb7\xaf", .raw_path = "/\xe8\xb7\xaf"},
       "http://%E4%B8%AD%E6%96%87.com/%E8%B7%AF"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->Scheme, c.want.scheme) << c.in;
    EXPECT_EQ(u->Opaque, c.want.opaque) << c.in;
    EXPECT_EQ(u->Username, c.want.user) << c.in;
    EXPECT_EQ(u->Password, c.want.pass) << c.in;
    EXPECT_EQ(u->HasUser, c.want.has_user) << c.in;
    EXPECT_EQ(u->HasPassword, c.want.has_password) << c.in;
    EXPECT_EQ(u->Host, c.want.host) << c.in;
    EXPECT_EQ(u->Path, c.want.path) << c.in;
    EXPECT_EQ(u->RawPath, c.want.raw_path) << c.in;
    EXPECT_EQ(u->RawQuery, c.want.raw_query) << c.in;
    EXPECT_EQ(u->Fragment, c.want.fragment) << c.in;
    EXPECT_EQ(u->String(), c.out ? c.out : c.in);
  }
}

TEST(URL, HostnamePortAndRedaction) {
  struct Case {
    const char* in;
    const char* hostname;
    const char* port;
  } cases[] = {{"http://[::1]:80/", "::1", "80"},      {"http://[fe80::1%25en0]:8080/", "fe80::1%en0", "8080"},
               {"http://example.com:/", "example.com", ""}, {"http://example.com", "example.com", ""},
               {"http://1.2.3.4:53", "1.2.3.4", "53"},  {"http://[::1]", "::1", ""}};
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.ok()) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
  }
  auto u = ParseURL("https://alice:s3cr%2Ft@proxy.example:8443/x");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Password, "s3cr/t");
  EXPECT_EQ(u->Redacted(), "https://alice:xxxxx@proxy.example:8443/x");
  EXPECT_EQ(u->String(), "https://alice:s3cr%2Ft@proxy.example:8443/x");
  EXPECT_EQ(ParseURL("https://bob@h/")->Redacted(), "https://bob@h/");
}

TEST(URL, ParseErrorsQuoteTheInput) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://foo.com/%zz", "parse \"http://foo.com/%zz\": invalid URL escape \"%zz\""},
      {"http://foo.com/%1", "parse \"http://foo.com/%1\": invalid URL escape \"%1\""},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"1http://foo", "parse \"1http://foo\": first path segment in URL cannot contain colon"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://foo:bar", "parse \"http://foo:bar\": invalid port \":bar\" after host"},
      {"http://[::1]:namedport", "parse \"http://[::1]:namedport\": invalid port \":namedport\" after host"},
      {"http://a b.com/", "parse \"http://a b.com/\": invalid character \" \" in host name"},
      {"http://%41:8080/", "parse \"http://%41:8080/\": invalid URL escape \"%41\""},
      {"http://x\n/", "parse \"http://x\\n/\": net/url: invalid control character in URL"},
      {"http://us er@x/", "parse \"http://us er@x/\": net/url: invalid userinfo"},
      {"http://x/#%zz", "parse \"http://x/#%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u.ok()) << c.in;
    EXPECT_EQ(u.error().Message(), c.want);
  }
}

TEST(URL, QueryValuesAndEscaping) {
  auto u = ParseURL("http://h/?b=2&a=1&a=3&x=a+b%20c&k&bad=%zz&semi=1;2&&");
  ASSERT_TRUE(u.ok());
  Values q = u->Query();
  EXPECT_EQ(q.Get("a"), "1");
  EXPECT_EQ(q.GetAll("a"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(q.Get("x"), "a b c");
  EXPECT_TRUE(q.Has("k"));
  EXPECT_EQ(q.Get("k"), "");
  EXPECT_FALSE(q.Has("bad"));
  EXPECT_FALSE(q.Has("semi"));
  EXPECT_EQ(q.Get("missing"), "");
  EXPECT_EQ(q.Encode(), "a=1&a=3&b=2&k=&x=a+b+c");
  q.Set("a", "\xe4\xb8\xad");
  q.Del("x");
  EXPECT_EQ(q.Encode(), "a=%E4%B8%AD&b=2&k=");

  EXPECT_EQ(ParseQuery("a=1;b=2").error().Message(), "invalid semicolon separator in query");
  EXPECT_EQ(ParseQuery("a=%zz&b=1").error().Message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(ParseQuery("a=1&b=%20")->Get("b"), " ");

  EXPECT_EQ(QueryEscape("a b&c/d?=\xe4\xb8\xad~"), "a+b%26c%2Fd%3F%3D%E4%B8%AD~");
  EXPECT_EQ(PathEscape("a b/c;d"), "a%20b%2Fc%3Bd");
  EXPECT_EQ(*QueryUnescape("a+b%41%e4%b8%ad"), "a bA\xe4\xb8\xad");
  EXPECT_EQ(*PathUnescape("a+b%2F"), "a+b/");
  EXPECT_EQ(QueryUnescape("%").error().Message(), "invalid URL escape \"%\"");
  EXPECT_EQ(QueryUnescape("x%4").error().Message(), "invalid URL escape \"%4\"");
  for (std::string s : {std::string("plain"), std::string("\x01 %+&=\xff", 7)}) {
    EXPECT_EQ(*QueryUnescape(QueryEscape(s)), s);
    EXPECT_EQ(*PathUnescape(PathEscape(s)), s);
  }
}

}  // namespace
}  // namespace qv::base
