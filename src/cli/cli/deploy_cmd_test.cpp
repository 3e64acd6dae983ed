// server deploy's own parts: the ssh options, the password line, the menu's record in the
// server list (same host, replacement, taken names) and its event lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "base/json.h"
#include "base/strings.h"
#include "cli/cli/deploy_cmd.h"
#include "guardian/guardianapi/client.h"
#include "model/qvlink/qvlink.h"

namespace qv::cli {
namespace {

// Wraps a code in the typed 409 error the Guardian client returns. The code sits in its own field
// of the body, so the code under test can branch on it, while "refused ..." is just the message
// text.
base::Error refused(const std::string& code) {
  return base::MakeError<guardianapi::HTTPError>("refused " + code, 409,
                                                 guardianapi::FailureBody{"no", code, "", ""});
}

// A server list held in memory; AddServer refuses a taken name as the Guardian does.
struct FakeList : DeployLister {
  // Seeded from the table row and grown by AddServer, so a name added once is taken for a later
  // call on the same list.
  std::vector<guardianapi::ServerEntry> entries;
  bool down = false;
  // The fake's methods are const because DeployLister's are, hence mutable: the log of calls is
  // what proves which requests were made and in what order.
  mutable std::vector<std::string> calls;
  base::Error replaceErr;
  base::Result<guardianapi::ServerListResponse> ListServers(const base::Context&) const override {
    // Stands for a Guardian that is not running. The flag is read here alone, so adding and
    // replacing would still succeed on a list that is down.
    if (down) return base::New("dial unix guardian.sock: connection refused");
    guardianapi::ServerListResponse r;
    r.Servers = entries;
    return r;
  }
  base::Result<guardianapi::ServerListResponse> ProbeServers(const base::Context& ctx) const override {
    auto r = ListServers(ctx);
    // Gives every entry the same good probe of 42 ms. A record that shows 42 must therefore have
    // taken its probe from this call.
    for (auto& e : *r->Servers) e.Probe = guardianapi::ProbeReport{true, true, 42, "", ""};
    return r;
  }
  base::Error AddServer(const base::Context&, const std::string& n, const std::string&,
                        const std::string&) const override {
    // Logged before the name is checked, so a refused attempt shows up too: with "home" taken, the
    // log reads "add home", then "add home-2".
    calls.push_back("add " + n);
    for (const auto& e : entries)
      if (e.Name == n) return refused("servers_name_exists");
    // Stores a fixed address whatever link was passed, so that the new name turns up in the next
    // listing. Casting const away is allowed here because the lists in these tests are not const
    // objects.
    const_cast<FakeList*>(this)->entries.push_back({n, "203.0.113.5"});
    return {};
  }
  base::Error ReplaceServer(const base::Context&, const std::string& n, const std::string&,
                            const std::string&) const override {
    calls.push_back("replace " + n);
    // Leaves the entries as they were: a replaced server keeps its name, and an empty replaceErr
    // means success.
    return replaceErr;
  }
};

const std::string kLink =
    qvlink::Encode("vless://11111111-2222-4333-8444-555555555555@203.0.113.5:443?security=reality");

// Runs each row against a fresh list and compares the chosen name, the replaced flag and the
// calls. The two calls after the loop cover a Guardian that cannot be reached and a link that
// cannot be read.
TEST(DeployRecord, SameHostTakenNamesAndTheGuardiansAbsence) {
  auto ctx = base::Context::Background();
  struct Case {
    const char* what;
    std::vector<guardianapi::ServerEntry> entries;
    // name is the name asked for and may be empty; address is where the deploy went. With no name
    // and no entry to match, the address itself becomes the name, as in the first row.
    std::string name, address;
    bool reused;
    base::Error replaceErr;
    std::string wantName, wantErr;
    bool replaced;
    std::vector<std::string> calls;
  } cases[] = {
      {"a new server", {}, "", "203.0.113.5", false, {}, "203.0.113.5", "", false, {"add 203.0.113.5"}},
      {"its address replaces the entry",
       {{"home", "203.0.113.5"}},
       "",
       "203.0.113.5",
       false,
       {},
       "home",
       "",
       true,
       {"replace home"}},
      {"a reused server is recorded as it is",
       {{"home", "203.0.113.5"}},
       "",
       "203.0.113.5",
       true,
       {},
       "home",
       "",
       false,
       {}},
      {"an alias always adds",
       {{"home", "203.0.113.5"}},
       "home",
       "myvps",
       false,
       {},
       "home-2",
       "",
       false,
       {"add home", "add home-2"}},
      {"a replacement the Guardian keeps for the menu adds",
       {{"home", "203.0.113.5"}},
       "",
       "203.0.113.5",
       false,
       refused("requires_menu_or_root"),
       "203.0.113.5",
       "",
       false,
       {"replace home", "add 203.0.113.5"}},
      {"nine names taken",
       {{"vps", "x"},
        {"vps-2", "x"},
        {"vps-3", "x"},
        {"vps-4", "x"},
        {"vps-5", "x"},
        {"vps-6", "x"},
        {"vps-7", "x"},
        {"vps-8", "x"},
        {"vps-9", "x"}},
       "vps",
       "myvps",
       false,
       {},
       "",
       "the names vps … vps-9 are all taken",
       false,
       {}},
  };
  for (const auto& c : cases) {
    FakeList g;
    g.entries = c.entries;
    g.replaceErr = c.replaceErr;
    auto r = RecordDeployedServer(ctx, g, c.name, kLink, c.reused, "", c.address);
    EXPECT_EQ(r.ok() ? "" : r.error().Message(), c.wantErr) << c.what;
    // A refused row has no record to read, so its remaining columns, the empty call list included,
    // are not compared.
    if (!r.ok()) continue;
    EXPECT_EQ(r->Name, c.wantName) << c.what;
    EXPECT_EQ(r->Host, "203.0.113.5") << c.what;
    EXPECT_EQ(r->Replaced, c.replaced) << c.what;
    // An ASSERT, because the next line dereferences the optional; a missing probe ends the whole
    // test, not just this row.
    ASSERT_TRUE(r->Probe.has_value()) << c.what;
    EXPECT_EQ(r->Probe->RTTMS, 42);
    EXPECT_EQ(g.calls, c.calls) << c.what;
  }
  FakeList down;
  down.down = true;
  auto r = RecordDeployedServer(ctx, down, "", kLink, false, "", "203.0.113.5");
  ASSERT_FALSE(r.ok());
  // rfind with position 0 is a starts-with test: the sentence in front is fixed, while the
  // transport error behind it may vary.
  EXPECT_EQ(r.error().Message().rfind("qv is not set up on this machine yet: ", 0), 0u);
  // The list is still down, yet the complaint is about the link. That pins the order: the link's
  // host is read before an unreachable Guardian is reported.
  EXPECT_EQ(RecordDeployedServer(ctx, down, "", "qv://!!", false, "", "x").error().Message(),
            "the server's link does not name a host");
}

// Compares whole strings, so key order, missing keys and spacing are all pinned. "added" is
// printed even when false, whereas an unset "reused" and empty strings are left out.
TEST(DeployEvents, KeysInOrderCompactAndHTMLSafe) {
  DeployEventFields step;
  step.Event = "step";
  step.Step = "connect";
  EXPECT_EQ(base::DumpHTMLSafe(DeployEvent(step)), R"({"event":"step","step":"connect","added":false})");
  DeployEventFields done;
  done.Event = "done";
  done.Name = "a<b>&c";
  done.Host = "h";
  done.Added = true;
  done.Reused = true;
  // Measured but not reachable: the zero round trip and the empty fourth field vanish from the
  // JSON, and "timeout" appears as error_code.
  done.Probe = guardianapi::ProbeReport{true, false, 0, "", "timeout"};
  done.Link = "qv://A";
  done.PhoneLink = "qv://A";
  EXPECT_EQ(
      base::DumpHTMLSafe(DeployEvent(done)),
      R"({"event":"done","name":"a\u003cb\u003e\u0026c","host":"h","added":true,"reused":true,)"
      R"("probe":{"measured":true,"reachable":false,"error_code":"timeout"},"link":"qv://A","phone_link":"qv://A"})");
}

// The three timeout and host-key options open every row. Port 0 adds no Port option, and an empty
// known-hosts path adds no UserKnownHostsFile.
TEST(DeployOptions, SSHOptionRowsByMode) {
  auto join = [](const std::vector<std::string>& v) { return base::Join(v, " "); };
  EXPECT_EQ(join(DeploySSHOptions(0, "/tmp/c", false, "", false, false)),
            "-o ConnectTimeout=15 -o ServerAliveInterval=15 -o StrictHostKeyChecking=accept-new");
  // The path is put in double quotes because ssh reads an -o value like a line of its
  // configuration, where the blank in "/k h" would split it in two.
  EXPECT_EQ(join(DeploySSHOptions(2222, "/tmp/c", false, "/k h", false, true)),
            "-o ConnectTimeout=15 -o ServerAliveInterval=15 -o StrictHostKeyChecking=accept-new -o "
            "UserKnownHostsFile=\"/k h\" -o Port=2222 -o BatchMode=yes");
  // Both flags are set, yet BatchMode is absent: it would forbid the prompt through which the
  // password is given. One prompt is allowed, so a wrong password is not asked for again.
  EXPECT_EQ(join(DeploySSHOptions(0, "/tmp/c", false, "/k", true, true)),
            "-o ConnectTimeout=15 -o ServerAliveInterval=15 -o StrictHostKeyChecking=accept-new -o "
            "UserKnownHostsFile=\"/k\" -o PubkeyAuthentication=no -o "
            "PreferredAuthentications=keyboard-interactive,password -o NumberOfPasswordPrompts=1");
}

TEST(DeployOptions, PasswordLineAndSplitLink) {
  struct Case {
    // The first line counts and its trailing carriage returns are cut, so "\r\r\n" is as empty as
    // "\n". A last line without a line feed is accepted.
    std::string in, want, err;
  } cases[] = {{"pw\r\nrest\n", "pw", ""},
               {"last line", "last line", ""},
               {"\n", "", "the password is empty"},
               {"", "", "the password is empty"},
               {"\r\r\n", "", "the password is empty"}};
  for (const auto& c : cases) {
    FILE* f = fmemopen(const_cast<char*>(c.in.data()), c.in.size(), "r");
    // fmemopen may refuse a length of zero, so /dev/null supplies the stream that ends at once.
    if (c.in.empty()) f = fopen("/dev/null", "r");
    auto r = ReadPasswordLine(f);
    fclose(f);
    EXPECT_EQ(r.ok() ? *r : r.error().Message(), c.err.empty() ? c.want : c.err) << c.in;
  }
  auto [link, udp] = SplitDeployedLink("qv://A --udp qv://B");
  EXPECT_EQ(link, "qv://A");
  EXPECT_EQ(udp, "qv://B");
}

TEST(DeployOptions, LinuxAssetsAndTheirDigest) {
  releasemanifest::Manifest m;
  // The amd64 entry is spelled in mixed case and must still be found. The arm64 one exists just
  // under Packages, which the lookup must not fall back to.
  m.Assets = {{"windows/amd64", "w.zip", "aa", 1}, {"Linux/AMD64", "l.tar.gz", "", 1}};
  m.Packages = {{"linux/arm64", "p.tar.gz", "bb", 1}};
  EXPECT_EQ(LinuxAssetFor(m, "amd64")->Name, "l.tar.gz");
  EXPECT_EQ(LinuxAssetFor(m, "arm64").error().Message(), "this release has no artifact for linux/arm64");
  EXPECT_EQ(VerifyAssetBytes("x", m.Assets[1]).Message(),
            "the release manifest has no checksum for l.tar.gz — refusing to upload a binary that cannot be "
            "verified");
  // The digest of "x" in upper case with blanks around it: it is accepted for "x", so the
  // comparison has to trim and ignore case.
  releasemanifest::Asset a{"linux/amd64", "q.tar.gz",
                           " 2D711642B726B04401627CA9FBAC32F5C8530FB1903CC4DB02258717921A4881 ", 1};
  // An error converts to true when it is set, so false here means that the bytes were accepted.
  EXPECT_FALSE(VerifyAssetBytes("x", a));
  EXPECT_TRUE(base::Contains(VerifyAssetBytes("y", a).Message(), "the checksum of q.tar.gz does not match"));
}

}  // namespace
}  // namespace qv::cli

namespace qv::cli {
namespace {

// Works on a real file in a temporary directory: the host is given with a user and a port, and
// both its plain and its port entry must go.
TEST(DeployOptions, ForgettingAHostKeyTakesTheHostAndItsPortEntry) {
  char dir[] = "/tmp/qv-knownhosts-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string path = std::string(dir) + "/known_hosts";
  const char* key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
  {
    FILE* f = fopen(path.c_str(), "w");
    // known_hosts writes a host on another port than 22 as "[host]:port", so one machine can own
    // two lines. The third line belongs to another host and must survive byte for byte.
    fprintf(f, "203.0.113.5 %s\n[203.0.113.5]:2222 %s\nother.example %s\n", key, key, key);
    fclose(f);
  }
  ForgetDeployHostKey(path, "root@203.0.113.5", 2222);
  FILE* f = fopen(path.c_str(), "r");
  std::string left;
  char buf[512];
  while (f && fgets(buf, sizeof buf, f)) left += buf;
  if (f) fclose(f);
  EXPECT_EQ(left, std::string("other.example ") + key + "\n");
  // A backup beside the file would still hold the entries just removed, so none may remain.
  EXPECT_FALSE(std::filesystem::exists(path + ".old"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::cli
