/*
 * Checks the share code through its public functions and the two hysteria2 password helpers,
 * mostly by comparing whole messages and texts, so a change of wording fails here too. Tests that
 * need records write small YAML files into a temporary directory, call the function and read the
 * files back. Steps that would touch the network or the system are replaced by lambdas or a
 * swapped function variable. A base::Error converts to true when it holds an error, so
 * ASSERT_FALSE on a call means that it succeeded.
 */
#include "server/srvshare/srvshare.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "server/srvshare/srvshare_internal.h"

namespace qv::srvshare {
namespace {

// Gives each test a fresh directory of its own and removes it afterwards, so records left by one
// test cannot appear in another's listing.
class TempDir : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so the template has to be a
    // writable array and not a string literal.
    char tmpl[] = "/tmp/qv-srvshare-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { (void)std::system(("rm -rf " + dir).c_str()); }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next read. Writing to a name again replaces its content.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir + "/" + name) << text; }
};

TEST(CleanShareName, LengthFirstThenCharacters) {
  // The limit is 48, so these are the longest accepted name and the shortest one refused for its
  // length.
  std::string ok48(48, 'a'), long49(49, 'a');
  struct Case {
    std::string in, want, err;
  } cases[] = {{"  guest_1-A ", "guest_1-A", ""},
               {ok48, ok48, ""},
               {long49, "", "the share name is too long"},
               {std::string(49, '.'), "", "the share name is too long"},
               {"", "", "the share name must not be empty"},
               {" \t ", "", "the share name must not be empty"},
               {"a.b", "", "a share name may only contain letters, digits, - and _"},
               {"a b", "", "a share name may only contain letters, digits, - and _"},
               {"gäst", "", "a share name may only contain letters, digits, - and _"},
               {"../x", "", "a share name may only contain letters, digits, - and _"}};
  // The 49 dots break two rules at once and must be reported for length, which fixes the order of
  // the checks. The umlaut is refused because its bytes lie above the ASCII range.
  for (const auto& c : cases) {
    auto r = CleanShareName(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), c.err) << c.in;
    }
  }
}

TEST_F(TempDir, ListingSortsSkipsDirectoriesAndFailsOnOneBadFile) {
  // A directory that does not exist is an empty list and not an error, and the reports still carry
  // an empty array.
  auto none = ReadShares(dir + "/missing");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(UsersReport(*none).dump(), R"({"ok":true,"secrets_redacted":true,"users":[]})");
  EXPECT_EQ(SharesReport(*none).dump(), R"({"ok":true,"secrets_redacted":true,"shares":[]})");

  // "zed" is written before "amy", so the order expected below can only come from sorting.
  write("zed.yaml", "type: reality\nsni: s\nport: 443\nlink: vless://u@h:443\n");
  write("amy.yaml", "type: reality\nlink: vless://v@h:443\n");
  write("notes.txt", "x");
  // A directory with the right suffix must be skipped, just as notes.txt is for its suffix.
  mkdir((dir + "/sub.yaml").c_str(), 0755);
  auto list = ReadShares(dir);
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "amy");
  EXPECT_EQ((*list)[1].Name, "zed");
  // The exact text shows that the link, SNI and port stay out of the view, and that an empty
  // listen address leaves out its key.
  EXPECT_EQ(UserView((*list)[1]).dump(),
            R"({"name":"zed","type":"reality","status":"active","plan":"default"})");

  write("bad.yaml", "type: reality\n");  // no link: incomplete
  // "bad" sorts between "amy" and "zed", so one good record has been read by then, and still no
  // partial list comes back.
  auto bad = ReadShares(dir);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "the reality server config has no link");
  // One named file is read alone.
  EXPECT_TRUE(ReadShare(dir, "amy").ok());
}

// A 21 x 21 code whose only dark modules are the corners and one at (3, 20).
bool corners(int x, int y) {
  return (x == 0 && y == 0) || (x == 20 && y == 20) || (x == 3 && y == 20);
}

TEST(QRHalfBlocks, MarginsLinesWidthAndPolarity) {
  for (bool invert : {false, true}) {
    std::string out = QRHalfBlocks(21, corners, invert);
    auto lines = base::Split(out, "\n");
    ASSERT_EQ(lines.back(), "");
    lines.pop_back();
    // The code has 21 rows, with 4 quiet rows above and 5 below: 30 rows, two to a line, make 15
    // lines.
    ASSERT_EQ(lines.size(), 15u);
    // Inverted output draws the light modules, so its quiet zone is solid blocks where the normal
    // one is spaces.
    std::string quiet = invert ? "\u2588" : " ";
    auto chars = [](const std::string& line) {
      std::vector<std::string> cs;
      for (size_t i = 0; i < line.size();) {
        // The block characters take three bytes each in UTF-8 and a space takes one, so columns
        // have to be counted in characters and not in bytes.
        size_t n = (static_cast<unsigned char>(line[i]) < 0x80) ? 1 : 3;
        cs.push_back(line.substr(i, n));
        i += n;
      }
      return cs;
    };
    for (size_t l = 0; l < lines.size(); l++) {
      auto cs = chars(lines[l]);
      // 21 modules and a margin of 4 on each side make 29 columns.
      ASSERT_EQ(cs.size(), 29u) << l;
      for (int i = 0; i < 4; i++) {
        EXPECT_EQ(cs[i], quiet);
        EXPECT_EQ(cs[28 - i], quiet);
      }
      if (l < 2 || l >= 13)
        for (const auto& c : cs) EXPECT_EQ(c, quiet) << "line " << l;
    }
    // Line 2 holds rows 0 and 1: the dark (0,0) above a light (0,1).
    EXPECT_EQ(chars(lines[2])[4], invert ? "\u2584" : "\u2580");
    // Line 12 pairs row 20 with quiet row 21.
    auto last = chars(lines[12]);
    // Module (3, 20) is dark above a light quiet row. The normal form draws the upper half, and
    // the inverted form the lower one.
    EXPECT_EQ(last[4 + 3], invert ? "\u2584" : "\u2580");
    EXPECT_EQ(last[4 + 1], invert ? "\u2588" : " ");
  }
  // A size of zero or a missing module function gives empty text, and the function is not called.
  EXPECT_EQ(QRHalfBlocks(0, corners, false), "");
  EXPECT_EQ(QRHalfBlocks(21, nullptr, false), "");
}

TEST(PhoneShare, TextsAndCheckOrder) {
  auto text = RenderPhoneShare("vless://u@h:1", "hysteria2://p@h:1", false, false, QREncode);
  ASSERT_TRUE(text.ok());
  auto lines = base::Split(*text, "\n");
  // Two links and the warning end in newlines, so the split yields a fourth, empty piece.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "vless://u@h:1");
  EXPECT_EQ(lines[1], "hysteria2://p@h:1");
  EXPECT_EQ(lines[2].rfind("⚠ The above is a bare link carrying a cleartext credential", 0), 0u);

  auto qr = RenderPhoneShare("vless://u@h:1", "", true, true, QREncode);
  ASSERT_TRUE(qr.ok());
  EXPECT_TRUE(
      base::HasSuffix(*qr, "\nScan this code with sing-box / Hiddify / v2rayN / NekoBox to import it.\n"));
  auto light = RenderPhoneShare("vless://u@h:1", "hysteria2://p@h:1", true, false, QREncode);
  ASSERT_TRUE(light.ok());
  // The hint about dark themes belongs to the form that is not inverted; the inverted text above
  // ends with the scanning line.
  EXPECT_NE(light->find("If it will not scan, your terminal is probably on a dark theme"), std::string::npos);
  EXPECT_NE(light->find("(this server also has a hysteria2 UDP fast-lane link"), std::string::npos);
  // The drawn form mentions that a UDP link exists but must not print it.
  EXPECT_EQ(light->find("hysteria2://"), std::string::npos);

  EXPECT_EQ(RenderPhoneShare(" ", "", true, false, QREncode).error().Message(),
            "this server has no link to share yet (run qv server install first, or pass --host)");
  auto failing = [](const std::string&) -> base::Result<QRCode> { return base::New("too long"); };
  EXPECT_EQ(RenderPhoneShare("x", "", true, false, failing).error().Message(),
            "generating the QR code: too long");
  // Even the largest QR code at level L holds fewer than 3000 bytes, so this text cannot fit.
  EXPECT_FALSE(QREncode(std::string(8000, 'x')).ok());

  // With neither a QR code nor a format asked for, the call leaves the request to its caller.
  EXPECT_FALSE(PhoneShareFor({}, "l", "").Handled);
  PhoneFlags upper;
  // The format value is matched by exact case, while spaces around it are ignored, as the next
  // flags show.
  upper.Format = "LINK";
  EXPECT_EQ(
      PhoneShareFor(upper, "l", "").Err.Message(),
      "--format only accepts link (the bare link a phone client can read); leave the flag off if this is for "
      "a computer");
  PhoneFlags both;
  both.QR = true;
  both.Format = " link ";
  // When both forms are asked for, the drawn code wins over the bare link.
  PhoneText drawn = PhoneShareFor(both, "vless://u@h:1", "");
  EXPECT_TRUE(drawn.Handled);
  EXPECT_NE(drawn.Text.find("\u2588"), std::string::npos);

  // The "old" record has a listen address and a password but no link, as a brook share is stored.
  std::vector<ShareInfo> shares = {{"guest", {"reality", "", "", "", 0, "vless://u@h:1", ""}},
                                   {"old", {"", ":10001", "pw", "", 0, "", ""}}};
  struct Case {
    PhoneFlags f;
    std::string err;
  } cases[] = {
      {{true, false, "x", true, ""}, "--format only accepts link"},
      {{true, false, "", true, "guest"},
       "--json is the redacted output and contradicts --qr / --format link, which "
       "print the credential; use one or the other"},
      {{true, false, "", false, " "},
       "which share? for example: qv user invite guest --qr (run qv user list first "
       "to see the names)"},
      {{false, false, "link", false, "Guest"},
       "there is no share named \"Guest\" (qv user list lists the existing "
       "ones)"},
      {{true, false, "", false, "old"},
       "this server has no link to share yet (run qv server install first, or pass "
       "--host)"},
  };
  // The cases fix the order of the checks. The first also has the JSON flag and no name, yet the
  // format is reported; the second names a real share, yet the JSON conflict is. "Guest" shows
  // that names match by case.
  for (const auto& c : cases) EXPECT_EQ(ReplayShare(c.f, shares).Err.Message(), c.err);
  PhoneText replay = ReplayShare({false, false, "link", false, "guest"}, shares);
  EXPECT_EQ(replay.Text.rfind("vless://u@h:1\n⚠", 0), 0u);
}

TEST(Relocation, LinksHostsAndDriftNote) {
  struct Case {
    std::string link, host, want, err;
  } cases[] = {
      {"vless://u@198.51.100.4:443?security=reality&sni=s#main", " 203.0.113.9 ",
       "vless://u@203.0.113.9:443?security=reality&sni=s#main", ""},
      {"hysteria2://p@198.51.100.4:8443?sni=s", "[2001:db8::1]", "hysteria2://p@[2001:db8::1]:8443?sni=s",
       ""},
      {"vless://u@h:443", "vps.example.net", "vless://u@vps.example.net:443", ""},
      {"vless://u@h:443", "203.0.113.9:8443", "",
       "host must not carry a port; the port stays the server's own"},
      {"vless://u@h:443", "[2001:db8::1]:8443", "",
       "host must not carry a port; the port stays the server's own"},
      {"vless://u@h:443", "https://x", "", "host takes just a public address or domain, with no scheme"},
      {"vless://u@h:443", "a/b", "", "host takes just a public address or domain, with no scheme"},
      {"vless://u@h:443", "a b", "", "host takes just a public address or domain, with no scheme"},
      {"vless://u@h:443", "", "", "host takes just a public address or domain, with no scheme"},
      {"vless://u@h", "1.2.3.4", "",
       "the stored link could not be read; reinstall with qv server up --host 1.2.3.4 --force"},
  };
  // Only the host changes: user part, port, query and fragment stay. Spaces around the new host
  // are dropped, and a bracketed IPv6 address is accepted as long as no port follows it.
  for (const auto& c : cases) {
    auto r = RelocateLink(c.link, c.host);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.host << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.host;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
  // The brackets belong to the link's syntax and are not part of the host that comes back.
  EXPECT_EQ(LinkURLHost("vless://u@[2001:db8::1]:443?x=1"), "2001:db8::1");
  EXPECT_EQ(
      LinkHostDriftNote("198.51.100.4", "203.0.113.9"),
      "Note: the links use 198.51.100.4, but this server's public IP is now 203.0.113.9. If its IP changed, "
      "move the links (same keys; each device then adds the new link once):\n  qv server link --host "
      "203.0.113.9");
  // No note is given for a domain, for an address that still matches, or when no address was
  // detected.
  EXPECT_EQ(LinkHostDriftNote("vps.example.net", "203.0.113.9"), "");
  EXPECT_EQ(LinkHostDriftNote("203.0.113.9", "203.0.113.9"), "");
  EXPECT_EQ(LinkHostDriftNote("198.51.100.4", ""), "");

  // The two hosts differ only in case and count as the same, so the UDP link moves together with
  // the main one.
  ServerConfig c{"reality", "", "", "s", 443, "vless://u@Vps.Example:443", "hysteria2://p@vps.example:443"};
  auto moved = RelocateServerConfig("203.0.113.9", c);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->UDPLink, "hysteria2://p@203.0.113.9:443");
  c.UDPLink = "hysteria2://p@other.example:443";
  // A UDP link on another host than the main link is left as it was.
  EXPECT_EQ(RelocateServerConfig("203.0.113.9", c)->UDPLink, c.UDPLink);
}

TEST_F(TempDir, RelocateSharesMovesOnlyThoseOnTheMainHost) {
  write("a.yaml",
        "type: reality\nlink: vless://a@198.51.100.4:443\nudp_link: hysteria2://x@198.51.100.4:443\n");
  write("b.yaml", "listen: ':10001'\npassword: pw\n");
  write("c.yaml", "type: reality\nlink: vless://c@other.example:443\n");
  ServerConfig main{"reality", "", "", "s", 443, "vless://m@198.51.100.4:443", ""};
  // Share "a" sits on the main host and moves with both links, "b" has no link to move, and "c" is
  // on another host.
  ASSERT_FALSE(RelocateShares(dir, "203.0.113.9", main));
  EXPECT_EQ(ReadShare(dir, "a")->Config.Link, "vless://a@203.0.113.9:443");
  EXPECT_EQ(ReadShare(dir, "a")->Config.UDPLink, "hysteria2://x@203.0.113.9:443");
  EXPECT_EQ(ReadShare(dir, "b")->Config.Listen, ":10001");
  EXPECT_EQ(ReadShare(dir, "c")->Config.Link, "vless://c@other.example:443");
  // This link has no port and cannot be relocated. Its host is the main one, so it is tried and
  // not skipped, and "a" comes before it in name order.
  write("d.yaml", "type: reality\nlink: vless://d@203.0.113.9\n");
  main.Link = "vless://m@203.0.113.9:443";
  write("a.yaml", "type: reality\nlink: vless://a@203.0.113.9:443\n");
  EXPECT_EQ(RelocateShares(dir, "192.0.2.1", main).Message(),
            "d: the stored link could not be read; reinstall with qv server up --host 192.0.2.1 --force");
  EXPECT_EQ(ReadShare(dir, "a")->Config.Link, "vless://a@192.0.2.1:443")
      << "shares before the failure stay moved";
}

TEST(Invite, TextForAComputer) {
  EXPECT_EQ(
      InviteText("guest", "qv://L", "qv://U"),
      "qv invite: guest\n\nFor the user:\n  1. Install qv\n  2. Open the qv menu-bar app and paste the qv:// "
      "link below\n  3. Click Start Protection\n\nqv:// link:\n  qv://L\n  UDP: qv://U\n\nFrom a terminal "
      "instead:\n  qv setup --udp 'qv://U' 'qv://L'\n  qv up\n");
  std::string main = InviteText("", "qv://L", "");
  EXPECT_EQ(main.rfind("qv invite\n\n", 0), 0u);
  EXPECT_NE(main.find("\n  qv setup 'qv://L'\n  qv up\n"), std::string::npos);
  EXPECT_EQ(main.find("UDP:"), std::string::npos);
  EXPECT_EQ(MustDecodeQVLink("not a link"), "not a link");
  // The password ends at the "@", and the swap keeps the host, port and query behind it.
  EXPECT_EQ(hysteria2Password("hysteria2://pw@h:1?x"), "pw");
  EXPECT_EQ(swapHysteria2Password("hysteria2://pw@h:1?x", "new"), "hysteria2://new@h:1?x");
}

TEST(SyncStore, UnitAndSteps) {
  std::string unit = SyncStoreUnitText("/usr/local/bin/qv");
  auto lines = base::Split(unit, "\n");
  // The unit has 20 lines; the newline at the end adds an empty piece to the split.
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[6], "ExecStart=/usr/local/bin/qv server sync-store");
  EXPECT_EQ(lines[16], "IPAddressAllow=localhost");
  // systemd splits a command at spaces, so a path that contains one must be quoted.
  EXPECT_EQ(SyncStoreUnitText("/opt/my qv/qv").find("ExecStart=\"/opt/my qv/qv\" server sync-store\n") !=
                std::string::npos,
            true);

  // Set by the store step, this tells whether that step ran at all, which the returned text alone
  // would not prove.
  bool stored = false;
  auto ok = EnableSync(
      [] {
        return std::pair<std::string, base::Error>{"✓ This server is already hardened; nothing changed.", {}};
      },
      [&] {
        stored = true;
        return base::Error();
      });
  EXPECT_TRUE(stored);
  EXPECT_FALSE(ok.second);
  EXPECT_EQ(ok.first,
            "✓ This server is already hardened; nothing changed.\n✓ Rule sync is on: the store listens on "
            "127.0.0.1:51781 and is reachable only through your tunnel.");
  // When hardening fails the store must not be started, and the text of the failed step is
  // dropped.
  stored = false;
  auto brook = EnableSync(
      [] {
        return std::pair<std::string, base::Error>{"note", base::New("no sing-box server config")};
      },
      [&] {
        stored = true;
        return base::Error();
      });
  EXPECT_FALSE(stored);
  EXPECT_EQ(brook.first, "");
  EXPECT_EQ(brook.second.Message(), "no sing-box server config");
  // Here hardening succeeded before the store failed, so its text is kept and the error says which
  // half is done.
  auto store = EnableSync(
      [] {
        return std::pair<std::string, base::Error>{"hardened", {}};
      },
      [] { return base::New("exit status 1"); });
  EXPECT_EQ(store.first, "hardened");
  EXPECT_EQ(store.second.Message(),
            "the server's routing is ready, but the sync store did not start: exit status 1");
}

}  // namespace
}  // namespace qv::srvshare

namespace qv::srvshare {
namespace {

TEST_F(TempDir, ServerLinkKeepsADomainAndNotesADriftedAddress) {
  auto detected = srvconf::DetectPublicAddress;
  // A fixed address takes the place of real detection, so the result does not depend on the
  // machine or its network.
  srvconf::DetectPublicAddress = [] { return std::string("203.0.113.9"); };
  LinkFlags f;
  f.Config = dir + "/server.yaml";
  f.Dir = dir + "/shares";
  write("server.yaml", "type: reality\nlink: vless://u@vps.example.net:443?sni=s\n");
  std::ostringstream out, err;
  f.Host = "198.51.100.7";
  // The link already uses a domain, so with this flag the address given as host is not applied.
  f.KeepDomain = true;
  ASSERT_FALSE(ServerLink(f, out, err));
  EXPECT_EQ(out.str().rfind("The links keep the domain vps.example.net.\nqv://", 0), 0u) << out.str();
  EXPECT_EQ(err.str(), "") << "a domain never gives a note";
  // ReadShare works on any record file in a directory, so the name "server" reads server.yaml back
  // here.
  EXPECT_EQ(ReadShare(dir, "server")->Config.Link, "vless://u@vps.example.net:443?sni=s");

  write("server.yaml", "type: reality\nlink: vless://u@198.51.100.4:443?sni=s\n");
  std::ostringstream out2, err2;
  // With no host given nothing is moved. The stored address differs from the detected one, so a
  // note goes to the error stream and the output begins with the links.
  f.Host.clear();
  ASSERT_FALSE(ServerLink(f, out2, err2));
  EXPECT_TRUE(base::HasSuffix(err2.str(), "\n  qv server link --host 203.0.113.9\n")) << err2.str();
  EXPECT_EQ(out2.str().rfind("qv://", 0), 0u);

  // A brook main record stores no link, so a link cannot be shown without a host.
  write("server.yaml", "listen: ':9999'\npassword: pw\n");
  std::ostringstream out3, err3;
  EXPECT_EQ(ServerLink(f, out3, err3).Message(), "usage: sudo qv server link --host <VPS_IP_or_domain>");
  // The variable is shared by the whole test process, so the real function is put back for
  // whatever runs next.
  srvconf::DetectPublicAddress = detected;
}

}  // namespace
}  // namespace qv::srvshare
