#include "outbound/singboxout/links.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "outbound/singboxout/singboxout_testing.h"

namespace qv::singboxout {
namespace {

const std::string kSocks = "127.0.0.1:1080";

template <class L>
std::string doc(const base::Result<L>& l, const std::string& http = "") {
  EXPECT_TRUE(l.ok()) << l.error().Message();
  if (!l.ok()) return "";
  auto d = SingboxConfig(*l, kSocks, http);
  EXPECT_TRUE(d.ok()) << d.error().Message();
  return d.ok() ? *d : "";
}

template <class F>
std::string refusal(F parse, const std::string& link) {
  auto r = parse(link);
  return r.ok() ? "(accepted)" : r.error().Message();
}

// --- VLESS-REALITY ---

const std::string kVless =
    "vless://0b6a2c2e-1111-4222-8333-944445555666@203.0.113.7:443?security=reality&pbk=PuBKey_AbC&sid=0a1B&"
    "sni=www.example.com&type=tcp#home";

TEST(Vless, DocumentIsTheSortedTwoSpaceLiteral) {
  EXPECT_EQ(doc(ParseVless(kVless)), R"({
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "listen_port": 1080,
      "tag": "socks-in",
      "type": "socks"
    }
  ],
  "log": {
    "level": "warn",
    "timestamp": false
  },
  "outbounds": [
    {
      "flow": "xtls-rprx-vision",
      "server": "203.0.113.7",
      "server_port": 443,
      "tag": "reality-out",
      "tls": {
        "enabled": true,
        "reality": {
          "enabled": true,
          "public_key": "PuBKey_AbC",
          "short_id": "0a1B"
        },
        "server_name": "www.example.com",
        "utls": {
          "enabled": true,
          "fingerprint": "chrome"
        }
      },
      "type": "vless",
      "uuid": "0b6a2c2e-1111-4222-8333-944445555666"
    }
  ]
})");
}

TEST(Vless, Refusals) {
  struct Case {
    std::string link, want;
  } cases[] = {
      {" " + kVless, "不是 vless:// 链接"},
      {"VLESS://u@h:1?security=reality", "不是 vless:// 链接"},
      {"vless://@h:443?security=reality&pbk=a&sid=b&sni=c", "vless 链接缺 uuid"},
      {"vless://u@:443?security=reality&pbk=a&sid=b&sni=c", "vless 链接缺 host"},
      {"vless://u@h?security=reality&pbk=a&sid=b&sni=c", "vless 链接端口非法: \"\""},
      {"vless://u@h:0?security=reality&pbk=a&sid=b&sni=c", "vless 链接端口非法: \"0\""},
      {"vless://u@h:65536?security=reality&pbk=a&sid=b&sni=c", "vless 链接端口非法: \"65536\""},
      {"vless://u@h:443?security=tls&pbk=a&sid=b&sni=c", "仅支持 security=reality, got \"tls\""},
      {"vless://u@h:443?pbk=a&sid=b&sni=c", "仅支持 security=reality, got \"\""},
      {"vless://u@h:443?security=REALITY&pbk=a&sid=b&sni=c", "仅支持 security=reality, got \"REALITY\""},
      {"vless://u@h:443?security=reality&sid=b&sni=c", "reality 链接缺 pbk/sid/sni 之一"},
      {"vless://u@h:443?security=reality&pbk=a&sni=c", "reality 链接缺 pbk/sid/sni 之一"},
      {"vless://u@h:443?security=reality&pbk=a&sid=b", "reality 链接缺 pbk/sid/sni 之一"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(ParseVless, c.link), c.want) << c.link;
  auto bad = ParseVless("vless://u@h:44x3?security=reality");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("解析 vless 链接: ", 0), 0u) << bad.error().Message();
}

TEST(Vless, FieldsDefaultsUserPasswordAndIPv6) {
  auto v = ParseVless(
      "vless://id%41:secret@[2001:db8::1]:0443?security=reality&pbk=k&sid=s&sni=n&flow=x&fp=firefox");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(v->UUID, "idA");
  EXPECT_EQ(v->Host, "2001:db8::1");
  EXPECT_EQ(v->Port, 443);
  EXPECT_EQ(v->Flow, "x");
  EXPECT_EQ(v->Fingerprint, "firefox");
}

TEST(Vless, ServerIdentity) {
  const std::string id = ServerIdentity(kVless);
  EXPECT_EQ(id, "reality:PuBKey_AbC:0a1b:0b6a2c2e-1111-4222-8333-944445555666");
  // Host, port, case of ids, fragment, SNI, flow and fp do not change it.
  EXPECT_EQ(ServerIdentity("vless://0B6A2C2E-1111-4222-8333-944445555666@other.example:8443?security=reality&"
                           "pbk=PuBKey_AbC&sid=0A1B&sni=x.example&flow=none&fp=safari#other"),
            id);
  EXPECT_EQ(ServerIdentity("  " + kVless + "\t"), id);
  EXPECT_NE(ServerIdentity("vless://0b6a2c2e-1111-4222-8333-944445555666@203.0.113.7:443?security=reality&"
                           "pbk=pubkey_abc&sid=0a1B&sni=www.example.com"),
            id);
  EXPECT_EQ(ServerIdentity("vless://u@h:443?security=tls"), "");
}

// --- hysteria2 ---

TEST(Hysteria2, DocumentWithHTTPInboundAndObfs) {
  auto l =
      ParseHysteria2Link("hy2://pa%40ss@[2001:db8::2]:8443?insecure=1&obfs=salamander&obfs-password=o#x");
  EXPECT_EQ(doc(l, "127.0.0.1:8118"), R"({
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "listen_port": 1080,
      "tag": "socks-in",
      "type": "socks"
    },
    {
      "listen": "127.0.0.1",
      "listen_port": 8118,
      "tag": "http-in",
      "type": "http"
    }
  ],
  "log": {
    "level": "warn",
    "timestamp": false
  },
  "outbounds": [
    {
      "obfs": {
        "password": "o",
        "type": "salamander"
      },
      "password": "pa@ss",
      "server": "2001:db8::2",
      "server_port": 8443,
      "tag": "hy2-out",
      "tls": {
        "enabled": true,
        "insecure": true,
        "server_name": "2001:db8::2"
      },
      "type": "hysteria2"
    }
  ]
})");
}

TEST(Hysteria2, SchemesFlagsObfsAndRefusals) {
  auto a = doc(ParseHysteria2Link("hy2://p@h.example:443?sni=s.example"));
  EXPECT_EQ(a, doc(ParseHysteria2Link("hysteria2://p@h.example:443?sni=s.example")));
  for (auto [q, want] : std::vector<std::pair<std::string, bool>>{{"insecure=1", true},
                                                                  {"insecure=true", true},
                                                                  {"insecure=TRUE", false},
                                                                  {"insecure=yes", false},
                                                                  {"", false}}) {
    auto l = ParseHysteria2Link("hy2://p@h:443?" + q);
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(l->Insecure, want) << q;
  }
  auto noObfs = nlohmann::json::parse(doc(ParseHysteria2Link("hy2://p@h:443?obfs-password=x")));
  EXPECT_FALSE(noObfs["outbounds"][0].contains("obfs"));
  auto emptyPw = nlohmann::json::parse(doc(ParseHysteria2Link("hy2://p@h:443?obfs=salamander")));
  EXPECT_EQ(emptyPw["outbounds"][0]["obfs"]["password"], "");

  EXPECT_EQ(refusal(ParseHysteria2Link, "tuic://p@h:443"), "不是 hysteria2:// / hy2:// 链接");
  EXPECT_EQ(refusal(ParseHysteria2Link, "hy2://@h:443"), "hysteria2 链接缺 password");
  EXPECT_EQ(refusal(ParseHysteria2Link, "hy2://p@:443"), "hysteria2 链接缺 host");
  EXPECT_EQ(refusal(ParseHysteria2Link, "hy2://p@h"), "hysteria2 链接端口非法: \"\"");
  EXPECT_EQ(refusal(ParseHysteria2Link, "hy2://p@h:443,444").rfind("解析 hysteria2 链接: ", 0), 0u);
}

// --- trojan ---

TEST(Trojan, DocumentWithFingerprint) {
  EXPECT_EQ(doc(ParseTrojanLink("trojan://secret@t.example:443?fp=chrome&type=ws&path=%2Fx")), R"({
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "listen_port": 1080,
      "tag": "socks-in",
      "type": "socks"
    }
  ],
  "log": {
    "level": "warn",
    "timestamp": false
  },
  "outbounds": [
    {
      "password": "secret",
      "server": "t.example",
      "server_port": 443,
      "tag": "trojan-out",
      "tls": {
        "enabled": true,
        "insecure": false,
        "server_name": "t.example",
        "utls": {
          "enabled": true,
          "fingerprint": "chrome"
        }
      },
      "type": "trojan"
    }
  ]
})");
}

TEST(Trojan, FlagsAndRefusals) {
  auto noFp = nlohmann::json::parse(doc(ParseTrojanLink("trojan://s@h:443?sni=n&insecure=true")));
  EXPECT_FALSE(noFp["outbounds"][0]["tls"].contains("utls"));
  EXPECT_EQ(noFp["outbounds"][0]["tls"]["server_name"], "n");
  EXPECT_EQ(noFp["outbounds"][0]["tls"]["insecure"], true);
  EXPECT_EQ(refusal(ParseTrojanLink, "trojan://s@h:443?insecure=on"), "(accepted)");
  EXPECT_FALSE(ParseTrojanLink("trojan://s@h:443?insecure=on")->Insecure);
  EXPECT_EQ(refusal(ParseTrojanLink, "vless://s@h:443"), "不是 trojan:// 链接");
  EXPECT_EQ(refusal(ParseTrojanLink, "trojan://h:443"), "trojan 链接缺 password");
  EXPECT_EQ(refusal(ParseTrojanLink, "trojan://s@:443"), "trojan 链接缺 host");
  EXPECT_EQ(refusal(ParseTrojanLink, "trojan://s@h"), "trojan 链接端口非法: \"\"");
  EXPECT_EQ(refusal(ParseTrojanLink, "trojan://s@h:0"), "trojan 链接端口非法: \"0\"");
}

// --- shadowsocks ---

TEST(Shadowsocks, Document) {
  EXPECT_EQ(doc(ParseSSLink("ss://aes-256-gcm:p%40ss@198.51.100.4:8388#name")), R"({
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "listen_port": 1080,
      "tag": "socks-in",
      "type": "socks"
    }
  ],
  "log": {
    "level": "warn",
    "timestamp": false
  },
  "outbounds": [
    {
      "method": "aes-256-gcm",
      "password": "p%40ss",
      "server": "198.51.100.4",
      "server_port": 8388,
      "tag": "ss-out",
      "type": "shadowsocks"
    }
  ]
})");
}

TEST(Shadowsocks, FormsGiveTheSameRecord) {
  // A user part whose base64 differs between the alphabets and needs padding.
  const std::string user = "chacha20-ietf-poly1305:p>?w:d@x";
  std::vector<std::string> links = {
      "ss://" + base::Base64RawURLEncode(user) + "@[2001:db8::5]:443",
      "ss://" + base::Base64RawStdEncode(user) + "@[2001:db8::5]:443",
      "ss://" + base::Base64URLEncode(user) + "@[2001:db8::5]:443/?plugin=x",
      "ss://" + base::Base64Encode(user) + "@[2001:db8::5]:443?plugin=obfs#a@b?c",
      "ss://" + base::Base64Encode(user + "@[2001:db8::5]:443") + "#legacy",
  };
  for (size_t i = 0; i < links.size(); i++) {
    auto l = ParseSSLink(links[i]);
    if (i == 2) {  // the slash before the query stays on the port
      EXPECT_EQ(refusal(ParseSSLink, links[i]), "ss 链接端口非法: \"443/\"");
      continue;
    }
    ASSERT_TRUE(l.ok()) << links[i] << ": " << l.error().Message();
    EXPECT_EQ(l->Method, "chacha20-ietf-poly1305");
    EXPECT_EQ(l->Password, "p>?w:d@x");
    EXPECT_EQ(l->Host, "2001:db8::5");
    EXPECT_EQ(l->Port, 443);
  }
}

TEST(Shadowsocks, Refusals) {
  struct Case {
    std::string link, want;
  } cases[] = {
      {"vmess://x", "不是 ss:// 链接"},
      {"ss://" + base::Base64Encode("aes-128-gcm:pw"), "ss legacy 链接缺 @host:port"},
      {"ss://" + base::Base64Encode("aes-128-gcm") + "@h:1", "ss 链接缺 method:password"},
      {"ss://:pw@h:1", "ss 链接 method/password 为空"},
      {"ss://m:@h:1", "ss 链接 method/password 为空"},
      {"ss://m:p@h:0", "ss 链接端口非法: \"0\""},
      {"ss://m:p@h:65536", "ss 链接端口非法: \"65536\""},
      {"ss://m:p@:8388", "ss 链接缺 host"},
      {"ss://" + base::Base64Encode("m:p@:8388"), "ss 链接缺 host"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(ParseSSLink, c.link), c.want) << c.link;
  EXPECT_EQ(refusal(ParseSSLink, "ss://m:p@hostonly").rfind("ss 链接 host:port 非法 \"hostonly\": ", 0), 0u);
}

// --- vmess ---

std::string vmess(const std::string& json) {
  return "vmess://" + base::Base64Encode(json);
}

TEST(Vmess, DocumentWithWebSocketAndTLS) {
  auto l = ParseVmessLink(
      vmess(R"({"v":"2","ps":"hk","add":"v.example","port":443,"id":"uuid-1","aid":"0",)"
            R"("net":"ws","host":"cdn.example","path":"/ray","tls":"tls","alpn":"h2, http/1.1"})") +
      "#display");
  EXPECT_EQ(doc(l), R"({
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "listen_port": 1080,
      "tag": "socks-in",
      "type": "socks"
    }
  ],
  "log": {
    "level": "warn",
    "timestamp": false
  },
  "outbounds": [
    {
      "alter_id": 0,
      "security": "auto",
      "server": "v.example",
      "server_port": 443,
      "tag": "vmess-out",
      "tls": {
        "alpn": [
          "h2",
          " http/1.1"
        ],
        "enabled": true,
        "server_name": "cdn.example"
      },
      "transport": {
        "headers": {
          "Host": "cdn.example"
        },
        "path": "/ray",
        "type": "ws"
      },
      "type": "vmess",
      "uuid": "uuid-1"
    }
  ]
})");
}

nlohmann::json outbound(const std::string& json) {
  auto d = doc(ParseVmessLink(vmess(json)));
  return d.empty() ? nlohmann::json() : nlohmann::json::parse(d)["outbounds"][0];
}

TEST(Vmess, MembersTransportsAndTLS) {
  auto a = ParseVmessLink(vmess(R"({"add":"a","port":443,"id":"i"})"));
  auto b = ParseVmessLink(vmess(R"({"add":"a","port":"443","id":"i"})"));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->Port, b->Port);
  EXPECT_EQ(ParseVmessLink(vmess(R"({"add":"a","port":443.9,"id":"i","aid":"x"})"))->Port, 443);
  EXPECT_EQ(ParseVmessLink(vmess(R"({"add":"a","port":443,"id":"i","aid":"x"})"))->AlterID, 0);
  EXPECT_EQ(a->Security, "auto");
  EXPECT_EQ(a->Network, "tcp");
  EXPECT_FALSE(outbound(R"({"add":"a","port":443,"id":"i"})").contains("transport"));
  EXPECT_FALSE(outbound(R"({"add":"a","port":443,"id":"i"})").contains("tls"));

  for (auto [tls, on] : std::vector<std::pair<std::string, bool>>{{"true", true},
                                                                  {"\"tls\"", true},
                                                                  {"1", true},
                                                                  {"\"1\"", true},
                                                                  {"false", false},
                                                                  {"\"none\"", false},
                                                                  {"\"\"", false}}) {
    auto l = ParseVmessLink(vmess(R"({"add":"a","port":443,"id":"i","tls":)" + tls + "}"));
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(l->TLS, on) << tls;
  }
  EXPECT_EQ(outbound(R"({"add":"a","port":443,"id":"i","tls":"tls","host":"h"})")["tls"]["server_name"], "h");
  EXPECT_EQ(outbound(R"({"add":"a","port":443,"id":"i","tls":"tls"})")["tls"]["server_name"], "a");
  EXPECT_EQ(
      outbound(R"({"add":"a","port":443,"id":"i","tls":"tls","sni":"s","host":"h"})")["tls"]["server_name"],
      "s");

  EXPECT_EQ(outbound(R"({"add":"a","port":443,"id":"i","net":"h2","host":"h","path":"/p"})")["transport"],
            nlohmann::json::parse(R"({"type":"http","host":["h"],"path":"/p"})"));
  EXPECT_EQ(outbound(R"({"add":"a","port":443,"id":"i","net":"http"})")["transport"],
            nlohmann::json::parse(R"({"type":"http"})"));
  EXPECT_EQ(outbound(R"({"add":"a","port":443,"id":"i","net":"ws"})")["transport"],
            nlohmann::json::parse(R"({"type":"ws"})"));
  EXPECT_EQ(outbound(R"({"add":"a","port":443,"id":"i","net":"grpc"})")["transport"],
            nlohmann::json::parse(R"({"type":"grpc","service_name":""})"));
}

TEST(Vmess, Refusals) {
  struct Case {
    std::string link, want;
  } cases[] = {
      {"ss://x", "不是 vmess:// 链接"},
      {"vmess://", "vmess 链接 base64 解码失败"},
      {vmess(R"({"add":"a","port":443,"id":"i"})") + "?remarks=x", "vmess 链接 base64 解码失败"},
      {vmess(R"({"port":443,"id":"i"})"), "vmess 链接缺 add(服务器地址)"},
      {vmess(R"({"add":"a","id":"i"})"), "vmess 链接缺 port"},
      {vmess(R"({"add":"a","port":null,"id":"i"})"), "vmess 链接缺 port"},
      {vmess(R"({"add":"a","port":"x1","id":"i"})"), "vmess 链接端口非法: \"x1\""},
      {vmess(R"({"add":"a","port":70000,"id":"i"})"), "vmess 链接端口非法: \"70000\""},
      {vmess(R"({"add":"a","port":443})"), "vmess 链接缺 id(uuid)"},
      {vmess(R"({"add":"a","port":443,"id":"i","net":"kcp"})"),
       "vmess net=\"kcp\" 暂不支持(支持 tcp/ws/grpc/h2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(ParseVmessLink, c.link), c.want) << c.link;
  EXPECT_EQ(refusal(ParseVmessLink, vmess("[1,2]")).rfind("vmess 链接 JSON 解析失败: ", 0), 0u);
}

TEST(Links, ParseErrorsNeverQuoteTheCredentials) {
  struct Case {
    std::string got, prefix;
  } cases[] = {
      {refusal(ParseVless, "vless://SECRETUUID@h:44x?security=reality"), "解析 vless 链接: "},
      {refusal(ParseHysteria2Link, "hy2://SECRETPW@h:443,444"), "解析 hysteria2 链接: "},
      {refusal(ParseTrojanLink, "trojan://SECRETPW@h:99999x"), "解析 trojan 链接: "},
      {refusal(ParseVmessLink, vmess(R"({"add":"h","port":443,"id":"SECRETID)")), "vmess 链接 JSON 解析失败: "},
      {refusal(ParseVmessLink, vmess(R"({"add":"h","id":"SECRETID",)")), "vmess 链接 JSON 解析失败: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.rfind(c.prefix, 0), 0u) << c.got;
    EXPECT_EQ(c.got.find("SECRET"), std::string::npos) << c.got;
    EXPECT_GT(c.got.size(), c.prefix.size()) << c.got;  // the reason itself stays
  }
}

// --- inbounds ---

TEST(Inbounds, AddressErrors) {
  EXPECT_EQ(SocksInbounds("127.0.0.1:1080", "")->size(), 1u);
  auto bad = [](const std::string& s, const std::string& h) {
    auto r = SocksInbounds(s, h);
    return r.ok() ? std::string("(accepted)") : r.error().Message();
  };
  EXPECT_EQ(bad("127.0.0.1", "").rfind("拆分 socks 地址 \"127.0.0.1\": ", 0), 0u);
  EXPECT_EQ(bad("127.0.0.1:x", "").rfind("socks 端口 \"x\": ", 0), 0u);
  EXPECT_EQ(bad("127.0.0.1:1", "127.0.0.1").rfind("拆分 http 地址 \"127.0.0.1\": ", 0), 0u);
  EXPECT_EQ(bad("127.0.0.1:1", "127.0.0.1:y").rfind("http 端口 \"y\": ", 0), 0u);
}

}  // namespace
}  // namespace qv::singboxout
