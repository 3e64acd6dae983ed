// Server list, identity and transport settings, pinned with before/after files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/setup/edit_fixture_test.h"
#include "core/setup/egress.h"
#include "core/setup/identity.h"
#include "core/setup/rules.h"
#include "core/setup/servers.h"
#include "core/setup/setup_internal.h"
#include "core/setup/transports.h"
#include "model/qvlink/qvlink.h"

namespace qv::setup {
namespace {

namespace fs = std::filesystem;

// Builds a reality link in which only the host, uuid, sid and pbk vary, so two calls differ
// exactly in the arguments that differ. The defaults for sid and pbk mix upper and lower case on
// purpose of the identity checks: a sid of 0a1B must come out folded, while the case of pbk must
// survive.
std::string Vless(const std::string& host, const std::string& uuid = "0b6a2c2e-1111-4222-8333-944445555666",
                  const std::string& sid = "0a1B", const std::string& pbk = "PuBKey_AbC") {
  return "vless://" + uuid + "@" + host + ":443?security=reality&pbk=" + pbk + "&sid=" + sid +
         "&sni=www.example.com&type=tcp#x";
}

class EditTest : public ConfigFileTest {
 protected:
  // Asserts an edit that must refuse leaves the file as it was (bytes, inode and mtime).
  void ExpectUntouched(const std::function<base::Error()>& edit, const std::string& message) {
    // The stamp has to be taken before the edit runs, since it is the only record of the old inode
    // and mtime.
    Stamp before = Take();
    // An empty message stands for success, so the same helper also covers edits that succeed but
    // have nothing to change.
    EXPECT_EQ(edit().Message(), message);
    // Comparing the inode as well as the bytes catches an edit that writes the same text back
    // through a rename.
    EXPECT_TRUE(Take() == before);
  }
};

TEST(Identity, NamesAndHosts) {
  // Blanks around a name and its letter case do not count when names are compared.
  EXPECT_TRUE(SameServerName(" hk ", "HK"));
  EXPECT_FALSE(SameServerName("hk", "hk2"));
  EXPECT_TRUE(SameServerName("", ""));
  // Simple case folding: one code point to one, beyond ASCII too; no full foldings (ß is not ss).
  struct {
    const char *a, *b;
    bool same;
  } names[] = {
      {"Ärger", "äRGER", true},        {"Σigma", "σIGMA", true},  {"ΣΑΣ", "σας", true},  // final sigma folds to σ
      {"Straße", "STRASSE", false},    {"Straße", "STRAẞE", true},                      // U+1E9E folds to ß
      {"ǅ", "ǆ", true},                {"ſ", "s", true},          {"\xe2\x84\xaa", "k", true},  // the Kelvin sign
      {"Ä", "A", false},               {"hk\xff", "HK\xff", true}, {"hk\xff", "hk\xfe", false},
      {"日本 ", " 日本", true},
  };
  // The pairs ending in \xff and \xfe are not valid UTF-8: their letters still fold, but the bad
  // bytes compare as they stand, so two different bad bytes stay different. The streamed text
  // names the failing pair, which the loop would otherwise hide.
  for (const auto& n : names) EXPECT_EQ(SameServerName(n.a, n.b), n.same) << n.a << " / " << n.b;
  // The brackets of an IPv6 host belong to the link syntax and are stripped from the result;
  // MovedUDPLink has to put them back when it writes such a host.
  EXPECT_EQ(LinkHost("hy2://p@[2001:db8::2]:8443?insecure=1"), "2001:db8::2");
  EXPECT_EQ(LinkPort("hy2://p@[2001:db8::2]:8443?insecure=1"), 8443);
  // Zero means that no port could be read, not an error value of its own.
  EXPECT_EQ(LinkPort("not a link"), 0);
  EXPECT_FALSE(FindLinkHost("trojan://p@bad host:443"));
  EXPECT_FALSE(looksLikeHost("中文.example"));
  EXPECT_TRUE(looksLikeHost("a_b-c.d"));
  // Each of these characters is accepted inside a_b-c.d above, so a host made of punctuation alone
  // must be refused by a separate condition.
  EXPECT_FALSE(looksLikeHost("-._"));
}

TEST(Identity, RealityIdentityAndMatchKey) {
  std::string a = Vless("203.0.113.7");
  // The identity joins pbk, sid and uuid and leaves out the host, so a server that moves to a new
  // address is still recognised. The sid 0a1B is folded to 0a1b here, while PuBKey_AbC keeps its
  // case.
  EXPECT_EQ(ServerIdentity(a), "reality:PuBKey_AbC:0a1b:0b6a2c2e-1111-4222-8333-944445555666");
  EXPECT_EQ(ServerIdentity(Vless("198.51.100.1")), ServerIdentity(a));
  EXPECT_EQ(ServerIdentity(Vless("h", "0B6A2C2E-1111-4222-8333-944445555666", "0A1B")), ServerIdentity(a));
  // Lower-casing pbk must give another identity, because two keys that differ only in case are
  // different keys.
  EXPECT_NE(ServerIdentity(Vless("h", "0b6a2c2e-1111-4222-8333-944445555666", "0a1b", "pubkey_abc")), ServerIdentity(a));
  std::string other = Vless("203.0.113.7", "11111111-1111-4222-8333-944445555666");
  EXPECT_NE(ServerIdentity(other), ServerIdentity(a));
  // The match key leaves out the uuid: the two links have different identities but share one key,
  // which is how a changed credential on the same server can be spotted.
  EXPECT_EQ(ServerMatchKey(other), ServerMatchKey(a));
  EXPECT_EQ(ServerIdentity("trojan://p@h:443"), "");
  // In a bundle of several links the reality link supplies the identity, even when another kind of
  // link comes first.
  EXPECT_EQ(ServerIdentity(qvlink::EncodeMulti({"brook://server?server=h%3A1&password=p", a})), ServerIdentity(a));

  std::vector<config::Server> list{{"a", a, ""}, {"b", other, ""}};
  // The result points into the list itself, so it is valid only while that element stays in place.
  EXPECT_EQ(SameDeployment(list, Vless("9.9.9.9")), &list[0]);
  // Both entries share the match key and neither has this uuid, so the choice is ambiguous and
  // nothing is returned rather than the first hit.
  EXPECT_EQ(SameServerOtherCredential(list, Vless("9.9.9.9", "22222222-1111-4222-8333-944445555666")), nullptr);
  // With one entry left the match key is unique, and the same kind of lookup now finds it.
  list.pop_back();
  EXPECT_EQ(SameServerOtherCredential(list, other), &list[0]);
}

TEST(Identity, CredentialsAndMovedUDPLinks) {
  // Only the part before the @ is taken from the second link; host, port and query stay those of
  // the first.
  EXPECT_EQ(WithCredentialOf("trojan://old@h:443?sni=x", "trojan://new@z:1"), "trojan://new@h:443?sni=x");
  EXPECT_FALSE(WithCredentialOf("trojan://old@h:443", "trojan://z:1"));
  EXPECT_FALSE(WithCredentialOf("nohost", "trojan://new@z:1"));
  // A wrapped link is decoded before the credential is swapped, and the result comes back as a
  // plain link.
  EXPECT_EQ(WithCredentialOf(qvlink::Encode("trojan://old@h:443"), "trojan://new@z:1"), "trojan://new@h:443");

  std::string oldMain = "trojan://p@old.example:443", newMain = "trojan://p@new.example:443";
  // The UDP link follows the main link from the old host to the new one but keeps its own port
  // 8443 and its query; the blanks around it are trimmed.
  EXPECT_EQ(MovedUDPLink(" hy2://p@old.example:8443?x=1 ", oldMain, newMain), "hy2://p@new.example:8443?x=1");
  EXPECT_EQ(MovedUDPLink("hy2://p@old.example:8443", oldMain, "trojan://p@[2001:db8::1]:443"),
            "hy2://p@[2001:db8::1]:8443");
  // A link that is not a UDP one yields an empty string, whereas a UDP link on an unrelated host,
  // as in the next check, comes back trimmed but otherwise unchanged.
  EXPECT_EQ(MovedUDPLink("trojan://p@old.example:8443", oldMain, newMain), "");
  EXPECT_EQ(MovedUDPLink(" hy2://p@third.example:1 ", oldMain, newMain), "hy2://p@third.example:1");
  EXPECT_EQ(MovedUDPLink("hy2://p@old.example:1", oldMain, oldMain), "hy2://p@old.example:1");
  auto moved = MovedUDPLink(qvlink::Encode("hy2://p@old.example:8443"), oldMain, newMain);
  // Unlike WithCredentialOf, this keeps the form of its input: an encoded link comes back encoded.
  EXPECT_EQ(moved.rfind("qv://", 0), 0u);
  EXPECT_EQ(DecodeLink(moved), "hy2://p@new.example:8443");
}

TEST_F(EditTest, LegacyServerMovesIntoTheListOnAdd) {
  Put("# mine\n"
      "server: trojan://p@hk.example:443\n"
      "udp:\n"
      "    mode: block\n"
      "    transport: hy2://p@hk.example:8443\n"
      "killswitch: true # keep\n");
  // Adding to a file in the old single-server form first turns that server into a list entry named
  // after its host, and it stays current. Its udp.transport moves into the entry, while udp.mode
  // stays where it was.
  auto added = AddServer(path_, "jp", "trojan://p@jp.example:443", "");
  ASSERT_TRUE(added.ok()) << added.error().Message();
  EXPECT_TRUE(*added);
  EXPECT_EQ(Get(),
            "# mine\n"
            "udp:\n"
            "    mode: block\n"
            "killswitch: true # keep\n"
            "servers:\n"
            "    - name: hk.example\n"
            "      link: trojan://p@hk.example:443\n"
            "      udp: hy2://p@hk.example:8443\n"
            "    - name: jp\n"
            "      link: trojan://p@jp.example:443\n"
            "current: hk.example\n");
  // Same name in other case updates the stored entry and drops its udp.
  auto again = AddServer(path_, "HK.EXAMPLE", "trojan://q@hk.example:443", "  ");
  ASSERT_TRUE(again.ok());
  // False tells the caller that an existing entry was updated rather than a new one added.
  EXPECT_FALSE(*again);
  auto list = ListServers(path_);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->Servers.size(), 2u);
  // The stored spelling hk.example wins over the typed HK.EXAMPLE, so the name in current still
  // matches.
  EXPECT_EQ(list->Servers[0], (config::Server{"hk.example", "trojan://q@hk.example:443", ""}));
  EXPECT_EQ(list->Current, "hk.example");
}

TEST_F(EditTest, RefusalsWriteNothing) {
  Put("servers:\n    - name: hk\n      link: trojan://p@h:443\n    - name: jp\n      link: trojan://p@j:443\ncurrent: hk\n");
  ExpectUntouched([&] { return SetCurrentServer(path_, "tw"); }, "there is no server named \"tw\"; the list has: hk, jp");
  // The name is matched without blanks and case, but the message quotes it exactly as typed.
  ExpectUntouched([&] { return RemoveServer(path_, " HK "); },
                  "\" HK \" is the server currently in use; switch away with qv server use <another name> before "
                  "removing it");
  // Here the message shows the stored spelling, jp, so the user can find the entry that is in the
  // way.
  ExpectUntouched([&] { return RenameServer(path_, "hk", "JP"); }, "there is already a server named \"jp\"");
  ExpectUntouched([&] { return RenameServer(path_, "tw", "x"); }, "there is no server named \"tw\"");
  ExpectUntouched([&] { return AddServer(path_, "x", " ", "").error(); }, "the link for server \"x\" must not be empty");
  ExpectUntouched([&] { return SetUDPMode(path_, "Proxy").second; },
                  "udp mode must be proxy, block or direct-realtime, got \"Proxy\"");
  // The file has no udp section, yet asking for proxy changes nothing, since that is already the
  // mode in effect.
  ExpectUntouched([&] { return SetUDPMode(path_, "proxy").second; }, "");
  // With no old-style server to move, migration counts as done and must not touch the file.
  ExpectUntouched([&] { return MigrateLegacyServer(path_, "x"); }, "");
  ASSERT_FALSE(SetCurrentServer(path_, "JP"));
  EXPECT_EQ(ListServers(path_)->Current, "jp");
  // A rename that changes only the case must not collide with the entry itself, and current has to
  // follow the new spelling.
  ASSERT_FALSE(RenameServer(path_, "jp", "JP"));
  EXPECT_EQ(ListServers(path_)->Current, "JP");
  // An item written as a plain text reads with an empty name, but there is no name to change.
  Put("servers:\n    - just-a-text\n    - name: hk\n      link: trojan://p@h:443\ncurrent: hk\n");
  // The blank name trims to empty and would equal the empty name of the plain text item, so a
  // match on names alone would pick an entry that cannot be renamed.
  ExpectUntouched([&] { return RenameServer(path_, " ", "x"); }, "there is no server named \" \"");
}

TEST_F(EditTest, FleetMergeSuffixesAndKeepsTheServerInUse) {
  // No file has been put in place here, so the merge also has to create one and make its first
  // server current.
  ASSERT_FALSE(ApplyFleetServers(path_, {{"hk", "trojan://p@h:443", "", "", ""}}, {}, std::nullopt));
  EXPECT_EQ(Get(), "servers:\n    - name: hk\n      link: trojan://p@h:443\ncurrent: hk\n");

  std::string longName(32, 'a');
  // None of the incoming links equals that of the stored hk, which is in use and must stay, so
  // both incoming hk entries have to take new names.
  ASSERT_FALSE(ApplyFleetServers(path_,
                                 {{"hk", "trojan://p@other:443", "", "", ""},
                                  {"hk", "trojan://p@third:443", "", "", ""},
                                  {longName, "trojan://p@l:443", "", "", ""},
                                  {longName, "trojan://p@m:443", "", "", ""}},
                                 {"hk"}, true));
  auto list = ListServers(path_);
  ASSERT_TRUE(list.ok());
  std::vector<std::string> names;
  for (const auto& s : list->Servers) names.push_back(s.Name);
  // Suffixes count up from 2 past names already taken. A 32-character name is cut to 30 before -2
  // is added, so the result is 32 characters long again.
  EXPECT_EQ(names, (std::vector<std::string>{"hk", "hk-2", "hk-3", longName, std::string(30, 'a') + "-2"}));
}

TEST_F(EditTest, TransportsUdpModeAndRouter) {
  Put("transports:\n    - a\n    - b\nudp:\n    mode: 'block'\n    transport: hy2://u\n");
  // A single link is written as server and the transports list goes away. The empty UDP argument
  // leaves the udp section as it was, quotes included, and the returned values are those from
  // before the edit.
  auto [old, err] = UpdateTransports(path_, {"trojan://p@h:443"}, "");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(old.Transports, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(old.UDP, "hy2://u");
  EXPECT_EQ(Get(), "udp:\n    mode: 'block'\n    transport: hy2://u\nserver: trojan://p@h:443\n");
  struct stat st;
  stat(path_.c_str(), &st);
  // The file may hold credentials, so after an edit only its owner can read or write it; the mask
  // drops the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A UDP link only works with mode proxy: the parser refuses the result, nothing is written.
  ExpectUntouched([&] { return SetUDPMode(path_, "direct-realtime").second; },
                  "udp mode direct-realtime does not fit this config: config: udp.transport 仅 udp.mode=proxy 生效,"
                  "当前 mode=\"direct-realtime\"");
  Put("server: trojan://p@h:443\nudp:\n    mode: 'block' # mine\n");
  auto [changed, e2] = SetUDPMode(path_, "direct-realtime");
  EXPECT_TRUE(changed);
  ASSERT_FALSE(e2) << e2.Message();
  // The new value takes over the quoting style of the old one, and the comment behind it stays.
  EXPECT_EQ(Get(), "server: trojan://p@h:443\nudp:\n    mode: 'direct-realtime' # mine\n");
  EXPECT_EQ(*UDPMode(path_), "direct-realtime");

  // This file does not exist, yet the error is about the network: the arguments are checked before
  // the config is read.
  EXPECT_EQ(SetRouterMode(dir_ + "/unread.yaml", {"2001:db8::/32"}).Message(),
            "--lan \"2001:db8::/32\" is not an IPv4 network like 192.168.8.0/24");
  EXPECT_EQ(SetRouterMode(path_, {"10.0.0.1"}).Message(), "--lan \"10.0.0.1\" is not an IPv4 network like 192.168.8.0/24");
  ASSERT_FALSE(SetRouterMode(path_, {" 192.168.8.1/24", "10.0.0.0/8"}));
  EXPECT_NE(Get().find("mode: router\nrouter:\n    lan_cidrs: [192.168.8.0/24, 10.0.0.0/8]\n"), std::string::npos) << Get();
  // An empty list removes the router section instead of leaving an empty one.
  ASSERT_FALSE(SetRouterMode(path_, {}));
  EXPECT_EQ(Get().find("router:"), std::string::npos);

  // The UDP link is stale when it sits on the old main host and the main link moves elsewhere. The
  // two checks below give the cases that are not: a host that differs only in case, and a UDP link
  // that was never on the old main host.
  auto stale = StaleUDPTransport("trojan://p@a.example:1", "hy2://p@a.example:2", "trojan://p@b.example:1");
  EXPECT_EQ(stale, (std::pair<std::string, bool>{"a.example", true}));
  EXPECT_FALSE(StaleUDPTransport("trojan://p@a.example:1", "hy2://p@a.example:2", "trojan://p@A.example:1").second);
  EXPECT_FALSE(StaleUDPTransport("trojan://p@a.example:1", "hy2://p@c.example:2", "trojan://p@b.example:1").second);
}

// A file as a person keeps it, through one edit of each kind: only what each edit is about
// changes; comments, blank lines, texts over several lines and CR LF line ends stay.
TEST_F(EditTest, HandWrittenFileKeepsEverythingTheEditsDoNotTouch) {
  const std::string in =
      "# qv configuration\r\n"
      "---\r\n"
      "servers:\r\n"
      "    # the fast one\r\n"
      "    - name: hk # hong kong\r\n"
      "      link: \"trojan://p@hk.example:443\"\r\n"
      "\r\n"
      "    - name: jp\r\n"
      "      link: trojan://p@jp.example:443\r\n"
      "      # - udp: old\r\n"
      "    # - name: retired\r\n"
      "    #   link: trojan://p@old.example:443\r\n"
      "current: hk\r\n"
      "data_dir: C:/ProgramData/qv\r\n"
      "    data\r\n"
      "singbox_bin: >-\r\n"
      "    C:/tools/\r\n"
      "    sing-box.exe\r\n"
      "udp:\r\n"
      "    mode: proxy\t# the default\r\n"
      "rules:\r\n"
      "    - direct:\r\n"
      "          - example.com # mine\r\n"
      "          # - example.net\r\n"
      "      proxy: [blocked.example]\r\n"
      "egress:\r\n"
      "    - name: office\r\n"
      "      socks5: 127.0.0.1:1080\r\n"
      "# end\r\n";
  Put(in);
  // The new entry goes after the commented-out one, because those comment lines are indented as
  // part of the list, and before current.
  auto added = AddServer(path_, "sg", "trojan://p@sg.example:443", "");
  ASSERT_TRUE(added.ok()) << added.error().Message();
  // On the edited line the tab before the comment becomes a single space; the comment text itself
  // is kept.
  auto [modeChanged, modeErr] = SetUDPMode(path_, "block");
  ASSERT_FALSE(modeErr) << modeErr.Message();
  EXPECT_TRUE(modeChanged);
  // The host joins the existing direct list, behind its trailing comment and at the same indent,
  // and the proxy key of that rule is left alone.
  ASSERT_FALSE(EditRules(path_, "direct", {"example.org"}, {}, false).Error);
  // No rule for office exists yet, so this one adds a whole new item at the end of rules.
  ASSERT_FALSE(RouteViaEgress(path_, "office", "10.8.0.0/16"));
  EXPECT_EQ(Get(),
            "# qv configuration\r\n"
            "---\r\n"
            "servers:\r\n"
            "    # the fast one\r\n"
            "    - name: hk # hong kong\r\n"
            "      link: \"trojan://p@hk.example:443\"\r\n"
            "\r\n"
            "    - name: jp\r\n"
            "      link: trojan://p@jp.example:443\r\n"
            "      # - udp: old\r\n"
            "    # - name: retired\r\n"
            "    #   link: trojan://p@old.example:443\r\n"
            "    - name: sg\r\n"
            "      link: trojan://p@sg.example:443\r\n"
            "current: hk\r\n"
            "data_dir: C:/ProgramData/qv\r\n"
            "    data\r\n"
            "singbox_bin: >-\r\n"
            "    C:/tools/\r\n"
            "    sing-box.exe\r\n"
            "udp:\r\n"
            "    mode: block # the default\r\n"
            "rules:\r\n"
            "    - direct:\r\n"
            "          - example.com # mine\r\n"
            "          # - example.net\r\n"
            "          - example.org\r\n"
            "      proxy: [blocked.example]\r\n"
            "    - via: office\r\n"
            "      cidr:\r\n"
            "          - 10.8.0.0/16\r\n"
            "egress:\r\n"
            "    - name: office\r\n"
            "      socks5: 127.0.0.1:1080\r\n"
            "# end\r\n");
  // A second edit of the written file changes its one line again.
  std::string before = Get();
  ASSERT_FALSE(SetCurrentServer(path_, "JP"));
  // The 11 is the length of "current: hk". Patching the saved text and comparing all of it proves
  // that no other byte moved, and that jp is written as stored, not as typed.
  before.replace(before.find("current: hk"), 11, "current: jp");
  EXPECT_EQ(Get(), before);
}

}  // namespace
}  // namespace qv::setup
