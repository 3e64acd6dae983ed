/*
 * Feeds short YAML texts to Parse and holds it to the resulting Config or to the error text, then
 * tests the helpers that work without a file: name rules, egress checks, host overrides and the
 * transport digest. Texts meant to succeed mostly go through MustParse, and texts meant to fail
 * through ParseError or a direct call to Parse. Reader faults are expected to begin with "yaml: ",
 * while most failures of the later checks begin with "config: " and some link decoding errors
 * carry no prefix. Messages are mostly compared whole, so rewording one in the parser means
 * changing it here too.
 */
#include "model/config/config.h"

#include <gtest/gtest.h>

#include "model/qvlink/qvlink.h"

namespace qv::config {
namespace {

// A plain link that YAML reads unquoted as one text, because none of its colons is followed by a
// blank. Tests can therefore paste it straight after "server: ".
const char* kLink = "vless://u@1.2.3.4:443?security=reality";

// The check is non-fatal, so a refused text is reported together with its YAML and the test runs
// on with a default Config instead of touching the value of a failed result.
Config MustParse(const std::string& yaml) {
  auto r = Parse(yaml);
  EXPECT_TRUE(r.ok()) << yaml << "\n-> " << r.error().Message();
  return r.ok() ? r.value() : Config{};
}

// Returns "" when the text is unexpectedly accepted, so a caller that compares with a real message
// fails as well and shows which one was expected.
std::string ParseError(const std::string& yaml) {
  auto r = Parse(yaml);
  EXPECT_FALSE(r.ok()) << yaml;
  return r.ok() ? "" : r.error().Message();
}

TEST(ConfigParse, MinimalFileGetsEveryDefault) {
  Config c = MustParse(std::string("server: ") + kLink + "\n");
  EXPECT_EQ(c.Server, kLink);
  // A lone server also becomes the single entry of Transports, so code that walks the transports
  // needs no special case for it.
  EXPECT_EQ(c.Transports, std::vector<std::string>{kLink});
  EXPECT_TRUE(c.Servers.empty());
  EXPECT_EQ(c.Current, "");
  EXPECT_FALSE(c.Killswitch);
  EXPECT_FALSE(c.Global);
  EXPECT_EQ(c.OwnerUID, 0);
  EXPECT_EQ(c.UDP.Mode, "proxy");
  EXPECT_EQ(c.UDP.Transport, "");
  EXPECT_EQ(c.Mode, "host");
  EXPECT_EQ(c.DataDir, "C:\\ProgramData\\qv");
  EXPECT_EQ(c.DNS.China, "223.5.5.5");
  EXPECT_EQ(c.DNS.FakeipCIDR, "198.18.0.0/15");
  EXPECT_EQ(c.DNS.FakeipFilter, DefaultFakeipFilter());
  // Fatal, because the lines below index into the list.
  ASSERT_EQ(c.DNS.FakeipFilter.size(), 6u);
  EXPECT_EQ(c.DNS.FakeipFilter[0], "*.lan");
  EXPECT_EQ(c.DNS.FakeipFilter[3], "*.arpa");
  EXPECT_TRUE(c.ReportsEnabled());
  EXPECT_TRUE(c.Lists.AutoUpdateEnabled());
  // The interval text itself stays empty; the 24 hours come from the fallback in RefreshInterval.
  EXPECT_EQ(c.Lists.RefreshInterval(), std::chrono::hours(24));
  EXPECT_TRUE(c.SharedRules.empty());
  // Without a servers list there is no entry to return, so the optional is empty rather than
  // holding a blank Server.
  EXPECT_FALSE(c.CurrentServer());
}

// Sets the keys to values other than their defaults wherever it can, so a key that is accepted but
// not stored shows up as a mismatch.
TEST(ConfigParse, FullFileReadsEveryKey) {
  Config c = MustParse(R"(# comment
transports: ["trojan://a@t:1", "hy2://b@h:2"]
killswitch: yes
owner_uid: 1000
owner_sid: S-1-5-21-1-2-3-1001
dns:
  china: 114.114.114.114
  fakeip_cidr: 198.18.0.0/16
  fakeip_filter: ["*.corp"]
  split:
    - domains: [corp.example]
      server: 10.0.0.53
rules:
  - direct: [example.cn, 1.0.0.0/8]
    proxy: [google.com]
  - via: lab
    cidr: [10.84.0.0/16]
hosts:
  NAS.lan.: 192.168.1.10
lists:
  china_domain: /x/d.txt
  china_cidr: /x/c.txt
  auto_update: Off
  interval: 6h
udp:
  mode: proxy
  transport: hy2://u@h:3
brook: /opt/brook
brook_url: https://b
brook_sha256: aa
data_dir: D:\qv
bypass: [1.1.1.1]
reports: "off"
reports_endpoint: https://r
egress:
  - name: lab
    socks5: 127.0.0.1:1080
global: ON
mode: router
router:
  lan_cidrs: [192.168.1.0/24]
http_proxy: 127.0.0.1:8080
singbox_url: https://s
singbox_sha256: bb
singbox_bin: /opt/sb
)");
  // The text has no server key: Server is filled from the first of the transports.
  EXPECT_EQ(c.Server, "trojan://a@t:1");
  EXPECT_EQ(c.Transports.size(), 2u);
  EXPECT_TRUE(c.Killswitch);
  EXPECT_TRUE(c.Global);
  EXPECT_EQ(c.OwnerUID, 1000);
  EXPECT_EQ(c.OwnerSID, "S-1-5-21-1-2-3-1001");
  EXPECT_EQ(c.DNS.China, "114.114.114.114");
  EXPECT_EQ(c.DNS.FakeipCIDR, "198.18.0.0/16");
  EXPECT_EQ(c.DNS.FakeipFilter, std::vector<std::string>{"*.corp"});
  ASSERT_EQ(c.DNS.Split.size(), 1u);
  EXPECT_EQ(c.DNS.Split[0].Server, "10.0.0.53");
  EXPECT_EQ(c.DNS.Split[0].Servers, std::vector<std::string>{"10.0.0.53:53"});
  ASSERT_EQ(c.Rules.size(), 2u);
  EXPECT_EQ(c.Rules[0].Direct, (std::vector<std::string>{"example.cn", "1.0.0.0/8"}));
  EXPECT_EQ(c.Rules[1].Via, "lab");
  // Hosts keeps the key exactly as the file has it. Only HostOverrides lower-cases it and drops
  // the final dot, which is why the same entry is looked up as "nas.lan" below.
  EXPECT_EQ(c.Hosts.at("NAS.lan."), "192.168.1.10");
  auto hosts = c.HostOverrides();
  ASSERT_TRUE(hosts.ok());
  EXPECT_EQ(hosts.value().at("nas.lan").String(), "192.168.1.10");
  EXPECT_EQ(c.Lists.ChinaDomain, "/x/d.txt");
  // The file says Off, one of the older boolean spellings, and the default is true, so this proves
  // that the word was read.
  EXPECT_FALSE(c.Lists.AutoUpdateEnabled());
  EXPECT_EQ(c.Lists.RefreshInterval(), std::chrono::hours(6));
  EXPECT_EQ(c.UDP.Transport, "hy2://u@h:3");
  EXPECT_EQ(c.Brook, "/opt/brook");
  EXPECT_EQ(c.DataDir, "D:\\qv");
  EXPECT_EQ(c.Bypass, std::vector<std::string>{"1.1.1.1"});
  // Here "off" is a text, not a boolean: ReportsEnabled compares the string itself.
  EXPECT_FALSE(c.ReportsEnabled());
  EXPECT_EQ(c.ReportsEndpoint, "https://r");
  ASSERT_EQ(c.Egress.size(), 1u);
  EXPECT_EQ(c.Mode, "router");
  EXPECT_EQ(c.Router.LANCIDRs, std::vector<std::string>{"192.168.1.0/24"});
  EXPECT_EQ(c.HTTPProxy, "127.0.0.1:8080");
  EXPECT_EQ(c.SingboxBin, "/opt/sb");
  EXPECT_EQ(c.SingboxSHA256, "bb");
}

// The whole stream is read: a fault after the first document is a syntax error with its
// place, a second document is not dropped silently, and the cost of a hostile file is
// bounded before the library builds its tree.
TEST(ConfigParse, StreamFaultsAndBounds) {
  std::string anchors = "server: x\nhosts:\n";
  for (int i = 0; i < 40000; ++i)
    anchors += "  h" + std::to_string(i) + ": &a" + std::to_string(i) + " 1.1.1.1\n";
  // Pairs a stream with its whole message. In the third-last case the 70 brackets sit inside the
  // top mapping and pass 64 levels. In the last, 13 bytes of prefix plus 4194304 make 4194317. The
  // second case holds both a second document and a syntax error, and the syntax error must win.
  struct Case {
    std::string in, error;
  } cases[] = {
      {"---\n{server: x}\ninvalid item\n", "yaml: line 3, column 1: missing document start"},
      {"server: x\n---\nserver: [broken\n",
       "yaml: line 4, column 1: flow sequence without a closing bracket"},
      {"server: x\n---\nkillswitch: false\n", "yaml: line 2: a second YAML document is not read"},
      {"server: x\n%x y\n", "yaml: line 2, column 2: Unsupported directive"},
      {"%FOO\n---\nserver: x\n%x y\n", "yaml: line 4, column 2: Unsupported directive"},
      // The YAML library's clean-up after this complaint crashes; the reader must survive it.
      {"?\n a:\t:", "yaml: line 2, column 4: cannot use tab for indentation of block entry"},
      {"server: x\nk: " + std::string(70, '[') + std::string(70, ']') + "\n",
       "yaml: line 2: the document nests deeper than 64 levels"},
      {anchors, "yaml: line 1003: more than 1000 anchors and aliases"},
      {"server: x\nk: " + std::string(yamldoc::kMaxBytes, 'x'),
       "yaml: the file is 4194317 bytes, more than the 4194304 a configuration may hold"},
  };
  for (const auto& c : cases) {
    // Only the first 80 bytes are printed on failure, since some of these inputs run to megabytes.
    auto r = Parse(c.in);
    ASSERT_FALSE(r.ok()) << c.in.substr(0, 80);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

// YAML ignores a reserved directive before the document; only one inside it is refused.
TEST(ConfigParse, DirectivesBeforeTheDocumentAreRead) {
  // Covers unknown directives alone, after a comment, next to a real %YAML line, and behind a byte
  // order mark with CRLF line ends. Each must still yield the document that follows.
  for (const char* yaml : {"%FOO bar baz\n---\nserver: x\n", "%YAM 1.1\n---\nserver: x\n",
                           "# c\n%FOO\n\n%YAML 1.2\n---\nserver: x\n", "\xef\xbb\xbf%FOO\r\n---\r\nserver: x\r\n"}) {
    auto r = Parse(yaml);
    ASSERT_TRUE(r.ok()) << yaml << r.error().Message();
    EXPECT_EQ(r->Server, "x") << yaml;
  }
}

// These texts must be refused by the reader itself, before the later checks run. The group covers
// empty input, syntax, unknown and repeated keys at several depths, wrong kinds, an alias without
// an anchor, and bytes or characters that YAML text may not hold.
TEST(ConfigParse, ReaderRefusals) {
  const char* cases[] = {
      "",
      "# only a comment\n",
      "server: [unterminated\n",
      "killswitchh: true\nserver: x\n",
      "server: x\ndns:\n  chinaa: 1.1.1.1\n",
      "server: x\nservers:\n  - name: a\n    link: x\n    extra: 1\n",
      "server: x\nserver: y\n",
      "server: x\nlists:\n  interval: 1h\n  interval: 2h\n",
      "server: x\nhosts:\n  a.lan: 1.1.1.1\n  a.lan: 1.1.1.2\n",
      "server: x\nkillswitch: maybe\n",
      "server: x\nkillswitch: \"true\"\n",
      "server: x\nowner_uid: ten\n",
      "server: [a, b]\n",
      "server: x\ntransports: x\n",
      "- a\n- b\n",
      "server: x\nhosts: [a]\n",
      "server: *nowhere\n",
      "%\xe8\nserver: x\n",  // a directive holding a byte that is not UTF-8 must not hang the reader
      "server: \xe8x\n",
      "server: x\x01y\n",  // control characters, quoted or not, are not YAML text
      "server: \"x\x7f\"\n",
      "server: x\xef\xbf\xbe\n",  // U+FFFE
  };
  for (const char* yaml : cases) {
    auto r = Parse(yaml);
    ASSERT_FALSE(r.ok()) << yaml;
    // A find from the end limited to position 0 succeeds only when the text starts with the
    // prefix.
    EXPECT_EQ(r.error().Message().rfind("yaml: ", 0), 0u) << yaml << " -> " << r.error().Message();
    // The reader's own message stays available as the single cause, without the "yaml: " that
    // Parse puts in front.
    ASSERT_EQ(r.error().Causes().size(), 1u) << yaml;
    EXPECT_EQ("yaml: " + r.error().Causes()[0].Message(), r.error().Message());
  }
  // The message must name the unknown key, so that a typing mistake can be found in a long file.
  EXPECT_NE(ParseError("server: x\nkillswitchh: true\n").find("killswitchh"), std::string::npos);
  EXPECT_NE(ParseError("server: x\nserver: y\n").find("already defined"), std::string::npos);
  // The byte is given in hexadecimal with the line it stands on; a quoted text gets no exception.
  EXPECT_EQ(ParseError("server: x\nbrook: \"\xff\"\n"), "yaml: line 2: invalid UTF-8 byte 0xFF");
  // A NUL must not end the document early: the kill switch after it would be silently lost.
  EXPECT_EQ(ParseError(std::string("server: x\0y\nkillswitch: true\n", 29)),
            "yaml: line 1: control character U+0000 is not allowed");
}

// Complements the refusals: spellings and YAML features that must go on working, since existing
// files may use them.
TEST(ConfigParse, ReaderAcceptances) {
  // Old boolean spellings in every case form; a text key keeps such a word as text.
  for (const char* word : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON", "true", "True", "TRUE"}) {
    Config c =
        MustParse(std::string("server: x\nkillswitch: ") + word + "\nlists:\n  auto_update: " + word + "\n");
    EXPECT_TRUE(c.Killswitch) << word;
    EXPECT_TRUE(c.Lists.AutoUpdateEnabled()) << word;
  }
  // The default of auto_update is true, so its false result proves that the word was read; global
  // would be false either way.
  for (const char* word : {"n", "N", "no", "No", "NO", "off", "Off", "OFF", "false", "False", "FALSE"}) {
    Config c =
        MustParse(std::string("server: x\nglobal: ") + word + "\nlists:\n  auto_update: " + word + "\n");
    EXPECT_FALSE(c.Global) << word;
    EXPECT_FALSE(c.Lists.AutoUpdateEnabled()) << word;
  }
  // The same word that switches a boolean key is kept letter for letter under a text key, and so
  // is a number.
  EXPECT_EQ(MustParse("server: yes\n").Server, "yes");
  EXPECT_EQ(MustParse("server: 123\n").Server, "123");
  // Explicit standard tags are accepted where they agree with the type that the key wants.
  EXPECT_EQ(MustParse("server: !!str x\nkillswitch: !!bool true\n").Server, "x");
  // A null leaves the optional unset instead of storing false, so AutoUpdateEnabled still answers
  // true.
  EXPECT_FALSE(MustParse("server: x\nlists:\n  auto_update: ~\n").Lists.AutoUpdate.has_value());
  // hosts takes any key; anchors and aliases read as their targets.
  EXPECT_EQ(
      MustParse("server: &s trojan://a@b:1\ntransports: [*s]\nhosts:\n  anything.example: 1.2.3.4\n").Server,
      "trojan://a@b:1");
}

// The list behind &a has 1001 items and is referred to 4004 times, so full expansion would yield
// about four million texts from a small file. It must end in an error instead.
TEST(ConfigParse, AliasExpansionIsBounded) {
  std::string yaml = "server: x\nbypass: &a [";
  for (int i = 0; i < 1000; ++i) yaml += "v,";
  yaml += "v]\nrules:\n  - &r {direct: *a, proxy: *a}\n";
  yaml += "dns:\n  split: [";
  for (int i = 0; i < 2000; ++i) yaml += "{domains: *a, servers: *a},";
  yaml += "{domains: *a, servers: *a}]\n";
  auto r = Parse(yaml);
  ASSERT_FALSE(r.ok());
  // Only the prefix is checked, which leaves open whether the limit on anchors or the one on
  // expansion stops the text first.
  EXPECT_EQ(r.error().Message().rfind("yaml: ", 0), 0u) << r.error().Message();
}

// One case for each refusal, written so that everything checked earlier passes and the wanted
// check is the first to object. Messages quote the offending value as the user wrote it, so the
// inputs keep odd blanks and letter case on purpose.
TEST(ConfigParse, CheckMessages) {
  // Supplies the required server, without which a text would stop at the complaint that neither
  // server nor transports is set.
  const std::string s = "server: x\n";
  struct Case {
    // Cases that need a servers or transports list spell out their whole text instead of starting
    // from the shared prefix.
    std::string yaml;
    std::string message;
  } cases[] = {
      {s + "owner_uid: -1\n", "config: owner_uid 不能为负: -1"},
      {s + "owner_sid: S-1-5\n", "config: owner_sid is not a Windows account SID: \"S-1-5\""},
      {s + "owner_sid: \"S-1-5-21\\n\"\n", "config: owner_sid is not a Windows account SID: \"S-1-5-21\\n\""},
      {s + "owner_sid: S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15\n",
       "config: owner_sid is not a Windows account SID: \"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15\""},
      {s + "reports: On\n", "config: reports: \"On\" is not one of on / off"},
      {s + "reports: yes\n", "config: reports: \"yes\" is not one of on / off"},
      {"transports: [a]\nservers:\n  - name: a\n    link: x\n",
       "config: servers 与 transports 不能同时配置 —— transports 是自动容灾优先级表(不健康就自动切),servers "
       "是用户手选的清单,两者都是「用哪条传输」的主人;请删掉 transports"},
      {"servers:\n  - name: hk\n    link: x\n  - name: HK\n    link: y\n",
       "config: servers[1].name \"HK\" 与 servers[0] 重名(名字比较不区分大小写)"},
      {"servers:\n  - name: \"\"\n    link: x\n", "config: servers[0]: 服务器名字不能为空"},
      {"servers:\n  - name: a b\n    link: x\n",
       "config: servers[0]: 服务器名字只允许字母数字与 . _ -,got \"a b\""},
      {"servers:\n  - name: a\n    link: \"  \"\n", "config: servers[0].link 不能为空"},
      {"servers:\n  - name: a\n    link: qv://!!\n", "config: servers[0].link: qv 链接解码失败: "},
      {"servers:\n  - name: a\n    link: x\n    udp: qv://!!\n", "config: servers[0].udp: qv 链接解码失败: "},
      {"servers:\n  - name: a\n    link: x\ncurrent: b\n", "config: current \"b\" 不在 servers 清单里"},
      {"servers:\n  - name: a\n    link: x\n    udp: hy2://u\nudp:\n  mode: block\n",
       "config: udp.transport 仅 udp.mode=proxy 生效,当前 mode=\"block\""},
      {"transports: [a, \" \"]\n", "config: transports[1] 不能为空"},
      {"transports: [qv://!!]\n", "qv 链接解码失败: "},
      {"killswitch: true\n", "config: server 或 transports 至少配一个"},
      {"server: qvlink://!!\n", "qv 链接解码失败: "},
      {s + "udp:\n  mode: Proxy\n", "config: udp.mode 必须是 block/direct-realtime/proxy, got \"Proxy\""},
      {s + "udp:\n  mode: direct-realtime\n  transport: hy2://u\n",
       "config: udp.transport 仅 udp.mode=proxy 生效,当前 mode=\"direct-realtime\""},
      {s + "udp:\n  transport: qv://!!\n", "config: udp.transport: qv 链接解码失败: "},
      {s + "dns:\n  split:\n    - server: 1.1.1.1\n", "config: dns.split[0].domains 不能为空"},
      {s + "dns:\n  split:\n    - domains: [a]\n      server: 1.1.1.1\n      servers: [2.2.2.2]\n",
       "config: dns.split[0] 同时写了 server 与 servers —— 二选一"},
      {s + "dns:\n  split:\n    - domains: [a]\n      server: \" \"\n",
       "config: dns.split[0] 要有 server 或 servers"},
      {s + "dns:\n  split:\n    - domains: [a]\n      servers: [1.1.1.1, \" \"]\n",
       "config: dns.split[0].servers[1] 不能为空"},
      {s + "egress:\n  - name: \" \"\n    socks5: 127.0.0.1:1\n", "config: egress: name 不能为空"},
      {s + "egress:\n  - name: a/b\n    socks5: 127.0.0.1:1\n",
       "config: egress \"a/b\": 服务器名字只允许字母数字与 . _ -,got \"a/b\""},
      {s + "egress:\n  - name: lab\n", "config: egress \"lab\": socks5 不能为空"},
      {s + "egress:\n  - name: lab\n    socks5: 127.0.0.1\n",
       "config: egress \"lab\": socks5 \"127.0.0.1\" 不是 host:port"},
      {s + "egress:\n  - name: lab\n    socks5: localhost:1080\n",
       "config: egress \"lab\": socks5 的主机必须是 IP 字面量,got \"localhost\""},
      {s + "egress:\n  - name: lab\n    socks5: 192.168.1.2:1080\n",
       "config: egress \"lab\": socks5 目前只支持 loopback 地址(如 127.0.0.1:1080),got \"192.168.1.2\""},
      {s + "egress:\n  - name: lab\n    socks5: 127.0.0.1:65536\n",
       "config: egress \"lab\": socks5 端口不合法:\"65536\""},
      {s + "egress:\n  - name: lab\n    socks5: 127.0.0.1:x\n",
       "config: egress \"lab\": socks5 端口不合法:\"x\""},
      {s + "egress:\n  - name: lab\n    socks5: 127.0.0.1:1\n  - name: LAB\n    socks5: 127.0.0.1:2\n",
       "config: egress \"LAB\": 名字重复"},
      {s + "rules:\n  - via: nope\n    cidr: [10.0.0.0/8]\n",
       "config: rules[0]: via \"nope\" 不在 egress 清单里"},
      {s + "egress:\n  - name: lab\n    socks5: 127.0.0.1:1\nrules:\n  - direct: [a]\n  - via: lab\n",
       "config: rules[1]: via \"lab\" 没有 cidr —— 出口规则是白名单,必须逐条写出网段"},
      {s + "egress:\n  - name: lab\n    socks5: 127.0.0.1:1\nrules:\n  - via: lab\n    cidr: [10.84.0.0]\n",
       "config: rules[0]: cidr \"10.84.0.0\" 不是合法网段(要写成 10.84.0.0/16 这种)"},
      {s + "rules:\n  - cidr: [10.0.0.0/8]\n",
       "config: rules[0]: 有 cidr 但没有 via —— cidr 只在 via 规则里有意义"},
      {s + "mode: Host\n", "config: mode 必须是 host/router, got \"Host\""},
      {s + "router:\n  lan_cidrs: [192.168.1.0/24, \" 10.0.0.1 \"]\n",
       "config: router.lan_cidrs[1] 不是合法 CIDR: \" 10.0.0.1 \""},
      {s + "hosts:\n  \" . \": 1.2.3.4\n", "config: hosts 的域名不能为空"},
      {s + "hosts:\n  a.lan: nope\n", "config: hosts[a.lan] 的值 \"nope\" 不是合法 IP 字面量(只支持 IPv4)"},
      {s + "hosts:\n  a.lan: \"::ffff:1.2.3.4\"\n",
       "config: hosts[a.lan] 只支持 IPv4,得到 \"::ffff:1.2.3.4\""},
      {s + "hosts:\n  a.lan: 0.0.0.0\n", "config: hosts[a.lan] 不能是 0.0.0.0"},
      {s + "hosts:\n  Example.COM.: 1.2.3.4\n  example.com: 1.2.3.5\n",
       "config: hosts 里 example.com 出现多次(大小写/尾点归一后相同)"},
  };
  for (const auto& c : cases) {
    std::string got = ParseError(c.yaml);
    // A trailing blank in the expected message marks it as a beginning only: what follows comes
    // from the link decoder. The rest must match in full, so an ordinary message must not end in a
    // blank.
    if (c.message.back() == ' ')  // messages that end in a wrapped reader or decoder text
      EXPECT_EQ(got.rfind(c.message, 0), 0u) << c.yaml << "\n-> " << got;
    else
      EXPECT_EQ(got, c.message) << c.yaml;
  }
}

// Putting a config path in front of a decoder error must not lose that error: callers can still
// reach it as a cause.
TEST(ConfigParse, CausesStayReachable) {
  auto r = Parse("servers:\n  - name: a\n    link: qv://!!\n");
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().Causes().size(), 1u);
  EXPECT_EQ(r.error().Causes()[0].Message().rfind("qv 链接解码失败: ", 0), 0u);
  // The text "x" encodes and decodes without trouble but is not a link that can be used, so the
  // refusal is about the content, item 0, and not about decoding.
  auto fleet = Parse("server: " + qvlink::Encode("x") + "\n");
  ASSERT_FALSE(fleet.ok());
  EXPECT_EQ(fleet.error().Message(), "qv 链接内容不受支持(第 0 条)");
}

TEST(ConfigParse, ServerSelection) {
  // No current: the first entry; link and udp links in qv:// form become plain.
  Config c = MustParse(
      "servers:\n  - name: Home\n    link: " + qvlink::Encode(kLink) +
      "\n    udp: \"  \"\n  - name: hk\n    link: trojan://a@b:1\n    udp: " + qvlink::Encode("hy2://u@h:1") +
      "\nudp:\n  transport: hy2://ignored\nserver: ignored\n");
  EXPECT_EQ(c.Current, "Home");
  // With a servers list present, the chosen entry decides Server and Transports; the top-level
  // server key in the text is read but overridden.
  EXPECT_EQ(c.Server, kLink);
  EXPECT_EQ(c.Transports, std::vector<std::string>{kLink});
  EXPECT_EQ(c.Servers[0].Link, kLink);
  // A udp value of blanks counts as no udp link.
  EXPECT_EQ(c.Servers[0].UDP, "");
  // Entries that are not chosen are decoded too, so switching to one later finds a plain link.
  EXPECT_EQ(c.Servers[1].UDP, "hy2://u@h:1");
  EXPECT_EQ(c.UDP.Transport, "");  // the chosen entry's udp wins, even when empty

  // current is matched without regard to case and blanks, and takes the list's spelling.
  c = MustParse(
      "current: \"  home \"\nservers:\n  - name: hk\n    link: trojan://a@b:1\n    udp: hy2://u@h:1\n"
      "  - name: Home\n    link: ss://x@y:2\n");
  EXPECT_EQ(c.Current, "Home");
  EXPECT_EQ(c.Server, "ss://x@y:2");
  // CurrentServer compares normalised names, and Current already has the list's spelling after
  // Parse.
  auto cur = c.CurrentServer();
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->Name, "Home");

  // The udp link of the chosen entry becomes the transport in use, and "HK" is replaced by the
  // entry's own "hk".
  c = MustParse("current: HK\nservers:\n  - name: hk\n    link: trojan://a@b:1\n    udp: hy2://u@h:1\n");
  EXPECT_EQ(c.UDP.Transport, "hy2://u@h:1");
  EXPECT_EQ(c.Current, "hk");

  // A 33-byte name of allowed characters is too long.
  EXPECT_EQ(ParseError("servers:\n  - name: " + std::string(33, 'a') + "\n    link: x\n"),
            "config: servers[0]: 服务器名字过长(33 > 32): \"" + std::string(33, 'a') + "\"");
}

TEST(ConfigParse, TransportLinksDecoded) {
  Config c = MustParse("transports: [" + qvlink::Encode(kLink) + ", \"qvlink://" +
                       qvlink::Encode("trojan://a@b:1").substr(5) + "\", \" not-trimmed \"]\n");
  // Order is kept and a plain transport is stored with its blanks; trimming serves only to find
  // empty entries.
  EXPECT_EQ(c.Transports, (std::vector<std::string>{kLink, "trojan://a@b:1", " not-trimmed "}));
  EXPECT_EQ(c.Server, kLink);
  EXPECT_EQ(MustParse("server: " + qvlink::Encode(kLink) + "\n").Server, kLink);
  // Only the exact prefixes mark a qv link.
  EXPECT_EQ(MustParse("server: QV://abc\n").Server, "QV://abc");
}

// Tells three states apart. An absent or null key means the six default patterns, while an
// explicit empty list means that no pattern is wanted and must not be filled up again.
TEST(ConfigParse, FakeipFilterAbsentNullOrEmpty) {
  EXPECT_EQ(MustParse("server: x\n").DNS.FakeipFilter.size(), 6u);
  EXPECT_EQ(MustParse("server: x\ndns:\n  fakeip_filter:\n").DNS.FakeipFilter.size(), 6u);
  EXPECT_EQ(MustParse("server: x\ndns:\n  fakeip_filter: ~\n").DNS.FakeipFilter.size(), 6u);
  EXPECT_TRUE(MustParse("server: x\ndns:\n  fakeip_filter: []\n").DNS.FakeipFilter.empty());
}

TEST(ConfigParse, SplitServersNormalised) {
  // Mixes bare and bracketed IPv6, surrounding blanks, a port of its own and a colon with no port
  // behind it.
  Config c = MustParse(
      "server: x\ndns:\n  split:\n    - domains: [corp]\n      servers: [1.2.3.4, \"2001:db8::1\", "
      "\"[2001:db8::1]\","
      " \" dns.example:5353 \", \"dns.example:\", \"[::1]:\"]\n");
  // Port 53 is added where none is given. A bare IPv6 address gets brackets first, because its own
  // colons could not otherwise be told from the one before the port.
  EXPECT_EQ(c.DNS.Split[0].Servers,
            (std::vector<std::string>{"1.2.3.4:53", "[2001:db8::1]:53", "[2001:db8::1]:53",
                                      "dns.example:5353", "dns.example:53", "[::1]:53"}));
}

TEST(ConfigParse, EgressAndRules) {
  MustParse(
      "server: x\negress:\n  - name: a\n    socks5: 127.0.0.1:1080\n  - name: b\n    socks5: \"[::1]:1080\"\n"
      "rules:\n  - via: A\n    cidr: [10.84.0.0/16, \" 10.85.1.1/16 \"]\n  - via: \" b \"\n    cidr: "
      "[\"fd00::/8\"]\n");
  // An Error converts to false when there is none. Port 0 passes, and so does the IPv6 loopback
  // address in brackets.
  EXPECT_FALSE(ValidateEgresses({{"lab", "127.0.0.1:1080"}, {"lab2", "[::1]:0"}}));
  EXPECT_EQ(ValidateEgressCIDR(" 10.84.0.0/16 ").Message(), "");
  // The message quotes the trimmed text, not the one that was passed in.
  EXPECT_EQ(ValidateEgressCIDR(" 10.84.0.0 ").Message(),
            "cidr \"10.84.0.0\" 不是合法网段(要写成 10.84.0.0/16 这种)");
  // Validate ignores blanks around both fields and takes loopback addresses other than 127.0.0.1.
  EXPECT_EQ((Egress{" lab ", " 127.0.0.2:99 "}.Validate().Message()), "");
}

TEST(ConfigParse, HostOverridesAndNames) {
  // Both the name and the address have blanks around them, and the name ends in two dots; one pass
  // of normalising must deal with all of it.
  Config c = MustParse("server: x\nhosts:\n  \" A.Example.COM.. \": \" 10.0.0.1 \"\n");
  auto h = c.HostOverrides();
  ASSERT_TRUE(h.ok());
  ASSERT_EQ(h.value().size(), 1u);
  EXPECT_EQ(h.value().at("a.example.com").String(), "10.0.0.1");
  EXPECT_EQ(NormalizeHostName("  Foo.Bar... "), "foo.bar");
  // A name made of dots and blanks normalises to nothing, and that empty result is what Parse
  // refuses as a missing host name.
  EXPECT_EQ(NormalizeHostName(" . "), "");
}

// An override must not take over the name of a transport server. The table checks which names
// count as the same and which merely look alike.
TEST(HostOverrides, TransportServersKeepTheirOwnNames) {
  // Dereferences the parse result directly, so it may be given only valid address literals.
  auto ip = [](const char* s) { return *base::IPAddr::Parse(s); };
  struct Case {
    const char* name;
    std::vector<std::string> servers;
    std::map<std::string, base::IPAddr> overrides;
    // Both lists must be in byte order. Applied is a map and yields its names sorted, and Ignored
    // is sorted by contract, so upper-case names stand before lower-case ones.
    std::vector<std::string> applied, ignored;
  } cases[] = {
      {"no servers: every override applies",
       {},
       {{"nas.home", ip("192.168.1.20")}, {"a.example", ip("192.0.2.1")}},
       {"a.example", "nas.home"},
       {}},
      {"a server's name in any letter case or with a trailing dot is ignored, as written and sorted",
       {"Proxy.Example.com"},
       {{"proxy.example.com.", ip("10.0.0.1")},
        {"PROXY.EXAMPLE.COM", ip("10.0.0.2")},
        {"nas.home", ip("192.168.1.20")}},
       {"nas.home"},
       {"PROXY.EXAMPLE.COM", "proxy.example.com."}},
      {"a server host written with a trailing dot and spaces still matches",
       {" a.example. "},
       {{"a.example", ip("192.0.2.1")}, {"nas.lan", ip("192.168.1.10")}},
       {"nas.lan"},
       {"a.example"}},
      {"a name under a server's name is not the server's",
       {"example.com"},
       {{"www.example.com", ip("192.0.2.2")}},
       {"www.example.com"},
       {}},
  };
  for (const auto& c : cases) {
    auto split = SplitHostOverrides(c.servers, c.overrides);
    std::vector<std::string> applied;
    for (const auto& [name, addr] : split.Applied) {
      applied.push_back(name);
      // The entry must keep its key as written and its address; only the comparison with server
      // names is normalised.
      EXPECT_EQ(addr, c.overrides.at(name)) << c.name;
    }
    EXPECT_EQ(applied, c.applied) << c.name;
    EXPECT_EQ(split.Ignored, c.ignored) << c.name;
  }
}

TEST(ConfigParse, ServerNameRule) {
  EXPECT_FALSE(ValidateServerName("hk-1.a_b"));
  // 32 bytes is the longest name allowed.
  EXPECT_FALSE(ValidateServerName(std::string(32, 'z')));
  EXPECT_EQ(ValidateServerName("  ").Message(), "服务器名字不能为空");
  // Names are not trimmed before the character check, so a leading blank is refused and shown
  // inside the quotes.
  EXPECT_EQ(ValidateServerName(" hk").Message(), "服务器名字只允许字母数字与 . _ -,got \" hk\"");
  // Letters outside ASCII are not among the allowed ones.
  EXPECT_EQ(ValidateServerName("香港").Message(), "服务器名字只允许字母数字与 . _ -,got \"香港\"");
  // 30 letters and 3 blanks make 33 bytes. The complaint is about length and not about the blanks,
  // so the length is checked before the characters, and on the untrimmed name.
  EXPECT_EQ(ValidateServerName(std::string(30, 'a') + "   ").Message(),
            "服务器名字过长(33 > 32): \"" + std::string(30, 'a') + "   \"");
}

TEST(ConfigParse, ListsInterval) {
  // Covers empty, zero, negative and unreadable texts, and a number without a unit. None is an
  // error here: each falls back to a day.
  for (const char* bad : {"", "0s", "-1h", "soon", "6"}) {
    Lists l;
    l.Interval = bad;
    EXPECT_EQ(l.RefreshInterval(), std::chrono::hours(24)) << bad;
  }
  Lists l;
  l.Interval = "1h30m";
  // Units add up: one hour and thirty minutes make 90 minutes.
  EXPECT_EQ(l.RefreshInterval(), std::chrono::minutes(90));
}

TEST(TransportDigest, KnownValuesAndForms) {
  // A literal value pins the whole recipe. Any change in how the links are trimmed, joined, hashed
  // or shortened gives existing transports another digest and fails here.
  EXPECT_EQ(TransportDigest("abc", ""), "edeaaff3f1774ad2888673770c6d6409");
  // A udp link equal to the main one adds nothing and digests like no udp link at all.
  EXPECT_EQ(TransportDigest("abc", "abc"), TransportDigest("abc", ""));
  EXPECT_EQ(TransportDigest("  abc\n", " "), TransportDigest("abc", ""));
  EXPECT_EQ(TransportDigest(qvlink::Encode(kLink), ""), TransportDigest(kLink, ""));
  // The two links are compared after decoding, so the same link in two forms still counts as one.
  EXPECT_EQ(TransportDigest(kLink, qvlink::Encode(kLink)), TransportDigest(kLink, ""));
  EXPECT_NE(TransportDigest("abc", "def"), TransportDigest("abc", ""));
  // The order matters: swapping main and udp describes a different pair.
  EXPECT_NE(TransportDigest("abc", "def"), TransportDigest("def", "abc"));
  // A qv text that fails to decode is digested as written (trimmed).
  EXPECT_EQ(TransportDigest(" qv://!! ", ""), TransportDigest("qv://!!", ""));
  EXPECT_EQ(TransportDigest("abc", "").size(), 32u);
}

}  // namespace
}  // namespace qv::config
