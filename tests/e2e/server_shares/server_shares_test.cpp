// Per-person links on a VPS of its own: the real program (the build that carries the fake
// transport as sing-box and brook) invites, lists, draws, moves and revokes shares through the
// systemd stand-in; brook shares run their own `serve` units; the QR codes are read back by a
// real decoder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "model/qvlink/qvlink.h"
#include "server/srvconf/srvconf.h"
#include "support/run_program.h"
#include "support/vps.h"

namespace qv {
namespace {

using testing::Vps;

// The tests share these helpers and a VPS started with the fixture build. They look at results
// from two sides: what qv prints, and what it leaves in the VPS's files and sockets.
class Shares : public testing::VpsTest {
 protected:
  Shares() : VpsTest(QV_FIXTURE_EXE) {}
  // Matches a listener on any address, since only the part from the colon on is compared. The
  // closing space keeps :1000 from matching :10004.
  bool listening(int port) {
    auto r = vps->Run({"ss", "-Hltn"});
    return base::Contains(r.out, ":" + std::to_string(port) + " ");
  }
  // With want false it waits for the port to close, which is how a stopped share is confirmed.
  // Gives up and returns false after 15 seconds.
  bool waitListening(int port, bool want = true) {
    return testing::WaitUntil([&] { return listening(port) == want; }, std::chrono::seconds(15));
  }
  // Writes through to the VPS's tree but makes no directories, so the parent must exist already.
  void put(const std::string& inside, const std::string& text) { std::ofstream(vps->Path(inside)) << text; }
  // Takes just the config half of the returned pair; a record that could not be read shows up in
  // the comparisons that follow.
  srvconf::ServerConfig record(const std::string& inside) {
    return srvconf::ReadServerConfig(vps->Path(inside)).first;
  }
  // The VLESS ids and hysteria2 passwords of the live sing-box file.
  std::pair<std::set<std::string>, std::set<std::string>> users() {
    // Reads the file that sing-box runs from, not the share records, so a user counts here only if
    // the server was really given it. An inbound without a users list adds nothing.
    auto doc = nlohmann::json::parse(vps->Read("/var/lib/qv/sbserver.json"));
    std::set<std::string> ids, pws;
    for (const auto& in : doc["inbounds"])
      for (const auto& u : in.value("users", nlohmann::json::array())) {
        if (u.contains("uuid")) ids.insert(u["uuid"].get<std::string>());
        if (u.contains("password")) pws.insert(u["password"].get<std::string>());
      }
    return {ids, pws};
  }
  // Brings up the server the reality tests start from. It is a void function because the ASSERT
  // macros return from it; such a failure ends this helper, not the test that called it.
  void realityServer() {
    auto up = qv({"server", "up", "--host", "127.0.0.1", "--sni", "sni.test", "--port", "8443"});
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    ASSERT_TRUE(waitListening(8443));
    // The stand-in names the unit of a new process within a moment.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
};

std::string userInfo(const std::string& link, const std::string& scheme) {
  std::string rest = link.substr(scheme.size());
  return rest.substr(0, rest.find('@'));
}
// The search goes on after the inserted text, so a replacement that contains the searched text is
// not replaced again. from must not be empty.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}
// Keeps the @ and all that follows: address, port and parameters. Two links that agree here differ
// at most in scheme and user. A link without an @ makes substr throw.
std::string afterUserInfo(const std::string& link) {
  return link.substr(link.find('@'));
}

// The terminal drawing as a grey-scale image (each character two pixels high, scaled), the
// inverted drawing turned back, read by zbarimg.
std::string decodeDrawing(Vps& vps, const std::string& text, bool inverted) {
  std::vector<std::vector<int>> rows;  // 1 = dark module
  for (const auto& line : base::Split(text, "\n")) {
    // The drawing ends at the first empty line or the first one that begins with an ASCII
    // character other than a space, which is where the printed instructions start.
    if (line.empty() || (static_cast<unsigned char>(line[0]) < 0x80 && line[0] != ' ')) break;
    std::vector<int> top, bottom;
    for (size_t i = 0; i < line.size();) {
      // Block characters take three bytes in UTF-8 and a space takes one, so the line is walked by
      // characters, not bytes.
      std::string c = static_cast<unsigned char>(line[i]) < 0x80 ? line.substr(i, 1) : line.substr(i, 3);
      i += c.size();
      // One character holds two modules, one above the other: the full block fills both, the upper
      // and lower half blocks fill one each, and a space fills neither.
      bool t = c == "\u2588" || c == "\u2580", b = c == "\u2588" || c == "\u2584";
      // In the normal drawing a filled half is dark; in the inverted one an empty half is. A space
      // read with inverted true gives 1 for both rows.
      top.push_back(t != inverted);
      bottom.push_back(b != inverted);
    }
    rows.push_back(top);
    rows.push_back(bottom);
  }
  if (rows.empty()) return "";
  const int scale = 6;
  // The width is taken from the first row, so the lines must be equally long. Each module becomes
  // 6 by 6 pixels: a drawing 33 characters wide gives 198 pixels.
  int w = static_cast<int>(rows[0].size()) * scale, h = static_cast<int>(rows.size()) * scale;
  // The header of a binary PGM image: magic number, size and the highest grey value, followed by
  // one byte for each pixel.
  std::string img = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (const auto& r : rows)
    for (int s = 0; s < scale; s++)
      for (int v : r)
        for (int k = 0; k < scale; k++) img += static_cast<char>(v ? 0 : 255);
  // Written inside the VPS because zbarimg runs there. Binary mode and one fixed name: a later
  // call replaces the image.
  std::ofstream(vps.Path("/var/lib/qv/qr.pgm"), std::ios::binary) << img;
  // --raw prints the decoded text without the name of the code type in front, so after trimming it
  // can be compared with a link directly.
  auto r = vps.Run({"zbarimg", "-q", "--raw", "/var/lib/qv/qr.pgm"});
  return std::string(base::TrimSpace(r.out));
}

// One long story on one server: the steps build on each other, and the users read at the start are
// what the revocation must return to.
TEST_F(Shares, RealityInviteListDrawMoveAndRevoke) {
  realityServer();
  auto main = record("/etc/qv/server.yaml");
  // The UDP comparisons below cut a scheme off this link, which would throw on an empty string.
  ASSERT_FALSE(main.UDPLink.empty());
  auto [ids0, pws0] = users();

  // The spaces around the name are dropped: the record is guest.yaml and the output says guest.
  auto inv = qv({"user", "invite", " guest "});
  ASSERT_EQ(inv.status, 0) << inv.out << inv.err;
  auto share = record("/etc/qv/shares/guest.yaml");
  EXPECT_EQ(share.Type, "reality");
  EXPECT_EQ(share.SNI, "sni.test");
  EXPECT_EQ(share.Port, 8443);
  // A share uses the main server's address and parameters and differs in the user part alone,
  // which is what allows it to be revoked by itself.
  EXPECT_EQ(afterUserInfo(share.Link), afterUserInfo(main.Link));
  EXPECT_NE(userInfo(share.Link, "vless://"), userInfo(main.Link, "vless://"));
  // Its own UDP password, so that revoking it closes the UDP lane to it too.
  EXPECT_EQ(afterUserInfo(share.UDPLink), afterUserInfo(main.UDPLink));
  EXPECT_NE(userInfo(share.UDPLink, "hysteria2://"), userInfo(main.UDPLink, "hysteria2://"));
  auto [link, udp] = srvconf::EncodedClientLinks(share);
  // Compared as a whole, so the two links have to stand in the right places: the UDP link comes
  // first in the setup command.
  EXPECT_EQ(inv.out,
            "qv invite: guest\n\nFor the user:\n  1. Install qv\n  2. Open the qv menu-bar app and paste "
            "the qv:// link below\n  3. Click Start Protection\n\nqv:// link:\n  " +
                link + "\n  UDP: " + udp + "\n\nFrom a terminal instead:\n  qv setup --udp '" + udp + "' '" +
                link + "'\n  qv up\n");
  // Exactly one VLESS id more than before, and it is the one in the share's link; the same goes
  // for the presence of its UDP password.
  auto [ids1, pws1] = users();
  EXPECT_EQ(ids1.size(), ids0.size() + 1);
  EXPECT_TRUE(ids1.count(userInfo(share.Link, "vless://")));
  EXPECT_TRUE(pws1.count(userInfo(share.UDPLink, "hysteria2://")));
  // The invite changed the running server's config, so the port has to be seen open again before
  // going on.
  ASSERT_TRUE(waitListening(8443));

  // A second invite for the same name must be harmless: same output, and the sing-box file
  // unchanged to the byte.
  std::string json = vps->Read("/var/lib/qv/sbserver.json");
  auto again = qv({"user", "invite", "guest"});
  EXPECT_EQ(again.out, inv.out);
  EXPECT_EQ(vps->Read("/var/lib/qv/sbserver.json"), json);

  // The phone forms, read back by a real decoder.
  auto qr = qv({"user", "invite", "guest", "--qr"});
  ASSERT_EQ(qr.status, 0) << qr.err;
  EXPECT_EQ(decodeDrawing(*vps, qr.out, false), share.Link);
  // Scanners need an empty margin around a QR code, so the first line may hold nothing but spaces.
  auto first = base::Split(qr.out, "\n")[0];
  EXPECT_EQ(first.find_first_not_of(' '), std::string::npos) << "the top margin is blank";
  auto inverted = qv({"user", "invite", "guest", "--qr", "--qr-invert"});
  EXPECT_EQ(decodeDrawing(*vps, inverted.out, true), share.Link);
  EXPECT_EQ(inverted.out.find("If it will not scan"), std::string::npos);
  auto bare = qv({"user", "invite", "guest", "--format", "link"});
  auto lines = base::Split(bare.out, "\n");
  // Split on newlines, the output gives four pieces, and the first two are the bare links, with no
  // labels around them.
  ASSERT_EQ(lines.size(), 4u) << bare.out;
  EXPECT_EQ(lines[0], share.Link);
  EXPECT_EQ(lines[1], share.UDPLink);
  // The value is case-sensitive, and a refused call prints nothing on standard output, so a script
  // cannot mistake it for a link.
  auto upper = qv({"user", "invite", "guest", "--format", "LINK"});
  EXPECT_EQ(upper.status, 1);
  EXPECT_EQ(upper.out, "");
  EXPECT_NE(upper.err.find("--format only accepts link (the bare link a phone client can read)"),
            std::string::npos);
  // The JSON listing hides the links while a QR code exposes one, so asking for both is refused
  // instead of one silently winning.
  auto contra = qv({"server", "shares", "guest", "--json", "--qr"});
  EXPECT_EQ(contra.status, 1);
  EXPECT_EQ(contra.out, "");
  EXPECT_NE(contra.err.find("--json is the redacted output and contradicts --qr / --format link"),
            std::string::npos);
  EXPECT_EQ(decodeDrawing(*vps, qv({"server", "shares", "guest", "--qr"}).out, false), share.Link);

  // The main server's own invite.
  auto own = qv({"invite"});
  EXPECT_EQ(own.out.rfind("qv invite\n\n", 0), 0u) << own.out << own.err;
  EXPECT_NE(own.out.find(srvconf::EncodedClientLinks(main).first), std::string::npos);

  // A brook share beside it (an older one), then the listing views.
  put("/etc/qv/shares/old.yaml", "listen: ':10005'\npassword: pw\n");
  auto list = qv({"user", "list"});
  EXPECT_EQ(list.out,
            "NAME\tTYPE\tSTATUS\tPLAN\nguest\treality\tactive\tdefault\nold\tbrook\tinactive\tdefault\n");
  // An ordered_json keeps the keys in the order they were printed, so the dump checks their order
  // too; differences in white space disappear.
  auto listJSON = nlohmann::ordered_json::parse(qv({"user", "list", "--json"}).out);
  EXPECT_EQ(
      listJSON.dump(),
      R"({"ok":true,"secrets_redacted":true,"users":[{"name":"guest","type":"reality","status":"active","plan":"default"},{"name":"old","type":"brook","listen":":10005","status":"inactive","plan":"default"}]})");
  EXPECT_EQ(qv({"user", "show", "old"}).out,
            "qv user: old\n  Type    brook\n  Status  inactive\n  Plan    default\n  Listen  :10005\n  "
            "Invite  sudo qv "
            "user invite old\n");
  EXPECT_EQ(
      qv({"server", "shares"}).out,
      "NAME\tLISTEN/TYPE\tSTATUS\nguest\treality\tone user inside the main server\nold\t:10005\tinactive\n");

  // Rotation is for brook only; the reality text names the link's host.
  auto rot = qv({"server", "rotate"});
  EXPECT_EQ(rot.status, 1);
  EXPECT_NE(rot.err.find("to rotate the reality keys, use: sudo qv server install --protocol reality --host "
                         "127.0.0.1 --force\n(that regenerates"),
            std::string::npos)
      << rot.err;

  // Moving every link to a new address keeps the keys and leaves the brook share.
  auto port = qv({"server", "link", "--host", "127.0.0.2:8443"});
  EXPECT_EQ(port.status, 1);
  EXPECT_NE(port.err.find("host must not carry a port; the port stays the server's own"), std::string::npos);
  auto moved = qv({"server", "link", "--host", "127.0.0.2"});
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(
      moved.out.rfind("The links now use 127.0.0.2 (same keys; clients that add the new link update the "
                      "server they have).\n🔀 reality",
                      0),
      0u)
      << moved.out;
  auto main2 = record("/etc/qv/server.yaml");
  auto share2 = record("/etc/qv/shares/guest.yaml");
  // Replacing the text between @ and : changes the host and nothing else, so equality proves that
  // ids, passwords, port and parameters were kept.
  EXPECT_EQ(main2.Link, replaceAll(main.Link, "@127.0.0.1:", "@127.0.0.2:"));
  EXPECT_EQ(main2.UDPLink, replaceAll(main.UDPLink, "@127.0.0.1:", "@127.0.0.2:"));
  EXPECT_EQ(share2.Link, replaceAll(share.Link, "@127.0.0.1:", "@127.0.0.2:"));
  EXPECT_EQ(share2.UDPLink, replaceAll(share.UDPLink, "@127.0.0.1:", "@127.0.0.2:"));
  EXPECT_EQ(vps->Read("/etc/qv/shares/old.yaml"), "listen: ':10005'\npassword: pw\n");
  auto keep = qv({"server", "link", "--host", "127.0.0.3", "--keep-domain"});
  EXPECT_EQ(keep.out.find("keep the domain"), std::string::npos) << "an IP in the links is moved";
  EXPECT_EQ(record("/etc/qv/server.yaml").Link, replaceAll(main.Link, "@127.0.0.1:", "@127.0.0.3:"));

  // Revocation removes both of its users through a confirmed restart.
  auto rev = qv({"user", "revoke", "guest"});
  ASSERT_EQ(rev.status, 0) << rev.err;
  EXPECT_EQ(rev.out, "✅ The user guest was revoked.\n");
  // The sets equal those from before the invite: both of guest's entries are gone and the main
  // server's own are untouched.
  auto [ids2, pws2] = users();
  EXPECT_EQ(ids2, ids0);
  EXPECT_EQ(pws2, pws0);
  EXPECT_FALSE(vps->Exists("/etc/qv/shares/guest.yaml"));
  EXPECT_TRUE(listening(8443));

  // A file that does not read and has no unit might be a reality user: it stays, and says why.
  put("/etc/qv/shares/broken.yaml", "type: [\n");
  auto broken = qv({"server", "revoke", "broken"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.err.find("parsing the server config"), std::string::npos) << broken.err;
  EXPECT_TRUE(vps->Exists("/etc/qv/shares/broken.yaml"));
  // Revoking a name that has no record succeeds, so the command can be repeated without an error.
  EXPECT_EQ(qv({"server", "revoke", "nobody"}).out, "✅ The share nobody was revoked.\n");
}

// Adding and removing users both rewrite the one sing-box file. When they run at the same time, a
// lost update would leave a revoked user in it or drop a new one.
TEST_F(Shares, InvitesAndRevocationsAtOnceLeaveExactlyTheirUsers) {
  realityServer();
  for (int i = 0; i < 5; i++) ASSERT_EQ(qv({"user", "invite", "b" + std::to_string(i)}).status, 0);
  auto [ids0, pws0] = users();
  // The ids of the b users are read now because revoking deletes the records they are in.
  std::set<std::string> bIDs;
  for (int i = 0; i < 5; i++)
    bIDs.insert(userInfo(record("/etc/qv/shares/b" + std::to_string(i) + ".yaml").Link, "vless://"));
  for (int i = 0; i < 5; i++) {
    testing::ProgramResult a, b;
    // The invite runs in a second thread while this one revokes. Each writes its own result, and a
    // is read only after the join.
    std::thread t([&] { a = qv({"user", "invite", "a" + std::to_string(i)}); });
    b = qv({"user", "revoke", "b" + std::to_string(i)});
    t.join();
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
  }
  auto [ids, pws] = users();
  // The expected set is the starting ids, less those of the five revoked users, plus those of the
  // five invited ones.
  std::set<std::string> want;
  for (const auto& id : ids0)
    if (!bIDs.count(id)) want.insert(id);
  for (int i = 0; i < 5; i++) {
    std::string name = "/etc/qv/shares/a" + std::to_string(i) + ".yaml";
    ASSERT_TRUE(vps->Exists(name));
    want.insert(userInfo(record(name).Link, "vless://"));
    EXPECT_FALSE(vps->Exists("/etc/qv/shares/b" + std::to_string(i) + ".yaml"));
  }
  EXPECT_EQ(ids, want);
  // Five passwords went and five came, so the number must be what it was.
  EXPECT_EQ(pws.size(), pws0.size());
}

// Brook shares have a port, a password and a systemd unit each, so this test follows ports and
// unit files where the reality tests follow users.
TEST_F(Shares, BrookSharesRunTheirOwnUnits) {
  ASSERT_EQ(qv({"server", "install", "--protocol", "brook", "--listen", ":10000"}).status, 0);
  ASSERT_EQ(qv({"server", "start"}).status, 0);
  ASSERT_TRUE(waitListening(10000));
  // A brook record holds no public address to build a link from, so the invite is refused, and the
  // refusal leaves no share file.
  auto noHost = qv({"user", "invite", "guest"});
  EXPECT_EQ(noHost.status, 1);
  EXPECT_NE(noHost.err.find("creating an invite for a brook server needs --host <VPS_IP_or_domain>"),
            std::string::npos);
  EXPECT_FALSE(vps->Exists("/etc/qv/shares/guest.yaml"));

  // put makes no directories, and the refused invite above has not created any share.
  mkdir(vps->Path("/etc/qv/shares").c_str(), 0755);
  put("/etc/qv/shares/s1.yaml", "listen: ':10001'\npassword: pw\n");
  put("/etc/qv/shares/s3.yaml", "listen: ':10003'\npassword: pw\n");
  // Something else on 10002, on the loopback only.
  put("/etc/systemd/system/holder.service",
      "[Unit]\nDescription=holder\n\n[Service]\nExecStart=/usr/bin/microsocks -i 127.0.0.1 -p 10002\n");
  ASSERT_EQ(vps->Run({"systemctl", "start", "holder.service"}).status, 0);
  ASSERT_TRUE(waitListening(10002));

  auto inv = qv({"user", "invite", "guest", "--host", "127.0.0.1"});
  ASSERT_EQ(inv.status, 0) << inv.out << inv.err;
  auto rec = record("/etc/qv/shares/guest.yaml");
  // The lowest free port after the server's 10000: 10001 and 10003 are named in s1 and s3 although
  // neither runs, 10002 is held by a program that has no share record, so 10004 is next.
  EXPECT_EQ(rec.Listen, ":10004");
  EXPECT_EQ(rec.Password.size(), 32u);
  EXPECT_EQ(rec.Link, "") << "the file keeps only listen and password";
  EXPECT_NE(inv.out.find("qv invite: guest\n"), std::string::npos);
  std::string unit = vps->Read("/etc/systemd/system/qv-share-guest.service");
  // The number of lines pins the unit's whole shape: a setting added or dropped changes it even if
  // the ExecStart line stays right.
  EXPECT_EQ(base::Split(unit, "\n").size(), 30u);
  EXPECT_NE(unit.find("\nExecStart=/usr/local/bin/qv serve -c /etc/qv/shares/guest.yaml\n"),
            std::string::npos);
  // If the port does not open, the unit's journal is printed with the failure.
  ASSERT_TRUE(waitListening(10004)) << vps->Read("/etc/systemd/standin/qv-share-guest.service.journal");
  EXPECT_NE(qv({"user", "list"}).out.find("guest\tbrook\tactive\tdefault\n"), std::string::npos);
  // Its link needs the host again; the phone form draws it then.
  auto link = qv({"user", "invite", "guest", "--host", "127.0.0.1", "--format", "link"});
  EXPECT_EQ(base::Split(link.out, "\n")[0],
            qvlink::Decode(srvconf::QvServerLink("127.0.0.1", rec).value()).value());

  auto rev = qv({"user", "revoke", "guest"});
  ASSERT_EQ(rev.status, 0) << rev.err;
  // Revoking has to stop the process as well as delete the files, so the wait is for the port to
  // close.
  EXPECT_TRUE(waitListening(10004, false));
  EXPECT_FALSE(vps->Exists("/etc/qv/shares/guest.yaml"));
  EXPECT_FALSE(vps->Exists("/etc/systemd/system/qv-share-guest.service"));
  EXPECT_EQ(qv({"user", "revoke", "nobody"}).status, 0);
  // ufw is an optional part of the machine, so this part is skipped without it. The port is 10004
  // once more, because guest's revocation freed it.
  if (access("/usr/sbin/ufw", X_OK) == 0) {
    auto ufw = qv({"user", "invite", "opened", "--host", "127.0.0.1", "--open-ufw"});
    ASSERT_EQ(ufw.status, 0) << ufw.out << ufw.err;
    EXPECT_NE(vps->Run({"ufw", "show", "added"}).out.find("ufw allow 10004/tcp"), std::string::npos);
  }

  // A new password, 32 characters, and the running unit restarted.
  std::string before = record("/etc/qv/server.yaml").Password;
  // An empty password asks for a generated one, as the length of 32 and the changed value show.
  auto rot = qv({"server", "rotate", "--password", ""});
  ASSERT_EQ(rot.status, 0) << rot.err;
  EXPECT_EQ(
      rot.out,
      "✅ The qv server password has been rotated. The old qv:// links stop working.\n✅ qv server restarted, "
      "and the new link is in effect.\nwhen you need a new client link, run: sudo qv server link --host "
      "<VPS_IP_or_domain>\n");
  std::string after = record("/etc/qv/server.yaml").Password;
  EXPECT_EQ(after.size(), 32u);
  EXPECT_NE(after, before);
  // Stopping the server first makes the next rotation meet an inactive one: it must say when the
  // link takes effect, and with --host it prints the link at once.
  ASSERT_EQ(qv({"server", "stop"}).status, 0);
  auto stopped = qv({"server", "rotate", "--host", "127.0.0.1"});
  EXPECT_NE(
      stopped.out.find("the server is currently inactive. The new link takes effect once it is started: sudo "
                       "qv server start\n"),
      std::string::npos)
      << stopped.out;
  EXPECT_NE(stopped.out.find("\nqv://"), std::string::npos);
  // With --no-restart the text says nothing about the server's current state, although it is still
  // stopped.
  auto quiet = qv({"server", "rotate", "--no-restart"});
  EXPECT_EQ(quiet.out.find("currently"), std::string::npos);
  EXPECT_EQ(qv({"server", "link"}).err.find("usage: sudo qv server link --host <VPS_IP_or_domain>") !=
                std::string::npos,
            true);

  // The sync store needs a sing-box server: nothing is written.
  auto sync = qv({"server", "enable-sync"});
  EXPECT_EQ(sync.status, 1);
  EXPECT_NE(sync.err.find("no sing-box server config"), std::string::npos) << sync.err;
  EXPECT_FALSE(vps->Exists("/etc/systemd/system/qv-sync-store.service"));
}

TEST_F(Shares, EnableSyncRunsTheLoopbackStore) {
  realityServer();
  // The second round repeats the command on a server that already has the store and must print
  // exactly the same. Hardening is reported as already done even in the first round.
  for (int round = 0; round < 2; round++) {
    auto r = qv({"server", "enable-sync"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "✓ This server is already hardened; nothing changed.\n✓ Rule sync is on: the store listens on "
              "127.0.0.1:51781 and is reachable only through your tunnel.\n");
  }
  std::string unit = vps->Read("/etc/systemd/system/qv-sync-store.service");
  // As with the share's unit, the line count catches any setting that is added or lost.
  EXPECT_EQ(base::Split(unit, "\n").size(), 21u);
  EXPECT_NE(unit.find(std::string("\nExecStart=") + QV_FIXTURE_EXE + " server sync-store\n"),
            std::string::npos);
  // Enabled means that the store comes back after a reboot, not just that it runs now.
  EXPECT_EQ(vps->Run({"systemctl", "is-enabled", "qv-sync-store.service"}).out, "enabled\n");
  ASSERT_TRUE(waitListening(51781));
  auto ss = vps->Run({"ss", "-Hltn"});
  EXPECT_NE(ss.out.find("127.0.0.1:51781 "), std::string::npos) << ss.out;
  EXPECT_EQ(ss.out.find("0.0.0.0:51781"), std::string::npos);
  EXPECT_EQ(ss.out.find("*:51781"), std::string::npos);
  // curl prints 000 when it got no HTTP answer. Any other code passes, since the question is
  // whether the store speaks HTTP, not what it says about the path.
  auto curl = vps->Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:51781/"});
  EXPECT_EQ(curl.status, 0);
  EXPECT_NE(curl.out, "000");
}

}  // namespace
}  // namespace qv
