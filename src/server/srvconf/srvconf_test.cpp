#include "server/srvconf/srvconf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/url.h"
#include "model/qvlink/qvlink.h"
#include "support/run_program.h"

namespace qv::srvconf {
namespace {

TEST(Record, ProtocolNames) {
  struct {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"", "brook"},        {"brook", "brook"},    {"reality", "reality"}, {"hysteria2", "hysteria2"},
      {"Reality", nullptr}, {" reality", nullptr}, {"hy2", nullptr}};
  for (auto c : cases) {
    auto r = NormalizeServerProtocol(c.in);
    if (c.want) {
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(),
                base::Sprintf("unsupported server protocol %q (brook, reality and hysteria2 "
                              "are supported)",
                              std::string(c.in)));
    }
  }
}

std::string write(const std::string& dir, const std::string& name, const std::string& text) {
  std::string p = dir + "/" + name;
  std::ofstream(p) << text;
  return p;
}

TEST(Record, ReadingIsStrict) {
  testing::TempRoot t;
  struct Case {
    std::string text, err;
    ServerConfig want;
  } cases[] = {
      {"listen: :9999\npassword: pw\n", "", {"", ":9999", "pw", "", 0, "", ""}},
      {"type: Reality\n",
       "the brook server config has no listen/password",
       {"Reality", "", "", "", 0, "", ""}},
      {"type: Reality\nlisten: ':1'\npassword: p\n", "", {"Reality", ":1", "p", "", 0, "", ""}},
      {"type: reality\nport: 8443\nsni: s\nlink: vless://a@h:1\n",
       "",
       {"reality", "", "", "s", 8443, "vless://a@h:1", ""}},
      {"type: hysteria2\nsni: s\n",
       "the hysteria2 server config has no link",
       {"hysteria2", "", "", "s", 0, "", ""}},
      {"listen: :1\npassword: p\nuser: x\n", "parsing the server config: ", {}},
      {"", "parsing the server config: ", {}},
      {"listen: :1\nlisten: :2\npassword: p\n", "parsing the server config: ", {}},
      {"port: '443'\nlisten: :1\npassword: p\n", "parsing the server config: ", {}},
      {"port: [1]\n", "parsing the server config: ", {}},
      {"- a\n", "parsing the server config: ", {}},
  };
  for (const auto& c : cases) {
    auto [rec, err] = ReadServerConfig(write(t.path, "s.yaml", c.text));
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.text << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.text;
      EXPECT_EQ(err.Message().rfind(c.err, 0), 0u) << err.Message();
    }
    if (c.err.empty() || !c.err.starts_with("parsing")) {
      EXPECT_EQ(rec, c.want) << c.text;
    }
  }
  auto [rec, err] = ReadServerConfig(t.path + "/absent.yaml");
  EXPECT_EQ(err.Message().rfind("reading the server config " + t.path + "/absent.yaml: ", 0), 0u);
}

TEST(Record, WritingIsOwnerOnlyAndRoundTrips) {
  testing::TempRoot t;
  std::string path = t.path + "/etc/qv/server.yaml";
  ServerConfig brook{"brook", ":9999", "p:w'\"#x", "", 0, "", ""};
  ASSERT_FALSE(WriteServerConfig(path, false, brook));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((t.path + "/etc/qv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(ReadServerConfig(path).first, brook);
  EXPECT_EQ(WriteServerConfig(path, false, brook).Message(),
            "a server config already exists at " + path + " (pass --force to overwrite it)");
  ServerConfig reality{
      "reality", "", "", "s.example", 443, "vless://u@h:443?a=b&c=d", "hysteria2://p@h:443?x=1"};
  chmod(path.c_str(), 0644);
  ASSERT_FALSE(WriteServerConfig(path, true, reality));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*base::ReadFile(path),
            "type: reality\nsni: s.example\nport: 443\nlink: \"vless://u@h:443?a=b\\u0026c=d\"\nudp_link: "
            "\"hysteria2://p@h:443?x=1\"\n");
  EXPECT_EQ(ReadServerConfig(path).first, reality);
  // Incomplete records are never written.
  EXPECT_EQ(WriteServerConfig(path, true, ServerConfig{"reality"}).Message(),
            "the reality server config has no link");
  EXPECT_EQ(ReadServerConfig(path).first, reality);
}

TEST(Record, Generation) {
  auto r = *GenerateServerConfig("reality", "  198.51.100.4 ", "", "", 0, "", true);
  EXPECT_EQ(r.Record.Type, "reality");
  EXPECT_EQ(r.Record.Port, 443);
  EXPECT_EQ(r.Record.Link.rfind("vless://", 0), 0u);
  EXPECT_NE(r.Record.Link.find("@198.51.100.4:443?"), std::string::npos);
  EXPECT_EQ(r.Record.UDPLink.rfind("hysteria2://", 0), 0u);
  EXPECT_NE(r.Singbox.find("\"hysteria2\""), std::string::npos);
  auto tcp = *GenerateServerConfig("reality", "h", "s", "", 8443, "", false);
  EXPECT_TRUE(tcp.Record.UDPLink.empty());
  EXPECT_EQ(tcp.Singbox.find("hysteria2"), std::string::npos);
  auto hy = *GenerateServerConfig("hysteria2", "h", "s", "", 0, "", false);
  EXPECT_EQ(hy.Record, (ServerConfig{"hysteria2", "", "", "s", 443, hy.Record.Link, ""}));
  auto brook = *GenerateServerConfig("", "", "", ":9999", 0, "", false);
  EXPECT_EQ(brook.Record.Type, "brook");
  EXPECT_EQ(brook.Record.Password.size(), 32u);
  EXPECT_TRUE(brook.Singbox.empty());
  EXPECT_EQ(GenerateServerConfig("brook", "", "", ":1", 0, "given", false)->Record.Password, "given");
  EXPECT_EQ(GenerateServerConfig("reality", " ", "", "", 0, "", true).error().Message(),
            "reality needs --host <public_IP_or_domain> (the link is generated from it)");
  EXPECT_EQ(GenerateServerConfig("hysteria2", "", "", "", 0, "", true).error().Message(),
            "hysteria2 needs --host <public_IP_or_domain> (the link is generated from it)");
  EXPECT_EQ(GenerateServerConfig("reality", "h", "", "", 70000, "", true).error().Message(),
            "端口非法: 70000");
}

TEST(Record, HostChoice) {
  struct Case {
    std::string preferred, detected;
    std::vector<std::string> addrs;
    std::string host, notePrefix;
  } cases[] = {
      {"vps.example",
       "203.0.113.5",
       {"2001:db8::1", "203.0.113.5"},
       "vps.example",
       "The links use the domain vps.example"},
      {"vps.example",
       "203.0.113.5",
       {"198.51.100.1", "198.51.100.2"},
       "203.0.113.5",
       "vps.example points to 198.51.100.1, 198.51.100.2, not to this server (203.0.113.5), so the links use "
       "the IP "
       "203.0.113.5."},
      {"vps.example", "203.0.113.5", {}, "203.0.113.5", "Using the detected public IP: 203.0.113.5 (if that"},
      {"203.0.113.9", "203.0.113.5", {"203.0.113.9"}, "203.0.113.5", "Using the detected public IP"},
      {"", "", {}, "", ""},
      {"vps.example", "", {"203.0.113.5"}, "", ""},
  };
  for (const auto& c : cases) {
    auto got = ChooseServerHost(c.preferred, c.detected, c.addrs);
    EXPECT_EQ(got.Host, c.host) << c.preferred;
    EXPECT_EQ(got.Note.rfind(c.notePrefix, 0), 0u) << got.Note;
    if (c.notePrefix.empty()) EXPECT_EQ(got.Note, "");
  }
}

TEST(Record, BuildPicksTheHostFromDetection) {
  auto oldDetect = DetectPublicAddress;
  auto oldLookup = LookupHostAddresses;
  std::vector<std::string> looked;
  DetectPublicAddress = [] { return std::string(); };
  LookupHostAddresses = [&](const std::string& n) {
    looked.push_back(n);
    return std::vector<std::string>{};
  };
  InstallFlags f;
  f.PreferHost = "203.0.113.5";
  std::ostringstream err;
  auto r = BuildServerConfig(f, err);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "reality needs --host <public_IP_or_domain> (the link is generated from it)");
  EXPECT_TRUE(looked.empty()) << "an IP given as the preferred host is not looked up";
  EXPECT_EQ(err.str(), "");
  // Brook asks nobody and writes no sing-box file.
  DetectPublicAddress = [] {
    ADD_FAILURE() << "brook detects nothing";
    return std::string();
  };
  f.Protocol = "brook";
  auto b = BuildServerConfig(f, err);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->Listen, ":9999");
  DetectPublicAddress = oldDetect;
  LookupHostAddresses = oldLookup;
}

TEST(Links, ListenPortAndBrookLink) {
  struct {
    const char* listen;
    const char* port;
  } ports[] = {{":9999", "9999"}, {"0.0.0.0:9999", "9999"}, {"[::]:8", "8"}, {"9999", ""}, {":", ""},
               {"", ""}};
  for (auto c : ports) EXPECT_EQ(ListenPort(c.listen), c.port) << c.listen;

  ServerConfig b{"brook", ":9999", "p w&", "", 0, "", ""};
  auto inner = [](const std::string& enc) { return qvlink::DecodeAll(enc)->at(0); };
  EXPECT_EQ(inner(*QvServerLink(" 2001:db8::1 ", b)),
            "brook://server?server=%5B2001%3Adb8%3A%3A1%5D%3A9999&password=p+w%26");
  EXPECT_EQ(inner(*QvServerLink("[2001:db8::1]", b)),
            "brook://server?server=%5B2001%3Adb8%3A%3A1%5D%3A9999&password=p+w%26");
  EXPECT_EQ(inner(*QvServerLink("vps.example", b)),
            "brook://server?server=vps.example%3A9999&password=p+w%26");
  EXPECT_EQ(QvServerLink("1.2.3.4:80", b).error().Message(),
            "host must not carry a port; the port comes from the server's listen (:9999)");
  EXPECT_EQ(QvServerLink("x://y", b).error().Message(),
            "host takes just a public address or domain, with no scheme");
  EXPECT_EQ(QvServerLink(" ", b).error().Message(), "host must not be empty");
  EXPECT_EQ(QvServerLink("h", ServerConfig{"brook", "9999", "p"}).error().Message(),
            "the port could not be derived from listen=\"9999\"");

  EXPECT_EQ(UUIDFromVlessLink("vless://abc@h:1?x"), "abc");
  EXPECT_EQ(UUIDFromVlessLink("vless://abc"), "");
  EXPECT_EQ(UUIDFromVlessLink("hysteria2://abc@h"), "");
  EXPECT_EQ(SwapVlessUUID("vless://abc@h:1?x", "new"), "vless://new@h:1?x");
  EXPECT_EQ(SwapVlessUUID("hysteria2://abc@h", "new"), "hysteria2://abc@h");

  EXPECT_EQ(SetupCommandLine("qv://L", " "), "qv setup 'qv://L'");
  EXPECT_EQ(SetupCommandLine("qv://L", "qv://U"), "qv setup --udp 'qv://U' 'qv://L'");
  std::ostringstream out;
  PrintClientSetup(ServerConfig{"reality", "", "", "s", 443, "vless://a@h:443", "hysteria2://b@h:443"}, out);
  auto [l, u] =
      EncodedClientLinks(ServerConfig{"reality", "", "", "s", 443, "vless://a@h:443", "hysteria2://b@h:443"});
  EXPECT_EQ(
      out.str(),
      "🔀 reality (TCP, covert) + hysteria2 (UDP, fast) are ready. One command configures the client for both "
      "(split by kind: safe and fast):\n  qv setup --udp '" +
          u + "' '" + l + "'\n");
  out.str("");
  PrintClientSetup(ServerConfig{"hysteria2", "", "", "s", 443, "hysteria2://b@h:443", ""}, out);
  EXPECT_EQ(out.str(), qvlink::Encode("hysteria2://b@h:443") + "\n");
}

TEST(Firewall, RulesAndHints) {
  struct Case {
    ServerConfig rec;
    std::vector<std::string> rules;
    std::string hint;
  } cases[] = {
      {{"reality", "", "", "s", 0, "l", "u"},
       {"443/tcp", "443/udp"},
       "if the VPS has a firewall, open TCP 443 (both ufw and the cloud security group); ufw: sudo ufw allow "
       "443/tcp"},
      {{"reality", "", "", "s", 8443, "l", ""},
       {"8443/tcp"},
       "if the VPS has a firewall, open TCP 8443 (both ufw and the cloud security group); ufw: sudo ufw "
       "allow 8443/tcp"},
      {{"hysteria2", "", "", "s", -1, "l", ""},
       {"443/udp"},
       "if the VPS has a firewall, open UDP 443 (hysteria2 runs over QUIC/UDP; both ufw and the cloud "
       "security "
       "group); ufw: sudo ufw allow 443/udp"},
      {{"brook", "0.0.0.0:9999", "p"},
       {"9999/tcp"},
       "if the VPS has a firewall, make sure TCP 9999 is open; with ufw: sudo ufw allow 9999/tcp"},
      {{"", "9999", "p"}, {"443/tcp"}, ""},
      // The type is compared exactly: anything else is treated as brook.
      {{"Reality", ":7", "p", "", 8443},
       {"7/tcp"},
       "if the VPS has a firewall, make sure TCP 7 is open; with ufw: sudo ufw allow 7/tcp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServerUFWRules(c.rec), c.rules) << c.rec.Type;
    EXPECT_EQ(ServerFirewallHintFor(c.rec), c.hint) << c.rec.Type;
  }
}

TEST(Firewall, FirstFailureStopsTheRest) {
  testing::TempRoot t;
  std::string log = t.path + "/calls";
  std::ofstream(t.path + "/ufw") << "#!/bin/sh\necho \"$*\" >> " << log
                                 << "\n[ \"$2\" = 443/tcp ] && exit 1\nexit 0\n";
  chmod((t.path + "/ufw").c_str(), 0755);
  std::string old = getenv("PATH");
  setenv("PATH", (t.path + ":" + old).c_str(), 1);
  EXPECT_EQ(OpenUFWRules({"443/tcp", "443/udp"}).Message(), "ufw allow 443/tcp: exit status 1");
  EXPECT_EQ(testing::Slurp(log), "allow 443/tcp\n");
  EXPECT_FALSE(OpenUFW("0.0.0.0:9999"));
  EXPECT_EQ(OpenUFW("9999").Message(), "the port could not be derived from listen=\"9999\"");
  EXPECT_EQ(testing::Slurp(log), "allow 443/tcp\nallow 9999/tcp\n");
  setenv("PATH", old.c_str(), 1);
}

}  // namespace
}  // namespace qv::srvconf
