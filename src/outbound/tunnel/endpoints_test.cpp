#include <gtest/gtest.h>

#include "base/encoding.h"
#include "outbound/tunnel/kinds.h"

namespace qv::tunnel {
namespace {

std::string host(const std::string& link) {
  auto r = ServerHost(link);
  return r.ok() ? *r : "error: " + r.error().Message();
}
std::string port(const std::string& link) {
  auto r = ServerPort(link);
  return r.ok() ? std::to_string(*r) : "error: " + r.error().Message();
}

TEST(Endpoints, HostAndPortOfEveryKind) {
  struct Case {
    std::string link, host, port;
  } cases[] = {
      {"hy2://p@[2001:db8::1]:443", "2001:db8::1", "443"},
      {"vless://u@v.example:8443?type=tcp", "v.example", "8443"},
      {"vless://u@v.example", "v.example", "error: link 缺端口"},
      {"trojan://p@t.example:0443", "t.example", "443"},
      {"trojan://p@t.example:0", "t.example", "error: 端口 0 越界"},
      {"hysteria2://p@h.example:65536", "h.example", "error: 端口 65536 越界"},
      {"vless://u@h:65535", "h", "65535"},
      {"ss://m:p@198.51.100.1:8388", "198.51.100.1", "8388"},
      {"ss://m:p@198.51.100.1:0", "error: ss 链接端口非法: \"0\"", "error: ss 链接端口非法: \"0\""},
      {"vmess://" + base::Base64Encode(R"({"add":"vm.example","port":"443","id":"i"})"), "vm.example", "443"},
      {"vmess://" + base::Base64Encode(R"({"add":"vm.example","port":"0","id":"i"})"),
       "error: vmess 链接端口非法: \"0\"", "error: vmess 链接端口非法: \"0\""},
      {"brook://server?server=192.0.2.10%3A443&password=x", "192.0.2.10", "443"},
      {"brook://wsserver?wsserver=ws%3A%2F%2F192.0.2.10%3A443%2Fws&password=x", "192.0.2.10", "443"},
      {"brook://quicserver?password=x", "error: brook link 缺 server/quicserver endpoint 参数",
       "error: brook link 缺 server/quicserver endpoint 参数"},
      {"brook://server?server=192.0.2.10%3A65536", "192.0.2.10", "error: 端口 65536 越界"},
      {"192.0.2.10:443", "192.0.2.10", "443"},
      {"[2001:db8::7]:8443", "2001:db8::7", "8443"},
      {":443", "", "443"},
      {"192.0.2.10:0", "192.0.2.10", "error: 端口 0 越界"},
      {"192.0.2.10:x", "192.0.2.10", "error: 端口 \"x\" 不是数字"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host(c.link), c.host) << c.link;
    EXPECT_EQ(port(c.link), c.port) << c.link;
  }
}

TEST(Endpoints, BareNamesAndEmptyHosts) {
  EXPECT_EQ(host("server.example"), "server.example");
  EXPECT_EQ(port("server.example").rfind("error: 拆分 endpoint \"server.example\": ", 0), 0u)
      << port("server.example");
  EXPECT_EQ(host("brook://wsserver?wsserver=ws%3A%2F%2F%3A443"),
            "error: 拆分 endpoint \"ws://:443\": host 为空");
  EXPECT_EQ(host("vless://u@:443"), "error: link 缺 host");
  EXPECT_EQ(host("trojan://p@h:44x").rfind("error: 解析 link: ", 0), 0u);
  EXPECT_EQ(port("brook://%zz").rfind("error: 解析 brook link: ", 0), 0u) << port("brook://%zz");
  // The parser's reason comes without the link it was given, credentials and all.
  EXPECT_EQ(host("trojan://SECRETPW@h:44x"), "error: 解析 link: invalid port \":44x\" after host");
  EXPECT_EQ(port("brook://server?password=SECRET%zz").find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace qv::tunnel
